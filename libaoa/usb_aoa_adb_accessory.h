// ADB on the phone in accessory mode: the accessory keeps its ADB interface beside the
// accessory pair, and the provisioning of a session speaks ADB there.
#pragma once

extern "C" {

// Claims the open accessory's ADB interface and hands its endpoints to the ADB transport
// (for the next adb_start_server): 1, or -105 when the accessory has no ADB interface
// (or none is open), -101 when the handle is gone.
int if_usb_accessory_adb_open(void);
// Releases the interface claimed above (nothing when none was). Always 0.
int if_usb_accessory_adb_close(void);

}  // extern "C"
