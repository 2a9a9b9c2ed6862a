/*
 * Runs an ASIO host inside the simulated machine, streaming a test tone to one or more driver
 * control devices and measuring how well the periods line up. Start creates the host process and
 * one thread, whose body discovers the devices, sets rate and buffers, starts the streams and then
 * serves period events until Stop signals it or the primary device goes away. The setup steps run
 * in order and the first failure ends them, while the teardown steps run in any case and undo what
 * was reached. The steps share the slots, one per device with the primary first, and samples and
 * positions pass through a header and rings in memory that the kernel also uses. Results and
 * refused requests gather in report_, whose device list is filled only as the thread ends.
 */
#include "sim/clients/asio_kernel_client.h"

#include <atomic>
#include <cstddef>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numbers>

#include "platform/kernel/time.h"
#include "platform/sim/machine.h"
#include "shared/asio_offsets.h"
#include "shared/control_codes.h"
#include "shared/profile_settings.h"

namespace quill::clients {
namespace {

// Upper limit for the driver's preferred buffer size, checked in CreateBuffers before the number
// is multiplied into ring and block sizes.
constexpr std::uint32_t kMaxBufferFrames = 16384;
constexpr std::uint32_t kRatePolls = 30;
// With 30 polls this gives each device up to about 3 seconds to show the new rate.
constexpr std::uint32_t kRatePollMs = 100;
// PeriodLoop spells out four removal events in its wait, so raising this number means extending
// that list too.
constexpr std::size_t kMaxSlots = 4;

// The header is shared with the kernel, which writes its words with plain stores at any
// time; every access goes through these.
std::uint32_t Load(std::uint32_t& word) { return std::atomic_ref<std::uint32_t>(word).load(std::memory_order_acquire); }
// A driver word holds a wrap count and an offset. Reading all 64 bits in one access keeps the two
// halves from different moments from being mixed.
std::uint64_t Load(std::uint64_t& word) { return std::atomic_ref<std::uint64_t>(word).load(std::memory_order_acquire); }
// Release order makes samples written before an offset or period store visible to whoever sees the
// new value with an acquire load.
void Store(std::uint32_t& word, std::uint32_t v) { std::atomic_ref<std::uint32_t>(word).store(v, std::memory_order_release); }
void Store(std::uint64_t& word, std::uint64_t v) { std::atomic_ref<std::uint64_t>(word).store(v, std::memory_order_release); }

// Taking the array by reference rejects plain pointers at compile time. The assertion covers only
// the record's size, so the caller must keep offset + 4 within N. Copying bytes also avoids any
// alignment demand on the record.
template <std::size_t N>
void Put32(std::uint8_t (&record)[N], std::size_t offset, std::uint32_t v) {
    static_assert(N >= 4);
    std::memcpy(record + offset, &v, 4);
}
template <std::size_t N>
void Put64(std::uint8_t (&record)[N], std::size_t offset, std::uint64_t v) {
    static_assert(N >= 8);
    std::memcpy(record + offset, &v, 8);
}
template <std::size_t N>
std::uint32_t Get32(const std::uint8_t (&record)[N], std::size_t offset) {
    std::uint32_t v;
    std::memcpy(&v, record + offset, 4);
    return v;
}

// Distance of `a` after `b` on a ring of 64 periods, -32..31.
std::int32_t PeriodDistance(std::uint32_t a, std::uint32_t b) {
    // Adding 32 before the mask centres the result on zero. For a = 1 and b = 63, (1 - 63 + 32) &
    // 63 is 34, giving 2; swapped, it gives -2. Exactly half a ring apart comes out as -32.
    return static_cast<std::int32_t>((a - b + 32) & 63u) - 32;
}

// Bytes written (or read) since the ring's start: wraps x length + offset.
std::uint64_t RingBytes(std::uint32_t wraps, std::uint32_t offset, std::uint32_t length) {
    // Widening before the multiplication keeps a large wrap count from overflowing 32 bits. Wraps
    // 3, length 1024 and offset 100 give 3172.
    return static_cast<std::uint64_t>(wraps) * length + offset;
}
// The high half of a driver word is the wrap count and the low half the offset: 0x0000000200000040
// with length 1024 is 2 x 1024 + 64 = 2112.
std::uint64_t RingBytes(std::uint64_t driverWord, std::uint32_t length) {
    return RingBytes(static_cast<std::uint32_t>(driverWord >> 32), static_cast<std::uint32_t>(driverWord), length);
}

// Advances an offset by n bytes, wrapping at the ring length and counting the wrap.
void AdvanceRing(std::uint32_t& offset, std::uint32_t& wraps, std::uint32_t n, std::uint32_t length) {
    // At most one wrap is taken off, so the offset must lie below length and n must not exceed it.
    // With length 1024, offset 960 and n 128, next is 1088, which becomes 64 with one more wrap.
    std::uint32_t next = Load(offset) + n;
    if (next >= length) {
        next -= length;
        Store(wraps, Load(wraps) + 1);
    }
    Store(offset, next);
}

std::u16string ControlPath(int number) {
    std::u16string path = u"\\\\.\\Quilldrv00";
    // Just one character is appended, so the number has to be a single digit, 0 to 9.
    path += static_cast<char16_t>(u'0' + number);
    return path;
}

}  // namespace

// State of one control device. The handle is valid from Discover until OnRemoval or CloseLink, and
// loops skip a slot whose handle is invalid. The memory block has its own lifetime: after a
// removal it stays allocated until ReleaseBuffers.
struct AsioKernelClient::Slot {
    int number = 0;
    user::Handle handle = user::kInvalidHandle;
    // Kept for the life of the link because ASIO_CLOSE is sent the same record that ASIO_OPEN was
    // given.
    std::uint8_t openRecord[kAsioOpenRecordBytes] = {};
    kernel::Handle removalEvent = 0;
    std::uint64_t block = 0;  // the stream block in the host's memory
    std::uint32_t blockBytes = 0;
    std::uint32_t ringBytes = 0;  // per channel
    SharedRingHeader* header = nullptr;
    // True between an accepted ASIO_START (mode 0) and the matching stop or removal, so
    // StopStreams stops just the devices that really started.
    bool attached = false;
    // Driver period seen at the previous wake; the difference modulo 64 tells how many periods
    // this device moved on.
    std::uint32_t lastDrvPeriod = 0;
    AsioDeviceReport report;

