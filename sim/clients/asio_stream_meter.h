// What an ASIO host measures about one stream of one driver instance, from what the driver
// tells it in each buffer switch: the sample position and time stamp (does the position
// advance by exactly one buffer, were periods missed, how regular are the time stamps, did
// time pass that the position does not show), and
// the round trip of impulses written to an output and found again in an input over the
// device's loopback. Pure arithmetic on positions and samples; the host feeds it.
//
// Positions: at a buffer switch the position the driver reports lies one buffer after the
// start of the buffers being handed over, so a buffer starts at position - bufferFrames. An
// impulse written at index i of the output buffer that starts at O and found at index j of
// the input buffer that starts at I took (I + j) - (O + i) frames; by the contract's meaning
// of the latencies that equals inputLatency + outputLatency.
#pragma once

#include <cstdint>
#include <vector>

namespace quill::clients {

struct AsioStreamMeterConfig {
    std::uint32_t bufferFrames = 0;
    double sampleRate = 0;
    std::uint32_t impulseAfterBuffers = 0;    // the stream settles first; 0: half a second, 8 to 50 buffers
    std::uint32_t impulseSpacingBuffers = 0;  // 0: at least 0.25 s and twice the reported round trip
    std::int32_t reportedInputLatency = 0;    // frames, getLatencies after createBuffers
    std::int32_t reportedOutputLatency = 0;
    double threshold = 0.1;  // of full scale: a peak below it is no impulse
};

struct AsioImpulse {
    int instance = 0;            // which driver instance (0: the first one created)
    std::int64_t written = 0;    // output buffer start + index
    std::int64_t found = -1;     // input buffer start + index of the peak; -1 when not found
    double peak = 0;             // the peak's magnitude, of full scale
    std::int64_t measured = 0;   // found - written
    std::int32_t reportedInputLatency = 0, reportedOutputLatency = 0;

    bool wasFound() const { return found >= 0; }
    std::int64_t reported() const { return static_cast<std::int64_t>(reportedInputLatency) + reportedOutputLatency; }
};

struct AsioStreamStats {
    std::uint64_t bufferSwitches = 0;
    std::uint64_t missedPeriods = 0;     // the position moved on by whole buffers more than one
    std::uint64_t positionErrors = 0;    // it stood still, went back or moved by a part of a buffer
    std::uint64_t positionFailures = 0;  // getSamplePosition failed in the callback
    std::uint64_t indexRepeats = 0;      // the same half twice for one buffer of progress
    std::uint64_t timeGaps = 0;          // the time stamp moved on by a buffer or more beyond the position
    std::uint64_t periodsLostInGaps = 0; // whole buffers of time in those gaps
    std::vector<double> jitterMs;        // |time-stamp interval - ideal| per switch after the second
    double startupMs = 0;                // time stamps of the first and second switch apart (the longest)
    std::vector<AsioImpulse> impulses;
    bool sawPosition = false;
    std::int64_t firstPosition = 0, lastPosition = 0;

    // Adds another instance's figures.
    void append(const AsioStreamStats& other);
};

class AsioStreamMeter {
public:
    AsioStreamMeter(AsioStreamMeterConfig config, int instance);

    // The start of one buffer switch. position/timeNs are what getSamplePosition answered
    // (positionValid false when it failed: the buffer is then taken to follow the previous
    // one). Returns the index in output buffer 0 to put this period's impulse at, or -1.
    int beginPeriod(bool positionValid, std::int64_t position, std::uint64_t timeNs, int bufferIndex);
    // Input channel 0 of the same period, as values of full scale.
    void input(const float* samples, std::uint32_t frames);
    // The stream ended: an impulse whose echo was already seen counts; one whose window was
    // cut short before its echo arrived is left out.
    void finish();

    const AsioStreamStats& stats() const { return stats_; }
    std::uint32_t spacingBuffers() const { return spacing_; }
    std::uint32_t settleBuffers() const { return config_.impulseAfterBuffers; }

private:
    void track(std::int64_t position, std::uint64_t timeNs, int bufferIndex);
    void close(AsioImpulse& impulse);

    AsioStreamMeterConfig config_;
    int instance_;
    std::uint32_t spacing_;
    AsioStreamStats stats_;
    std::int64_t bufferStart_ = 0;  // of the current period
    std::uint64_t lastTimeNs_ = 0;
    int lastIndex_ = -1;
    std::uint64_t periodsSinceStart_ = 0;
    // The impulse whose echo is being looked for, and where the search ends.
    bool searching_ = false;
    std::int64_t searchEnd_ = 0;
    AsioImpulse pending_;
};

}  // namespace quill::clients
