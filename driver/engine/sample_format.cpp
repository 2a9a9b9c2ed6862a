/*
 * Converts samples between the engine's floats and the byte layouts of the device and the clients.
 * Decode and Encode define each client format for one sample; the run converters apply them along
 * a channel, with EncodeFour and StoreFour handling four samples at a time when the source floats
 * are contiguous. SelectClientCodec picks the format and SelectClientRunConverters a matching set
 * of functions, so a run makes no format decision per sample. The vector and scalar paths must
 * give the same integers, because one run can use both.
 */
#include "driver/engine/sample_format.h"

#include <emmintrin.h>

#include <cstring>
#include <limits>

namespace quill::engine {
namespace {

// The reciprocals of these powers of two are exact floats as well, so decoding can multiply
// instead of divide without changing the result.
constexpr float kTwoPow7 = 128.0f;
constexpr float kTwoPow15 = 32768.0f;
constexpr float kTwoPow23 = 8388608.0f;
constexpr float kTwoPow31 = 2147483648.0f;

// Bytes are assembled explicitly so the result does not depend on the host's byte order.
std::int32_t LoadLe32(const std::uint8_t* p) {
    // Each byte is widened to unsigned before its shift; as a plain int, a high byte of 0x80 or
    // more would be shifted into the sign bit.
    const std::uint32_t v = static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                            static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
    return static_cast<std::int32_t>(v);
}

void StoreLe32(std::uint8_t* p, std::int32_t value) {
    const auto v = static_cast<std::uint32_t>(value);
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}

// Clearing the low byte leaves the 24-bit sample in the upper bytes: 1.0 becomes 0x7FFFFFFF and
// then 0x7FFFFF00, and 0.5 gives 0x40000000. On negative values the mask rounds down, so an
// integer of -1 becomes -256.
std::int32_t DeviceWord(float x) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(FloatToInt32(x)) & 0xFFFFFF00u);
}

// The masked word has at most 24 significant bits, so its conversion to float is exact. For
// example, 0x40000012 is read as 0x40000000 and gives 0.5.
float FromDeviceWord(const std::uint8_t* p) {
    const auto word = static_cast<std::int32_t>(static_cast<std::uint32_t>(LoadLe32(p)) & 0xFFFFFF00u);
    return static_cast<float>(word) * (1.0f / kTwoPow31);
}

// Each client format once: the one-sample functions and the run converters both use these.
template <ClientCodec C>
inline float Decode(const std::uint8_t* p) {
    if constexpr (C == ClientCodec::Unsigned8) {
        // Byte 0 gives -1.0, 128 gives 0.0 and 255 gives 127/128, so full positive scale is not
        // reached.
        return static_cast<float>(static_cast<int>(p[0]) - 128) * (1.0f / kTwoPow7);
    } else if constexpr (C == ClientCodec::Signed16) {
        // The cast to a signed 16-bit type restores the sign: bytes 00 80 form 0x8000, which is
        // -32768 and gives -1.0.
        const auto s = static_cast<std::int16_t>(static_cast<std::uint16_t>(p[0] | p[1] << 8));
        return static_cast<float>(s) * (1.0f / kTwoPow15);
    } else if constexpr (C == ClientCodec::Packed24) {
        // Sign-extend by placing the three bytes at the top of a 32-bit word.
        const std::uint32_t top = static_cast<std::uint32_t>(p[0]) << 8 | static_cast<std::uint32_t>(p[1]) << 16 |
                                  static_cast<std::uint32_t>(p[2]) << 24;
        // The right shift brings the sign bit down with it: bytes FF FF FF make 0xFFFFFF00, which
        // shifts to -1 rather than 16777215.
        return static_cast<float>(static_cast<std::int32_t>(top) >> 8) * (1.0f / kTwoPow23);
    } else if constexpr (C == ClientCodec::Container32Of24) {
        return FromDeviceWord(p);
    } else if constexpr (C == ClientCodec::Signed32) {
        // A float holds only 24 significant bits, so large values are rounded here; 0x7FFFFFFF
        // becomes exactly 1.0.
        return static_cast<float>(LoadLe32(p)) * (1.0f / kTwoPow31);
    } else {
        return 0.0f;
    }
}

