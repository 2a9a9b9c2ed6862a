// RateConverter: one direction of a device's rate conversion (render: client-side rate to
// device rate; capture: device rate to client-side rate), made of one or two polyphase
// stages. The render form is asked for an exact number of outputs and tells how many
// input frames they take; the capture form takes whatever input arrives and produces what
// it allows, carrying the rest to the next call.
#pragma once

#include <cstdint>

#include "driver/engine/conversion_plan.h"
#include "driver/engine/polyphase_stage.h"

namespace quill::engine {

class RateConverter {
public:
    static constexpr std::uint32_t kMaxStages = 2;

    PolyphaseStage& stage(std::uint32_t index) { return stages_[index]; }
    const PolyphaseStage& stage(std::uint32_t index) const { return stages_[index]; }
    std::uint32_t stageCount() const { return stageCount_; }
    std::uint32_t fromRate() const { return from_; }
    std::uint32_t toRate() const { return to_; }

    // Passive level. Installs the filters from `from` to `to` and clears the state. False
    // when the pair has no filters; the converter then passes frames through unchanged
    // (identity at 44100 Hz) so that both directions still move one frame per frame.
    bool Setup(std::uint32_t from, std::uint32_t to);
    // Clears histories, phases and staged input.
    void Reset();
    // The FIR kernel of both stages: the best the processor has, chosen by Setup (or the
    // one chosen here, kept until the next Setup).
    const FirKernel& kernel() const { return stages_[0].kernel(); }
    void SelectKernel(const FirKernel& kernel);
    // What the caller's extended-state save covers (kernel::ExtendedState::covers, 0 for no
    // save): the chosen kernel runs when that covers it, the baseline kernel otherwise.
    void UseExtendedState(std::uint32_t covered);

    // Render form: client frames the next Render of `outputs` frames consumes.
    std::uint32_t InputFramesFor(std::uint32_t outputs) const;
    // Where the next `frames` input frames go (one buffer per channel); false when they
    // cannot be held.
    bool PrepareInput(std::uint32_t frames, float** left, float** right);
    // Render form: takes the `inputFrames` prepared (exactly InputFramesFor(outputs)) and
    // writes `outputs` frames.
    void Render(std::uint32_t inputFrames, std::uint32_t outputs, float* outLeft, float* outRight);
    // Capture form: takes the `inputFrames` prepared and writes up to `maxOutputs` frames;
    // returns how many. Input that could not be used yet stays for the next call.
    std::uint32_t Capture(std::uint32_t inputFrames, float* outLeft, float* outRight, std::uint32_t maxOutputs);

private:
    PolyphaseStage stages_[kMaxStages];
    std::uint32_t stageCount_ = 1;
    std::uint32_t from_ = kDeviceStreamingRate;
    std::uint32_t to_ = kDeviceStreamingRate;
};

}  // namespace quill::engine
