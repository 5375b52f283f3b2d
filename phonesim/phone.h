// A simulated Android phone on the virtual USB bus. In normal mode it answers the
// accessory requests (51..58); after "start accessory" it leaves the bus and comes back
// as an accessory, where its companion app speaks the link protocol on the bulk pair.
// The phone encodes and decodes link messages with its own code (phonesim/wire.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "phonesim/adbd_system.h"
#include "phonesim/assistant_frame.h"
#include "phonesim/audio_source.h"
#include "phonesim/hid_devices.h"
#include "phonesim/key_log.h"
#include "phonesim/standin_programs.h"
#include "phonesim/touch_log.h"
#include "phonesim/wire.h"
#include "usb/virtual_bus.h"

namespace phonesim {

// How the companion app answers one kind of head-unit request (Phone::set_answer).
enum class Answer {
  kRight,         // as a sound app: the version, Bluetooth address, lock screen, land mode,
                  // reset capture, drive mode, heartbeat, source switch, screen-capture
                  // support and adb-copy requests are answered; the others (head-unit exit,
                  // play status, start app) get no answer
  kWrongValue,    // the right command with a value the head unit must refuse (lock state 0,
                  // land mode 3, heartbeat 0, screen-capture support 3; copy flag 2 and
                  // source switch 2, which it only logs); an answer to a request that
                  // wants none
  kWrongCommand,  // an answer that names PhoneConfig::wrong_command
  kNone,          // no answer
};

// The app's screen as it sends it in video messages. Sizes are those at orientation 0.
// At 90 and 270 the screen is sent turned (width and height swapped). Mirror video
// (type 1) keeps its frames in the natural orientation with the picture turned inside;
// capture video (type 6) sends its frames turned. The head unit's land-mode request
// turns the phone: value 1 to 90 (landscape), 2 back to 0.
struct VideoConfig {
  uint32_t type = 1;                               // 1 mirror video, 6 capture video
  uint32_t frame_width = 360, frame_height = 640;  // 64..4096 each
  uint32_t screen_width = 1080, screen_height = 1920;
  uint32_t orientation = 0;  // 0, 90, 180 or 270
  unsigned fps = 30;         // 0: as fast as the head unit takes them
  uint32_t format = 16;      // the header's format word (not read by the head unit)
};

struct PhoneConfig {
  uint16_t vid = 0x2C7A, pid = 0x0A01;  // a made-up vendor
  std::string manufacturer = "Simulated", product = "SimPhone", serial = "SIM0000001";
  int aoa_version = 2;                 // 2, 1, or 0 = no accessory support (request 51 stalls)
  bool has_adb = true;                 // ADB interface 0xFF/0x42 in both modes
  AdbdConfig adbd;                     // the adbd on that interface (phonesim/adbd_system.h)
  unsigned reenumerate_delay_ms = 50;  // time off the bus after "start accessory"
  uint16_t bulk_max_packet = 512;
  // Companion app with an accessory filter (also listed by the package manager as
  // com.brevant.kslink, version code 40):
  bool app_installed = true;
  std::string app_filter_manufacturer = "Brevant, Inc.", app_filter_model = "KSLINK";
  uint32_t capture_mode = 2;  // sent in the app status message (word at 80)
  // The app echoes every app-data message back that does not start an assistant frame.
  bool echo_app_data = true;
  // Longest the app waits for the head unit to take one message it sends.
  unsigned send_timeout_ms = 10000;

  // Companion app: what it sends of its own accord and the values of its right answers.
  bool send_app_status_at_start = true;  // false: a head unit waits for it in vain
  // Sends the link-upgrade request "start mirroring" once it answered the version request.
  bool request_mirroring = false;
  uint32_t screen_capture_support = 1;  // answer to request 16: 1 supported, 2 not
  uint32_t land_mode_answer = 1;        // 1 or 2
  uint32_t source_switch_answer = 1;
  uint32_t lock_state = 2;  // lock-screen answer to a request whose state is not 1..3
  std::string app_version = "2.0.0";
  // The phone's own Bluetooth address: in the answer to the Bluetooth address request and
  // to the assistant frame ("QIVMAIN", "BTADDRESS").
  std::string bluetooth_address = "02:00:00:00:00:01";
  // Assistant side (phonesim/assistant_side.h): the address of the car (head unit) the
  // phone is paired with, which ("QIVMAIN", "CARBTADDRESS") is compared with; the value
  // that send_legal_app_on() sends; false: frames are recorded but nothing is answered or
  // sent back.
  std::string car_bluetooth_address = "02:00:00:00:00:02";
  int32_t legal_app_on = 1;
  bool assistant_answers = true;
  wire::AdbCopyAnswer adb_copy;
  uint32_t wrong_command = 19;  // named by Answer::kWrongCommand
  VideoConfig video;
  AudioConfig audio;  // streamed when the head unit asked for audio (request 58)
};

enum class PhoneState { kUnplugged, kNormal, kSwitching, kAccessory };

const char* to_string(PhoneState state);

// Endpoint addresses of the simulated phone (both modes use the same numbers).
constexpr uint8_t kAccessoryEndpointIn = 0x81;   // device to head unit
constexpr uint8_t kAccessoryEndpointOut = 0x01;  // head unit to device
constexpr uint8_t kAdbEndpointIn = 0x82;
constexpr uint8_t kAdbEndpointOut = 0x02;
constexpr uint8_t kAudioEndpointIn = 0x83;

class PhoneImpl;

class Phone {
 public:
  explicit Phone(std::shared_ptr<usb::VirtualBus> bus, PhoneConfig config = {});
  ~Phone();  // unplugs and joins every thread it started
  Phone(const Phone&) = delete;
  Phone& operator=(const Phone&) = delete;

