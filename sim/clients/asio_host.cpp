/*
 * Runs a simulated music program against an ASIO driver and gathers what happened into one report.
 * A control thread owns the driver's life: it lists, creates, probes, prepares and starts it, then
 * waits for a stop or a reset request. The driver calls back through a global slot table, and each
 * period goes through the meter, then the input reading, then the output writing. A transport
 * thread polls the position meanwhile, sharing the driver pointer with the control thread under a
 * lock. Start comes first, and Stop or Kill ends the run.
 */
#include "sim/clients/asio_host.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <numbers>
#include <utility>

#include "platform/com/activation.h"
#include "platform/com/guid_text.h"
#include "platform/sim/hex_code.h"
#include "platform/sim/machine.h"
#include "platform/user/registry.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace quill::clients {

using namespace asio;

namespace {

// A driver that keeps asking for a reset would otherwise be recreated for ever.
constexpr std::uint64_t kMostRecreations = 16;
constexpr std::uint32_t kTransportPollMs = 20;
// Applied to inputs and outputs separately, so one createBuffers call asks for at most 1024
// channels.
constexpr std::size_t kMostChannels = 512;
constexpr int kMostUnwindMs = 10'000;

// The host each callback entry point serves.
std::atomic<AsioHost*> gHosts[AsioHost::kMaxHosts];

// The slot number is part of the function itself, which is how a callback without a context
// argument finds its host. Once the destructor has emptied the slot, a late call does nothing
// here, and the entries that return a value answer 0 or null.
template <std::size_t N>
void QUILL_ASIO_CALLBACK BufferSwitchEntry(ASIOLong index, ASIOBool directProcess) {
    if (AsioHost* host = gHosts[N].load(std::memory_order_acquire)) host->OnBufferSwitch(index, directProcess);
}
template <std::size_t N>
void QUILL_ASIO_CALLBACK SampleRateDidChangeEntry(ASIOSampleRate rate) {
    if (AsioHost* host = gHosts[N].load(std::memory_order_acquire)) host->OnSampleRateDidChange(rate);
}
template <std::size_t N>
ASIOLong QUILL_ASIO_CALLBACK AsioMessageEntry(ASIOLong selector, ASIOLong value, void* message, double* opt) {
    AsioHost* host = gHosts[N].load(std::memory_order_acquire);
    return host != nullptr ? host->OnAsioMessage(selector, value, message, opt) : 0;
}
template <std::size_t N>
ASIOTime* QUILL_ASIO_CALLBACK BufferSwitchTimeInfoEntry(ASIOTime* params, ASIOLong index, ASIOBool directProcess) {
    AsioHost* host = gHosts[N].load(std::memory_order_acquire);
    return host != nullptr ? host->OnBufferSwitchTimeInfo(params, index, directProcess) : nullptr;
}

// Element N of the table holds the four functions instantiated for slot N, so a host in slot 3
// hands its driver only functions that look up gHosts[3].
template <std::size_t... N>
constexpr std::array<ASIOCallbacks, sizeof...(N)> MakeCallbackTable(std::index_sequence<N...>) {
    return {ASIOCallbacks{&BufferSwitchEntry<N>, &SampleRateDidChangeEntry<N>, &AsioMessageEntry<N>,
                          &BufferSwitchTimeInfoEntry<N>}...};
}
constexpr auto kCallbackTable = MakeCallbackTable(std::make_index_sequence<AsioHost::kMaxHosts>{});

// The exchange tests for null and stores the host in one step, so two hosts starting at the same
// time cannot take the same slot. A failed exchange overwrites its expected value, which is why
// that is set to null again for each slot. Returns -1 when all are taken.
int ClaimSlot(AsioHost* host) {
    for (int i = 0; i < AsioHost::kMaxHosts; ++i) {
        AsioHost* expected = nullptr;
        if (gHosts[i].compare_exchange_strong(expected, host, std::memory_order_acq_rel)) return i;
    }
    return -1;
}

// Joins the two 32-bit halves: hi 1 and lo 5 give 4294967301. The shift is done unsigned, and the
// result is signed so that positions can be compared with the initial -1.
std::int64_t Frames(const ASIOSamples& s) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(s.hi) << 32 | s.lo);
}
std::uint64_t Nanoseconds(const ASIOTimeStamp& t) { return static_cast<std::uint64_t>(t.hi) << 32 | t.lo; }

