/*
 * Keeps the wave ports registered at the rate the device runs at. Register brings up the ports and
 * their connections to the topology port; Reregister later moves them to another rate, but only
 * while no stream is active. Streams report themselves through Enter and Leave, and a rate refused
 * in the meantime stays in pendingRate_ until the last Leave applies it. The mutex registration_
 * covers a whole registration change, while the spin lock lock_ covers just the rates and the
 * count and is dropped before any port call. Initialize must come first, and the topology port
 * must exist before Register.
 */
#include "driver/ports/wave_set.h"

#include "driver/core/usb_device.h"
#include "driver/engine/stream_engine.h"
#include "driver/ports/wave_miniport.h"
#include "platform/kernel/contracts.h"
#include "platform/kernel/trace.h"

namespace quill::driver::ports {

using namespace kernel;

namespace {

// "<prefix><number>-<index>" into a table entry of kNameChars characters.
void FormatName(char16_t* out, const char* prefix, std::uint32_t number, std::uint32_t index) {
    // For example, prefix "WaveOut", number 1 and index 1 give "WaveOut1-1".
    std::uint32_t n = 0;
    auto put = [&](char16_t c) {
        // One place is kept for the terminator, so a name that is too long is cut instead of
        // running into the next table entry.
        if (n + 1 < kNameChars) out[n++] = c;
    };
    // Digits come out lowest first and are then put in reverse. Ten places hold the largest 32-bit
    // value, and the do loop makes 0 print as one digit.
    auto putNumber = [&](std::uint32_t v) {
        char16_t digits[10];
        std::uint32_t d = 0;
        do {
            digits[d++] = static_cast<char16_t>(u'0' + v % 10);
            v /= 10;
        } while (v != 0 && d < 10);
        while (d > 0) put(digits[--d]);
    };
    for (const char* p = prefix; *p != 0; ++p) put(static_cast<char16_t>(*p));
    putNumber(number);
    put(u'-');
    putNumber(index);
    out[n] = 0;
}

}  // namespace

// --- Subdevice record ---

NtStatus WaveSubdevice::CreateMiniport(PoolType, audio::IUnknown** created) {
    return WaveMiniport::Create(created, nullptr);
}

// The casts are not checked at run time, so the object must be a WaveMiniport. The pointer kept
// here holds no reference and is good only as long as the port keeps the miniport alive.
void WaveSubdevice::LinkMiniport(audio::IUnknown* unknown) {
    auto* wave = static_cast<WaveMiniport*>(static_cast<audio::IMiniportWaveCyclic*>(unknown));
    wave->Link(this);
    liveMiniport = wave;
}

// --- Set ---

void WaveSet::Initialize(StreamEngine* engine, TopologyRecord* topology) {
    engine_ = engine;
    topology_ = topology;
    lock_.Initialize();
    registration_.Initialize();
    // One stereo render subdevice (kind 1) and one stereo capture subdevice (kind 2). Both stream
    // records of each are initialized below, the unused direction with 0 channels.
    static constexpr WaveDescriptor kDescriptors[kWaveSubdeviceCount] = {{1, 0, 0, 2, 0}, {2, 0, 0, 0, 2}};
    for (std::uint32_t i = 0; i < kWaveSubdeviceCount; ++i) {
        WaveSubdevice& s = subdevices[i];
        s.set = this;
        s.engine = engine;
        s.descriptor = kDescriptors[i];
        s.index = 0;
        s.records[0].Initialize(this, engine, true, s.descriptor.renderChannels);
        s.records[1].Initialize(this, engine, false, s.descriptor.captureChannels);
    }
    for (std::uint32_t i = 0; i < kNameTableSize; ++i) {
        FormatName(renderNames[i], "WaveOut", 1, i + 1);
        FormatName(captureNames[i], "WaveIn", 1, i + 1);
        FormatName(duplexNames[i], "Wave", 1, i + 1);
    }
    // Each subdevice takes the next free name of its kind's table.
    std::uint32_t used[3] = {};
    for (WaveSubdevice& s : subdevices) {
        const std::uint32_t kind = s.descriptor.kind;
        const std::uint32_t table = HasRender(kind) && HasCapture(kind) ? 2 : HasRender(kind) ? 0 : 1;
        char16_t(*names)[kNameChars] = table == 0 ? renderNames : table == 1 ? captureNames : duplexNames;
        // Past the end of a table the last name is shared instead of reading beyond it. With the
        // two descriptors above both subdevices get slot 0, since each is the first of its kind:
        // "WaveOut1-1" and "WaveIn1-1".
        const std::uint32_t slot = used[table] < kNameTableSize ? used[table] : kNameTableSize - 1;
        s.index = slot;  // its number within its kind: the pin it takes within a rate's entry
        s.name = names[slot];
        ++used[table];
    }
}

// A failed port does not stop the others from being tried; the caller gets the status of the last
// failure. With onlyMissing, ports that are still registered are left untouched.
NtStatus WaveSet::RegisterWaves(std::uint32_t rate, bool onlyMissing) {
    NtStatus result = STATUS_SUCCESS;
    for (WaveSubdevice& s : subdevices) {
        if (onlyMissing && s.portUnknown != nullptr) continue;
        s.waveRate = rate;
        const NtStatus status =
            RegisterSubdevice(s, device_, nullptr, s.name, audio::CLSID_PortWaveCyclic, adapter_, true);
        if (!NtSuccess(status)) {
            QUILL_TRACE(Error, Ports, "dev%u: wave subdevice %u (kind 0x%X) registration failed: 0x%08X", instance_,
                        static_cast<unsigned>(&s - subdevices), s.descriptor.kind, static_cast<unsigned>(status));
            // The miniport may have been linked before the registration failed. Without this,
            // Reregister would set the rate through a pointer that nothing keeps alive.
            s.liveMiniport = nullptr;
            result = status;
        }
    }
    return result;
}

NtStatus WaveSet::Register(DeviceObject* device, Irp*, audio::IUnknown* adapter, std::uint16_t instance,
                           std::uint32_t rate) {
    QUILL_IRQL_MAX(kernel::PASSIVE_LEVEL);
    // The connections need a topology port at the other end, so the topology has to be registered
    // first.
    if (topology_ == nullptr || topology_->portUnknown == nullptr) return STATUS_INVALID_DEVICE_STATE;
    MutexHold hold(registration_);
    device_ = device;
    adapter_ = adapter;
    instance_ = instance;
    // At the rate without wave ports they stay away from the start; a later change to
    // another rate brings them.
    if (rate != kRateWithoutWavePorts) {
        const NtStatus status = RegisterWaves(rate, false);
        if (!NtSuccess(status)) return status;
    }
    {
        SpinLockGuard guard(lock_);
        // Both rates start equal, so the last Leave finds nothing pending until another rate is
        // asked for.
        waveRate_ = rate;
        pendingRate_ = rate;
    }
    // Without their connections the ports still stream; only the routing view lacks them.
    const NtStatus connections = RegisterConnections(rate);
    if (!NtSuccess(connections))
        QUILL_TRACE(Error, Ports, "dev%u: physical connections at %u Hz failed: 0x%08X", instance_, rate,
                    static_cast<unsigned>(connections));
    // The engine sees this side only now, after the ports and rates are in place.
    setUp_ = true;
    engine_->systemAudio = this;
    return STATUS_SUCCESS;
}

void WaveSet::TearDown() {
    QUILL_IRQL_MAX(kernel::PASSIVE_LEVEL);
    // The engine link is cut before the ports are let go, and only if it still points here. The
    // null test allows a teardown without Initialize.
    if (engine_ != nullptr && engine_->systemAudio == this) engine_->systemAudio = nullptr;
    setUp_ = false;
    for (WaveSubdevice& s : subdevices) s.ReleasePortUnknown();
    // A null device makes any later Reregister return early.
    device_ = nullptr;
}

// Render data flows from the wave port to the topology, capture data the other way, which is why
// the two calls swap their ends. Subdevices without a port are skipped, so at the rate without
// wave ports this succeeds without connecting anything. Of several failures the last is returned.
NtStatus WaveSet::RegisterConnections(std::uint32_t rate) {
    audio::IUnknown* topologyPort = topology_->PortUnknown();
    if (topologyPort == nullptr) return STATUS_INVALID_DEVICE_STATE;
    NtStatus result = STATUS_SUCCESS;
    for (WaveSubdevice& s : subdevices) {
        audio::IUnknown* wavePort = s.PortUnknown();
        if (wavePort == nullptr) continue;
        const std::uint32_t kind = s.descriptor.kind;
        if (HasRender(kind)) {
            const NtStatus status = audio::PcRegisterPhysicalConnection(device_, wavePort, 0, topologyPort,
                                                                        topology_->RenderPinFor(rate, s.index));
            if (!NtSuccess(status)) result = status;
        }
        if (HasCapture(kind)) {
            // The capture pin is 3 on a filter that also renders and 1 on a capture-only filter;
            // UnregisterConnections must use the same numbers.
            const std::uint32_t wavePin = HasRender(kind) ? 3 : 1;
            const NtStatus status = audio::PcRegisterPhysicalConnection(
                device_, topologyPort, topology_->CapturePinFor(rate, s.index), wavePort, wavePin);
            if (!NtSuccess(status)) result = status;
        }
    }
    return result;
}

// The rate must be the one the connections were made at, because the topology pins are looked up
// by it. It has to run before the topology is rebuilt and while the ports still exist.
void WaveSet::UnregisterConnections(std::uint32_t rate) {
    audio::IUnknown* topologyPort = topology_->PortUnknown();
    if (topologyPort == nullptr) return;
    void* found = nullptr;
    if (!NtSuccess(topologyPort->QueryInterface(audio::IID_IUnregisterPhysicalConnection, &found))) return;
    auto* unregister = static_cast<audio::IUnregisterPhysicalConnection*>(found);
    for (WaveSubdevice& s : subdevices) {
        audio::IUnknown* wavePort = s.PortUnknown();
        if (wavePort == nullptr) continue;
        const std::uint32_t kind = s.descriptor.kind;
        // Best effort: a connection that is already gone needs nothing more.
        if (HasRender(kind))
            (void)unregister->UnregisterPhysicalConnection(device_, wavePort, 0, topologyPort,
                                                           topology_->RenderPinFor(rate, s.index));
        if (HasCapture(kind))
            (void)unregister->UnregisterPhysicalConnection(device_, topologyPort,
                                                           topology_->CapturePinFor(rate, s.index), wavePort,
                                                           HasRender(kind) ? 3 : 1);
    }
    // Gives back the reference that QueryInterface took.
    unregister->Release();
}

void WaveSet::RebuildTopology() {
    std::uint32_t rates[kMaxRates];
    const std::uint32_t count = engine_->rates.SupportedRates(rates);
    topology_->Rebuild(rates, count);
}

bool WaveSet::FsSyncOff() {
    const DeviceProfile* profile = engine_->format().profile;
    return profile != nullptr && profile->current.fsSyncOff != 0;
}

// Refusal is not an error: the rate stays pending and the ports stay as they are. For example,
// with a stream active at 48000 Hz a call for 96000 only records it, and the last Leave calls
// again with 96000.
void WaveSet::Reregister(std::uint32_t rate, bool userChange) {
    QUILL_IRQL_MAX(kernel::PASSIVE_LEVEL);
    MutexHold hold(registration_);
    std::uint32_t from = 0;
    {
        SpinLockGuard guard(lock_);
        // Recorded before the tests below, so that a refused change is remembered. The guard must
        // end before Busy, which takes the same spin lock.
        pendingRate_ = rate;
        from = waveRate_;
    }
    if (device_ == nullptr || rate == from || Busy() || (FsSyncOff() && !userChange)) {
        QUILL_TRACE(Verbose, Ports, "dev%u: wave ports stay at %u Hz, %u Hz pending", instance_, from, rate);
        return;
    }
    QUILL_TRACE(Info, Ports, "dev%u: wave ports move from %u Hz to %u Hz", instance_, from, rate);

    // The connections go first, while the topology still has the pins of the old rate.
    UnregisterConnections(from);
    if (!NtSuccess(topology_->Unregister(device_))) {
        QUILL_TRACE(Warning, Ports, "dev%u: topology cannot be unregistered: the %u Hz registration stays", instance_,
                    from);
        return;  // an older system: the old registration stays
    }
    if (rate == kRateWithoutWavePorts)
        for (WaveSubdevice& s : subdevices) {
            // Wave ports are removed only for the rate that has none. Between two other rates they
            // stay registered and are merely told the new rate further down.
            if (NtSuccess(s.Unregister(device_))) s.liveMiniport = nullptr;
        }
    RebuildTopology();
    const NtStatus topology =
        RegisterSubdevice(*topology_, device_, nullptr, u"Topology", audio::CLSID_PortTopology, adapter_, true);
    if (!NtSuccess(topology))
        QUILL_TRACE(Error, Ports, "dev%u: topology registration at %u Hz failed: 0x%08X", instance_, rate,
                    static_cast<unsigned>(topology));
    // Each port that fails is traced there and stays away.
    if (from == kRateWithoutWavePorts && rate != kRateWithoutWavePorts) (void)RegisterWaves(rate, true);
    for (WaveSubdevice& s : subdevices) {
        s.waveRate = rate;
        if (s.liveMiniport != nullptr) s.liveMiniport->SetCurrentRate(rate);
    }
    const NtStatus connections = RegisterConnections(rate);
    if (!NtSuccess(connections)) {
        QUILL_TRACE(Error, Ports, "dev%u: physical connections at %u Hz failed: 0x%08X", instance_, rate,
                    static_cast<unsigned>(connections));
        return;
    }
    // Reached only once the connections stand. After a failure waveRate_ keeps the old value, so
    // SwitchRate reports false and the same rate can be tried again.
    SpinLockGuard guard(lock_);
    waveRate_ = rate;
}

// The first stream sets the running rate; later ones only add to the count.
void WaveSet::Enter(std::uint32_t rate) {
    SpinLockGuard guard(lock_);
    if (activeCount_ == 0) runningRate_ = rate;
    ++activeCount_;
}

void WaveSet::Leave() {
    std::uint32_t apply = 0;
    {
        SpinLockGuard guard(lock_);
        // A Leave without a matching Enter is ignored, as the unsigned count would otherwise wrap.
        if (activeCount_ == 0) return;
        // Compares the count before the decrement, so 1 means the last stream has just left.
        if (activeCount_-- == 1) {
            runningRate_ = 0;
            if (pendingRate_ != 0 && pendingRate_ != waveRate_) apply = pendingRate_;
        }
    }
    // At passive level, outside the lock: the change that waited for the last stream.
    if (apply != 0) Reregister(apply, false);
}

// With several streams the running rate belongs to all of them, so it is left alone.
void WaveSet::Rerate(std::uint32_t rate) {
    SpinLockGuard guard(lock_);
    if (activeCount_ == 1) runningRate_ = rate;
}

std::uint32_t WaveSet::ActiveCount() {
    SpinLockGuard guard(lock_);
    return activeCount_;
}

bool WaveSet::Busy() {
    SpinLockGuard guard(lock_);
    return activeCount_ > 0 || secondCount > 0;
}

std::uint32_t WaveSet::RunningRate() {
    SpinLockGuard guard(lock_);
    return runningRate_;
}

std::uint32_t WaveSet::PendingRate() {
    SpinLockGuard guard(lock_);
    return pendingRate_;
}

std::uint32_t WaveSet::CurrentRate() {
    SpinLockGuard guard(lock_);
    return waveRate_;
}

// Only notes the wish; no port moves until the last stream leaves or Reregister is called.
void WaveSet::SetRequestedRate(std::uint32_t rate) {
    SpinLockGuard guard(lock_);
    pendingRate_ = rate;
}

// Success is read from the registered rate, since Reregister returns nothing. A rate already in
// force counts as success; with a stream active the answer is false and the rate stays pending.
bool WaveSet::SwitchRate(std::uint32_t rate) {
    Reregister(rate, true);
    return CurrentRate() == rate;
}

}  // namespace quill::driver::ports