    bool open() const { return handle != user::kInvalidHandle; }
    // Rings lie one after another behind the header, inputs first and then outputs. With 2 inputs,
    // the second output (c = 1) is ring 3.
    std::uint8_t* ring(std::uint32_t channel) const {
        return reinterpret_cast<std::uint8_t*>(block) + kSharedRingHeaderBytes +
               static_cast<std::size_t>(channel) * ringBytes;
    }
};

AsioKernelClient::AsioKernelClient(sim::Machine& machine, AsioKernelOptions options)
    : machine_(machine), options_(std::move(options)) {
    // Entries past the fourth are dropped and get no device report. The first entry becomes the
    // primary.
    if (options_.controlDevices.size() > kMaxSlots) options_.controlDevices.resize(kMaxSlots);
    slots_.resize(options_.controlDevices.size());
    for (std::size_t i = 0; i < slots_.size(); ++i) slots_[i].number = slots_[i].report.controlDevice = options_.controlDevices[i];
}

// Defined here because Slot is complete only in this file and the vector's destructor needs the
// full type. The thread body uses this object, so the thread must have ended before destruction.
AsioKernelClient::~AsioKernelClient() = default;

void AsioKernelClient::Start() {
    process_ = &machine_.createProcess(options_.is32Bit ? "asio host (32-bit)" : "asio host", options_.is32Bit);
    go_ = process_->createEvent(false, false);
    stop_ = process_->createEvent(true, false);
    thread_ = process_->startThread("asio buffer switch", [this] { Body(); });
    // Discover puts thread_ into each open record, and the new thread could otherwise get there
    // before startThread's result is assigned.
    process_->setEvent(go_);
}

// Returns true at once if Start never ran, else true only if the thread ended within ms. It
// neither asks the thread to stop nor closes handles, so Stop is still needed afterwards.
bool AsioKernelClient::WaitEnded(std::uint64_t ms) {
    if (process_ == nullptr) return true;
    return process_->waitAny({thread_}, static_cast<std::int64_t>(ms)) == 0;
}

void AsioKernelClient::Stop() {
    if (process_ == nullptr || thread_ == 0) return;
    process_->setEvent(stop_);
    // Waits without a time limit: the body still uses these events and the process during
    // teardown, so nothing may be closed before it returns.
    process_->waitAny({thread_});
    process_->closeHandle(thread_);
    process_->closeHandle(go_);
    process_->closeHandle(stop_);
    // Marks the client as stopped, which turns a second Stop into a no-op.
    thread_ = 0;
}

std::uint32_t AsioKernelClient::NowMs() const {
    // The cast keeps the low 32 bits, so the value wraps after about 49.7 days.
    return static_cast<std::uint32_t>(machine_.now() / kernel::kUnitsPerMillisecond);
}

// A 32-bit host stores its 32-bit handles sign-extended.
std::uint64_t AsioKernelClient::HandleField(kernel::Handle handle) const {
    if (!options_.is32Bit) return handle;
    // For example 0x80000010 becomes 0xFFFFFFFF80000010, while a handle below 0x80000000 keeps its
    // value.
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(handle)));
}

// Keeps just the first reason, since later failures tend to follow from it. Returning false lets a
// setup step end with a single return statement.
bool AsioKernelClient::Fail(const std::string& why) {
    if (report_.stoppedBecause.empty()) report_.stoppedBecause = why;
    return false;
}

// Sends one request with the same record as input and output. A refusal is logged with its error
// code but does not stop the run; the caller decides whether it matters. It takes a bare handle so
// that short-lived probe handles can use it as well.
bool AsioKernelClient::AskHandle(user::Handle handle, int number, const char* name, std::uint32_t code,
                                 void* record, std::uint32_t bytes) {
    std::uint32_t returned = 0;
    if (user::DeviceControl(handle, code, record, bytes, record, bytes, &returned)) return true;
    report_.failures.push_back({name, number, user::LastError()});
    return false;
}

bool AsioKernelClient::Ask(Slot& slot, const char* name, std::uint32_t code, void* record, std::uint32_t bytes) {
    return AskHandle(slot.handle, slot.number, name, code, record, bytes);
}

