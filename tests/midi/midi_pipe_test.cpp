// The bulk MIDI pipes on a plugged virtual QZ-7K: bytes written come back through the
// device's loopback whole and in order, a full ring takes what it can and the rest later,
// streams are limited to four, a failed pipe halts and the device's tick brings it back a
// hundred ticks later, power changes discard, queue or send, and a stop is never a failure.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "driver/engine/midi/midi_in_pipe.h"
#include "driver/engine/midi/midi_out_pipe.h"
#include "driver/engine/midi/midi_transport.h"
#include "platform/sim/usb/sim_target.h"
#include "tests/driver/driver_fixture.h"

namespace quill {
namespace {

using namespace kernel;
using engine::MidiInputStream;
using engine::MidiPacketizer;
using engine::TransferEnd;

// Drives the MIDI pipes of a simulated device from both ends: tests write bytes to the OUT pipe,
// let simulated time pass, and read input streams or the device's out jack. Transfers and ticks
// advance while the machine sleeps, so each check of arrived data follows a sleep. The fixture
// plugs the device, whose start already brings the pipes up, and keeps the packetizer and the open
// input streams for the test. Faults and power changes are injected through the device and the PnP
// helper, after which the pipes' counters and states are checked.
class MidiPipeTest : public testing::DriverTest {
  protected:
    // loopback() is virtual and is asked here, once the object is complete, so that a derived
    // fixture's answer counts. The asserts stop a test early, because the accessors below
    // dereference context(0).
    void SetUp() override {
        DriverTest::SetUp();
        qz7k::DeviceOptions options;
        options.midiLoopback = loopback();
        device_ = plug(0, options);
        ASSERT_NE(context(0), nullptr);
        ASSERT_TRUE(context(0)->usb.midi.ready()) << "the device brought its MIDI pipes up";
    }
    // Streams close before the base class tears down, since in() needs the device context. A test
    // that closes a stream itself must also take it off streams_.
    void TearDown() override {
        for (MidiInputStream* stream : streams_) in().CloseInputStream(stream);
        DriverTest::TearDown();
    }
    virtual bool loopback() const { return true; }

    // The device's own pipes, running since its start.
    engine::MidiOutPipe& out() { return context(0)->usb.midi.out; }
    engine::MidiInPipe& in() { return context(0)->usb.midi.in; }

    // Opening and activating are separate steps, and an inactive stream receives nothing. The
    // stream is recorded for TearDown.
    MidiInputStream* openRunning() {
        MidiInputStream* stream = nullptr;
        EXPECT_EQ(in().OpenInputStream(&stream), STATUS_SUCCESS);
        in().SetActive(stream, true);
        streams_.push_back(stream);
        return stream;
    }
    // Everything the stream's ring holds now.
    std::vector<std::uint8_t> drain(MidiInputStream* stream) {
        // Reads until the ring returns zero. A chunk of 700 bytes is no multiple of three, so a
        // read may end inside a message; joining the chunks restores it.
        std::vector<std::uint8_t> bytes;
        std::uint8_t chunk[700];
        while (std::uint32_t n = in().Read(stream, chunk, sizeof chunk)) bytes.insert(bytes.end(), chunk, chunk + n);
        return bytes;
    }
    // Offers the bytes a millisecond at a time until all are taken, then lets them travel;
    // `each` runs after every millisecond (readers drain their rings there).
    void writeAll(const std::vector<std::uint8_t>& bytes, const std::function<void()>& each = [] {}) {
        std::size_t offset = 0;
        // Runs until all bytes are taken, the event queue is empty and no transfer is out. The
        // limit of 5000 ms of simulated time keeps a stuck pipe from hanging the test.
        for (int ms = 0; ms < 5000 && (offset < bytes.size() || out().queuedEvents() != 0 || out().inFlight() != 0);
             ++ms) {
            // Write may take only part, or nothing when the ring is full. The next call goes on at
            // the new offset with the same packetizer, which remembers an unfinished message.
            if (offset < bytes.size()) offset += out().Write(writer_, bytes.data() + offset, bytes.size() - offset);
            machine().sleepForMs(1);
            each();
        }
        ASSERT_EQ(offset, bytes.size());
        // The last OUT transfer has ended, but its bytes still need time to come back through the
        // loopback.
        machine().sleepForMs(2);
        each();
    }
    // The jack's record grows through the whole test, so later checks compare it with an earlier
    // size or expect the total.
    std::vector<std::uint8_t> outJack() { return device_->midiOutJack(); }

