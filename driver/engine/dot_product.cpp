#include "driver/engine/dot_product.h"

#include <cstring>

namespace quill::engine {
namespace {

using Float8 = float __attribute__((vector_size(32)));

#define QUILL_LOAD8(dst, p) std::memcpy(&(dst), (p), sizeof(dst))

}  // namespace

__attribute__((target("avx2,fma"))) void DotStereoAvx2(const float* row, const float* left, const float* right,
                                                        std::uint32_t taps, float* outLeft, float* outRight) {
    Float8 l{}, r{};
    for (std::uint32_t t = 0; t < taps; t += 8) {
        Float8 c, x, y;
        QUILL_LOAD8(c, row + t);
        QUILL_LOAD8(x, left + t);
        QUILL_LOAD8(y, right + t);
        l += c * x;
        r += c * y;
    }
    *outLeft = ((l[0] + l[4]) + (l[2] + l[6])) + ((l[1] + l[5]) + (l[3] + l[7]));
    *outRight = ((r[0] + r[4]) + (r[2] + r[6])) + ((r[1] + r[5]) + (r[3] + r[7]));
}

}  // namespace quill::engine
