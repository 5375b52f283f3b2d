// Names of objects shared with other programs (message queues, shared memory) and the
// check that an object found under such a name is this user's own and private.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// "/<namespace>.<name>" with the name cleaned like every shared name.
std::string shared_object_name(std::string_view name);

// Why the object open as fd must not be trusted (another owner, or access for group or
// others), or nullptr when it is this user's private object.
const char* untrusted_reason(int fd);

}  // namespace platform