void AsioKernelClient::Body() {
    process_->waitAny({go_});  // the thread handle is stored before the thread goes on
    notifyEvent_ = process_->createEvent(false, false);
    periodEvent_ = process_->createEvent(false, false);
    // The events must exist before Discover, which passes them to the driver in the open records.
    for (Slot& slot : slots_) slot.removalEvent = process_->createEvent(false, false);
    if (Discover() && OpenSequence() && CreateBuffers() && StartStreams()) PeriodLoop();
    // Teardown runs after success and failure alike, each step checking the slot state for what
    // was reached. Streams stop before their memory is unmapped and freed, and the handles needed
    // for both requests close last.
    StopStreams();
    ReleaseBuffers();
    CloseLink();
    // Closed only after CloseLink, because the driver was handed these events when the devices
    // were opened.
    for (Slot& slot : slots_) process_->closeHandle(slot.removalEvent);
    process_->closeHandle(notifyEvent_);
    process_->closeHandle(periodEvent_);
    // Copied last, so the list has an entry for each slot even when setup failed early.
    for (Slot& slot : slots_) report_.devices.push_back(slot.report);
}

// Probes each device with a temporary handle, then opens the one to keep and reads rate, sample
// width and channel counts before ASIO_OPEN. On failure, slots opened earlier stay open for
// CloseLink to close.
bool AsioKernelClient::Discover() {
    if (slots_.empty()) return Fail("no control device given");
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        Slot& slot = slots_[i];
        const bool primary = i == 0;
        const std::u16string path = ControlPath(slot.number);
        const user::Handle probe = user::OpenDevice(path.c_str());
        if (probe == user::kInvalidHandle)
            return Fail("control device " + std::to_string(slot.number) + " did not open (error " +
                        std::to_string(user::LastError()) + ")");
        std::uint8_t ready[kWordRecordBytes] = {};
        const bool answered = AskHandle(probe, slot.number, "GET_DEVICE_READY", IOCTL_QDRV_GET_DEVICE_READY, ready,
                                        sizeof ready);
        user::CloseHandle(probe);
        if (!answered || Get32(ready, 0) == 0)
            return Fail("control device " + std::to_string(slot.number) + " is not ready");
        slot.handle = user::OpenDevice(path.c_str());
        if (!slot.open()) return Fail("control device " + std::to_string(slot.number) + " did not open again");

        std::uint8_t rate[kRateRecordBytes] = {};
        Put32(rate, 4, 44100);
        // A refusal here is only logged; the rate is taken from the record either way. The same
        // holds for the sample width and channel count requests below.
        Ask(slot, "GET_CURRENT_RATE", IOCTL_QDRV_GET_CURRENT_RATE, rate, sizeof rate);
        slot.report.currentRate = Get32(rate, 4);
        if (primary) {
            report_.rate = slot.report.currentRate;
            std::uint8_t asioRate[kAsioRateRecordBytes] = {};
            Put32(asioRate, 4, report_.rate);
            Put32(asioRate, 8, 1);
            Ask(slot, "ASIO_SET_SAMPLE_RATE (mode 1)", IOCTL_QDRV_ASIO_SET_SAMPLE_RATE, asioRate, sizeof asioRate);
        }
        std::uint8_t width[kAsioSampleBytesRecordBytes] = {};
        Put32(width, 4, 2);
        Ask(slot, "ASIO_GET_SAMPLE_BYTES", IOCTL_QDRV_ASIO_GET_SAMPLE_BYTES, width, sizeof width);
        slot.report.sampleBytes = Get32(width, 4);
        if (primary) sampleBytes_ = slot.report.sampleBytes;
        std::uint8_t counts[kChannelCountsRecordBytes] = {};
        Ask(slot, "GET_CHANNEL_COUNTS", IOCTL_QDRV_GET_CHANNEL_COUNTS, counts, sizeof counts);
        // Counts are single bytes, outputs at offset 4 and inputs at offset 5, so neither exceeds
        // 255.
        slot.report.outputs = counts[4];
        slot.report.inputs = counts[5];

        Put32(slot.openRecord, 0, 0);
        // Only the primary sets this byte and supplies the notification event; each device gets
        // its own removal event and the shared thread handle.
        slot.openRecord[4] = primary ? 1 : 0;
        Put64(slot.openRecord, 8, primary ? HandleField(notifyEvent_) : 0);
        Put64(slot.openRecord, 24, HandleField(slot.removalEvent));
        Put64(slot.openRecord, 40, HandleField(thread_));
        if (!Ask(slot, "ASIO_OPEN", IOCTL_QDRV_ASIO_OPEN, slot.openRecord, sizeof slot.openRecord)) {
            // The close request is sent even though the open was refused. Dropping the handle here
            // makes CloseLink skip this slot, so the close is not sent twice.
            Ask(slot, "ASIO_CLOSE", IOCTL_QDRV_ASIO_CLOSE, slot.openRecord, sizeof slot.openRecord);
            user::CloseHandle(slot.handle);
            slot.handle = user::kInvalidHandle;
            return Fail("ASIO_OPEN refused on control device " + std::to_string(slot.number));
        }
        // Set before the width check so that a device rejected for its width still gets ASIO_CLOSE
        // from CloseLink.
        slot.report.opened = true;
        // Ring sizes and WriteOutput use the one sampleBytes_ for all devices, so a mixed set
        // cannot be served.
        if (slot.report.sampleBytes != sampleBytes_)
            return Fail("control device " + std::to_string(slot.number) + " uses " +
                        std::to_string(slot.report.sampleBytes) + " bytes per sample, the primary " +
                        std::to_string(sampleBytes_));
    }
    // WriteOutput knows just two sample forms, 16-bit and 32-bit integers.
    if (sampleBytes_ != 2 && sampleBytes_ != 4)
        return Fail("bytes per sample " + std::to_string(sampleBytes_) + " is neither 2 nor 4");
    return true;
}

