// The simulated audio stack: what the port class library keeps per adapter device (its
// registered subdevices, their filters and the physical connections between them) and the
// way the system opens pins on them. Tests and quillsim read it through these views.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/audio/port.h"

namespace quill::sim::audio {

struct RangeView {
    std::string majorFormat;  // "audio", "music"
    std::string subFormat;    // "pcm", "analog", "midi", "midi-bus", "other"
    std::uint32_t maximumChannels = 0;  // audio ranges with a wave specifier only
    std::uint32_t minimumBits = 0, maximumBits = 0;
    std::uint32_t minimumRate = 0, maximumRate = 0;
};

struct PinView {
    std::uint32_t id = 0;
    std::string dataFlow;       // "in", "out"
    std::string communication;  // "none", "sink", "source", "both", "bridge"
    std::string category;       // "audio", "line-connector", "none", "other"
    bool named = false;
    std::uint32_t maxInstances = 0;
    std::vector<RangeView> ranges;
};

struct ConnectionView {
    std::uint32_t fromNode, fromPin, toNode, toPin;  // node 0xFFFFFFFF is the filter
};

struct SubdeviceView {
    std::string name;
    std::string portClass;  // "wave-cyclic", "topology", "midi"
    std::vector<PinView> pins;
    std::vector<std::string> nodes;  // node types: "dac", "adc", "sum", "other"
    std::vector<ConnectionView> connections;
    std::uint32_t openPins = 0;
};

struct PhysicalConnectionView {
    std::string from;
    std::uint32_t fromPin = 0;
    std::string to;
    std::uint32_t toPin = 0;
    bool operator==(const PhysicalConnectionView&) const = default;
};

// Registered subdevices of an adapter device in registration order; empty for an unknown
// device.
std::vector<SubdeviceView> Subdevices(const kernel::DeviceObject* adapterDevice);
bool HasSubdevice(const kernel::DeviceObject* adapterDevice, const std::string& name);
std::vector<PhysicalConnectionView> PhysicalConnections(const kernel::DeviceObject* adapterDevice);

// Asks the miniport for a format in the intersection of clientRange and each of the pin's
// own ranges in turn, as the system does before it opens a pin. The result's bytes on
// success; the miniport's status otherwise (STATUS_NO_MATCH when no range matched).
kernel::NtStatus DataIntersection(kernel::DeviceObject* adapterDevice, const std::string& subdevice,
                                  std::uint32_t pin, const quill::audio::KsDataRange* clientRange,
                                  std::uint32_t outputLength, std::vector<std::uint8_t>* result,
                                  std::uint32_t* resultLength);

// A property of a subdevice's filter, handled by its automation table.
kernel::NtStatus FilterProperty(kernel::DeviceObject* adapterDevice, const std::string& subdevice,
                                const quill::audio::Guid& set, std::uint32_t id, std::uint32_t verb, void* value,
                                std::uint32_t* valueSize);

// The format the system opens MIDI streaming pins with: music, MIDI bytes.
quill::audio::KsDataFormat MakeMidiFormat();

// Bytes a MIDI capture pin read from its stream in one Read, and when.
struct MidiChunk {
    std::uint64_t time = 0;  // interrupt time, 100-ns units
    std::vector<std::uint8_t> bytes;
};

class SimPin;
class SimPort;
class MidiInputService;

// An open pin of a wave cyclic or MIDI subdevice, created and closed through the adapter
// device's dispatch like the system's own pin handles. The stream calls are safe from the
// scheduler's thread; opening and closing run on a participating thread. A MIDI capture
// pin reads its stream whenever the stream's service group is serviced (see
// MidiInputService); a MIDI render pin takes bytes through write.
class PinHandle {
public:
    PinHandle() = default;
    ~PinHandle();
    PinHandle(const PinHandle&) = delete;
    PinHandle& operator=(const PinHandle&) = delete;

    // STATUS_DELETE_PENDING while the device is being removed.
    kernel::NtStatus open(kernel::DeviceObject* adapterDevice, const std::string& subdevice, std::uint32_t pin,
                          const quill::audio::KsDataFormat* format);
    // Sends the close request; nothing when not open. The device's removal closes it too.
    void close();
    bool isOpen();
    bool closedByRemoval();

    kernel::NtStatus setFormat(const quill::audio::KsDataFormat* format);
    std::uint32_t setNotificationFreq(std::uint32_t intervalMs, std::uint32_t* framingSize);
    kernel::NtStatus setState(quill::audio::KsState state);
    kernel::NtStatus position(std::uint32_t* bytes);
    kernel::NtStatus normalize(std::int64_t* position);
    // Runs use(buffer) on the cyclic buffer as the DMA channel describes it, with the pin held
    // open: a close (the device's removal's too) waits for it. False when no pin is open.
    template <typename Use>
    bool useBuffer(Use&& use) {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        std::uint8_t* buffer = bufferLocked();
        if (buffer == nullptr) return false;
        use(buffer);
        return true;
    }
    std::uint32_t bufferSize();
    // Port notifications the stream raised since the pin opened.
    std::uint64_t notifications();

    // MIDI render pins: offers bytes to the stream's Write; *written is what it accepted
    // (the rest is the caller's to offer again). STATUS_INVALID_DEVICE_STATE when no MIDI
    // pin is open.
    kernel::NtStatus write(const void* bytes, std::uint32_t count, std::uint32_t* written);
    // MIDI capture pins: what the pin read since it was opened, in order; still readable
    // after the pin closed, until it is opened again.
    std::vector<MidiChunk> received();
    std::uint64_t receivedBytes();  // how many bytes received() holds

    // Which filter and pin the handle has open (for the stack's instance count).
    SimPort* openPort();
    std::uint32_t openPinId();

private:
    friend void ClosePinsOfDevice(kernel::DeviceObject* adapterDevice);
    kernel::NtStatus create(kernel::DeviceObject* device, const std::string& subdevice, std::uint32_t pin,
                            const quill::audio::KsDataFormat* format);
    SimPin* take();
    std::uint8_t* bufferLocked();

    std::recursive_mutex lock_;
    kernel::DeviceObject* device_ = nullptr;
    SimPin* pin_ = nullptr;
    std::shared_ptr<MidiInputService> midiInput_;  // of the last MIDI capture pin opened
    kernel::FileObject file_;
    bool removed_ = false;
};

// --- Inside the stack ---

// Closes every pin still open on the device (the system closes its handles before the
// device goes), once the pins being created are there, and refuses new ones;
// RemoveDeviceAudio then forgets its subdevices and connections.
void ClosePinsOfDevice(kernel::DeviceObject* adapterDevice);
void RemoveDeviceAudio(kernel::DeviceObject* adapterDevice);
// The adapter device's pin create and close requests.
kernel::NtStatus CreatePin(kernel::DeviceObject* adapterDevice, kernel::Irp* irp);
kernel::NtStatus ClosePin(kernel::DeviceObject* adapterDevice, kernel::Irp* irp);

}  // namespace quill::sim::audio