  const PhoneConfig& config() const;

  void plug();    // attach in normal mode (no effect unless unplugged)
  void unplug();  // leave the bus at once, whatever the state (also "vanish")
  PhoneState state() const;
  bool wait_state(PhoneState s, int timeout_ms);
  // The device currently on the bus, nullptr when unplugged or switching.
  std::shared_ptr<usb::VirtualDevice> device() const;

  // Every vendor request the phone received (51..58), both modes, in order.
  std::vector<usb::ControlRecord> control_requests() const;
  std::array<std::string, 6> identification() const;  // strings of request 52 (index 0..5)
  bool audio_requested() const;                       // request 58 seen
  bool app_running() const;
  bool wait_app_running(int timeout_ms, bool running = true);  // or until it stopped

  // ---- adbd ----
  // The phone's adbd serves the ADB interface in both modes, a new connection after each
  // re-enumeration, on one system side that lives as long as the Phone: files, packages,
  // processes, keys, the user's key decision, records and the vanish knob (which makes the
  // phone leave the bus). Share it with an Adbd to reach the same phone over TCP (stop
  // that Adbd before the Phone is destroyed). The
  // companion app also starts when an installed package's accessory identification
  // (manufacturer, model and, when given, version) matches the strings the head unit sent.
  AdbdSystem& adbd();
  std::shared_ptr<AdbdSystem> adbd_system();
  // The phone's helper-program stand-ins (phonesim/standin_programs.h) with their knobs.
  // An installed package whose accessory identification matches starts as the companion
  // app: its capture mode is the manifest's (captureMode) when it names one. In capture
  // modes 0 and 1 the app sends the video asked for by the head unit's screen
  // description only while a capture server runs on the phone.
  StandInPrograms& stand_ins();
  // The package of the app variant that runs ("" for the built-in app or none).
  std::string running_app_package() const;

  // The companion app (accessory mode only; each returns 0 or a usb error).
  int send_app_status(uint32_t value, uint32_t capture_mode);   // sent by itself at start with 1
  int send_app_data(std::span<const uint8_t> payload);          // type 3 subtype 1, padded to 512
  int send_upgrade_data(std::span<const uint8_t> payload);      // type 5, payload not padded
  int send_block(std::span<const uint8_t> block512);            // raw block as given
  int send_bad_pattern_blocks(int count);                       // wrong check pattern
  int send_bad_format_block();                                  // wrong "!BIN" tag
  int send_unknown_type_block(uint32_t type);                   // e.g. 8
  int send_app_header(uint32_t total_length, uint32_t word64);  // header only, hostile lengths
  // Sends the header and the first payload_bytes_before_vanish bytes of the padded
  // payload, waits until the host took them (at most 2 s), then leaves the bus.
  int send_app_data_then_vanish(std::span<const uint8_t> payload,
                                size_t payload_bytes_before_vanish);

  // Payloads (unpadded) received from the head unit, in order.
  std::vector<std::vector<uint8_t>> received_app_data() const;
  bool wait_received_app_data(size_t count, int timeout_ms);
  std::vector<std::array<uint8_t, 512>> received_control_blocks() const;  // type-0 blocks
  // Other well-formed blocks: screen description, touch, app name, process result, ...
  std::vector<std::array<uint8_t, 512>> received_other_blocks() const;
  // Blocks the app could not use (bad tag or pattern, untrustworthy lengths, lost packets).
  size_t rejected_blocks() const;

  void set_vanish_on_start_accessory(bool vanish);  // never comes back after request 53
  void set_vanish_after_reenumerate_ms(int ms);     // back as accessory, leaves after ms (-1 off)
  // Requests 51..58 are answered ms late; -1: never answered. A host that gives up first
  // sees a time-out and the request has no effect. 0 (the default): at once.
  void set_control_delay_ms(int ms);
  // false: the companion app stops reading what the head unit sends (and so answers
  // nothing) until set true again, so that the head unit's sends time out once the
  // endpoint's buffer is full. A read already waiting may still take one block.
  void set_app_reading(bool reading);