// Limits are tested on the float before the cast, since converting a float outside the integer's
// range is undefined. The positive limit is one step below the scale: for Signed16, 1.0 scales to
// 32768 and is stored as 32767, while -1.0 gives -32768.
template <ClientCodec C>
inline void Encode(std::uint8_t* p, float x) {
    if constexpr (C == ClientCodec::Unsigned8) {
        const float v = x * kTwoPow7;
        const int s = v >= 127.0f ? 127 : v <= -128.0f ? -128 : static_cast<int>(v);
        // Moves the signed range to the unsigned one: -128 becomes 0, 0 becomes 128 and 127
        // becomes 255.
        p[0] = static_cast<std::uint8_t>(s + 128);
    } else if constexpr (C == ClientCodec::Signed16) {
        const float v = x * kTwoPow15;
        const int s = v >= 32767.0f ? 32767 : v <= -32768.0f ? -32768 : static_cast<int>(v);
        p[0] = static_cast<std::uint8_t>(s);
        p[1] = static_cast<std::uint8_t>(s >> 8);
    } else if constexpr (C == ClientCodec::Packed24) {
        const float v = x * kTwoPow23;
        const std::int32_t s = v >= 8388607.0f ? 0x7FFFFF : v <= -kTwoPow23 ? -8388608 : static_cast<std::int32_t>(v);
        const auto u = static_cast<std::uint32_t>(s);
        p[0] = static_cast<std::uint8_t>(u);
        p[1] = static_cast<std::uint8_t>(u >> 8);
        p[2] = static_cast<std::uint8_t>(u >> 16);
    } else if constexpr (C == ClientCodec::Container32Of24) {
        StoreLe32(p, DeviceWord(x));
    } else if constexpr (C == ClientCodec::Signed32) {
        StoreLe32(p, FloatToInt32(x));
    } else {
        (void)p;
        (void)x;
    }
}

// Four samples at once with SSE2 (the x86-64 baseline), giving Encode's integers: clamped
// and truncated toward zero. A NaN gives what truncation gives for it, as in Encode:
// min and max return their second operand when one is NaN, so it reaches the truncation.
template <ClientCodec C>
inline __m128i EncodeFour(__m128 x) {
    // The 32-bit formats cannot use the clamp of the other branch: 2147483647 has no float form,
    // and 2^31 - 1.0f would round back to 2^31.
    if constexpr (C == ClientCodec::Container32Of24 || C == ClientCodec::Signed32) {
        const __m128 scale = _mm_set1_ps(kTwoPow31);
        const __m128 v = _mm_mul_ps(x, scale);
        // Truncation gives 0x80000000 outside the range; flipping every bit turns the top
        // end's into 0x7FFFFFFF.
        __m128i s = _mm_xor_si128(_mm_cvttps_epi32(v), _mm_castps_si128(_mm_cmpge_ps(v, scale)));
        if constexpr (C == ClientCodec::Container32Of24) s = _mm_and_si128(s, _mm_set1_epi32(-256));  // 0xFFFFFF00
        return s;
    } else {
        constexpr float scale = C == ClientCodec::Unsigned8 ? kTwoPow7 : C == ClientCodec::Signed16 ? kTwoPow15 : kTwoPow23;
        const __m128 top = _mm_set1_ps(scale - 1.0f);
        const __m128 bottom = _mm_set1_ps(-scale);
        // The operand order matters: the sample must stay second in both calls for a NaN to pass
        // through.
        const __m128 v = _mm_max_ps(bottom, _mm_min_ps(top, _mm_mul_ps(x, _mm_set1_ps(scale))));
        const __m128i s = _mm_cvttps_epi32(v);
        // The offset is added after truncation, as in Encode; adding it before would make negative
        // samples round down instead of toward zero.
        return C == ClientCodec::Unsigned8 ? _mm_add_epi32(s, _mm_set1_epi32(128)) : s;
    }
}

// None also lands on 4, but WriteRun keeps that codec away from StoreFour.
template <ClientCodec C>
constexpr std::size_t kSampleBytes = C == ClientCodec::Unsigned8  ? 1
                                     : C == ClientCodec::Signed16 ? 2
                                     : C == ClientCodec::Packed24 ? 3
                                                                  : 4;

// The low bytes of each 32-bit lane, `stride` bytes apart (x86 is little-endian).
template <ClientCodec C>
inline void StoreFour(std::uint8_t* p, std::size_t stride, __m128i s) {
    // Contiguous four-byte samples already have the layout of the vector, so one store writes all
    // four.
    if (kSampleBytes<C> == 4 && stride == 4) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), s);
        return;
    }
    // Lane 0 is stored first, and each shift by four bytes brings the next lane down. Copying only
    // the sample's own bytes leaves the other channels of an interleaved frame untouched.
    for (int lane = 0; lane < 4; ++lane, p += stride, s = _mm_srli_si128(s, 4)) {
        const auto word = static_cast<std::uint32_t>(_mm_cvtsi128_si32(s));
        std::memcpy(p, &word, kSampleBytes<C>);
    }
}

