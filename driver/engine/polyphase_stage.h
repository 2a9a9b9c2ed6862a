// One polyphase FIR stage of a rate converter: stereo float frames in, stereo float frames
// out, driven by integer phase arithmetic (phase in [0, L) between outputs, step = source
// rate x L / destination rate).
//
// The filter is applied as one dot product per output and channel: the coefficient row of
// the current phase (2K taps, oldest frame first, zero-padded at the old end to a multiple
// of 8) against a window of the most recent input frames. History and staged input lie in
// one linear buffer per channel, so the window is contiguous; the buffer is compacted
// (the window and unconsumed input moved to the front) only when new input would not fit.
// Each call works out up front how many outputs it makes and which pushes precede them,
// then runs them in one pass with the stage's FIR kernel (dot_product.h) and sets phase and
// history once; a filter that only delays by whole frames (the identity) is a copy.
#pragma once

#include <cstdint>

#include "driver/engine/dot_product.h"
#include "driver/engine/filter_table.h"

namespace quill::engine {

// Limits of a stage: a history of 128 frames and 16001 stored coefficients.
inline constexpr std::uint32_t kHistoryFrames = 128;
inline constexpr std::uint32_t kMaxFilterCoefficients = 16001;
inline constexpr std::uint32_t kTapGroup = 8;

class PolyphaseStage {
public:
    // The stage works in memory the Mixer owns: `rows` for the coefficient rows (used from
    // its first 16-byte boundary on), and one buffer per channel for history and staged input.
    void Bind(float* rows, std::uint32_t rowCapacity, float* left, float* right, std::uint32_t frameCapacity);

    // Passive level. Installs `filter` for a conversion from `fromRate` to `toRate`: builds
    // the rows, computes the step and clears history, phase and staged input. False (and
    // the stage unchanged) when the filter breaks the limits or the step would be 0.
    bool Setup(const FilterSpec& filter, std::uint32_t fromRate, std::uint32_t toRate);
    // Clears history, phase and staged input; the filter stays.
    void Reset();

    std::uint32_t phases() const { return phases_; }
    std::uint32_t halfWidth() const { return halfWidth_; }
    std::uint32_t step() const { return step_; }
    std::uint32_t phase() const { return phase_; }
    // Input frames staged but not yet pushed into the history.
    std::uint32_t staged() const { return end_ - newest_ - 1; }

    // Makes room for `frames` more staged frames at StageLeft()/StageRight(); false when
    // the buffer cannot hold them.
    bool MakeRoom(std::uint32_t frames);
    float* StageLeft() { return left_ + end_; }
    float* StageRight() { return right_ + end_; }
    void Commit(std::uint32_t frames) { end_ += frames; }

    // Render form: the input frames that producing `outputs` frames will push.
    std::uint32_t InputFramesFor(std::uint32_t outputs) const;
    // Render form: produces exactly `outputs` frames; each output is followed by the pushes
    // its step calls for, which the caller staged (InputFramesFor). Returns the frames pushed.
    std::uint32_t ProduceExact(std::uint32_t outputs, float* outLeft, float* outRight);
    // Capture form: pushes staged frames as the phase calls for them and produces an
    // output whenever no push is due, until a push finds nothing staged or `maxOutputs` is
    // reached; a later call continues where this one stopped. Returns the frames produced.
    std::uint32_t ProduceAvailable(float* outLeft, float* outRight, std::uint32_t maxOutputs);

    // The FIR kernel, chosen when the stage is first set up (the best the processor has)
    // unless chosen here before. It runs only while the caller's extended-state save covers
    // it (UseExtendedState); otherwise the stage runs the baseline kernel.
    void SelectKernel(const FirKernel& kernel);
    const FirKernel& kernel() const { return kernel_ != nullptr ? *kernel_ : kBaselineFirKernel; }
    // The parts of the extended state the caller's save covers (kernel::ExtendedState::covers);
    // 0 when there is none.
    void UseExtendedState(std::uint32_t covered);
    // Whether the next outputs come from kernel() rather than the baseline.
    bool runsSelectedKernel() const { return run_ == kernel().run; }

private:
    // `outputs` outputs, the first at `phase` (< L) with `newest` the newest frame of its
    // window; no window passes the last staged frame. The caller advances phase and history.
    void Run(std::uint32_t outputs, std::uint32_t phase, std::uint32_t newest, float* outLeft,
             float* outRight) const;

    float* rows_ = nullptr;
    std::uint32_t rowCapacity_ = 0;
    float* left_ = nullptr;
    float* right_ = nullptr;
    std::uint32_t frameCapacity_ = 0;

    std::uint32_t phases_ = 1;     // L
    std::uint32_t halfWidth_ = 0;  // K
    std::uint32_t rowTaps_ = 0;    // 2K rounded up to kTapGroup; also the window length
    std::uint32_t step_ = 1;
    bool silent_ = true;           // a filter whose centre tap is 0 produces zeros
    bool copy_ = false;            // L = 1, step 1 and a row of one 1: a pure delay
    std::uint32_t copySlot_ = 0;   // the window slot of that 1
    const FirKernel* kernel_ = nullptr;
    std::uint32_t covered_ = 0;
    FirRunFunction run_ = kBaselineFirKernel.run;

    std::uint32_t phase_ = 0;
    std::uint32_t newest_ = 0;  // index of the most recently pushed frame
    std::uint32_t end_ = 0;     // one past the last staged frame
};

}  // namespace quill::engine
