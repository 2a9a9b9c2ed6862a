// The MIDI subdevice: the record that registers the device's MIDI port under "Midi1-1" and
// hands the miniport the pipes it serves.
#pragma once

#include <cstdint>

#include "driver/ports/subdevice_record.h"

namespace quill::engine {
class MidiOutPipe;
class MidiInPipe;
}  // namespace quill::engine

namespace quill::driver {
struct StreamEngine;
}

namespace quill::driver::ports {

inline constexpr std::uint32_t kMidiNameCount = 16;
inline constexpr std::uint32_t kMidiNameChars = 20;

class MidiSubdeviceRecord final : public SubdeviceRecord {
public:
    [[nodiscard]] kernel::NtStatus CreateMiniport(kernel::PoolType pool, audio::IUnknown** miniport) override;
    void LinkMiniport(audio::IUnknown* miniport) override;

    engine::MidiOutPipe* out = nullptr;  // nullptr: the device has no MIDI output
    engine::MidiInPipe* in = nullptr;    // nullptr: the device has no MIDI input
    StreamEngine* engine = nullptr;      // holds the timer-resolution count shared with wave streams

    // "MidiOut1-n", "MidiIn1-n" and "Midi1-n" for n = 1..16, filled at registration.
    char16_t outNames[kMidiNameCount][kMidiNameChars] = {};
    char16_t inNames[kMidiNameCount][kMidiNameChars] = {};
    char16_t portNames[kMidiNameCount][kMidiNameChars] = {};
};

// Fills the name tables and registers the MIDI port under the first port name. PASSIVE_LEVEL,
// at bring-up under the configuration lock; the record's pipes and engine are set by then.
[[nodiscard]] kernel::NtStatus RegisterMidiSubdevice(MidiSubdeviceRecord& record, kernel::DeviceObject* device, kernel::Irp* irp,
                                                     audio::IUnknown* adapter);

}  // namespace quill::driver::ports
