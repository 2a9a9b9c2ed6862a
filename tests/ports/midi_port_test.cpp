// The MIDI port: its filter for each set of pipes, its registration and name tables, the
// stream limits per direction, input streams fed from the device, output writes the pipe
// accepts in part, and the timer resolution that MIDI and wave streams hold together.
#include <memory>
#include <vector>

#include "driver/engine/midi/midi_transport.h"
#include "driver/ports/midi_filter.h"
#include "driver/ports/midi_miniport.h"
#include "driver/ports/midi_subdevice.h"
#include "platform/sim/audio/sim_port.h"
#include "platform/sim/audio/system_midi_client.h"
#include "shared/profile_settings.h"
#include "tests/ports/ports_fixture.h"

namespace quill::testing {
namespace {

using namespace quill::audio;
using driver::ports::MidiFilterDescriptor;
using driver::ports::MidiSubdeviceRecord;
using driver::ports::MusicDataRange;

// Several tests run a miniport of their own on the pipes of the plugged device: bind creates it
// from record_ and gives it a port, and openStream opens streams that streams_ owns. Bytes from
// the device pass the input pipe and are fetched with readAll; bytes written to an output stream
// pass the output pipe and end at the device's jack. Stream counts belong to the pipes and timer
// references to the engine, so other MIDI and wave streams share them. Streams must be released
// before the miniport and the port.
constexpr std::uint32_t kFineResolution = 10'000;  // 1 ms

// Deleter for StreamRef: a stream is reference counted, so the pointer gives back its reference
// instead of deleting the object.
struct Release {
    void operator()(IUnknown* object) const { object->Release(); }
};
using StreamRef = std::unique_ptr<IMiniportMidiStream, Release>;

class MidiPortTest : public PortsTest {
protected:
    void SetUp() override {
        PortsTest::SetUp();
        plugDevice();
        engine::MidiTransport& midi = context(0)->usb.midi;
        ASSERT_TRUE(midi.ready());
        out_ = &midi.out;
        in_ = &midi.in;
        record_.out = out_;
        record_.in = in_;
        record_.engine = &engine();
    }

    void TearDown() override {
        // Streams go first, as they work on the miniport; then the port is disconnected, and last
        // both references are dropped. Tests that did not call bind have no port_ and skip that
        // part.
        streams_.clear();
        if (port_ != nullptr) {
            sim::audio::SimPortOf(port_)->Disconnect();
            miniport_->Release();
            port_->Release();
        }
        PortsTest::TearDown();
    }

    // A miniport on the device's MIDI pipes, on a port of its own, bound as registration binds
    // it; the device's registered MIDI port shares the pipes and their stream counts.
    void bind() {
        IUnknown* created = nullptr;
        ASSERT_EQ(record_.CreateMiniport(kernel::PoolType::NonPagedNx, &created), kernel::STATUS_SUCCESS);
        record_.LinkMiniport(created);
        ASSERT_EQ(PcNewPort(&port_, CLSID_PortMidi), kernel::STATUS_SUCCESS);
        const kernel::NtStatus status = port_->Init(adapter(), nullptr, created, nullptr, nullptr);
        void* found = nullptr;
        // Asks for the MIDI interface before the creation reference is given back, so the object
        // stays alive and miniport_ holds a reference of its own.
        EXPECT_EQ(created->QueryInterface(IID_IMiniportMidi, &found), kernel::STATUS_SUCCESS);
        created->Release();
        miniport_ = static_cast<IMiniportMidi*>(found);
        // Checked after the references are settled, so that a failed Init still leaves port_ and
        // miniport_ for TearDown to release.
        ASSERT_EQ(status, kernel::STATUS_SUCCESS);
    }

