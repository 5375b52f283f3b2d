// The upgrade channel between the four programs of an upgrade (HMI, upgrade program,
// head-unit part, monitor): numbered events over named message queues, package data
// through shared memory, and start, stop and kill of the other programs.
//
// Every function takes the caller's own character first (except where it names a target),
// returns -1 for a character outside 1 to 4, and -1 with the log line "Is Not
// Initialized." when that character has not joined.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

enum {
  UPG_CHARACTER_UNK = 0,
  UPG_CHARACTER_HMI = 1,
  UPG_CHARACTER_UPG = 2,
  UPG_CHARACTER_HU = 3,
  UPG_CHARACTER_MONITOR = 4,
};

enum {
  UPG_EVENT_TYPE_UNK = 0,
  UPG_EVENT_TYPE_KLUPG_TRAN_REQ = 1,
  UPG_EVENT_TYPE_KLUPG_STARTED = 2,
  UPG_EVENT_TYPE_TRANSFER_PACKAGE_BEGIN = 3,
  UPG_EVENT_TYPE_TRANSFER_PACKAGE_END = 4,
  UPG_EVENT_TYPE_PACKAGE_DATA_RECVED = 5,
  UPG_EVENT_TYPE_PACKAGE_DATA_STORED = 6,
  UPG_EVENT_TYPE_UPDATE_BEGIN = 7,
  UPG_EVENT_TYPE_UPDATE_END = 8,
  UPG_EVENT_TYPE_HU_EXIT_BEGIN = 9,
  UPG_EVENT_TYPE_HU_EXIT_SUCCESS = 10,
  UPG_EVENT_TYPE_HU_EXIT_END = 11,
  UPG_EVENT_TYPE_MONITOR_EXIT_BEGIN = 12,
  UPG_EVENT_TYPE_MONITOR_EXIT_SUCCESS = 13,
  UPG_EVENT_TYPE_MONITOR_EXIT_END = 14,
  UPG_EVENT_TYPE_HMI_EXIT_BEGIN = 15,
  UPG_EVENT_TYPE_HMI_EXIT_SUCCESS = 16,
  UPG_EVENT_TYPE_HMI_EXIT_END = 17,
  UPG_EVENT_TYPE_KLUPG_EXIT_BEGIN = 18,
  UPG_EVENT_TYPE_KLUPG_EXIT_SUCCESS = 19,
  UPG_EVENT_TYPE_MAX = 19,
};

// Size of the package memory "UPG_SHM"; a chunk is at most this long.
#define IPC_SHM_MAXSIZE 0x80000
// Bytes of one message on the queues: four 32-bit little-endian words (destination,
// destination again, event, parameter).
#define UPG_MSG_SIZE 16

// A character's callbacks; each may be NULL. Results are not used by the channel.
typedef struct KslinkUpgCallbackFuncs {
  int (*Unused)(int param);                         // not called by the channel
  int (*HandleUpgradeReceive)(int param);           // HMI: event 4 (transfer result)
  int (*HandleUpgradePrepare)(int param);           // HMI: event 8 (update result)
  int (*HandleUpgradeEvent)(int event, int param);  // every other event
} KslinkUpgCallbackFuncs;

// Joining and leaving. Initialize: 0, or -1 when a queue cannot be opened. A second
// Initialize of a joined character returns 0 and changes nothing.
int KslinkUpgInitialize(int character, const KslinkUpgCallbackFuncs* funcs);
int KslinkUpgUninitialize(int character);

// One message from -> to on the queue of that pair; -1 when there is none or it fails.
int KslinkUpgMsqMsgSnd(int from, int to, int event, int param);
// What the channel does with a received message (runs the character's callbacks).
int KslinkUpgMsgHandle(int character, int event, int param);

// Event senders; a character with nothing to send returns 0.
int KslinkUpgKLUpgStarted(int character, int param);
int KslinkUpgTransferPkgBegin(int character);
int KslinkUpgTransferPkgEnd(int character, int param);
int KslinkUpgPkgDataStored(int character, int param);
int KslinkUpgUpdateBegin(int character, int param);
int KslinkUpgUpdateEnd(int character, int param);
int KslinkUpgHUExitEnd(int character, int param);
int KslinkUpgMonitorExitEnd(int character, int param);
int KslinkUpgHmiExitEnd(int character, int param);
int KslinkUpgKLUpgExitEnd(int character, int param);

// Package data. The head-unit part writes a chunk of at most IPC_SHM_MAXSIZE bytes and
// tells the upgrade program its length (event 5). The upgrade program reads the package
// memory into its package buffer and gets the buffer's address in *buffer (valid until
// its KslinkUpgTransferPkgEnd); -1 when the chunk could not be read intact.
int KslinkUpgPkgDataRecved(int character, const void* data, int length);
int KslinkUpgPkgDataGet(int character, unsigned char** buffer);
int KslinkUpgShmNew(int character);

// The upgrade program stops the head-unit part, the monitor or the HMI: the target is
// asked with its exit-begin event and killed when it does not answer in time (what still
// waits for it in the queue is then discarded). A caller that leaves the channel meanwhile
// ends the wait at once: -1, the target is left alone.
int KslinkUpgHUExitBegin(int character);
int KslinkUpgMonitorExitBegin(int character);
int KslinkUpgHmiExitBegin(int character);

// Process control of the characters' programs.
int KslinkUpgStartProcess(int character);
int KslinkUpgStopProcess(int character, int target);
int KslinkUpgKillProcess(const char* name);
int KslinkUpgGetProcessPid(const char* name, int* pid);
int KslinkUpgAppStopWait(int character);
int KslinkUpgHandleAppExit(int from, const char* name, int result);

#ifdef __cplusplus
}
#endif
