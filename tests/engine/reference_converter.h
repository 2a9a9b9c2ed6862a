// The converter in its straightforward form: a 128-frame history ring with modulo indexing
// and the two tap loops of the filter, one output at a time. The vectorised stages must
// produce the same frames.
#pragma once

#include <cstdint>
#include <vector>

#include "driver/engine/filter_table.h"

namespace quill::testing {

class ReferenceConverter {
public:
    ReferenceConverter(const engine::FilterSpec& f, std::uint32_t from, std::uint32_t to) {
        const auto entries = static_cast<std::uint32_t>(f.taps - 1) / 2 + 1;
        coefficients_.assign(f.coefficients, f.coefficients + entries - 1);
        coefficients_.push_back(0.0f);
        L_ = static_cast<std::uint32_t>(f.phases);
        K_ = (entries - 1) / L_;
        step_ = static_cast<std::uint32_t>(static_cast<std::uint64_t>(from) * L_ / to);
    }

    // Render form: n outputs, pushing from `in` (interleaved) as the phase calls for it.
    void Render(const float* in, std::size_t n, std::vector<float>* out) {
        for (std::size_t j = 0; j < n; ++j) {
            Produce(out);
            phase_ += step_;
            while (phase_ >= L_) {
                phase_ -= L_;
                Push(in[0], in[1]);
                in += 2;
            }
        }
    }

    // Capture form: pushes `frames` interleaved frames, producing outputs in between.
    void Capture(const float* in, std::size_t frames, std::vector<float>* out) {
        for (;;) {
            while (phase_ >= L_) {
                if (frames == 0) return;
                phase_ -= L_;
                Push(in[0], in[1]);
                in += 2;
                --frames;
            }
            Produce(out);
            phase_ += step_;
        }
    }

private:
    void Push(float l, float r) {
        write_ = (write_ + 1) % 128;
        history_[write_][0] = l;
        history_[write_][1] = r;
    }
    void Produce(std::vector<float>* out) {
        float sum[2] = {0.0f, 0.0f};
        if (coefficients_[0] != 0.0f) {
            for (std::uint32_t c = 0; c < 2; ++c) {
                for (std::uint32_t i = 0; i < K_; ++i)
                    sum[c] += coefficients_[K_ * L_ - phase_ - i * L_] * history_[(write_ + 128 - i) % 128][c];
                for (std::uint32_t i = 0; i < K_; ++i)
                    sum[c] += coefficients_[phase_ + i * L_] * history_[(write_ + 256 - K_ - i) % 128][c];
            }
        }
        out->push_back(sum[0]);
        out->push_back(sum[1]);
    }

    std::vector<float> coefficients_;
    std::uint32_t L_ = 1, K_ = 0, step_ = 1, phase_ = 0, write_ = 0;
    float history_[128][2] = {};
};

}  // namespace quill::testing
