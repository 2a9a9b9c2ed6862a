// The period clock of a device's ASIO client: the start-up and alignment state machine run
// at each frame notification, the per-transfer advance that counts ASIO periods modulo 64
// in the shared header and time-stamps them, and the fallback after a failed transfer.
// Clients of several devices share one clock: they start on a common USB frame, and a
// client that arrives or returns later joins at the position the others have reached.
//
// All of it runs under the hub's lock A. Frames are the client-side rate's frames; the
// lead position is the client position plus the start offset, and the next boundary is
// the lead position at which the running period ends. Both are measured on the same ring
// of R frames and wrap together, so that the lead position never waits for a boundary a
// whole ring away.
#include <cstdint>

#include "driver/engine/asio/asio_client.h"
#include "platform/kernel/contracts.h"
#include "platform/kernel/time.h"
#include "shared/asio_offsets.h"

namespace quill::engine {
namespace {

std::uint32_t NowMs() { return static_cast<std::uint32_t>(kernel::InterruptTimeMs()); }

// Any frame count brought into [0, ring).
std::int32_t WrapFrames(std::int64_t frames, std::int32_t ring) {
    std::int64_t r = frames % ring;
    if (r < 0) r += ring;
    return static_cast<std::int32_t>(r);
}

// Header offsets move in bytes; a negative count (never from this clock) moves nothing.
std::uint32_t Bytes(std::int64_t frames, std::uint32_t width) {
    return frames > 0 ? static_cast<std::uint32_t>(frames * width) : 0;
}

// USB frame clocks are 32-bit counters: their difference is taken modulo 2^32.
std::int32_t FrameClockDifference(std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
}

// The clock needs a mapped header and a ring of at least one period.
bool HasGeometry(const AsioClient& c) {
    return c.header.bound() && c.bufferFrames > 0 && c.ringFrames >= c.bufferFrames;
}

void Publish(AsioClient& c, AsioPosition position) {
    kernel::SpinLockGuard guard(c.positionLock);
    c.published = position;
}

AsioPosition PublishedOf(const AsioClientRecord& record) {
    kernel::SpinLockGuard guard(*record.positionLock);
    return *record.published;
}

void UnplaceAll(AsioClient& c) {
    for (AsioChannelNode& node : c.nodes) node.Unplace();
}

// How many of the boundaries B, 2B, ... up to R the lead position has reached, and in
// *next the first one it has not (one period past the ring's last when it reached them all).
std::int32_t BoundariesReached(std::int32_t lead, std::int32_t b, std::int32_t ring, std::int32_t* next) {
    const std::int32_t all = ring / b;
    std::int32_t reached = lead < b ? 0 : lead / b;
    if (reached > all) reached = all;
    *next = (reached + 1) * b;
    return reached;
}

// Counters were cleared: count `periods` of them, modulo 64.
void CountPeriods(SharedHeaderAccessor& header, std::int32_t periods, bool hostToo) {
    for (std::int32_t i = 0; i < periods % static_cast<std::int32_t>(kAsioPeriodsPerRing); ++i) {
        header.Operate(kHeaderAdvanceDrvPeriod);
        if (hostToo) header.Operate(kHeaderAdvanceHostPeriod);
    }
}

// The frames of n milliseconds at `rate`: rate / 1000 per millisecond and the remainder
// carried from one millisecond to the next, which sums to exactly n x rate / 1000.
std::int64_t FramesOfMs(std::int64_t n, std::uint32_t rate) { return n * rate / 1000; }

}  // namespace

void AsioClient::RecomputeOffsets() {
    AsioOffsets offsets{};
    if (bufferFrames > 0 &&
        ComputeAsioOffsets(static_cast<std::uint32_t>(bufferFrames), hub->clientRate(), level, &offsets)) {
        startOffset = offsets.startOffset;
        extraLatency = offsets.extraLatency;
    }
    for (AsioChannelNode& node : nodes) node.SetStartOffset(startOffset);
}

void AsioClient::InitializeClock() {
    framesPerMs = static_cast<std::int32_t>(hub->clientRate() / 1000);
    RecomputeOffsets();
    position = 0;
    UnplaceAll(*this);
    leadPosition = startOffset;
    nextBoundary = bufferFrames;
    snapshot = 0;
    header.Operate(kHeaderClearDrvPeriod);
    Publish(*this, {0, NowMs()});
    header.Operate(kHeaderClearHostPeriod);
    header.Operate(kHeaderWriteSpare, 0);
    header.Operate(InputPairOp(kPairAdvanceWrite), Bytes(startOffset, sampleWidth));
}

void AsioClient::ResetPositionsAt(std::int32_t c) {
    if (!HasGeometry(*this)) return;
    for (AsioChannelNode& node : nodes) node.ZeroRing();
    RecomputeOffsets();
    header.Operate(OutputPairOp(kPairClear));
    header.Operate(InputPairOp(kPairClear));
    header.Operate(kHeaderClearDrvPeriod);
    header.Operate(kHeaderClearHostPeriod);
    UnplaceAll(*this);

    position = c;
    leadPosition = startOffset + c;
    std::int32_t b = 0;
    CountPeriods(header, BoundariesReached(leadPosition, bufferFrames, ringFrames, &b), true);
    Publish(*this, {header.DrvPeriod(), NowMs()});

    header.Operate(kHeaderWriteSpare, static_cast<std::uint32_t>(position));
    header.Operate(OutputPairOp(kPairAdvanceRead), Bytes(c, sampleWidth));
    header.Operate(OutputPairOp(kPairAdvanceWrite), Bytes(std::int64_t{extraLatency} + b, sampleWidth));
    header.Operate(InputPairOp(kPairAdvanceRead), Bytes(std::int64_t{b} - bufferFrames, sampleWidth));
    header.Operate(InputPairOp(kPairAdvanceWrite), Bytes(std::int64_t{startOffset} + c, sampleWidth));
    nextBoundary = b;
    header.Operate(kHeaderClearStopFlags);
}

void AsioClient::AdvancePositionsBy(std::int32_t a) {
    if (!HasGeometry(*this)) return;
    // Whole rings change no offset and no period index modulo 64: a client joining long
    // after the common start lands where the others are, not a ring or more ahead.
    a = WrapFrames(a, ringFrames);
    if (a == 0) return;
    header.Operate(kHeaderClearDrvPeriod);
    header.Operate(kHeaderClearHostPeriod);
    UnplaceAll(*this);

    position += a;
    leadPosition = startOffset + position;
    std::int32_t b = 0;
    CountPeriods(header, BoundariesReached(leadPosition, bufferFrames, ringFrames, &b), false);
    Publish(*this, {header.DrvPeriod(), NowMs()});
    if (leadPosition >= ringFrames) {
        leadPosition -= ringFrames;
        b -= ringFrames;
    }

    header.Operate(kHeaderWriteSpare, static_cast<std::uint32_t>(position));
    header.Operate(OutputPairOp(kPairAdvanceRead), Bytes(a, sampleWidth));
    header.Operate(InputPairOp(kPairAdvanceWrite), Bytes(a, sampleWidth));
    nextBoundary = b;
}

void AsioClient::OnFrameNotify(std::uint32_t startFrame) {
    QUILL_IRQL_MAX(kernel::DISPATCH_LEVEL);
    if (hub == nullptr) return;
    kernel::SpinLockGuard guard(hub->lockA());
    frameClock = static_cast<std::int32_t>(startFrame - static_cast<std::uint32_t>(syncOffset));
    const std::uint32_t now = NowMs();
    const std::uint32_t rs = clientSideRate != 0 ? clientSideRate : hub->clientRate();

    switch (state) {
    case kAsioRunning: {
        if (!header.BothStopFlags()) {
            if (header.StopAck()) header.Operate(kHeaderSetStopState);
            snapshot = position;
            break;
        }
        // The stop handshake completed: start again, in step with a running client if any.
        const AsioClientRecord* other = hub->FirstRunningClient(&record);
        if (other == nullptr || (other->header != nullptr && other->header->EitherStopFlag())) {
            ResetPositionsAt(0);
            Publish(*this, {0, now});
        } else if (HasGeometry(*this)) {
            std::int64_t c = *other->snapshot;
            const std::int32_t n = FrameClockDifference(frameClock, *other->frameClock);
            if (n >= 0) c += FramesOfMs(n, rs);
            ResetPositionsAt(WrapFrames(c, ringFrames));
            Publish(*this, {PublishedOf(*other).period, now});
        }
        SetState(kAsioRunning);
        snapshot = position;
        break;
    }
    case kAsioFallenBack: {
        const AsioClientRecord* other = hub->FirstRunningClient(&record);
        if (other != nullptr && HasGeometry(*this)) {
            const std::int64_t c = *other->snapshot + std::int64_t{framesPerMs} *
                                                          FrameClockDifference(frameClock, *other->frameClock);
            ResetPositionsAt(WrapFrames(c, ringFrames));
            Publish(*this, {PublishedOf(*other).period, now});
        } else {
            // Alone, the client goes on from its own position; nodes that moved in a
            // completion the fallback cut short are placed from it again.
            UnplaceAll(*this);
        }
        SetState(kAsioRunning);
        snapshot = position;
        break;
    }
    case kAsioStarted:
        if (!hub->startFlag()) break;
        [[fallthrough]];
    case kAsioWaiting:
        if (!hub->allReady()) {
            if (hub->AllClientsReady()) {
                hub->SetCommonReferenceFrame(frameClock);
                Publish(*this, {0, now});
                SetState(kAsioRunning);
            } else {
                SetState(kAsioWaiting);
            }
        } else {
            const std::int32_t n = FrameClockDifference(frameClock, hub->commonReferenceFrame());
            if (n >= 0) {
                if (HasGeometry(*this))
                    AdvancePositionsBy(WrapFrames(std::int64_t{framesPerMs} * n, ringFrames));
                SetState(kAsioRunning);
            }
        }
        snapshot = position;
        break;
    default:
        break;
    }

    SetState(state);  // ring use follows the stop flags as they are now
    for (AsioChannelNode& node : nodes) node.PlaceLocked();
}

void AsioClient::OnCaptureAdvance(std::uint32_t frames) {
    QUILL_IRQL_MAX(kernel::DISPATCH_LEVEL);
    if (hub == nullptr) return;
    kernel::SpinLockGuard guard(hub->lockA());
    if (state != kAsioRunning || !HasGeometry(*this)) return;

    // While a stop flag is up the positions stand still, but the ASIO driver still gets
    // its period event.
    if (!header.EitherStopFlag()) {
        const std::int32_t b = bufferFrames;
        const std::int32_t r = ringFrames;
        position = WrapFrames(std::int64_t{position} + frames, r);
        std::int64_t lead = std::int64_t{leadPosition} + frames;
        header.Operate(kHeaderWriteSpare, static_cast<std::uint32_t>(position));
        header.Operate(OutputPairOp(kPairAdvanceRead), Bytes(frames, sampleWidth));
        header.Operate(InputPairOp(kPairAdvanceWrite), Bytes(frames, sampleWidth));
        if (lead < nextBoundary) {
            leadPosition = static_cast<std::int32_t>(lead);
            return;
        }
        // Every period that ended in this transfer counts once, time-stamped back by the
        // frames the lead position has run past its end. A transfer that ends exactly one
        // period past a boundary leaves that period to the next completion.
        std::int64_t e = lead - nextBoundary;
        std::int64_t boundary = nextBoundary;
        const std::uint32_t now = NowMs();
        for (;;) {
            boundary += b;
            if (boundary > r) {
                boundary -= r;
                lead -= r;
            }
            const auto period = static_cast<std::uint32_t>(header.Operate(kHeaderAdvanceDrvPeriod));
            const auto back = framesPerMs > 0 ? static_cast<std::uint32_t>(e / framesPerMs) : 0u;
            Publish(*this, {period, now - back});
            if (b >= e) break;
            e -= b;
        }
        nextBoundary = static_cast<std::int32_t>(boundary);
        leadPosition = static_cast<std::int32_t>(lead);
    }
    const AsioPosition current = published;
    hub->PublishClientPosition(current);
}

void AsioClient::SetState(std::int32_t next) {
    state = next;
    nodesEnabled_.store(next == kAsioRunning && !header.EitherStopFlag(), std::memory_order_relaxed);
}

void AsioClient::StreamInterrupted() {
    QUILL_IRQL_MAX(kernel::DISPATCH_LEVEL);
    if (hub == nullptr) return;
    kernel::SpinLockGuard guard(hub->lockA());
    if (state == kAsioWaiting || state == kAsioRunning) SetState(kAsioFallenBack);
}

}  // namespace quill::engine