// A killed program's memory goes with it. The simulated process cannot take back what the
// driver allocated from the program's heap, so the instance it never released is no leak.
void ForgetKilledDriver(const void* object) {
#if defined(__SANITIZE_ADDRESS__)
    if (object != nullptr) __lsan_ignore_object(object);
#else
    (void)object;
#endif
}

// ReadSample and WriteSample treat any type other than 32-bit as 16-bit, so PrepareStream must
// refuse the rest before the first period. A new type has to be added in all three places.
bool SupportedType(ASIOSampleType type) { return type == ASIOSTInt32LSB || type == ASIOSTInt16LSB; }

float ReadSample(const void* buffer, std::uint32_t i, ASIOSampleType type) {
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    if (type == ASIOSTInt32LSB) {
        std::int32_t v;
        std::memcpy(&v, bytes + 4 * static_cast<std::size_t>(i), 4);
        // The division is done in double and maps the most negative sample to exactly -1.0. The
        // largest positive one rounds to 1.0 as a float.
        return static_cast<float>(v / 2147483648.0);
    }
    std::int16_t v;
    std::memcpy(&v, bytes + 2 * static_cast<std::size_t>(i), 2);
    return static_cast<float>(v / 32768.0);
}

// Full scale (1.0) is the largest positive sample.
void WriteSample(void* buffer, std::uint32_t i, ASIOSampleType type, double value) {
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    // Clamping keeps the scaled value within the integer type. In 16 bits 1.0 becomes 32767 and
    // -1.0 becomes -32767, so -32768 is never written.
    value = std::clamp(value, -1.0, 1.0);
    if (type == ASIOSTInt32LSB) {
        const auto v = static_cast<std::int32_t>(std::lrint(value * 2147483647.0));
        std::memcpy(bytes + 4 * static_cast<std::size_t>(i), &v, 4);
    } else {
        const auto v = static_cast<std::int16_t>(std::lrint(value * 32767.0));
        std::memcpy(bytes + 2 * static_cast<std::size_t>(i), &v, 2);
    }
}

// A REG_SZ value as text; empty when missing.
std::string ReadText(user::RegistryKey key, const char* name) {
    char text[512] = {};
    // One byte of the zeroed array is held back from the query, so the text stays terminated even
    // if the stored value is not. A value that does not fit makes the query fail and reads as
    // empty.
    std::uint32_t type = 0, bytes = sizeof text - 1;
    if (user::RegQueryValueExA(key, name, &type, text, &bytes) != user::ERROR_SUCCESS || type != user::REG_SZ)
        return {};
    return std::string(text, strnlen(text, sizeof text));
}

}  // namespace

bool AsioHostReport::streamed() const {
    return std::any_of(instances.begin(), instances.end(), [](const AsioDriverProbe& p) { return p.started; });
}

// True only if a later instance exists and the last one started. With two instances, a refusal by
// instance 0 counts as answered once instance 1 has started; a refusal by instance 1 itself does
// not. The size test also keeps back() away from an empty list.
bool AsioHostReport::startAnsweredByReset(const AsioCallFailure& failure) const {
    return failure.call == "start" && failure.result == ASE_InvalidMode &&
           static_cast<std::size_t>(failure.instance) + 1 < instances.size() && instances.back().started;
}

AsioHost::AsioHost(sim::Machine& machine, AsioHostOptions options) : machine_(machine), options_(std::move(options)) {}

AsioHost::~AsioHost() {
    // The driver has to be stopped before the slot is emptied, because its callbacks reach this
    // object through the slot. The lock goes last, when no thread of the host can still want it.
    if (process_ != nullptr) Stop();
    if (slot_ >= 0) gHosts[slot_].store(nullptr, std::memory_order_release);
    if (driverLockReady_) user::DeleteCriticalSection(&driverLock_);
}

