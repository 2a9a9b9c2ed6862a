// The interfaces a driver's miniports and their streams implement, for the port class
// library's wave cyclic, topology and MIDI ports.
#pragma once

#include <cstdint>

#include "platform/audio/descriptors.h"
#include "platform/audio/portcls.h"
#include "platform/kernel/pool.h"

namespace quill::audio {

class IPortWaveCyclic;
class IPortTopology;
class IPortMidi;

// The non-delegating unknown of an object that may be aggregated: the object's public
// IUnknown forwards to its outer unknown, this one owns the reference count.
class INonDelegatingUnknown {
public:
    [[nodiscard]] virtual kernel::NtStatus NonDelegatingQueryInterface(const Guid& iid, void** object) = 0;
    virtual std::uint32_t NonDelegatingAddRef() = 0;
    virtual std::uint32_t NonDelegatingRelease() = 0;

protected:
    ~INonDelegatingUnknown() = default;
};

inline constexpr Guid IID_IServiceSink = {0x22C6AC64, 0x851B, 0x11D0, {0x9A, 0x7F, 0x00, 0xAA, 0x00, 0x38, 0xAC, 0xFE}};
inline constexpr Guid IID_IServiceGroup = {0x22C6AC65, 0x851B, 0x11D0, {0x9A, 0x7F, 0x00, 0xAA, 0x00, 0x38, 0xAC, 0xFE}};

// Someone who wants to hear when a service group is serviced.
class IServiceSink : public IUnknown {
public:
    virtual void RequestService() = 0;

protected:
    ~IServiceSink() = default;
};

// A set of sinks serviced together: a port's Notify services the group, which services
// every member.
class IServiceGroup : public IServiceSink {
public:
    [[nodiscard]] virtual kernel::NtStatus AddMember(IServiceSink* sink) = 0;
    virtual void RemoveMember(IServiceSink* sink) = 0;

protected:
    ~IServiceGroup() = default;
};

inline constexpr Guid IID_IMiniport = {0xB4C90A24, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};

class IMiniport : public IUnknown {
public:
    [[nodiscard]] virtual kernel::NtStatus GetDescription(const PcFilterDescriptor** description) = 0;
    // Finds a format in the intersection of a client's range and one of the pin's own;
    // with outputLength 0 reports the size it needs.
    [[nodiscard]] virtual kernel::NtStatus DataRangeIntersection(std::uint32_t pinId, const KsDataRange* clientRange,
                                                                 const KsDataRange* ownRange, std::uint32_t outputLength,
                                                                 void* result, std::uint32_t* resultLength) = 0;

protected:
    ~IMiniport() = default;
};

// --- Wave cyclic ---

inline constexpr Guid IID_IDmaChannel = {0x22C6AC60, 0x851B, 0x11D0, {0x9A, 0x7F, 0x00, 0xAA, 0x00, 0x38, 0xAC, 0xFE}};

// The cyclic buffer of a stream as the port reaches it.
class IDmaChannel : public IUnknown {
public:
    [[nodiscard]] virtual kernel::NtStatus AllocateBuffer(std::uint32_t bytes, std::uint64_t* physicalConstraint) = 0;
    virtual void FreeBuffer() = 0;
    virtual std::uint32_t TransferCount() = 0;
    virtual std::uint32_t MaximumBufferSize() = 0;
    virtual std::uint32_t AllocatedBufferSize() = 0;
    virtual std::uint32_t BufferSize() = 0;
    virtual void SetBufferSize(std::uint32_t bytes) = 0;
    virtual void* SystemAddress() = 0;
    virtual std::uint64_t PhysicalAddress() = 0;
    virtual void* GetAdapterObject() = 0;
    virtual void CopyTo(void* destination, const void* source, std::uint32_t bytes) = 0;
    virtual void CopyFrom(void* destination, const void* source, std::uint32_t bytes) = 0;

protected:
    ~IDmaChannel() = default;
};

inline constexpr Guid IID_IDrmAudioStream = {0x1915C967, 0x3299, 0x48CB, {0xA3, 0xE4, 0x69, 0xFD, 0x1D, 0x1B, 0x30, 0x6E}};

struct DrmRights {
    std::uint32_t copyProtect;
    std::uint32_t reserved;
    std::uint32_t digitalOutputDisable;
};

class IDrmAudioStream : public IUnknown {
public:
    [[nodiscard]] virtual kernel::NtStatus SetContentId(std::uint32_t contentId, const DrmRights* rights) = 0;

protected:
    ~IDrmAudioStream() = default;
};

inline constexpr Guid IID_IMiniportWaveCyclicStream = {0xB4C90A28, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};

class IMiniportWaveCyclicStream : public IUnknown {
public:
    [[nodiscard]] virtual kernel::NtStatus SetFormat(const KsDataFormat* format) = 0;
    // Returns the notification interval in milliseconds; *framingSize the bytes per interval.
    virtual std::uint32_t SetNotificationFreq(std::uint32_t intervalMs, std::uint32_t* framingSize) = 0;
    [[nodiscard]] virtual kernel::NtStatus SetState(KsState state) = 0;
    // Byte offset in the cyclic buffer. May be called at dispatch level.
    [[nodiscard]] virtual kernel::NtStatus GetPosition(std::uint32_t* position) = 0;
    // Bytes in, 100-ns units out.
    [[nodiscard]] virtual kernel::NtStatus NormalizePhysicalPosition(std::int64_t* position) = 0;
    virtual void Silence(void* buffer, std::uint32_t bytes) = 0;

protected:
    ~IMiniportWaveCyclicStream() = default;
};

inline constexpr Guid IID_IMiniportWaveCyclic = {0xB4C90A27, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};

class IMiniportWaveCyclic : public IMiniport {
public:
    [[nodiscard]] virtual kernel::NtStatus Init(IUnknown* adapter, ResourceList* resources, IPortWaveCyclic* port) = 0;
    // Creates a stream on a pin; on success returns the stream, its DMA channel and the
    // service group the port's notifications use, each with a reference.
    [[nodiscard]] virtual kernel::NtStatus NewStream(IMiniportWaveCyclicStream** stream, IUnknown* outer, kernel::PoolType pool,
                                                     std::uint32_t pin, bool capture, const KsDataFormat* format,
                                                     IDmaChannel** dmaChannel, IServiceGroup** serviceGroup) = 0;

protected:
    ~IMiniportWaveCyclic() = default;
};

// --- Topology ---

inline constexpr Guid IID_IMiniportTopology = {0xB4C90A31, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};

class IMiniportTopology : public IMiniport {
public:
    [[nodiscard]] virtual kernel::NtStatus Init(IUnknown* adapter, ResourceList* resources, IPortTopology* port) = 0;

protected:
    ~IMiniportTopology() = default;
};

// --- MIDI ---

inline constexpr Guid IID_IMiniportMidiStream = {0xB4C90A42, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};

class IMiniportMidiStream : public IUnknown {
public:
    [[nodiscard]] virtual kernel::NtStatus SetFormat(const KsDataFormat* format) = 0;
    [[nodiscard]] virtual kernel::NtStatus SetState(KsState state) = 0;
    [[nodiscard]] virtual kernel::NtStatus Read(void* buffer, std::uint32_t bytes, std::uint32_t* read) = 0;
    [[nodiscard]] virtual kernel::NtStatus Write(const void* buffer, std::uint32_t bytes, std::uint32_t* written) = 0;

protected:
    ~IMiniportMidiStream() = default;
};

inline constexpr Guid IID_IMiniportMidi = {0xB4C90A41, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};

class IMiniportMidi : public IMiniport {
public:
    [[nodiscard]] virtual kernel::NtStatus Init(IUnknown* adapter, ResourceList* resources, IPortMidi* port,
                                                IServiceGroup** serviceGroup) = 0;
    virtual void Service() = 0;
    [[nodiscard]] virtual kernel::NtStatus NewStream(IMiniportMidiStream** stream, IUnknown* outer, kernel::PoolType pool,
                                                     std::uint32_t pin, bool capture, const KsDataFormat* format,
                                                     IServiceGroup** serviceGroup) = 0;

protected:
    ~IMiniportMidi() = default;
};

}  // namespace quill::audio
