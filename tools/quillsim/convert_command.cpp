/*
 * Runs the driver's rate converters over a WAV file, or measures their quality, from the command
 * line. AddConvertCommand binds the options and registers Run, which validates them, sets up a
 * simulated machine and hands over to RunMeasure or RunFile. Both fill the same JSON report and
 * Checks, and the text output is printed from that report, so it shows the same values as --json.
 * A status of 2 means the work could not be done and ends the command without a report; a missed
 * quality floor or a machine finding is a failed check instead, and the report still appears.
 */
#include "tools/quillsim/convert_command.h"

#include <cstdio>
#include <iostream>
#include <memory>

#include "driver/engine/conversion_plan.h"
#include "driver/engine/filter_table.h"
#include "platform/sim/machine.h"
#include "tools/quillsim/command_table.h"
#include "tools/quillsim/converter_plots.h"
#include "tools/quillsim/converter_quality.h"
#include "tools/quillsim/converter_run.h"
#include "tools/quillsim/report.h"
#include "tools/quillsim/wav_io.h"

namespace quill::tools {
namespace {

using engine::kDeviceStreamingRate;

// A rate of 0 means the option was not given. What replaces it depends on the mode, so the
// defaults are filled in by RunMeasure and RunFile, not here.
struct ConvertOptions {
    CommonOptions common;
    std::uint32_t from = 0;
    std::uint32_t to = 0;
    bool measure = false;
    std::string input;
    std::string output;
    std::string svgDirectory;  // with --measure: plots of each direction
};

// The converters a conversion from -> to passes through, as "from -> to" pairs.
std::vector<std::pair<std::uint32_t, std::uint32_t>> Directions(std::uint32_t from, std::uint32_t to) {
    // Conversions go through the device's streaming rate, so 48000 -> 96000 gives two pairs, one
    // into that rate and one out of it. With one end already at the device rate a single pair
    // remains, and with both ends there the identity pair keeps the list from being empty.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> d;
    if (from == kDeviceStreamingRate && to == kDeviceStreamingRate) d.emplace_back(from, to);
    if (from != kDeviceStreamingRate) d.emplace_back(from, kDeviceStreamingRate);
    if (to != kDeviceStreamingRate) d.emplace_back(kDeviceStreamingRate, to);
    return d;
}

// Looks up the plan for one direction and lists its filter stages in order. The step is fromRate *
// phases / toRate in whole numbers: 48000 -> 44100 with 147 phases would give 160. The product is
// taken in 64 bits because at 384000 Hz it passes 32 bits from 11185 phases on.
nlohmann::json DescribeStages(std::uint32_t from, std::uint32_t to) {
    engine::ConversionPlan plan;
    engine::LookupConversion(from, to, &plan);
    nlohmann::json stages = nlohmann::json::array();
    for (std::uint32_t s = 0; s < plan.stageCount; ++s) {
        const auto& st = plan.stages[s];
        const engine::FilterSpec& f = engine::Filter(st.filter);
        stages.push_back({{"from", st.fromRate},
                          {"to", st.toRate},
                          {"phases", f.phases},
                          {"taps", f.taps},
                          {"step", static_cast<std::uint64_t>(st.fromRate) * static_cast<std::uint64_t>(f.phases) / st.toRate}});
    }
    return {{"from", from}, {"to", to}, {"stages", stages}, {"filterDelay", engine::FilterDelay(from, to)}};
}

// Prints one row per measured direction, taking each value from the report. Passband and rejection
// are first joined with their frequencies into small buffers, so that each pair can be padded as
// one column.
void PrintMeasurements(const nlohmann::json& report) {
    std::printf("%-17s %-8s %9s %14s %18s %9s %8s\n", "conversion", "dir", "THD+N dB", "passband dB", "rejection dB",
                "delay", "FilterDelay");
    for (const auto& m : report["measurements"]) {
        char pair[32], passband[32], rejection[32];
        std::snprintf(pair, sizeof pair, "%u -> %u", m["from"].get<unsigned>(), m["to"].get<unsigned>());
        std::snprintf(passband, sizeof passband, "%.3f @%.0f", m["passbandDb"].get<double>(), m["passbandHz"].get<double>());
        // Test for null before reading: get<double>() throws on a JSON null, so a direction
        // without a rejection figure is shown as a dash.
        if (m["rejectionDb"].is_null())
            std::snprintf(rejection, sizeof rejection, "-");
        else
            std::snprintf(rejection, sizeof rejection, "%.1f @%.0f", m["rejectionDb"].get<double>(),
                          m["rejectionAtHz"].get<double>());
        std::printf("%-17s %-8s %9.1f %14s %18s %9.2f %8u\n", pair, m["direction"].get<std::string>().c_str(),
                    m["thdNDb"].get<double>(), passband, rejection, m["delayFrames"].get<double>(),
                    m["filterDelay"].get<unsigned>());
    }
}

// Measures each direction in turn and returns 2 at the first one that cannot be measured or
// plotted, leaving the rest undone. A direction that misses its floors is different: each miss
// becomes a failed check and the loop goes on, so one run shows them all.
int RunMeasure(const ConvertOptions& o, Checks& checks, nlohmann::json& report) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> directions;
    if (o.from == 0 && o.to == 0) {
        for (std::uint32_t rate : engine::kClientRates) {
            // The device rate is its own counterpart, so it is measured once; the other rates are
            // measured into the device rate and out of it.
            if (rate == kDeviceStreamingRate) {
                directions.emplace_back(rate, rate);
                continue;
            }
            directions.emplace_back(rate, kDeviceStreamingRate);
            directions.emplace_back(kDeviceStreamingRate, rate);
        }
    } else {
        // One given rate is paired with the device rate, so --from 48000 alone measures 48000 to
        // the device rate only. Giving both ends may still yield two directions.
        directions = Directions(o.from != 0 ? o.from : kDeviceStreamingRate, o.to != 0 ? o.to : kDeviceStreamingRate);
    }
    report["measurements"] = nlohmann::json::array();
    for (const auto& [from, to] : directions) {
        ConverterQuality q;
        std::string error;
        if (!MeasureConverter(from, to, &q, &error)) {
            std::fprintf(stderr, "quillsim convert: %s\n", error.c_str());
            return 2;
        }
        report["measurements"].push_back(ToJson(q));
        if (!o.svgDirectory.empty() && !WriteConverterPlots(q, o.svgDirectory, &error)) {
            std::fprintf(stderr, "quillsim convert: %s\n", error.c_str());
            return 2;
        }
        for (const std::string& missed : CheckFloors(q)) checks.expect(false, missed);
    }
    return 0;
}

// Converts the whole file in memory, writes it and then records which converters the rates imply.
// Read, conversion and write errors return 2.
int RunFile(const ConvertOptions& o, Checks& checks, nlohmann::json& report) {
    StereoSignal in, out;
    std::string error;
    if (!ReadWavFile(o.input, &in, &error)) {
        std::fprintf(stderr, "quillsim convert: %s\n", error.c_str());
        return 2;
    }
    const std::uint32_t from = o.from != 0 ? o.from : in.rate;
    const std::uint32_t to = o.to != 0 ? o.to : kDeviceStreamingRate;
    // --from does not reinterpret or resample the input; it only asserts the file's rate, and a
    // mismatch stops the run before anything is written.
    if (from != in.rate) {
        std::fprintf(stderr, "quillsim convert: %s is at %u Hz, not the --from rate %u Hz\n", o.input.c_str(), in.rate, from);
        return 2;
    }
    // The || matters here: the output file is not written when the conversion fails.
    if (!RunConversion(in, to, &out, &error) || !WriteWavFile(o.output, out, &error)) {
        std::fprintf(stderr, "quillsim convert: %s\n", error.c_str());
        return 2;
    }
    nlohmann::json converters = nlohmann::json::array();
    for (const auto& [a, b] : Directions(from, to)) converters.push_back(DescribeStages(a, b));
    report["input"] = {{"path", o.input}, {"rate", in.rate}, {"frames", in.frames()}};
    report["output"] = {{"path", o.output}, {"rate", out.rate}, {"frames", out.frames()}};
    report["converters"] = converters;
    // An empty input may give an empty output; only frames that went in with none coming out count
    // as a failure.
    checks.expect(out.frames() > 0 || in.frames() == 0, "the conversion produced frames");
    return 0;
}

int Run(const ConvertOptions& o) {
    // 0 passes as "not given"; other values must be client rates, and they are checked before any
    // machine or file is touched.
    if ((o.from != 0 && !engine::IsClientRate(o.from)) || (o.to != 0 && !engine::IsClientRate(o.to))) {
        std::fprintf(stderr, "quillsim convert: rates must be among 32000, 44100, 48000, 88200, 96000, 176400, "
                             "192000, 352800 and 384000 Hz\n");
        return 2;
    }
    // The two paths are not marked as required on the command line because --measure needs
    // neither, so their presence is checked here.
    if (!o.measure && (o.input.empty() || o.output.empty())) {
        std::fprintf(stderr, "quillsim convert: give IN.wav and OUT.wav, or --measure\n");
        return 2;
    }
    Checks checks;
    nlohmann::json report;
    int status = 0;
    {
        sim::Machine machine({sim::TimeMode::Virtual, "quillsim"});
        status = o.measure ? RunMeasure(o, checks, report) : RunFile(o, checks, report);
        // The findings are read after shutdown, so they include whatever the verifier reports
        // while the machine goes down, and while the machine still exists, because its verifier
        // goes with it at the end of this block.
        machine.shutdown();
        for (const std::string& finding : machine.verifier().findings()) checks.expect(false, "machine: " + finding);
    }
    // Nothing has been written to standard output yet, so a script reading --json gets no partial
    // report after an error.
    if (status != 0) return status;
    // Added only now, so that the JSON holds the machine findings along with the conversion's own
    // checks.
    report["checks"] = checks.toJson();
    if (o.common.json) {
        std::cout << report.dump(2) << '\n';
    } else if (o.measure) {
        PrintMeasurements(report);
        std::printf("Checks: %s\n", checks.passed() ? "passed" : "FAILED");
    } else {
        std::printf("%s (%u Hz, %zu frames) -> %s (%u Hz, %zu frames)\n", o.input.c_str(),
                    report["input"]["rate"].get<unsigned>(), report["input"]["frames"].get<std::size_t>(),
                    o.output.c_str(), report["output"]["rate"].get<unsigned>(),
                    report["output"]["frames"].get<std::size_t>());
        // Only RunFile sets "converters", so this must stay in the branch without --measure. Each
        // entry is one direction from Directions, followed by its stages in brackets.
        for (const auto& c : report["converters"]) {
            std::printf("  %u -> %u Hz, delay %u input frames:", c["from"].get<unsigned>(), c["to"].get<unsigned>(),
                        c["filterDelay"].get<unsigned>());
            for (const auto& s : c["stages"])
                std::printf(" [%u -> %u L %d N %d step %llu]", s["from"].get<unsigned>(), s["to"].get<unsigned>(),
                            s["phases"].get<int>(), s["taps"].get<int>(), s["step"].get<unsigned long long>());
            std::printf("\n");
        }
        std::printf("Checks: %s\n", checks.passed() ? "passed" : "FAILED");
    }
    return FinishRun(checks);
}

}  // namespace

