// Kernel-streaming data formats, data ranges, states and identifiers that the audio
// filters describe themselves with. Layouts follow the published kernel-streaming ABI
// (64-bit): a data format header of 64 bytes, a wave format of 18 bytes packed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/audio/unknown.h"

namespace quill::audio {

// Format, range and category identifiers.
inline constexpr Guid KSDATAFORMAT_TYPE_AUDIO = {0x73647561, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
inline constexpr Guid KSDATAFORMAT_SUBTYPE_PCM = {0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
// The first field is the format tag, here 3; the PCM identifier above carries 1, equal to
// WAVE_FORMAT_PCM. The remaining fields of the two are identical.
inline constexpr Guid KSDATAFORMAT_SUBTYPE_IEEE_FLOAT = {0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
inline constexpr Guid KSDATAFORMAT_SUBTYPE_ANALOG = {0x6DBA3190, 0x67BD, 0x11CF, {0xA0, 0xF7, 0x00, 0x20, 0xAF, 0xD1, 0x56, 0xE4}};
inline constexpr Guid KSDATAFORMAT_SPECIFIER_WAVEFORMATEX = {0x05589F81, 0xC356, 0x11CE, {0xBF, 0x01, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A}};
inline constexpr Guid KSDATAFORMAT_SPECIFIER_NONE = {0x0F6417D6, 0xC318, 0x11D0, {0xA4, 0x3F, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
inline constexpr Guid KSDATAFORMAT_TYPE_MUSIC = {0xE725D360, 0x62CC, 0x11CF, {0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00}};
inline constexpr Guid KSDATAFORMAT_SUBTYPE_MIDI = {0x1D262760, 0xE957, 0x11CF, {0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00}};
inline constexpr Guid KSDATAFORMAT_SUBTYPE_MIDI_BUS = {0x2CA15FA0, 0x6CFE, 0x11CF, {0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00}};
inline constexpr Guid KSCATEGORY_AUDIO = {0x6994AD04, 0x93EF, 0x11D0, {0xA3, 0xCC, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
inline constexpr Guid KSNODETYPE_DAC = {0x507AE360, 0xC554, 0x11D0, {0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1}};
inline constexpr Guid KSNODETYPE_ADC = {0x4D837FE0, 0xC555, 0x11D0, {0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1}};
inline constexpr Guid KSNODETYPE_SUM = {0xDA441A60, 0xC556, 0x11D0, {0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1}};
inline constexpr Guid KSNODETYPE_LINE_CONNECTOR = {0xDFF21FE3, 0xF70F, 0x11D0, {0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
inline constexpr Guid KSPROPSETID_Pin = {0x8C134960, 0x51AD, 0x11CF, {0x87, 0x8A, 0x94, 0xF8, 0x01, 0xC1, 0x00, 0x00}};

// The wave-format-tag family: a subformat whose last twelve bytes are these carries a
// format tag in its first field.
constexpr bool IsWaveFormatTagSubformat(const Guid& g) {
    const Guid& pcm = KSDATAFORMAT_SUBTYPE_PCM;
    // data1 is left out of the comparison because it holds the tag. PCM and IEEE float therefore
    // both pass, while the analog subformat fails at once with data2 0x67BD against 0x0000.
    if (g.data2 != pcm.data2 || g.data3 != pcm.data3) return false;
    for (int i = 0; i < 8; ++i)
        if (g.data4[i] != pcm.data4[i]) return false;
    return true;
}

enum KsPropertyId : std::uint32_t {
    KSPROPERTY_PIN_DATAINTERSECTION = 4,
    KSPROPERTY_PIN_PROPOSEDATAFORMAT = 14,
};
// Each verb is a separate bit, so a handler's supported verbs can be combined in one word: get,
// set and basic support together give 0x203.
enum KsPropertyVerb : std::uint32_t {
    KSPROPERTY_TYPE_GET = 0x00000001,
    KSPROPERTY_TYPE_SET = 0x00000002,
    KSPROPERTY_TYPE_BASICSUPPORT = 0x00000200,
};

enum class KsState : std::uint32_t { Stop = 0, Acquire = 1, Pause = 2, Run = 3 };

// The direction is seen from the filter: In carries data into it, Out carries data from it.
enum class KsPinDataFlow : std::uint32_t { In = 1, Out = 2 };
enum class KsPinCommunication : std::uint32_t { None = 0, Sink = 1, Source = 2, Both = 3, Bridge = 4 };

// KSDATAFORMAT and KSDATARANGE share this 64-byte header.
struct KsDataFormat {
    // Counts the whole structure that begins with this header, not just the header: 82 for a
    // format ending in WaveFormatEx, 88 for an audio range.
    std::uint32_t formatSize;
    std::uint32_t flags;
    std::uint32_t sampleSize;
    std::uint32_t reserved;
    Guid majorFormat;
    Guid subFormat;
    // Tells which structure follows the header, so check it, together with formatSize, before
    // casting to a larger format type.
    Guid specifier;
};
using KsDataRange = KsDataFormat;
static_assert(sizeof(KsDataFormat) == 64);

// The header and five 32-bit fields take 64 + 20 = 84 bytes; the 8-byte alignment rounds the size
// up to 88, which the assertion below expects.
struct alignas(8) KsDataRangeAudio {
    KsDataRange dataRange;
    std::uint32_t maximumChannels;
    std::uint32_t minimumBitsPerSample;
    std::uint32_t maximumBitsPerSample;
    std::uint32_t minimumSampleFrequency;
    std::uint32_t maximumSampleFrequency;
};
static_assert(sizeof(KsDataRangeAudio) == 88);

#pragma pack(push, 1)
// The fields add up to 18 bytes. Without the one-byte packing the 32-bit members would round the
// size up to 20 and shift whatever follows, such as validBitsPerSample.
struct WaveFormatEx {
    std::uint16_t formatTag;
    std::uint16_t channels;
    std::uint32_t samplesPerSec;
    std::uint32_t avgBytesPerSec;
    // Bytes in one frame across all channels. For PCM, two channels of 24 bits give 2 * 3 = 6, and
    // at 48000 frames per second avgBytesPerSec is 288000.
    std::uint16_t blockAlign;
    std::uint16_t bitsPerSample;
    // For WaveFormatExtensible this is at least 22, the 40 bytes of that structure less the 18 of
    // this one.
    std::uint16_t extraSize;  // bytes after this structure
};
struct WaveFormatExtensible {
    WaveFormatEx format;
    // The bits that carry signal within the container given by bitsPerSample, for example 24 valid
    // bits in a 32-bit container.
    std::uint16_t validBitsPerSample;
    std::uint32_t channelMask;
    Guid subFormat;
};
struct KsDataFormatWaveFormatEx {
    KsDataFormat dataFormat;
    WaveFormatEx waveFormatEx;
};
struct KsDataFormatWaveFormatExtensible {
    KsDataFormat dataFormat;
    WaveFormatExtensible waveFormatExt;
};
#pragma pack(pop)
static_assert(sizeof(WaveFormatEx) == 18);
static_assert(sizeof(WaveFormatExtensible) == 40);
static_assert(sizeof(KsDataFormatWaveFormatEx) == 82);
// The packed parts follow each other without a gap: 64 + 40 = 104, as 64 + 18 = 82 above.
static_assert(sizeof(KsDataFormatWaveFormatExtensible) == 104);

inline constexpr std::uint16_t WAVE_FORMAT_PCM = 1;
inline constexpr std::uint16_t WAVE_FORMAT_EXTENSIBLE = 0xFFFE;
// Speaker positions are single bits of channelMask; front left and front right together make 0x3
// for stereo.
inline constexpr std::uint32_t SPEAKER_FRONT_LEFT = 0x1;
inline constexpr std::uint32_t SPEAKER_FRONT_RIGHT = 0x2;

// The answer to a property's basic-support request.
struct KsPropertyDescription {
    std::uint32_t accessFlags;
    // Size of the full description, including any members lists after this structure; with none it
    // is 40.
    std::uint32_t descriptionSize;
    Guid propTypeSet;  // the value type: set, id and flags
    std::uint32_t propTypeId;
    std::uint32_t propTypeFlags;
    std::uint32_t membersListCount;
    std::uint32_t reserved;
};
static_assert(sizeof(KsPropertyDescription) == 40);

}  // namespace quill::audio
