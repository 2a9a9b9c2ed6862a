// MIDI pins of the simulated audio stack and the system MIDI client, against a small MIDI
// miniport registered on an adapter device the way a driver registers its own: pins open
// and close with their streams, output reaches a stream that takes a few bytes at a time
// whole and in order, input notified under the stream's read lock is read later and
// stamped, and removal closes the pins.
#include <atomic>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/audio/miniport.h"
#include "platform/audio/port.h"
#include "platform/kernel/kernel.h"
#include "platform/sim/audio/system_midi_client.h"
#include "support/sim_fixture.h"

namespace quill {
namespace {

using namespace kernel;
using namespace quill::audio;
using sim::audio::SystemMidiClient;

// The machine's clock counts 10,000 units to a millisecond, 100 ns each; delays and time stamps
// below are in these units.
constexpr std::uint64_t kMs = 10'000;
// Instance limit of the two streaming pins. The bridge pins have 0 in its place, and opening one
// is expected to fail.
constexpr std::uint32_t kUnlimited = 0xFFFFFFFFu;

// The filter of a MIDI port with output and input: streaming pins 0 (bytes in) and 2 (bytes
// out), bridge pins 1 and 3.
const KsDataRange kMusicRange = {sizeof(KsDataRange), 0, 0, 0, KSDATAFORMAT_TYPE_MUSIC, KSDATAFORMAT_SUBTYPE_MIDI,
                                 KSDATAFORMAT_SPECIFIER_NONE};
// Differs from kMusicRange only in the subformat, which marks the bridge side of the filter.
const KsDataRange kBusRange = {sizeof(KsDataRange), 0, 0, 0, KSDATAFORMAT_TYPE_MUSIC, KSDATAFORMAT_SUBTYPE_MIDI_BUS,
                               KSDATAFORMAT_SPECIFIER_NONE};
const KsDataRange* const kMusicRanges[] = {&kMusicRange};
const KsDataRange* const kBusRanges[] = {&kBusRange};
// The position in this array is the pin number that kConnections and the tests use, so reordering
// entries changes what they open. Data flow is seen from the filter: In on pin 0 is the client's
// output.
const PcPinDescriptor kPins[] = {
    {kUnlimited, kUnlimited, 0, nullptr,
     {1, kMusicRanges, KsPinDataFlow::In, KsPinCommunication::Sink, &KSCATEGORY_AUDIO, nullptr}},
    {0, 0, 0, nullptr, {1, kBusRanges, KsPinDataFlow::Out, KsPinCommunication::None, &KSCATEGORY_AUDIO, nullptr}},
    {kUnlimited, kUnlimited, 0, nullptr,
     {1, kMusicRanges, KsPinDataFlow::Out, KsPinCommunication::Sink, &KSCATEGORY_AUDIO, nullptr}},
    {0, 0, 0, nullptr, {1, kBusRanges, KsPinDataFlow::In, KsPinCommunication::None, &KSCATEGORY_AUDIO, nullptr}},
};
// With no nodes in the filter, both ends of each connection are the filter itself: pin 0 leads to
// bridge pin 1 for output, and bridge pin 3 leads to pin 2 for input.
const PcConnectionDescriptor kConnections[] = {{PCFILTER_NODE, 0, PCFILTER_NODE, 1},
                                               {PCFILTER_NODE, 3, PCFILTER_NODE, 2}};
// The counts 4 and 2 are written by hand and must follow kPins and kConnections when entries are
// added.
const PcFilterDescriptor kFilter = {0,       nullptr, sizeof(PcPinDescriptor), 4, kPins, sizeof(PcNodeDescriptor), 0,
                                    nullptr, 2,       kConnections,            0, nullptr};

// What the fake's streams did, for the test to look at.
struct FakeMidi {
    // The port creates the streams, so the test never holds one and looks at this static state
    // instead. The lock also covers acceptPerWrite and refuseWrites, which Write reads and
    // changes.
    static inline std::mutex lock;
    static inline std::vector<std::uint8_t> written;  // guarded by lock
    static inline std::uint32_t acceptPerWrite = 0;   // 0: all offered
    static inline std::uint32_t refuseWrites = 0;     // the next writes that take nothing
    static inline std::atomic<int> liveStreams{0};
    static inline std::atomic<int> readsUnderNotify{0};

