/*
 * Decides which PCM formats the wave ports accept and which one they offer, always against a
 * current rate supplied by the caller. CheckStreamFormat validates a format for a new stream and
 * condenses it into a StreamFormat, IntersectWaveRange composes a format from two ranges, and
 * HandleProposedFormat answers the property query. The functions keep no state. Each checks the
 * length it was given before copying out a wave structure, and that order has to stay, because the
 * copying helpers check nothing.
 */
#include "driver/ports/wave_format.h"

#include <cstring>

namespace quill::driver::ports {

using namespace kernel;
using namespace audio;

namespace {

bool IsPcmWaveHeader(const KsDataFormat& f) {
    return f.majorFormat == KSDATAFORMAT_TYPE_AUDIO && f.subFormat == KSDATAFORMAT_SUBTYPE_PCM &&
           f.specifier == KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
}

bool IsSampleBits(std::uint32_t bits) { return bits == 16 || bits == 24 || bits == 32; }

// The wave format after the header; the format sizes were checked by the caller.
WaveFormatEx WaveOf(const KsDataFormat* format) {
    WaveFormatEx w;
    std::memcpy(&w, reinterpret_cast<const std::uint8_t*>(format) + sizeof(KsDataFormat), sizeof(w));
    return w;
}

WaveFormatExtensible ExtensibleOf(const KsDataFormat* format) {
    WaveFormatExtensible w;
    std::memcpy(&w, reinterpret_cast<const std::uint8_t*>(format) + sizeof(KsDataFormat), sizeof(w));
    return w;
}

}  // namespace

bool IsWaveFormatFamily(const KsDataFormat* format) {
    return format != nullptr && IsWaveFormatTagSubformat(format->subFormat);
}

bool CheckStreamFormat(const KsDataFormat* format, std::uint32_t channelLimit, std::uint32_t currentRate,
                       bool rateSupported, StreamFormat* out) {
    // The size test has to precede WaveOf, which reads 18 bytes past the 64-byte header.
    if (format == nullptr || !IsPcmWaveHeader(*format) || format->formatSize < kWaveFormatExBytes) return false;
    const WaveFormatEx w = WaveOf(format);
    if (w.formatTag != WAVE_FORMAT_PCM && w.formatTag != WAVE_FORMAT_EXTENSIBLE) return false;
    if (w.channels < 2 || w.channels > channelLimit) return false;
    // The block align has to match the container size: 24 bits in 2 channels gives 24 * 2 / 8 = 6
    // bytes, so a 24-bit format padded to 8 bytes per frame is refused.
    if (w.blockAlign != w.bitsPerSample * w.channels / 8) return false;
    if (!rateSupported || w.samplesPerSec != currentRate) return false;
    if (!IsSampleBits(w.bitsPerSample)) return false;
    std::uint16_t validBits = w.bitsPerSample;
    if (w.formatTag == WAVE_FORMAT_EXTENSIBLE) {
        // The extension adds 22 bytes to the 18 of the plain structure. Both the outer size and
        // the structure's own extraSize have to cover it before ExtensibleOf reads it.
        if (format->formatSize < kWaveFormatExtensibleBytes || w.extraSize < 22) return false;
        const WaveFormatExtensible x = ExtensibleOf(format);
        if (x.subFormat != KSDATAFORMAT_SUBTYPE_PCM || !IsSampleBits(x.validBitsPerSample)) return false;
        // Container and valid bits may differ: 24-bit audio in 32-bit containers gives
        // bitsPerSample 32 and validBits 24.
        validBits = x.validBitsPerSample;
    }
    // Written only after every check has passed, so a refusal leaves the caller's record
    // untouched. A null out makes this a pure test.
    if (out != nullptr) {
        out->formatTag = w.formatTag;
        out->channels = w.channels;
        out->rate = w.samplesPerSec;
        out->averageBytesPerSecond = w.avgBytesPerSec;
        out->blockAlign = w.blockAlign;
        out->bitsPerSample = w.bitsPerSample;
        out->formatSize = 18;
        out->validBits = validBits;
    }
    return true;
}

NtStatus IntersectWaveRange(const KsDataRange* clientRange, const KsDataRange* ownRange, std::uint32_t channels,
                            std::uint32_t currentRate, std::uint32_t outputLength, void* result,
                            std::uint32_t* resultLength) {
    if (resultLength == nullptr || ownRange == nullptr) return STATUS_INVALID_PARAMETER;
    // A zero length is a size query: the caller learns it needs 104 bytes and calls again. A
    // nonzero length below that gets an error without a size.
    if (outputLength == 0) {
        *resultLength = kWaveFormatExtensibleBytes;
        return STATUS_BUFFER_OVERFLOW;
    }
    if (outputLength < kWaveFormatExtensibleBytes || result == nullptr) return STATUS_BUFFER_TOO_SMALL;
    // Only an audio range carries frequencies and bits; a shorter one cannot match.
    if (clientRange == nullptr || clientRange->formatSize < sizeof(KsDataRangeAudio)) return STATUS_NO_MATCH;
    const auto* client = reinterpret_cast<const KsDataRangeAudio*>(clientRange);
    // Both limits have to equal the current rate. At 44100, a client range of 44100 to 48000 does
    // not match although it contains the rate; the filter's own ranges are single rates as well.
    if (client->minimumSampleFrequency != currentRate || client->maximumSampleFrequency != currentRate)
        return STATUS_NO_MATCH;

    KsDataFormatWaveFormatExtensible f;
    // A data range begins with the same layout as a data format, so the pin's own range supplies
    // the type identifiers. Its size describes a range and is replaced next.
    std::memcpy(&f.dataFormat, ownRange, sizeof(KsDataFormat));
    f.dataFormat.formatSize = kWaveFormatExtensibleBytes;
    f.dataFormat.sampleSize = 4 * channels;
    WaveFormatExtensible& x = f.waveFormatExt;
    x.format.formatTag = WAVE_FORMAT_EXTENSIBLE;
    x.format.channels = static_cast<std::uint16_t>(channels);
    x.format.samplesPerSec = currentRate;
    // Containers are 4 bytes whatever the client's bit depth: 2 channels at 48000 give a block
    // align of 8 and 384000 bytes per second.
    x.format.avgBytesPerSec = 4 * channels * currentRate;
    x.format.blockAlign = static_cast<std::uint16_t>(4 * channels);
    x.format.bitsPerSample = 32;
    x.format.extraSize = 22;
    // The client's maximum is capped at 24 valid bits: 32 becomes 24, while 16 stays 16 inside the
    // 32-bit container.
    x.validBitsPerSample = static_cast<std::uint16_t>(client->maximumBitsPerSample < 24 ? client->maximumBitsPerSample : 24);
    x.channelMask = SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT;
    x.subFormat = KSDATAFORMAT_SUBTYPE_PCM;
    std::memcpy(result, &f, sizeof(f));
    *resultLength = kWaveFormatExtensibleBytes;
    return STATUS_SUCCESS;
}

NtStatus HandleProposedFormat(PcPropertyRequest* request, std::uint32_t currentRate) {
    if (request == nullptr || request->propertyItem == nullptr) return STATUS_INVALID_PARAMETER;
    if (request->propertyItem->id != KSPROPERTY_PIN_PROPOSEDATAFORMAT) return STATUS_INVALID_DEVICE_REQUEST;
    constexpr std::uint32_t kAccess = KSPROPERTY_TYPE_BASICSUPPORT | KSPROPERTY_TYPE_SET;
    // Basic support is answered before the size query and the format checks, since its buffer
    // receives a description and holds no format.
    if ((request->verb & KSPROPERTY_TYPE_BASICSUPPORT) != 0) {
        if (request->valueSize >= sizeof(KsPropertyDescription) && request->value != nullptr) {
            KsPropertyDescription d{};
            d.accessFlags = kAccess;
            d.descriptionSize = sizeof(KsPropertyDescription);
            std::memcpy(request->value, &d, sizeof(d));
            request->valueSize = sizeof(d);
            return STATUS_SUCCESS;
        }
        // A buffer too small for the full description but holding 4 bytes still gets the access
        // flags alone.
        if (request->valueSize >= sizeof(std::uint32_t) && request->value != nullptr) {
            std::memcpy(request->value, &kAccess, sizeof(kAccess));
            request->valueSize = sizeof(kAccess);
            return STATUS_SUCCESS;
        }
        request->valueSize = 0;
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (request->valueSize == 0) {
        request->valueSize = kWaveFormatExBytes;
        return STATUS_BUFFER_OVERFLOW;
    }
    // Everything below reads the header and the plain wave format from the buffer, so it has to
    // hold at least 82 bytes.
    if (request->valueSize < kWaveFormatExBytes || request->value == nullptr) return STATUS_BUFFER_TOO_SMALL;
    if ((request->verb & KSPROPERTY_TYPE_SET) == 0) return STATUS_INVALID_PARAMETER;

    const auto* format = static_cast<const KsDataFormat*>(request->value);
    if (!IsPcmWaveHeader(*format)) return STATUS_NO_MATCH;
    const WaveFormatEx w = WaveOf(format);
    // The extensible part is read only when the caller's buffer holds it.
    if (w.formatTag != WAVE_FORMAT_EXTENSIBLE || request->valueSize < kWaveFormatExtensibleBytes) return STATUS_NO_MATCH;
    const WaveFormatExtensible x = ExtensibleOf(format);
    if (w.samplesPerSec != currentRate || w.channels != 2) return STATUS_NO_MATCH;
    // Stricter than the container rule for streams: 24-bit samples pass here only inside 32-bit
    // containers.
    if (w.bitsPerSample != 16 && w.bitsPerSample != 32) return STATUS_NO_MATCH;
    // 24 valid bits in a 32-bit container pass, 32 valid bits do not, in line with the cap in
    // IntersectWaveRange.
    if (x.validBitsPerSample > 24) return STATUS_NO_MATCH;
    return STATUS_SUCCESS;
}

}  // namespace quill::driver::ports
