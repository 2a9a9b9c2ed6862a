/*
 * Plays or records a PCM stream through a pin's cyclic buffer and measures how well the stream
 * keeps time. open settles the format, creates the pin and brings it to Pause; run starts a period
 * that reschedules itself, turns the change in byte position into a running frame count, and then
 * writes ahead of that count or copies up to it. lock_ guards the counters that the periods share
 * with the calling thread. A separate gate lock, taken by a period before lock_, decides whether
 * the period may still reach the client.
 */
#include "platform/sim/audio/system_audio_client.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/kernel/time.h"
#include "platform/sim/machine.h"

namespace quill::sim::audio {

using namespace kernel;
using namespace quill::audio;

// Fills the extensible structure in both cases and copies out only formatSize bytes, so a plain
// format is simply its leading part. For 16-bit stereo at 48000 Hz, blockAlign is 4 and
// avgBytesPerSec is 192000.
std::vector<std::uint8_t> MakeWaveFormat(const ClientFormat& f) {
    KsDataFormatWaveFormatExtensible format{};
    const std::uint16_t blockAlign = static_cast<std::uint16_t>(f.channels * f.bits / 8);
    format.dataFormat.formatSize = f.extensible ? sizeof(KsDataFormatWaveFormatExtensible)
                                                : sizeof(KsDataFormatWaveFormatEx);
    format.dataFormat.sampleSize = blockAlign;
    format.dataFormat.majorFormat = KSDATAFORMAT_TYPE_AUDIO;
    format.dataFormat.subFormat = KSDATAFORMAT_SUBTYPE_PCM;
    format.dataFormat.specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    WaveFormatEx& w = format.waveFormatExt.format;
    w.formatTag = f.extensible ? WAVE_FORMAT_EXTENSIBLE : WAVE_FORMAT_PCM;
    w.channels = f.channels;
    w.samplesPerSec = f.rate;
    w.avgBytesPerSec = f.rate * blockAlign;
    w.blockAlign = blockAlign;
    w.bitsPerSample = f.bits;
    // Counts the bytes that follow WaveFormatEx: 2 for the valid bits, 4 for the channel mask and
    // 16 for the subformat GUID, which is also the difference between 104 and 82.
    w.extraSize = f.extensible ? 22 : 0;
    if (f.extensible) {
        format.waveFormatExt.validBitsPerSample = f.validBits != 0 ? f.validBits : f.bits;
        format.waveFormatExt.channelMask = SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT;
        format.waveFormatExt.subFormat = KSDATAFORMAT_SUBTYPE_PCM;
    }
    std::vector<std::uint8_t> bytes(format.dataFormat.formatSize);
    std::memcpy(bytes.data(), &format, bytes.size());
    return bytes;
}

KsDataRangeAudio MakeClientRange(std::uint32_t rate, std::uint32_t maximumBits, std::uint32_t channels) {
    KsDataRangeAudio r{};
    r.dataRange.formatSize = sizeof(KsDataRangeAudio);
    r.dataRange.majorFormat = KSDATAFORMAT_TYPE_AUDIO;
    r.dataRange.subFormat = KSDATAFORMAT_SUBTYPE_PCM;
    r.dataRange.specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    r.maximumChannels = channels;
    r.minimumBitsPerSample = 16;
    r.maximumBitsPerSample = maximumBits;
    // Equal limits make the range match exactly one rate.
    r.minimumSampleFrequency = rate;
    r.maximumSampleFrequency = rate;
    return r;
}

SystemAudioClient::SystemAudioClient(DeviceObject* adapterDevice, Options options)
    : device_(adapterDevice), options_(std::move(options)), gate_(std::make_shared<PeriodGate>()) {
    // Scheduled periods hold the gate by shared pointer, so it outlives the client, and the raw
    // pointer inside it is what the destructor clears.
    gate_->client = this;
}

SystemAudioClient::~SystemAudioClient() {
    // Runs before the gate lock is taken. A period that slips in between finds running_ false and
    // returns without scheduling another.
    close();
    // A period already taken off the queue may still be on its way on another processor:
    // wait for it, and let none that comes later reach this client.
    std::lock_guard<std::mutex> guard(gate_->lock);
    gate_->client = nullptr;
}

NtStatus SystemAudioClient::open() {
    const ClientFormat& f = options_.format;
    const KsDataRangeAudio range = MakeClientRange(f.rate, f.bits, f.channels);
    std::vector<std::uint8_t> intersection;
    std::uint32_t length = 0;
    // Only the status matters here: the pin is created with the client's own format, not with the
    // one the intersection hands back.
    NtStatus status = DataIntersection(device_, options_.subdevice, options_.pin, &range.dataRange,
                                       sizeof(KsDataFormatWaveFormatExtensible), &intersection, &length);
    if (!NtSuccess(status)) return status;
    const std::vector<std::uint8_t> format = MakeWaveFormat(f);
    const auto* ks = reinterpret_cast<const KsDataFormat*>(format.data());
    status = pin_.open(device_, options_.subdevice, options_.pin, ks);
    if (!NtSuccess(status)) return status;
    status = pin_.setFormat(ks);
    if (NtSuccess(status)) {
        notificationMs_ = pin_.setNotificationFreq(options_.periodMs, &framingBytes_);
        bufferBytes_ = pin_.bufferSize();
        blockAlign_ = static_cast<std::uint32_t>(f.channels * f.bits / 8);
        // A buffer smaller than one frame would make bufferFrames 0, and the modulo in renderAhead
        // and drain would divide by zero.
        if (bufferBytes_ < blockAlign_) status = STATUS_INSUFFICIENT_RESOURCES;
    }
    // The pin climbs one state at a time, and run takes the last step from Pause.
    if (NtSuccess(status)) status = pin_.setState(KsState::Acquire);
    if (NtSuccess(status)) status = pin_.setState(KsState::Pause);
    if (!NtSuccess(status)) {
        pin_.close();
        return status;
    }
    std::lock_guard<std::mutex> guard(lock_);
    pin_.position(&lastPosition_);
    played_ = written_ = 0;
    if (!options_.capture) {
        // Silence replaces whatever the buffer held, then the first frames are written, so that
        // there is data in place before the stream runs.
        pin_.useBuffer([&](std::uint8_t* buffer) { std::memset(buffer, 0, bufferBytes_); });
        renderAhead(0);
    }
    return STATUS_SUCCESS;
}

NtStatus SystemAudioClient::run() {
    const NtStatus status = pin_.setState(KsState::Run);
    if (!NtSuccess(status)) return status;
    std::lock_guard<std::mutex> guard(lock_);
    running_ = true;
    started_ = false;
    // Restarting both clocks keeps time spent paused from counting as a jump or a stall in the
    // first period.
    lastTime_ = lastMoveTime_ = Machine::Current().now();
    pin_.position(&lastPosition_);
    history_.emplace_back(lastTime_, played_);
    schedulePeriod();
    return STATUS_SUCCESS;
}

NtStatus SystemAudioClient::pause() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Cancelling may miss a period that is already on its way; that one sees running_ false
        // and does nothing.
        running_ = false;
        if (periodKey_ != 0) Machine::Current().scheduler().cancel(periodKey_);
        periodKey_ = 0;
    }
    return pin_.setState(KsState::Pause);
}

