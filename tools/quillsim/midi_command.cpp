/*
 * Sends MIDI bytes through the driver to a virtual device that echoes them, and measures what each
 * input stream gets back. Run builds a Schedule from hex text, a MIDI file or GeneratedStream,
 * plugs in a device and opens a client, then steps virtual time a millisecond at a time, sending
 * what is due and injecting faults. When traffic has died down it pairs each sent byte with the
 * time the port accepted it and hands both sides to MeasureStreams. Arguments are checked before
 * the session starts, and the client is closed before the session ends.
 */
#include "tools/quillsim/midi_command.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "driver/core/device_context.h"
#include "driver/engine/midi/midi_packetizer.h"
#include "driver/engine/midi/midi_pipe.h"
#include "platform/sim/audio/system_midi_client.h"
#include "platform/sim/hex_code.h"
#include "sim/qz7k/descriptor_set.h"
#include "tools/quillsim/command_table.h"
#include "tools/quillsim/fault_option.h"
#include "tools/quillsim/midi_measure.h"
#include "tools/quillsim/report.h"
#include "tools/quillsim/session.h"
#include "tools/quillsim/smf_stream.h"

namespace quill::tools {
namespace {

using nlohmann::json;

// Run looks at send first, then at smf; with both empty it generates a stream from notes and
// sysexBytes, which otherwise have no effect.
struct MidiArgs {
    std::string send;  // hex bytes; empty: a file or the generated stream
    std::string smf;   // a Standard MIDI File to play
    std::uint32_t sysexBytes = 64 * 1024;
    std::uint32_t notes = 6000;
    std::uint32_t streams = 2;
    std::vector<std::string> faults;
    std::uint32_t processors = 1;
    std::uint64_t seed = 0;
    CommonOptions common;
};

constexpr std::uint64_t kQuietMs = 5;  // nothing more arrives once the queue is empty this long
constexpr std::uint64_t kLongestRunMs = 20 * 60 * 1000;
// A fault that has not recovered after this long no longer holds up the end of the run, but its
// recovery time stays -1 and fails a check.
constexpr std::uint64_t kRecoveryGivenUpMs = 5000;

// "90 3C 64" or "903C64" to bytes; false on anything else.
bool ParseHex(const std::string& text, std::vector<std::uint8_t>* bytes) {
    std::string digits;
    for (char c : text) {
        // Separators are dropped wherever they stand, so bytes are paired from the digits alone:
        // "9 03C" gives 90 3C.
        if (c == ' ' || c == ',' || c == ':') continue;
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
        digits += c;
    }
    // Both tests come before the first byte is stored, so a rejected text leaves the output as it
    // was; "903C6" has five digits and fails.
    if (digits.empty() || digits.size() % 2 != 0) return false;
    for (std::size_t i = 0; i < digits.size(); i += 2)
        bytes->push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return true;
}

// What to send and when: messages with the millisecond (from the start) they are due.
struct Schedule {
    // Times must not go down: Run sends from the front and stops at the first item that is not due
    // yet.
    std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> items;
};

// Notes on all channels with running status, a clock byte inside every tenth message, then
// one system exclusive message of `sysexBytes` bytes, F0 and F7 included; all due at once.
Schedule GeneratedStream(std::uint32_t notes, std::uint32_t sysexBytes) {
    std::vector<std::uint8_t> bytes;
    for (std::uint32_t i = 0; i < notes; ++i) {
        // A status byte comes only with every 32nd note and moves on one channel: note 0 sends 90,
        // note 32 sends 91, note 512 is back at 90. The notes between rely on running status.
        if (i % 32 == 0) bytes.push_back(static_cast<std::uint8_t>(0x90 | (i / 32) % 16));
        bytes.push_back(static_cast<std::uint8_t>(i % 128));
        // Lands between key and velocity, where MIDI allows a real-time byte without ending the
        // message: note 0 goes out as 90 00 F8 64.
        if (i % 10 == 0) bytes.push_back(0xF8);
        // Odd notes have velocity 0, which MIDI reads as note off, so on and off can share one
        // status byte.
        bytes.push_back(static_cast<std::uint8_t>(i % 2 == 0 ? 0x64 : 0x00));
    }
    if (sysexBytes >= 2) {
        bytes.push_back(0xF0);
        // Starts at 2 because F0 and F7 count towards the size: 65,536 gives 65,534 data bytes.
        // The remainder keeps each below 0x80, since a status byte here would cut the message
        // short; i = 19 gives 133 % 128 = 5.
        for (std::uint32_t i = 2; i < sysexBytes; ++i) bytes.push_back(static_cast<std::uint8_t>(i * 7 % 128));
        bytes.push_back(0xF7);
    }
    return {{{0, std::move(bytes)}}};
}

// The event packets the output side makes of the bytes, for display.
class EventList final : public engine::MidiEventSink {
public:
    // Claims endless room, so the packetizer is not held back by a full sink and one call can take
    // all the bytes.
    std::uint32_t FreeEvents() const override { return std::numeric_limits<std::uint32_t>::max(); }
    void Put(const engine::MidiEventPacket& event) override { events.push_back(event); }
    std::vector<engine::MidiEventPacket> events;
};

// Runs a packetizer of its own over the bytes, so the list is a fresh conversion and not a
// recording of what the driver sent.
json EventPackets(const std::vector<std::uint8_t>& sent) {
    EventList list;
    engine::MidiPacketizer packetizer;
    (void)packetizer.Packetize(sent.data(), sent.size(), list);
    json shown = json::array();
    for (const engine::MidiEventPacket& e : list.events) shown.push_back(HexBytes(e.bytes));
    return shown;
}

json LatencyJson(const LatencySummary& l) {
    return {{"messages", l.count}, {"minUs", l.minMicroseconds}, {"medianUs", l.medianMicroseconds},
            {"maxUs", l.maxMicroseconds}};
}

// A fifth input stream, beside the four the run holds open: the port must refuse it.
bool FifthStreamRefused(kernel::DeviceObject* adapter, json* report) {
    sim::audio::SystemMidiClient::Options options;
    options.inputs = 1;
    options.output = false;
    sim::audio::SystemMidiClient extra(adapter, options);
    const kernel::NtStatus status = extra.open();
    (*report)["fifthStreamStatus"] = sim::HexCode(status);
    extra.close();
    // Only this status passes: a stream that opened, or failed in some other way, fails the
    // caller's check.
    return status == kernel::STATUS_UNSUCCESSFUL;
}

void PrintMidiText(const json& r) {
    std::printf("quillsim midi: %llu bytes (%s) through the system's MIDI port, the OUT pipe, the device's "
                "thru, the IN pipe, to %zu input streams\n",
                static_cast<unsigned long long>(r["sentBytes"].get<std::uint64_t>()),
                r["source"].get<std::string>().c_str(), r["inputStreams"].size());
    if (r.contains("events")) {
        std::printf("  event packets:");
        for (const json& e : r["events"]) std::printf(" [%s]", e.get<std::string>().c_str());
        std::printf("\n");
    }
    int k = 1;
    for (const json& s : r["inputStreams"]) {
        const json& l = s["latency"];
        std::printf("  input stream %d: %llu messages, %llu bytes; lost %llu, reordered %llu, extra %llu; latency "
                    "min %.0f / median %.0f / max %.0f us\n",
                    k++, static_cast<unsigned long long>(s["receivedMessages"].get<std::uint64_t>()),
                    static_cast<unsigned long long>(s["receivedBytes"].get<std::uint64_t>()),
                    static_cast<unsigned long long>(s["lost"].get<std::uint64_t>()),
                    static_cast<unsigned long long>(s["reordered"].get<std::uint64_t>()),
                    static_cast<unsigned long long>(s["extra"].get<std::uint64_t>()), l["minUs"].get<double>(),
                    l["medianUs"].get<double>(), l["maxUs"].get<double>());
        if (s.contains("bytes")) std::printf("    %s\n", s["bytes"].get<std::string>().c_str());
        if (s.contains("firstProblem")) std::printf("    first problem: %s\n", s["firstProblem"].get<std::string>().c_str());
    }
    if (r.contains("fifthStreamStatus"))
        std::printf("  a fifth input stream: refused with %s\n", r["fifthStreamStatus"].get<std::string>().c_str());
    const json& t = r["throughput"];
    std::printf("  throughput %.0f bytes/s, %.1f%% of the USB-MIDI bulk ceiling of %.0f bytes/s (%u-byte packets, "
                "%.2f bytes an event)\n",
                t["bytesPerSecond"].get<double>(), 100.0 * t["ofCeiling"].get<double>(),
                t["ceilingBytesPerSecond"].get<double>(), t["maxPacketBytes"].get<unsigned>(),
                t["bytesPerEvent"].get<double>());
    std::printf("  writes %llu (partial %llu, refused %llu); %.3f virtual seconds\n",
                static_cast<unsigned long long>(r["writes"]["total"].get<std::uint64_t>()),
                static_cast<unsigned long long>(r["writes"]["partial"].get<std::uint64_t>()),
                static_cast<unsigned long long>(r["writes"]["refused"].get<std::uint64_t>()),
                r["virtualSeconds"].get<double>());
    for (const json& f : r["faults"])
        std::printf("  fault %s at %.3f s: the IN pipe was back after %.1f ms\n", f["kind"].get<std::string>().c_str(),
                    f["seconds"].get<double>(), f["recoveryMs"].get<double>());
}

int Run(const MidiArgs& args) {
    Checks checks;
    json report;
    Schedule schedule;
    std::vector<std::uint8_t> debugBytes;
    if (!args.send.empty()) {
        // Status 2 marks unusable arguments and is returned before a session exists; a run that
        // takes place ends through EmitReport.
        if (!ParseHex(args.send, &debugBytes)) {
            std::fprintf(stderr, "quillsim midi: --send takes hex bytes, such as \"90 3C 64\"\n");
            return 2;
        }
        schedule.items.push_back({0, debugBytes});
        report["source"] = "--send";
    } else if (!args.smf.empty()) {
        const SmfStream file = ReadSmfFile(args.smf);
        if (!file.ok()) {
            std::fprintf(stderr, "quillsim midi: %s\n", file.error.c_str());
            return 2;
        }
        // Cut down to whole milliseconds, the step of the loop below: a message at 1999 us is due
        // at 1 ms.
        for (const TimedMidiMessage& m : file.messages) schedule.items.push_back({m.microseconds / 1000, m.bytes});
        report["source"] = "Standard MIDI File, format " + std::to_string(file.format) + ", " +
                           std::to_string(file.tracks) + " tracks";
    } else {
        schedule = GeneratedStream(args.notes, args.sysexBytes);
        report["source"] = "generated";
    }
    std::vector<Fault> faults;
    if (!ParseFaults("midi", args.faults, false, &faults)) return 2;
    // ParseFaults also lets short, refuse and disconnect through; the loop below would inject them
    // as transfer errors, so they are turned away here.
    for (const Fault& f : faults) {
        if (f.kind != FaultKind::Stall && f.kind != FaultKind::TransferError) {
            std::fprintf(stderr, "quillsim midi: --fault takes stall@SECONDS or error@SECONDS (the MIDI IN pipe)\n");
            return 2;
        }
    }

    SessionOptions sessionOptions;
    sessionOptions.processors = args.processors;
    sessionOptions.seed = args.seed;
    Session session(sessionOptions);
    checks.expect(kernel::NtSuccess(session.plug(0)), "the device starts");
    driver::DeviceContext* context = session.context(0);
    if (context == nullptr || !context->usb.midi.ready()) {
        checks.expect(false, "the device brought MIDI up");
        session.end(checks);
        return EmitReport(report, checks, args.common.json, PrintMidiText);
    }
    sim::Machine& machine = session.machine();
    // When more streams are asked for than the port serves, the client opens the maximum and one
    // extra is then tried, so 5 and 8 do the same.
    const std::uint32_t inputs = std::min(args.streams, engine::kMaximumMidiStreams);
    sim::audio::SystemMidiClient::Options options;
    options.inputs = inputs;
    sim::audio::SystemMidiClient client(context->adapterDevice, options);
    checks.expect(kernel::NtSuccess(client.open()), "the MIDI streams open on Midi1-1");
    checks.expect(kernel::NtSuccess(client.run()), "the MIDI streams run");
    if (args.streams > engine::kMaximumMidiStreams)
        checks.expect(FifthStreamRefused(context->adapterDevice, &report), "a fifth input stream is refused");

    // Each millisecond: what is due goes to the client, faults land, recoveries are timed.
    engine::MidiInPipe& in = context->usb.midi.in;
    const std::uint64_t start = machine.now();
    std::size_t next = 0;
    std::uint64_t lastArrival = start, lastReceived = 0;
    // -1 stands for not recovered yet; the loop, its end test and the final check all go by the
    // sign.
    std::vector<double> recoveryMs(faults.size(), -1.0);
    std::vector<std::uint64_t> faultTime(faults.size(), 0);
    std::vector<bool> sawHalted(faults.size(), false);
    // Each pass sleeps 1 ms, so ms is also the time since the start. Sends and faults come before
    // the sleep and the observations after it, which gives the pipes a millisecond to react.
    for (std::uint64_t ms = 0; ms < kLongestRunMs; ++ms) {
        while (next < schedule.items.size() && schedule.items[next].first <= ms)
            client.send(schedule.items[next++].second);
        for (std::size_t f = 0; f < faults.size(); ++f) {
            if (!faults[f].applied && static_cast<double>(ms) >= faults[f].seconds * 1000) {
                auto device = session.device(0);
                if (faults[f].kind == FaultKind::Stall)
                    device->stallEndpoint(qz7k::kMidiInEndpoint);
                else
                    device->failNextTransfers(qz7k::kMidiInEndpoint, 1);
                faults[f].applied = true;
                faultTime[f] = machine.now();
            }
        }
        machine.sleepForMs(1);
        // From the fault to the IN pipe running again after its halt.
        for (std::size_t f = 0; f < faults.size(); ++f) {
            if (!faults[f].applied || recoveryMs[f] >= 0) continue;
            // The pipe may still run for a moment after the fault, so recovery counts only once a
            // halt has been seen. A pipe found halted up to 9 ms after the fault and running at 10
            // ms gives 10.0; the 1 ms step is the resolution.
            const bool halted = in.halted();
            if (halted) sawHalted[f] = true;
            if (sawHalted[f] && !halted)
                recoveryMs[f] = static_cast<double>(machine.now() - faultTime[f]) / kUnitsPerMs;
        }
        // The first stream stands for all of them in judging whether bytes still arrive.
        const std::uint64_t received = client.receivedBytes(0);
        if (received != lastReceived) {
            lastReceived = received;
            lastArrival = machine.now();
        }
        bool faultsDone = true;
        // A fault that lies ahead keeps the run going even when the bytes are through, up to the
        // longest run.
        for (std::size_t f = 0; f < faults.size(); ++f)
            faultsDone = faultsDone && faults[f].applied &&
                         (recoveryMs[f] >= 0 || machine.now() - faultTime[f] > kRecoveryGivenUpMs * kUnitsPerMs);
        // All four must hold: everything handed over, the client's queue empty, the faults
        // settled, and more than 5 ms without a new byte, which leaves time for bytes still on
        // their way back from the device.
        if (next == schedule.items.size() && client.pendingBytes() == 0 && faultsDone &&
            machine.now() - lastArrival > kQuietMs * kUnitsPerMs)
            break;
    }

    // What was sent, each byte at the time the port took it, against what each stream got.
    std::vector<StampedByte> sent;
    for (const auto& item : schedule.items)
        for (std::uint8_t b : item.second) sent.push_back({b, 0});
    // The flattened schedule has the order of the send calls, so position i names the same byte
    // here and in the client's count.
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i].time = client.acceptTime(i);
    std::vector<std::vector<StampedByte>> received(inputs);
    for (std::uint32_t k = 0; k < inputs; ++k) {
        const sim::audio::TimedMidiBytes got = client.received(k);
        for (std::size_t i = 0; i < got.bytes.size(); ++i) received[k].push_back({got.bytes[i], got.times[i]});
    }
    const sim::audio::MidiSendStats stats = client.sendStats();
    client.close();