// Parsing happens after this function has returned, and CLI11 writes into the bound fields by
// reference. The options therefore live in a shared_ptr that the registered runner holds a copy
// of; a local struct would leave those references dangling.
void AddConvertCommand(CLI::App& app, CommandTable& commands) {
    auto options = std::make_shared<ConvertOptions>();
    CLI::App* cmd = app.add_subcommand("convert", "Run the driver's rate converters over a WAV file, or measure them");
    cmd->add_option("--from", options->from, "Input rate in Hz (default: the file's rate; with --measure: 44100)");
    cmd->add_option("--to", options->to, "Output rate in Hz (default 44100)");
    cmd->add_flag("--measure", options->measure,
                  "Measure THD+N, passband, rejection and delay per direction (every rate when no rate is given)");
    cmd->add_option("--svg", options->svgDirectory,
                    "With --measure: write each direction's magnitude response and tone spectrum as SVG into DIR");
    // Names without dashes are positional in CLI11, so the input path comes before the output
    // path.
    cmd->add_option("input", options->input, "Input WAV file");
    cmd->add_option("output", options->output, "Output WAV file (32-bit float)");
    cmd->add_flag("--json", options->common.json, "Print the report as JSON");
    commands.add(cmd, [options] { return Run(*options); });
}

}  // namespace quill::tools
