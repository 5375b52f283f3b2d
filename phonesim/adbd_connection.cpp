#include "phonesim/adbd_connection.h"

#include <openssl/rand.h>

#include <algorithm>
#include <chrono>

#include "phonesim/adbd_services.h"

namespace phonesim::adbd {

namespace {

// Streams one connection may have open at once; an OPEN beyond is refused.
constexpr size_t kMaxStreams = 64;
// A host whose largest payload is smaller than this cannot be served.
constexpr uint32_t kMinHostPayload = 256;
// How often a stalled connection looks whether it may read again.
constexpr int kStallPollMs = 20;

std::atomic<uint64_t> g_next_connection{1};

// Processes are owned by a connection (high 32 bits) and a stream (low 32 bits).
constexpr uint64_t kConnectionMask = 0xFFFFFFFF00000000ull;

}  // namespace

Connection::Connection(std::shared_ptr<AdbdSystem> system, std::unique_ptr<Transport> transport)
    : system_(std::move(system)),
      transport_(std::move(transport)),
      id_(g_next_connection++ << 32) {}

Connection::~Connection() { stop(); }

void Connection::log(const std::string& text) const {
  system_->log(std::string(transport_->name()) + " connection " + std::to_string(id_ >> 32) + ": " +
               text);
}

void Connection::start() {
  std::lock_guard life(lifecycle_mu_);
  if (reader_.joinable() || stop_) return;
  log("connection started");
  reader_ = std::thread([this] { run(); });
}

void Connection::stop() {
  std::lock_guard life(lifecycle_mu_);
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    cv_.notify_all();
  }
  transport_->close();
  abort_streams();
  system_->processes().kill_owner(id_, kConnectionMask);
  if (reader_.joinable()) reader_.join();
  reap_workers(true);
}

bool Connection::send(uint32_t command, uint32_t arg0, uint32_t arg1,
                      std::span<const uint8_t> payload) {
  const auto header = encode_header(command, arg0, arg1, payload);
  std::lock_guard lock(write_mu_);
  return transport_->write(header, payload);
}

void Connection::count_stream_bytes(size_t n) {
  if (system_->count_stream_bytes(n)) transport_->close();
}

bool Connection::vanish_at(std::string_view step) {
  if (!system_->vanish_at(step)) return false;
  transport_->close();
  return true;
}

void Connection::run() {
  MessageParser parser(system_->config().max_payload);
  std::vector<uint8_t> buffer;
  bool alive = true;
  while (alive && !stop_) {
    if (system_->stalled()) {
      // The knob gives no notice when it is cleared: look again after a while.
      wait_ms(kStallPollMs);
      continue;
    }
    buffer.resize(transport_->read_size(parser.needed()));
    const int n = transport_->read(buffer);
    if (n < 0) break;
    std::span<const uint8_t> rest(buffer.data(), static_cast<size_t>(n));
    while (alive && !rest.empty()) {
      const auto result = parser.feed(rest);
      rest = rest.subspan(result.consumed);
      if (result.status == MessageParser::Status::kError) {
        log("protocol error: " + parser.error());
        alive = false;
      } else if (result.status == MessageParser::Status::kMessage) {
        if (const int delay = system_->answer_delay_ms(); delay > 0 && !wait_ms(delay)) break;
        alive = handle(parser.take());
      }
    }
  }
  ended_ = true;
  online_ = false;
  log("connection ended");
  transport_->close();
  abort_streams();
  system_->processes().kill_owner(id_, kConnectionMask);
}

bool Connection::handle(Message message) {
  if (message.command == kCommandCnxn) return handle_cnxn(message);
  if (!online_) {
    // Before the handshake only AUTH counts.
    return message.command == kCommandAuth ? handle_auth(message) : true;
  }
  switch (message.command) {
    case kCommandOpen:
      handle_open(message);
      break;
    case kCommandOkay:
      if (auto s = find_stream(message.arg1, message.arg0)) s->on_okay();
      break;
    case kCommandWrte:
      if (auto s = find_stream(message.arg1, message.arg0)) s->on_write(std::move(message.payload));
      break;
    case kCommandClse:
      // The host's end is gone: the stream's commands end as on a hang-up.
      if (auto s = find_stream(message.arg1, message.arg0)) {
        s->on_close();
        system_->processes().kill_owner(id_ | s->local_id());
      }
      break;
    default:  // AUTH after the handshake, SYNC, or unknown words: ignored
      break;
  }
  return true;
}

