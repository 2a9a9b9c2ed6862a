/*
 * Connects the bus callbacks to the clock, the audio path and the MIDI jack. Isochronous packets
 * carry bus times, which the clock turns into frame positions for capture and playback; bulk
 * packets pass through the jack's queue. One mutex, lock_, guards the mutable state, since
 * callbacks and the test-side methods share it. Calls into the port are made after the lock is
 * released. Fault hooks either set a field that a later callback checks or pass the request on to
 * the port.
 */
#include "sim/qz7k/virtual_qz7k.h"

#include <algorithm>

#include "platform/sim/usb/host_controller.h"

namespace quill::qz7k {

using quill::usb::UsbdStatus;

namespace {
constexpr std::uint8_t kPlaybackInterface = 1;

// Little-endian whatever the machine: 0x12345600 is stored as 00 56 34 12. The unsigned copy keeps
// the shifts free of sign bits.
void WriteSample(std::uint8_t* p, std::int32_t v) {
    const auto u = static_cast<std::uint32_t>(v);
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(u >> (8 * i));
}
}  // namespace

// clock_ and audio_ read options_, not the moved-from parameter. This works because options_ is
// declared first in the class and members are initialized in declaration order.
VirtualQz7k::VirtualQz7k(DeviceOptions options)
    : options_(std::move(options)), clock_(options_.clockPpm), audio_(options_.audio) {
    midi_.setLoopback(options_.midiLoopback);
}

std::vector<std::uint8_t> VirtualQz7k::deviceDescriptor() {
    return BuildDeviceDescriptor(options_.descriptors);
}

std::vector<std::uint8_t> VirtualQz7k::configurationDescriptor(std::uint8_t index) {
    if (index != 0) return {};
    return BuildConfigurationDescriptor(options_.descriptors);
}

bool VirtualQz7k::setConfiguration(std::uint8_t value) {
    std::lock_guard<std::mutex> guard(lock_);
    // 0 is unconfigured and 1 is the value the configuration descriptor carries; a refused value
    // leaves the current state alone.
    if (value > 1) return false;
    configuration_ = value;
    // An interface without an entry reads as setting 0, so clearing the map resets them all.
    alternates_.clear();
    audio_.stopPlayback();
    return true;
}

bool VirtualQz7k::setInterface(std::uint8_t interfaceNumber, std::uint8_t alternateSetting) {
    std::lock_guard<std::mutex> guard(lock_);
    // Refused before anything is stored, so the interface keeps its setting.
    if (configuration_ == 0 || refuseAlternates_) return false;
    alternates_[interfaceNumber] = alternateSetting;
    if (interfaceNumber == kPlaybackInterface && alternateSetting == 0) audio_.stopPlayback();
    return true;
}

std::uint8_t VirtualQz7k::alternateSetting(std::uint8_t interfaceNumber) const {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = alternates_.find(interfaceNumber);
    return it == alternates_.end() ? 0 : it->second;
}

bool VirtualQz7k::vendorRequest(const quill::usb::ControlSetup& setup, std::uint8_t*,
                                std::uint32_t* transferred) {
    std::lock_guard<std::mutex> guard(lock_);
    *transferred = 0;
    // A refused request is not counted and leaves lastVendorValue as it was.
    if (refuseVendor_) return false;
    ++counters_.vendorRequests;
    counters_.lastVendorValue = setup.value;
    return true;
}

sim::usb::IsoPacketResult VirtualQz7k::isoIn(std::uint8_t endpoint, std::uint64_t begin,
                                             std::uint64_t end, std::uint8_t* data,
                                             std::uint32_t capacity) {
    std::lock_guard<std::mutex> guard(lock_);
    if (endpoint != kCaptureEndpoint) return {0, quill::usb::USBD_STATUS_STALL_PID};
    // Both ends are rounded down from time 0, so packets that share a boundary neither lose nor
    // repeat a frame. At 0 ppm a 125-microsecond microframe spans 5.5125 frames: the first gives
    // 5, the second 11 - 5 = 6.
    const std::uint64_t first = clock_.framesAt(begin);
    std::uint64_t frames = clock_.framesAt(end) - first;
    if (shortPackets_ != 0) {
        --shortPackets_;  // the frames of this microframe are lost: a break in the stream
        return {0, quill::usb::USBD_STATUS_SUCCESS};
    }
    UsbdStatus status = quill::usb::USBD_STATUS_SUCCESS;
    if (frames * kBytesPerFrame > capacity) {
        // With room for 40 bytes and 6 frames due, 5 are sent. The sixth is lost, because the next
        // packet starts from the clock and not from what was delivered.
        frames = capacity / kBytesPerFrame;  // the host left too little room
        status = quill::usb::USBD_STATUS_DATA_OVERRUN;
    }
    for (std::uint64_t i = 0; i < frames; ++i) {
        const StereoFrame f = audio_.capture(first + i);
        WriteSample(data + i * kBytesPerFrame, f.left);
        WriteSample(data + i * kBytesPerFrame + 4, f.right);
    }
    counters_.captureFrames += frames;
    return {static_cast<std::uint32_t>(frames * kBytesPerFrame), status};
}

UsbdStatus VirtualQz7k::isoOut(std::uint8_t endpoint, std::uint64_t begin, std::uint64_t,
                               const std::uint8_t* data, std::uint32_t length) {
    std::lock_guard<std::mutex> guard(lock_);
    if (endpoint != kPlaybackEndpoint) return quill::usb::USBD_STATUS_STALL_PID;
    if (length % kBytesPerFrame != 0) ++counters_.malformedPackets;
    // Rounds down: 44 bytes play as 5 frames, and the last 4 bytes are ignored after being counted
    // as malformed above.
    const std::uint32_t frames = length / kBytesPerFrame;
    audio_.play(clock_.framesAt(begin), data, frames);
    counters_.playbackFrames += frames;
    // Copies a running total, hence the assignment; adding would count earlier underruns again.
    counters_.underrunFrames = audio_.underrunFrames();
    return quill::usb::USBD_STATUS_SUCCESS;
}

void VirtualQz7k::isoGap(std::uint8_t endpoint, std::uint64_t intervals, bool hostLate) {
    std::lock_guard<std::mutex> guard(lock_);
    if (endpoint == kPlaybackEndpoint) (hostLate ? counters_.hostLatePlaybackGaps : counters_.playbackGaps) += intervals;
    if (endpoint == kCaptureEndpoint) (hostLate ? counters_.hostLateCaptureOverruns : counters_.captureOverruns) += intervals;
}

// Events looped back by the jack are announced to the port at once, so a waiting IN read can be
// served.
void VirtualQz7k::bulkOut(std::uint8_t endpoint, const std::uint8_t* data, std::uint32_t length) {
    bool forHost = false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (endpoint != kMidiOutEndpoint) return;
        midi_.receiveFromHost(data, length);
        counters_.midiBytesOut = midi_.bytesFromHost();
        forHost = midi_.hasDataForHost();
    }
    // port() takes lock_ itself and std::mutex is not recursive, so this must stay outside the
    // block above.
    if (forHost)
        if (sim::usb::Port* p = port()) p->bulkInReady(kMidiInEndpoint);
}