bool AsioKernelClient::OpenSequence() {
    Slot& primary = slots_[0];
    // The returned name is not looked at; only whether the request is accepted decides if setup
    // goes on.
    std::vector<std::uint8_t> name(kHostControllerNameRecordBytes, 0);
    if (!Ask(primary, "GET_HOST_CONTROLLER_NAME", IOCTL_QDRV_GET_HOST_CONTROLLER_NAME, name.data(),
             kHostControllerNameRecordBytes))
        return Fail("the host controller name was refused");
    std::uint8_t settings[kSettingsRecordBytes] = {};
    if (!Ask(primary, "GET_SETTINGS", IOCTL_QDRV_GET_SETTINGS, settings, sizeof settings))
        return Fail("the settings were refused");
    // The clamped level is used later, when StartStreams computes the extra latency.
    report_.level = ClampBufferLevel(Get32(settings, offsetof(ProfileSettings, bufferLevel)));
    for (Slot& slot : slots_) {
        std::uint8_t control[kAsioControlRecordBytes] = {};
        // Each device is told how many devices this host drives and the primary's current rate. A
        // refusal is logged and setup goes on.
        Put32(control, 4, static_cast<std::uint32_t>(slots_.size()));
        Put32(control, 8, report_.rate);
        Ask(slot, "ASIO_SET_CONTROL", IOCTL_QDRV_ASIO_SET_CONTROL, control, sizeof control);
    }
    // All devices of one host run at one rate: the asked one, else the primary's.
    const std::uint32_t wanted = options_.rate != 0 ? options_.rate : report_.rate;
    bool differs = false;
    // One deviating device is enough to change them all. With no rate asked for, a primary at
    // 48000 and a second device at 44100 give wanted = 48000, and ChangeRate then sets both.
    for (const Slot& slot : slots_) differs = differs || slot.report.currentRate != wanted;
    if (differs && !ChangeRate(wanted)) return false;
    for (Slot& slot : slots_) {
        std::uint8_t sync[kSyncFrameClockRecordBytes] = {};
        Ask(slot, "SYNC_FRAME_CLOCK (mode 0)", IOCTL_QDRV_SYNC_FRAME_CLOCK, sync, sizeof sync);
    }
    return true;
}

// The host asks for another rate: every device must be able to take it and none may be
// playing system sound; then each is set, and the primary's ASIO rate follows.
bool AsioKernelClient::ChangeRate(std::uint32_t rate) {
    // Set before the checks, so it records that a change was attempted, even if it then fails.
    report_.rateChanged = true;
    for (Slot& slot : slots_) {
        std::uint8_t can[kAsioRateRecordBytes] = {};
        Put32(can, 4, rate);
        // The device answers in the field that carried the question, and only the same rate coming
        // back counts as a yes.
        if (!Ask(slot, "ASIO_CAN_SAMPLE_RATE", IOCTL_QDRV_ASIO_CAN_SAMPLE_RATE, can, sizeof can) || Get32(can, 4) != rate)
            return Fail("control device " + std::to_string(slot.number) + " cannot take " + std::to_string(rate) +
                        " Hz (it answers " + std::to_string(Get32(can, 4)) + " Hz)");
        const std::u16string path = ControlPath(slot.number);
        const user::Handle probe = user::OpenDevice(path.c_str());
        std::uint8_t active[kWordRecordBytes] = {};
        // Asked through a separate short-lived handle. If that handle does not open or the query
        // is refused, the device counts as not playing.
        const bool answered =
            probe != user::kInvalidHandle &&
            AskHandle(probe, slot.number, "GET_WAVE_ACTIVE", IOCTL_QDRV_GET_WAVE_ACTIVE, active, sizeof active);
        if (probe != user::kInvalidHandle) user::CloseHandle(probe);
        if (answered && Get32(active, 0) != 0)
            return Fail("system sound plays on control device " + std::to_string(slot.number));
    }
    // Begins only after all devices passed the checks, so an unsuitable one leaves none changed. A
    // refusal in this loop can leave earlier devices already at the new rate.
    for (Slot& slot : slots_) {
        std::uint8_t set[kAsioRateRecordBytes] = {};
        Put32(set, 4, rate);
        if (!Ask(slot, "ASIO_SET_SAMPLE_RATE (mode 0)", IOCTL_QDRV_ASIO_SET_SAMPLE_RATE, set, sizeof set))
            return Fail("control device " + std::to_string(slot.number) + " refused " + std::to_string(rate) + " Hz");
    }
    std::uint8_t asioRate[kAsioRateRecordBytes] = {};
    Put32(asioRate, 4, rate);
    Put32(asioRate, 8, 1);
    Ask(slots_[0], "ASIO_SET_SAMPLE_RATE (mode 1)", IOCTL_QDRV_ASIO_SET_SAMPLE_RATE, asioRate, sizeof asioRate);
    for (Slot& slot : slots_) {
        // Running out of polls is not an error here; the check of the primary's ASIO rate below
        // decides the outcome.
        for (std::uint32_t poll = 0; poll < kRatePolls; ++poll) {
            std::uint8_t selected[kRateRecordBytes] = {};
            Put32(selected, 4, 44100);
            if (Ask(slot, "GET_SELECTED_RATE", IOCTL_QDRV_GET_SELECTED_RATE, selected, sizeof selected) &&
                Get32(selected, 4) == rate)
                break;
            // Waiting on the stop event doubles as the pause between polls, so Stop does not have
            // to sit out the remaining time.
            if (process_->waitAny({stop_}, kRatePollMs) == 0) return Fail("stopped during the rate change");
        }
    }
    std::uint8_t inForce[kAsioGetRateRecordBytes] = {};
    Put32(inForce, 4, 44100);
    Ask(slots_[0], "ASIO_GET_SAMPLE_RATE", IOCTL_QDRV_ASIO_GET_SAMPLE_RATE, inForce, sizeof inForce);
    // From here on the rate the driver reports, not the one requested, drives the tone, the timing
    // and the offsets. The currentRate in the device reports stays as Discover read it.
    report_.rate = Get32(inForce, 4);
    std::uint8_t control[kAsioControlRecordBytes] = {};
    Put32(control, 4, static_cast<std::uint32_t>(slots_.size()));
    Put32(control, 8, report_.rate);
    Ask(slots_[0], "ASIO_SET_CONTROL", IOCTL_QDRV_ASIO_SET_CONTROL, control, sizeof control);
    if (report_.rate != rate)
        return Fail("the ASIO rate is " + std::to_string(report_.rate) + " Hz after asking for " +
                    std::to_string(rate) + " Hz");
    return true;
}