    std::shared_ptr<qz7k::VirtualQz7k> device_;
    // One packetizer for all writes of a test, because its state has to carry over from one
    // partial write to the next.
    MidiPacketizer writer_;
    std::vector<MidiInputStream*> streams_;
};

// Written bytes end at the out jack and do not return to the IN pipe.
class MidiPipeNoLoopbackTest : public MidiPipeTest {
    bool loopback() const override { return false; }
};

// Each message is three bytes with its own status byte, and so takes exactly one event. Message 0
// is 0x90, 0x00, 0x64 and message 1 is 0x81, 0x01, 0x00. Note numbers wrap at 128 to keep bit 7
// clear, as data bytes must.
std::vector<std::uint8_t> DenseNotes(int messages) {
    std::vector<std::uint8_t> bytes;
    for (int i = 0; i < messages; ++i) {
        const auto note = static_cast<std::uint8_t>(i % 128);
        bytes.insert(bytes.end(), {static_cast<std::uint8_t>(i % 2 == 0 ? 0x90 : 0x80 | (i % 16)), note,
                                   static_cast<std::uint8_t>(i % 2 == 0 ? 0x64 : 0)});
    }
    return bytes;
}

// Gives exactly totalBytes for any total of two or more, the opening 0xF0 and closing 0xF7
// included. The data bytes stay below 0x80 and depend on their position, so lost or reordered
// bytes change the result.
std::vector<std::uint8_t> SysEx(std::size_t totalBytes) {
    std::vector<std::uint8_t> bytes{0xF0};
    while (bytes.size() + 1 < totalBytes) bytes.push_back(static_cast<std::uint8_t>((bytes.size() * 7) % 128));
    bytes.push_back(0xF7);
    return bytes;
}

// The input makes 6000 note events and 21846 sysex events, far above the 10239 the ring holds, so
// writes must stop and resume many times, also inside the sysex.
TEST_F(MidiPipeTest, LoopbackBringsNotesAndALargeSysExToTwoRunningStreamsWholeAndInOrder) {
    MidiInputStream* a = openRunning();
    MidiInputStream* b = openRunning();
    out().RestartQueue();
    in().Start();

    std::vector<std::uint8_t> sent = DenseNotes(6000);
    const std::vector<std::uint8_t> sysex = SysEx(64 * 1024);
    sent.insert(sent.end(), sysex.begin(), sysex.end());
    std::vector<std::uint8_t> gotA, gotB;
    // Both streams are drained after each millisecond. Left alone, their rings would fill and drop
    // events.
    writeAll(sent, [&] {
        const std::vector<std::uint8_t> moreA = drain(a), moreB = drain(b);
        gotA.insert(gotA.end(), moreA.begin(), moreA.end());
        gotB.insert(gotB.end(), moreB.begin(), moreB.end());
    });

    EXPECT_EQ(gotA, sent);
    EXPECT_EQ(gotB, sent);
    EXPECT_EQ(in().droppedBytes(a), 0u);
    EXPECT_EQ(in().droppedBytes(b), 0u);
    EXPECT_FALSE(out().halted());
    EXPECT_FALSE(in().halted());
    EXPECT_EQ(out().ended(TransferEnd::Failed) + in().ended(TransferEnd::Failed), 0u);
}

// Of 10239 places four stay in reserve, so the first write takes 10235 events, or 30705 bytes. The
// first transfer then lifts 128 of them out and leaves 10107 queued.
TEST_F(MidiPipeNoLoopbackTest, AFullRingTakesWhatFitsAndTheRestGoesLater) {
    out().RestartQueue();
    const std::vector<std::uint8_t> sent = DenseNotes(20000);  // 20000 events, twice the ring

    const std::size_t first = out().Write(writer_, sent.data(), sent.size());
    EXPECT_LT(first, sent.size()) << "the ring filled";
    EXPECT_EQ(first % 3, 0u) << "whole messages here, each one event";
    // The ring filled up to its reserve of four events, then the first transfer took a
    // maximum packet of them; only that much room is free until it has gone.
    const std::uint32_t perTransfer = 512 / 4;
    EXPECT_EQ(out().queuedEvents(), engine::MidiEventRing::kCapacity - engine::kPacketizeReserve - perTransfer);
    // There is no sleep between these writes, so the first transfer is still out. The second write
    // fills the 128 places it freed, 384 bytes, and the third finds none.
    const std::size_t second = out().Write(writer_, sent.data() + first, sent.size() - first);
    EXPECT_EQ(second, 3u * perTransfer);
    EXPECT_EQ(out().Write(writer_, sent.data() + first + second, sent.size() - first - second), 0u);

    writeAll(std::vector<std::uint8_t>(sent.begin() + static_cast<std::ptrdiff_t>(first + second), sent.end()));
    EXPECT_EQ(outJack(), sent) << "nothing lost, nothing reordered";
}

TEST_F(MidiPipeTest, AtMostFourStreamsEachWay) {
    // The two directions have different open and close calls; wrapping them lets one loop apply
    // the same limit to both.
    struct Direction {
        const char* name;
        std::function<NtStatus()> open;
        std::function<void()> closeOne;
    };
    std::vector<MidiInputStream*> inputs;
    std::uint32_t lastOutput = 0;
    const Direction directions[] = {
        {"input",
         [&] {
             MidiInputStream* s = nullptr;
             const NtStatus status = in().OpenInputStream(&s);
             // Only streams that were really opened are kept, so the refused fifth never reaches a
             // close.
             if (s != nullptr) inputs.push_back(s);
             return status;
         },
         [&] {
             in().CloseInputStream(inputs.back());
             inputs.pop_back();
         }},
        {"output", [&] { return out().OpenOutputStream(&lastOutput); },
         [&] { out().CloseOutputStream(lastOutput); }},
    };
    for (const Direction& d : directions) {
        // Four opens fill the places, a fifth is refused without disturbing them, and one close
        // makes room for exactly one more.
        for (int i = 0; i < 4; ++i) EXPECT_EQ(d.open(), STATUS_SUCCESS) << d.name << " " << i;
        EXPECT_EQ(d.open(), STATUS_DEVICE_BUSY) << d.name << ": a fifth is refused";
        d.closeOne();
        EXPECT_EQ(d.open(), STATUS_SUCCESS) << d.name << ": a place was freed";
    }
    EXPECT_EQ(in().openInputStreams(), 4u);
    EXPECT_EQ(out().openOutputStreams(), 4u);
    streams_ = inputs;  // closed at teardown
}

TEST_F(MidiPipeTest, EachStreamGetsWholeEventsBeforeItsReadPositionAndOnlyWhileActive) {
    MidiInputStream* full = openRunning();
    MidiInputStream* stopped = openRunning();
    // This stream stays open but inactive, to show that it neither receives events nor counts them
    // as dropped.
    in().SetActive(stopped, false);
    in().Start();

    // A two-byte message first, so that three-byte events end one byte short of the ring.
    device_->sendMidiToHost({0x0C, 0xC0, 0x05, 0x00});
    const int notes = 3500;
    for (int i = 0; i < notes; ++i) device_->sendMidiToHost({0x09, 0x90, static_cast<std::uint8_t>(i % 128), 0x40});
    machine().sleepForMs(10);

    // One byte of the ring stays free and the first message used two; what remains is divided into
    // whole three-byte events, rounding down.
    const std::uint32_t fitting = (engine::kMidiInputRingBytes - 1 - 2) / 3;
    const std::vector<std::uint8_t> got = drain(full);
    ASSERT_EQ(got.size(), 2u + 3u * fitting) << "whole events only, one byte stays free";
    EXPECT_EQ(got[0], 0xC0);
    for (std::uint32_t i = 0; i < fitting; ++i) {
        EXPECT_EQ(got[2 + 3 * i], 0x90);
        // The notes that arrived first are the ones kept, in order: a full ring refuses new events
        // and does not overwrite old ones.
        EXPECT_EQ(got[3 + 3 * i], i % 128) << "event " << i;
    }
    // The counter is in bytes, so each refused note adds three.
    EXPECT_EQ(in().droppedBytes(full), 3u * (notes - fitting));
    EXPECT_TRUE(drain(stopped).empty()) << "a stopped stream receives nothing";
    EXPECT_EQ(in().droppedBytes(stopped), 0u);

    // With room again, the stream receives again.
    device_->sendMidiToHost({0x09, 0x90, 0x3C, 0x7F});
    machine().sleepForMs(1);
    EXPECT_EQ(drain(full), (std::vector<std::uint8_t>{0x90, 0x3C, 0x7F}));
}

// A way to break one pipe, and the end its transfer must be counted under.
struct HaltCase {
    const char* name;
    bool in;
    std::function<void(qz7k::VirtualQz7k&)> inject;
    TransferEnd end;
};

TEST_F(MidiPipeTest, AFailedPipeHaltsAndTheTickBringsItBackAHundredTicksLater) {
    const HaltCase cases[] = {
        {"IN stall", true, [](qz7k::VirtualQz7k& d) { d.stallEndpoint(qz7k::kMidiInEndpoint); }, TransferEnd::Stalled},
        {"IN error", true, [](qz7k::VirtualQz7k& d) { d.failNextTransfers(qz7k::kMidiInEndpoint, 1); },
         TransferEnd::Failed},
        {"OUT stall", false, [](qz7k::VirtualQz7k& d) { d.stallEndpoint(qz7k::kMidiOutEndpoint); },
         TransferEnd::Stalled},
        {"OUT error", false, [](qz7k::VirtualQz7k& d) { d.failNextTransfers(qz7k::kMidiOutEndpoint, 1); },
         TransferEnd::Failed},
    };
    // Ticks of about a millisecond, as while any MIDI or wave stream is open.
    context(0)->engine.AcquireTimerResolution();
    MidiInputStream* stream = openRunning();
    const std::uint8_t note[] = {0x90, 0x40, 0x7F};
    for (const HaltCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The cast gives both branches the common base type, so that one set of checks serves
        // either pipe.
        engine::MidiPipe& pipe = c.in ? static_cast<engine::MidiPipe&>(in()) : out();
        // The cases share the same two pipes, so the counters are compared with their value before
        // the fault.
        const std::uint64_t endedBefore = pipe.ended(c.end);
        // An IN stall fails the read in flight; an IN error fails the read after the note.
        c.inject(*device_);
        // For the OUT cases this note is the transfer that fails; for an IN error it is what makes
        // the loopback deliver data.
        EXPECT_EQ(out().Write(writer_, note, 3), 3u);
        machine().sleepForMs(1);
        ASSERT_TRUE(pipe.halted());
        EXPECT_EQ(pipe.ended(c.end), endedBefore + 1);
        EXPECT_EQ(pipe.inFlight(), 0u) << "a halted pipe submits nothing";

        // The device's tick counts, and its service thread restarts the pipe at the hundredth.
        int waitedMs = 1;
        // The bound ends the wait if the pipe never comes back, and the check after the loop then
        // reports it.
        while (pipe.halted() && waitedMs < 1000) {
            EXPECT_LE(pipe.haltedTicks(), engine::kMidiHaltedTicksBeforeRestart) << "counts to the hundredth, no further";
            machine().sleepForMs(1);
            ++waitedMs;
        }
        EXPECT_FALSE(pipe.halted());
        EXPECT_GE(waitedMs, 90) << "about a hundred ticks of about a millisecond";
        EXPECT_LE(waitedMs, 130);
        EXPECT_EQ(pipe.haltedTicks(), 0u);
        // Holds for the OUT cases too: restarting one pipe must leave the other's read in place.
        EXPECT_EQ(in().inFlight(), 1u) << "the read is back in flight";

        // The pipe works again: a note goes out and comes back.
        machine().sleepForMs(1);
        (void)drain(stream);  // what waited in the device behind a halted read
        // The jack still holds notes from earlier cases, so only the growth is checked.
        const std::size_t jackBefore = outJack().size();
        EXPECT_EQ(out().Write(writer_, note, 3), 3u);
        machine().sleepForMs(1);
        EXPECT_EQ(outJack().size(), jackBefore + 3);
        EXPECT_EQ(drain(stream), std::vector<std::uint8_t>(note, note + 3));
    }
    context(0)->engine.ReleaseTimerResolution();
}

// The three notes differ, so the jack shows which survived: the first, written while stopped, is
// discarded; the second, written while a resume is pending, is sent later; the third goes straight
// out.
TEST_F(MidiPipeTest, PowerDownDiscardsAResumeQueuesAndD0Sends) {
    const std::uint8_t first[] = {0x90, 0x30, 0x10}, second[] = {0x90, 0x31, 0x11}, third[] = {0x90, 0x32, 0x12};
    ASSERT_EQ(out().runState(), engine::kMidiRunning) << "running once the device started";
    ASSERT_EQ(pnp_->setDevicePower(0, PowerDeviceD3), STATUS_SUCCESS);
    EXPECT_EQ(out().runState(), engine::kMidiStopped);
    EXPECT_EQ(out().inFlight() + in().inFlight(), 0u) << "both transfers cancelled";
    // A stopped pipe reports the bytes as taken, so a writer does not wait for room that will not
    // come.
    EXPECT_EQ(out().Write(writer_, first, 3), 3u) << "taken";
    EXPECT_EQ(out().queuedEvents(), 0u) << "and discarded";

    // The system resumes: what is written before the device is back in D0 waits.
    context(0)->usb.midi.ResumePending();
    EXPECT_EQ(out().runState(), engine::kMidiResumePending);
    EXPECT_EQ(out().Write(writer_, second, 3), 3u);
    machine().sleepForMs(2);
    // Three bytes make one event. The wait before this check gives the pipe time to send it, and
    // it must not.
    EXPECT_EQ(out().queuedEvents(), 1u) << "queued, not sent";
    EXPECT_TRUE(outJack().empty());

    ASSERT_EQ(pnp_->setDevicePower(0, PowerDeviceD0), STATUS_SUCCESS);
    EXPECT_EQ(out().runState(), engine::kMidiRunning);
    machine().sleepForMs(1);
    // An exact comparison, which also proves that the first note did not wait somewhere and come
    // out now.
    EXPECT_EQ(outJack(), std::vector<std::uint8_t>(second, second + 3)) << "the queue went out on return to D0";
    EXPECT_EQ(in().inFlight(), 1u) << "the read is back";

    context(0)->usb.midi.ResumePending();
    EXPECT_EQ(out().runState(), engine::kMidiRunning) << "a running pipe is not held back";
    EXPECT_EQ(out().Write(writer_, third, 3), 3u);
    machine().sleepForMs(1);
    // Three bytes of the second note and three of the third.
    EXPECT_EQ(outJack().size(), 6u);

    // A whole system sleep and wake ends running too.
    ASSERT_EQ(pnp_->setSystemPower(kernel::PowerSystemSleeping1), STATUS_SUCCESS);
    EXPECT_EQ(out().runState(), engine::kMidiStopped);
    ASSERT_EQ(pnp_->setSystemPower(kernel::PowerSystemWorking), STATUS_SUCCESS);
    EXPECT_EQ(out().runState(), engine::kMidiRunning);
}

// The change to D0 still succeeds when the IN pipe cannot start. The pipe is left halted, which
// hands it to the same tick-driven restart that recovers a failed transfer.
TEST_F(MidiPipeTest, AReadThatCannotRestartAtD0HaltsAndTheTickBringsItBack) {
    context(0)->engine.AcquireTimerResolution();  // ticks of about a millisecond
    MidiInputStream* stream = openRunning();
    ASSERT_EQ(pnp_->setDevicePower(0, PowerDeviceD3), STATUS_SUCCESS);
    // Injected while the device is in D3, so that it strikes the reset made on the way back to D0.
    device_->failNextPipeResets(qz7k::kMidiInEndpoint, 1);
    ASSERT_EQ(pnp_->setDevicePower(0, PowerDeviceD0), STATUS_SUCCESS);
    EXPECT_EQ(in().inFlight(), 0u) << "the reset before the read failed";
    EXPECT_TRUE(in().halted()) << "a pipe that does not read counts as halted";

    // Stops as soon as the read is back; 130 ms leaves some slack over the hundred ticks.
    for (int ms = 0; ms < 130 && in().inFlight() == 0; ++ms) machine().sleepForMs(1);
    EXPECT_FALSE(in().halted());
    EXPECT_EQ(in().inFlight(), 1u) << "the tick's restart put the read back";
    device_->sendMidiToHost({0x09, 0x90, 0x3C, 0x7F});
    machine().sleepForMs(1);
    EXPECT_EQ(drain(stream), (std::vector<std::uint8_t>{0x90, 0x3C, 0x7F}));
    context(0)->engine.ReleaseTimerResolution();
}

TEST_F(MidiPipeTest, AnInputModeChangeRestartsBothPipesOnTheNewSetting) {
    MidiInputStream* stream = openRunning();
    driver::UsbDevice& usb = context(0)->usb;
    // Mode 1 and then 0, so the pipes move away from the starting setting and back to it.
    for (const std::uint32_t mode : {1u, 0u}) {
        SCOPED_TRACE(mode);
        // The change is made with configurationLock held; the Set call after it releases the lock.
        WaitForSingleObject(&usb.configurationLock);
        EXPECT_EQ(usb.midi.ChangeInputMode(usb, mode), STATUS_SUCCESS);
        usb.configurationLock.Set();
        EXPECT_EQ(usb.midiInputMode, mode);
        EXPECT_EQ(device_->alternateSetting(driver::kMidiInterface), mode);
        EXPECT_EQ(in().inFlight(), 1u) << "the read is back in flight";
        // The note number depends on the mode, 0x41 and then 0x40, so data left from one round
        // cannot pass for the other.
        const std::uint8_t note[] = {0x90, static_cast<std::uint8_t>(0x40 + mode), 0x7F};
        EXPECT_EQ(out().Write(writer_, note, 3), 3u);
        machine().sleepForMs(2);
        EXPECT_EQ(drain(stream), std::vector<std::uint8_t>(note, note + 3));
    }
    EXPECT_EQ(out().ended(TransferEnd::Failed) + in().ended(TransferEnd::Failed), 0u);
}

// A setting the pipes cannot move to (its copy cannot be made, its packets cannot carry an
// event, it lacks the IN pipe) is refused, and the device and both pipes stay on the old one.
using MidiInputModeTest = testing::DriverTest;

// Each failure must happen before the old setting is given up: afterwards the device still reports
// setting 0 and a note still makes the round trip.
TEST_F(MidiInputModeTest, ASettingThePipesCannotUseKeepsTheOldOne) {
    struct Case {
        const char* name;
        // An event is four bytes, so a 2-byte packet cannot carry one.
        std::uint16_t packetSize;  // of alternate setting 1
        int endpoints;
        bool failCopy;
    };
    const Case cases[] = {
        {"no memory for the new setting's description", 0, 2, true},
        {"packets of 2 bytes", 2, 2, false},
        {"no IN pipe", 0, 1, false},
    };
    int port = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qz7k::DeviceOptions options;
        options.descriptors.midiLitePacketSize = c.packetSize;
        options.descriptors.midiLiteEndpoints = c.endpoints;
        // The device must start normally, because its start uses setting 0; only the later change
        // meets the bad setting. Each case gets a new port, since its descriptors are fixed when
        // it is plugged.
        const auto device = plug(port, options);
        driver::UsbDevice& usb = context(port)->usb;
        engine::MidiTransport& midi = usb.midi;
        ASSERT_TRUE(midi.ready());
        MidiInputStream* stream = nullptr;
        ASSERT_EQ(midi.in.OpenInputStream(&stream), STATUS_SUCCESS);
        midi.in.SetActive(stream, true);

        WaitForSingleObject(&usb.configurationLock);
        // Armed just before the change, so the single failing allocation is the one the change
        // makes and not one from opening the stream.
        if (c.failCopy) machine().pool().failAllocations(1);
        EXPECT_FALSE(NtSuccess(midi.ChangeInputMode(usb, 1)));
        // The lock is released after a refused change too.
        usb.configurationLock.Set();
        EXPECT_EQ(usb.midiInputMode, 0u);
        EXPECT_EQ(device->alternateSetting(driver::kMidiInterface), 0);

        MidiPacketizer writer;
        const std::uint8_t note[] = {0x90, 0x41, 0x7F};
        EXPECT_EQ(midi.out.Write(writer, note, 3), 3u);
        machine().sleepForMs(2);
        std::uint8_t got[8] = {};
        EXPECT_EQ(midi.in.Read(stream, got, sizeof got), 3u) << "the note came back on the old setting";
        EXPECT_EQ(std::vector<std::uint8_t>(got, got + 3), std::vector<std::uint8_t>(note, note + 3));
        EXPECT_FALSE(midi.in.halted());
        EXPECT_FALSE(midi.out.halted());
        // This fixture has no list of streams to close at teardown, so each case closes its own.
        midi.in.CloseInputStream(stream);
        ++port;
    }
}

// Output and input streams are tried in turn, because either kind alone must hold the device.
TEST_F(MidiPipeTest, AnOpenStreamRefusesAnOrderlyRemovalUntilItCloses) {
    std::uint32_t number = 0;
    ASSERT_EQ(out().OpenOutputStream(&number), STATUS_SUCCESS);
    EXPECT_EQ(pnp_->remove(0), STATUS_DEVICE_BUSY);
    ASSERT_NE(context(0), nullptr) << "the device stays";
    out().CloseOutputStream(number);
    openRunning();
    EXPECT_EQ(pnp_->remove(0), STATUS_DEVICE_BUSY);
    in().CloseInputStream(streams_.back());
    // Cleared before the removal, so that TearDown does not close the stream a second time or
    // reach for the context of a removed device.
    streams_.clear();
    EXPECT_EQ(pnp_->remove(0), STATUS_SUCCESS);
}

// The IN case comes first and leaves that pipe stopped. The OUT case then runs without reads being
// submitted beside it, which the count of submitted transfers at the end depends on.
TEST_F(MidiPipeTest, StopWithATransferInFlightDrainsWithoutAFailure) {
    struct Case {
        const char* name;
        bool in;
    };
    const Case cases[] = {{"IN read waiting for data", true}, {"OUT transfer on its way", false}};
    auto target = controller_->port(0)->target();
    out().RestartQueue();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        engine::MidiPipe& pipe = c.in ? static_cast<engine::MidiPipe&>(in()) : out();
        if (c.in) {
            in().Start();
            machine().sleepForMs(1);
        } else {
            // A thousand events fit the ring but not one transfer of 128, so more are waiting when
            // the stop arrives.
            const std::vector<std::uint8_t> notes = DenseNotes(1000);
            EXPECT_EQ(out().Write(writer_, notes.data(), notes.size()), notes.size());
        }
        ASSERT_EQ(pipe.inFlight(), 1u);
        const std::uint64_t cancelledBefore = pipe.ended(TransferEnd::CancelledByStop);
        pipe.Stop();
        // Checked with no sleep in between: when Stop returns, the transfer has already ended.
        EXPECT_EQ(pipe.inFlight(), 0u);
        EXPECT_EQ(pipe.ended(TransferEnd::CancelledByStop), cancelledBefore + 1);
        // The transfer's end must be counted as a cancellation alone, since a failure or stall
        // would lead to a halt and a restart.
        EXPECT_EQ(pipe.ended(TransferEnd::Failed) + pipe.ended(TransferEnd::Stalled), 0u);
        EXPECT_FALSE(pipe.halted()) << "an orderly stop is not a failure";
        for (const std::string& line : machine().trace().lines())
            EXPECT_EQ(line.find("halted"), std::string::npos) << "reported: " << line;
        // Taken after the stop, so any transfer submitted in the next five milliseconds would
        // raise it.
        const std::uint64_t submitted = target->stats().bulkSubmitted;
        machine().sleepForMs(5);
        EXPECT_EQ(target->stats().bulkSubmitted, submitted) << "nothing resubmitted after the stop";
    }
}

}  // namespace
}  // namespace quill