std::uint32_t VirtualQz7k::bulkIn(std::uint8_t endpoint, std::uint8_t* data, std::uint32_t capacity) {
    std::lock_guard<std::mutex> guard(lock_);
    if (endpoint != kMidiInEndpoint) return 0;
    const std::uint32_t bytes = midi_.takeForHost(data, capacity);
    counters_.midiBytesIn = midi_.bytesToHost();
    return bytes;
}

void VirtualQz7k::attached(sim::usb::Port* port) {
    std::lock_guard<std::mutex> guard(lock_);
    port_ = port;
}

// Copies the pointer under the lock. It is null until attached() supplies a port, and the callers
// then do nothing, so a fault requested before that is dropped.
sim::usb::Port* VirtualQz7k::port() const {
    std::lock_guard<std::mutex> guard(lock_);
    return port_;
}

void VirtualQz7k::sendMidiToHost(const MidiEvent& event) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Queued before the port is told, so a read started by the notice finds the event.
        midi_.queueForHost(event);
    }
    if (sim::usb::Port* p = port()) p->bulkInReady(kMidiInEndpoint);
}

DeviceCounters VirtualQz7k::counters() const {
    std::lock_guard<std::mutex> guard(lock_);
    return counters_;
}

std::vector<std::uint8_t> VirtualQz7k::midiOutJack() const {
    std::lock_guard<std::mutex> guard(lock_);
    return midi_.outJackBytes();
}

// Returns a copy, because a reference would be read after the lock is gone while playback may
// still be adding frames.
std::vector<StereoFrame> VirtualQz7k::dacRecording() const {
    std::lock_guard<std::mutex> guard(lock_);
    return audio_.dacRecording();
}

void VirtualQz7k::failNextTransfers(std::uint8_t endpoint, std::uint32_t count) {
    if (sim::usb::Port* p = port()) p->failNextTransfers(endpoint, count);
}

void VirtualQz7k::refuseNextSubmissions(std::uint8_t endpoint, std::uint32_t count) {
    if (sim::usb::Port* p = port()) p->refuseNextSubmissions(endpoint, count);
}

void VirtualQz7k::stallEndpoint(std::uint8_t endpoint) {
    if (sim::usb::Port* p = port()) p->stallEndpoint(endpoint);
}

void VirtualQz7k::failNextPipeResets(std::uint8_t endpoint, std::uint32_t count) {
    if (sim::usb::Port* p = port()) p->failNextPipeResets(endpoint, count);
}

void VirtualQz7k::deliverShortPackets(std::uint32_t count) {
    std::lock_guard<std::mutex> guard(lock_);
    // Replaces any count still pending rather than adding to it; 0 cancels the fault. isoIn uses
    // up one per capture packet.
    shortPackets_ = count;
}

void VirtualQz7k::disconnect() {
    if (sim::usb::Port* p = port()) p->disconnect();
}

void VirtualQz7k::refuseControllerName(bool refuse) {
    if (sim::usb::Port* p = port()) p->controller().refuseControllerName(refuse);
}

// Stays in force until called with false, unlike the hooks that take a count.
void VirtualQz7k::refuseVendorRequests(bool refuse) {
    std::lock_guard<std::mutex> guard(lock_);
    refuseVendor_ = refuse;
}

void VirtualQz7k::refuseAlternateSettings(bool refuse) {
    std::lock_guard<std::mutex> guard(lock_);
    refuseAlternates_ = refuse;
}

}  // namespace quill::qz7k
