#include "driver/engine/polyphase_stage.h"

#include <cstring>

#include "driver/engine/dot_product.h"

namespace quill::engine {

void PolyphaseStage::Bind(float* rows, std::uint32_t rowCapacity, float* left, float* right,
                          std::uint32_t frameCapacity) {
    rows_ = rows;
    rowCapacity_ = rowCapacity;
    left_ = left;
    right_ = right;
    frameCapacity_ = frameCapacity;
}

bool PolyphaseStage::Setup(const FilterSpec& filter, std::uint32_t fromRate, std::uint32_t toRate) {
    if (filter.coefficients == nullptr || filter.phases < 1 || filter.taps < 5 || filter.taps % 2 == 0 ||
        fromRate == 0 || toRate == 0)
        return false;
    const auto L = static_cast<std::uint32_t>(filter.phases);
    // The converter keeps (N - 1) / 2 + 1 coefficients: the first (N - 1) / 2 stored ones
    // and a 0 in place of the last, so K x L is the last index and holds 0.
    const std::uint32_t entries = static_cast<std::uint32_t>(filter.taps - 1) / 2 + 1;
    if (entries > kMaxFilterCoefficients || (entries - 1) % L != 0) return false;
    const std::uint32_t K = (entries - 1) / L;
    const std::uint32_t taps = (2 * K + kTapGroup - 1) / kTapGroup * kTapGroup;
    const std::uint64_t step = static_cast<std::uint64_t>(fromRate) * L / toRate;
    if (K == 0 || taps > kHistoryFrames || static_cast<std::uint64_t>(taps) * L > rowCapacity_ || step == 0 ||
        step > 0xFFFFFFFFu - L || frameCapacity_ < taps + 1)
        return false;

    phases_ = L;
    halfWidth_ = K;
    rowTaps_ = taps;
    step_ = static_cast<std::uint32_t>(step);
    silent_ = filter.coefficients[0] == 0.0f;
    const std::uint32_t last = K * L;
    auto h = [&](std::uint32_t index) { return index == last ? 0.0f : filter.coefficients[index]; };
    // Row of phase p, window slot t (oldest first): the frame i frames before the newest
    // takes h[K L - p - i L] for i < K and h[p + (i - K) L] for K <= i < 2K.
    for (std::uint32_t p = 0; p < L; ++p) {
        float* row = rows_ + p * taps;
        for (std::uint32_t t = 0; t < taps; ++t) {
            const std::uint32_t i = taps - 1 - t;
            row[t] = i < K ? h(last - p - i * L) : i < 2 * K ? h(p + (i - K) * L) : 0.0f;
        }
    }
    Reset();
    return true;
}

void PolyphaseStage::Reset() {
    phase_ = 0;
    std::memset(left_, 0, sizeof(float) * frameCapacity_);
    std::memset(right_, 0, sizeof(float) * frameCapacity_);
    newest_ = rowTaps_ - 1;
    end_ = rowTaps_;
}

bool PolyphaseStage::MakeRoom(std::uint32_t frames) {
    if (end_ + static_cast<std::uint64_t>(frames) <= frameCapacity_) return true;
    // Keep the window and whatever is staged behind it.
    const std::uint32_t keepFrom = newest_ + 1 - rowTaps_;
    const std::uint32_t keep = end_ - keepFrom;
    if (keep + static_cast<std::uint64_t>(frames) > frameCapacity_) return false;
    std::memmove(left_, left_ + keepFrom, sizeof(float) * keep);
    std::memmove(right_, right_ + keepFrom, sizeof(float) * keep);
    newest_ -= keepFrom;
    end_ = keep;
    return true;
}

std::uint32_t PolyphaseStage::InputFramesFor(std::uint32_t outputs) const {
    return static_cast<std::uint32_t>((static_cast<std::uint64_t>(step_) * outputs + phase_) / phases_);
}

void PolyphaseStage::Produce(float* outLeft, float* outRight) const {
    if (silent_) {
        *outLeft = *outRight = 0.0f;
        return;
    }
    const float* row = rows_ + phase_ * rowTaps_;
    const std::uint32_t first = newest_ + 1 - rowTaps_;
    if (avx2_)
        DotStereoAvx2(row, left_ + first, right_ + first, rowTaps_, outLeft, outRight);
    else
        DotStereoSse2(row, left_ + first, right_ + first, rowTaps_, outLeft, outRight);
}

std::uint32_t PolyphaseStage::ProduceExact(std::uint32_t outputs, float* outLeft, float* outRight) {
    std::uint32_t pushed = 0;
    for (std::uint32_t j = 0; j < outputs; ++j) {
        Produce(outLeft + j, outRight + j);
        phase_ += step_;
        while (phase_ >= phases_) {
            phase_ -= phases_;
            // The caller staged exactly the frames this call pushes; never read past them.
            if (newest_ + 1 < end_) {
                ++newest_;
                ++pushed;
            }
        }
    }
    return pushed;
}

std::uint32_t PolyphaseStage::ProduceAvailable(float* outLeft, float* outRight, std::uint32_t maxOutputs) {
    std::uint32_t produced = 0;
    while (produced < maxOutputs) {
        while (phase_ >= phases_) {
            if (newest_ + 1 >= end_) return produced;
            phase_ -= phases_;
            ++newest_;
        }
        Produce(outLeft + produced, outRight + produced);
        ++produced;
        phase_ += step_;
    }
    return produced;
}

}  // namespace quill::engine
