// The 44-byte header of a PCM WAV file.
#pragma once

#include <array>
#include <cstdint>

#include "frontend/audio/audio_sink.h"

namespace kslink_audio {

constexpr uint32_t kWavHeaderBytes = 44;
// The most PCM bytes a WAV file can describe (its sizes are 32-bit).
constexpr uint64_t kWavMaxData = 0xFFFFFFFFull - 36;

std::array<uint8_t, kWavHeaderBytes> wav_header(const Format& format, uint32_t data_bytes);

}  // namespace kslink_audio
