/*
 * Turns the configured text into a SinkSpec and the spec into an unopened sink. A null sink means
 * silence was chosen, while nullopt means the text was not understood.
 */
#include "frontend/audio/audio_sink.h"

namespace kslink_audio {

std::optional<SinkSpec> parse_sink_spec(const std::string& text) {
  if (text.empty() || text == "none") return SinkSpec{};
  if (text == "alsa") return SinkSpec{SinkSpec::Kind::kAlsa, "default"};
  // "alsa:hw:0" gives the device "hw:0"; a bare "alsa:" is refused.
  if (text.rfind("alsa:", 0) == 0 && text.size() > 5) {
    return SinkSpec{SinkSpec::Kind::kAlsa, text.substr(5)};
  }
  if (text.rfind("wav:", 0) == 0 && text.size() > 4) {
    return SinkSpec{SinkSpec::Kind::kWav, text.substr(4)};
  }
  return std::nullopt;
}

std::unique_ptr<AudioSink> make_sink(const SinkSpec& spec) {
  switch (spec.kind) {
    case SinkSpec::Kind::kAlsa:
      return make_alsa_sink(spec.target);
    case SinkSpec::Kind::kWav:
      return make_wav_sink(spec.target);
    case SinkSpec::Kind::kNone:
      break;
  }
  return nullptr;
}

}  // namespace kslink_audio
