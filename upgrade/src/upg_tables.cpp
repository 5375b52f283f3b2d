/*
 * Holds the constant tables for characters, events and queues, and the lookups over them. All
 * three are plain ints used as array indexes, so the row order must match the numbering. The
 * tables also depend on each other: a queue's writer and reader in kQueues decide the read flag it
 * has in each character's open list.
 */
#include "upgrade/src/upg_tables.h"

#include <array>

#include "upgrade/src/kslink_upg.h"

namespace upg {
namespace {

const std::array<CharacterInfo, kCharacterSlots> kCharacters = {{
    {"UPG_CHARACTER_UNK", "UPG_UNKNOWN", nullptr, nullptr, nullptr, UPG_EVENT_TYPE_UNK},
    {"UPG_CHARACTER_HMI", "UPG_HMI", "upgrade", "qivmain_path", "/APP Disk/applink/qivmain",
     UPG_EVENT_TYPE_HMI_EXIT_BEGIN},
    {"UPG_CHARACTER_UPG", "UPG_UPG", "upgrade", "klupg_path", "/APP Disk/applink/upgrade.exe",
     UPG_EVENT_TYPE_KLUPG_EXIT_BEGIN},
    {"UPG_CHARACTER_HU", "UPG_HU", nullptr, nullptr, nullptr, UPG_EVENT_TYPE_HU_EXIT_BEGIN},
    {"UPG_CHARACTER_MONITOR", "UPG_MONITOR", "app_monitor", "monitor_path",
     "/APP Disk/applink/monitor.exe", UPG_EVENT_TYPE_MONITOR_EXIT_BEGIN},
}};

// Indexed by event number, so a new name goes at its event's position. A missing entry would still
// compile and leave a null pointer at the end.
const std::array<const char*, UPG_EVENT_TYPE_MAX + 1> kEventNames = {
    "UPG_EVENT_TYPE_UNK",
    "UPG_EVENT_TYPE_KLUPG_TRAN_REQ",
    "UPG_EVENT_TYPE_KLUPG_STARTED",
    "UPG_EVENT_TYPE_TRANSFER_PACKAGE_BEGIN",
    "UPG_EVENT_TYPE_TRANSFER_PACKAGE_END",
    "UPG_EVENT_TYPE_PACKAGE_DATA_RECVED",
    "UPG_EVENT_TYPE_PACKAGE_DATA_STORED",
    "UPG_EVENT_TYPE_UPDATE_BEGIN",
    "UPG_EVENT_TYPE_UPDATE_END",
    "UPG_EVENT_TYPE_HU_EXIT_BEGIN",
    "UPG_EVENT_TYPE_HU_EXIT_SUCCESS",
    "UPG_EVENT_TYPE_HU_EXIT_END",
    "UPG_EVENT_TYPE_MONITOR_EXIT_BEGIN",
    "UPG_EVENT_TYPE_MONITOR_EXIT_SUCCESS",
    "UPG_EVENT_TYPE_MONITOR_EXIT_END",
    "UPG_EVENT_TYPE_HMI_EXIT_BEGIN",
    "UPG_EVENT_TYPE_HMI_EXIT_SUCCESS",
    "UPG_EVENT_TYPE_HMI_EXIT_END",
    "UPG_EVENT_TYPE_KLUPG_EXIT_BEGIN",
    "UPG_EVENT_TYPE_KLUPG_EXIT_SUCCESS",
};

// Positions in kQueues. Both must keep the same order, or the open lists below would refer to the
// wrong queues.
enum QueueIndex {
  kUpgToHmi,
  kUpgToHu,
  kUpgToMonitor,
  kHmiToUpg,
  kHmiToHu,
  kHuToHmi,
  kHuToUpg,
  kMonitorToUpg,
};

const std::array<QueueInfo, kQueueCount> kQueues = {{
    {"MSQ_UPG_TO_HMI", UPG_CHARACTER_UPG, UPG_CHARACTER_HMI},
    {"MSQ_UPG_TO_HU", UPG_CHARACTER_UPG, UPG_CHARACTER_HU},
    {"MSQ_UPG_TO_MONITOR", UPG_CHARACTER_UPG, UPG_CHARACTER_MONITOR},
    {"MSQ_HMI_TO_UPG", UPG_CHARACTER_HMI, UPG_CHARACTER_UPG},
    {"MSQ_HMI_TO_HU", UPG_CHARACTER_HMI, UPG_CHARACTER_HU},
    {"MSQ_HU_TO_HMI", UPG_CHARACTER_HU, UPG_CHARACTER_HMI},
    {"MSQ_HU_TO_UPG", UPG_CHARACTER_HU, UPG_CHARACTER_UPG},
    {"MSQ_MONITOR_TO_UPG", UPG_CHARACTER_MONITOR, UPG_CHARACTER_UPG},
}};

// read is true where the character is the queue's reader in kQueues. Each queue is therefore in
// two lists, once per end: kHmiToHu is false here and true in kHuQueues.
constexpr QueueUse kHmiQueues[] = {
    {kUpgToHmi, true}, {kHmiToUpg, false}, {kHuToHmi, true}, {kHmiToHu, false}};
constexpr QueueUse kUpgQueues[] = {{kUpgToHmi, false}, {kUpgToHu, false}, {kUpgToMonitor, false},
                                   {kHmiToUpg, true},  {kHuToUpg, true},  {kMonitorToUpg, true}};
constexpr QueueUse kHuQueues[] = {
    {kUpgToHu, true}, {kHuToUpg, false}, {kHuToHmi, false}, {kHmiToHu, true}};
constexpr QueueUse kMonitorQueues[] = {{kUpgToMonitor, true}, {kMonitorToUpg, false}};

}  // namespace

const CharacterInfo& character_info(int character) {
  return kCharacters[valid_character(character) ? character : 0];
}

const char* event_name(int event) {
  return event >= 0 && event <= UPG_EVENT_TYPE_MAX ? kEventNames[event] : kEventNames[0];
}

// The index must be 0 to 7, so test the result of queue_between() for -1 before passing it on.
const QueueInfo& queue_info(int index) { return kQueues[index]; }

// Direction matters: HMI to HU gives 4, HU to HMI gives 5, and HU to monitor gives -1.
int queue_between(int from, int to) {
  for (int i = 0; i < kQueueCount; ++i) {
    if (kQueues[i].writer == from && kQueues[i].reader == to) return i;
  }
  return -1;
}

std::span<const QueueUse> queues_of(int character) {
  switch (character) {
    case UPG_CHARACTER_HMI:
      return kHmiQueues;
    case UPG_CHARACTER_UPG:
      return kUpgQueues;
    case UPG_CHARACTER_HU:
      return kHuQueues;
    case UPG_CHARACTER_MONITOR:
      return kMonitorQueues;
    default:
      // An empty span, so a loop over it does nothing.
      return {};
  }
}

}  // namespace upg