void AsioHost::Start() {
    slot_ = ClaimSlot(this);
    if (slot_ < 0) {
        Fail("more than " + std::to_string(kMaxHosts) + " hosts at once");
        ended_ = true;
        return;
    }
    // Kept as a member because createBuffers receives its address, so it has to stay in place for
    // as long as the driver may call back.
    callbacks_ = kCallbackTable[static_cast<std::size_t>(slot_)];
    user::InitializeCriticalSection(&driverLock_);
    driverLockReady_ = true;
    process_ = &machine_.createProcess(options_.processName + (options_.is32Bit ? " (32-bit)" : ""), options_.is32Bit);
    go_ = process_->createEvent(false, false);
    stop_ = process_->createEvent(true, false);
    reset_ = process_->createEvent(false, false);
    streaming_ = process_->createEvent(true, false);
    transportStop_ = process_->createEvent(true, false);
    control_ = process_->startThread("daw control", [this] { ControlBody(); });
    // The control thread waits for this event before anything else, so control_ already holds its
    // handle when the real work begins.
    process_->setEvent(go_);
}

bool AsioHost::WaitStreaming(std::uint64_t ms) {
    if (process_ == nullptr || ended_) return false;
    // Waiting on the control thread too lets a failed setup return at once instead of using up the
    // timeout. Only index 0, the streaming event, counts as success; an ended thread or a timeout
    // gives false.
    return process_->waitAny({streaming_, control_}, static_cast<std::int64_t>(ms)) == 0;
}

bool AsioHost::WaitEnded(std::uint64_t ms) {
    if (process_ == nullptr || ended_) return true;
    return process_->waitAny({control_}, static_cast<std::int64_t>(ms)) == 0;
}

bool AsioHost::Dead() const { return process_ != nullptr && process_->terminated(); }

// A killed process's handles are gone, so its threads are followed by their own word.
void AsioHost::WaitFinished() {
    for (int ms = 0; !Finished() && ms < kMostUnwindMs; ++ms) machine_.sleepForMs(1);
    if (!Finished()) Fail("the control thread did not end");
}

void AsioHost::Stop() {
    // Nothing to do if Start never made a process or the run was already closed, which makes a
    // second call harmless and lets the destructor call this after an explicit Stop.
    if (process_ == nullptr || ended_) return;
    if (Dead()) {
        WaitFinished();
        ended_ = true;
        return;
    }
    process_->setEvent(stop_);
    process_->waitAny({control_});
    ended_ = true;
    // Closed only after the control thread has ended, since it waits on these events until then.
    // It closes the transport thread's handle itself.
    for (kernel::Handle h : {control_, go_, stop_, reset_, streaming_, transportStop_}) process_->closeHandle(h);
}

void AsioHost::Kill() {
    if (process_ == nullptr || ended_ || Dead()) return;
    report_.killed = true;
    process_->terminate();  // returns once the process's threads have unwound
    WaitFinished();
    // When killed from outside, the control thread returns without touching the meter, so its
    // figures are collected here, after the wait, when no period can still be feeding it.
    KeepMeasurements();
    ForgetKilledDriver(driver_);
    ended_ = true;
}

// Records a refusal under the current instance but does not end the run. Callers for which the
// call is essential test the result and add a Fail; for the others the refusal is only reported.
bool AsioHost::Check(const char* call, ASIOError result) {
    if (result == ASE_OK) return true;
    report_.failures.push_back({call, result, instance_});
    return false;
}

// Keeps the first reason, because later failures are often consequences of it. The constant false
// lets callers write "return Fail(...)".
bool AsioHost::Fail(const std::string& why) {
    if (report_.stoppedBecause.empty()) report_.stoppedBecause = why;
    return false;
}

void AsioHost::ControlBody() {
    ControlSequence();
    report_.resetRequests = resetRequests_.load();
    report_.selectorQueries = selectorQueries_.load();
    report_.engineVersionQueries = engineVersionQueries_.load();
    report_.otherMessages = otherMessages_.load();
    report_.rateChangeCallbacks = rateChangeCallbacks_.load();
    report_.timeInfoCallbacks = timeInfoCallbacks_.load();
    // Stored last, with release order, so a thread that sees Finished() return true also sees the
    // counters copied above.
    controlDone_.store(true, std::memory_order_release);
}

