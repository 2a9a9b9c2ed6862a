// The end of every 4-lane FIR kernel: a channel's four lane sums s0..s3 become the output
// (s0 + s2) + (s1 + s3) + 0, four outputs at once or one. Kernel files are built with
// different instruction sets, so these functions live in an unnamed namespace: each kernel
// file gets its own copy built with its own flags, and the linker cannot hand a baseline
// kernel another file's AVX-encoded copy.
#pragma once

#include <emmintrin.h>

namespace quill::engine {
namespace {

struct FourLaneSums {
    using Sum = __m128;

    // Four outputs' lane sums to four outputs.
    static __m128 Reduce4(__m128 a, __m128 b, __m128 c, __m128 d) {
        const __m128 ab = _mm_add_ps(_mm_movelh_ps(a, b), _mm_movehl_ps(b, a));  // a0+a2 a1+a3 b0+b2 b1+b3
        const __m128 cd = _mm_add_ps(_mm_movelh_ps(c, d), _mm_movehl_ps(d, c));
        const __m128 even = _mm_shuffle_ps(ab, cd, _MM_SHUFFLE(2, 0, 2, 0));
        const __m128 odd = _mm_shuffle_ps(ab, cd, _MM_SHUFFLE(3, 1, 3, 1));
        return _mm_add_ps(_mm_add_ps(even, odd), _mm_setzero_ps());
    }

    static float Reduce1(__m128 s) {
        const __m128 pairs = _mm_add_ps(s, _mm_movehl_ps(s, s));  // s0+s2 s1+s3
        const __m128 total = _mm_add_ss(pairs, _mm_shuffle_ps(pairs, pairs, _MM_SHUFFLE(1, 1, 1, 1)));
        return _mm_cvtss_f32(_mm_add_ss(total, _mm_setzero_ps()));
    }

    static void Finish4(const Sum l[4], const Sum r[4], float* outLeft, float* outRight) {
        _mm_storeu_ps(outLeft, Reduce4(l[0], l[1], l[2], l[3]));
        _mm_storeu_ps(outRight, Reduce4(r[0], r[1], r[2], r[3]));
    }

    static void Finish1(Sum l, Sum r, float* outLeft, float* outRight) {
        *outLeft = Reduce1(l);
        *outRight = Reduce1(r);
    }
};

}  // namespace
}  // namespace quill::engine
