// The AVX-512 kernel (built with AVX-512 F/VL/BW/DQ and FMA; runs inside an extended-state
// save covering the ZMM and opmask registers): one 16-lane accumulator per channel, tap t to
// lane t mod 16, fused multiply-adds from the first product (rounded) on; a row of 8 taps
// beyond the last 16 goes to lanes 0-7 only. The lanes are added pairwise, lane i + lane
// i + 8, then i + 4, then (s0 + s2) + (s1 + s3) + 0. Sixteen lanes halve the loads and the
// multiply-adds per output. Keeping the 8-lane order would need each 16-tap vector split
// back into halves (a shuffle per load), so this kernel sums in its own order and its outputs
// differ from the 8-lane kernels' by rounding only: a few units in the last place of the sum
// of the products' magnitudes.
#include <immintrin.h>

#include "driver/engine/fir_kernel_run.h"

namespace quill::engine {
namespace {

constexpr __mmask16 kLow8 = 0x00FF;

struct Avx512Dot {
    using Sum = __m512;
    static constexpr std::uint32_t kLongestUnrolledRow = 96;

    template <std::uint32_t Taps>
    static void Compute(const float* row, const float* left, const float* right, std::uint32_t taps, Sum* sumLeft,
                        Sum* sumRight) {
        const std::uint32_t n = Taps != 0 ? Taps : taps;
        const std::uint32_t whole = n / 16 * 16;
        __m512 l, r;
        if (whole == 0) {
            const __m512 c = _mm512_maskz_loadu_ps(kLow8, row);
            l = _mm512_mul_ps(c, _mm512_maskz_loadu_ps(kLow8, left));
            r = _mm512_mul_ps(c, _mm512_maskz_loadu_ps(kLow8, right));
        } else {
            __m512 c = _mm512_loadu_ps(row);
            l = _mm512_mul_ps(c, _mm512_loadu_ps(left));
            r = _mm512_mul_ps(c, _mm512_loadu_ps(right));
            for (std::uint32_t t = 16; t < whole; t += 16) {
                c = _mm512_loadu_ps(row + t);
                l = _mm512_fmadd_ps(c, _mm512_loadu_ps(left + t), l);
                r = _mm512_fmadd_ps(c, _mm512_loadu_ps(right + t), r);
            }
            if (whole != n) {
                // Lanes 8-15 keep their sums; the loads stop at the row's and window's end.
                c = _mm512_maskz_loadu_ps(kLow8, row + whole);
                l = _mm512_mask3_fmadd_ps(c, _mm512_maskz_loadu_ps(kLow8, left + whole), l, kLow8);
                r = _mm512_mask3_fmadd_ps(c, _mm512_maskz_loadu_ps(kLow8, right + whole), r, kLow8);
            }
        }
        *sumLeft = l;
        *sumRight = r;
    }

    // Two outputs' 16 lanes to [a_i + a_i+8 | b_i + b_i+8] (i < 8).
    static __m512 AddHalves(__m512 a, __m512 b) {
        return _mm512_add_ps(_mm512_shuffle_f32x4(a, b, 0x44), _mm512_shuffle_f32x4(a, b, 0xEE));
    }

    // Four outputs' 8-lane sums (two per argument) to four times 4 lanes, s_i + s_i+4.
    static __m512 AddQuarters(__m512 ab, __m512 cd) {
        return _mm512_add_ps(_mm512_shuffle_f32x4(ab, cd, 0x88), _mm512_shuffle_f32x4(ab, cd, 0xDD));
    }

    static void Finish4(const Sum l[4], const Sum r[4], float* outLeft, float* outRight) {
        const __m512 left4 = AddQuarters(AddHalves(l[0], l[1]), AddHalves(l[2], l[3]));
        const __m512 right4 = AddQuarters(AddHalves(r[0], r[1]), AddHalves(r[2], r[3]));
        // Per output k (128-bit lane k): left s0 + s2, s1 + s3, then right's.
        const __m512 pairs = _mm512_add_ps(_mm512_shuffle_ps(left4, right4, _MM_SHUFFLE(1, 0, 1, 0)),
                                           _mm512_shuffle_ps(left4, right4, _MM_SHUFFLE(3, 2, 3, 2)));
        const __m512i firsts = _mm512_setr_epi32(0, 4, 8, 12, 2, 6, 10, 14, 0, 4, 8, 12, 2, 6, 10, 14);
        const __m512i seconds = _mm512_setr_epi32(1, 5, 9, 13, 3, 7, 11, 15, 1, 5, 9, 13, 3, 7, 11, 15);
        const __m512 sums = _mm512_add_ps(_mm512_permutexvar_ps(firsts, pairs), _mm512_permutexvar_ps(seconds, pairs));
        const __m256 outputs = _mm256_add_ps(_mm512_castps512_ps256(sums), _mm256_setzero_ps());
        _mm_storeu_ps(outLeft, _mm256_castps256_ps128(outputs));
        _mm_storeu_ps(outRight, _mm256_extractf128_ps(outputs, 1));
    }

    static float Reduce1(__m512 s) {
        const __m256 s8 = _mm256_add_ps(_mm512_castps512_ps256(s), _mm512_extractf32x8_ps(s, 1));
        const __m128 s4 = _mm_add_ps(_mm256_castps256_ps128(s8), _mm256_extractf128_ps(s8, 1));
        const __m128 pairs = _mm_add_ps(s4, _mm_movehl_ps(s4, s4));  // s0+s2 s1+s3
        const __m128 total = _mm_add_ss(pairs, _mm_shuffle_ps(pairs, pairs, _MM_SHUFFLE(1, 1, 1, 1)));
        return _mm_cvtss_f32(_mm_add_ss(total, _mm_setzero_ps()));
    }

    static void Finish1(Sum l, Sum r, float* outLeft, float* outRight) {
        *outLeft = Reduce1(l);
        *outRight = Reduce1(r);
    }
};

}  // namespace

void FirRunAvx512(const FirRun& run, std::uint32_t outputs, float* outLeft, float* outRight) {
    fir::Run<Avx512Dot>(run, outputs, outLeft, outRight);
}

}  // namespace quill::engine
