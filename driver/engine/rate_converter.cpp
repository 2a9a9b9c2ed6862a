/*
 * Chains one or two filter stages, the second stage's input buffer serving as the store between
 * them. After Setup, a caller gets buffers from PrepareInput, fills them and calls Render or
 * Capture, which commits the frames. Render works back from the wanted output count; Capture
 * pushes forward whatever has arrived.
 */
#include "driver/engine/rate_converter.h"

#include "driver/engine/filter_table.h"

namespace quill::engine {

bool RateConverter::Setup(std::uint32_t from, std::uint32_t to) {
    SelectKernel(BestFirKernel());
    ConversionPlan plan;
    bool known = LookupConversion(from, to, &plan);
    for (std::uint32_t s = 0; s < plan.stageCount; ++s) {
        const ConversionStage& st = plan.stages[s];
        if (!stages_[s].Setup(Filter(st.filter), st.fromRate, st.toRate)) {
            // A table the stage cannot hold: pass frames through rather than stall.
            ConversionPlan identity;
            plan = identity;
            known = false;
            stages_[0].Setup(Filter(FilterId::Identity), kDeviceStreamingRate, kDeviceStreamingRate);
            break;
        }
    }
    // Taken from the plan, not the arguments, so after a fallback they describe what is installed.
    // The plan needs at least one stage, or the unsigned index below would wrap.
    stageCount_ = plan.stageCount;
    from_ = plan.stages[0].fromRate;
    to_ = plan.stages[plan.stageCount - 1].toRate;
    return known;
}

void RateConverter::Reset() {
    for (std::uint32_t s = 0; s < stageCount_; ++s) stages_[s].Reset();
}

void RateConverter::SelectKernel(const FirKernel& kernel) {
    for (PolyphaseStage& s : stages_) s.SelectKernel(kernel);
}

void RateConverter::UseExtendedState(std::uint32_t covered) {
    for (PolyphaseStage& s : stages_) s.UseExtendedState(covered);
}

// Walks from the last stage to the first, since the input one stage needs is the output the stage
// before must make.
std::uint32_t RateConverter::InputFramesFor(std::uint32_t outputs) const {
    std::uint32_t frames = outputs;
    for (std::uint32_t s = stageCount_; s-- > 0;) frames = stages_[s].InputFramesFor(frames);
    return frames;
}

bool RateConverter::PrepareInput(std::uint32_t frames, float** left, float** right) {
    if (!stages_[0].MakeRoom(frames)) return false;
    *left = stages_[0].StageLeft();
    *right = stages_[0].StageRight();
    return true;
}

void RateConverter::Render(std::uint32_t inputFrames, std::uint32_t outputs, float* outLeft, float* outRight) {
    stages_[0].Commit(inputFrames);
    if (stageCount_ == 1) {
        stages_[0].ProduceExact(outputs, outLeft, outRight);
        return;
    }
    PolyphaseStage& last = stages_[1];
    // The same count InputFramesFor passed to the first stage, so the prepared input matches what
    // that stage now consumes.
    const std::uint32_t middle = last.InputFramesFor(outputs);
    if (last.MakeRoom(middle)) {
        stages_[0].ProduceExact(middle, last.StageLeft(), last.StageRight());
        last.Commit(middle);
    }
    last.ProduceExact(outputs, outLeft, outRight);
}

std::uint32_t RateConverter::Capture(std::uint32_t inputFrames, float* outLeft, float* outRight,
                                     std::uint32_t maxOutputs) {
    stages_[0].Commit(inputFrames);
    if (stageCount_ == 1) return stages_[0].ProduceAvailable(outLeft, outRight, maxOutputs);
    PolyphaseStage& first = stages_[0];
    PolyphaseStage& last = stages_[1];
    // What the first stage can make from its staged input, with a frame to spare.
    const std::uint64_t bound = (static_cast<std::uint64_t>(first.staged()) + 1) * first.phases() / first.step() + 2;
    // With 440 staged frames, 160 phases and a step of 147, bound is 441 x 160 / 147 + 2 = 482. If
    // the last stage cannot hold that many, room is halved until it fits.
    std::uint32_t room = static_cast<std::uint32_t>(bound);
    while (room > 0 && !last.MakeRoom(room)) room /= 2;
    // Commits the count really produced, which may be below room.
    if (room > 0) last.Commit(first.ProduceAvailable(last.StageLeft(), last.StageRight(), room));
    return last.ProduceAvailable(outLeft, outRight, maxOutputs);
}

}  // namespace quill::engine