void AsioHost::ControlSequence() {
    process_->waitAny({go_});
    // Started before any driver exists. Its polls skip the driver while driver_ is null, both now
    // and between two instances.
    if (options_.transportThread) transport_ = process_->startThread("daw transport", [this] { TransportBody(); });
    bool running = ListDrivers() && CreateDriver();
    if (running) {
        Probe(report_.instances.back());
        running = options_.stream && PrepareStream(report_.instances.back()) && StartStream(report_.instances.back());
    }
    // The loop is also entered when start() was refused with a reset pending. The reset event is
    // then already set, so the next wait leads straight to Recreate.
    while (running) {
        const int which = process_->waitAny({stop_, reset_});
        if (which == 0) break;
        if (which == 1 && options_.onReset == AsioResetBehaviour::Die) {
            // A program that crashes on the request: the process dies here, buffers and all.
            report_.killed = true;
            process_->terminate();  // returns once the other threads have unwound
            KeepMeasurements();
            ForgetKilledDriver(driver_);
            return;
        }
        if (which == 1) {
            // A false result has already recorded its reason. It ends the loop, and the cleanup
            // below still runs.
            running = Recreate();
            continue;
        }
        if (process_->terminated()) {
            // Killed from outside: nothing of this program runs any more; Kill keeps the
            // measurements once every thread has unwound.
            return;
        }
        Fail("the control thread's wait failed");
        break;
    }
    if (Dead()) return;  // a killed program runs no more of its code
    // Also reached after a failed setup or a plain probe; EndStream copes with a missing driver
    // and with buffers that were never created.
    EndStream();
    process_->setEvent(transportStop_);
    if (transport_ != 0) {
        process_->waitAny({transport_});
        process_->closeHandle(transport_);
        transport_ = 0;
    }
}

void AsioHost::TransportBody() {
    for (;;) {
        // The wait for the stop event doubles as the polling timer: a timeout means one more poll.
        const int which = process_->waitAny({transportStop_}, kTransportPollMs);
        if (which == 0 || process_->terminated()) return;
        // Held across the driver call, so ReleaseDriver cannot take the pointer away and release
        // the object while getSamplePosition is running in it.
        user::EnterCriticalSection(&driverLock_);
        if (driver_ != nullptr) {
            ASIOSamples position{};
            ASIOTimeStamp time{};
            ++report_.transportPolls;
            if (driver_->getSamplePosition(&position, &time) != ASE_OK) {
                ++report_.transportFailures;
            } else {
                const std::int64_t frames = Frames(position);
                // Positions are compared only within one instance, since a new one may count from
                // zero again. 4800 followed by 4320 from the same instance counts once, and 4320
                // is then the value the next poll is measured against.
                if (transportInstance_ == instance_ && frames < lastTransportPosition_) ++report_.transportBackwards;
                lastTransportPosition_ = frames;
                transportInstance_ = instance_;
            }
        }
        user::LeaveCriticalSection(&driverLock_);
    }
}

bool AsioHost::ListDrivers() {
    user::RegistryKey asioKey = 0;
    if (user::RegOpenKeyExA(user::HKEY_LOCAL_MACHINE, "SOFTWARE\\ASIO", user::KEY_READ, &asioKey) != user::ERROR_SUCCESS)
        return Fail("no ASIO driver is registered (HKLM\\SOFTWARE\\ASIO is missing)");
    for (std::uint32_t index = 0;; ++index) {
        char name[256] = {};
        // Goes in as the capacity and comes back as the name's length, so it has to be set again
        // for each key.
        std::uint32_t chars = sizeof name;
        const std::uint32_t result = user::RegEnumKeyExA(asioKey, index, name, &chars);
        if (result == user::ERROR_MORE_DATA) continue;  // a name no driver would have
        if (result != user::ERROR_SUCCESS) break;
        RegisteredAsioDriver driver;
        driver.name.assign(name, chars);
        user::RegistryKey key = 0;
        if (user::RegOpenKeyExA(asioKey, name, user::KEY_READ, &key) == user::ERROR_SUCCESS) {
            driver.clsid = ReadText(key, "CLSID");
            driver.description = ReadText(key, "Description");
            user::RegCloseKey(key);
        }
        // Looked up for the report only. A driver with no readable server entry stays in the list
        // and can still be chosen.
        const std::string server = "CLSID\\" + driver.clsid + "\\InprocServer32";
        if (!driver.clsid.empty() &&
            user::RegOpenKeyExA(user::HKEY_CLASSES_ROOT, server.c_str(), user::KEY_READ, &key) == user::ERROR_SUCCESS) {
            driver.server = ReadText(key, "");
            user::RegCloseKey(key);
        }
        report_.drivers.push_back(std::move(driver));
    }
    user::RegCloseKey(asioKey);

    // Takes the first entry that matches the requested name, or any name if none was requested. An
    // entry whose CLSID does not parse is passed over, so a later one can win. Success leaves
    // clsid_ filled for CreateDriver.
    for (const RegisteredAsioDriver& d : report_.drivers) {
        if (!options_.driverName.empty() && d.name != options_.driverName) continue;
        if (!com::ParseGuid(d.clsid, &clsid_)) continue;
        report_.chosen = d.name;
        return true;
    }
    return Fail(options_.driverName.empty() ? "no registered ASIO driver has a readable CLSID"
                                            : "no ASIO driver named \"" + options_.driverName + "\" is registered");
}

