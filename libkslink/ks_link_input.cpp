// Placeholder until the input paths land: input is never ready.
#include "libkslink/ks_link_input.h"

namespace kslink {

LinkInput::LinkInput(InputEnv*) {}
LinkInput::~LinkInput() = default;
void LinkInput::attach(InputEnv*) {}
void LinkInput::session_start() {}
void LinkInput::session_end() {}
void LinkInput::shutdown() {}
int LinkInput::hid_device_init(int, int) { return -1; }
bool LinkInput::hid_init_pending() const { return true; }
int LinkInput::touch_press(int, int, int, int) { return -1; }
int LinkInput::touch_move(int, int, int, int) { return -1; }
int LinkInput::touch_release(int, int, int, int) { return -1; }
int LinkInput::key(InputKey, int) { return -1; }

LinkInput& link_input() {
  static LinkInput input;
  return input;
}

}  // namespace kslink
