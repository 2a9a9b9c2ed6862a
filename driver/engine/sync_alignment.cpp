// The SyncState machine that runs in capture completions before audio flows: capture
// transfers of this device are moved onto the transfer boundaries of a device that already
// runs, capture is confirmed (which releases the waiting pre-roll), and playback transfers
// are moved onto capture's boundaries. Runs under the engine's stream lock.
#include "driver/core/usb_device.h"
#include "driver/engine/iso_streaming.h"
#include "driver/engine/stream_engine.h"
#include "platform/kernel/trace.h"

namespace quill::driver {

using namespace kernel;

bool IsoStreaming::Synchronize(TransferSlot& slot, std::uint32_t startFrame) {
    const std::uint32_t packets = geometry_.packets;
    SyncSlots own = slots();
    std::int32_t state = own.CaptureState();

    if (state == kSyncUnaligned) {
        own.MarkCaptureActive();
        std::uint32_t partner = 0;
        if (!own.FindAlignPartner(&partner)) {
            state = kSyncCaptureAligned;
        } else {
            const std::int32_t partnerState = own.CaptureStateOf(partner);
            // Devices that are all unaligned would wait for each other for ever (after
            // the device they waited for stopped): the lower device number goes first.
            const bool partnerWaitsForUs = partnerState == kSyncUnaligned && partner > engine_.deviceNumber;
            if (partnerState < kSyncCaptureConfirmed && !partnerWaitsForUs) {
                ResubmitCapture(packets);
                return false;
            }
            if (partnerWaitsForUs) {
                state = kSyncCaptureAligned;
            } else {
                const std::uint32_t partnerStart = own.CaptureLastStartOf(partner);
                const std::uint32_t alignment = AlignmentPackets(startFrame, partnerStart, geometry_.transferMs);
                if (alignment == 0) {
                    state = kSyncCaptureAligned;
                } else {
                    QUILL_TRACE(Verbose, Streaming, "dev%u: aligning to dev%u with %u packets", engine_.deviceNumber,
                                partner, alignment);
                    if (ResubmitCapture(alignment)) {
                        alignmentPackets_ = alignment;
                        counters_.alignmentPackets.store(alignment, std::memory_order_relaxed);
                        SetState(kSyncAligning);
                    }
                    return false;
                }
            }
        }
        SetState(static_cast<SyncState>(state));
    }

    if (state == kSyncAligning) {
        if (!ResubmitCapture(packets)) return false;
        if (slot.request->packetCount != alignmentPackets_) return false;
        state = kSyncCaptureAligned;
        SetState(kSyncCaptureAligned);
    }

    if (state == kSyncCaptureAligned) {
        if (ResubmitCapture(packets)) {
            SetState(kSyncCaptureConfirmed);
            engine_.haltedEvent.Set();  // capture confirmed: the pre-roll goes on
        }
        return false;
    }

    if (state == kSyncCaptureConfirmed) {
        own.SetCaptureFirstStart(startFrame);
        state = kSyncAligningPlayback;
        SetState(kSyncAligningPlayback);
    }

    if (state == kSyncAligningPlayback) {
        if (AlignPlayback(slot)) return false;
        state = kSyncAligned;
    }

    if (state == kSyncAligned) SetState(kSyncRunning);
    return true;
}

// True when this completion's work is done; false (state 5 set) to start audio now.
bool IsoStreaming::AlignPlayback(TransferSlot& slot) {
    const std::uint32_t packets = geometry_.packets;
    SyncSlots own = slots();
    if (!own.PlaybackActive()) {
        // No playback transfer has completed yet: keep playback fed with silence of the
        // frames capture delivered.
        std::uint32_t unused = 0;
        if (QueuePlayback(CapturedFrames(slot, true), packets, false, &unused)) ResubmitCapture(packets);
        return true;
    }
    const std::uint32_t playbackFirst = own.PlaybackFirstStart();
    const std::uint32_t captureFirst = own.CaptureFirstStart();
    const std::uint32_t lead = FrameDistance(playbackFirst, captureFirst);
    if (counters_.playbackLead.load(std::memory_order_relaxed) == 0)
        counters_.playbackLead.store(lead, std::memory_order_relaxed);
    if (lead == 0) {
        SetState(kSyncAligned);
        return false;
    }
    if (!ResubmitCapture(packets)) return true;
    const std::uint32_t a = geometry_.transferMs;
    if (lead > a) {
        // Only the lead modulo one transfer matters; step it down one transfer at a time.
        own.SetPlaybackFirstStart(playbackFirst - a);
    } else if (lead == a) {
        SetState(kSyncAligned);
    } else {
        SetState(kSyncAligned);
        const std::uint32_t shortened = (a - lead) * kMicroframesPerMs;
        const std::uint32_t frames = CapturedFrames(slot, false);
        std::uint32_t unused = 0;
        if (frames > 0) QueuePlayback(frames * shortened / packets, shortened, false, &unused);
    }
    return true;
}

}  // namespace quill::driver