// Runs; a Stride other than 0 is the ring's frame size fixed at compile time, so that the
// compiler can see the access pattern.
template <ClientCodec C, std::uint32_t Stride>
void ReadRun(const std::uint8_t* samples, std::uint32_t strideBytes, float* out, std::uint32_t count) {
    const std::size_t stride = Stride != 0 ? Stride : strideBytes;
    for (std::uint32_t i = 0; i < count; ++i) out[i] = Decode<C>(samples + i * stride);
}

// Mixes into what `out` already holds, so the caller must have filled it before the first add.
template <ClientCodec C, std::uint32_t Stride>
void AddRun(const std::uint8_t* samples, std::uint32_t strideBytes, float* out, std::uint32_t count) {
    const std::size_t stride = Stride != 0 ? Stride : strideBytes;
    for (std::uint32_t i = 0; i < count; ++i) out[i] += Decode<C>(samples + i * stride);
}

template <ClientCodec C, std::uint32_t Stride>
void WriteRun(std::uint8_t* samples, std::uint32_t strideBytes, const float* source, std::uint32_t sourceStrideBytes,
              std::uint32_t count) {
    const std::size_t stride = Stride != 0 ? Stride : strideBytes;
    // Contiguous floats go through in fours, then singly: a count of 10 makes two vector steps and
    // two scalar ones.
    if (sourceStrideBytes == sizeof(float)) {
        std::uint32_t i = 0;
        // None must write nothing, yet EncodeFour would treat it as a 24-bit format; only the
        // scalar loop with its empty Encode runs for it.
        if constexpr (C != ClientCodec::None)
            for (; i + 4 <= count; i += 4) StoreFour<C>(samples + i * stride, stride, EncodeFour<C>(_mm_loadu_ps(source + i)));
        for (; i < count; ++i) Encode<C>(samples + i * stride, source[i]);
        return;
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(source);
    for (std::uint32_t i = 0; i < count; ++i) {
        float x;
        // Copied by bytes, so a source stride that is not a multiple of four causes no misaligned
        // float access.
        std::memcpy(&x, bytes + static_cast<std::size_t>(i) * sourceStrideBytes, sizeof x);
        Encode<C>(samples + i * stride, x);
    }
}

// One constant set per codec and stride with static storage, so the references handed out stay
// valid.
template <ClientCodec C, std::uint32_t Stride>
constexpr ClientRunConverters kRuns{&ReadRun<C, Stride>, &AddRun<C, Stride>, &WriteRun<C, Stride>};

// For Signed16, a stride of 2 selects the mono form and 4 the stereo form, while 12 falls to the
// form that reads the stride at run time.
template <ClientCodec C, std::uint32_t SampleBytes>
const ClientRunConverters& RunsFor(std::uint32_t strideBytes) {
    if (strideBytes == SampleBytes) return kRuns<C, SampleBytes>;
    if (strideBytes == 2 * SampleBytes) return kRuns<C, 2 * SampleBytes>;
    return kRuns<C, 0>;
}

}  // namespace

std::int32_t FloatToInt32(float x) {
    const float v = x * kTwoPow31;
    // 1.0 scales to 2^31, one more than the type holds, hence the clamp. The largest float below
    // 1.0 gives 2147483520 and passes unclamped.
    if (v >= kTwoPow31) return std::numeric_limits<std::int32_t>::max();
    if (v <= -kTwoPow31) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(v);
}

void DeviceToFloat(const std::uint8_t* words, std::size_t samples, float* out) {
    for (std::size_t i = 0; i < samples; ++i) out[i] = FromDeviceWord(words + 4 * i);
}

void DeviceToFloatPlanar(const std::uint8_t* frames, std::size_t count, float* left, float* right) {
    for (std::size_t i = 0; i < count; ++i) {
        left[i] = FromDeviceWord(frames + i * kDeviceFrameBytes);
        right[i] = FromDeviceWord(frames + i * kDeviceFrameBytes + 4);
    }
}

