// What the demo's parts share: its exit codes and the timed step lines it prints.
#pragma once

namespace phonesim {
class Phone;
}

namespace demo {

enum ExitCode : int {
  kExitOk = 0,              // the simulated walk went through every step
  kExitWalkFailed = 1,      // a step of the simulated walk failed
  kExitUsage = 2,           // a bad option or KSLINK_USB_BACKEND value
  kExitNoUsb = 3,           // the USB host (libusb) could not start
  kExitNoPhone = 4,         // libusb: no phone found within the wait
  kExitPhoneNotLinked = 5,  // libusb: a phone was found; linking a real phone is not there yet
};

// Prints one line on standard output, led by the milliseconds since the program started.
void step(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The simulated phone on the virtual bus, from plug to unplug.
int run_simulated_walk();
// The ADB steps before the accessory switch: key pair, authentication, a shell command.
int run_adb_steps(phonesim::Phone& phone);
// A phone seen for the first time: app installed, switched, provisioned, frames; then
// attached again with nothing pushed. Both attaches print their step times.
int run_prepare_road();
// The phone's tone played into a WAV file in the runtime folder (--audio wav).
int run_audio_to_wav();
// A real phone through libusb: looks for one for up to wait_seconds and says what it found.
int look_for_real_phone(int wait_seconds);

}  // namespace demo