void SystemAudioClient::close() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        running_ = false;
        if (periodKey_ != 0) {
            // With no current machine there is no scheduler to cancel on, so only the key is
            // cleared.
            if (Machine* m = Machine::TryCurrent()) m->scheduler().cancel(periodKey_);
        }
        periodKey_ = 0;
        // Taken while the pin is still open, because stats() falls back on this copy once it is
        // closed.
        stats_.notifications = pin_.notifications();
    }
    if (pin_.isOpen()) {
        pin_.setState(KsState::Pause);
        pin_.setState(KsState::Stop);
    }
    pin_.close();
}

ClientStats SystemAudioClient::stats() {
    std::lock_guard<std::mutex> guard(lock_);
    if (pin_.isOpen()) stats_.notifications = pin_.notifications();
    return stats_;
}

std::vector<float> SystemAudioClient::recorded() {
    std::lock_guard<std::mutex> guard(lock_);
    return recorded_;
}

// Finds the first pair of looks whose end reaches the frame and interpolates linearly. Between
// (1000000, 480) and (1100000, 960), frame 600 gives 1000000 + 100000 * 120 / 480 = 1025000. Pairs
// without movement are skipped, which also avoids dividing by zero.
std::uint64_t SystemAudioClient::timeOfFrame(std::uint64_t frame) {
    std::lock_guard<std::mutex> guard(lock_);
    for (std::size_t i = 1; i < history_.size(); ++i) {
        const auto [t0, f0] = history_[i - 1];
        const auto [t1, f1] = history_[i];
        if (f1 < frame || f1 == f0) continue;
        if (frame <= f0) return t0;
        return t0 + (t1 - t0) * (frame - f0) / (f1 - f0);
    }
    return 0;
}