// Takes the driver's preferred buffer size, then for each device allocates one block of header
// plus rings, maps it and sets the ring words. Blocks made before a failure are left for
// ReleaseBuffers.
bool AsioKernelClient::CreateBuffers() {
    Slot& primary = slots_[0];
    std::uint8_t size[kAsioBufferSizeRecordBytes] = {};
    if (!Ask(primary, "ASIO_GET_BUFFER_SIZE", IOCTL_QDRV_ASIO_GET_BUFFER_SIZE, size, sizeof size))
        return Fail("the buffer size was refused");
    report_.bufferMinimum = Get32(size, 0);
    report_.bufferMaximum = Get32(size, 4);
    report_.bufferFrames = Get32(size, 8);
    report_.bufferGranularity = Get32(size, 12);
    const std::uint32_t frames = report_.bufferFrames;
    // The rate is a divisor in the tone step and in the ideal interval between periods.
    if (report_.rate == 0) return Fail("the ASIO rate is 0 Hz");
    if (frames == 0 || frames > kMaxBufferFrames)
        return Fail("buffer size " + std::to_string(frames) + " frames is outside 1..16384");
    std::uint8_t settings[kSettingsRecordBytes] = {};
    Ask(primary, "GET_SETTINGS", IOCTL_QDRV_GET_SETTINGS, settings, sizeof settings);

    // Bytes of one period in one channel: 512 frames of 4 bytes make 2048.
    const std::uint32_t periodBytes = frames * sampleBytes_;
    for (Slot& slot : slots_) {
        const std::uint32_t channels = slot.report.inputs + slot.report.outputs;
        if (channels == 0) return Fail("control device " + std::to_string(slot.number) + " reports no channels");
        slot.ringBytes = periodBytes * kAsioPeriodsPerRing;
        slot.blockBytes = slot.ringBytes * channels + kSharedRingHeaderBytes;
        slot.block = process_->allocate(slot.blockBytes);
        if (slot.block == 0) return Fail("no memory for the stream block");
        slot.header = reinterpret_cast<SharedRingHeader*>(slot.block);
        // Written before the map request, so the block already states its header size when the
        // driver receives its address.
        Store(slot.header->headerSize, kSharedRingHeaderBytes);

        bool mapped = false;
        // The two record layouts differ: a 32-bit host passes a 4-byte address at offset 12 and
        // the size at 16, a 64-bit host an 8-byte address at 16 and the size at 24.
        if (options_.is32Bit) {
            std::uint8_t map[kAsioMapRecord32Bytes] = {};
            Put32(map, 4, frames);
            Put32(map, 8, frames * kAsioPeriodsPerRing);
            Put32(map, 12, static_cast<std::uint32_t>(slot.block));
            Put32(map, 16, slot.blockBytes);
            mapped = Ask(slot, "ASIO_MAP_BUFFER (20 bytes)", IOCTL_QDRV_ASIO_MAP_BUFFER, map, sizeof map);
        } else {
            std::uint8_t map[kAsioMapRecordBytes] = {};
            Put32(map, 4, frames);
            Put32(map, 8, frames * kAsioPeriodsPerRing);
            Put64(map, 16, slot.block);
            Put32(map, 24, slot.blockBytes);
            mapped = Ask(slot, "ASIO_MAP_BUFFER", IOCTL_QDRV_ASIO_MAP_BUFFER, map, sizeof map);
        }
        if (!mapped) {
            process_->free(slot.block);
            // Cleared because ReleaseBuffers frees each block that is not zero and would free this
            // one again.
            slot.block = 0;
            slot.header = nullptr;
            return Fail("the stream block of control device " + std::to_string(slot.number) + " was not mapped");
        }
        slot.report.mapped = true;
        SharedRingHeader& h = *slot.header;
        Store(h.inRingLength, slot.ringBytes);
        Store(h.outRingLength, slot.ringBytes);
        for (std::uint32_t* word : {&h.inReadOffset, &h.inWraps, &h.outWriteOffset, &h.outWraps}) Store(*word, 0);
        Store(h.inDriverWord, 0);
        Store(h.outDriverWord, 0);

        std::uint8_t latencies[kAsioLatenciesRecordBytes] = {};
        Ask(slot, "ASIO_GET_LATENCIES", IOCTL_QDRV_ASIO_GET_LATENCIES, latencies, sizeof latencies);
        slot.report.inputLatency = Get32(latencies, 4);
        slot.report.outputLatency = Get32(latencies, 8);
    }
    std::uint8_t control[kAsioControlRecordBytes] = {};
    // The hub values are informational, so a refusal leaves them unset and does not fail the
    // setup.
    if (Ask(primary, "ASIO_GET_CONTROL", IOCTL_QDRV_ASIO_GET_CONTROL, control, sizeof control)) {
        report_.hubDeviceCount = Get32(control, 4);
        report_.hubRate = Get32(control, 8);
        report_.hubBufferFrames = Get32(control, 12);
    }
    return true;
}

