/*
 * Opens MIDI capture and render pins, steps them through the streaming states together, and feeds
 * outgoing bytes to the render pin as it takes them. send appends to a queue in the shared Sender
 * and offers it at once; a scheduled retry offers what remains. Received bytes stay with the input
 * pins and are gathered on request. The Sender's lock covers its queue, counters and pin pointer,
 * but the pin lists and state_ have no lock, so opening, state changes and closing must not
 * overlap.
 */
#include "platform/sim/audio/system_midi_client.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <utility>

#include "platform/kernel/time.h"
#include "platform/sim/machine.h"

namespace quill::sim::audio {

using namespace kernel;
using namespace quill::audio;

// The bytes waiting for the output stream and what became of those offered. Retries run on
// the scheduler's processors while the test thread sends and closes; the lock covers it all
// and is held across Write, so that a close waits for a write under way.
struct SystemMidiClient::Sender : std::enable_shared_from_this<Sender> {
    struct Pending {
        std::uint8_t byte;
        // Kept per byte, because stamped and unstamped sends can wait in the same queue.
        bool stamp;
    };

    std::mutex lock;
    PinHandle* pin = nullptr;  // nullptr while no output stream is open
    std::uint64_t retryUnits = kUnitsPerMillisecond;
    std::deque<Pending> queue;
    // Nonzero while a retry is scheduled, which keeps a send in the meantime from scheduling a
    // second one.
    EventKey retry = 0;
    MidiSendStats stats;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> acceptTimes;  // (offset, time), by offset

    // Offers the queue to Write until the stream leaves some or refuses; what is left is
    // offered again after the retry interval.
    void offerLocked() {
        if (pin == nullptr) return;
        std::uint8_t chunk[256];
        while (!queue.empty()) {
            // The deque is not contiguous, so up to 256 bytes at a time are copied out for Write.
            // Of 600 queued bytes, if the first write takes 256 and the second only 100, the loop
            // ends and 244 wait for the retry.
            const auto count = static_cast<std::uint32_t>(std::min<std::size_t>(queue.size(), sizeof(chunk)));
            for (std::uint32_t i = 0; i < count; ++i) chunk[i] = queue[i].byte;
            std::uint32_t written = 0;
            const NtStatus status = pin->write(chunk, count, &written);
            ++stats.writes;
            if (!pin->isOpen()) return;  // the stream went with its device: nothing to retry
            if (!NtSuccess(status) || written == 0) {
                ++stats.refusedWrites;
                break;
            }
            if (written < count) ++stats.partialWrites;
            const std::uint64_t now = Machine::Current().now();
            // Offsets are worked out before bytesAccepted grows: with 300 accepted so far, the
            // third byte of this write gets 302. They only rise, so acceptTimes stays sorted for
            // the search in acceptTime.
            for (std::uint32_t i = 0; i < written; ++i)
                if (queue[i].stamp) acceptTimes.emplace_back(stats.bytesAccepted + i, now);
            queue.erase(queue.begin(), queue.begin() + written);
            stats.bytesAccepted += written;
            if (written < count) break;
        }
        if (!queue.empty() && retry == 0)
            retry = Machine::Current().scheduler().scheduleAfter(retryUnits, [self = shared_from_this()] {
                std::lock_guard<std::mutex> guard(self->lock);
                // The key is spent and must be cleared first, or offerLocked would take a retry to
                // be pending and schedule none.
                self->retry = 0;
                self->offerLocked();
            });
    }