bool Connection::handle_cnxn(const Message& message) {
  // A new CNXN starts the connection over: streams end, the handshake repeats.
  online_ = false;
  abort_streams();
  system_->processes().kill_owner(id_, kConnectionMask);
  if (message.arg1 < kMinHostPayload) {
    log("CNXN with a largest payload of " + std::to_string(message.arg1) + " bytes: refused");
    return false;
  }
  host_max_payload_ = std::min<size_t>(message.arg1, system_->config().max_payload);
  if (!system_->config().auth_required) {
    go_online();
  } else {
    send_token();
  }
  return true;
}

bool Connection::handle_auth(const Message& message) {
  if (message.arg0 == kAuthSignature) {
    // A token counts for one signature only, and only once it was sent: a signature
    // recorded earlier cannot be played back.
    if (!token_sent_) return true;
    token_sent_ = false;
    if (system_->verify_signature(token_, message.payload)) {
      log("signature of a known key");
      go_online();
    } else {
      send_token();  // the host tries its next key, or offers its public key
    }
    return true;
  }
  if (message.arg0 != kAuthPublicKey) return true;
  const std::string_view text(reinterpret_cast<const char*>(message.payload.data()),
                              message.payload.size());
  const auto key = public_key_from_text(text);
  if (!key || !evp_key_from_public_key(*key)) {
    log("AUTH public key that is not a 2048-bit key: ignored");
    return true;
  }
  int delay_ms = 0;
  switch (system_->key_decision(&delay_ms)) {
    case KeyDecision::kRefuse:
      // The user said no: like a phone, nothing is sent; the host gives up by itself.
      log("new key refused by the user");
      return true;
    case KeyDecision::kAcceptAfterDelay:
      if (!wait_ms(delay_ms)) return false;
      [[fallthrough]];
    case KeyDecision::kAccept:
      system_->register_key(*key);
      log("new key allowed by the user");
      go_online();
      return true;
  }
  return true;
}

bool Connection::wait_ms(int delay_ms) {
  std::unique_lock lock(mu_);
  return !cv_.wait_for(lock, std::chrono::milliseconds(delay_ms), [&] { return stop_.load(); });
}

void Connection::send_token() {
  if (RAND_bytes(token_.data(), static_cast<int>(token_.size())) != 1) {
    // Without a random token no signature can be trusted: the connection waits for a key.
    token_sent_ = false;
    return;
  }
  token_sent_ = send(kCommandAuth, kAuthToken, 0, token_);
}

void Connection::go_online() {
  online_ = true;
  token_sent_ = false;
  const std::string banner = system_->banner();
  send(kCommandCnxn, kProtocolVersion, static_cast<uint32_t>(system_->config().max_payload),
       std::span(reinterpret_cast<const uint8_t*>(banner.data()), banner.size()));
}

void Connection::handle_open(const Message& message) {
  const auto& p = message.payload;
  const std::string service(p.begin(), std::find(p.begin(), p.end(), uint8_t{0}));
  const uint32_t remote = message.arg0;
  reap_workers(false);
  std::shared_ptr<Stream> stream;
  {
    std::lock_guard lock(mu_);
    if (remote != 0 && is_known_service(service) && streams_.size() < kMaxStreams) {
      uint32_t id = ++next_id_;
      if (id == 0) id = ++next_id_;
      const size_t max_write =
          system_->oversized_writes() ? system_->config().max_payload : host_max_payload_;
      stream = std::make_shared<Stream>(*this, id, remote, max_write);
      streams_[id] = stream;
    }
  }
  if (!stream) {
    log("OPEN \"" + service.substr(0, 64) + "\" refused");
    send(kCommandClse, 0, remote, {});
    return;
  }
  send(kCommandOkay, stream->local_id(), remote, {});
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread worker([this, stream, service, done] {
    run_service(*system_, *stream, service, id_ | stream->local_id());
    stream->close();
    {
      std::lock_guard lock(mu_);
      streams_.erase(stream->local_id());
    }
    *done = true;
  });
  std::lock_guard lock(mu_);
  workers_.push_back({std::move(worker), std::move(done)});
}

std::shared_ptr<Stream> Connection::find_stream(uint32_t local_id, uint32_t remote_id) {
  std::lock_guard lock(mu_);
  const auto it = streams_.find(local_id);
  if (it == streams_.end() || it->second->remote_id() != remote_id) return nullptr;
  return it->second;
}

void Connection::abort_streams() {
  std::lock_guard lock(mu_);
  for (auto& [id, stream] : streams_) stream->abort();
}

void Connection::reap_workers(bool all) {
  std::vector<Worker> finished;
  {
    std::lock_guard lock(mu_);
    auto keep = std::partition(workers_.begin(), workers_.end(),
                               [all](const Worker& w) { return !all && !*w.done; });
    std::move(keep, workers_.end(), std::back_inserter(finished));
    workers_.erase(keep, workers_.end());
  }
  for (Worker& w : finished) w.thread.join();
}

}  // namespace phonesim::adbd
