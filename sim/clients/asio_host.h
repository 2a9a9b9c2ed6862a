// A simulated ASIO host (a DAW) in its own process, 64-bit or 32-bit, that uses an ASIO
// driver the way music programs do: it lists the drivers registered under
// HKLM\SOFTWARE\ASIO, creates the chosen one through COM by its class identifier, asks it
// everything a DAW shows in its audio settings, optionally sets the sample rate, creates
// buffers for every channel and starts. In each buffer switch it writes a test signal to the
// outputs (impulses on output 0 for the round-trip measurement, a tone or a WAV file on the
// others) in the sample type the driver reported, reads the inputs, and checks the sample
// position and time stamp. A transport thread reads the position as a DAW's time display
// does. A reset request from the driver is answered as the options say: the host's control
// thread recreates the driver, or the request is only counted, or the process dies.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "asio/asio_contract.h"
#include "platform/kernel/objects.h"
#include "platform/user/critical_section.h"
#include "sim/clients/asio_stream_meter.h"

namespace quill::sim {
class Machine;
class Process;
}  // namespace quill::sim

namespace quill::clients {

// What the host does when the driver asks for a reset.
enum class AsioResetBehaviour {
    Recreate,  // stop, dispose, release, create the driver again and stream on
    Ignore,    // count it and stream on
    Die,       // the process is killed where it stands, without disposeBuffers
};

struct AsioHostOptions {
    bool is32Bit = false;
    std::string processName = "daw";
    std::string driverName;  // the ASIO key to use; empty: the first one listed
    bool stream = true;      // false: ask the driver, release it and end
    double sampleRate = 0;   // asked with canSampleRate / setSampleRate; 0: keep the driver's
    std::vector<double> probeRates;  // rates to ask canSampleRate about, for the report
    AsioResetBehaviour onReset = AsioResetBehaviour::Recreate;
    double toneHz = 997.0;
    std::vector<float> wav;  // played (looped) on the outputs after 0 instead of the tone
    AsioStreamMeterConfig meter;  // bufferFrames, rate and latencies are filled in by the host
    std::uint32_t recordFrames = 0;  // input frames of channels 0 and 1 kept for the caller
    bool transportThread = true;
};

struct RegisteredAsioDriver {
    std::string name;         // the key below HKLM\SOFTWARE\ASIO
    std::string clsid;        // its "CLSID" value
    std::string description;  // its "Description" value
    std::string server;       // HKCR\CLSID\{clsid}\InprocServer32, as this host's bitness sees it
};

struct AsioCallFailure {
    std::string call;
    asio::ASIOError result = 0;
    int instance = 0;
};

struct AsioChannelReport {
    bool isInput = false;
    asio::ASIOLong channel = 0;
    std::string name;
    asio::ASIOSampleType type = 0;
    bool activeBeforeBuffers = false;
    bool activeWithBuffers = false;
};

struct AsioClockReport {
    asio::ASIOLong index = 0;
    std::string name;
    bool current = false;
};

// What one driver instance answered.
struct AsioDriverProbe {
    asio::ASIOBool init = asio::ASIOFalse;
    std::string name;
    asio::ASIOLong version = 0;
    std::string errorMessage;
    asio::ASIOLong inputs = 0, outputs = 0;
    std::vector<AsioChannelReport> channels;
    asio::ASIOLong minSize = 0, maxSize = 0, preferredSize = 0, granularity = 0;
    asio::ASIOLong inputLatencyBefore = 0, outputLatencyBefore = 0;  // before createBuffers (at the rate asked)
    asio::ASIOLong inputLatency = 0, outputLatency = 0;              // with the buffers
    double rateBefore = 0, rate = 0;                                 // before / after setSampleRate
    asio::ASIOError setRateResult = asio::ASE_OK;
    bool rateAsked = false;
    std::vector<std::pair<double, asio::ASIOError>> canSampleRate;
    std::vector<AsioClockReport> clocks;
    asio::ASIOSampleType sampleType = 0;  // of output 0
    asio::ASIOLong bufferFrames = 0;      // the size the buffers were created with
    bool buffersCreated = false;
    bool started = false;
};

struct AsioHostReport {
    std::vector<RegisteredAsioDriver> drivers;
    std::string chosen;
    com::HRESULT createResult = 0;  // of the first CoCreateInstance
    std::vector<AsioCallFailure> failures;  // every refused call, in order
    std::string stoppedBecause;             // why setup or streaming ended early; empty if it did not
    std::vector<AsioDriverProbe> instances;  // one per driver created, the first at 0
    AsioStreamStats stream;                  // all instances together
    std::uint64_t resetRequests = 0;         // kAsioResetRequest messages
    std::uint64_t recreations = 0;           // driver instances made again after one
    std::uint64_t selectorQueries = 0, engineVersionQueries = 0, otherMessages = 0;
    std::uint64_t rateChangeCallbacks = 0, timeInfoCallbacks = 0;
    std::uint64_t transportPolls = 0, transportBackwards = 0, transportFailures = 0;
    bool killed = false;
    std::vector<float> recorded[2];  // inputs 0 and 1, at most recordFrames each

