// The names the HMI bridge shares with the HMI's processes: the events it waits on and the
// ones it signals, the address mappings, and the window classes, titles and messages.
#pragma once

#include <cstddef>
#include <cstdint>

namespace host::hmi {

// Events the event thread waits on, by index.
enum WaitedEvent : int {
  kNdisBind = 0,
  kNdisUnbind = 1,
  kNdisDhcpBind = 2,
  kMirrorAppRun = 3,
  kMirrorAppEnd = 4,
  kResponsePyrse = 5,
  kResponseGrenvil = 6,
  kWindowLinkInEvent = 7,
  kWindowLinkOutEvent = 8,
  kAssistRunning = 9,
  kBtConnect = 10,
  kBtDisconnect = 11,
  kEngineeringMode = 12,
  kWaitedEventCount = 13,
};
inline constexpr const char* kWaitedEventNames[kWaitedEventCount] = {
    "Pyrse_Notify_NK_NDIS_Bind_Event",
    "Pyrse_Notify_NK_NDIS_UnBind_ON_Event",
    "Pyrse_Notify_NK_NDIS_DHCP_Bind_Event",
    "Qiv_Mirror_App_Run",
    "Qiv_Mirror_App_End",
    "Marlo_Link_Response_Pyrse",
    "Marlo_Link_Response_Grenvil",
    "event_wnd_status_link_in",
    "event_wnd_status_link_out",
    "Marlo_Link_Assist_Running",
    "QIVMAIN_EVENT_NOTIFY_QIVLINK_BT_CONNECT",
    "QIVMAIN_EVENT_NOTIFY_QIVLINK_BT_DISCONNECT",
    "Pyrse_Notify_Link_Engineering_Mode",
};

// Events the host signals. The four marked "kept open" are held open from their creation
// for the life of the bridge, so that a signal waits in the event for its reader.
inline constexpr const char* kRequestPlatform = "Marlo_Link_Request_Platform";
inline constexpr const char* kInitializeSuccess = "MarloLink_Initialize_Success";  // kept open
inline constexpr const char* kHostStatusRequest = "QIVLINK_TO_QIVMAIN_HOST_STATUS_REQ";
inline constexpr const char* kConnectWithoutBt = "Marlo_Link_Connect_Without_BT";  // kept open
inline constexpr const char* kUsbDisconnect = "Marlo_Link_Usb_DisConnect_Event";   // kept open
inline constexpr const char* kConnecting = "Marlo_Link_Connecting_Event";
inline constexpr const char* kInitFailure = "Marlo_Link_Init_Failure";
inline constexpr const char* kUsbDetach = "Marlo_Link_Usb_Detach_Event";
inline constexpr const char* kAppInstalling = "MarloLink_International_App_Installing";
inline constexpr const char* kAppInstalled = "MarloLink_International_App_Installed_Successfully";
inline constexpr const char* kAppInstallFailed = "MarloLink_International_App_Installed_Failed";
inline constexpr const char* kBtNotConnect = "Marlo_Link_BT_Not_Connect";
inline constexpr const char* kDeviceNotCompare = "Marlo_Link_Device_Not_Compare";
inline constexpr const char* kUsbConnect = "Marlo_Link_Usb_Connect_Event";
inline constexpr const char* kLaunchOff = "MarloLink_International_Link_Launch_OFF";
inline constexpr const char* kEngineeringModeOk = "Link_Engineering_Mode_OK";  // kept open

// Address mappings written by the head unit's Bluetooth side: a zero-terminated text in
// 50 bytes (an address is 17 characters, "00:11:22:33:44:55").
inline constexpr const char* kCarBtAddressMapping = "MAPPING_MARLOLINK_BTADDRESS_20150115";
inline constexpr const char* kHeadUnitBtAddressMapping = "MAPPING_MARLOLINK_HU_BTADDRESS_20160524";
inline constexpr size_t kAddressMappingSize = 50;
// The longest text kept from a 50-byte field (one byte is its end).
inline constexpr size_t kMaxText = kAddressMappingSize - 1;

// Windows of the HMI, by the class part of WM_CLASS or by title, and the messages to them.
inline constexpr const char* kHmiClassPrefix = "QivMarlo";          // 1332, and hidden
inline constexpr const char* kHmiClassPrefixUpper = "QIVMARLO";     // hidden
inline constexpr const char* kHmiMessageClass = "QIVMARLOMESSAGE";  // 1332
inline constexpr const char* kMirrorClass = "QIVMARLOASSISTANT";    // shown, kept on top
inline constexpr const char* kMirrorTitle = "QivMarloAssistant";    // 4245 (4, 0)
inline constexpr uint32_t kMsgLinkClosed = 1332;   // 0x534, parameters 0, 0: the USB link is down
inline constexpr uint32_t kMsgLinkControl = 4245;  // 0x1095, first parameter 4, second 0: link in
inline constexpr uint64_t kLinkControlCommand = 4;

// Modules and platform names of the frames the bridge sends.
inline constexpr const char* kModuleHost = "QIVMAIN";
inline constexpr const char* kModuleAssistant = "TOVERA_ASSISTANT";
inline constexpr const char* kPlatformPyrse = "PYRSE";
inline constexpr const char* kPlatformGrenvil = "GRENVIL";

// The front end's mirror modes.
enum : int { kMirrorModeOn = 0, kMirrorModeOff = 1 };

// The version file whose text goes into HUINFO (below KSLINK_ROOT), and its longest text.
inline constexpr const char* kVersionFile = "\\MarloLink\\applink\\config\\VERSION";
inline constexpr size_t kMaxVersionText = 31;

}  // namespace host::hmi
