// The dispatcher and the phone-to-host rows of the message table.
#include "host/assistant/dispatcher.h"

#include <string>

#include "host/assistant/assistant_log.h"
#include "host/assistant/typed_value.h"

namespace host {
namespace {

constexpr std::string_view kHostModule = "QIVMAIN";
constexpr std::string_view kAssistantModule = "TOVERA_ASSISTANT";

// The "i" value of a field, or nothing readable.
bool field_int(std::string_view field, int* value) {
  cJSON* json = cJSON_ParseWithLength(field.data(), field.size());
  const bool ok = json != nullptr && UnpackTyped(json, "i", value) == 1;
  cJSON_Delete(json);
  return ok;
}

}  // namespace

void Dispatcher::start() {
  if (thread_.joinable()) return;
  thread_ = std::thread([this] {
    QueuedFrame item;
    while (queue_.pop(&item)) handle(item);
  });
}

void Dispatcher::stop() {
  queue_.stop();
  if (thread_.joinable()) thread_.join();
}

void Dispatcher::handle(const QueuedFrame& item) {
  FrameView view;
  if (!parse_frame(item.bytes, false, &view)) {
    ASSISTANT_WARNING(
        "dispatcher: a frame of %zu bytes whose lengths run past its total is "
        "dropped\n",
        item.bytes.size());
    return;
  }
  // Only the phone's frames are the host's to consume; the host's own frames for the local
  // clients travel the same queue.
  if (item.origin == FrameOrigin::kPhone &&
      (view.module == kHostModule || view.module == kAssistantModule)) {
    FrameView full;
    if (!parse_frame(item.bytes, true, &full)) {
      ASSISTANT_WARNING(
          "dispatcher: phone frame (%.*s, %.*s) with fields past its total is "
          "dropped\n",
          static_cast<int>(view.module.size()), view.module.data(),
          static_cast<int>(view.command.size()), view.command.data());
      return;
    }
    consume_phone_frame(full);
    return;
  }
  const ClientPtr client = registry_.find(view.module);
  if (client == nullptr) {
    ASSISTANT_DEBUG("dispatcher: no client \"%.*s\"; frame (%.*s) dropped\n",
                    static_cast<int>(view.module.size()), view.module.data(),
                    static_cast<int>(view.command.size()), view.command.data());
    return;
  }
  client->send_frame(item.bytes);
}

void Dispatcher::consume_phone_frame(const FrameView& frame) {
  if (frame.module == kHostModule) {
    if (frame.command == "COMPARE_OK") {
      hmi_.on_phone_compare_ok();
    } else if (frame.command == "COMPARE_ERROR") {
      hmi_.on_phone_compare_error();
    } else {
      hmi_.on_phone_bt_address(frame.command);
    }
    return;
  }
  if (frame.command == "LEGAL_APP_ON") {
    int value = 0;
    const bool allowed = !frame.fields.empty() && field_int(frame.fields[0], &value) && value == 1;
    ASSISTANT_DEBUG("dispatcher: LEGAL_APP_ON %d\n", allowed ? 1 : 0);
    if (notify_) notify_(allowed ? 1 : 0);
  }
  // Every other command of the assistant module is consumed without action.
}

}  // namespace host
