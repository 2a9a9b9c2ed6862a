// The simulated port objects (wave cyclic, topology, MIDI), their service groups and the
// open pins of wave and MIDI ports. Internal to the simulated audio stack.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/audio/port.h"
#include "platform/sim/audio/audio_stack.h"

namespace quill::sim::audio {

using namespace quill::audio;

// Asks a port object for the simulation behind it.
inline constexpr Guid IID_SimPort = {0x51A0C0DE, 0x0001, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x01}};

enum class PortKind { WaveCyclic, Topology, Midi };

class SimPort final : public IPortWaveCyclic,
                      public IPortTopology,
                      public IPortMidi,
                      public IUnregisterSubdevice,
                      public IUnregisterPhysicalConnection {
public:
    explicit SimPort(PortKind kind) : kind_(kind) {}

    kernel::NtStatus QueryInterface(const Guid& iid, void** object) override;
    std::uint32_t AddRef() override { return refs_.fetch_add(1) + 1; }
    std::uint32_t Release() override;

    kernel::NtStatus Init(kernel::DeviceObject* device, kernel::Irp* irp, IUnknown* miniport, IUnknown* adapter,
                          ResourceList* resources) override;
    void Notify(IServiceGroup* serviceGroup) override;
    void RegisterServiceGroup(IServiceGroup* serviceGroup) override;
    kernel::NtStatus UnregisterSubdevice(kernel::DeviceObject* device, IUnknown* subdevice) override;
    kernel::NtStatus UnregisterPhysicalConnection(kernel::DeviceObject* device, IUnknown* fromPort,
                                                  std::uint32_t fromPin, IUnknown* toPort,
                                                  std::uint32_t toPin) override;

    PortKind kind() const { return kind_; }
    IUnknown* unknown() { return static_cast<IPortWaveCyclic*>(this); }
    // The bound miniport (no reference), or nullptr before Init and after Disconnect.
    IMiniport* miniport();
    IMiniportWaveCyclic* waveMiniport();
    IMiniportMidi* midiMiniport();
    // Lets go of the miniport, which breaks the reference cycle port <-> miniport once the
    // subdevice is no longer registered.
    void Disconnect();
    std::uint64_t notifications() const { return notifications_.load(); }

private:
    ~SimPort() = default;

    const PortKind kind_;
    std::atomic<std::uint32_t> refs_{1};
    std::mutex lock_;
    IUnknown* miniportUnknown_ = nullptr;
    IMiniport* miniport_ = nullptr;
    IMiniportWaveCyclic* wave_ = nullptr;
    IMiniportMidi* midi_ = nullptr;
    IServiceGroup* midiGroup_ = nullptr;
    std::atomic<std::uint64_t> notifications_{0};
};

SimPort* SimPortOf(IUnknown* unknown);

class SimServiceGroup final : public IServiceGroup {
public:
    kernel::NtStatus QueryInterface(const Guid& iid, void** object) override;
    std::uint32_t AddRef() override { return refs_.fetch_add(1) + 1; }
    std::uint32_t Release() override;
    void RequestService() override;
    kernel::NtStatus AddMember(IServiceSink* sink) override;
    void RemoveMember(IServiceSink* sink) override;

private:
    std::atomic<std::uint32_t> refs_{1};
    std::mutex lock_;
    std::vector<IServiceSink*> members_;
};

// The port's service of a MIDI capture stream, deferred as the system's own service runs
// in a deferred call: a notification only queues the service on the scheduler, and the
// service then reads everything the stream has, stamping each chunk with the time it was
// read.
class MidiInputService : public std::enable_shared_from_this<MidiInputService> {
public:
    explicit MidiInputService(IMiniportMidiStream* stream) : stream_(stream) {}

    // Any IRQL, any driver lock held: queues one service unless one is already queued.
    void requestService();
    // After this returns no service touches the stream again (a running one has finished).
    void detach();
    std::vector<MidiChunk> received();
    std::uint64_t receivedBytes();  // what received() holds, without copying it

private:
    void service();

    std::mutex serviceLock_;  // held across Read; serialises service with detach
    IMiniportMidiStream* stream_;  // guarded by serviceLock_; nullptr once detached
    std::mutex lock_;
    bool queued_ = false;            // guarded by lock_
    std::vector<MidiChunk> chunks_;  // guarded by lock_
    std::uint64_t receivedBytes_ = 0;  // guarded by lock_
};

// An open pin of a wave or MIDI port: the miniport's stream, a wave stream's DMA channel,
// and the service group the stream came with.
class SimPin final : public IServiceSink {
public:
    kernel::NtStatus QueryInterface(const Guid& iid, void** object) override;
    std::uint32_t AddRef() override { return 1; }  // lives exactly as long as the open pin
    std::uint32_t Release() override { return 1; }
    void RequestService() override {
        ++notifications;
        if (midiInput) midiInput->requestService();
    }

    SimPort* port = nullptr;  // referenced
    std::string subdevice;
    std::uint32_t pinId = 0;
    bool capture = false;
    IMiniportWaveCyclicStream* stream = nullptr;
    IDmaChannel* dma = nullptr;
    IMiniportMidiStream* midiStream = nullptr;
    std::shared_ptr<MidiInputService> midiInput;  // MIDI capture pins only
    IServiceGroup* group = nullptr;
    std::atomic<std::uint64_t> notifications{0};
};

}  // namespace quill::sim::audio
