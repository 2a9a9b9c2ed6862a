// `quillsim run` step by step: the checks it makes of a report, the timeline the drive step
// records across a fault, the --rates option every command shares, and the command table
// that hands each command's exit status to main().
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "tools/quillsim/command_table.h"
#include "tools/quillsim/rates_option.h"
#include "tools/quillsim/run_drive.h"
#include "tools/quillsim/run_plan.h"
#include "tools/quillsim/run_report.h"

namespace quill::tools {
namespace {

RunDeviceReport HealthyDevice(int port) {
    // The port counts from 0 while the check texts count devices from 1, so port 1 appears as
    // "device 2". The delay's minimum and maximum are equal here, which the check for a constant
    // delay needs.
    RunDeviceReport d;
    d.port = port;
    d.rate = 48000;
    d.plugged = d.attached = d.hasEngine = true;
    // 6 is the state the checks accept as streaming; a case below lowers it to 3 to make
    // "streaming again after the fault" fail.
    d.sync.reached = 6;
    d.loopback = RunDeviceReport::Loopback{{20, 0, 100.25, 100.25, 100.25}, -90};
    return d;
}

Fault FaultOf(FaultKind kind, const char* name) {
    // Only the fields set here differ from a default Fault. The kind decides which checks a fault
    // adds or lifts, as the stall and disconnect cases show.
    Fault f;
    f.kind = kind;
    f.name = name;
    f.seconds = 1;
    return f;
}

TEST(RunChecks, FollowFromTheReport) {
    struct Case {
        const char* what;
        // A plain function pointer, so the lambdas in the table cannot capture anything and must
        // work on the report they are given.
        void (*change)(RunReport&);
        std::vector<std::string> failed;
    };
    // Each case makes its change to a report that passes, and the whole list of failures is
    // compared. A check that fails without being expected, or one that comes out of order,
    // therefore also breaks the case.
    const Case cases[] = {
        {"a clean run", [](RunReport&) {}, {}},
        {"a gap", [](RunReport& r) { r.devices[1].device.playbackGaps = 3; }, {"device 2: no playback gaps"}},
        {"a gap while the host was late",
         [](RunReport& r) {
             // Gaps counted as the host's lateness are kept apart from playbackGaps, and together
             // with a restart they leave the run passing even though no fault was planned.
             r.devices[0].device.hostLatePlaybackGaps = 1;
             r.devices[0].restarts = 1;
         },
         {}},
        {"a delay that moved", [](RunReport& r) { r.devices[0].loopback->delay.maximum = 101; },
         {"device 1: loopback delay constant (min 100.250000, max 101.000000 frames)"}},
        {"a stall that never restarted",
         [](RunReport& r) {
             // The restart count stays as HealthyDevice left it and the state stops at 3, so the
             // stall fails two separate checks.
             r.faults = {FaultOf(FaultKind::Stall, "stall")};
             r.devices[0].sync.reached = 3;
         },
         {"device 1: the watchdog restarted the stream", "device 1: streaming again after the fault"}},
        {"a stall that recovered",
         [](RunReport& r) {
             r.faults = {FaultOf(FaultKind::Stall, "stall")};
             r.devices[0].restarts = 1;
         },
         {}},
        {"a device unplugged by the fault",
         [](RunReport& r) {
             // After a disconnect a missing engine is the expected outcome; the next case shows
             // the same missing engine failing when no fault explains it.
             r.faults = {FaultOf(FaultKind::Disconnect, "disconnect")};
             r.devices[0].hasEngine = false;
         },
         {}},
        {"an engine missing without a fault", [](RunReport& r) { r.devices[1].hasEngine = false; },
         {"device 2: has a streaming engine"}},
        {"setup failures first, the session's findings last",
         [](RunReport& r) {
             // The session's finding is assigned first but expected last, which shows that the
             // order of the texts comes from RunChecks and not from the order of these
             // assignments.
             r.sessionFailures = {"machine: a leak"};
             r.levelSet = RunOutcome{false, "refused"};
             r.devices[1].attached = false;
         },
         {"level set: refused", "client attached to device 2 at 48000 Hz", "machine: a leak"}},
    };
    for (const Case& c : cases) {
        RunReport report;
        report.seconds = 10;
        report.devices = {HealthyDevice(0), HealthyDevice(1)};
        c.change(report);
        EXPECT_EQ(RunChecks(report).failed(), c.failed) << c.what;
    }
}

TEST(RunDrive, TimelineFollowsAStallAndTheRecovery) {
    RunOptions options;
    options.devices = 2;
    options.seconds = 4;
    // The fault comes at 2 s of a 4 s run, which leaves the second half for the restart and the
    // return to streaming.
    options.faults = {"stall@2"};
    const std::optional<RunPlan> plan = PlanRun(options);
    ASSERT_TRUE(plan);
    const RunReport report = DriveRun(*plan);
    // The streamed text is evaluated only when the assertion fails, so front() is not called on
    // the empty list of a passing run.
    ASSERT_TRUE(RunChecks(report).passed()) << RunChecks(report).failed().front();
    const RunTimeline& t = report.timeline;
    EXPECT_EQ(t.seconds, 4);
    ASSERT_EQ(t.devices.size(), 2u);
    for (const RunTimeline::Device& d : t.devices) {
        SCOPED_TRACE(d.port);
        // 4 s at one sample every 10 ms gives 400. The first is stamped 10 and the last 4000, so a
        // sample stands for the end of its interval.
        ASSERT_EQ(d.samples.size(), 400u);  // every 10 ms
        EXPECT_EQ(d.samples.front().ms, 10);
        EXPECT_EQ(d.samples.back().ms, 4000);
        EXPECT_EQ(d.samples.back().syncState, 6);
        // Transfers only ever add up, and the last sample has what the report counted.
        for (std::size_t i = 1; i < d.samples.size(); ++i) {
            EXPECT_GE(d.samples[i].captureTransfers, d.samples[i - 1].captureTransfers);
            EXPECT_GE(d.samples[i].playbackTransfers, d.samples[i - 1].playbackTransfers);
        }
        // The device's port doubles as its index in the report, which works because ports count
        // from 0.
        const RunDeviceReport& r = report.devices[static_cast<std::size_t>(d.port)];
        EXPECT_EQ(d.samples.back().captureTransfers, r.transfers.capture);
        // One delay per marker found while streaming (the client's detach may close one more
        // window), in time order, within the run.
        ASSERT_TRUE(r.loopback);
        EXPECT_LE(d.delays.size(), r.loopback->delay.markers);
        // The 1 is added on the left because subtracting it from an unsigned marker count of 0
        // would wrap round. Together with the line above, the timeline holds as many delays as the
        // report has markers, or one fewer.
        EXPECT_GE(d.delays.size() + 1, r.loopback->delay.markers);
        ASSERT_FALSE(d.delays.empty());
        for (std::size_t i = 1; i < d.delays.size(); ++i) EXPECT_GT(d.delays[i].ms, d.delays[i - 1].ms);
        EXPECT_GT(d.delays.front().ms, 0);
        EXPECT_LE(d.delays.back().ms, 4000);
    }
    // The untouched device keeps a constant delay.
    const auto [low, high] = std::minmax_element(t.devices[1].delays.begin(), t.devices[1].delays.end(),
                                                 [](const auto& a, const auto& b) { return a.delayMs < b.delayMs; });
    // The limit is half a frame at 48000 Hz, about 0.0104 ms. The iterators can be dereferenced
    // because the loop above has asserted that each device has delays.
    EXPECT_LT(high->delayMs - low->delayMs, 0.5 * 1000 / 48000);
    // Device 1: the fault at 2 s, then a restart, then streaming again, in that order.
    std::vector<std::string> events;
    for (const RunTimeline::Event& e : t.events) {
        // Port 0 is device 1. An event on the other port would mean the stall had reached a device
        // it was not aimed at.
        EXPECT_EQ(e.port, 0) << e.text;
        events.push_back(e.text);
        EXPECT_GE(e.ms, 2000) << e.text;
    }
    EXPECT_EQ(events, (std::vector<std::string>{"fault: stall", "stream restarted", "streaming again"}));
    EXPECT_EQ(t.events.front().ms, 2000);
    // While it recovered, device 1's state fell below running.
    const auto& s = t.devices[0].samples;
    EXPECT_TRUE(std::any_of(s.begin(), s.end(), [](const RunTimeline::Sample& x) { return x.ms > 2000 && x.syncState < 6; }));
}

TEST(RatesOption, ListsRepeatsAndBitmapsAgree) {
    struct Case {
        std::vector<std::string> args;
        std::uint16_t bitmap;
    };
    // Each rate sets one bit: 32000 and 384000 are bits 0 and 8, giving 0x101, and 44100 and 48000
    // are bits 1 and 2, giving 0x006. Without the option the result is 0x1FF, the nine lowest
    // bits. A hexadecimal bitmap is taken as it stands, up to 0xFFFF.
    const Case cases[] = {
        {{}, 0x1FF},
        {{"--rates", "44100,48000"}, 0x006},
        {{"--rates", "44100", "--rates", "48000"}, 0x006},
        {{"--rates", "32000,384000"}, 0x101},
        {{"--rates", "0x1FF"}, 0x1FF},
        {{"--rates", "0x003"}, 0x003},
        {{"--rates", "0xFFFF"}, 0xFFFF},
    };
    for (const Case& c : cases) {
        CLI::App app;
        std::vector<std::string> values;
        AddRatesOption(app, values);
        std::vector<std::string> argv = c.args;
        // CLI11's parse overload for a vector takes the arguments from the back, so they have to
        // be handed over in reverse.
        std::reverse(argv.begin(), argv.end());
        ASSERT_NO_THROW(app.parse(argv)) << ::testing::PrintToString(c.args);
        EXPECT_EQ(RatesBitmap(values), c.bitmap) << ::testing::PrintToString(c.args);
    }
    // The bad values must be refused during parsing, before RatesBitmap sees them. 0x10000 is one
    // more than 16 bits can hold, and "0x" has no digits.
    for (const char* bad : {"44101", "0x10000", "fast", "0x"}) {
        CLI::App app;
        std::vector<std::string> values;
        AddRatesOption(app, values);
        // Already in reverse order: the option's name is last because it is consumed first.
        std::vector<std::string> argv = {bad, "--rates"};
        EXPECT_THROW(app.parse(argv), CLI::ParseError) << bad;
    }
}

TEST(CommandTable, RunsTheChosenCommandAndPassesItsStatus) {
    CLI::App app;
    CommandTable commands;
    int ran = 0;
    commands.add(app.add_subcommand("pass"), [&] {
        ++ran;
        return 0;
    });
    commands.add(app.add_subcommand("fail"), [&] {
        ++ran;
        return 1;
    });
    // Zero subcommands are allowed so that an empty command line parses, and runChosen can then
    // answer that nothing was chosen.
    app.require_subcommand(0, 1);
    const auto run = [&](std::vector<std::string> argv) {
        // The same app is parsed three times. Clearing it first keeps the subcommand chosen by an
        // earlier parse from counting in the next.
        app.clear();
        app.parse(argv);
        return commands.runChosen(app);
    };
    EXPECT_EQ(run({"fail"}), 1);
    EXPECT_EQ(run({"pass"}), 0);
    // No command gives nullopt, which the caller can tell apart from a command that ran and
    // returned 0. The count below confirms that no handler ran for it.
    EXPECT_EQ(run({}), std::nullopt);
    EXPECT_EQ(ran, 2);
}

}  // namespace
}  // namespace quill::tools