    const std::vector<StreamMeasurement> measured = MeasureStreams(sent, received);
    json streams = json::array();
    double bytesPerSecond = 0;
    for (std::uint32_t k = 0; k < inputs; ++k) {
        const StreamMeasurement& m = measured[k];
        json s = {{"receivedMessages", m.receivedMessages}, {"receivedBytes", m.receivedBytes}, {"lost", m.lost},
                  {"reordered", m.reordered}, {"extra", m.extra}, {"latency", LatencyJson(m.latency)},
                  {"bytesPerSecond", m.bytesPerSecond}};
        if (!m.firstProblem.empty()) s["firstProblem"] = m.firstProblem;
        if (!debugBytes.empty()) {
            std::vector<std::uint8_t> bytes;
            for (const StampedByte& b : received[k]) bytes.push_back(b.value);
            s["bytes"] = HexBytes(bytes);
        }
        streams.push_back(s);
        // Keeps the slowest stream's rate; the first stream sets the value, because a minimum
        // started at 0 would stay 0.
        bytesPerSecond = k == 0 ? m.bytesPerSecond : std::min(bytesPerSecond, m.bytesPerSecond);
        const std::string who = "input stream " + std::to_string(k + 1);
        checks.expect(m.lost == 0, who + ": nothing lost");
        checks.expect(m.reordered == 0, who + ": nothing reordered");
        checks.expect(m.extra == 0, who + ": nothing garbled or added");
    }
    report["inputStreams"] = streams;
    report["sentBytes"] = sent.size();
    report["sentMessages"] = measured.empty() ? 0 : measured[0].sentMessages;
    report["deviceReceivedBytes"] = session.device(0)->counters().midiBytesOut;
    report["writes"] = {{"total", stats.writes}, {"partial", stats.partialWrites}, {"refused", stats.refusedWrites}};
    // How well events are filled depends on the content: a USB-MIDI event carries up to three MIDI
    // bytes, and a lone clock byte takes a whole one. The ceiling is therefore worked out for the
    // bytes of this run.
    const double bytesPerEvent = MeanBytesPerUsbMidiEvent(SplitMessages(sent));
    const std::uint32_t maxPacket = context->usb.midiPipeA.maximumPacketSize;
    const double ceiling = UsbMidiBulkCeiling(maxPacket, bytesPerEvent);
    report["throughput"] = {{"bytesPerSecond", bytesPerSecond},
                            {"ceilingBytesPerSecond", ceiling},
                            {"ofCeiling", ceiling > 0 ? bytesPerSecond / ceiling : 0.0},
                            {"maxPacketBytes", maxPacket},
                            {"bytesPerEvent", bytesPerEvent}};
    // Counted to the last arrival, so the quiet wait at the end is left out; 10,000,000 units of
    // 100 ns make a second.
    report["virtualSeconds"] = static_cast<double>(lastArrival - start) / 1e7;
    report["faults"] = json::array();
    for (std::size_t f = 0; f < faults.size(); ++f) {
        report["faults"].push_back({{"kind", faults[f].name}, {"seconds", faults[f].seconds}, {"recoveryMs", recoveryMs[f]}});
        checks.expect(recoveryMs[f] >= 0, "the IN pipe recovered from the " + faults[f].name);
    }
    if (!debugBytes.empty()) report["events"] = EventPackets(debugBytes);
    // Takes the checks along to add to them, so it has to come before the report is emitted.
    session.end(checks);
    return EmitReport(report, checks, args.common.json, PrintMidiText);
}

}  // namespace

