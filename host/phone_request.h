// The phone control's requests, one line each:
//   plug [normal|accessory|apple]   plug normal [bt=ADDRESS] [car=ADDRESS] [app=none]
//   plug again   unplug   status
// bt= is the simulated phone's Bluetooth address, car= the address of the car it is paired
// with (empty: the phone's defaults); app=none plugs a phone seen for the first time, without
// the companion app (the head unit installs it and provisions the capture over ADB).
// "plug again" plugs the normal phone unplugged last once more, with what it kept (its
// installed app, the files pushed to it). An address is 1 to 49 printable characters without
// spaces, so that it fits the head unit's 50-byte address fields.
#pragma once

#include <string>

#include "host/host_options.h"

namespace host {

struct PhoneRequest {
  enum class Verb { kPlug, kPlugAgain, kUnplug, kStatus };
  Verb verb = Verb::kStatus;
  PhoneKind kind = PhoneKind::kNormal;  // kPlug
  std::string bluetooth_address;        // bt=, normal phones only
  std::string car_address;              // car=, normal phones only
  bool app_missing = false;             // app=none, normal phones only
};

constexpr size_t kMaxAddressLength = 49;

// Parses one request line; false with its one answer line ("error ...") in *error.
bool parse_phone_request(const std::string& line, PhoneRequest* request, std::string* error);

}  // namespace host
