// The wave ports' format rules: which PCM formats a stream may use, the format a data
// range intersection proposes, and the proposed-data-format property of the wave filters.
#pragma once

#include <cstdint>

#include "platform/audio/descriptors.h"

namespace quill::driver::ports {

// A stream's format as its record keeps it.
struct StreamFormat {
    std::uint16_t formatTag = audio::WAVE_FORMAT_PCM;
    std::uint16_t channels = 2;
    std::uint32_t rate = 44100;
    std::uint32_t averageBytesPerSecond = 176400;
    std::uint16_t blockAlign = 4;
    std::uint16_t bitsPerSample = 16;
    std::uint16_t formatSize = 18;  // the wave format structure's own size, fixed
    std::uint16_t validBits = 16;
};

inline constexpr std::uint32_t kWaveFormatExBytes = sizeof(audio::KsDataFormat) + sizeof(audio::WaveFormatEx);
inline constexpr std::uint32_t kWaveFormatExtensibleBytes = sizeof(audio::KsDataFormatWaveFormatExtensible);
static_assert(kWaveFormatExBytes == 82 && kWaveFormatExtensibleBytes == 104);

// The format check: PCM (plain or extensible) at the current rate, which the device must
// support, 2 to channelLimit channels, 16, 24 or 32 bits with a consistent block align. On
// success fills *out (valid bits from the extensible part, else the container bits).
bool CheckStreamFormat(const audio::KsDataFormat* format, std::uint32_t channelLimit, std::uint32_t currentRate,
                       bool rateSupported, StreamFormat* out);

// Whether the format's subformat belongs to the wave-format-tag family.
bool IsWaveFormatFamily(const audio::KsDataFormat* format);

// The intersection of a client's audio range with one of a streaming pin's own ranges at
// the current rate: a 104-byte extensible format of 32-bit containers.
[[nodiscard]] kernel::NtStatus IntersectWaveRange(const audio::KsDataRange* clientRange, const audio::KsDataRange* ownRange,
                                                  std::uint32_t channels, std::uint32_t currentRate, std::uint32_t outputLength,
                                                  void* result, std::uint32_t* resultLength);

// The proposed-data-format property: which formats the filter would take at currentRate.
[[nodiscard]] kernel::NtStatus HandleProposedFormat(audio::PcPropertyRequest* request, std::uint32_t currentRate);

}  // namespace quill::driver::ports
