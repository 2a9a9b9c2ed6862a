// A polyphase stage or rate converter on plain vectors, for tests that need no Mixer.
#pragma once

#include <vector>

#include "driver/engine/mixer.h"
#include "driver/engine/rate_converter.h"

namespace quill::testing {

// Buffers of the Mixer's sizes for one converter.
struct ConverterHarness {
    std::vector<float> rows[2], left[2], right[2];
    engine::RateConverter converter;

    ConverterHarness() {
        for (int s = 0; s < 2; ++s) {
            rows[s].assign(engine::kMaxRowCoefficients, 0.0f);
            left[s].assign(engine::kHistoryFrames + engine::kMaxClientFramesPerStep, 0.0f);
            right[s].assign(engine::kHistoryFrames + engine::kMaxClientFramesPerStep, 0.0f);
            converter.stage(static_cast<std::uint32_t>(s))
                .Bind(rows[s].data(), engine::kMaxRowCoefficients, left[s].data(), right[s].data(),
                      static_cast<std::uint32_t>(left[s].size()));
        }
    }

    // Capture form over interleaved input; appends interleaved output.
    void Capture(const float* in, std::uint32_t frames, std::vector<float>* out) {
        float *l, *r;
        if (!converter.PrepareInput(frames, &l, &r)) return;
        for (std::uint32_t i = 0; i < frames; ++i) {
            l[i] = in[2 * i];
            r[i] = in[2 * i + 1];
        }
        std::vector<float> ol(engine::kMaxClientFramesPerStep), orr(engine::kMaxClientFramesPerStep);
        const std::uint32_t made = converter.Capture(frames, ol.data(), orr.data(), engine::kMaxClientFramesPerStep);
        for (std::uint32_t i = 0; i < made; ++i) {
            out->push_back(ol[i]);
            out->push_back(orr[i]);
        }
    }

    // Render form: `outputs` frames from interleaved input at *cursor, which moves on.
    void Render(const std::vector<float>& in, std::size_t* cursor, std::uint32_t outputs, std::vector<float>* out) {
        const std::uint32_t pulled = converter.InputFramesFor(outputs);
        float *l, *r;
        if (!converter.PrepareInput(pulled, &l, &r)) return;
        for (std::uint32_t i = 0; i < pulled; ++i, ++*cursor) {
            l[i] = *cursor < in.size() / 2 ? in[2 * *cursor] : 0.0f;
            r[i] = *cursor < in.size() / 2 ? in[2 * *cursor + 1] : 0.0f;
        }
        std::vector<float> ol(outputs), orr(outputs);
        converter.Render(pulled, outputs, ol.data(), orr.data());
        for (std::uint32_t i = 0; i < outputs; ++i) {
            out->push_back(ol[i]);
            out->push_back(orr[i]);
        }
    }
};

}  // namespace quill::testing
