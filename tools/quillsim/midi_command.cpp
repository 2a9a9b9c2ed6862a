#include "tools/quillsim/midi_command.h"

#include <CLI/CLI.hpp>
#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "driver/core/device_context.h"
#include "driver/engine/midi/midi_in_pipe.h"
#include "driver/engine/midi/midi_event_bytes.h"
#include "driver/engine/midi/midi_out_pipe.h"
#include "tools/quillsim/session.h"

namespace quill::tools {
namespace {

using nlohmann::json;

struct MidiArgs {
    std::string send;            // hex bytes; empty: the generated stream
    std::uint32_t sysexBytes = 64 * 1024;
    std::uint32_t notes = 6000;
    CommonOptions common;
};

constexpr std::uint32_t kStreams = 2;

// "90 3C 64" or "903C64" to bytes; false on anything else.
bool ParseHex(const std::string& text, std::vector<std::uint8_t>* bytes) {
    std::string digits;
    for (char c : text) {
        if (c == ' ' || c == ',' || c == ':') continue;
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
        digits += c;
    }
    if (digits.empty() || digits.size() % 2 != 0) return false;
    for (std::size_t i = 0; i < digits.size(); i += 2)
        bytes->push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return true;
}

std::string Hex(const std::uint8_t* bytes, std::size_t count) {
    std::string text;
    char byte[4];
    for (std::size_t i = 0; i < count; ++i) {
        std::snprintf(byte, sizeof byte, i == 0 ? "%02X" : " %02X", bytes[i]);
        text += byte;
    }
    return text;
}

// Notes on all channels with running status, a clock byte inside every tenth message, then
// one system exclusive message of `sysexBytes` bytes, F0 and F7 included.
std::vector<std::uint8_t> GeneratedStream(std::uint32_t notes, std::uint32_t sysexBytes) {
    std::vector<std::uint8_t> bytes;
    for (std::uint32_t i = 0; i < notes; ++i) {
        if (i % 32 == 0) bytes.push_back(static_cast<std::uint8_t>(0x90 | (i / 32) % 16));
        bytes.push_back(static_cast<std::uint8_t>(i % 128));
        if (i % 10 == 0) bytes.push_back(0xF8);
        bytes.push_back(static_cast<std::uint8_t>(i % 2 == 0 ? 0x64 : 0x00));
    }
    if (sysexBytes >= 2) {
        bytes.push_back(0xF0);
        for (std::uint32_t i = 2; i < sysexBytes; ++i) bytes.push_back(static_cast<std::uint8_t>(i * 7 % 128));
        bytes.push_back(0xF7);
    }
    return bytes;
}

// The event packets the output side makes of the bytes, for display.
class EventList final : public engine::MidiEventSink {
public:
    std::uint32_t FreeEvents() const override { return 1u << 20; }
    void Put(const engine::MidiEventPacket& event) override { events.push_back(event); }
    std::vector<engine::MidiEventPacket> events;
};

// Bytes the device sends back, real-time ones moved out of the way as a receiver may see
// them anywhere: what must arrive in order is the rest.
std::vector<std::uint8_t> WithoutRealTime(const std::vector<std::uint8_t>& bytes) {
    std::vector<std::uint8_t> kept;
    for (std::uint8_t b : bytes)
        if (b < 0xF8) kept.push_back(b);
    return kept;
}

// The event packets the output side makes of the bytes.
std::vector<engine::MidiEventPacket> Packetized(const std::vector<std::uint8_t>& sent) {
    EventList list;
    engine::MidiPacketizer packetizer;
    (void)packetizer.Packetize(sent.data(), sent.size(), list);
    return std::move(list.events);
}

// The bytes a receiver gets back for those events: running status written out again.
std::vector<std::uint8_t> BytesOf(const std::vector<engine::MidiEventPacket>& events) {
    std::vector<std::uint8_t> bytes;
    for (const engine::MidiEventPacket& e : events) {
        const engine::MidiEventBytes b = engine::EventToBytes(e);
        bytes.insert(bytes.end(), b.bytes.begin(), b.bytes.begin() + b.count);
    }
    return bytes;
}

int Run(const MidiArgs& args) {
    Checks checks;
    json report;
    std::vector<std::uint8_t> sent;
    if (!args.send.empty() && !ParseHex(args.send, &sent)) {
        std::fprintf(stderr, "quillsim midi: --send takes hex bytes, such as \"90 3C 64\"\n");
        return 2;
    }
    const bool debugging = !sent.empty();
    if (!debugging) sent = GeneratedStream(args.notes, args.sysexBytes);

    Session session({});
    checks.expect(kernel::NtSuccess(session.plug(0)), "the device starts");
    driver::DeviceContext* context = session.context(0);
    if (context == nullptr) {
        session.end(checks);
        return EmitReport(report, checks, args.common.json, [](const json&) {});
    }
    // The device's own pipes, running since its start.
    engine::MidiOutPipe& out = context->usb.midi.out;
    engine::MidiInPipe& in = context->usb.midi.in;
    checks.expect(context->usb.midi.ready(), "the device brought its MIDI pipes up");
    std::vector<engine::MidiInputStream*> streams(kStreams, nullptr);
    for (engine::MidiInputStream*& s : streams) {
        checks.expect(in.OpenInputStream(&s) == kernel::STATUS_SUCCESS, "an input stream opens");
        if (s != nullptr) in.SetActive(s, true);
    }
    std::vector<std::vector<std::uint8_t>> received(kStreams);
    const auto drain = [&] {
        std::uint8_t chunk[1024];
        for (std::uint32_t k = 0; k < kStreams; ++k) {
            if (streams[k] == nullptr) continue;
            while (std::uint32_t n = in.Read(streams[k], chunk, sizeof chunk))
                received[k].insert(received[k].end(), chunk, chunk + n);
        }
    };
    engine::MidiPacketizer writer;
    const std::uint64_t start = session.machine().now();
    std::size_t offset = 0;
    std::uint64_t lastArrival = start;
    for (int ms = 0; ms < 60000; ++ms) {
        if (offset < sent.size()) offset += out.Write(writer, sent.data() + offset, sent.size() - offset);
        session.machine().sleepForMs(1);
        const std::size_t before = received[0].size();
        drain();
        if (received[0].size() != before) lastArrival = session.machine().now();
        if (offset == sent.size() && out.queuedEvents() == 0 && out.inFlight() == 0 &&
            session.machine().now() - lastArrival > 5 * 10'000)
            break;
    }
    const double seconds = static_cast<double>(lastArrival - start) / 1e7;

    const std::vector<engine::MidiEventPacket> events = Packetized(sent);
    const std::vector<std::uint8_t> expected = WithoutRealTime(BytesOf(events));
    report["sentBytes"] = sent.size();
    report["deviceReceivedBytes"] = session.device(0)->counters().midiBytesOut;
    json streamsReport = json::array();
    for (std::uint32_t k = 0; k < kStreams; ++k) {
        const std::vector<std::uint8_t> got = WithoutRealTime(received[k]);
        std::size_t same = 0;
        while (same < got.size() && same < expected.size() && got[same] == expected[same]) ++same;
        json s = {{"receivedBytes", received[k].size()},
                  {"inOrderBytes", same},
                  {"lostOrReorderedBytes", expected.size() - same},
                  {"droppedBytes", streams[k] != nullptr ? in.droppedBytes(streams[k]) : 0}};
        if (debugging) s["bytes"] = Hex(received[k].data(), received[k].size());
        streamsReport.push_back(s);
        checks.expect(same == expected.size() && got.size() == expected.size(),
                      "input stream " + std::to_string(k + 1) + " got every byte, in order");
    }
    report["inputStreams"] = streamsReport;
    report["virtualSeconds"] = seconds;
    report["bytesPerSecond"] = seconds > 0 ? static_cast<double>(sent.size()) / seconds : 0.0;
    report["completedTransfers"] = {{"out", out.ended(engine::TransferEnd::Completed)},
                                    {"in", in.ended(engine::TransferEnd::Completed)}};
    if (debugging) {
        json shown = json::array();
        for (const engine::MidiEventPacket& e : events) shown.push_back(Hex(e.bytes.data(), e.bytes.size()));
        report["events"] = shown;
    }

    for (engine::MidiInputStream* s : streams)
        if (s != nullptr) in.CloseInputStream(s);
    session.end(checks);
    return EmitReport(report, checks, args.common.json, [](const json& r) {
        std::printf("quillsim midi: %llu bytes sent through the MIDI OUT pipe, device loopback, the MIDI IN pipe\n",
                    static_cast<unsigned long long>(r["sentBytes"].get<std::uint64_t>()));
        if (r.contains("events")) {
            std::printf("  event packets:");
            for (const json& e : r["events"]) std::printf(" [%s]", e.get<std::string>().c_str());
            std::printf("\n");
        }
        int k = 1;
        for (const json& s : r["inputStreams"]) {
            std::printf("  input stream %d: %llu bytes, %llu lost or reordered, %llu dropped (ring full)\n", k++,
                        static_cast<unsigned long long>(s["receivedBytes"].get<std::uint64_t>()),
                        static_cast<unsigned long long>(s["lostOrReorderedBytes"].get<std::uint64_t>()),
                        static_cast<unsigned long long>(s["droppedBytes"].get<std::uint64_t>()));
            if (s.contains("bytes")) std::printf("    %s\n", s["bytes"].get<std::string>().c_str());
        }
        std::printf("  %.3f virtual seconds, %.0f bytes/s\n", r["virtualSeconds"].get<double>(),
                    r["bytesPerSecond"].get<double>());
    });
}

}  // namespace

void AddMidiCommand(CLI::App& app) {
    auto args = std::make_shared<MidiArgs>();
    CLI::App* cmd = app.add_subcommand(
        "midi", "MIDI bytes through the driver's MIDI pipes and the device's loopback to two input streams");
    cmd->add_option("--send", args->send, "Send these hex bytes (\"90 3C 64\") and show the events and what came back");
    cmd->add_option("--notes", args->notes, "Note messages of the generated stream")->check(CLI::Range(0, 1'000'000));
    cmd->add_option("--sysex", args->sysexBytes, "Bytes of its system exclusive message (0: none)")
        ->check(CLI::Range(0, 1 << 24));
    cmd->add_flag("--json", args->common.json, "Print the report as JSON");
    cmd->callback([args] {
        const int status = Run(*args);
        if (status != 0) throw CLI::RuntimeError(status);
    });
}

}  // namespace quill::tools
