// Names of exit types and connection statuses.
#include "libkslink/ks_link_names.h"

#include <cstddef>

#include "libkslink/ks_link.h"

namespace {

struct Name {
  int value;
  const char* name;
};

// Rows are searched from the top, so if two constants shared a value the upper row would win.
constexpr Name kExitTypes[] = {
    {KSLINK_EXIT_NORMAL, "normal end"},
    {KSLINK_EXIT_NONSUPPORT, "accessory not supported"},
    {KSLINK_EXIT_APP_TIMEOUT, "app did not start"},
    {KSLINK_EXIT_NO_ADB, "no ADB interface"},
    {KSLINK_NO_DEVICE, "no device"},
    {KSLINK_EXIT_FAILURE, "failure"},
};

// The statuses 5, 6 and 7 are written as plain numbers; they equal KSLINK_STATUS_APK_PUSH,
// _INSTALLED and _FAILED in ks_link_prepare.h, so a change there must be repeated here.
constexpr Name kStatuses[] = {
    {KSLINK_STATUS_CONNECTED, "connected"},
    {KSLINK_STATUS_ABNORMAL_END, "ended abnormally"},
    {KSLINK_STATUS_NORMAL_END, "ended normally"},
    {5, "installing the app"},
    {6, "app installed"},
    {7, "app install failed"},
    {KSLINK_MIRROR_STATUS_DISABLE, "mirroring not available"},
    {KSLINK_MIRROR_STATUS_ENABLE, "mirroring available"},
};

// N is deduced from the array, so a row can be added without keeping a count. The result points to
// a string literal and must not be freed.
template <std::size_t N>
const char* name_of(const Name (&table)[N], int value) {
  for (const Name& n : table) {
    if (n.value == value) return n.name;
  }
  return "unknown";
}

}  // namespace

const char* kl_exit_type_name(int exit_type) { return name_of(kExitTypes, exit_type); }
const char* kl_status_name(int status) { return name_of(kStatuses, status); }
