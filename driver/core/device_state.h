// DeviceState: where a device is in its life. Held as a plain 32-bit value because its
// transitions test ranges ("negative or greater than 5") that an enum would hide.
#pragma once

#include <atomic>
#include <cstdint>

namespace quill::driver {

inline constexpr std::int32_t kStateNotStarted = 0;
inline constexpr std::int32_t kStateRunning = 1;
inline constexpr std::int32_t kStateResuming = 2;
inline constexpr std::int32_t kStatePoweredDown = 3;
inline constexpr std::int32_t kStateSurpriseRemoved = 4;
inline constexpr std::int32_t kStateRemoved = 5;

// Running, resuming or powered down: the device can be opened and asked.
constexpr bool IsActiveState(std::int32_t s) { return s >= kStateRunning && s <= kStatePoweredDown; }

// What moves a device's state; each event leaves some states alone.
enum class StateEvent : std::uint8_t {
    BringUpDone,      // any but 1, 2, 3            -> Running
    SystemWorking,    // negative, 3, above 5       -> Resuming
    DevicePowerUp,    // negative, 2, 3, above 5    -> Running
    DevicePowerDown,  // any but 0, 3, 4, 5         -> PoweredDown
    SurpriseRemoval,  // any but 0, 4, 5            -> SurpriseRemoved
    Removal,          // any but 0, 5               -> Removed
};

// The state the event leads to from `from`: `from` itself where the event leaves it alone.
constexpr std::int32_t NextState(StateEvent event, std::int32_t from) {
    const bool unknown = from < kStateNotStarted || from > kStateRemoved;
    const bool gone = from == kStateSurpriseRemoved || from == kStateRemoved;
    switch (event) {
        case StateEvent::BringUpDone: return IsActiveState(from) ? from : kStateRunning;
        case StateEvent::SystemWorking: return unknown || from == kStatePoweredDown ? kStateResuming : from;
        case StateEvent::DevicePowerUp:
            return unknown || from == kStateResuming || from == kStatePoweredDown ? kStateRunning : from;
        case StateEvent::DevicePowerDown:
            return from == kStateNotStarted || from == kStatePoweredDown || gone ? from : kStatePoweredDown;
        case StateEvent::SurpriseRemoval: return from == kStateNotStarted || gone ? from : kStateSurpriseRemoved;
        case StateEvent::Removal: return from == kStateNotStarted ? from : kStateRemoved;
    }
    return from;
}

// Applies the event in one compare-exchange, decided on the value it replaces: events that
// race each other never write over one another's result (a power-down never turns "surprise
// removed" back into "powered down"). Returns whether the state changed. `State` is
// std::atomic<std::int32_t>; tests bring one that lets another event in at the exchange.
template <typename State>
bool ApplyStateEvent(State& state, StateEvent event) {
    std::int32_t from = state.load();
    for (;;) {
        const std::int32_t to = NextState(event, from);
        if (to == from) return false;
        if (state.compare_exchange_weak(from, to)) return true;
    }
}

}  // namespace quill::driver
