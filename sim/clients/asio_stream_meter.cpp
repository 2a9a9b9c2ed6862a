/*
 * Counts irregularities in one stream's positions and time stamps, and times impulses from an
 * output to an input. For each buffer switch the host calls beginPeriod first, which places the
 * buffer on the sample-position axis, and then input, which searches it; the reverse order would
 * search at the previous buffer's place. At most one impulse is in flight: beginPeriod opens the
 * search, input or finish ends it, and close files the result.
 */
#include "sim/clients/asio_stream_meter.h"

#include <algorithm>
#include <cmath>

namespace quill::clients {
namespace {

// Far enough apart that one echo has arrived before the next impulse goes out.
std::uint32_t SpacingBuffers(const AsioStreamMeterConfig& c) {
    // The longest of three waits wins. At 48000 Hz with 512-frame buffers and latencies of 600 and
    // 700 frames, a quarter second is 24 buffers and twice the round trip is 6 plus 1, so the
    // spacing is 24. The result is never 0, because beginPeriod divides by it.
    if (c.impulseSpacingBuffers != 0) return c.impulseSpacingBuffers;
    if (c.bufferFrames == 0) return 2;
    const double frames = c.bufferFrames;
    const double quarterSecond = std::ceil(0.25 * c.sampleRate / frames);
    const double roundTrip = static_cast<double>(std::max<std::int64_t>(
        0, static_cast<std::int64_t>(c.reportedInputLatency) + c.reportedOutputLatency));
    const double twiceRoundTrip = std::ceil(2 * roundTrip / frames) + 1;
    return static_cast<std::uint32_t>(std::max({2.0, quarterSecond, twiceRoundTrip}));
}

// Long enough for the stream to settle, short enough for large buffers in short runs.
std::uint32_t SettleBuffers(const AsioStreamMeterConfig& c) {
    // At 48000 Hz, 512-frame buffers give 47; 64-frame ones would give 375 and are held to 50.
    if (c.impulseAfterBuffers != 0 || c.bufferFrames == 0) return c.impulseAfterBuffers;
    const double halfSecond = std::ceil(0.5 * c.sampleRate / c.bufferFrames);
    return static_cast<std::uint32_t>(std::clamp(halfSecond, 8.0, 50.0));
}

}  // namespace

void AsioStreamStats::append(const AsioStreamStats& other) {
    bufferSwitches += other.bufferSwitches;
    missedPeriods += other.missedPeriods;
    positionErrors += other.positionErrors;
    positionFailures += other.positionFailures;
    indexRepeats += other.indexRepeats;
    timeGaps += other.timeGaps;
    periodsLostInGaps += other.periodsLostInGaps;
    startupMs = std::max(startupMs, other.startupMs);
    jitterMs.insert(jitterMs.end(), other.jitterMs.begin(), other.jitterMs.end());
    impulses.insert(impulses.end(), other.impulses.begin(), other.impulses.end());
    // The merged range runs from the first instance with a position to the last, so instances have
    // to be appended in the order they ran.
    if (other.sawPosition) {
        if (!sawPosition) firstPosition = other.firstPosition;
        sawPosition = true;
        lastPosition = other.lastPosition;
    }
}

AsioStreamMeter::AsioStreamMeter(AsioStreamMeterConfig config, int instance)
    : config_(config), instance_(instance), spacing_(SpacingBuffers(config)) {
    config_.impulseAfterBuffers = SettleBuffers(config);
}

int AsioStreamMeter::beginPeriod(bool positionValid, std::int64_t position, std::uint64_t timeNs, int bufferIndex) {
    const std::int64_t frames = config_.bufferFrames;
    ++stats_.bufferSwitches;
    if (positionValid) {
        track(position, timeNs, bufferIndex);
    } else {
        ++stats_.positionFailures;
        bufferStart_ += frames;
    }
    // Set only after track, which compares the new half with the previous one.
    lastIndex_ = bufferIndex;
    const std::uint64_t period = periodsSinceStart_++;
    // A slot that comes up during an open search is passed over, not delayed: with 50 settling
    // buffers and a spacing of 24, slots fall on periods 50, 74 and 98, counted from 0. The test
    // for zero frames also guards the remainder below.
    if (frames == 0 || searching_ || period < config_.impulseAfterBuffers) return -1;
    if ((period - config_.impulseAfterBuffers) % spacing_ != 0) return -1;
    // A different place in the buffer each time, so that buffer edges are covered too.
    const int index = static_cast<int>((stats_.impulses.size() * 61 + static_cast<std::size_t>(frames) / 3) %
                                       static_cast<std::size_t>(frames));
    // With 512-frame buffers the index runs 170, 231, 292 and so on, wrapping to 24 at the seventh
    // impulse.
    pending_ = AsioImpulse{};
    pending_.instance = instance_;
    pending_.written = bufferStart_ + index;
    pending_.reportedInputLatency = config_.reportedInputLatency;
    pending_.reportedOutputLatency = config_.reportedOutputLatency;
    searching_ = true;
    searchEnd_ = pending_.written + static_cast<std::int64_t>(spacing_) * frames;
    return index;
}

void AsioStreamMeter::track(std::int64_t position, std::uint64_t timeNs, int bufferIndex) {
    const std::int64_t frames = config_.bufferFrames;
    if (!stats_.sawPosition) {
        stats_.sawPosition = true;
        stats_.firstPosition = position;
    } else {
        const std::int64_t advance = position - stats_.lastPosition;
        if (advance == frames) {
            if (bufferIndex == lastIndex_) ++stats_.indexRepeats;
        } else if (frames > 0 && advance > 0 && advance % frames == 0) {
            stats_.missedPeriods += static_cast<std::uint64_t>(advance / frames - 1);
        } else {
            ++stats_.positionErrors;
        }
        // The unsigned difference is read as signed, so a stamp that goes back gives a small
        // negative interval, not a huge one.
        const double interval = static_cast<double>(static_cast<std::int64_t>(timeNs - lastTimeNs_));
        if (stats_.bufferSwitches == 2) {
            // The first buffer is handed out while start() runs, before the device's clock
            // does: the time to the next one is the start-up, not jitter.
            stats_.startupMs = interval / 1e6;
        } else if (advance > 0 && config_.sampleRate > 0) {
            const double ideal = static_cast<double>(advance) * 1e9 / config_.sampleRate;
            stats_.jitterMs.push_back(std::fabs(interval - ideal) / 1e6);
            // Time that went by without the position: periods the position does not show.
            // Stamps have millisecond steps, so a gap must also exceed 2 ms.
            const double periodNs = config_.bufferFrames * 1e9 / config_.sampleRate;
            // The ideal follows the actual advance, so missed periods alone make no gap. With 512
            // frames at 48000 Hz, 35 ms for one buffer is 24.3 ms beyond the ideal 10.7 ms: two
            // whole periods lost.
            const double excess = interval - ideal;
            if (excess >= std::max(periodNs, 2e6)) {
                ++stats_.timeGaps;
                stats_.periodsLostInGaps += static_cast<std::uint64_t>(excess / periodNs);
            }
        }
    }
    stats_.lastPosition = position;
    lastTimeNs_ = timeNs;
    bufferStart_ = position - frames;
}

void AsioStreamMeter::input(const float* samples, std::uint32_t frames) {
    if (!searching_) return;
    for (std::uint32_t j = 0; j < frames; ++j) {
        const std::int64_t at = bufferStart_ + j;
        if (at < pending_.written || at >= searchEnd_) continue;
        const double magnitude = std::fabs(samples[j]);
        // Strictly greater, so the earliest of equal peaks is kept.
        if (magnitude > pending_.peak) {
            pending_.peak = magnitude;
            pending_.found = at;
        }
    }
    if (bufferStart_ + static_cast<std::int64_t>(frames) >= searchEnd_) close(pending_);
}

void AsioStreamMeter::close(AsioImpulse& impulse) {
    // A window without a strong enough peak is still recorded, with found -1 and measured 0, so
    // readers have to ask wasFound before using measured.
    if (impulse.peak < config_.threshold) impulse.found = -1;
    impulse.measured = impulse.wasFound() ? impulse.found - impulse.written : 0;
    stats_.impulses.push_back(impulse);
    searching_ = false;
}

void AsioStreamMeter::finish() {
    // An echo already seen counts; a window the stream cut short says nothing.
    if (searching_ && pending_.peak >= config_.threshold) close(pending_);
    searching_ = false;
}

}  // namespace quill::clients