    bool streamed() const;  // some instance started
    // A start() the driver refused because it had asked for a reset, which the host answered
    // by making the driver again and streaming: the contract's way, not a failure.
    bool startAnsweredByReset(const AsioCallFailure& failure) const;
};

class AsioHost {
public:
    // The most hosts that can exist at once: the driver's callbacks carry no context, so each
    // host takes one of a fixed set of callback entry points.
    static constexpr int kMaxHosts = 8;

    AsioHost(sim::Machine& machine, AsioHostOptions options);
    ~AsioHost();
    AsioHost(const AsioHost&) = delete;
    AsioHost& operator=(const AsioHost&) = delete;

    // Creates the process and its control thread, which sets everything up and streams
    // until Stop (or ends by itself after a probe or a failure).
    void Start();
    // Waits up to `ms` virtual milliseconds until the first start() succeeded; false if it
    // did not (the host may have ended: see the report).
    bool WaitStreaming(std::uint64_t ms);
    // Waits up to `ms` virtual milliseconds for the control thread to end by itself.
    bool WaitEnded(std::uint64_t ms);
    // Asks the control thread to stop, dispose the buffers and release the driver, and waits
    // for the host's threads.
    void Stop();
    // Kills the process mid-stream, as a crashing program dies: no stop, no disposeBuffers,
    // no Release.
    void Kill();
    // The control thread has returned (after Stop, a failure, a probe or a death).
    bool Finished() const { return controlDone_.load(std::memory_order_acquire); }
    // The process was killed, from outside or by itself.
    bool Dead() const;
    // Periods the host has processed so far, over every driver instance; readable while it streams.
    std::uint64_t BufferSwitches() const { return switches_.load(std::memory_order_relaxed); }

    // Complete once Stop or Kill returned, or the control thread ended.
    const AsioHostReport& report() const { return report_; }
    sim::Process* process() const { return process_; }

    // The entry points of the callbacks (public only for the callback table).
    void OnBufferSwitch(asio::ASIOLong index, asio::ASIOBool directProcess);
    void OnSampleRateDidChange(asio::ASIOSampleRate rate);
    asio::ASIOLong OnAsioMessage(asio::ASIOLong selector, asio::ASIOLong value, void* message, double* opt);
    asio::ASIOTime* OnBufferSwitchTimeInfo(asio::ASIOTime* params, asio::ASIOLong index, asio::ASIOBool directProcess);

private:
    void ControlBody();
    void ControlSequence();
    void WaitFinished();
    void TransportBody();
    bool ListDrivers();
    bool CreateDriver();
    void ReleaseDriver();
    void Probe(AsioDriverProbe& probe);
    bool PrepareStream(AsioDriverProbe& probe);
    bool StartStream(AsioDriverProbe& probe);
    void EndStream();
    bool Recreate();
    void KeepMeasurements();
    void WriteOutputs(int half, int impulseIndex);
    void ReadInputs(int half);
    bool Check(const char* call, asio::ASIOError result);
    bool Fail(const std::string& why);

    sim::Machine& machine_;
    AsioHostOptions options_;
    int slot_ = -1;
    sim::Process* process_ = nullptr;
    kernel::Handle control_ = 0, transport_ = 0;
    kernel::Handle go_ = 0, stop_ = 0, reset_ = 0, streaming_ = 0, transportStop_ = 0;
    bool ended_ = false;
    std::atomic<bool> controlDone_{false};
    AsioHostReport report_;
    com::Guid clsid_{};

    // Guards driver_ against the transport thread while the control thread replaces it.
    user::CriticalSection driverLock_{};
    bool driverLockReady_ = false;
    asio::IASIO* driver_ = nullptr;
    int instance_ = -1;

    // The stream, written by the control thread while the driver is stopped and read by the
    // driver's thread during periods.
    asio::ASIOCallbacks callbacks_{};
    std::vector<asio::ASIOBufferInfo> buffers_;  // inputs, then outputs
    asio::ASIOLong inputCount_ = 0, outputCount_ = 0;
    asio::ASIOLong frames_ = 0;
    asio::ASIOSampleType inputType_ = 0, outputType_ = 0;
    double rate_ = 0;
    std::uint64_t toneFrame_ = 0;
    std::vector<float> scratch_;
    AsioStreamMeter* meter_ = nullptr;  // the running instance's
    std::vector<std::unique_ptr<AsioStreamMeter>> meters_;
    bool startAwaitsReset_ = false;  // start() was refused with a reset request
    // The driver's messages, counted on whichever thread it sends them from; the report gets
    // them when the control thread ends.
    std::atomic<std::uint64_t> resetRequests_{0}, selectorQueries_{0}, engineVersionQueries_{0}, otherMessages_{0};
    std::atomic<std::uint64_t> rateChangeCallbacks_{0}, timeInfoCallbacks_{0};
    std::atomic<std::uint64_t> switches_{0};
    std::int64_t lastTransportPosition_ = -1;
    int transportInstance_ = -1;
};

}  // namespace quill::clients
