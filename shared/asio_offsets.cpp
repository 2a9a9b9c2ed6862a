#include "shared/asio_offsets.h"

namespace quill {
namespace {

// All arithmetic is 32-bit two's complement: sums and products wrap, divisions truncate
// toward zero. Done on unsigned values so that wrapping is defined, then read as signed
// where the computation divides or compares signed.
using U = std::uint32_t;
using S = std::int32_t;

constexpr S Signed(U v) { return static_cast<S>(v); }
constexpr U Unsigned(S v) { return static_cast<U>(v); }
// Signed truncating division; callers guarantee a nonzero divisor and no INT_MIN / -1.
constexpr U Div(U a, U b) { return Unsigned(Signed(a) / Signed(b)); }

// The real-valued step: (A/g - A div g) * e + 1.0 + (A - c + 1), truncated to 32 bits.
U RealStep(U a, U c, U g, U e) {
    const double fraction = static_cast<double>(Signed(a)) / static_cast<double>(Signed(g)) -
                            static_cast<double>(Signed(Div(a, g)));
    const double x = fraction * static_cast<double>(Signed(e)) + 1.0 + static_cast<double>(Signed(a - c + 1));
    // |x| stays far below 2^63, so the conversion is defined; the 32-bit result wraps.
    return static_cast<U>(static_cast<std::int64_t>(x));
}

}  // namespace

bool ComputeAsioOffsets(std::uint32_t bufferFrames, std::uint32_t rate, BufferLevel level, AsioOffsets* out) {
    const U a = bufferFrames;
    if (a == 0 || rate == 0) return false;
    const U c = rate * TransferMs(level) / 1000u;  // frames per transfer
    if (c < 2) return false;
    const U guard = GuardFlag(level) ? rate * 11u / 44100u : 0u;

    if (a < c) {
        out->startOffset = Signed(a * Div(c + a, a) - c + 1);
        out->extraLatency = Signed(2 * c + 2 - a * Div(c + 1, a) + guard);
        return true;
    }

    const U g = c - 1;
    const U e = c + 1;
    const U v = RealStep(a, c, g, e);
    U offset = 0;
    U latency = 0;
    if (a > c) {
        offset = v;
        U t = 0;
        if (v >= a) {
            t = v - a + 1;
            offset = a - t;
        }
        latency = e * Div(a - 2 + c, g) - a + 1 + c + t + guard;
    } else {
        const U h = a * Div(c + a, a) - c + 1;
        offset = v > h ? v : h;
        const U l2 = 2 * c + 2 - a * Div(c + 1, a);
        const U m = e * Div(c + a - 2, g) - a + 1 + c;
        latency = (l2 > m ? l2 : m) + guard;
        if (offset >= a) {
            const U t = offset - a + 1;
            offset = a - t;
            latency += t;
        }
    }
    out->startOffset = Signed(offset);
    out->extraLatency = Signed(latency);
    return true;
}

}  // namespace quill
