// The ASIO driver's requests: registration, the shared stream block, start and stop, the
// period clock's position, rates and the hub's control block. Each record is checked whole
// before anything reads it; handles and addresses in it are the caller's and are checked
// by the calls that resolve them. After the device's removal only the requests that release
// what the ASIO driver registered still work; the others fail with "device not connected".
#include "driver/control/control_router.h"
#include "driver/core/device_context.h"
#include "driver/engine/asio/asio_client.h"
#include "driver/engine/profile_filter_delay.h"
#include "platform/kernel/contracts.h"
#include "platform/kernel/time.h"
#include "platform/kernel/trace.h"
#include "shared/control_codes.h"

namespace quill::driver {

using namespace kernel;
using engine::AsioClient;
using engine::AsioHub;

namespace {

// One row per request. HandleAsioRequest uses it to check the buffers and the device state before
// Serve runs, so Serve's cases do not repeat those checks.
struct AsioRoute {
    std::uint32_t code;
    std::uint32_t recordBytes;  // 0: the request has no record
    bool afterRemoval;          // releases: still served once the device is gone
};

// A new request needs a row here and a case in Serve: without the row it is refused as unknown,
// and without the case it falls to Serve's default. The record size must cover the highest offset
// that the case reads or writes.
constexpr AsioRoute kAsioRoutes[] = {
    {IOCTL_QDRV_ASIO_START, kAsioStartRecordBytes, false},
    {IOCTL_QDRV_ASIO_STOP, kAsioStopRecordBytes, true},
    {IOCTL_QDRV_ASIO_UNMAP_BUFFER, 0, true},
    {IOCTL_QDRV_ASIO_GET_LATENCIES, kAsioLatenciesRecordBytes, false},
    {IOCTL_QDRV_UNUSED_84B, 0, false},
    {IOCTL_QDRV_ASIO_GET_BUFFER_SIZE, kAsioBufferSizeRecordBytes, false},
    {IOCTL_QDRV_UNUSED_84D, 0, false},
    {IOCTL_QDRV_ASIO_GET_SAMPLE_BYTES, kAsioSampleBytesRecordBytes, false},
    {IOCTL_QDRV_ASIO_GET_SAMPLE_POSITION, kAsioSamplePositionRecordBytes, false},
    {IOCTL_QDRV_ASIO_MAP_BUFFER, kAsioMapRecordBytes, false},
    {IOCTL_QDRV_SEND_VENDOR_REQUEST, kVendorRequestRecordBytes, false},
    {IOCTL_QDRV_ASIO_OPEN, kAsioOpenRecordBytes, false},
    {IOCTL_QDRV_ASIO_CLOSE, kAsioOpenRecordBytes, true},
    {IOCTL_QDRV_SYNC_FRAME_CLOCK, kSyncFrameClockRecordBytes, false},
    {IOCTL_QDRV_ASIO_SET_CONTROL, kAsioControlRecordBytes, false},
    {IOCTL_QDRV_ASIO_GET_CONTROL, kAsioControlRecordBytes, false},
    {IOCTL_QDRV_NOP, 0, true},
    {IOCTL_QDRV_ASIO_SET_SAMPLE_RATE, kAsioRateRecordBytes, false},
    {IOCTL_QDRV_ASIO_CAN_SAMPLE_RATE, kAsioRateRecordBytes, false},
    {IOCTL_QDRV_ASIO_GET_EVENT_FLAGS, kAsioEventFlagsRecordBytes, false},
    {IOCTL_QDRV_ASIO_GET_SAMPLE_RATE, kAsioGetRateRecordBytes, false},
    {IOCTL_QDRV_GET_STREAM_ACTIVE, kStreamActiveRecordBytes, false},
};

// Returns a pointer into the static table, or nullptr for a code that has no row.
const AsioRoute* FindAsioRoute(std::uint32_t code) {
    for (const AsioRoute& r : kAsioRoutes)
        if (r.code == code) return &r;
    return nullptr;
}

// A 32-bit process's handles are 32-bit values, sign-extended into the record.
Handle HandleAt(const ControlRecord& record, std::uint32_t offset, bool caller32) {
    const std::uint64_t v = record.Read64(offset);
    // Drops the upper half for a 32-bit caller, so 0xFFFFFFFF80000010 becomes 0x80000010. A 64-bit
    // caller's value is used unchanged.
    return caller32 ? static_cast<std::uint32_t>(v) : v;
}

// Open and close share this layout. Only the three handles are narrowed for a 32-bit caller; the
// two tokens are read as full 64-bit values, since they are also written back to the record at
// that width.
AsioClient::OpenRecord ReadOpenRecord(const ControlRecord& record, bool caller32) {
    AsioClient::OpenRecord open;
    open.notify = record.data[4] != 0;
    open.notificationEvent = HandleAt(record, 8, caller32);
    open.notificationToken = record.Read64(16);
    open.removalEvent = HandleAt(record, 24, caller32);
    open.removalToken = record.Read64(32);
    open.thread = HandleAt(record, 40, caller32);
    return open;
}

// The 32-bit count wraps after about 49.7 days, so use it only in unsigned differences, which stay
// correct across the wrap.
std::uint32_t NowMs() { return static_cast<std::uint32_t>(InterruptTimeMs()); }

// Refused but answered: a success code, so the caller reads the record.
constexpr NtStatus kAnsweredRefused = 1;

// Falls back to the default settings while no profile is set, so the latency and buffer size
// requests can still be answered.
ProfileSettings Settings(const DeviceContext& context) {
    DeviceProfile* profile = context.usb.format.profile;
    return profile != nullptr ? CurrentSettings(*profile) : DefaultProfileSettings();
}

// The layout chosen here must agree with the record size HandleAsioRequest picks: reading a 32-bit
// caller's 20-byte record with the 64-bit layout would run past its end at offset 24. The words at
// 4 and 8 are common to both layouts.
NtStatus MapBuffer(AsioClient& client, ControlRecord& record, const Irp* irp) {
    // A 32-bit caller's 20-byte record carries a 32-bit address at 12 and the length at 16.
    const bool caller32 = irp->requestorIs32Bit;
    const std::uint64_t address = caller32 ? record.Read32(12) : record.Read64(16);
    const std::uint32_t length = caller32 ? record.Read32(16) : record.Read32(24);
    return client.MapBuffer(record.Read32(4), record.Read32(8), address, length, irp->fileObject);
}

void SendVendorRequest(DeviceContext& context, std::uint16_t value) {
    // Without a USB target nothing is sent, and the request still succeeds.
    if (context.usb.target == nullptr) return;
    usb::ControlSetup setup;
    setup.requestType = usb::kRequestTypeVendorDeviceOut;
    setup.request = 2;
    setup.value = value;
    std::uint32_t transferred = 0;
    (void)context.usb.target->VendorRequest(setup, nullptr, &transferred);  // not reported
}

// Runs one request whose record length and device state are already checked. It returns a status
// and leaves completing the request to HandleAsioRequest. Input and output share one buffer, so a
// case must read a word before it overwrites it.
NtStatus Serve(DeviceContext& context, std::uint32_t code, ControlRecord& record, Irp* irp) {
    StreamEngine& engine = context.engine;
    AsioClient& client = context.asioClient;
    AsioHub& hub = *client.hub;
    const bool caller32 = irp->requestorIs32Bit;
    const AccessMode mode = irp->requestorMode;
    switch (code) {
        case IOCTL_QDRV_ASIO_OPEN: {
            AsioClient::OpenRecord open = ReadOpenRecord(record, caller32);
            const NtStatus status = client.Open(open, mode, irp->fileObject);
            // The tokens go back whatever the status, because Open takes the record by reference
            // and may have changed them.
            record.Write64(16, open.notificationToken);
            record.Write64(32, open.removalToken);
            if (NtSuccess(status)) QUILL_TRACE(Info, Asio, "dev%u: ASIO client opened", context.instance);
            return status;
        }
        case IOCTL_QDRV_ASIO_CLOSE: {
            AsioClient::OpenRecord open = ReadOpenRecord(record, caller32);
            // Close reports no result, so this request succeeds even if there was nothing to
            // release.
            client.Close(open, mode, irp->fileObject);
            QUILL_TRACE(Info, Asio, "dev%u: ASIO client closed", context.instance);
            record.Write64(16, open.notificationToken);
            record.Write64(32, open.removalToken);
            return STATUS_SUCCESS;
        }
        case IOCTL_QDRV_ASIO_MAP_BUFFER: return MapBuffer(client, record, irp);
        case IOCTL_QDRV_ASIO_UNMAP_BUFFER: client.UnmapBuffer(); return STATUS_SUCCESS;
        case IOCTL_QDRV_ASIO_START: {
            // The word at 8 selects the half of the start: 0 attaches, anything else arms. The
            // handle at 16 is read only when arming.
            const bool attach = record.Read32(8) == 0;
            const NtStatus status =
                attach ? client.StartAttach() : client.StartArm(HandleAt(record, 16, caller32), mode);
            if (NtSuccess(status))
                QUILL_TRACE(Info, Asio, "dev%u: ASIO start: %s", context.instance, attach ? "attach" : "arm");
            return status;
        }
        case IOCTL_QDRV_ASIO_STOP: {
            // Stop mirrors start, but its selector is at 4: 0 detaches, anything else disarms.
            const bool detach = record.Read32(4) == 0;
            if (detach) client.StopDetach();
            else client.StopDisarm();
            QUILL_TRACE(Info, Asio, "dev%u: ASIO stop: %s", context.instance, detach ? "detach" : "disarm");
            return STATUS_SUCCESS;
        }
        case IOCTL_QDRV_ASIO_GET_LATENCIES: {
            // Read once and used for both rate arguments, so the input and output latencies are
            // derived from the same rate.
            const std::uint32_t rate = hub.clientRate();
            const AsioLatencyInputs in =
                MakeAsioLatencyInputs(Settings(context), rate, kDeviceRate, rate);
            record.Write32(4, AsioInputLatency(in));
            record.Write32(8, AsioOutputLatency(in));
            return STATUS_SUCCESS;
        }
        case IOCTL_QDRV_ASIO_GET_BUFFER_SIZE: {
            // Offers a single fixed size: minimum, maximum and preferred are equal and the
            // granularity is 0. This record starts at offset 0, where most others start at 4.
            const std::uint32_t frames =
                AsioBufferFrames(LevelOf(Settings(context)), hub.clientRate());
            record.Write32(0, frames);
            record.Write32(4, frames);
            record.Write32(8, frames);
            record.Write32(12, 0);
            return STATUS_SUCCESS;
        }
        case IOCTL_QDRV_ASIO_GET_SAMPLE_BYTES: record.Write32(4, client.sampleBytes()); return STATUS_SUCCESS;
        case IOCTL_QDRV_ASIO_GET_SAMPLE_POSITION: {
            engine::AsioPosition position;
            {
                // The lock covers just the copy, so the time and the period come from the same
                // publication.
                SpinLockGuard guard(hub.lockA());
                position = hub.publishedPosition();
            }
            // Moves the published time onto the caller's clock, whose reading is the word at 4.
            // With 5000 published, 5003 now and 900 from the caller, the result is 897, that is 3
            // ms before the caller's reading. Unsigned arithmetic keeps this right across a wrap.
            record.Write32(8, position.milliseconds + record.Read32(4) - NowMs());
            record.Write32(12, position.period);
            return STATUS_SUCCESS;
        }
        // Only the value 1 passes true; every other value passes false.
        case IOCTL_QDRV_SYNC_FRAME_CLOCK: client.SyncFrameClock(record.Read32(4) == 1); return STATUS_SUCCESS;
        case IOCTL_QDRV_ASIO_SET_CONTROL: {
            SpinLockGuard guard(hub.lockA());
            hub.SetControl(record.Read32(4), record.Read32(8));
            return STATUS_SUCCESS;
        }
        case IOCTL_QDRV_ASIO_GET_CONTROL: {
            engine::AsioControlBlock block;
            {
                // Copied under the lock so that the seven words are consistent with each other,
                // then written out after its release.
                SpinLockGuard guard(hub.lockA());
                block = hub.controlBlock();
            }
            const std::uint32_t words[7] = {block.deviceCount,   block.asioRate,      block.bufferFrames,
                                            block.minimumSize,   block.maximumSize,   block.preferredSize,
                                            block.granularity};
            // The order of the array is the record's layout: deviceCount lands at 4 and
            // granularity at 28.
            for (std::uint32_t i = 0; i < 7; ++i) record.Write32(4 + 4 * i, words[i]);
            return STATUS_SUCCESS;
        }
        case IOCTL_QDRV_ASIO_SET_SAMPLE_RATE: {
            const std::uint32_t rate = record.Read32(4);
            // A nonzero word at 8 only records the client's rate in the hub; zero asks the engine
            // to change its rate.
            if (record.Read32(8) != 0) {
                bool changed = false;
                {
                    // The new rate and its notification are set under one hold of the lock that
                    // the event flags request also takes, so that request cannot see the flag
                    // without the rate. An unchanged rate raises nothing and still succeeds.
                    SpinLockGuard guard(hub.lockA());
                    changed = hub.SetClientRate(rate);
                    if (changed) hub.RaiseNotification(engine::kAsioNotifyRateChanged);
                }
                if (changed) QUILL_TRACE(Info, Asio, "dev%u: ASIO client rate %u Hz", context.instance, rate);
                return STATUS_SUCCESS;
            }
            bool chosen = false;
            // An unsuitable rate is refused before the engine mutex is taken. The mutex is held
            // until the command returns, and a result of 0 counts as a refusal too.
            if (engine.rates.CanAsioChooseRate(rate)) {
                MutexHold hold(engine.engineMutex);
                chosen = engine.PostEngineCommand(kEngineSetRateForAsio, rate) != 0;
            }
            QUILL_TRACE(Info, Asio, "dev%u: ASIO sample rate %u Hz %s", context.instance, rate,
                        chosen ? "chosen" : "refused");
            return chosen ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
        }
        case IOCTL_QDRV_ASIO_CAN_SAMPLE_RATE:
            // On success the record keeps the rate that was asked about. Otherwise it gets the
            // engine's current client rate, and the status 1 still passes NtSuccess, so the caller
            // can tell the two answers apart by the status.
            if (engine.rates.CanAsioChooseRate(record.Read32(4))) return STATUS_SUCCESS;
            record.Write32(4, engine.rates.ClientRate());
            return kAnsweredRefused;
        case IOCTL_QDRV_ASIO_GET_EVENT_FLAGS: {
            SpinLockGuard guard(hub.lockA());
            record.Write32(4, hub.TakeNotificationFlags());
            return STATUS_SUCCESS;
        }
        case IOCTL_QDRV_ASIO_GET_SAMPLE_RATE: record.Write32(4, hub.clientRate()); return STATUS_SUCCESS;
        case IOCTL_QDRV_SEND_VENDOR_REQUEST:
            SendVendorRequest(context, static_cast<std::uint16_t>(record.Read32(4)));
            return STATUS_SUCCESS;
        // This answer is constant: the word is 0 and the status 1, whatever the streams are doing.
        case IOCTL_QDRV_GET_STREAM_ACTIVE: record.Write32(0, 0); return kAnsweredRefused;
        case IOCTL_QDRV_NOP: return STATUS_SUCCESS;
        default: return STATUS_INVALID_PARAMETER;  // the two unused codes
    }
}

}  // namespace

// Every path completes the request exactly once, and it must not be touched afterwards. The record
// is checked before the device state, so a short buffer is reported as such even when the device
// is gone.
NtStatus HandleAsioRequest(DeviceContext& context, std::uint32_t code, Irp* irp) {
    QUILL_IRQL_MAX(kernel::PASSIVE_LEVEL);
    const AsioRoute* route = FindAsioRoute(code);
    if (route == nullptr) return CompleteControlRequest(irp, STATUS_INVALID_PARAMETER);
    const auto& p = irp->parameters.deviceIoControl;
    std::uint32_t bytes = route->recordBytes;
    // Must come before the length check, or a 32-bit caller's valid 20-byte record would be
    // refused as too small.
    if (code == IOCTL_QDRV_ASIO_MAP_BUFFER && irp->requestorIs32Bit) bytes = kAsioMapRecord32Bytes;
    ControlRecord record{static_cast<std::uint8_t*>(irp->systemBuffer), bytes};
    if (bytes != 0) {
        // The stream-active answer tells a request without a buffer by its status.
        if (record.data == nullptr)
            return CompleteControlRequest(irp, code == IOCTL_QDRV_GET_STREAM_ACTIVE ? STATUS_SUCCESS
                                                                                    : STATUS_INVALID_PARAMETER);
        // Both lengths must cover the whole record, because requests read it and write their
        // answer in the same buffer.
        if (p.inputBufferLength < bytes || p.outputBufferLength < bytes)
            return CompleteControlRequest(irp, STATUS_BUFFER_TOO_SMALL);
    }
    // A device that is gone keeps its client, so that the ASIO driver can still release
    // what it registered; nothing new starts on it.
    if (!context.engineReady || (!route->afterRemoval && !IsActiveState(context.usb.deviceState)))
        return CompleteControlRequest(irp, STATUS_DEVICE_NOT_CONNECTED);
    const NtStatus status = Serve(context, code, record, irp);
    // The record's full size is passed even when Serve fails or writes only some of its words.
    return CompleteControlRequest(irp, status, bytes);
}

// Releases what the client registered through one file handle. The caller must not hold
// controlLock already, since the wait would then block on itself.
void ReleaseAsioRegistrations(DeviceContext& context, const FileObject* file) {
    QUILL_IRQL_MAX(kernel::PASSIVE_LEVEL);
    if (!context.engineReady) return;
    // Like a request: the client's requests of other handles wait meanwhile.
    WaitForSingleObject(&context.controlLock);
    // Nothing between the wait and Set may return early, or later requests would wait for ever.
    context.asioClient.FileClosed(file);
    context.controlLock.Set();
}

}  // namespace quill::driver
