// Where the configuration file lives relative to the executable's folder.
#pragma once

#include <string>
#include <string_view>

namespace kslink::utils {

// "<dir>/kslink.conf" when the folder path contains "applink", else
// "<dir>/applink/kslink.conf".
std::string cfg_path_beside(std::string_view exe_dir);

}  // namespace kslink::utils
