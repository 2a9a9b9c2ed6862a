// The rate controller's requests. A device without an engine (full speed) answers as an
// idle device at its client-side rate: nothing streams, no ASIO client is attached, and
// only rates the device offers at high speed could be chosen, so none.
#include "driver/control/control_router.h"
#include "driver/core/device_context.h"
#include "driver/core/stream_formats.h"
#include "platform/kernel/contracts.h"
#include "platform/kernel/trace.h"
#include "shared/control_codes.h"

namespace quill::driver {

using namespace kernel;

namespace {

// Answers from the format controller alone and leaves context.engine untouched, since it isn't
// ready when this runs.
NtStatus IdleRateRequest(DeviceContext& context, std::uint32_t code, ControlRecord& record) {
    const FormatController& format = context.usb.format;
    switch (code) {
        case IOCTL_QDRV_GET_SELECTED_RATE:
        case IOCTL_QDRV_GET_SELECTED_RATE_ALT:
        case IOCTL_QDRV_GET_CURRENT_RATE: record.Write32(4, format.clientRate); return STATUS_SUCCESS;
        // The same status as a rate the engine refuses, so callers see one kind of refusal.
        case IOCTL_QDRV_SET_SAMPLE_RATE: return STATUS_INVALID_HANDLE;
        case IOCTL_QDRV_CAN_SAMPLE_RATE: record.Write32(8, 0); return STATUS_SUCCESS;
        case IOCTL_QDRV_GET_CLOCK_STATUS:
            // The fields sit where HandleRateRequest puts them: selected rate at 4, client rate at
            // 8, external clock at 12, lock at 13, busy at 16. Without an engine both rates are
            // the client rate.
            record.Write32(4, format.clientRate);
            record.Write32(8, format.clientRate);
            record.Write8(12, 0);
            record.Write8(13, 0);
            record.Write32(16, 0);
            return STATUS_SUCCESS;
        // Takes the ASIO-attached and wave-active queries, whose answer is the word at offset 0.
        default: record.Write32(0, 0); return STATUS_SUCCESS;
    }
}

}  // namespace

NtStatus HandleRateRequest(DeviceContext& context, std::uint32_t code, ControlRecord& record) {
    QUILL_IRQL_MAX(kernel::PASSIVE_LEVEL);
    // Must come before any use of context.engine below.
    if (!context.engineReady) return IdleRateRequest(context, code, record);
    StreamEngine& engine = context.engine;
    RateController& rates = engine.rates;
    switch (code) {
        case IOCTL_QDRV_GET_SELECTED_RATE:
        case IOCTL_QDRV_GET_SELECTED_RATE_ALT: record.Write32(4, rates.SelectedRate()); return STATUS_SUCCESS;
        case IOCTL_QDRV_GET_CURRENT_RATE: record.Write32(4, rates.ClientRate()); return STATUS_SUCCESS;
        case IOCTL_QDRV_SET_SAMPLE_RATE: {
            const std::uint32_t rate = record.Read32(4);
            // The command is posted under the engine mutex. Its result is kept in a local, so the
            // mutex is already released when the outcome is traced and returned.
            engine.engineMutex.Acquire();
            const std::uint32_t accepted = engine.PostEngineCommand(kEngineSetRateForUser, rate);
            engine.engineMutex.Release();
            QUILL_TRACE(Info, Control, "dev%u: sample rate %u Hz %s", context.instance, rate,
                        accepted != 0 ? "chosen" : "refused");
            return accepted != 0 ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
        }
        case IOCTL_QDRV_CAN_SAMPLE_RATE:
            // The rate is read at offset 4 and the answer goes to 8, so the reply still shows
            // which rate was asked about.
            record.Write32(8, rates.CanChooseRate(record.Read32(4)) ? 1 : 0);
            return STATUS_SUCCESS;
        case IOCTL_QDRV_GET_CLOCK_STATUS:
            record.Write32(4, rates.SelectedRate());
            record.Write32(8, rates.ClientRate());
            record.Write8(12, rates.ExternalClock());
            record.Write8(13, rates.ClockLocked());
            record.Write32(16, rates.StreamsBusy() ? 1 : 0);
            return STATUS_SUCCESS;
        // A plain yes or no as a word at offset 0; unlike the rate queries, this record has no
        // leading field before the answer.
        case IOCTL_QDRV_GET_ASIO_ATTACHED: record.Write32(0, rates.AsioAttached() ? 1 : 0); return STATUS_SUCCESS;
        case IOCTL_QDRV_GET_WAVE_ACTIVE: record.Write32(0, rates.WaveActive() ? 1 : 0); return STATUS_SUCCESS;
        default: return STATUS_INVALID_PARAMETER;
    }
}

}  // namespace quill::driver
