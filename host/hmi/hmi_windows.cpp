// The HMI's windows (see hmi_windows.h).
#include "host/hmi/hmi_windows.h"

#include <set>
#include <vector>

#include "host/hmi/hmi_log.h"
#include "host/hmi/hmi_names.h"

namespace host::hmi {
namespace {

// The windows whose class starts with one of the prefixes or equals one of the names,
// each once.
std::set<platform::WindowId> windows_of_classes(platform::WindowSystem& windows,
                                                std::initializer_list<const char*> prefixes,
                                                std::initializer_list<const char*> names) {
  // A set, because a window can match more than one prefix or name; each one is then messaged,
  // hidden and counted only once.
  std::set<platform::WindowId> found;
  for (const char* prefix : prefixes) {
    // The second argument selects prefix matching; the exact names below pass false.
    for (platform::WindowId id : windows.find_windows_by_class(prefix, true)) found.insert(id);
  }
  for (const char* name : names) {
    for (platform::WindowId id : windows.find_windows_by_class(name, false)) found.insert(id);
  }
  return found;
}

}  // namespace

bool HmiWindows::usable(const char* what) {
  // Tested at the start of each operation, since the connection can be lost after construction.
  // The null test comes first so that a missing window system is not dereferenced.
  if (windows_ != nullptr && !windows_->connection_lost()) return true;
  HMI_WARNING("%s: no window system\n", what);
  return false;
}

int HmiWindows::post_link_closed() {
  if (!usable("message 1332 to the HMI windows")) return 0;
  int reached = 0;
  // The message class is given as an exact name because its upper-case spelling does not start
  // with "QivMarlo".
  for (platform::WindowId id :
       windows_of_classes(*windows_, {kHmiClassPrefix}, {kHmiMessageClass})) {
    // Only successful posts count, so the result can be lower than the number of windows found.
    if (windows_->post_message(id, kMsgLinkClosed, 0, 0)) ++reached;
  }
  HMI_INFO("message %u posted to %d HMI window(s)\n", kMsgLinkClosed, reached);
  return reached;
}

int HmiWindows::hide_assistant_windows() {
  if (!usable("hiding the assistant windows")) return 0;
  int hidden = 0;
  // The upper-case prefix also covers the class "QIVMARLOASSISTANT", so this hides the window that
  // show_assistant_window() brings back.
  for (platform::WindowId id :
       windows_of_classes(*windows_, {kHmiClassPrefix, kHmiClassPrefixUpper}, {})) {
    windows_->show(id, false);
    ++hidden;
  }
  HMI_INFO("%d assistant window(s) hidden\n", hidden);
  return hidden;
}

bool HmiWindows::show_assistant_window() {
  if (!usable("showing the assistant window")) return false;
  const std::vector<platform::WindowId> found =
      windows_->find_windows_by_class(kMirrorClass, false);
  if (found.empty()) {
    HMI_WARNING("no window of class %s to show\n", kMirrorClass);
    return false;
  }
  // When several windows have this class, only the first one found is shown and kept on top.
  windows_->show(found.front(), true);
  windows_->keep_topmost(found.front());
  return true;
}

bool HmiWindows::post_link_in_to_mirror() {
  if (!usable("link in for the mirror window")) return false;
  // This window is looked up by its title, not its class as in the other operations; 0 means there
  // is none.
  const platform::WindowId mirror = windows_->find_window(kMirrorTitle);
  if (mirror == 0) {
    HMI_WARNING("no window titled %s for message %u\n", kMirrorTitle, kMsgLinkControl);
    return false;
  }
  // The result is false as well when the window exists but the post fails.
  return windows_->post_message(mirror, kMsgLinkControl, kLinkControlCommand, 0);
}

}  // namespace host::hmi