    // Call it only while no stream is alive: it sets liveStreams to zero, and a stream destroyed
    // later would take the count to -1.
    static void reset(std::uint32_t perWrite, std::uint32_t refused) {
        std::lock_guard<std::mutex> guard(lock);
        written.clear();
        acceptPerWrite = perWrite;
        refuseWrites = refused;
        liveStreams = 0;
        readsUnderNotify = 0;
    }
    // Returns a copy, so the caller can compare it without holding the lock.
    static std::vector<std::uint8_t> writtenBytes() {
        std::lock_guard<std::mutex> guard(lock);
        return written;
    }
};

class FakeMidiMiniport;

template <typename Interface>
class RefCounted : public Interface {
public:
    // The count starts at 1, and that reference belongs to whoever called new; NewStream passes it
    // on to its caller.
    std::uint32_t AddRef() override { return ++refs_; }
    std::uint32_t Release() override {
        // The decision rests on the value the decrement returned. Reading refs_ again could touch
        // an object that another thread has deleted in the meantime.
        const std::uint32_t left = --refs_;
        if (left == 0) delete this;
        return left;
    }
    // A refused interface leaves *object untouched and takes no reference; after a success the
    // caller owes a Release.
    NtStatus QueryInterface(const Guid& iid, void** object) override {
        if (iid != IID_IUnknown && iid != IID_IMiniportMidiStream) return STATUS_INVALID_PARAMETER;
        *object = this;
        AddRef();
        return STATUS_SUCCESS;
    }

protected:
    virtual ~RefCounted() = default;

private:
    std::atomic<std::uint32_t> refs_{1};
};

class FakeOutputStream final : public RefCounted<IMiniportMidiStream> {
public:
    FakeOutputStream() { ++FakeMidi::liveStreams; }
    ~FakeOutputStream() override { --FakeMidi::liveStreams; }
    NtStatus SetFormat(const KsDataFormat*) override { return STATUS_SUCCESS; }
    NtStatus SetState(KsState) override { return STATUS_SUCCESS; }
    NtStatus Read(void*, std::uint32_t, std::uint32_t* read) override {
        *read = 0;
        return STATUS_UNSUCCESSFUL;
    }
    NtStatus Write(const void* buffer, std::uint32_t bytes, std::uint32_t* written) override {
        std::lock_guard<std::mutex> guard(FakeMidi::lock);
        *written = 0;
        // A refusal is not a partial write: the call fails and takes nothing, and each one uses up
        // one of refuseWrites. Once that reaches zero, writes are accepted.
        if (FakeMidi::refuseWrites > 0) {
            --FakeMidi::refuseWrites;
            return STATUS_UNSUCCESSFUL;
        }
        // With a limit of 3 and 10 bytes offered, 3 are taken and the caller has to offer the
        // other 7 again. A limit of 0 takes everything.
        const std::uint32_t taken = FakeMidi::acceptPerWrite == 0 ? bytes : std::min(bytes, FakeMidi::acceptPerWrite);
        const auto* b = static_cast<const std::uint8_t*>(buffer);
        FakeMidi::written.insert(FakeMidi::written.end(), b, b + taken);
        *written = taken;
        return STATUS_SUCCESS;
    }
};

// An input stream as a driver has it: bytes arrive under a spin lock, and the port is
// notified while that lock is still held; Read takes the same lock.
class FakeInputStream final : public RefCounted<IMiniportMidiStream> {
public:
    FakeInputStream(FakeMidiMiniport* miniport, IPortMidi* port, IServiceGroup* group);
    ~FakeInputStream() override;
    NtStatus SetFormat(const KsDataFormat*) override { return STATUS_SUCCESS; }
    NtStatus SetState(KsState) override { return STATUS_SUCCESS; }
    NtStatus Read(void* buffer, std::uint32_t bytes, std::uint32_t* read) override {
        *read = 0;
        // The check must come before the lock is touched. Only the thread inside deliver finds its
        // own id here; other threads go on and wait for the lock as usual.
        if (holder_.load() == std::this_thread::get_id()) {
            ++FakeMidi::readsUnderNotify;  // would spin for ever on a real lock
            return STATUS_UNSUCCESSFUL;
        }
        SpinLockGuard guard(lock_);
        auto* b = static_cast<std::uint8_t*>(buffer);
        // Hands out the oldest bytes first, up to the room given. An empty ring is a success with
        // zero bytes, so a reader can tell "nothing more" from a failure.
        while (*read < bytes && !ring_.empty()) {
            b[(*read)++] = ring_.front();
            ring_.pop_front();
        }
        return STATUS_SUCCESS;
    }
    NtStatus Write(const void*, std::uint32_t, std::uint32_t* written) override {
        *written = 0;
        return STATUS_UNSUCCESSFUL;
    }
    // Queues the bytes before it notifies, so a read that the notification sets off finds them.
    // holder_ is set after the lock is taken and cleared before it is released, so it never names
    // a thread that does not own the lock.
    void deliver(const std::vector<std::uint8_t>& bytes) {
        SpinLockGuard guard(lock_);
        holder_ = std::this_thread::get_id();
        ring_.insert(ring_.end(), bytes.begin(), bytes.end());
        port_->Notify(group_);
        holder_ = std::thread::id{};
    }

private:
    // The one counted reference of the three. The miniport holds its own references to the port
    // and the group, so keeping it alive keeps port_ and group_ usable.
    FakeMidiMiniport* miniport_;
    IPortMidi* port_;
    IServiceGroup* group_;
    SpinLock lock_;
    // A default id stands for no thread and equals that of no running thread, so Read goes on
    // while nobody delivers.
    std::atomic<std::thread::id> holder_{};
    std::deque<std::uint8_t> ring_;  // guarded by lock_
};

class FakeMidiMiniport final : public IMiniportMidi {
public:
    // Input streams open at once; NewStream refuses the fifth, which the test of a failing client
    // open relies on.
    static constexpr std::uint32_t kMostInputs = 4;

