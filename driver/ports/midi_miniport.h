// MidiMiniport: the miniport of the device's MIDI port. It describes the filter for the pipes
// the device has, creates the output and input streams on them, and owns the service group
// through which received bytes make the port read.
#pragma once

#include <cstdint>

#include "platform/audio/port.h"
#include "platform/audio/unknown_object.h"

namespace quill::engine {
class MidiOutPipe;
class MidiInPipe;
}  // namespace quill::engine

namespace quill::driver {
struct StreamEngine;
}

namespace quill::driver::ports {

class MidiSubdeviceRecord;

class MidiMiniport final : public audio::UnknownObject<MidiMiniport, audio::IMiniportMidi> {
public:
    // From non-paged pool tagged "PcCr", with one reference.
    [[nodiscard]] static kernel::NtStatus Create(audio::IUnknown** miniport, audio::IUnknown* outer);

    [[nodiscard]] kernel::NtStatus NonDelegatingQueryInterface(const audio::Guid& iid, void** object) override;

    [[nodiscard]] kernel::NtStatus GetDescription(const audio::PcFilterDescriptor** description) override;
    // The port class library intersects the fixed ranges itself.
    [[nodiscard]] kernel::NtStatus DataRangeIntersection(std::uint32_t, const audio::KsDataRange*, const audio::KsDataRange*,
                                                         std::uint32_t, void*, std::uint32_t*) override {
        return kernel::STATUS_NOT_IMPLEMENTED;
    }
    [[nodiscard]] kernel::NtStatus Init(audio::IUnknown* adapter, audio::ResourceList* resources, audio::IPortMidi* port,
                                        audio::IServiceGroup** serviceGroup) override;
    // Received bytes are read by the port through the streams; nothing is left to service.
    void Service() override {}
    [[nodiscard]] kernel::NtStatus NewStream(audio::IMiniportMidiStream** stream, audio::IUnknown* outer, kernel::PoolType pool,
                                             std::uint32_t pin, bool capture, const audio::KsDataFormat* format,
                                             audio::IServiceGroup** serviceGroup) override;

    // The record links the miniport before Init; the miniport copies the pipes and the engine.
    void Link(const MidiSubdeviceRecord* record);

    // An input stream received bytes: the port reads them when it services the group.
    // DISPATCH_LEVEL or below.
    void NotifyPort();
    StreamEngine* engine() const { return engine_; }

private:
    friend class audio::UnknownObject<MidiMiniport, audio::IMiniportMidi>;
    explicit MidiMiniport(audio::IUnknown* outer) : UnknownObject(outer) {}
    ~MidiMiniport();

    engine::MidiOutPipe* out_ = nullptr;
    engine::MidiInPipe* in_ = nullptr;
    StreamEngine* engine_ = nullptr;
    // Set by Init and kept until the last release; streams hold the miniport.
    audio::IPortMidi* port_ = nullptr;
    audio::IServiceGroup* serviceGroup_ = nullptr;
    audio::IUnknown* adapterCommon_ = nullptr;
};

}  // namespace quill::driver::ports