// What the host's start does: the output begins E frames into the rings, one period is
// primed before the kernel runs, then every device attaches and the primary arms the clock.
bool AsioKernelClient::StartStreams() {
    AsioOffsets offsets{};
    // If the offsets cannot be computed, extraLatency keeps its earlier value and the start
    // continues with that.
    if (ComputeAsioOffsets(report_.bufferFrames, report_.rate, report_.level, &offsets))
        report_.extraLatency = static_cast<std::uint32_t>(offsets.extraLatency);
    for (Slot& slot : slots_) {
        SharedRingHeader& h = *slot.header;
        // Starts at ring 0 and covers the rings of all channels, so old data is neither played nor
        // taken for input.
        std::memset(slot.ring(0), 0, slot.blockBytes - kSharedRingHeaderBytes);
        Store(h.outDriverWord, 0);
        Store(h.outWraps, 0);
        const std::uint32_t start = report_.extraLatency * sampleBytes_;
        // An extra latency of 64 frames at 4 bytes starts at byte 256. A start outside the ring
        // falls back to 0, since WriteOutput writes nothing for such an offset.
        Store(h.outWriteOffset, start < slot.ringBytes ? start : 0);
    }
    for (Slot& slot : slots_) WriteOutput(slot);  // the priming period
    // Moves on only after all devices were primed, so each of them gets the same stretch of the
    // tone.
    toneFrame_ += report_.bufferFrames;
    for (Slot& slot : slots_) {
        SharedRingHeader& h = *slot.header;
        Store(h.inReadOffset, 0);
        Store(h.inWraps, 0);
        // Input positions are cleared before any device attaches, because a running stream moves
        // this word itself.
        Store(h.inDriverWord, 0);
    }
    for (Slot& slot : slots_) {
        std::uint8_t start[kAsioStartRecordBytes] = {};
        if (!Ask(slot, "ASIO_START (mode 0)", IOCTL_QDRV_ASIO_START, start, sizeof start))
            return Fail("ASIO_START (mode 0) refused on control device " + std::to_string(slot.number));
        // Recorded per device, so a refusal further on still lets StopStreams stop those already
        // attached.
        slot.attached = slot.report.started = true;
    }
    std::uint8_t arm[kAsioStartRecordBytes] = {};
    Put32(arm, 8, 1);
    Put64(arm, 16, HandleField(periodEvent_));
    if (!Ask(slots_[0], "ASIO_START (mode 1)", IOCTL_QDRV_ASIO_START, arm, sizeof arm))
        return Fail("ASIO_START (mode 1) refused on control device " + std::to_string(slots_[0].number));
    // StopStreams sends the mode 1 stop only if this was set, that is, once the clock was armed.
    report_.running = true;
    return true;
}

void AsioKernelClient::PeriodLoop() {
    // The wait takes a fixed list; slots that do not exist repeat the stop event.
    kernel::Handle removal[kMaxSlots];
    for (std::size_t i = 0; i < kMaxSlots; ++i) removal[i] = i < slots_.size() ? slots_[i].removalEvent : stop_;
    for (;;) {
        // The result is the position in this list: 0 stop, 1 period, 2 notification, and from 3 on
        // the removal of slot which - 3, so 4 means slots_[1].
        const int which =
            process_->waitAny({stop_, periodEvent_, notifyEvent_, removal[0], removal[1], removal[2], removal[3]});
        if (which == 0) return;
        if (which == 1) {
            OnPeriodEvent();
        } else if (which == 2) {
            std::uint8_t flags[kAsioEventFlagsRecordBytes] = {};
            // Only the primary was given the notification event, so only it is asked for the
            // flags.
            if (slots_[0].open() && Ask(slots_[0], "ASIO_GET_EVENT_FLAGS", IOCTL_QDRV_ASIO_GET_EVENT_FLAGS, flags, sizeof flags)) {
                ++report_.notifications;
                report_.notificationFlags |= Get32(flags, 4);
            }
        } else if (which >= 3) {
            Slot& slot = slots_[static_cast<std::size_t>(which - 3)];
            OnRemoval(slot);
            // The sample position is read from the primary, so the loop cannot go on without it.
            // Losing another device just leaves that slot out.
            if (&slot == &slots_[0]) {
                Fail("the primary device was removed");
                return;
            }
        } else {
            Fail("the wait failed");
            return;
        }
    }
}