void AddMidiCommand(CLI::App& app, CommandTable& commands) {
    // Shared with the lambda, because parsing and running happen after this function has returned.
    auto args = std::make_shared<MidiArgs>();
    CLI::App* cmd = app.add_subcommand(
        "midi", "MIDI through the system's MIDI port, the driver's pipes and the device's thru to input streams");
    CLI::Option* send = cmd->add_option("--send", args->send,
                                        "Send these hex bytes (\"90 3C 64\") and show the events and what came back");
    CLI::Option* smf =
        cmd->add_option("--smf", args->smf, "Play this Standard MIDI File at its own times")->check(CLI::ExistingFile);
    send->excludes(smf);
    cmd->add_option("--notes", args->notes, "Note messages of the generated stream")->check(CLI::Range(0, 1'000'000));
    // A size of 1 also gives no message, as F0 and F7 alone need two bytes.
    cmd->add_option("--sysex", args->sysexBytes, "Bytes of its system exclusive message (0: none)")
        ->check(CLI::Range(0, 1 << 24));
    cmd->add_option("--streams", args->streams, "Input streams to open (the port serves 4; a fifth is refused)")
        ->check(CLI::Range(1, 8));
    cmd->add_option("--fault", args->faults, "stall@SECONDS or error@SECONDS on the MIDI IN pipe");
    cmd->add_option("--cpus", args->processors, "Virtual processors; more than 1 runs events in parallel")
        ->check(CLI::Range(1u, 64u));
    cmd->add_option("--seed", args->seed, "With --cpus above 1: another order for events due together");
    cmd->add_flag("--json", args->common.json, "Print the report as JSON");
    commands.add(cmd, [args] { return Run(*args); });
}

}  // namespace quill::tools