    NtStatus QueryInterface(const Guid& iid, void** object) override {
        if (iid != IID_IUnknown && iid != IID_IMiniport && iid != IID_IMiniportMidi) return STATUS_INVALID_PARAMETER;
        *object = static_cast<IMiniportMidi*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    std::uint32_t AddRef() override { return ++refs_; }
    std::uint32_t Release() override {
        const std::uint32_t left = --refs_;
        if (left == 0) delete this;
        return left;
    }
    NtStatus GetDescription(const PcFilterDescriptor** description) override {
        *description = &kFilter;
        return STATUS_SUCCESS;
    }
    NtStatus DataRangeIntersection(std::uint32_t, const KsDataRange*, const KsDataRange*, std::uint32_t, void*,
                                   std::uint32_t*) override {
        return STATUS_NOT_IMPLEMENTED;
    }
    // The group ends up with two references: the one from its creation stays in group_, and the
    // added one goes to the caller through serviceGroup. If the group can't be created, port_
    // stays null and the destructor skips it.
    NtStatus Init(IUnknown*, ResourceList*, IPortMidi* port, IServiceGroup** serviceGroup) override {
        NtStatus status = PcNewServiceGroup(&group_, nullptr);
        if (!NtSuccess(status)) return status;
        port_ = port;
        port_->AddRef();
        port_->RegisterServiceGroup(group_);
        group_->AddRef();
        *serviceGroup = group_;
        return STATUS_SUCCESS;
    }
    void Service() override {}
    // Output streams notify nobody, so they report no service group. Input streams all share the
    // miniport's group, each time with a reference added for the caller.
    NtStatus NewStream(IMiniportMidiStream** stream, IUnknown*, PoolType, std::uint32_t, bool capture,
                       const KsDataFormat*, IServiceGroup** serviceGroup) override {
        *serviceGroup = nullptr;
        if (!capture) {
            *stream = new FakeOutputStream();
            return STATUS_SUCCESS;
        }
        {
            // The inner scope releases the lock before the stream is built: the constructor calls
            // attach, which takes this same mutex, and holding it across would deadlock.
            std::lock_guard<std::mutex> guard(lock_);
            if (inputs_.size() >= kMostInputs) return STATUS_UNSUCCESSFUL;
        }
        *stream = new FakeInputStream(this, port_, group_);
        group_->AddRef();
        *serviceGroup = group_;
        return STATUS_SUCCESS;
    }

    // As the driver's input pipe: every open input stream gets the bytes.
    void deliver(const std::vector<std::uint8_t>& bytes) {
        // Held over the whole round, so a stream being destroyed waits in detach until the round
        // is over. The order of locks is the miniport's first, then the stream's.
        std::lock_guard<std::mutex> guard(lock_);
        for (FakeInputStream* s : inputs_) s->deliver(bytes);
    }
    void attach(FakeInputStream* s) {
        std::lock_guard<std::mutex> guard(lock_);
        inputs_.push_back(s);
    }
    void detach(FakeInputStream* s) {
        std::lock_guard<std::mutex> guard(lock_);
        std::erase(inputs_, s);
    }

private:
    // Private, so the object can only end through Release. No input stream is left by then, since
    // each holds a reference. The null checks cover a miniport whose Init was never called or
    // failed early.
    ~FakeMidiMiniport() {
        if (group_ != nullptr) group_->Release();
        if (port_ != nullptr) port_->Release();
    }

    std::atomic<std::uint32_t> refs_{1};
    IPortMidi* port_ = nullptr;
    IServiceGroup* group_ = nullptr;
    std::mutex lock_;
    std::vector<FakeInputStream*> inputs_;  // guarded by lock_
};

FakeInputStream::FakeInputStream(FakeMidiMiniport* miniport, IPortMidi* port, IServiceGroup* group)
    : miniport_(miniport), port_(port), group_(group) {
    // The lock has to be ready before attach, because from then on deliver may reach this stream.
    lock_.Initialize();
    ++FakeMidi::liveStreams;
    miniport_->AddRef();
    miniport_->attach(this);
}

FakeInputStream::~FakeInputStream() {
    // Detaching comes first: Release may drop the last reference and delete the miniport, together
    // with the list and mutex that detach uses.
    miniport_->detach(this);
    miniport_->Release();
    --FakeMidi::liveStreams;
}

// A bus that completes every request, with one physical device object.
struct FakeBus {
    static inline DeviceObject* pdo = nullptr;
    static NtStatus Dispatch(DeviceObject*, Irp* irp) {
        // The status has to be in place before CompleteRequest, which hands the request back to
        // its owner. The return value is a constant, so the request is not touched afterwards.
        irp->ioStatus.status = STATUS_SUCCESS;
        CompleteRequest(irp);
        return STATUS_SUCCESS;
    }
    // The device must outlive the adapter driver's device attached to it, which is why TearDown
    // removes that device and unloads the adapter first.
    static void Unload(DriverObject*) { DeleteDevice(pdo); }
    static NtStatus Entry(DriverObject* driver, const UnicodeString*) {
        for (auto& dispatch : driver->majorFunction) dispatch = &Dispatch;
        driver->driverUnload = &Unload;
        const NtStatus status = CreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, false, &pdo);
        if (NtSuccess(status)) pdo->flags &= ~DO_DEVICE_INITIALIZING;
        return status;
    }
};

// An adapter driver whose start registers one MIDI subdevice, Midi1-1.
struct FakeAdapter {
    // Stays valid only as long as the port keeps the miniport, so deliveries have to take place
    // before the device is removed.
    static inline FakeMidiMiniport* miniport = nullptr;  // no reference
    static NtStatus Start(DeviceObject* device, Irp* irp, ResourceList*) {
        IPort* port = nullptr;
        NtStatus status = PcNewPort(&port, CLSID_PortMidi);
        if (!NtSuccess(status)) return status;
        // Starts with one reference, which belongs to Start and is given back below. After that
        // the miniport lives on what the port holds, and the port on what the registration holds;
        // the same two releases also serve when a step fails.
        auto* created = new FakeMidiMiniport();
        status = port->Init(device, irp, static_cast<IMiniportMidi*>(created), nullptr, nullptr);
        if (NtSuccess(status)) status = PcRegisterSubdevice(device, u"Midi1-1", port);
        miniport = created;
        created->Release();
        port->Release();
        return status;
    }
    static NtStatus AddDevice(DriverObject* driver, DeviceObject* physicalDevice) {
        // The 1 is the most subdevices this adapter may register, enough for Midi1-1.
        return PcAddAdapterDevice(driver, physicalDevice, &Start, 1, PORT_CLASS_DEVICE_EXTENSION_SIZE);
    }
    static NtStatus Entry(DriverObject* driver, const UnicodeString* path) {
        return PcInitializeAdapterDriver(driver, path, &AddDevice);
    }
};

class MidiStackTest : public testing::SimTest {
protected:
    // The order is fixed: the bus driver's entry creates the physical device that addDevice needs,
    // addDevice attaches the adapter's device on top, and the start request then runs
    // FakeAdapter::Start, which registers the subdevice.
    void SetUp() override {
        SimTest::SetUp();
        FakeMidi::reset(0, 0);
        NtStatus status;
        bus_ = machine().io().loadDriver(u"FakeMidiBus", &FakeBus::Entry, &status);
        ASSERT_EQ(status, STATUS_SUCCESS);
        adapter_ = machine().io().loadDriver(u"FakeMidiAdapter", &FakeAdapter::Entry, &status);
        ASSERT_EQ(status, STATUS_SUCCESS);
        ASSERT_EQ(adapter_->addDevice(adapter_, FakeBus::pdo), STATUS_SUCCESS);
        device_ = AttachedDevice(FakeBus::pdo);
        ASSERT_EQ(pnp(IRP_MN_START_DEVICE), STATUS_SUCCESS);
    }
    // Undoes SetUp in reverse. The null checks are needed because a failed assertion ends SetUp
    // halfway, and because a test may have removed the device itself.
    void TearDown() override {
        if (device_ != nullptr) remove();
        if (adapter_ != nullptr) machine().io().unloadDriver(adapter_);
        if (bus_ != nullptr) machine().io().unloadDriver(bus_);
        SimTest::TearDown();
    }