bool AsioHost::CreateDriver() {
    void* object = nullptr;
    // ASIO has no interface identifier of its own: a driver's class identifier serves for both,
    // which is why clsid_ is passed twice and the pointer is cast straight to IASIO.
    const com::HRESULT result = com::CoCreateInstance(clsid_, nullptr, com::CLSCTX_INPROC_SERVER, clsid_, &object);
    if (report_.instances.empty()) report_.createResult = result;
    if (com::Failed(result) || object == nullptr)
        return Fail("CoCreateInstance of " + report_.chosen + " failed: " + quill::sim::HexCode(result));
    user::EnterCriticalSection(&driverLock_);
    driver_ = static_cast<IASIO*>(object);
    // Changed under the lock together with driver_, because the transport thread reads both. It
    // starts at -1 and grows only on success, as the instances list does, so it is the index of
    // the newest probe.
    ++instance_;
    user::LeaveCriticalSection(&driverLock_);
    report_.instances.emplace_back();
    return true;
}

void AsioHost::ReleaseDriver() {
    user::EnterCriticalSection(&driverLock_);
    // Once the pointer is swapped out under the lock, no poll is using it and none can pick it up.
    // Release can then run the driver's teardown without holding the lock.
    IASIO* driver = std::exchange(driver_, nullptr);
    user::LeaveCriticalSection(&driverLock_);
    if (driver != nullptr) driver->Release();
}

// What a DAW's audio settings page shows.
void AsioHost::Probe(AsioDriverProbe& probe) {
    IASIO& d = *driver_;
    // No window handle is given. The name, version and error text below are read even if init
    // fails, because PrepareStream puts the text into the reason for stopping.
    probe.init = d.init(nullptr);
    char name[128] = {};
    d.getDriverName(name);
    name[sizeof name - 1] = '\0';
    probe.name = name;
    probe.version = d.getDriverVersion();
    char message[128] = {};
    d.getErrorMessage(message);
    message[sizeof message - 1] = '\0';
    probe.errorMessage = message;
    if (probe.init != ASIOTrue) return;

    Check("getChannels", d.getChannels(&probe.inputs, &probe.outputs));
    Check("getBufferSize", d.getBufferSize(&probe.minSize, &probe.maxSize, &probe.preferredSize, &probe.granularity));
    Check("getLatencies", d.getLatencies(&probe.inputLatencyBefore, &probe.outputLatencyBefore));
    Check("getSampleRate", d.getSampleRate(&probe.rateBefore));
    // A host that only probes never reaches PrepareStream, so this gives the report a rate.
    probe.rate = probe.rateBefore;
    ASIOClockSource clocks[4] = {};
    // Goes in as the array's capacity and comes back as the driver's count; the loop takes the
    // smaller of the two so that it stays inside the array.
    ASIOLong clockCount = 4;
    if (Check("getClockSources", d.getClockSources(clocks, &clockCount))) {
        for (ASIOLong i = 0; i < std::min<ASIOLong>(clockCount, 4); ++i) {
            clocks[i].name[sizeof clocks[i].name - 1] = '\0';
            probe.clocks.push_back({clocks[i].index, clocks[i].name, clocks[i].isCurrentSource == ASIOTrue});
        }
    }
    probe.channels.clear();
    for (int isInput = 1; isInput >= 0; --isInput) {
        const ASIOLong count = isInput != 0 ? probe.inputs : probe.outputs;
        for (ASIOLong c = 0; c < std::min<ASIOLong>(count, kMostChannels); ++c) {
            ASIOChannelInfo info{};
            info.channel = c;
            info.isInput = isInput;
            if (!Check("getChannelInfo", d.getChannelInfo(&info))) continue;
            info.name[sizeof info.name - 1] = '\0';
            // The last field, the active state with buffers, stays false until PrepareStream asks
            // for the channel again after createBuffers.
            probe.channels.push_back({isInput != 0, c, info.name, info.type, info.isActive == ASIOTrue, false});
        }
    }
    for (double rate : options_.probeRates) probe.canSampleRate.emplace_back(rate, d.canSampleRate(rate));
}

