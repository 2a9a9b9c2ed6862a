// The device state's transitions: what each event does from every state, and two events
// that meet at the state end as if they had come one after the other.
#include <atomic>
#include <cstdint>

#include <gtest/gtest.h>

#include "driver/core/device_state.h"

namespace quill::driver {
namespace {

// Checks the state machine in two ways: a full table of events against starting states, then an
// update interrupted halfway. NextState gives the expected move for a value, and ApplyStateEvent
// carries it out on an atomic. The second test passes RacedState in place of the atomic, which
// lets another event in at the first exchange. kBelow and kAbove lie just outside the states 0 to
// 5, so the table also fixes what happens to values that are no state.
constexpr std::int32_t kBelow = -1, kAbove = 6;
constexpr std::int32_t kFrom[] = {kBelow, 0, 1, 2, 3, 4, 5, kAbove};

TEST(DeviceStateTest, EachEventMovesOnlyTheStatesItMay) {
    struct Case {
        StateEvent event;
        const char* name;
        // State v sits at index v + 1: in the row for D1 to D3, to[2] = 3 moves state 1 to 3, and
        // to[5] = 4 leaves state 4 alone.
        std::int32_t to[std::size(kFrom)];  // for each of kFrom
    };
    const Case cases[] = {
        {StateEvent::BringUpDone, "end of bring-up", {1, 1, 1, 2, 3, 1, 1, 1}},
        {StateEvent::SystemWorking, "system working", {2, 0, 1, 2, 2, 4, 5, 2}},
        {StateEvent::DevicePowerUp, "device power D0", {1, 0, 1, 1, 1, 4, 5, 1}},
        {StateEvent::DevicePowerDown, "device power D1 to D3", {3, 0, 3, 3, 3, 4, 5, 3}},
        {StateEvent::SurpriseRemoval, "surprise removal", {4, 0, 4, 4, 4, 4, 5, 4}},
        {StateEvent::Removal, "adapter destruction", {5, 0, 5, 5, 5, 5, 5, 5}},
    };
    for (const Case& c : cases) {
        for (std::size_t i = 0; i < std::size(kFrom); ++i) {
            SCOPED_TRACE(::testing::Message() << c.name << " from " << kFrom[i]);
            EXPECT_EQ(NextState(c.event, kFrom[i]), c.to[i]);
            std::atomic<std::int32_t> state{kFrom[i]};
            // The result tells whether the state moved: true for a removal from 1 to 5, false from
            // 0 or 5, which stay.
            EXPECT_EQ(ApplyStateEvent(state, c.event), c.to[i] != kFrom[i]);
            EXPECT_EQ(state.load(), c.to[i]);
        }
    }
}

// A state whose first exchange finds that another event came in after the value was read.
struct RacedState {
    std::atomic<std::int32_t> value;
    StateEvent intruder;
    bool raced = false;

    std::int32_t load() const { return value.load(); }
    // The intruder changes the value after the caller read it, so the first exchange fails, puts
    // the current value into `expected` and forces the caller to work out its move again. Later
    // calls go straight to the atomic.
    bool compare_exchange_weak(std::int32_t& expected, std::int32_t desired) {
        if (!raced) {
            raced = true;
            ApplyStateEvent(value, intruder);
        }
        return value.compare_exchange_weak(expected, desired);
    }
};

TEST(DeviceStateTest, AnEventThatComesInBetweenIsNeverWrittenOver) {
    struct Case {
        const char* name;
        std::int32_t from;
        StateEvent event, intruder;
        std::int32_t end;
    };
    const Case cases[] = {
        // The removed device would take new opens again.
        {"power-down meets a surprise removal", kStateRunning, StateEvent::DevicePowerDown, StateEvent::SurpriseRemoval,
         kStateSurpriseRemoved},
        {"power-up meets a surprise removal", kStatePoweredDown, StateEvent::DevicePowerUp, StateEvent::SurpriseRemoval,
         kStateSurpriseRemoved},
        {"a system resume meets a surprise removal", kStatePoweredDown, StateEvent::SystemWorking,
         StateEvent::SurpriseRemoval, kStateSurpriseRemoved},
        {"surprise removal meets the adapter's destruction", kStateRunning, StateEvent::SurpriseRemoval,
         StateEvent::Removal, kStateRemoved},
        {"a system resume meets the device's power-up", kStatePoweredDown, StateEvent::SystemWorking,
         StateEvent::DevicePowerUp, kStateRunning},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RacedState state{{c.from}, c.intruder};
        ApplyStateEvent(state, c.event);
        // Holds only if an exchange was tried, so a case must start from a state that its event
        // moves.
        EXPECT_TRUE(state.raced);
        EXPECT_EQ(state.load(), c.end);
        // In the last case power-up takes 3 to 1 and the system resume then leaves 1 alone; a move
        // based on the stale 3 would end at 2.
        EXPECT_EQ(state.load(), NextState(c.event, NextState(c.intruder, c.from))) << "as if one after the other";
    }
}

}  // namespace
}  // namespace quill::driver
