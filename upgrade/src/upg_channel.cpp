// Joining and leaving, sending, the message handler table and the package memory.
#include "upgrade/src/upg_channel.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libkslink_utils/src/kslink_util_cfg.h"
#include "platform/message_queue.h"
#include "platform/platform.h"
#include "platform/shared_memory.h"
#include "platform/shared_mutex.h"
#include "upgrade/src/upg_log.h"
#include "upgrade/src/upg_message.h"

namespace upg {
namespace {

// The channel's own configuration file, below KSLINK_ROOT.
constexpr const char* kChannelConfig = "\\marlolink\\applink\\kslink.conf";
constexpr int kLogLevelSize = 244;

// One line on standard output in one write, so that lines of several threads and of
// child processes sharing the stream never mix.
void print_line(const std::string& line) {
  const std::string text = line + "\n";
  ssize_t ignored = ::write(STDOUT_FILENO, text.data(), text.size());
  (void)ignored;
}

// The log level from the channel's configuration ("" when none), for KSLINK_DEBUG.
std::string configured_log_level() {
  const std::string path = platform::fixed_path(kChannelConfig);
  char value[kLogLevelSize] = {};
  kslink_cfg_read_string("upgrade", "log_level", value, sizeof value, "", path.c_str());
  return value;
}

}  // namespace

Channel& channel() {
  static Channel* const instance = new Channel;
  return *instance;
}

void remove_channel_objects() {
  for (int i = 0; i < kQueueCount; ++i) platform::MessageQueue::unlink(queue_info(i).name);
  platform::SharedMemory::unlink(Channel::kPackageName);
  platform::SharedMutex::unlink(std::string(Channel::kPackageName) + "_Mutex");
}

int Channel::check_joined(int character, const char* function) {
  if (!valid_character(character)) {
    UPG_ERROR(character, "%s: charactor %d is wrong.\n", function, character);
    return -1;
  }
  if (!characters_[character].joined) {
    UPG_ERROR(character, "Is Not Initialized.\n");
    return -1;
  }
  return 0;
}

bool Channel::threads_running() {
  for (Character& c : characters_) {
    if (c.joined || c.handlers.running() > 0) return true;
  }
  return false;
}

// setenv may not run while another thread reads the environment (every handler does, for
// the channel's names and paths), so KSLINK_DEBUG is set only when it changes and only
// while no thread of the channel runs: in practice at the first join of the process.
void Channel::apply_log_level(const std::string& level) {
  if (level.empty()) return;  // the process's own KSLINK_DEBUG stays
  const char* current = std::getenv("KSLINK_DEBUG");
  if (current != nullptr && level == current) return;
  if (threads_running()) {
    UPG_WARNING(UPG_CHARACTER_UNK,
                "log level \"%s\" not applied while the channel's threads run; it applies "
                "at a join once every character has left\n",
                level.c_str());
    return;
  }
  ::setenv("KSLINK_DEBUG", level.c_str(), 1);
}

int Channel::initialize(int character, const KslinkUpgCallbackFuncs* funcs) {
  print_line("in KslinkUpgInitialize, charactor = " + std::to_string(character));
  const std::string level = configured_log_level();
  std::lock_guard<std::mutex> lock(join_mutex_);
  apply_log_level(level);
  if (valid_character(character) && characters_[character].joined) {
    UPG_DEBUG(character, "Is Initialized.\n");
    return 0;
  }
  if (!valid_character(character)) {
    UPG_ERROR(character, "charactor is wrong.\n");
    return -1;
  }
  Character& c = characters_[character];
  {
    std::lock_guard<std::mutex> callbacks_lock(c.callbacks_mutex);
    c.callbacks = funcs != nullptr ? *funcs : KslinkUpgCallbackFuncs{};
  }
  c.handlers.open();
  for (const QueueUse& use : queues_of(character)) {
    const char* name = queue_info(use.index).name;
    CMsgQueue& queue = c.queues[use.index];
    queue.Close();
    print_line("in KslinkUpgMsqNew !!! ");
    if (!queue.Open(name, UPG_MSG_SIZE, use.read)) {
      print_line(std::string("Create ") + name + " failed !!! ");
      // A failed join leaves nothing open behind it.
      c.handlers.close();
      close_queues(c);
      return -1;
    }
  }
  // Joined before the first message is read: messages that may wait for this character
  // before it joins are handled, not refused.
  const auto kept = discard_left_messages(character);
  c.joined = true;
  for (const auto& message : kept) on_message(character, message.data(), UPG_MSG_SIZE);
  for (const QueueUse& use : queues_of(character)) {
    if (!use.read) continue;
    c.queues[use.index].SetMsgCallBack([this, character](const uint8_t* data, uint32_t length) {
      on_message(character, data, length);
    });
  }
  return 0;
}

// A program killed in the middle of an upgrade leaves its peers' messages to it in the
// queues; its successor must not act on them (a transfer's end from an earlier transfer
// would end the next one at once). Only the update's end is sent to an HMI that has not
// joined yet (the upgrade program starts the new host and then tells it), and the transfer
// request of the head-unit part of the same process may precede the HMI's join.
std::vector<std::array<uint8_t, UPG_MSG_SIZE>> Channel::discard_left_messages(int character) {
  std::vector<std::array<uint8_t, UPG_MSG_SIZE>> kept;
  Character& c = characters_[character];
  for (const QueueUse& use : queues_of(character)) {
    if (!use.read) continue;
    std::array<uint8_t, UPG_MSG_SIZE> bytes{};
    uint32_t length = 0;
    while (c.queues[use.index].Read(bytes.data(), UPG_MSG_SIZE, &length, 0)) {
      const auto message = decode_message(std::span<const uint8_t>(bytes.data(), length));
      const int event = message ? static_cast<int>(message->event) : UPG_EVENT_TYPE_UNK;
      const bool for_a_new_hmi =
          character == UPG_CHARACTER_HMI && (event == UPG_EVENT_TYPE_UPDATE_END ||
                                             (event == UPG_EVENT_TYPE_KLUPG_TRAN_REQ &&
                                              characters_[UPG_CHARACTER_HU].transfer_requested));
      if (for_a_new_hmi) {
        kept.push_back(bytes);
        continue;
      }
      UPG_WARNING(character, "left from an earlier run, discarded: event %s, param %d (%s)\n",
                  event_name(event), message ? message->param : 0, queue_info(use.index).name);
    }
  }
  return kept;
}

void Channel::close_queues(Character& c) {
  for (CMsgQueue& queue : c.queues) queue.Close();
}

// Leaving runs in two steps around the join of the handler threads, which is done without
// join_mutex_: a handler of this character may itself leave or join again meanwhile.
int Channel::uninitialize(int character) {
  if (!valid_character(character)) return -1;
  Character& c = characters_[character];
  {
    std::lock_guard<std::mutex> lock(join_mutex_);
    if (!c.joined.exchange(false)) {
      UPG_DEBUG(character, "Is Not Initialized.\n");
      return 0;
    }
    // New messages are refused first, so that closing the queues never waits for room.
    c.handlers.close();
    close_queues(c);
  }
  wake_stop_waits();  // a stop this character waits for ends at once
  c.handlers.join_all();
  {
    std::lock_guard<std::mutex> lock(join_mutex_);
    // A handler that joined the character again keeps what it set up.
    if (!c.joined) {
      {
        std::lock_guard<std::mutex> callbacks_lock(c.callbacks_mutex);
        c.callbacks = KslinkUpgCallbackFuncs{};
      }
      release_package(c);
      c.transfer_state = kIdle;
      c.transfer_requested = false;
      c.chunk_in_flight = -1;
    }
  }
  UPG_DEBUG(character, "%s: \"Goodbye!\"\n", character_info(character).name);
  return 0;
}

void Channel::reset() {
  for (int character = 1; character < kCharacterSlots; ++character) uninitialize(character);
  for (Character& c : characters_) {
    c.handlers.join_all();  // also a handler that made its own character leave
    std::lock_guard<std::mutex> lock(c.stop.mutex);
    c.stop.stopped = false;
    c.stop.result = 0;
  }
  stop_wait_ms_ = kDefaultStopWaitMs;
}

bool Channel::joined(int character) const {
  return valid_character(character) && characters_[character].joined;
}

int Channel::transfer_state(int character) const {
  return valid_character(character) ? characters_[character].transfer_state.load() : -1;
}

int Channel::send(int from, int to, int event, int param) {
  if (check_joined(from, __func__) != 0) return -1;
  const int index = queue_between(from, to);
  if (index < 0) {
    UPG_ERROR(from, "no queue from %s to %s\n", character_info(from).name, character_info(to).name);
    return -1;
  }
  const auto message = encode_message(to, event, param);
  int error = 0;
  // Noted before the message goes: its answer may come at once.
  await_answer(from, event, param, true);
  if (characters_[from].queues[index].Write(message.data(), UPG_MSG_SIZE, &error)) {
    UPG_DEBUG(from, "[to %s, event:%s, param:%d]\n", character_info(to).name, event_name(event),
              param);
    return 0;
  }
  await_answer(from, event, param, false);
  UPG_ERROR(from, "[to %s, event:%s, param:%d]:(%s)\n", character_info(to).name, event_name(event),
            param, error == EAGAIN ? "queue stayed full, event lost" : std::strerror(error));
  return -1;
}

void Channel::await_answer(int from, int event, int param, bool on) {
  Character& c = characters_[from];
  if (from == UPG_CHARACTER_HU && event == UPG_EVENT_TYPE_KLUPG_TRAN_REQ) {
    c.transfer_requested = on;
  } else if (from == UPG_CHARACTER_HU && event == UPG_EVENT_TYPE_PACKAGE_DATA_RECVED) {
    c.chunk_in_flight = on ? param : -1;
  } else if (from == UPG_CHARACTER_HMI && event == UPG_EVENT_TYPE_TRANSFER_PACKAGE_BEGIN) {
    c.transfer_state = on ? kTransferring : kIdle;
  }
}

const char* Channel::out_of_place(int character, int event) {
  Character& c = characters_[character];
  switch (character) {
    case UPG_CHARACTER_HMI:
      if (event == UPG_EVENT_TYPE_TRANSFER_PACKAGE_END) {
        int transferring = kTransferring;
        if (!c.transfer_state.compare_exchange_strong(transferring, kIdle)) {
          return "no transfer begun by this HMI runs";
        }
      }
      return nullptr;
    case UPG_CHARACTER_UPG:
      if ((event == UPG_EVENT_TYPE_TRANSFER_PACKAGE_END ||
           event == UPG_EVENT_TYPE_PACKAGE_DATA_RECVED) &&
          c.transfer_state != kTransferring) {
        return "no transfer runs";
      }
      return nullptr;
    case UPG_CHARACTER_HU:
      if (event == UPG_EVENT_TYPE_TRANSFER_PACKAGE_BEGIN && !c.transfer_requested.exchange(false)) {
        return "no transfer was asked for";
      }
      if (event == UPG_EVENT_TYPE_PACKAGE_DATA_STORED && c.chunk_in_flight.exchange(-1) < 0) {
        return "no chunk waits for an answer";
      }
      if (event == UPG_EVENT_TYPE_TRANSFER_PACKAGE_END && !c.transfer_requested.exchange(false) &&
          c.transfer_state != kTransferring) {
        return "no transfer runs";
      }
      return nullptr;
    default:
      return nullptr;
  }
}

int Channel::send_event(int character, std::initializer_list<EventRoute> routes, int param) {
  if (check_joined(character, __func__) != 0) return -1;
  for (const EventRoute& route : routes) {
    if (route.caller == character) return send(route.from, route.to, route.event, param);
  }
  return 0;
}

// Runs on a queue's receive thread: checks what another process sent, then hands the
// message to a thread of its own.
void Channel::on_message(int character, const uint8_t* data, uint32_t length) {
  const auto message = decode_message(std::span<const uint8_t>(data, length));
  if (!message) {
    UPG_ERROR(character, "message of %u bytes dropped (a message has %d)\n", length, UPG_MSG_SIZE);
    return;
  }
  if (message->destination != static_cast<uint32_t>(character) ||
      message->destination_again != static_cast<uint32_t>(character)) {
    UPG_ERROR(character, "message for %u/%u dropped: this queue is read by %s\n",
              message->destination, message->destination_again, character_info(character).name);
    return;
  }
  const int event = static_cast<int>(message->event);
  const int param = message->param;
  if (!valid_event(event)) {
    UPG_ERROR(character, "event %u out of range dropped\n", message->event);
    return;
  }
  if (event == UPG_EVENT_TYPE_PACKAGE_DATA_RECVED && (param < 0 || param > IPC_SHM_MAXSIZE)) {
    UPG_ERROR(character, "chunk length %d beyond the package memory dropped\n", param);
    return;
  }
  if (const char* why = out_of_place(character, event)) {
    UPG_WARNING(character, "event %s (param %d) dropped: %s\n", event_name(event), param, why);
    return;
  }
  if (!characters_[character].handlers.start(
          [this, character, event, param] { handle(character, event, param); })) {
    UPG_WARNING(character, "event %s dropped: %s is leaving\n", event_name(event),
                character_info(character).name);
  }
}

KslinkUpgCallbackFuncs Channel::callbacks_of(int character) {
  Character& c = characters_[character];
  std::lock_guard<std::mutex> lock(c.callbacks_mutex);
  return c.callbacks;
}

int Channel::call_event(int character, int event, int param, bool named) {
  const auto callback = callbacks_of(character).HandleUpgradeEvent;
  if (callback == nullptr) {
    UPG_ERROR(character, "HandleUpgradeEvent Callback is NULL\n");
    return -1;
  }
  if (named) {
    UPG_DEBUG(character, "KslinkUpgCallbackFuncs[charactor].HandleUpgradeEvent(%s, %d)\n",
              event_name(event), param);
  } else {
    UPG_DEBUG(character, "KslinkUpgCallbackFuncs[charactor].HandleUpgradeEvent(%d,%d)\n", event,
              param);
  }
  callback(event, param);
  return 0;
}

int Channel::call_param(int character, ParamSlot slot, const char* name, int param) {
  const auto callback = callbacks_of(character).*slot;
  if (callback == nullptr) {
    UPG_ERROR(character, "%s Callback is NULL\n", name);
    return -1;
  }
  UPG_DEBUG(character, "KslinkUpgCallbackFuncs[charactor].%s(%d)\n", name, param);
  callback(param);
  return 0;
}

int Channel::handle(int character, int event, int param) {
  if (check_joined(character, __func__) != 0) return -1;
  Character& c = characters_[character];
  switch (character) {
    case UPG_CHARACTER_HMI:
      switch (event) {
        case UPG_EVENT_TYPE_KLUPG_TRAN_REQ:
        case UPG_EVENT_TYPE_KLUPG_STARTED:
        case UPG_EVENT_TYPE_HMI_EXIT_BEGIN:
          return call_event(character, event, param);
        case UPG_EVENT_TYPE_TRANSFER_PACKAGE_END:
          return call_param(character, &KslinkUpgCallbackFuncs::HandleUpgradeReceive,
                            "HandleUpgradeReceive", param);
        case UPG_EVENT_TYPE_UPDATE_END:
          return call_param(character, &KslinkUpgCallbackFuncs::HandleUpgradePrepare,
                            "HandleUpgradePrepare", param);
        case UPG_EVENT_TYPE_KLUPG_EXIT_SUCCESS:
          mark_stopped(UPG_CHARACTER_UPG, param);
          return 0;
        default:
          UPG_ERROR(character, "UPG_CHARACTER_HMI : unk event.\n");
          return -1;
      }
    case UPG_CHARACTER_UPG:
      switch (event) {
        case UPG_EVENT_TYPE_TRANSFER_PACKAGE_BEGIN:
          c.transfer_state = kTransferring;
          if (open_package(character, true) != 0) return package_refused(character);
          return call_event(character, event, param);
        case UPG_EVENT_TYPE_UPDATE_BEGIN:
          c.transfer_state = kUpdating;
          return call_event(character, event, param);
        case UPG_EVENT_TYPE_HU_EXIT_SUCCESS:
          if (c.transfer_state == kTransferring) {
            UPG_ERROR(character, "Oops! app-hu was exited. transfer stop.\n");
            call_event(character, UPG_EVENT_TYPE_TRANSFER_PACKAGE_END, -1);
          }
          mark_stopped(UPG_CHARACTER_HU, param);
          return 0;
        case UPG_EVENT_TYPE_MONITOR_EXIT_END:
          mark_stopped(UPG_CHARACTER_MONITOR, param);
          return call_event(character, event, param);
        case UPG_EVENT_TYPE_HMI_EXIT_END:
          mark_stopped(UPG_CHARACTER_HMI, param);
          return call_event(character, event, param);
        default:
          return call_event(character, event, param);
      }
    case UPG_CHARACTER_HU:
      if (event == UPG_EVENT_TYPE_TRANSFER_PACKAGE_BEGIN) {
        c.transfer_state = kTransferring;
        if (open_package(character, false) != 0) return package_refused(character);
      } else if (event == UPG_EVENT_TYPE_TRANSFER_PACKAGE_END) {
        c.transfer_state = kIdle;  // the upgrade program could not begin the transfer
        c.chunk_in_flight = -1;
      }
      return call_event(character, event, param);
    default:  // the monitor
      return call_event(character, event, param);
  }
}

// The package memory of a transfer that begins; the upgrade program also gets its package
// buffer.
int Channel::open_package(int character, bool with_buffer) {
  if (shm_new(character) != 0) {
    UPG_ERROR(character, "KslinkUpgShmNew error.\n");
    return -1;
  }
  if (with_buffer) {
    Character& c = characters_[character];
    std::lock_guard<std::mutex> lock(c.package_mutex);
    if (c.package_buffer.empty()) c.package_buffer.assign(IPC_SHM_MAXSIZE, 0);
  }
  return 0;
}

// Without the package memory (another user's object squats its name, say) the transfer
// cannot run, and the others would wait for it for ever. The upgrade program tells the
// head-unit part (event 4, -1) and its own handler, which ends the transfer as when the
// head-unit part ends it (and so tells the HMI); the head-unit part ends the transfer
// towards the upgrade program and tells its own handler.
int Channel::package_refused(int character) {
  const int peer = character == UPG_CHARACTER_UPG ? UPG_CHARACTER_HU : UPG_CHARACTER_UPG;
  if (character == UPG_CHARACTER_HU) characters_[character].transfer_state = kIdle;
  send(character, peer, UPG_EVENT_TYPE_TRANSFER_PACKAGE_END, -1);
  call_event(character, UPG_EVENT_TYPE_TRANSFER_PACKAGE_END, -1);
  return -1;
}

int Channel::shm_new(int character) {
  if (!valid_character(character)) return -1;
  Character& c = characters_[character];
  std::lock_guard<std::mutex> lock(c.package_mutex);
  c.package.reset();
  auto package = std::make_unique<CShareMemory>();
  if (package->Open(kPackageName, IPC_SHM_MAXSIZE) == 0) {
    UPG_ERROR(character, "[KslinkUpgShmNew, %s]:failed\n", character_info(character).name);
    return -1;
  }
  c.package = std::move(package);
  UPG_DEBUG(character, "[KslinkUpgShmNew, %s]:OK\n", character_info(character).name);
  return 0;
}

void Channel::release_package(Character& c) {
  std::lock_guard<std::mutex> lock(c.package_mutex);
  c.package.reset();
  c.package_buffer = std::vector<uint8_t>();
}

int Channel::transfer_pkg_end(int character, int param) {
  if (check_joined(character, __func__) != 0) return -1;
  Character& c = characters_[character];
  if (character == UPG_CHARACTER_UPG) {
    c.transfer_state = kIdle;
    const int sent =
        send(UPG_CHARACTER_UPG, UPG_CHARACTER_HMI, UPG_EVENT_TYPE_TRANSFER_PACKAGE_END, param);
    release_package(c);
    return sent;
  }
  if (character == UPG_CHARACTER_HU) {
    c.transfer_state = kIdle;
    c.transfer_requested = false;
    c.chunk_in_flight = -1;
    return send(UPG_CHARACTER_HU, UPG_CHARACTER_UPG, UPG_EVENT_TYPE_TRANSFER_PACKAGE_END, param);
  }
  return 0;
}

int Channel::update_end(int character, int param) {
  if (check_joined(character, __func__) != 0) return -1;
  if (character != UPG_CHARACTER_UPG) return 0;
  characters_[character].transfer_state = kIdle;
  if (param == 1 || param == 2) {
    for (int target : {UPG_CHARACTER_MONITOR, UPG_CHARACTER_HU}) {
      if (start_process(target) != 0) return -1;
    }
  }
  return send(UPG_CHARACTER_UPG, UPG_CHARACTER_HMI, UPG_EVENT_TYPE_UPDATE_END, param);
}

int Channel::pkg_data_recved(int character, const void* data, int length) {
  if (length > IPC_SHM_MAXSIZE) {
    UPG_ERROR(character, "IPC_SHM_MAXSIZE < datalen.\n");
    return -1;
  }
  if (check_joined(character, __func__) != 0) return -1;
  if (length < 0 || (data == nullptr && length > 0)) {
    UPG_ERROR(character, "no chunk to write (%d bytes)\n", length);
    return -1;
  }
  if (character != UPG_CHARACTER_HU) return 0;
  Character& c = characters_[character];
  {
    std::lock_guard<std::mutex> lock(c.package_mutex);
    if (!c.package) {
      UPG_ERROR(character, "PackageData[charactor] is NULL.\n");
      return -1;
    }
    if (c.package->Write(data, static_cast<uint32_t>(length), 0, [&c] { return !c.joined; }) != 1) {
      return -1;
    }
  }
  return send(UPG_CHARACTER_HU, UPG_CHARACTER_UPG, UPG_EVENT_TYPE_PACKAGE_DATA_RECVED, length);
}

int Channel::pkg_data_get(int character, unsigned char** buffer) {
  if (check_joined(character, __func__) != 0) return -1;
  if (character != UPG_CHARACTER_UPG) return 0;
  if (buffer == nullptr) return -1;
  *buffer = nullptr;
  Character& c = characters_[character];
  std::lock_guard<std::mutex> lock(c.package_mutex);
  if (!c.package || c.package_buffer.empty()) {
    UPG_ERROR(character, "PackageData[charactor] is NULL.\n");
    return -1;
  }
  // A holder in another process that never lets go must not keep this character from
  // leaving: the wait ends when it leaves, and the chunk is lost.
  if (c.package->Read(c.package_buffer.data(), IPC_SHM_MAXSIZE, 0, [&c] { return !c.joined; }) !=
      1) {
    return -1;
  }
  *buffer = c.package_buffer.data();
  return 0;
}

}  // namespace upg
