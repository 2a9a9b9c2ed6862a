// The MIDI port's streams. An output stream packetizes the bytes an application writes into
// the output pipe; an input stream has its own ring on the input pipe and reads from it.
// While a stream is open it holds the device's 1 ms timer-resolution reference, which its
// last release gives back together with its place on the pipe.
#pragma once

#include <cstdint>

#include "driver/engine/midi/midi_packetizer.h"
#include "platform/audio/miniport.h"
#include "platform/audio/unknown_object.h"

namespace quill::engine {
class MidiOutPipe;
class MidiInPipe;
class MidiInputStream;
}  // namespace quill::engine

namespace quill::driver::ports {

class MidiMiniport;

class MidiOutStream final : public audio::UnknownObject<MidiOutStream, audio::IMiniportMidiStream> {
public:
    // From non-paged pool tagged "PcNw", with one reference, open on the pipe; holds a
    // reference to the miniport. STATUS_UNSUCCESSFUL when the pipe has no room for another
    // stream.
    [[nodiscard]] static kernel::NtStatus Create(MidiOutStream** stream, audio::IUnknown* outer, MidiMiniport* miniport,
                                                 engine::MidiOutPipe* pipe);

    [[nodiscard]] kernel::NtStatus NonDelegatingQueryInterface(const audio::Guid& iid, void** object) override;

    [[nodiscard]] kernel::NtStatus SetFormat(const audio::KsDataFormat*) override { return kernel::STATUS_SUCCESS; }
    [[nodiscard]] kernel::NtStatus SetState(audio::KsState state) override;
    [[nodiscard]] kernel::NtStatus Read(void*, std::uint32_t, std::uint32_t*) override { return kernel::STATUS_UNSUCCESSFUL; }
    // Takes what the pipe accepts: *written is that count, and the port offers the rest again.
    // Nothing taken from a non-empty write is STATUS_UNSUCCESSFUL. DISPATCH_LEVEL or below.
    [[nodiscard]] kernel::NtStatus Write(const void* buffer, std::uint32_t bytes, std::uint32_t* written) override;

    audio::KsState state() const { return state_; }

private:
    friend class audio::UnknownObject<MidiOutStream, audio::IMiniportMidiStream>;
    MidiOutStream(audio::IUnknown* outer, MidiMiniport* miniport, engine::MidiOutPipe* pipe);
    ~MidiOutStream();

    MidiMiniport* const miniport_;
    engine::MidiOutPipe* const pipe_;
    bool open_ = false;
    std::uint32_t streamNumber_ = 0;
    engine::MidiPacketizer packetizer_;  // this stream's message state, used only inside Write
    audio::KsState state_ = audio::KsState::Stop;
};

class MidiInStream final : public audio::UnknownObject<MidiInStream, audio::IMiniportMidiStream> {
public:
    // As MidiOutStream::Create, on the input pipe with a ring of its own.
    [[nodiscard]] static kernel::NtStatus Create(MidiInStream** stream, audio::IUnknown* outer, MidiMiniport* miniport,
                                                 engine::MidiInPipe* pipe);

    [[nodiscard]] kernel::NtStatus NonDelegatingQueryInterface(const audio::Guid& iid, void** object) override;

    [[nodiscard]] kernel::NtStatus SetFormat(const audio::KsDataFormat*) override { return kernel::STATUS_SUCCESS; }
    // Run starts the ring receiving and stop ends it; acquire and pause leave it as it is.
    [[nodiscard]] kernel::NtStatus SetState(audio::KsState state) override;
    // Copies what the ring holds, up to bytes; an empty ring reads 0. DISPATCH_LEVEL or below.
    [[nodiscard]] kernel::NtStatus Read(void* buffer, std::uint32_t bytes, std::uint32_t* read) override;
    [[nodiscard]] kernel::NtStatus Write(const void*, std::uint32_t, std::uint32_t*) override { return kernel::STATUS_UNSUCCESSFUL; }

    audio::KsState state() const { return state_; }

private:
    friend class audio::UnknownObject<MidiInStream, audio::IMiniportMidiStream>;
    MidiInStream(audio::IUnknown* outer, MidiMiniport* miniport, engine::MidiInPipe* pipe);
    ~MidiInStream();
    // The input pipe's arrival notice, under its lock.
    static void OnBytesArrived(void* context);

    MidiMiniport* const miniport_;
    engine::MidiInPipe* const pipe_;
    engine::MidiInputStream* ring_ = nullptr;  // the pipe's stream, while open
    audio::KsState state_ = audio::KsState::Stop;
};

}  // namespace quill::driver::ports
