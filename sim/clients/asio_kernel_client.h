// A simulated ASIO host process that does, over the driver's control devices, what the ASIO
// driver does: discovery and open, the rate change, buffer creation (one stream block per
// device, mapped into the kernel), start, a buffer-switch thread that follows the period
// clock, then stop, unmap and close. It talks to the kernel only through the user-mode
// device calls made in its own process, and measures what a reader of the rings sees: the
// periods, the time stamps of the published position, the devices' period indices against
// each other, and ring positions that show a period the kernel published before its data
// was there (or that the reader came too late for).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/kernel/objects.h"
#include "platform/user/device_io.h"
#include "shared/shared_ring_header.h"

namespace quill::sim {
class Machine;
class Process;
}  // namespace quill::sim

namespace quill::clients {

struct AsioKernelOptions {
    std::vector<int> controlDevices = {1};  // control device numbers ("\\.\Quilldrv00N"); the first is the primary
    bool is32Bit = false;                   // a 32-bit host: 20-byte map record, sign-extended handles
    std::uint32_t rate = 0;                 // 0: the primary device's current rate
    double toneHz = 997.0;                  // the test signal written into the output rings
};

// A request the kernel refused: which one, on which control device, and the Win32 error.
struct AsioRequestFailure {
    std::string request;
    int controlDevice = 0;
    std::uint32_t error = 0;
};

struct AsioDeviceReport {
    int controlDevice = 0;
    bool opened = false, mapped = false, started = false, removed = false;
    std::uint32_t currentRate = 0;  // at discovery
    std::uint32_t sampleBytes = 0;
    std::uint32_t inputs = 0, outputs = 0;
    std::uint32_t inputLatency = 0, outputLatency = 0;  // frames
    std::uint64_t periods = 0;         // counted through the device's drvPeriod
    std::uint64_t indexJumps = 0;      // drvPeriod moved by more than one between two reads
    std::uint64_t inputUnderruns = 0;  // the period's input was not (wholly) written yet
    std::uint64_t inputOverruns = 0;   // the kernel had written over it before it was read
    std::uint64_t outputUnderruns = 0; // the kernel had read past where the period was written
    std::uint64_t stopStates = 0;      // times the kernel stopped this device's stream
    std::int32_t maxPeriodOffset = 0;  // largest |drvPeriod - published index| at a period
    bool sawFirstPeriod = false;
    std::uint32_t firstPeriodIndex = 0;  // drvPeriod when the first period was published
    std::uint32_t firstPosition = 0;     // the kernel's client position (spare word) then, frames
};

struct AsioKernelReport {
    std::vector<AsioRequestFailure> failures;  // every refused request, in order
    std::string stoppedBecause;                // why setup or the loop ended early; empty if it did not
    std::uint32_t rate = 0;                    // the ASIO rate in force
    std::uint32_t level = 0;                   // buffer level from the settings
    std::uint32_t bufferFrames = 0, bufferMinimum = 0, bufferMaximum = 0, bufferGranularity = 0;
    std::uint32_t extraLatency = 0;  // frames the output starts into the ring
    bool rateChanged = false;
    bool running = false;  // the period clock was started on every device
    std::uint64_t wakes = 0, emptyWakes = 0;  // period events, and those without a new period
    std::uint64_t periods = 0;                // published periods counted through the index
    std::uint64_t skippedPeriods = 0;         // the published index was more than one ahead of the reader
    std::uint64_t indexOutOfRange = 0;        // published indices above 63
    std::uint64_t positionFailures = 0;
    std::vector<double> jitterMs;  // |time stamp interval - ideal| per published period after the first
    bool sawFirstPeriod = false;
    std::uint32_t firstPeriodMs = 0;  // the time stamp of the first published period
    std::uint64_t notifications = 0;
    std::uint32_t notificationFlags = 0;  // every bit seen
    std::uint32_t hubDeviceCount = 0, hubRate = 0, hubBufferFrames = 0;  // ASIO_GET_CONTROL after mapping
    std::vector<AsioDeviceReport> devices;
};

class AsioKernelClient {
public:
    AsioKernelClient(sim::Machine& machine, AsioKernelOptions options);
    ~AsioKernelClient();
    AsioKernelClient(const AsioKernelClient&) = delete;
    AsioKernelClient& operator=(const AsioKernelClient&) = delete;

    // Creates the host process and starts its thread, which sets everything up and follows
    // the period clock until Stop.
    void Start();
    // Waits up to `ms` virtual milliseconds for the thread to end on its own; true if it did.
    bool WaitEnded(std::uint64_t ms);
    // Ends the period loop and waits until the thread has stopped, unmapped and closed.
    void Stop();
    // Complete once Stop returned.
    const AsioKernelReport& report() const { return report_; }

private:
    struct Slot;

    void Body();
    bool Discover();
    bool OpenSequence();
    bool ChangeRate(std::uint32_t rate);
    bool CreateBuffers();
    bool StartStreams();
    void PeriodLoop();
    void OnPeriodEvent();
    void CopyPeriod(Slot& slot);
    void WriteOutput(Slot& slot);
    void OnRemoval(Slot& slot);
    void StopStreams();
    void ReleaseBuffers();
    void CloseLink();

    bool Ask(Slot& slot, const char* name, std::uint32_t code, void* record, std::uint32_t bytes);
    bool AskHandle(user::Handle handle, int number, const char* name, std::uint32_t code, void* record,
                   std::uint32_t bytes);
    bool Fail(const std::string& why);
    std::uint32_t NowMs() const;
    std::uint64_t HandleField(kernel::Handle handle) const;

    sim::Machine& machine_;
    AsioKernelOptions options_;
    sim::Process* process_ = nullptr;
    kernel::Handle thread_ = 0, go_ = 0, stop_ = 0, notifyEvent_ = 0, periodEvent_ = 0;
    std::vector<Slot> slots_;
    AsioKernelReport report_;
    std::uint32_t sampleBytes_ = 2;
    std::uint64_t toneFrame_ = 0;
    bool havePosition_ = false;
    std::uint32_t lastIndex_ = 0, lastMs_ = 0;
};

}  // namespace quill::clients
