#include "driver/engine/polyphase_stage.h"

#include <cstring>

namespace quill::engine {

void PolyphaseStage::Bind(float* rows, std::uint32_t rowCapacity, float* left, float* right,
                          std::uint32_t frameCapacity) {
    // Rows start on a 16-byte boundary (every row is a multiple of 8 taps long), so that
    // the baseline dot product reads coefficients with aligned loads.
    const auto skip = static_cast<std::uint32_t>(
        (16 - reinterpret_cast<std::uintptr_t>(rows) % 16) % 16 / sizeof(float));
    rows_ = rows + skip;
    rowCapacity_ = rowCapacity > skip ? rowCapacity - skip : 0;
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

    if (kernel_ == nullptr) SelectKernel(BestFirKernel());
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
    // A row of one coefficient 1 at one phase and step 1 moves frames unchanged: copy them.
    copy_ = false;
    if (L == 1 && step_ == 1) {
        std::uint32_t ones = 0, others = 0;
        for (std::uint32_t t = 0; t < taps; ++t) {
            if (rows_[t] == 1.0f) {
                ++ones;
                copySlot_ = t;
            } else if (rows_[t] != 0.0f) {
                ++others;
            }
        }
        copy_ = ones == 1 && others == 0;
    }
    Reset();
    return true;
}

void PolyphaseStage::SelectKernel(const FirKernel& kernel) {
    kernel_ = &kernel;
    UseExtendedState(covered_);
}

void PolyphaseStage::UseExtendedState(std::uint32_t covered) {
    covered_ = covered;
    run_ = FirKernelRunsWithin(kernel(), covered) ? kernel().run : kBaselineFirKernel.run;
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

void PolyphaseStage::Run(std::uint32_t outputs, std::uint32_t phase, std::uint32_t newest, float* outLeft,
                         float* outRight) const {
    if (outputs == 0) return;
    if (silent_) {
        std::memset(outLeft, 0, sizeof(float) * outputs);
        std::memset(outRight, 0, sizeof(float) * outputs);
        return;
    }
    // Output j's window starts (phase + j x step) / L frames after the first one, but never
    // after the last staged frame: the outputs before that point run in one pass, any
    // after it (input staged short) one at a time on the last window.
    const std::uint32_t first = newest + 1 - rowTaps_;
    const std::uint32_t lastFirst = end_ - rowTaps_;
    const std::uint64_t within =
        (static_cast<std::uint64_t>(lastFirst - first + 1) * phases_ - 1 - phase) / step_ + 1;
    const std::uint32_t whole = within < outputs ? static_cast<std::uint32_t>(within) : outputs;
    if (copy_) {
        // + 0 gives what the filter's sum gives for every finite frame: +0 for -0, and
        // 0 for a denormal when denormals are treated as zero.
        const float* fromLeft = left_ + first + copySlot_;
        const float* fromRight = right_ + first + copySlot_;
        for (std::uint32_t j = 0; j < whole; ++j) {
            outLeft[j] = fromLeft[j] + 0.0f;
            outRight[j] = fromRight[j] + 0.0f;
        }
        for (std::uint32_t j = whole; j < outputs; ++j) {
            outLeft[j] = left_[lastFirst + copySlot_] + 0.0f;
            outRight[j] = right_[lastFirst + copySlot_] + 0.0f;
        }
        return;
    }
    FirRun run{rows_, left_, right_, rowTaps_, phases_, step_ / phases_, step_ % phases_, phase, first};
    const FirRunFunction fir = run_;
    fir(run, whole, outLeft, outRight);
    const std::uint64_t position = phase + static_cast<std::uint64_t>(step_) * whole;
    run.phase = static_cast<std::uint32_t>(position % phases_);
    run.first = lastFirst;
    for (std::uint32_t j = whole; j < outputs; ++j) {
        fir(run, 1, outLeft + j, outRight + j);
        run.phase = static_cast<std::uint32_t>((run.phase + static_cast<std::uint64_t>(step_)) % phases_);
    }
}

std::uint32_t PolyphaseStage::ProduceExact(std::uint32_t outputs, float* outLeft, float* outRight) {
    // Each output is followed by the pushes its step calls for; the caller staged exactly
    // those frames, and a push finding nothing staged is skipped rather than read past.
    Run(outputs, phase_, newest_, outLeft, outRight);
    const std::uint64_t position = phase_ + static_cast<std::uint64_t>(step_) * outputs;
    const std::uint64_t due = position / phases_;
    const std::uint32_t pushed = due < staged() ? static_cast<std::uint32_t>(due) : staged();
    phase_ = static_cast<std::uint32_t>(position - due * phases_);
    newest_ += pushed;
    return pushed;
}

std::uint32_t PolyphaseStage::ProduceAvailable(float* outLeft, float* outRight, std::uint32_t maxOutputs) {
    if (maxOutputs == 0) return 0;
    // Output j needs (phase + j x step) / L pushes before it: it can be made while that
    // is at most the staged frames S, i.e. for j x step < (S + 1) x L - phase.
    const std::uint64_t available = staged();
    const std::uint64_t limit = (available + 1) * phases_;
    std::uint32_t produced = 0;
    if (phase_ < limit) {
        const std::uint64_t possible = (limit - 1 - phase_) / step_ + 1;
        produced = possible < maxOutputs ? static_cast<std::uint32_t>(possible) : maxOutputs;
        const std::uint32_t before = phase_ / phases_;
        Run(produced, phase_ - before * phases_, newest_ + before, outLeft, outRight);
    }
    // Stopped by maxOutputs, the pushes due before the last output are made; stopped by
    // the input, every staged frame is pushed and the phase keeps what is still due.
    const std::uint64_t position = phase_ + static_cast<std::uint64_t>(step_) * produced;
    const std::uint64_t pushes = produced == maxOutputs ? (position - step_) / phases_ : available;
    phase_ = static_cast<std::uint32_t>(position - pushes * phases_);
    newest_ += static_cast<std::uint32_t>(pushes);
    return produced;
}

}  // namespace quill::engine