    // A new stream kept by the test; nullptr and the status when refused.
    IMiniportMidiStream* openStream(bool capture, kernel::NtStatus* status = nullptr, IServiceGroup** group = nullptr) {
        IMiniportMidiStream* stream = nullptr;
        IServiceGroup* serviceGroup = nullptr;
        // On the filter with both directions, pin 2 takes input streams and pin 0 output streams,
        // as the pin table in the first test shows.
        const kernel::NtStatus result = miniport_->NewStream(&stream, nullptr, kernel::PoolType::NonPagedNx,
                                                             capture ? 2 : 0, capture, nullptr, &serviceGroup);
        if (status != nullptr) *status = result;
        if (group != nullptr) *group = serviceGroup;
        if (serviceGroup != nullptr) serviceGroup->Release();  // the miniport keeps its own
        if (stream != nullptr) streams_.emplace_back(stream);
        return stream;
    }
    void closeStream(IMiniportMidiStream* stream) {
        // The erase drops the stream's reference and invalidates the iterator, so the loop must
        // end there. A pointer that is not in the list, null included, changes nothing.
        for (auto it = streams_.begin(); it != streams_.end(); ++it)
            if (it->get() == stream) {
                streams_.erase(it);
                return;
            }
    }

    static std::vector<std::uint8_t> readAll(IMiniportMidiStream* stream) {
        std::vector<std::uint8_t> bytes;
        std::uint8_t chunk[64];
        std::uint32_t read = 0;
        // An empty stream reads with success and 0 bytes, so both conditions can end the loop;
        // more than 64 bytes take several rounds.
        while (stream->Read(chunk, sizeof chunk, &read) == kernel::STATUS_SUCCESS && read != 0)
            bytes.insert(bytes.end(), chunk, chunk + read);
        return bytes;
    }

    std::uint32_t timerResolution() { return machine().scheduler().timerResolution(); }