bool AsioHost::PrepareStream(AsioDriverProbe& probe) {
    IASIO& d = *driver_;
    if (probe.init != ASIOTrue) return Fail("init answered ASIOFalse: " + probe.errorMessage);
    // The rate is settled before latencies and buffer sizes are read, because a driver may answer
    // those differently at another rate.
    if (options_.sampleRate > 0) {
        probe.rateAsked = true;
        if (d.canSampleRate(options_.sampleRate) != ASE_OK)
            return Fail("the driver cannot run at " + std::to_string(options_.sampleRate) + " Hz");
        probe.setRateResult = d.setSampleRate(options_.sampleRate);
        if (!Check("setSampleRate", probe.setRateResult)) return Fail("setSampleRate refused");
    }
    Check("getSampleRate", d.getSampleRate(&probe.rate));
    rate_ = probe.rate;
    Check("getLatencies", d.getLatencies(&probe.inputLatencyBefore, &probe.outputLatencyBefore));
    // A DAW opens every channel at the size the driver prefers.
    Check("getBufferSize", d.getBufferSize(&probe.minSize, &probe.maxSize, &probe.preferredSize, &probe.granularity));
    if (probe.preferredSize <= 0) return Fail("the driver prefers no buffer size");
    if (probe.inputs <= 0 || probe.outputs <= 0) return Fail("the driver reports no input or no output channel");
    inputCount_ = std::min<ASIOLong>(probe.inputs, kMostChannels);
    outputCount_ = std::min<ASIOLong>(probe.outputs, kMostChannels);
    buffers_.assign(static_cast<std::size_t>(inputCount_ + outputCount_), ASIOBufferInfo{});
    for (ASIOLong i = 0; i < inputCount_ + outputCount_; ++i) {
        ASIOBufferInfo& b = buffers_[static_cast<std::size_t>(i)];
        b.isInput = i < inputCount_ ? ASIOTrue : ASIOFalse;
        // Output numbers start again at 0 behind the inputs. With 2 inputs and 2 outputs, entry 3
        // is output channel 3 - 2 = 1.
        b.channelNum = i < inputCount_ ? i : i - inputCount_;
    }
    if (!Check("createBuffers",
               d.createBuffers(buffers_.data(), inputCount_ + outputCount_, probe.preferredSize, &callbacks_)))
        return Fail("createBuffers refused");
    // EndStream goes by this value: any failure below still leads to disposeBuffers because it is
    // no longer zero.
    frames_ = probe.preferredSize;  // from here on the buffers need disposing
    probe.buffersCreated = true;
    probe.bufferFrames = frames_;
    for (const ASIOBufferInfo& b : buffers_)
        if (b.buffers[0] == nullptr || b.buffers[1] == nullptr) return Fail("createBuffers left a buffer address empty");
    Check("getLatencies", d.getLatencies(&probe.inputLatency, &probe.outputLatency));
    for (AsioChannelReport& channel : probe.channels) {
        ASIOChannelInfo info{};
        info.channel = channel.channel;
        info.isInput = channel.isInput ? ASIOTrue : ASIOFalse;
        if (Check("getChannelInfo", d.getChannelInfo(&info))) channel.activeWithBuffers = info.isActive == ASIOTrue;
        // Channel 0 of each direction decides the sample format used for all channels of that
        // direction.
        if (channel.channel == 0) (channel.isInput ? inputType_ : outputType_) = info.type;
    }
    probe.sampleType = outputType_;
    if (!SupportedType(inputType_) || !SupportedType(outputType_))
        return Fail("sample type " + std::to_string(outputType_) + " is not one this host writes");

    AsioStreamMeterConfig meter = options_.meter;
    meter.bufferFrames = static_cast<std::uint32_t>(frames_);
    meter.sampleRate = rate_;
    meter.reportedInputLatency = probe.inputLatency;
    meter.reportedOutputLatency = probe.outputLatency;
    // The meter has to exist before start(), since the first period may arrive during that call.
    // meters_ keeps every instance's meter alive until the host is destroyed; meter_ only points
    // at the current one.
    meters_.push_back(std::make_unique<AsioStreamMeter>(meter, instance_));
    meter_ = meters_.back().get();
    toneFrame_ = 0;
    scratch_.assign(static_cast<std::size_t>(frames_), 0.0f);
    return true;
}