    // No retry runs after this returns; one under way has finished.
    void stopLocked() {
        // A retry that can no longer be cancelled gets the lock later, finds no pin and returns
        // without writing.
        pin = nullptr;
        queue.clear();
        if (retry != 0) {
            if (Machine* m = Machine::TryCurrent()) m->scheduler().cancel(retry);
            retry = 0;
        }
    }
};

SystemMidiClient::SystemMidiClient(DeviceObject* adapterDevice, Options options)
    : device_(adapterDevice), options_(std::move(options)), sender_(std::make_shared<Sender>()) {
    // An interval of 0 is raised to 1 ms, so that time passes before a full stream is offered the
    // bytes again.
    sender_->retryUnits = std::max<std::uint32_t>(options_.retryMs, 1) * kUnitsPerMillisecond;
}

SystemMidiClient::~SystemMidiClient() { close(); }

NtStatus SystemMidiClient::open() {
    if (isOpen()) return STATUS_INVALID_DEVICE_STATE;
    close();  // what a removal left behind, and the sender's hold on the old output pin
    const KsDataFormat format = MakeMidiFormat();
    inputs_.clear();
    output_.reset();
    state_ = KsState::Stop;
    auto openOne = [&](std::uint32_t pinId, std::unique_ptr<PinHandle>& handle) {
        // The handle is stored before it is opened, so the cleanup below also reaches a pin that
        // opened but refused the format.
        handle = std::make_unique<PinHandle>();
        NtStatus status = handle->open(device_, options_.subdevice, pinId, &format);
        if (NtSuccess(status)) status = handle->setFormat(&format);
        return status;
    };
    NtStatus status = STATUS_SUCCESS;
    for (std::uint32_t i = 0; i < options_.inputs && NtSuccess(status); ++i)
        status = openOne(options_.capturePin, inputs_.emplace_back());
    if (NtSuccess(status) && options_.output) status = openOne(options_.renderPin, output_);
    if (!NtSuccess(status)) {
        for (auto& input : inputs_) input->close();
        if (output_) output_->close();
        return status;
    }
    std::lock_guard<std::mutex> guard(sender_->lock);
    // Set only once every pin is open. Without an output stream it stays null, and bytes sent are
    // queued but not offered.
    sender_->pin = output_.get();
    // Offsets start again from 0 with each open. Bytes sent while closed are gone by now, since
    // the close() above empties the queue.
    sender_->stats = {};
    sender_->acceptTimes.clear();
    return STATUS_SUCCESS;
}

std::vector<PinHandle*> SystemMidiClient::openPins() {
    std::vector<PinHandle*> pins;
    for (auto& input : inputs_)
        if (input->isOpen()) pins.push_back(input.get());
    if (output_ && output_->isOpen()) pins.push_back(output_.get());
    return pins;
}

// One state_ stands for all pins, so each step is made on every pin before the next begins: from
// Stop to Run that is Acquire, Pause, Run. A refusal does not end the walk; state_ moves on and
// the first failure is returned.
NtStatus SystemMidiClient::stepTo(KsState target) {
    NtStatus result = STATUS_SUCCESS;
    const std::vector<PinHandle*> pins = openPins();
    while (state_ != target) {
        const auto step = static_cast<std::uint32_t>(state_) < static_cast<std::uint32_t>(target) ? 1 : -1;
        state_ = static_cast<KsState>(static_cast<std::int32_t>(state_) + step);
        for (PinHandle* pin : pins) {
            const NtStatus status = pin->setState(state_);
            if (!NtSuccess(status) && NtSuccess(result)) result = status;
        }
    }
    return result;
}

NtStatus SystemMidiClient::run() {
    if (!isOpen()) return STATUS_INVALID_DEVICE_STATE;
    return stepTo(KsState::Run);
}

NtStatus SystemMidiClient::pause() {
    if (!isOpen()) return STATUS_INVALID_DEVICE_STATE;
    return stepTo(KsState::Pause);
}

void SystemMidiClient::close() {
    {
        // The sender lets go of the output pin first, waiting for any write under way, so that no
        // retry uses the pin while it is stopped and closed below.
        std::lock_guard<std::mutex> guard(sender_->lock);
        sender_->stopLocked();
    }
    if (Machine::TryCurrent() != nullptr) (void)stepTo(KsState::Stop);
    state_ = KsState::Stop;
    // The handles are closed but kept, which lets received() still read them until the next open.
    for (auto& input : inputs_) input->close();
    if (output_) output_->close();
}

std::uint64_t SystemMidiClient::send(const std::vector<std::uint8_t>& bytes, bool stampTimes) {
    std::lock_guard<std::mutex> guard(sender_->lock);
    // Counts the bytes still ahead in the queue: with 300 accepted and 50 waiting, the new bytes
    // start at offset 350.
    const std::uint64_t first = sender_->stats.bytesAccepted + sender_->queue.size();
    for (std::uint8_t b : bytes) sender_->queue.push_back({b, stampTimes});
    sender_->stats.bytesQueued += bytes.size();
    sender_->offerLocked();
    return first;
}

std::uint64_t SystemMidiClient::acceptTime(std::uint64_t offset) {
    std::lock_guard<std::mutex> guard(sender_->lock);
    const auto& times = sender_->acceptTimes;
    // A time of 0 sorts no later than a real stamp for the same offset, so the search lands on
    // that entry if there is one.
    const auto it = std::lower_bound(times.begin(), times.end(), std::make_pair(offset, std::uint64_t{0}));
    return it != times.end() && it->first == offset ? it->second : 0;
}

std::uint64_t SystemMidiClient::pendingBytes() {
    std::lock_guard<std::mutex> guard(sender_->lock);
    return sender_->queue.size();
}

MidiSendStats SystemMidiClient::sendStats() {
    std::lock_guard<std::mutex> guard(sender_->lock);
    return sender_->stats;
}

TimedMidiBytes SystemMidiClient::received(std::uint32_t input) {
    TimedMidiBytes result;
    if (input >= inputs_.size()) return result;
    for (const MidiChunk& chunk : inputs_[input]->received()) {
        result.bytes.insert(result.bytes.end(), chunk.bytes.begin(), chunk.bytes.end());
        // Repeats the chunk's time for each of its bytes, keeping the two vectors the same length.
        result.times.insert(result.times.end(), chunk.bytes.size(), chunk.time);
    }
    return result;
}

std::uint64_t SystemMidiClient::receivedBytes(std::uint32_t input) {
    return input < inputs_.size() ? inputs_[input]->receivedBytes() : 0;
}

// One remaining open pin is enough, so losing another to a removal still lets run and pause work
// on the rest.
bool SystemMidiClient::isOpen() { return !openPins().empty(); }

bool SystemMidiClient::closedByRemoval() {
    for (auto& input : inputs_)
        if (input->closedByRemoval()) return true;
    return output_ && output_->closedByRemoval();
}

}  // namespace quill::sim::audio