// Handles one wake: checks that the streaming devices all have a new period, asks the primary for
// the current index, updates the statistics, then serves each pending period on the devices in
// turn.
void AsioKernelClient::OnPeriodEvent() {
    ++report_.wakes;
    Slot& primary = slots_[0];
    if (!primary.open()) return;
    // On several processors the devices' completions of one frame run in any order, and the
    // event can wake this thread between them. A moment later (virtual time moves on only
    // once they have all run) every device shows this frame, so that the reader compares
    // devices at the same frame, as it would on one processor.
    machine_.sleepFor(10);
    // A new period exists only when every streaming device has one: the event comes from
    // each device's boundary, and one device may cross it a completion before another.
    bool anyStreaming = false;
    for (Slot& slot : slots_) {
        if (!slot.open()) continue;
        SharedRingHeader& h = *slot.header;
        if (Load(h.stopState) == 1) {
            // The kernel stopped this device's stream: acknowledge and leave it out.
            if (Load(h.stopAck) != 1) ++slot.report.stopStates;
            Store(h.stopAck, 1);
            continue;
        }
        // Equal counters mean this device has nothing new yet. Nothing is copied for the others
        // either, and a later event picks the period up.
        if (Load(h.hostPeriod) == Load(h.drvPeriod)) {
            ++report_.emptyWakes;
            return;
        }
        anyStreaming = true;
    }
    if (!anyStreaming) return;
    std::uint8_t position[kAsioSamplePositionRecordBytes] = {};
    // Sends the host's time in milliseconds; the answer holds a time at offset 8 and the period
    // index at 12.
    Put32(position, 4, NowMs());
    std::uint32_t returned = 0;
    if (!user::DeviceControl(primary.handle, IOCTL_QDRV_ASIO_GET_SAMPLE_POSITION, position, sizeof position, position,
                             sizeof position, &returned)) {
        // Reported once; every later failure only counts.
        if (report_.positionFailures++ == 0)
            report_.failures.push_back({"ASIO_GET_SAMPLE_POSITION", primary.number, user::LastError()});
        return;
    }
    const std::uint32_t ms = Get32(position, 8);
    const std::uint32_t index = Get32(position, 12);
    if (index > 63) ++report_.indexOutOfRange;
    const std::uint32_t hostPeriod = Load(primary.header->hostPeriod);
    // The mask handles the turn from 63 to 0: host period 62 and index 1 give (1 - 62) & 63 = 3
    // periods to serve.
    const std::uint32_t pending = (index - hostPeriod) & 63u;
    if (pending == 0) {
        ++report_.emptyWakes;
        return;
    }
    report_.periods += pending;
    // The first wake may find more than one period: devices that joined the common clock a
    // frame after it started count the periods before them without an event, and a host
    // starts from whatever period it first sees.
    if (havePosition_) report_.skippedPeriods += pending - 1;
    if (havePosition_) {
        // Unsigned subtraction followed by the signed cast stays right when the millisecond clock
        // wraps between two wakes.
        const double interval = static_cast<std::int32_t>(ms - lastMs_);
        // One period of 512 frames at 48000 Hz should last 10.67 ms, so a measured 11 ms adds a
        // jitter of about 0.33.
        const double ideal = ((index - lastIndex_) & 63u) * 1000.0 * report_.bufferFrames / report_.rate;
        report_.jitterMs.push_back(std::fabs(interval - ideal));
    } else {
        report_.sawFirstPeriod = true;
        report_.firstPeriodMs = ms;
    }
    havePosition_ = true;
    lastIndex_ = index;
    lastMs_ = ms;

    for (Slot& slot : slots_) {
        if (!slot.open()) continue;
        SharedRingHeader& h = *slot.header;
        const std::uint32_t drvPeriod = Load(h.drvPeriod);
        const std::int32_t offset = PeriodDistance(drvPeriod, index);
        // Keeps the offset with the largest magnitude and its sign, so the report shows whether
        // the device ran ahead or behind.
        if (std::abs(offset) > std::abs(slot.report.maxPeriodOffset)) slot.report.maxPeriodOffset = offset;
        const std::uint32_t moved = (drvPeriod - slot.lastDrvPeriod) & 63u;
        slot.report.periods += moved;
        // The first sighting is left out, because lastDrvPeriod does not yet hold a period read
        // from this device.
        if (moved > 1 && slot.report.sawFirstPeriod) ++slot.report.indexJumps;
        slot.lastDrvPeriod = drvPeriod;
        if (!slot.report.sawFirstPeriod) {
            slot.report.sawFirstPeriod = true;
            slot.report.firstPeriodIndex = drvPeriod;
            slot.report.firstPosition = Load(h.spareWord);
        }
    }
    // Periods form the outer loop so that all devices write the same tone frames before toneFrame_
    // moves on.
    for (std::uint32_t k = 0; k < pending; ++k) {
        for (Slot& slot : slots_) {
            if (!slot.open()) continue;
            SharedRingHeader& h = *slot.header;
            // Read again because the kernel can stop a stream at any time, also after the check at
            // the top.
            if (Load(h.stopState) == 1) continue;
            CopyPeriod(slot);
            // Advanced only once the period's output is in the ring, so the counter never claims
            // work still to be done.
            Store(h.hostPeriod, (Load(h.hostPeriod) + 1) & 63u);
        }
        toneFrame_ += report_.bufferFrames;
    }
}