bool AsioHost::StartStream(AsioDriverProbe& probe) {
    // Compared with the count after the call, so only a request sent during this start() excuses
    // the refusal; an earlier one does not.
    const std::uint64_t requestsBefore = resetRequests_.load();
    if (!Check("start", driver_->start())) {
        // A driver that asked for a reset refuses to start until it is made again; the
        // control thread answers the request as it answers any other.
        startAwaitsReset_ = resetRequests_.load() > requestsBefore && options_.onReset != AsioResetBehaviour::Ignore;
        return startAwaitsReset_ || Fail("start refused");
    }
    startAwaitsReset_ = false;
    probe.started = true;
    process_->setEvent(streaming_);
    return true;
}

void AsioHost::EndStream() {
    if (driver_ != nullptr && frames_ != 0) {
        // The order matters: stop ends the periods, only then may the buffers go, and the driver
        // is released last. Zero frames_ means no buffers were created, so both calls are skipped.
        Check("stop", driver_->stop());
        Check("disposeBuffers", driver_->disposeBuffers());
    }
    KeepMeasurements();
    frames_ = 0;
    ReleaseDriver();
    // With the reference gone, COM may unload the driver library if it reports that it can be
    // unloaded.
    com::CoFreeUnusedLibraries();
}

// The running instance's measurements join the report; call with the driver stopped.
void AsioHost::KeepMeasurements() {
    if (meter_ == nullptr) return;
    meter_->finish();
    report_.stream.append(meter_->stats());
    // Clearing the pointer makes a second call do nothing, so an instance's figures are added to
    // the report only once.
    meter_ = nullptr;
}

// What the driver asked for: everything made again from a new instance, at the same rate.
bool AsioHost::Recreate() {
    // Sixteen recreations are allowed; the seventeenth request ends the run with this reason.
    if (report_.recreations >= kMostRecreations) return Fail("the driver kept asking for a reset");
    EndStream();
    ++report_.recreations;
    if (!CreateDriver()) return false;
    // CreateDriver has appended a new entry, which may move the list's storage, so back() is taken
    // afresh rather than kept from before.
    Probe(report_.instances.back());
    return PrepareStream(report_.instances.back()) && StartStream(report_.instances.back());
}

void AsioHost::OnBufferSwitch(ASIOLong index, ASIOBool) {
    if (meter_ == nullptr || driver_ == nullptr || frames_ == 0) return;
    ASIOSamples position{};
    ASIOTimeStamp time{};
    const bool valid = driver_->getSamplePosition(&position, &time) == ASE_OK;
    // Masking gives 0 or 1, a valid buffer half whatever index arrives. The meter gets the index
    // unmasked.
    const int half = static_cast<int>(index & 1);
    // Comes before the buffers are touched because it decides where this period's impulse goes.
    // WriteOutputs puts full scale at that frame; a value matching no frame leaves output 0
    // silent.
    const int impulse = meter_->beginPeriod(valid, Frames(position), Nanoseconds(time), static_cast<int>(index));
    ReadInputs(half);
    WriteOutputs(half, impulse);
    // Advanced only after writing, so the next period continues the tone or the WAV where this one
    // ended.
    toneFrame_ += static_cast<std::uint64_t>(frames_);
    switches_.fetch_add(1, std::memory_order_relaxed);
}