// `channel` is 0 or 1 and shifts the start by four bytes; the other channel's words are left as
// they are.
void FloatToDeviceChannel(const float* in, std::size_t frames, std::uint32_t channel, std::uint8_t* deviceFrames) {
    std::uint8_t* p = deviceFrames + 4 * channel;
    for (std::size_t i = 0; i < frames; ++i) StoreLe32(p + i * kDeviceFrameBytes, DeviceWord(in[i]));
}

void FloatToDeviceFrames(const float* left, const float* right, std::size_t frames, std::uint8_t* deviceFrames) {
    std::size_t i = 0;
    for (; i + 4 <= frames; i += 4) {
        const __m128i l = EncodeFour<ClientCodec::Container32Of24>(_mm_loadu_ps(left + i));
        const __m128i r = EncodeFour<ClientCodec::Container32Of24>(_mm_loadu_ps(right + i));
        // Interleaving the low lanes gives L0 R0 L1 R1, the first two frames; the high lanes give
        // L2 R2 L3 R3, placed 16 bytes further on.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(deviceFrames + i * kDeviceFrameBytes), _mm_unpacklo_epi32(l, r));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(deviceFrames + i * kDeviceFrameBytes + 16), _mm_unpackhi_epi32(l, r));
    }
    // Handles the up to three frames left over.
    for (; i < frames; ++i) {
        StoreLe32(deviceFrames + i * kDeviceFrameBytes, DeviceWord(left[i]));
        StoreLe32(deviceFrames + i * kDeviceFrameBytes + 4, DeviceWord(right[i]));
    }
}

// The valid bits count only for four-byte samples: 24 selects the container form and every other
// value, such as 20, is handled as full 32-bit.
ClientCodec SelectClientCodec(std::uint32_t bytesPerSample, std::uint32_t validBits) {
    switch (bytesPerSample) {
        case 1: return ClientCodec::Unsigned8;
        case 2: return ClientCodec::Signed16;
        case 3: return ClientCodec::Packed24;
        case 4: return validBits == 24 ? ClientCodec::Container32Of24 : ClientCodec::Signed32;
        default: return ClientCodec::None;
    }
}

float ReadClientSample(const std::uint8_t* p, ClientCodec codec) {
    switch (codec) {
        case ClientCodec::Unsigned8: return Decode<ClientCodec::Unsigned8>(p);
        case ClientCodec::Signed16: return Decode<ClientCodec::Signed16>(p);
        case ClientCodec::Packed24: return Decode<ClientCodec::Packed24>(p);
        case ClientCodec::Container32Of24: return Decode<ClientCodec::Container32Of24>(p);
        case ClientCodec::Signed32: return Decode<ClientCodec::Signed32>(p);
        case ClientCodec::None: break;
    }
    return 0.0f;
}

void WriteClientSample(std::uint8_t* p, float x, ClientCodec codec) {
    switch (codec) {
        case ClientCodec::Unsigned8: return Encode<ClientCodec::Unsigned8>(p, x);
        case ClientCodec::Signed16: return Encode<ClientCodec::Signed16>(p, x);
        case ClientCodec::Packed24: return Encode<ClientCodec::Packed24>(p, x);
        case ClientCodec::Container32Of24: return Encode<ClientCodec::Container32Of24>(p, x);
        case ClientCodec::Signed32: return Encode<ClientCodec::Signed32>(p, x);
        case ClientCodec::None: return;
    }
}

// The second template argument is the sample size, from which RunsFor derives the mono and stereo
// strides; it has to agree with kSampleBytes.
const ClientRunConverters& SelectClientRunConverters(ClientCodec codec, std::uint32_t strideBytes) {
    switch (codec) {
        case ClientCodec::Unsigned8: return RunsFor<ClientCodec::Unsigned8, 1>(strideBytes);
        case ClientCodec::Signed16: return RunsFor<ClientCodec::Signed16, 2>(strideBytes);
        case ClientCodec::Packed24: return RunsFor<ClientCodec::Packed24, 3>(strideBytes);
        case ClientCodec::Container32Of24: return RunsFor<ClientCodec::Container32Of24, 4>(strideBytes);
        case ClientCodec::Signed32: return RunsFor<ClientCodec::Signed32, 4>(strideBytes);
        case ClientCodec::None: break;
    }
    // Callable like the other sets, so no null test is needed: read fills the output with 0.0, add
    // contributes 0.0 and write leaves the ring unchanged.
    return kRuns<ClientCodec::None, 0>;
}

}  // namespace quill::engine
