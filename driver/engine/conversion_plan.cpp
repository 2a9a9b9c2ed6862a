/*
 * Plans a conversion to or from the device rate as one or two filter stages and computes its
 * delay. Both rest on one table with a filter for each direction of a rate; a rate with a nonzero
 * via borrows the second filter from that intermediate rate's row. FilterDelay builds the same
 * plan and sums the delays of its stages.
 */
#include "driver/engine/conversion_plan.h"

#include "driver/engine/filter_table.h"

namespace quill::engine {
namespace {

struct RateFilters {
    std::uint32_t rate;
    FilterId render;    // rate -> 44100
    FilterId capture;   // 44100 -> rate
    std::uint32_t via;  // 0, or the intermediate rate of a two-stage path
};

constexpr RateFilters kRateFilters[] = {
    {32000, FilterId::Render32000, FilterId::Capture32000, 0},
    {44100, FilterId::Identity, FilterId::Identity, 0},
    {48000, FilterId::Render48000, FilterId::Capture48000, 0},
    {88200, FilterId::Render88200, FilterId::Capture88200, 0},
    {96000, FilterId::Render96000, FilterId::Capture48000, 0},  // same filter as 44100 -> 48000
    {176400, FilterId::Render176400, FilterId::Capture176400, 0},
    {192000, FilterId::Render192000, FilterId::Capture192000, 0},
    {352800, FilterId::Decimate4Wide, FilterId::Interpolate4Wide, 88200},
    {384000, FilterId::Decimate4Wide, FilterId::Interpolate4Wide, 96000},
};

const RateFilters* Find(std::uint32_t rate) {
    for (const RateFilters& r : kRateFilters)
        if (r.rate == rate) return &r;
    return nullptr;
}

}  // namespace

bool IsClientRate(std::uint32_t rate) { return Find(rate) != nullptr; }

bool LookupConversion(std::uint32_t from, std::uint32_t to, ConversionPlan* plan) {
    *plan = ConversionPlan{};
    const RateFilters* a = Find(from);
    const RateFilters* b = Find(to);
    // Equal rates pass whenever the table has them; 48000 to 96000 is refused, as neither side is
    // the device rate.
    if (a == nullptr || b == nullptr || (from != to && from != kDeviceStreamingRate && to != kDeviceStreamingRate))
        return false;
    if (from == to) {
        plan->stages[0] = {FilterId::Identity, from, to};
        return true;
    }
    if (to == kDeviceStreamingRate) {
        if (a->via == 0) {
            plan->stages[0] = {a->render, from, to};
        } else {
            plan->stageCount = 2;
            plan->stages[0] = {a->render, from, a->via};
            // Each via rate has a row whose own via is 0, so Find succeeds and two stages suffice:
            // 384000 goes to 96000, then to 44100.
            plan->stages[1] = {Find(a->via)->render, a->via, to};
        }
    } else {
        if (b->via == 0) {
            plan->stages[0] = {b->capture, from, to};
        } else {
            plan->stageCount = 2;
            // The mirrored order: 44100 to 352800 rises to 88200 first, then by four.
            plan->stages[0] = {Find(b->via)->capture, from, b->via};
            plan->stages[1] = {b->capture, b->via, to};
        }
    }
    return true;
}

std::uint32_t FilterDelay(std::uint32_t from, std::uint32_t to) {
    ConversionPlan plan;
    // The result can be ignored: a refused pair leaves the one-stage identity plan, whose delay is
    // then returned.
    LookupConversion(from, to, &plan);
    std::uint64_t delay = 0;
    for (std::uint32_t s = 0; s < plan.stageCount; ++s) {
        const FilterSpec& f = Filter(plan.stages[s].filter);
        const std::uint64_t stageDelay = static_cast<std::uint64_t>(f.taps - 1) / 2 / static_cast<std::uint64_t>(f.phases) + 1;
        // Frames at this stage's input rate, counted in frames at the conversion's input rate.
        const std::uint64_t rate = plan.stages[s].fromRate;
        const std::uint64_t first = plan.stages[0].fromRate;
        // Rounds up: in 44100 to 384000, 10 frames at the second stage's 96000 are 4.59 input
        // frames and count as 5.
        delay += (stageDelay * first + rate - 1) / rate;
    }
    return static_cast<std::uint32_t>(delay);
}

}  // namespace quill::engine