  // HID devices declared by the head unit (requests 54..57) on the current connection.
  std::vector<HidDeviceInfo> hid_devices() const;
  std::vector<PhoneTouch> hid_touches() const;  // contact changes decoded from HID reports
  std::vector<HidContact> hid_contacts_down() const;
  std::vector<HidKeyEvent> hid_keys() const;  // key changes, in order
  // Until this many contact changes (or key changes) were decoded in all.
  bool wait_hid_touches(size_t count, int timeout_ms);
  bool wait_hid_keys(size_t count, int timeout_ms);
  // ---- Companion app: requests, answers, video, input (second version) ----
  //
  // Mirroring. The app sends video once the head unit has asked for it: with capture
  // mode 2 (the app captures) after it answered the screen-capture support request with
  // 1; with any other mode when the head unit's screen description arrives (sent once
  // the capture server runs). Play status 0 pauses the frames, 1 resumes them.
  // start_video() starts them at once, whatever was asked.
  //
  // Requests of the app (subtype 2, value at 72); each returns 0 or a usb error.
  int send_lock_screen_request(uint32_t state);   // 1 locked, 2 and 3
  int send_link_upgrade_request(uint32_t value);  // wire::kUpgradeStartMirroring asks to mirror
  // How the app answers head-unit request `command` (1..18) from now on.
  void set_answer(uint32_t command, Answer answer);
  // false: heartbeat requests go unanswered; everything else goes on.
  void set_heartbeat_answers(bool answer);
  // true: the app sends nothing at all (no answers, no video) but keeps reading.
  void set_silent(bool silent);

  // Video knobs; each takes effect from the next frame.
  void start_video();
  void stop_video();
  void set_orientation(uint32_t degrees);  // 0, 90, 180, 270
  uint32_t orientation() const;
  void set_frame_rate(unsigned fps);  // 0: as fast as the head unit takes them
  // The next `count` frames carry a payload larger than the head unit's slot for the
  // frame size (frame width x height x 4 + 512 bytes): the picture twice, then zeros.
  void send_oversized_frames(unsigned count);
  // After `frames` more frames the phone leaves the bus (0: off).
  void set_unplug_after_frames(uint64_t frames);
  bool video_running() const;    // started and not paused
  uint64_t frames_sent() const;  // video messages handed to the bus, every session

  // What the app received and sent.
  // Touch and key event messages (types 2 and 9) as decoded, in order.
  std::vector<wire::EventMessage> received_event_messages() const;
  bool wait_event_messages(size_t count, int timeout_ms);
  std::vector<PhoneTouch> touches() const;  // both input paths
  std::vector<PhoneKey> keys() const;       // both input paths
  // Audio (accessory mode with audio): a packet per 1 ms interval that the head unit polls.
  void set_audio_silence(bool silent);
  void send_audio_error_packets(unsigned count);          // the next packets carry an error status
  void send_audio_empty_packets(unsigned count);          // the next packets are zero-length
  void set_audio_unplug_after_packets(uint64_t packets);  // 0: off
  uint64_t audio_packets_sent() const;                    // every session
  std::vector<AudioMarker> audio_markers() const;         // newest 4096

  // Control messages the app sent (its answers and requests), in order.
  std::vector<std::array<uint8_t, 512>> sent_control_blocks() const;

  // ---- Companion app: assistant frames in app data (fifth version) ----
  //
  // The app joins the assistant frames that the head unit sends (phonesim/assistant_side.h
  // lists what it answers), records each and echoes other app data as before.
  // Sends one frame (fields: typed-value texts, see phonesim/assistant_typed.h) as one
  // app-data message; kErrorInvalidParam when it cannot be encoded.
  int send_assistant_frame(std::string_view module, std::string_view command,
                           std::span<const std::string> fields = {});
  // ("TOVERA_ASSISTANT", "LEGAL_APP_ON") with a typed "i": PhoneConfig::legal_app_on, or
  // the value given.
  int send_legal_app_on();
  int send_legal_app_on(int32_t value);
  // The decoded frames (newest 1024), in order.
  std::vector<assistant::Frame> received_assistant_frames() const;
  // Waits until at least `count` frames of this module and command were recorded; the
  // newest of them, or nullopt on time-out.
  std::optional<assistant::Frame> wait_assistant_frame(std::string_view module,
                                                       std::string_view command, int timeout_ms,
                                                       size_t count = 1);
  // Stretches of assistant data dropped as no frame (bad start, bad total, bad lengths).
  size_t assistant_dropped() const;

 private:
  std::unique_ptr<PhoneImpl> impl_;
};

// Other devices on a bus (each returns the plugged device; unplug with bus->detach).
std::shared_ptr<usb::VirtualDevice> plug_apple_device(usb::VirtualBus& bus);   // 0x05AC
std::shared_ptr<usb::VirtualDevice> plug_ignored_modem(usb::VirtualBus& bus);  // 0x1199:0x68C0
// Vendor 0x18D1 with an audio streaming interface only.
std::shared_ptr<usb::VirtualDevice> plug_audio_only_accessory(usb::VirtualBus& bus,
                                                              uint16_t pid = 0x2D02);

}  // namespace phonesim