// Schedules a single shot; period() asks for the next one at its end, so one is pending at a time.
// Callers hold lock_, which guards periodKey_.
void SystemAudioClient::schedulePeriod() {
    periodKey_ = Machine::Current().scheduler().scheduleAfter(options_.periodMs * kUnitsPerMillisecond, [gate = gate_] {
        std::lock_guard<std::mutex> guard(gate->lock);
        if (gate->client != nullptr) gate->client->period();
    });
}

void SystemAudioClient::period() {
    std::lock_guard<std::mutex> guard(lock_);
    periodKey_ = 0;
    if (!running_) return;
    std::uint32_t position = 0;
    if (!NtSuccess(pin_.position(&position))) {
        running_ = false;  // the pin went with its device
        return;
    }
    const std::uint64_t now = Machine::Current().now();
    ++stats_.periods;
    // Adding the buffer size first keeps the unsigned difference from wrapping below zero. With a
    // 7680-byte buffer, going from 7000 to 200 gives 880 bytes, or 220 frames of 4 bytes.
    const std::uint32_t delta = (position + bufferBytes_ - lastPosition_) % bufferBytes_;
    const std::uint64_t elapsed = now - lastTime_;
    const std::uint64_t byteRate = static_cast<std::uint64_t>(options_.format.rate) * blockAlign_;
    // A whole buffer or more between two looks: the wrapped position cannot tell how much.
    if (elapsed * byteRate / 10'000'000 >= bufferBytes_) {
        ++stats_.jumps;
        ++stats_.glitches;
    }
    const std::uint64_t frames = delta / blockAlign_;
    played_ += frames;
    stats_.framesMoved += frames;
    // With a 10 ms period and a 10 ms notification interval the limit is 40 ms. Until the first
    // movement after run it is a hundred times that, 4 s, to allow for a slow start.
    const std::uint64_t stallLimit = (2 * options_.periodMs + 2 * notificationMs_) * kUnitsPerMillisecond;
    if (frames != 0) {
        started_ = true;
        stalled_ = false;
        lastMoveTime_ = now;
    } else if (now - lastMoveTime_ > (started_ ? stallLimit : 100 * stallLimit) && !stalled_) {
        // Stays set until the position moves again, so one long standstill counts as one stall.
        stalled_ = true;
        ++stats_.stalls;
        ++stats_.glitches;
    }
    lastPosition_ = position;
    lastTime_ = now;
    history_.emplace_back(now, played_);
    if (options_.capture) {
        drain(played_);
    } else {
        if (played_ > written_) {
            ++stats_.underruns;
            ++stats_.glitches;
            // Skips the frames the position has already passed, so that writing resumes at the
            // play position instead of filling slots too late.
            written_ = played_;
        }
        renderAhead(played_);
    }
    schedulePeriod();
}