// One period as the reader sees it: the input it reads must be wholly written and not yet
// overwritten; the output it writes must still be ahead of the kernel's read position.
void AsioKernelClient::CopyPeriod(Slot& slot) {
    SharedRingHeader& h = *slot.header;
    const std::uint32_t length = slot.ringBytes;
    const std::uint32_t periodBytes = report_.bufferFrames * sampleBytes_;

    const std::uint64_t written = RingBytes(Load(h.inDriverWord), length);
    const std::uint64_t read = RingBytes(Load(h.inWraps), Load(h.inReadOffset), length);
    // With periods of 256 bytes, written 1000 and read 800 is an underrun, as the period would end
    // at 1056. Past this test written is at least read, so the subtraction below cannot go
    // negative.
    if (written < read + periodBytes)
        ++slot.report.inputUnderruns;
    else if (written - read > length)
        ++slot.report.inputOverruns;
    // Input samples are not fetched; the read position just moves on as if they had been, even
    // after an underrun or overrun.
    AdvanceRing(h.inReadOffset, h.inWraps, periodBytes, length);

    const std::uint64_t consumed = RingBytes(Load(h.outDriverWord), length);
    const std::uint64_t writeAt = RingBytes(Load(h.outWraps), Load(h.outWriteOffset), length);
    // The first test catches a write position the kernel has passed, the second a period reaching
    // more than one ring ahead. With length 1024, consumed 2048 and writeAt 2900, a 256-byte
    // period ends 1108 ahead and is counted. The period is written regardless.
    if (writeAt < consumed || writeAt + periodBytes - consumed > length) ++slot.report.outputUnderruns;
    WriteOutput(slot);
}

// The test tone on both outputs, one period at the host's write offset, which then advances.
void AsioKernelClient::WriteOutput(Slot& slot) {
    SharedRingHeader& h = *slot.header;
    const std::uint32_t length = slot.ringBytes;
    const std::uint32_t frames = report_.bufferFrames;
    const std::uint32_t at = Load(h.outWriteOffset);
    // The offset comes from shared memory and is used to address the ring, so a value outside it
    // writes nothing and does not advance.
    if (at >= length) return;
    const double step = 2.0 * std::numbers::pi * options_.toneHz / report_.rate;
    for (std::uint32_t c = 0; c < slot.report.outputs; ++c) {
        std::uint8_t* ring = slot.ring(slot.report.inputs + c);
        std::uint32_t offset = at;
        for (std::uint32_t i = 0; i < frames; ++i) {
            // The phase comes from the running frame number, so the tone continues without a step
            // from one period to the next.
            const double phase = std::fmod(static_cast<double>(toneFrame_ + i) * step, 2.0 * std::numbers::pi);
            // Half of full scale, so the conversions below stay well within the integer range.
            const double value = 0.5 * std::sin(phase);
            if (sampleBytes_ == 4) {
                const auto sample = static_cast<std::int32_t>(value * 2147483647.0);
                std::memcpy(ring + offset, &sample, 4);
            } else {
                const auto sample = static_cast<std::int16_t>(value * 32767.0);
                std::memcpy(ring + offset, &sample, 2);
            }
            offset += sampleBytes_;
            // The ring length and the offset are whole multiples of the sample size, so a sample
            // never straddles the end of the ring.
            if (offset >= length) offset = 0;
        }
    }
    // Done once after all channels, which share this offset, and after the samples are in place.
    AdvanceRing(h.outWriteOffset, h.outWraps, frames * sampleBytes_, length);
}

// Takes one device out while others may go on: unmap, close with the original open record, then
// drop the handle, which makes later loops skip the slot. The block is left for ReleaseBuffers.
void AsioKernelClient::OnRemoval(Slot& slot) {
    slot.report.removed = true;
    if (!slot.open()) return;
    if (slot.report.mapped) Ask(slot, "ASIO_UNMAP_BUFFER", IOCTL_QDRV_ASIO_UNMAP_BUFFER, nullptr, 0);
    slot.report.mapped = false;
    Ask(slot, "ASIO_CLOSE", IOCTL_QDRV_ASIO_CLOSE, slot.openRecord, sizeof slot.openRecord);
    std::memset(slot.openRecord, 0, sizeof slot.openRecord);
    user::CloseHandle(slot.handle);
    slot.handle = user::kInvalidHandle;
    slot.attached = false;
}

void AsioKernelClient::StopStreams() {
    for (Slot& slot : slots_) {
        if (!slot.open() || !slot.attached) continue;
        std::uint8_t stop[kAsioStopRecordBytes] = {};
        Ask(slot, "ASIO_STOP (mode 0)", IOCTL_QDRV_ASIO_STOP, stop, sizeof stop);
        slot.attached = false;
    }
    // After the devices have stopped, the primary gets the counterpart of the mode 1 start. If it
    // was removed there is no handle left, and this is skipped.
    if (report_.running && slots_[0].open()) {
        std::uint8_t stop[kAsioStopRecordBytes] = {};
        Put32(stop, 4, 1);
        Ask(slots_[0], "ASIO_STOP (mode 1)", IOCTL_QDRV_ASIO_STOP, stop, sizeof stop);
    }
}

void AsioKernelClient::ReleaseBuffers() {
    for (Slot& slot : slots_) {
        // The driver has to let go of the block before it is freed. A removed slot was unmapped in
        // OnRemoval, so only its memory is released here. The mapped flag stays set as part of the
        // report.
        if (slot.open() && slot.report.mapped) Ask(slot, "ASIO_UNMAP_BUFFER", IOCTL_QDRV_ASIO_UNMAP_BUFFER, nullptr, 0);
        if (slot.block != 0) process_->free(slot.block);
        slot.block = 0;
        slot.header = nullptr;
    }
}

void AsioKernelClient::CloseLink() {
    for (Slot& slot : slots_) {
        // Removed or refused devices have already given up their handle and are passed over.
        if (!slot.open()) continue;
        if (slot.report.opened) Ask(slot, "ASIO_CLOSE", IOCTL_QDRV_ASIO_CLOSE, slot.openRecord, sizeof slot.openRecord);
        user::CloseHandle(slot.handle);
        slot.handle = user::kInvalidHandle;
    }
}

}  // namespace quill::clients
