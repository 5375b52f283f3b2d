// The fixed tables of the upgrade channel: characters, events, queues.
#pragma once

#include <cstdint>
#include <span>

namespace upg {

constexpr int kCharacterSlots = 5;  // index 0 (unknown) to 4
constexpr int kQueueCount = 8;

inline bool valid_character(int character) { return character >= 1 && character <= 4; }
inline bool valid_event(int event) { return event >= 1 && event <= 19; }

struct CharacterInfo {
  const char* name;  // "UPG_CHARACTER_HMI", for log lines
  const char* tag;   // log module tag, "UPG_HMI"
  // Configuration of its start path; nullptr when it has no program. The last part of the
  // path is the name its process is found by for stop and kill.
  const char* path_section;
  const char* path_key;
  const char* path_default;
  int exit_begin_event;  // what a stop sends it
};

// The row of a character; the unknown row for anything outside 1 to 4.
const CharacterInfo& character_info(int character);
// The event's name; "UPG_EVENT_TYPE_UNK" outside 0 to 19.
const char* event_name(int event);

struct QueueInfo {
  const char* name;
  int writer;
  int reader;
};

const QueueInfo& queue_info(int index);
// Index of the queue from -> to, or -1 when the pair has none.
int queue_between(int from, int to);

// The queues a character opens, in the order it opens them.
struct QueueUse {
  int index;
  bool read;
};
std::span<const QueueUse> queues_of(int character);

}  // namespace upg