void SystemAudioClient::renderAhead(std::uint64_t playedFrames) {
    const std::uint32_t bufferFrames = bufferBytes_ / blockAlign_;
    const std::uint64_t wanted = static_cast<std::uint64_t>(options_.format.rate) *
                                 (3 * options_.periodMs + 2 * notificationMs_) / 1000;
    // Capping the lead at three quarters of the buffer keeps the writer from lapping the play
    // position. At 48000 Hz with 10 ms for both intervals, wanted is 2400 frames, but a 1920-frame
    // buffer limits it to 1440.
    const std::uint64_t lead = std::min<std::uint64_t>(wanted, bufferFrames * 3 / 4);
    const std::uint32_t bytesPerSample = options_.format.bits / 8u;
    pin_.useBuffer([&](std::uint8_t* buffer) {
        for (; written_ < playedFrames + lead; ++written_) {
            std::uint8_t* frame = buffer + (written_ % bufferFrames) * blockAlign_;
            for (std::uint32_t c = 0; c < options_.format.channels; ++c) {
                // The source runs with lock_ held, so it must not call stats, recorded or
                // timeOfFrame on this client.
                const float v = options_.source ? options_.source(written_, c) : 0.0f;
                writeSample(frame + c * bytesPerSample, v);
            }
        }
    });
}

void SystemAudioClient::drain(std::uint64_t toFrame) {
    const std::uint32_t bufferFrames = bufferBytes_ / blockAlign_;
    const std::uint32_t bytesPerSample = options_.format.bits / 8u;
    pin_.useBuffer([&](const std::uint8_t* buffer) {
        // In capture written_ is the read cursor. One period adds less than a whole buffer to the
        // target, as the position change is taken modulo the buffer size.
        for (; written_ < toFrame; ++written_) {
            const std::uint8_t* frame = buffer + (written_ % bufferFrames) * blockAlign_;
            for (std::uint32_t c = 0; c < options_.format.channels; ++c)
                recorded_.push_back(readSample(frame + c * bytesPerSample));
        }
    });
}

float SystemAudioClient::readSample(const std::uint8_t* p) const {
    switch (options_.format.bits) {
        case 16: {
            std::int16_t v;
            std::memcpy(&v, p, 2);
            return static_cast<float>(v) / 32768.0f;
        }
        case 24: {
            std::int32_t v = p[0] | (p[1] << 8) | (p[2] << 16);
            // Extends the sign of the 24-bit value by hand: 0xFFFFFF becomes -1.
            if ((v & 0x800000) != 0) v -= 0x1000000;
            return static_cast<float>(v) / 8388608.0f;
        }
        case 32: {
            std::int32_t v;
            std::memcpy(&v, p, 4);
            return static_cast<float>(static_cast<double>(v) / 2147483648.0);
        }
        default: return 0.0f;
    }
}

void SystemAudioClient::writeSample(std::uint8_t* p, float value) const {
    const double x = std::clamp(static_cast<double>(value), -1.0, 1.0);
    switch (options_.format.bits) {
        case 16: {
            const auto v = static_cast<std::int16_t>(std::clamp(x * 32768.0, -32768.0, 32767.0));
            std::memcpy(p, &v, 2);
            break;
        }
        case 24: {
            const auto v = static_cast<std::int32_t>(std::clamp(x * 8388608.0, -8388608.0, 8388607.0));
            p[0] = static_cast<std::uint8_t>(v);
            p[1] = static_cast<std::uint8_t>(v >> 8);
            p[2] = static_cast<std::uint8_t>(v >> 16);
            break;
        }
        case 32: {
            auto v = static_cast<std::int32_t>(std::clamp(x * 2147483648.0, -2147483648.0, 2147483647.0));
            const std::uint16_t valid = options_.format.validBits != 0 ? options_.format.validBits : 32;
            // Valid bits sit at the top of the container, so the unused low ones are cleared: with
            // 24 valid bits the mask drops the lowest 8.
            if (valid < 32) v = static_cast<std::int32_t>(static_cast<std::uint32_t>(v) & ~((1u << (32 - valid)) - 1));
            std::memcpy(p, &v, 4);
            break;
        }
        default: break;
    }
}

}  // namespace quill::sim::audio
