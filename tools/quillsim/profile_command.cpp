/*
 * Shows the driver's device profile: its rate and level tables, the FIR kernels and the latency
 * figures for one rate, level and buffer size. AddProfileCommand binds the options and Run sets up
 * a simulated machine with the profile in it. The level is stored first, because the figures and
 * the rate table are both read from the profile's current settings. All results go into one JSON
 * report, which is printed as it is or through PrintProfileText.
 */
#include "tools/quillsim/profile_command.h"

#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>

#include "driver/engine/device_profile.h"
#include "driver/engine/dot_product.h"
#include "driver/engine/profile_command.h"
#include "driver/engine/profile_filter_delay.h"
#include "platform/sim/machine.h"
#include "shared/asio_offsets.h"
#include "shared/buffer_level.h"
#include "shared/profile_latency.h"
#include "shared/rate_table.h"
#include "tools/quillsim/command_table.h"
#include "tools/quillsim/report.h"

namespace quill::tools {
namespace {

// The device streams at 44100 Hz; clients, and with them the ASIO client, run at --rate.
constexpr std::uint32_t kDeviceRate = 44100;

// bufferFrames stays empty unless --buffer is given. That keeps "not given" apart from any number,
// and Figures then takes the size that belongs to the rate and level.
struct ProfileOptions {
    CommonOptions common;
    std::uint32_t rate = 44100;
    std::uint32_t level = kDefaultBufferLevel;
    std::optional<std::uint32_t> bufferFrames;
};

// The ASIO frames are the only column that depends on the level; the others come from the table
// row alone.
nlohmann::json RateTableJson(const RateRow* table, BufferLevel level) {
    nlohmann::json rows = nlohmann::json::array();
    // A row with rate 0 ends the table early, and the row limit ends a table that is filled to the
    // last row.
    for (std::size_t i = 0; i < kRateTableRows && table[i].rate != 0; ++i) {
        const RateRow& row = table[i];
        const auto rate = static_cast<std::uint32_t>(row.rate);
        rows.push_back({{"rate", row.rate},
                        {"latencySamples", row.latencySamples},
                        {"latencyMs", row.latencyMs},
                        {"latencyMicroframes", row.latencyMicroframes},
                        {"inputShare", InputShareOf(row.latencySamples)},
                        {"outputShare", OutputShareOf(row.latencySamples)},
                        {"asioBufferFrames", AsioBufferFrames(level, rate)}});
    }
    return rows;
}

// Covers each level from 0 up, whatever level was asked for. "asioBufferFrames" holds several
// sizes per level, one for each band of rates, and the text printer reads the first four.
nlohmann::json LevelTableJson() {
    nlohmann::json rows = nlohmann::json::array();
    for (BufferLevel level = 0; level < kBufferLevelCount; ++level) {
        const LevelRow& row = LevelRowOf(level);
        rows.push_back({{"level", level},
                        {"transferMs", row.msPerTransfer},
                        {"transfersQueued", row.transfersQueued},
                        {"guard", row.guard},
                        {"asioBufferFrames", row.asioBufferFrames}});
    }
    return rows;
}

// The rate converters' FIR kernels, best first, with the processor features each needs and
// whether this processor has them; converters take the first one it has when set up.
nlohmann::json FirKernelsJson() {
    // Only the features listed here get a name. A kernel that needs a feature without an entry
    // would show an incomplete list, so a new feature needs a row here as well.
    static const struct {
        kernel::ProcessorFeature feature;
        const char* name;
    } kFeatures[] = {{kernel::ProcessorFeature::Avx512, "AVX-512 F/VL/BW/DQ"},
                     {kernel::ProcessorFeature::Avx2Fma, "AVX2+FMA"}};
    nlohmann::json rows = nlohmann::json::array();
    // The loop variable must stay a reference: "chosen" compares addresses, and a copy would never
    // equal the chosen kernel's address.
    for (const engine::FirKernel& k : engine::kFirKernels) {
        nlohmann::json required = nlohmann::json::array();
        for (const auto& f : kFeatures)
            if ((k.requiredFeatures & engine::FeatureBit(f.feature)) != 0) required.push_back(f.name);
        rows.push_back({{"name", k.name},
                        {"requires", required},
                        {"available", engine::FirKernelAvailable(k)},
                        {"chosen", &k == &engine::BestFirKernel()}});
    }
    return rows;
}

// The figures of one case, asked of the driver's profile through a device's link, the way
// the engine and the control requests ask them.
nlohmann::json Figures(driver::DeviceProfile& profile, const ProfileOptions& options, Checks& checks) {
    // The link is tied to the profile only for the length of this function. Each figure that needs
    // it is asked for before Unlink().
    driver::ProfileLink link;
    link.Link(&profile);
    const std::uint32_t rate = options.rate;
    // The level is taken from the profile and not from the options, so it is the one in effect.
    // With --level 12 the report has levelRequested 12 and level 9.
    const BufferLevel level = LevelOf(profile.current);
    // The size given with --buffer reaches the reported buffer size and the offsets below. The
    // latency figures further down are worked out without it.
    const std::uint32_t buffer = options.bufferFrames.value_or(AsioBufferFrames(level, rate));

    nlohmann::json r = {{"rate", rate},
                        {"deviceRate", kDeviceRate},
                        {"levelRequested", options.level},
                        {"level", level},
                        {"asioBufferFrames", buffer},
                        {"transferMs", link.Command(driver::kProfileTransferMs)},
                        {"transfersQueued", link.Command(driver::kProfileTransfersQueued)},
                        {"queueLatency", link.Command(driver::kProfileQueueLatency, rate)},
                        {"inputShare", link.Command(driver::kProfileInputShare, rate)}};

    std::int32_t startOffset = 0;
    std::int32_t extraLatency = 0;
    // The two results are used only when the command returns 1. Otherwise both entries become
    // null, which the text shows as "refused", and a check fails so that the command's outcome
    // shows it too.
    if (link.Command(driver::kProfileAsioOffsets, buffer, rate, &startOffset, &extraLatency) == 1) {
        r["startOffset"] = startOffset;
        r["extraLatency"] = extraLatency;
    } else {
        r["startOffset"] = nullptr;
        r["extraLatency"] = nullptr;
        checks.expect(false, "ComputeAsioOffsets refused " + std::to_string(buffer) + " frames at " +
                                 std::to_string(rate) + " Hz (a transfer must carry at least two frames)");
    }

    // The client side and the ASIO side share the one --rate, and only the device has a rate of
    // its own. With --rate 48000 the 48000 Hz sides face a 44100 Hz device; with the default all
    // three rates are equal.
    const AsioLatencyInputs in = driver::MakeAsioLatencyInputs(profile.current, rate, kDeviceRate, rate);
    r["captureFilterDelay"] = in.captureFilterDelay;
    r["renderFilterDelay"] = in.renderFilterDelay;
    r["inputLatency"] = AsioInputLatency(in);
    r["outputLatency"] = AsioOutputLatency(in);
    link.Unlink();
    return r;
}

// Reads its keys without testing for them, so Run must have filled the figures, both tables and
// the kernel list. It sets no "checks" entry itself; that one has to be in place by the time
// EmitReport calls this.
void PrintProfileText(const nlohmann::json& report) {
    std::printf("Rate table (ASIO buffer at level %u)\n", report["figures"]["level"].get<unsigned>());
    std::printf("  %8s %8s %6s %12s %7s %7s %11s\n", "rate", "latency", "ms", "microframes", "input", "output",
                "ASIO frames");
    for (const auto& row : report["rateTable"])
        std::printf("  %8d %8d %6d %12d %7u %7u %11u\n", row["rate"].get<int>(), row["latencySamples"].get<int>(),
                    row["latencyMs"].get<int>(), row["latencyMicroframes"].get<int>(),
                    row["inputShare"].get<unsigned>(), row["outputShare"].get<unsigned>(),
                    row["asioBufferFrames"].get<unsigned>());
    std::printf("Level table\n");
    std::printf("  %5s %11s %7s %5s %7s %7s %7s %7s\n", "level", "ms/transfer", "queued", "guard", "<=48k",
                "<=96k", "<=192k", "<=384k");
    // The four ASIO columns are the entries 0 to 3 of the row's array and match the four rate
    // limits in the heading, so the order of the array matters.
    for (const auto& row : report["levelTable"]) {
        const auto& asio = row["asioBufferFrames"];
        std::printf("  %5u %11u %7u %5s %7u %7u %7u %7u\n", row["level"].get<unsigned>(),
                    row["transferMs"].get<unsigned>(), row["transfersQueued"].get<unsigned>(),
                    row["guard"].get<bool>() ? "yes" : "no", asio[0].get<unsigned>(), asio[1].get<unsigned>(),
                    asio[2].get<unsigned>(), asio[3].get<unsigned>());
    }
    // A fixed text that is not computed from the tables. The divisions are whole-number ones and
    // round up: for 768000 Hz, 26112000 + 9999 over 10000 gives 2612, then 2627 over 16 gives 164,
    // and times 16 makes 2624 frames.
    std::printf("  above 384000 Hz: ((rate x 34 + 9999) / 10000 + 15) / 16 x 16 frames at every level\n");

    const auto& f = report["figures"];
    // Lets a figure that may be null go through the same %s as the others. dump() gives a number
    // as its plain digits.
    auto number = [](const nlohmann::json& v) { return v.is_null() ? std::string("refused") : v.dump(); };
    std::printf("Figures at %u Hz (device %u Hz), level %u", f["rate"].get<unsigned>(),
                f["deviceRate"].get<unsigned>(), f["level"].get<unsigned>());
    // Shown only when the profile uses another level than the one asked for, as with a value above
    // 9.
    if (f["levelRequested"] != f["level"]) std::printf(" (asked %u)", f["levelRequested"].get<unsigned>());
    std::printf("\n");
    std::printf("  ASIO buffer       %s frames\n", number(f["asioBufferFrames"]).c_str());
    std::printf("  start offset      %s frames\n", number(f["startOffset"]).c_str());
    std::printf("  extra latency     %s frames\n", number(f["extraLatency"]).c_str());
    std::printf("  input latency     %s frames (capture converter delay %s)\n", number(f["inputLatency"]).c_str(),
                number(f["captureFilterDelay"]).c_str());
    std::printf("  output latency    %s frames (render converter delay %s)\n", number(f["outputLatency"]).c_str(),
                number(f["renderFilterDelay"]).c_str());
    std::printf("  transfers         %s ms each, %s queued\n", number(f["transferMs"]).c_str(),
                number(f["transfersQueued"]).c_str());
    std::printf("  queue latency     %s frames\n", number(f["queueLatency"]).c_str());
    std::printf("  input share       %s frames\n", number(f["inputShare"]).c_str());
    std::printf("FIR kernels (best first; converters take the first this processor has)\n");
    for (const auto& k : report["firKernels"]) {
        // Stays empty for a kernel that needs none of the named features, and the line then says
        // "baseline".
        std::string required;
        for (const auto& feature : k["requires"])
            required += (required.empty() ? "" : ", ") + feature.get<std::string>();
        std::printf("  %-8s %-30s %s%s\n", k["name"].get<std::string>().c_str(),
                    required.empty() ? "baseline" : required.c_str(), k["available"].get<bool>() ? "available" : "not here",
                    k["chosen"].get<bool>() ? "  <- chosen" : "");
    }
    std::printf("Checks: %s\n", report["checks"]["passed"].get<bool>() ? "passed" : "FAILED");
}

int Run(const ProfileOptions& options) {
    Checks checks;
    nlohmann::json report;
    {
        // The machine lives only inside this block, so it is gone before the report is printed.
        // The report holds copies of the values and does not need it.
        sim::Machine machine({sim::TimeMode::Virtual, "quillsim"});
        driver::DeviceProfile* profile = driver::InitializeDeviceProfile();
        // The level arrives as the panel sends it: a settings record, applied while idle.
        ProfileSettings settings = profile->pending;
        // Starting from a copy of the pending settings leaves the other settings as they are and
        // changes just the level.
        settings.bufferLevel = static_cast<std::int32_t>(options.level);
        driver::StorePendingSettings(*profile, settings);
        // Compares the stored numbers, not the level derived from them. A request of 12 can pass
        // here and still count as level 9 when LevelOf reads it.
        checks.expect(profile->current.bufferLevel == settings.bufferLevel, "the level was applied while idle");
        // The figures and tables read the live profile, so they must be collected before
        // ResetDeviceProfile().
        report["figures"] = Figures(*profile, options, checks);
        report["rateTable"] = RateTableJson(profile->current.rateTable, LevelOf(profile->current));
        report["levelTable"] = LevelTableJson();
        report["firKernels"] = FirKernelsJson();
        report["firKernel"] = engine::BestFirKernel().name;
        // The order matters: the profile is given up first, then the machine shuts down, and only
        // then are the findings read, so that they also cover what the shutdown turns up.
        driver::ResetDeviceProfile();
        machine.shutdown();
        ExpectCleanMachine(machine.verifier().findings(), checks);
    }
    // The report is moved because it is not needed here any more. The checks go along separately,
    // with the findings from the shutdown already in them.
    return EmitReport(std::move(report), checks, options.common.json, &PrintProfileText);
}

}  // namespace

void AddProfileCommand(CLI::App& app, CommandTable& commands) {
    // The options are filled in by the parser after this function has returned, so the lambda
    // shares ownership of them with it until the command runs.
    auto options = std::make_shared<ProfileOptions>();
    CLI::App* cmd = app.add_subcommand("profile", "Show the device profile's tables and its figures for one case");
    // The upper limit also keeps the buffer formula for high rates small: 4000000 x 34 is
    // 136000000, well within 32 bits.
    cmd->add_option("--rate", options->rate, "ASIO and client-side sample rate in Hz")
        ->check(CLI::Range(1u, 4'000'000u));
    // No range check here, unlike the rate and the buffer size: larger values are let through so
    // that the profile's own limiting can be seen in the report.
    cmd->add_option("--level", options->level, "Buffer level 0..9 (a larger value counts as 9)");
    cmd->add_option("--buffer", options->bufferFrames,
                    "ASIO buffer size in frames (default: the size of the rate and level)")
        ->check(CLI::Range(1u, 1u << 24));
    cmd->add_flag("--json", options->common.json, "Print the report as JSON");
    commands.add(cmd, [options] { return Run(*options); });
}

}  // namespace quill::tools