    // Plug and Play requests start out as STATUS_NOT_SUPPORTED, so one that no driver handles
    // comes back as such. The request can live on the stack because the send returns only when it
    // is complete.
    NtStatus pnp(std::uint8_t minor) {
        Irp irp;
        irp.majorFunction = IRP_MJ_PNP;
        irp.minorFunction = minor;
        irp.ioStatus.status = STATUS_NOT_SUPPORTED;
        return machine().io().sendSynchronous(device_, &irp);
    }
    // Clearing device_ keeps TearDown from sending a second removal.
    void remove() {
        pnp(IRP_MN_REMOVE_DEVICE);
        device_ = nullptr;
    }
    // Zero also results when the subdevice isn't registered at all, so a zero alone doesn't prove
    // that it is still there.
    std::uint32_t openPins() {
        for (const auto& view : sim::audio::Subdevices(device_))
            if (view.name == "Midi1-1") return view.openPins;
        return 0;
    }
    // Bytes the device receives, handed to every input stream from a completion (a
    // scheduler event at DISPATCH_LEVEL), after the given delay.
    void deliverAfter(std::uint64_t delay, std::vector<std::uint8_t> bytes) {
        // The bytes move into the event, but the miniport pointer is read only when the event
        // fires.
        machine().scheduler().scheduleAfter(delay, [bytes = std::move(bytes)] { FakeAdapter::miniport->deliver(bytes); });
    }

