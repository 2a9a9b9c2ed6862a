// The engine's seams to what lies around it: the isochronous streaming machinery it starts
// and stops, the system-audio side (kernel wave ports) whose rate follows the device, and
// the ASIO client. Each is implemented by its subsystem; until one exists, the engine runs
// without it (no machinery: nothing streams; no side: no wave stream; no client: detached).
#pragma once

#include <cstdint>

#include "platform/kernel/status.h"

namespace quill::driver {

struct StreamEngine;

class StreamingMachinery {
public:
    // Prepares the transfers, selects the client-side rate's alternate settings and runs
    // the pre-roll. A stream that halts during the pre-roll still counts as started.
    [[nodiscard]] virtual kernel::NtStatus StartStreaming(StreamEngine& engine) = 0;
    // Cancels and drains every transfer, returns the interfaces to setting 0.
    virtual void StopStreaming(StreamEngine& engine) = 0;
    // Frees what start-device allocated (the transfer buffers), at teardown.
    virtual void Release(StreamEngine& engine) = 0;

protected:
    ~StreamingMachinery() = default;
};

class SystemAudioSide {
public:
    // Kernel wave streams that are running, read under the side's own lock.
    virtual std::uint32_t ActiveStreams() = 0;
    virtual bool IsSetUp() = 0;
    virtual std::uint32_t CurrentRate() = 0;
    virtual void SetRequestedRate(std::uint32_t rate) = 0;
    // Switches the wave ports to the rate; false leaves them at their old rate.
    virtual bool SwitchRate(std::uint32_t rate) = 0;

protected:
    ~SystemAudioSide() = default;
};

class AsioClientLink {
public:
    // Attached to the engine: streaming after the ASIO start request.
    virtual bool Attached() = 0;
    virtual std::uint32_t Rate() = 0;
    // Raises the client's "sample rate changed" notification.
    virtual void NotifyRateChanged() = 0;
    // The device's stream broke off (a transfer failed, or streaming stopped): a waiting or
    // running client falls back and rejoins once the stream runs again. Under the stream
    // lock, so that it never falls inside a completion's step.
    virtual void StreamInterrupted() {}
    // Engine teardown at removal: the client stops, lets its shared block go and tells the
    // ASIO driver. PASSIVE_LEVEL, after the worker has ended.
    virtual void DeviceRemoved() {}

protected:
    ~AsioClientLink() = default;
};

}  // namespace quill::driver