    engine::MidiOutPipe* out_ = nullptr;
    engine::MidiInPipe* in_ = nullptr;
    MidiSubdeviceRecord record_;
    IPort* port_ = nullptr;
    IMiniportMidi* miniport_ = nullptr;
    std::vector<StreamRef> streams_;
};

TEST_F(MidiPortTest, FilterMatchesThePipesPresent) {
    struct PinSpec {
        KsPinDataFlow flow;
        bool streaming;
    };
    struct Case {
        const char* what;
        bool output, input;
        std::vector<PinSpec> pins;
        std::vector<PcConnectionDescriptor> connections;
    };
    // With both directions, the output has pins 0 and 1 and the input pins 2 and 3. With one
    // direction the numbering starts at 0 again, so the input's stream pin moves from 2 to 0, and
    // its connection from 3 to 2 becomes 1 to 0.
    const Case cases[] = {
        {"output and input", true, true,
         {{KsPinDataFlow::In, true}, {KsPinDataFlow::Out, false}, {KsPinDataFlow::Out, true}, {KsPinDataFlow::In, false}},
         {{PCFILTER_NODE, 0, PCFILTER_NODE, 1}, {PCFILTER_NODE, 3, PCFILTER_NODE, 2}}},
        {"output only", true, false,
         {{KsPinDataFlow::In, true}, {KsPinDataFlow::Out, false}},
         {{PCFILTER_NODE, 0, PCFILTER_NODE, 1}}},
        {"input only", false, true,
         {{KsPinDataFlow::Out, true}, {KsPinDataFlow::In, false}},
         {{PCFILTER_NODE, 1, PCFILTER_NODE, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MidiSubdeviceRecord record;
        record.out = c.output ? out_ : nullptr;
        record.in = c.input ? in_ : nullptr;
        IUnknown* created = nullptr;
        ASSERT_EQ(record.CreateMiniport(kernel::PoolType::NonPagedNx, &created), kernel::STATUS_SUCCESS);
        record.LinkMiniport(created);
        auto* miniport = static_cast<IMiniportMidi*>(created);

        const PcFilterDescriptor* filter = nullptr;
        ASSERT_EQ(miniport->GetDescription(&filter), kernel::STATUS_SUCCESS);
        // Compares addresses: for the same pair of flags the miniport hands out the very table
        // that MidiFilterDescriptor returns.
        EXPECT_EQ(filter, MidiFilterDescriptor(c.output, c.input));
        EXPECT_EQ(filter->nodeCount, 0u);
        EXPECT_EQ(filter->categoryCount, 0u);
        EXPECT_EQ(filter->pinSize, sizeof(PcPinDescriptor));
        ASSERT_EQ(filter->pinCount, c.pins.size());
        for (std::uint32_t p = 0; p < filter->pinCount; ++p) {
            SCOPED_TRACE(p);
            const PcPinDescriptor& pin = filter->pins[p];
            const KsPinDescriptor& ks = pin.ksPinDescriptor;
            EXPECT_EQ(ks.dataFlow, c.pins[p].flow);
            EXPECT_EQ(ks.communication, c.pins[p].streaming ? KsPinCommunication::Sink : KsPinCommunication::None);
            // On streaming pins the filter itself sets no limit, 0xFFFFFFFF; the limit of four per
            // direction comes from NewStream. The other pins take no instances at all.
            EXPECT_EQ(pin.maxGlobalInstanceCount, c.pins[p].streaming ? 0xFFFFFFFFu : 0u);
            EXPECT_EQ(pin.maxFilterInstanceCount, c.pins[p].streaming ? 0xFFFFFFFFu : 0u);
            EXPECT_EQ(pin.minFilterInstanceCount, 0u);
            EXPECT_EQ(*ks.category, KSCATEGORY_AUDIO);
            EXPECT_EQ(ks.name, nullptr);
            ASSERT_EQ(ks.dataRangesCount, 1u);
            const KsDataRange& range = *ks.dataRanges[0];
            EXPECT_EQ(range.majorFormat, KSDATAFORMAT_TYPE_MUSIC);
            EXPECT_EQ(range.specifier, KSDATAFORMAT_SPECIFIER_NONE);
            if (c.pins[p].streaming) {
                EXPECT_EQ(range.subFormat, KSDATAFORMAT_SUBTYPE_MIDI);
                // Fatal, because the cast below reads fields behind the 64-byte range header; the
                // size of 96 says that they are there.
                ASSERT_EQ(range.formatSize, 96u);
                const auto& music = reinterpret_cast<const MusicDataRange&>(range);
                EXPECT_EQ(music.technology, driver::ports::kMusicTechnologyPort);
                EXPECT_EQ(music.channels, 0u);
                EXPECT_EQ(music.notes, 0u);
                EXPECT_EQ(music.channelMask, 0xFFFFu);
            } else {
                EXPECT_EQ(range.subFormat, KSDATAFORMAT_SUBTYPE_MIDI_BUS);
                EXPECT_EQ(range.formatSize, 64u);
            }
        }
        ASSERT_EQ(filter->connectionCount, c.connections.size());
        for (std::uint32_t k = 0; k < filter->connectionCount; ++k) {
            const PcConnectionDescriptor& got = filter->connections[k];
            const PcConnectionDescriptor& want = c.connections[k];
            EXPECT_EQ(got.fromNode, want.fromNode);
            EXPECT_EQ(got.fromNodePin, want.fromNodePin);
            EXPECT_EQ(got.toNode, want.toNode);
            EXPECT_EQ(got.toNodePin, want.toNodePin);
        }
        // A direction without its pipe has no streams.
        if (c.output != c.input) {
            // Exactly one direction is present, and passing output as the capture flag asks for
            // the other: with output only, capture is true and there is no input pipe.
            IMiniportMidiStream* stream = nullptr;
            IServiceGroup* group = nullptr;
            EXPECT_EQ(miniport->NewStream(&stream, nullptr, kernel::PoolType::NonPagedNx, 0, c.output, nullptr, &group),
                      kernel::STATUS_INVALID_PARAMETER);
            EXPECT_EQ(stream, nullptr);
        }
        created->Release();
    }

    // Without either pipe the miniport can still be created, but it has no filter to describe and
    // leaves the pointer null.
    MidiSubdeviceRecord none;
    IUnknown* created = nullptr;
    ASSERT_EQ(none.CreateMiniport(kernel::PoolType::NonPagedNx, &created), kernel::STATUS_SUCCESS);
    none.LinkMiniport(created);
    const PcFilterDescriptor* filter = nullptr;
    EXPECT_EQ(static_cast<IMiniportMidi*>(created)->GetDescription(&filter), kernel::STATUS_INVALID_PARAMETER);
    EXPECT_EQ(filter, nullptr);
    created->Release();
}

TEST_F(MidiPortTest, BringUpRegistersMidi1Dash1OnTheDevicePipesWithItsNameTables) {
    const sim::audio::SubdeviceView midi = subdevice("Midi1-1");
    EXPECT_EQ(midi.portClass, "midi");
    ASSERT_EQ(midi.pins.size(), 4u);
    EXPECT_EQ(midi.pins[0].ranges.at(0).subFormat, "midi");
    EXPECT_EQ(midi.pins[1].ranges.at(0).subFormat, "midi-bus");
    const MidiSubdeviceRecord& registered = context(0)->midiPort;
    EXPECT_EQ(registered.portUnknown, nullptr);  // nothing kept: the MIDI port is never unregistered
    struct Name {
        const char16_t (*table)[driver::ports::kMidiNameChars];
        std::uint32_t index;
        std::u16string text;
    };
    // Entry k holds the number k + 1, so index 9 gives 10, and the 16 entries run from 1 to 16.
    for (const Name& n : {Name{registered.outNames, 0, u"MidiOut1-1"}, Name{registered.outNames, 15, u"MidiOut1-16"},
                          Name{registered.inNames, 9, u"MidiIn1-10"}, Name{registered.portNames, 0, u"Midi1-1"},
                          Name{registered.portNames, 15, u"Midi1-16"}})
        EXPECT_EQ(std::u16string(n.table[n.index]), n.text);
}

TEST_F(MidiPortTest, FourStreamsPerDirectionAndAClosedOneMakesRoom) {
    bind();
    for (const bool capture : {false, true}) {
        SCOPED_TRACE(capture ? "input" : "output");
        IMiniportMidiStream* opened[4] = {};
        for (IMiniportMidiStream*& stream : opened) {
            IServiceGroup* group = nullptr;
            kernel::NtStatus status;
            stream = openStream(capture, &status, &group);
            ASSERT_EQ(status, kernel::STATUS_SUCCESS);
            // Only input streams are serviced: the port reads them when bytes arrive.
            EXPECT_EQ(group != nullptr, capture);
        }
        kernel::NtStatus status;
        // The fifth stream is refused; closing the second of the four is enough to let another one
        // in.
        EXPECT_EQ(openStream(capture, &status), nullptr);
        EXPECT_EQ(status, kernel::STATUS_UNSUCCESSFUL);
        closeStream(opened[1]);
        EXPECT_NE(openStream(capture, &status), nullptr);
        EXPECT_EQ(status, kernel::STATUS_SUCCESS);
    }
    // In each direction four were opened, one closed and one opened in its place. The pipes count
    // the directions apart, and the output streams of the first round stay open through the
    // second.
    EXPECT_EQ(out_->openOutputStreams(), 4u);
    EXPECT_EQ(in_->openInputStreams(), 4u);
    streams_.clear();
    EXPECT_EQ(out_->openOutputStreams(), 0u);
    EXPECT_EQ(in_->openInputStreams(), 0u);
}

TEST_F(MidiPortTest, RunningAndPausedInputStreamsEachGetEveryByte) {
    bind();
    IMiniportMidiStream* first = openStream(true);
    IMiniportMidiStream* second = openStream(true);
    IMiniportMidiStream* paused = openStream(true);
    IMiniportMidiStream* neverRun = openStream(true);
    ASSERT_NE(neverRun, nullptr);
    // paused has run before it is paused and goes on collecting bytes; neverRun reaches Pause
    // without Run and gets none.
    for (IMiniportMidiStream* s : {first, second, paused}) ASSERT_EQ(s->SetState(KsState::Run), kernel::STATUS_SUCCESS);
    (void)paused->SetState(KsState::Pause);
    (void)neverRun->SetState(KsState::Acquire);
    (void)neverRun->SetState(KsState::Pause);

    std::uint8_t byte = 0;
    // A value the call must overwrite: an idle stream reads 0 bytes and still reports success.
    std::uint32_t read = 99;
    EXPECT_EQ(first->Read(&byte, 1, &read), kernel::STATUS_SUCCESS);
    EXPECT_EQ(read, 0u);

    const std::uint64_t notificationsBefore = sim::audio::SimPortOf(port_)->notifications();
    // Each event has a header byte in front that the streams do not pass on, so 8 bytes from the
    // device become 6 for each reader.
    device_->sendMidiToHost({0x09, 0x90, 0x3C, 0x64});
    device_->sendMidiToHost({0x08, 0x80, 0x3C, 0x00});
    machine().sleepForMs(5);
    const std::vector<std::uint8_t> expected = {0x90, 0x3C, 0x64, 0x80, 0x3C, 0x00};
    EXPECT_EQ(readAll(first), expected);
    EXPECT_EQ(readAll(second), expected);
    EXPECT_EQ(readAll(paused), expected);
    EXPECT_TRUE(readAll(neverRun).empty());
    EXPECT_GT(sim::audio::SimPortOf(port_)->notifications(), notificationsBefore);

    // Stopped, a stream hears nothing more; the others go on.
    (void)first->SetState(KsState::Stop);
    device_->sendMidiToHost({0x0C, 0xC0, 0x05, 0x00});
    machine().sleepForMs(5);
    EXPECT_TRUE(readAll(first).empty());
    EXPECT_EQ(readAll(second), (std::vector<std::uint8_t>{0xC0, 0x05}));
    EXPECT_EQ(readAll(paused), (std::vector<std::uint8_t>{0xC0, 0x05}));
}

TEST_F(MidiPortTest, WriteReportsWhatThePipeAcceptedAndRefusesWhenNothingFits) {
    bind();
    IMiniportMidiStream* stream = openStream(false);
    ASSERT_NE(stream, nullptr);
    // Waiting for a resume, the pipe keeps events without sending them: its ring fills.
    out_->MarkStopped();
    out_->MarkResumePending();
    std::vector<std::uint8_t> notes;
    // 12000 messages of 3 bytes make 36000 bytes, more than the ring takes, so the first write has
    // to stop part way.
    for (int i = 0; i < 12000; ++i) notes.insert(notes.end(), {0x90, static_cast<std::uint8_t>(i % 128), 0x40});
    const auto size = static_cast<std::uint32_t>(notes.size());

    std::uint32_t written = 0;
    ASSERT_EQ(stream->Write(notes.data(), size, &written), kernel::STATUS_SUCCESS);
    EXPECT_GT(written, 0u);
    EXPECT_LT(written, size);
    std::uint32_t more = 7;
    // A full ring is reported as a failure with 0 bytes, not as a success that moved nothing. more
    // starts at 7 to show that the call sets it.
    EXPECT_EQ(stream->Write(notes.data() + written, size - written, &more), kernel::STATUS_UNSUCCESSFUL);
    EXPECT_EQ(more, 0u);

    // Once the pipe runs and drains, the rest goes too and the jack gets every byte in order.
    out_->RestartQueue();
    for (int ms = 0; ms < 2000 && written < size; ++ms) {
        machine().sleepForMs(1);
        std::uint32_t now = 0;
        // written moves on just with a successful write, so each try resumes at the first byte not
        // yet accepted, and none is sent twice or left out.
        if (stream->Write(notes.data() + written, size - written, &now) == kernel::STATUS_SUCCESS) written += now;
    }
    ASSERT_EQ(written, size);
    // Accepted means in the ring, not at the jack, so the test waits for the rest to drain.
    for (int ms = 0; ms < 2000 && device_->midiOutJack().size() < notes.size(); ++ms) machine().sleepForMs(1);
    EXPECT_EQ(device_->midiOutJack(), notes);
}

TEST_F(MidiPortTest, FineTimerResolutionLastsUntilTheLastMidiAndWaveStreamClose) {
    ASSERT_TRUE(setRate(48000));
    bind();
    const std::uint32_t coarse = timerResolution();
    // If the idle period were already 1 ms, the checks for its return would prove nothing.
    ASSERT_GT(coarse, kFineResolution);
    for (const bool waveClosesLast : {false, true}) {
        SCOPED_TRACE(waveClosesLast ? "wave closes last" : "MIDI closes last");
        IMiniportMidiStream* output = openStream(false);
        IMiniportMidiStream* input = openStream(true);
        ASSERT_NE(input, nullptr);
        EXPECT_EQ(timerResolution(), kFineResolution);
        auto& wave = client(false, {48000, 2, 16});
        ASSERT_EQ(wave.open(), kernel::STATUS_SUCCESS);
        ASSERT_EQ(wave.run(), kernel::STATUS_SUCCESS);
        machine().sleepForMs(20);
        if (waveClosesLast) {
            closeStream(output);
            closeStream(input);
            // The wave stream is now the last holder, so the period must stay.
            EXPECT_EQ(timerResolution(), kFineResolution);
            wave.close();
        } else {
            wave.close();
            closeStream(output);
            EXPECT_EQ(timerResolution(), kFineResolution);
            closeStream(input);
        }
        EXPECT_EQ(timerResolution(), coarse);
    }
}

// A port that services its group at once: its Notify reads the capture stream there and then.
class ImmediateServicePort final : public IPortMidi {
public:
    kernel::NtStatus QueryInterface(const Guid&, void** object) override {
        *object = nullptr;
        return kernel::STATUS_INVALID_PARAMETER;
    }
    std::uint32_t AddRef() override { return 1; }  // lives on the test's stack
    std::uint32_t Release() override { return 1; }
    kernel::NtStatus Init(kernel::DeviceObject*, kernel::Irp*, IUnknown*, IUnknown*, ResourceList*) override {
        return kernel::STATUS_SUCCESS;
    }
    void RegisterServiceGroup(IServiceGroup*) override {}
    void Notify(IServiceGroup*) override {
        std::uint8_t chunk[64];
        std::uint32_t read = 0;
        // Runs inside the miniport's notification and drains the stream until it reads 0 bytes.
        // stream is null until the test sets it, and until then nothing is read.
        while (stream != nullptr && stream->Read(chunk, sizeof chunk, &read) == kernel::STATUS_SUCCESS && read != 0)
            received.insert(received.end(), chunk, chunk + read);
    }

    IMiniportMidiStream* stream = nullptr;
    std::vector<std::uint8_t> received;
};

TEST_F(MidiPortTest, APortThatServicesItsGroupAtOnceReadsWhatArrived) {
    ImmediateServicePort port;
    IUnknown* created = nullptr;
    ASSERT_EQ(record_.CreateMiniport(kernel::PoolType::NonPagedNx, &created), kernel::STATUS_SUCCESS);
    record_.LinkMiniport(created);
    auto* miniport = static_cast<IMiniportMidi*>(created);
    IServiceGroup* group = nullptr;
    ASSERT_EQ(miniport->Init(nullptr, nullptr, &port, &group), kernel::STATUS_SUCCESS);
    IMiniportMidiStream* stream = nullptr;
    IServiceGroup* streamGroup = nullptr;
    ASSERT_EQ(miniport->NewStream(&stream, nullptr, kernel::PoolType::NonPagedNx, 2, true, nullptr, &streamGroup),
              kernel::STATUS_SUCCESS);
    ASSERT_EQ(stream->SetState(KsState::Run), kernel::STATUS_SUCCESS);
    // Set once the stream runs and cleared before it is released, so Notify reads it only while it
    // is there.
    port.stream = stream;

    device_->sendMidiToHost({0x09, 0x90, 0x3C, 0x64});
    device_->sendMidiToHost({0x0C, 0xC0, 0x05, 0x00});
    machine().sleepForMs(3);
    EXPECT_EQ(port.received, (std::vector<std::uint8_t>{0x90, 0x3C, 0x64, 0xC0, 0x05}));
    // Were the stream's lock held during Notify, the Read inside would meet it again and the
    // verifier would have an entry.
    EXPECT_EQ(machine().verifier().take(), std::vector<std::string>{}) << "the port's read met the lock it was called under";

    port.stream = nullptr;
    stream->Release();
    streamGroup->Release();
    group->Release();
    created->Release();
}

// The last stream closes while another thread opens one: the open is let in just before the
// close's withdrawal of the 1 ms request takes effect, and gets as far as it can. Each
// request, when it takes effect, must leave the 1 ms period in force exactly while streams
// are counted: never a counted stream at the default period, never 1 ms for none.
TEST_F(MidiPortTest, ACloseAndAnOpenThatMeetKeepTheResolutionWithTheCount) {
    bind();
    // The one counted stream, so that closing it takes the count to 0 and withdraws the request.
    ASSERT_NE(openStream(false), nullptr);
    IMiniportMidiStream* closing = streams_.back().get();

    // openerInside tells the closing thread that the open has reached its own request; letOpenerOn
    // keeps the open there until the close has returned. Both stay signalled once set, so a wait
    // that comes late passes at once.
    kernel::Event openerInside, letOpenerOn;
    openerInside.Initialize(kernel::Event::Type::Notification, false);
    letOpenerOn.Initialize(kernel::Event::Type::Notification, false);
    sim::ThreadRecord* opener = nullptr;
    IMiniportMidiStream* opened = nullptr;
    std::vector<std::string> broken;
    sim::Scheduler& scheduler = machine().scheduler();
    // The first callback runs before a request or withdrawal takes effect and can hold it up; the
    // second runs after it and sees the period in force.
    scheduler.watchTimerResolution(
        [&](bool set) {
            // opener is still null at the first withdrawal, which starts the thread; a later one
            // does not start another. The wait has a limit because the open may be kept out until
            // the close is done, and without the limit both could wait for each other.
            if (!set && opener == nullptr) {
                // The close withdraws: an open comes in now, and gets as far as it can.
                opener = scheduler.startThread("open", &machine().systemProcess(), [&] { opened = openStream(true); });
                (void)WaitForSingleObject(&openerInside, kernel::Timeout::Milliseconds(20));
            } else if (set && opener != nullptr) {
                openerInside.Set();
                (void)WaitForSingleObject(&letOpenerOn);
            }
        },
        [&](bool set, std::uint32_t inForce) {
            const std::uint32_t counted = engine().timerReferences;
            // Both sides are yes or no: streams counted, and 1 ms in force. They must agree, so
            // one stream at the coarse period is recorded, and so is no stream at 1 ms.
            if ((counted != 0) != (inForce == kFineResolution))
                broken.push_back(std::string(set ? "request" : "withdrawal") + " left " + std::to_string(inForce) +
                                 " with " + std::to_string(counted) + " counted");
        });
    closeStream(closing);
    letOpenerOn.Set();
    // The thread writes opened and may add to broken, so both are read after it has ended.
    if (opener != nullptr) scheduler.join(opener);
    // The callbacks refer to locals of this test and must be gone before it returns; the close at
    // the end runs without them.
    scheduler.watchTimerResolution(nullptr, nullptr);
    // Null would mean that the close did not withdraw the request, and that the two never met.
    ASSERT_NE(opener, nullptr);
    EXPECT_EQ(broken, std::vector<std::string>{});
    EXPECT_NE(opened, nullptr);
    EXPECT_EQ(timerResolution(), kFineResolution) << "the new stream holds it";
    closeStream(opened);
    EXPECT_GT(timerResolution(), kFineResolution);
}

// The system's own MIDI client on the registered port: what it sends comes back on every
// running stream; the device pulled out with all streams open closes them, stops the client's
// retries and leaves nothing behind (the sanitizer builds check the last part).
TEST_F(MidiPortTest, TheSystemClientLoopsBackAndAnUnplugClosesItsOpenStreams) {
    sim::audio::SystemMidiClient::Options options;
    options.inputs = 4;
    sim::audio::SystemMidiClient client(adapter(), options);
    ASSERT_EQ(client.open(), kernel::STATUS_SUCCESS);
    ASSERT_EQ(client.run(), kernel::STATUS_SUCCESS);
    std::vector<std::uint8_t> notes;
    for (int i = 0; i < 4000; ++i) notes.insert(notes.end(), {0x90, static_cast<std::uint8_t>(i % 128), 0x40});
    client.send(notes);
    machine().sleepForMs(40);
    for (std::uint32_t k = 0; k < options.inputs; ++k) EXPECT_EQ(client.received(k).bytes, notes) << k;

    client.send(std::vector<std::uint8_t>(12000 * 3, 0x40));  // more than the ring holds: retries are under way
    // Makes sure that bytes are still waiting when the device goes; otherwise the check below for
    // no more retries would pass without cause.
    EXPECT_NE(client.pendingBytes(), 0u);
    EXPECT_EQ(pnp_->unplug(0), kernel::STATUS_SUCCESS);
    EXPECT_TRUE(client.closedByRemoval());
    EXPECT_FALSE(client.isOpen());
    machine().sleepForMs(2);  // a retry that was due finds the stream gone, and stops
    // Taken after the last due retry had its 2 ms, so the count has to stand still from here.
    const std::uint64_t writes = client.sendStats().writes;
    machine().sleepForMs(5);
    EXPECT_EQ(client.sendStats().writes, writes) << "no more retries";
    client.close();
}

// A MIDI input setting stored while audio streams waits with the other pending settings and
// is selected when the last audio client leaves; MIDI runs on throughout.
TEST_F(MidiPortTest, AMidiInputSettingWaitsForTheLastAudioClient) {
    ASSERT_TRUE(setRate(48000));
    user::Handle h = open(1);
    ASSERT_NE(h, user::kInvalidHandle);
    auto& wave = client(false, {48000, 2, 16});
    ASSERT_EQ(wave.open(), kernel::STATUS_SUCCESS);
    ASSERT_EQ(wave.run(), kernel::STATUS_SUCCESS);
    machine().sleepForMs(10);

    std::vector<std::uint8_t> record(kSettingsRecordBytes, 0);
    // The stored record is read, changed in two fields and written back, so the remaining bytes
    // keep what the driver returned.
    ASSERT_TRUE(request(h, IOCTL_QDRV_GET_SETTINGS, record));
    ProfileSettings settings;
    std::memcpy(&settings, record.data(), sizeof settings);
    // Picks a value that differs from the stored one, whichever it is: 5 becomes 6, and anything
    // else becomes 5.
    settings.bufferLevel = settings.bufferLevel == 5 ? 6 : 5;  // waits for the streams to close
    settings.midiInLite = 1;
    std::memcpy(record.data(), &settings, sizeof settings);
    ASSERT_TRUE(request(h, IOCTL_QDRV_SET_SETTINGS, record));
    EXPECT_EQ(context(0)->usb.midiInputMode, 0u) << "held back while audio streams";

    wave.close();
    // No sleep lies between the close and this check, so the switch has to be made as part of the
    // close.
    EXPECT_EQ(context(0)->usb.midiInputMode, 1u) << "selected as the last client left";
    EXPECT_EQ(device_->alternateSetting(driver::kMidiInterface), 1u);
    sim::audio::SystemMidiClient midi(adapter(), {});
    ASSERT_EQ(midi.open(), kernel::STATUS_SUCCESS);
    ASSERT_EQ(midi.run(), kernel::STATUS_SUCCESS);
    const std::vector<std::uint8_t> note = {0x90, 0x3C, 0x7F};
    midi.send(note);
    machine().sleepForMs(2);
    EXPECT_EQ(midi.received(0).bytes, note) << "MIDI runs on the new setting";
    midi.close();
    close(h);
}

}  // namespace
}  // namespace quill::testing