    DriverObject* bus_ = nullptr;
    DriverObject* adapter_ = nullptr;
    DeviceObject* device_ = nullptr;
};

TEST_F(MidiStackTest, StreamingPinsOpenInTheMusicFormatAndCloseWithTheirStreams) {
    const KsDataFormat midi = sim::audio::MakeMidiFormat();
    // Only the major format is changed, so the refusal of this format comes from that field alone.
    KsDataFormat audio = midi;
    audio.majorFormat = KSDATAFORMAT_TYPE_AUDIO;
    struct Case {
        std::uint32_t pin;
        const KsDataFormat* format;
        NtStatus expected;
    };
    // Pin 1 is a bridge pin and pin 4 lies past the last one, 3; both are bad parameters. A wrong
    // or missing format on a valid pin is a failed match instead.
    for (const Case c : {Case{0, &midi, STATUS_SUCCESS}, Case{2, &midi, STATUS_SUCCESS},
                         Case{1, &midi, STATUS_INVALID_PARAMETER}, Case{4, &midi, STATUS_INVALID_PARAMETER},
                         Case{0, &audio, STATUS_NO_MATCH}, Case{2, nullptr, STATUS_NO_MATCH}}) {
        sim::audio::PinHandle pin;
        // The name is in lower case here but registered as Midi1-1, so the lookup must ignore
        // case.
        EXPECT_EQ(pin.open(device_, "midi1-1", c.pin, c.format), c.expected) << c.pin;
        EXPECT_EQ(openPins(), NtSuccess(c.expected) ? 1u : 0u) << c.pin;
        EXPECT_EQ(FakeMidi::liveStreams.load(), NtSuccess(c.expected) ? 1 : 0) << c.pin;
        // Also called after a failed open, where it must leave both counts at zero.
        pin.close();
        EXPECT_EQ(openPins(), 0u);
        EXPECT_EQ(FakeMidi::liveStreams.load(), 0) << "the close released the stream";
    }

    // The client opens all or nothing: a fifth input stream fails the open with the
    // driver's status and the four before it are closed again.
    SystemMidiClient client(device_, {.inputs = 5});
    EXPECT_EQ(client.open(), STATUS_UNSUCCESSFUL);
    EXPECT_FALSE(client.isOpen());
    EXPECT_EQ(FakeMidi::liveStreams.load(), 0);
    SystemMidiClient four(device_, {.inputs = 4});
    EXPECT_EQ(four.open(), STATUS_SUCCESS);
    // Four input pins and the output pin, which the client opens unless told otherwise.
    EXPECT_EQ(openPins(), 5u);
    EXPECT_EQ(four.run(), STATUS_SUCCESS);
}

TEST_F(MidiStackTest, OutputReachesAStreamThatTakesAFewBytesAtATimeWholeAndInOrder) {
    struct Case {
        std::uint32_t perWrite, refused;
        std::uint64_t partialWrites;
    };
    std::vector<std::uint8_t> bytes;
    // Even positions hold 0x90 and odd ones their own index (0x90, 1, 0x90, 3 and so on), so lost
    // or swapped bytes show up in the comparison.
    for (std::uint8_t i = 0; i < 20; ++i) bytes.push_back(static_cast<std::uint8_t>(i % 2 == 0 ? 0x90 : i));
    // Six partial writes with 3 bytes at a time: 20 bytes take seven accepting writes, and the
    // first six leave something behind, while the last takes the remaining 2 whole. Refused writes
    // are counted apart, so two refusals don't change the six.
    for (const Case c : {Case{0, 0, 0}, Case{3, 0, 6}, Case{3, 2, 6}}) {
        FakeMidi::reset(c.perWrite, c.refused);
        SystemMidiClient client(device_, {.inputs = 0});
        ASSERT_EQ(client.open(), STATUS_SUCCESS);
        ASSERT_EQ(client.run(), STATUS_SUCCESS);
        const std::uint64_t start = machine().now();
        // Two sends: the second queues behind what the first left.
        EXPECT_EQ(client.send({bytes.begin(), bytes.begin() + 10}), 0u);
        EXPECT_EQ(client.send({bytes.begin() + 10, bytes.end()}), 10u);
        // Long enough for the slowest case: with two refusals the last byte goes with offer 2 + 19
        // / 3 = 8, which happens 7 ms after the start.
        machine().sleepForMs(20);
        EXPECT_EQ(FakeMidi::writtenBytes(), bytes) << c.perWrite << "/" << c.refused;
        EXPECT_EQ(client.pendingBytes(), 0u);
        const sim::audio::MidiSendStats stats = client.sendStats();
        EXPECT_EQ(stats.bytesAccepted, bytes.size());
        EXPECT_EQ(stats.refusedWrites, c.refused);
        EXPECT_EQ(stats.partialWrites, c.partialWrites);
        // Each send offers at once, then the queue is offered once a millisecond while bytes
        // are left: offer i happens at start + max(0, i - 1) ms.
        for (std::uint64_t k = 0; k < bytes.size(); ++k) {
            // Example with 3 bytes per write and 2 refusals: byte 7 goes with offer 2 + 7 / 3 = 4,
            // so at start + 3 ms. Without a limit, each send of 10 is taken at once, and offers 0
            // and 1 both fall on the start.
            const std::uint64_t offer = c.refused + (c.perWrite == 0 ? k / 10 : k / c.perWrite);
            EXPECT_EQ(client.acceptTime(k), start + (offer == 0 ? 0 : offer - 1) * kMs) << k;
        }
        client.close();
        EXPECT_EQ(FakeMidi::liveStreams.load(), 0);
    }
}

TEST_F(MidiStackTest, InputNotifiedUnderTheReadLockIsReadLaterAndStampedForEveryStream) {
    SystemMidiClient client(device_, {.inputs = 2, .output = false});
    ASSERT_EQ(client.open(), STATUS_SUCCESS);
    ASSERT_EQ(client.run(), STATUS_SUCCESS);
    const std::uint64_t start = machine().now();
    const std::vector<std::uint8_t> note = {0x90, 0x40, 0x7F};
    std::vector<std::uint8_t> dump(1500);  // more than one Read takes
    for (std::size_t i = 0; i < dump.size(); ++i) dump[i] = static_cast<std::uint8_t>(i & 0x7F);
    // The two deliveries lie 3 ms apart, so a stamp taken from the wrong one would show.
    deliverAfter(2 * kMs, note);
    deliverAfter(5 * kMs, dump);
    machine().sleepForMs(10);

    EXPECT_EQ(FakeMidi::readsUnderNotify.load(), 0) << "the port read inside the driver's notification";
    // Each stream has its own ring and gets a full copy, so both inputs must show the same bytes:
    // the note first, then the dump.
    std::vector<std::uint8_t> expected = note;
    expected.insert(expected.end(), dump.begin(), dump.end());
    for (std::uint32_t input = 0; input < 2; ++input) {
        const sim::audio::TimedMidiBytes got = client.received(input);
        ASSERT_EQ(got.bytes, expected) << input;
        for (std::size_t i = 0; i < got.times.size(); ++i)
            ASSERT_EQ(got.times[i], start + (i < note.size() ? 2 : 5) * kMs) << input << " byte " << i;
    }
}

TEST_F(MidiStackTest, RemovalClosesThePinsAndEndsTheOutputRetries) {
    // At one retry per millisecond this many refusals far outlast the test, so the two bytes sent
    // below stay pending.
    FakeMidi::reset(0, 1'000'000);  // the output never takes anything
    SystemMidiClient client(device_, {.inputs = 1});
    ASSERT_EQ(client.open(), STATUS_SUCCESS);
    ASSERT_EQ(client.run(), STATUS_SUCCESS);
    client.send({0xF8, 0xF8});
    deliverAfter(1 * kMs, {0xFE});
    machine().sleepForMs(3);
    // The offer made by the send itself and the retries 1 and 2 ms later make at least three.
    EXPECT_GT(client.sendStats().refusedWrites, 2u);

    remove();
    EXPECT_TRUE(client.closedByRemoval());
    EXPECT_FALSE(client.isOpen());
    // The streams have to be gone although the client hasn't been closed yet: the removal alone
    // releases them.
    EXPECT_EQ(FakeMidi::liveStreams.load(), 0);
    // Gives a retry that was already scheduled time to run out before the count is taken; after
    // that the number must not move for 10 ms.
    machine().sleepForMs(2);
    const std::uint64_t writes = client.sendStats().writes;
    machine().sleepForMs(10);
    EXPECT_EQ(client.sendStats().writes, writes) << "no retries on a pin that went with its device";
    EXPECT_EQ(client.received(0).bytes, std::vector<std::uint8_t>{0xFE}) << "what came before stays readable";
    // Closing after the removal has to be harmless, since the pins are already gone.
    client.close();
}

}  // namespace
}  // namespace quill