void AsioHost::ReadInputs(int half) {
    const auto frames = static_cast<std::uint32_t>(frames_);
    for (ASIOLong c = 0; c < std::min<ASIOLong>(inputCount_, 2); ++c) {
        const void* buffer = buffers_[static_cast<std::size_t>(c)].buffers[half];
        for (std::uint32_t i = 0; i < frames; ++i) scratch_[i] = ReadSample(buffer, i, inputType_);
        // Only input 0 is measured; input 1 is read just for the recording.
        if (c == 0) meter_->input(scratch_.data(), frames);
        std::vector<float>& kept = report_.recorded[c];
        // Recording stops exactly at the limit: with recordFrames 1000 and 768 kept, a 256-frame
        // period adds only 232. The comparison prevents an unsigned wrap once the limit is
        // reached.
        const std::size_t room = options_.recordFrames > kept.size() ? options_.recordFrames - kept.size() : 0;
        kept.insert(kept.end(), scratch_.begin(), scratch_.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(room, frames)));
    }
}

// Output 0 carries the impulses and silence; the others the tone or the WAV file.
void AsioHost::WriteOutputs(int half, int impulseIndex) {
    const auto frames = static_cast<std::uint32_t>(frames_);
    // Phase advance per frame in radians, about 0.1305 for 997 Hz at 48000 Hz. The fallback rate
    // avoids a division by zero.
    const double step = 2.0 * std::numbers::pi * options_.toneHz / (rate_ > 0 ? rate_ : 48000.0);
    for (ASIOLong c = 0; c < outputCount_; ++c) {
        void* buffer = buffers_[static_cast<std::size_t>(inputCount_ + c)].buffers[half];
        for (std::uint32_t i = 0; i < frames; ++i) {
            double value = 0;
            const std::uint64_t frame = toneFrame_ + i;
            if (c == 0) {
                value = static_cast<int>(i) == impulseIndex ? 1.0 : 0.0;
            } else if (!options_.wav.empty()) {
                // Wraps round at the end: in a file of 1000 samples, frame 1005 plays sample 5.
                // All outputs after 0 carry the same signal.
                value = options_.wav[frame % options_.wav.size()];
            } else {
                // The phase is reduced to one turn before the sine, and the factor makes the tone
                // half of full scale.
                value = 0.5 * std::sin(std::fmod(static_cast<double>(frame) * step, 2.0 * std::numbers::pi));
            }
            WriteSample(buffer, i, outputType_, value);
        }
    }
}

// Only counted; rate_ and the meter keep the rate read in PrepareStream.
void AsioHost::OnSampleRateDidChange(ASIOSampleRate) { ++rateChangeCallbacks_; }

ASIOLong AsioHost::OnAsioMessage(ASIOLong selector, ASIOLong value, void*, double*) {
    switch (selector) {
        case kAsioSelectorSupported:
            ++selectorQueries_;
            // Claims support for just these two selectors. Time info is not among them, so a
            // driver that asks is told to use the plain buffer switch.
            return value == kAsioResetRequest || value == kAsioEngineVersion ? 1 : 0;
        case kAsioEngineVersion:
            ++engineVersionQueries_;
            return 2;
        case kAsioResetRequest:
            // Never from inside the driver's call: the control thread acts on it.
            ++resetRequests_;
            // With Ignore the request is still counted and answered with 1, but the control thread
            // is not woken.
            if (options_.onReset != AsioResetBehaviour::Ignore) process_->setEvent(reset_);
            return 1;
        default:
            ++otherMessages_;
            return 0;
    }
}

ASIOTime* AsioHost::OnBufferSwitchTimeInfo(ASIOTime* params, ASIOLong index, ASIOBool directProcess) {
    ++timeInfoCallbacks_;
    // Handles the period exactly as the plain callback does. The position is asked from the driver
    // again rather than taken from params, which go back unchanged.
    OnBufferSwitch(index, directProcess);
    return params;
}

}  // namespace quill::clients
