// The assistant relay: its parts put together, the client naming actions and the host's
// own frames.
#include "host/assistant/assistant_relay.h"

#include <cstdlib>
#include <string>

#include "host/assistant/assistant_frame.h"
#include "host/assistant/assistant_log.h"
#include "host/assistant/typed_value.h"

namespace host {
namespace {

// Connects the server for local clients with the phone's frame traffic. Client frames pass the
// engineering check on their way to the sender; phone data goes to the receiver, which shares
// dispatch_queue_ with the dispatcher, and the host's own frames for clients enter that same
// queue. init readies the queue, sender and receiver, start adds the dispatcher, the engineering
// part and the server, and stop is final; lifecycle_mutex_ serialises the three.
constexpr std::string_view kAssistantClient = "TOVERA_ASSISTANT";

}  // namespace

AssistantRelay::AssistantRelay(HmiBridgePort& hmi, PhoneSendFn send, MirrorStatusFn notify)
    : hmi_(hmi),
      sender_(hmi, std::move(send)),
      receiver_(hmi, dispatch_queue_),
      dispatcher_(hmi, std::move(notify), registry_, dispatch_queue_),
      engineering_(hmi,
                   [this] {
                     send_to_phone("MARLO_ASSISTANT", "ASSISTANT-08",
                                   {PackTyped("s", navigation_package_.c_str())});
                   }),
      server_(registry_,
              ClientHandlers{
                  [this](const ClientPtr&, const std::string& name) { on_client_named(name); },
                  [this](std::string frame) { on_client_frame(std::move(frame)); },
                  [this](std::string_view bytes) { sender_.send_now(bytes); },
              }) {}

AssistantRelay::~AssistantRelay() { stop(); }

void AssistantRelay::init(const AssistantSettings& settings) {
  std::lock_guard<std::mutex> lock(lifecycle_mutex_);
  // Only the first call takes effect, so start can call init again, and the queue limits stay
  // those of the first settings.
  if (initialised_ || stopped_) return;
  initialised_ = true;
  settings_ = settings;
  navigation_package_ = settings.navigation_package;
  dispatch_queue_.set_limit(settings.queue_bytes);
  sender_.start(settings.queue_bytes);
  receiver_.start(settings);
}

int AssistantRelay::start(const AssistantSettings& settings) {
  // Called before the lock is taken, because init locks the same non-recursive mutex.
  init(settings);
  std::lock_guard<std::mutex> lock(lifecycle_mutex_);
  if (stopped_) {
    ASSISTANT_ERROR("assistant server: this relay was stopped and does not start again\n");
    return kServerSocketFailed;
  }
  if (started_) return kServerStarted;
  settings_ = settings;
  dispatcher_.start();
  engineering_.start(settings.engineering_delay_ms);
  const int result = server_.start(settings);
  started_ = result == kServerStarted;
  return result;
}

void AssistantRelay::stop() {
  std::lock_guard<std::mutex> lock(lifecycle_mutex_);
  // Sources first: no client frame, engineering follow-up or phone frame is made after its
  // reader ended.
  server_.stop();
  engineering_.stop();
  receiver_.stop();
  dispatcher_.stop();
  // The sender goes last, since the server's handlers and the engineering follow-up hand it
  // frames.
  sender_.stop();
  started_ = false;
  stopped_ = true;
}

void* AssistantRelay::allocate_phone_data(int length) {
  // on_phone_data releases this buffer with free, so it must come from malloc. A length of 0 or
  // less still asks for one byte, as malloc(0) may return null.
  return std::malloc(length > 0 ? static_cast<size_t>(length) : 1);
}

void AssistantRelay::on_phone_data(void* data, int length) {
  if (data != nullptr && length > 0) receiver_.append(data, static_cast<size_t>(length));
  // Ownership ends here whether or not the bytes were used, so the receiver must not keep the
  // pointer.
  std::free(data);
}

void AssistantRelay::send_to_client(std::string_view module, std::string_view command) {
  if (module.empty() || command.empty()) return;
  std::string frame = build_frame(module, command);
  if (frame.empty() || !dispatch_queue_.push({std::move(frame), FrameOrigin::kHost})) {
    ASSISTANT_WARNING("frame (%.*s, %.*s) for the local clients dropped\n",
                      static_cast<int>(module.size()), module.data(),
                      static_cast<int>(command.size()), command.data());
  }
}

void AssistantRelay::send_to_phone(std::string_view module, std::string_view command,
                                   std::vector<cJSON*> values) {
  std::vector<std::string> fields;
  bool ok = true;
  for (cJSON* value : values) {
    // After one failure ok stays false and the remaining values are not printed, so no frame is
    // built from part of the fields.
    char* text = ok ? print_typed(value) : nullptr;
    ok = text != nullptr;
    if (ok) fields.emplace_back(text);
    cJSON_free(text);
  }
  // Deletion has its own loop so that values skipped after a failure are freed too.
  for (cJSON* value : values) cJSON_Delete(value);
  const std::string frame = ok ? build_frame(module, command, fields) : std::string();
  if (frame.empty()) {
    ASSISTANT_WARNING("frame (%.*s, %.*s) for the phone not sent: a value is missing\n",
                      static_cast<int>(module.size()), module.data(),
                      static_cast<int>(command.size()), command.data());
    return;
  }
  sender_.push(frame);
}

void AssistantRelay::reset_phone_data_event() { receiver_.reset_data_event(); }

void AssistantRelay::on_client_named(const std::string& name) {
  const char* link = hmi_.link_in() ? "CONNECTED" : "DISCONNECT";
  // The raw client gets just the link state and returns before the window check below; a client
  // with neither of the two names reaches only that check.
  if (name == kRawClientName) {
    send_to_client(kRawClientName, link);
    return;
  }
  if (name == kAssistantClient) {
    if (hmi_.engineering_mode()) send_to_client(kAssistantClient, "EngineerMode");
    send_to_client(kAssistantClient, link);
  }
  if (hmi_.window_status() == kWindowLinkOut) hmi_.hide_assistant_windows();
}

void AssistantRelay::on_client_frame(std::string frame) {
  // Must run before the move below, which leaves frame with unspecified contents.
  engineering_.check(frame);
  sender_.push(std::move(frame));
}

}  // namespace host
