#include "tools/quillsim/kernel_trace.h"

#include <cstdio>
#include <string>
#include <vector>

#include "platform/sim/machine.h"

namespace quill::tools {

namespace {
bool gRequested = false;
std::vector<std::string> gKept;  // the lines of the sessions that have ended, in order
}  // namespace

void AddKernelTraceFlag(CLI::App& app) {
    app.add_flag("--trace", gRequested, "Show the kernel driver's trace lines after the run");
    // An option a command does not know goes to the program, so the flag also works after
    // the command's name.
    app.fallthrough();
}

void RequestKernelTrace() { gRequested = true; }
bool KernelTraceRequested() { return gRequested; }

void KeepKernelTrace(sim::Machine& machine) {
    if (!gRequested) return;
    const std::uint64_t dropped = machine.trace().dropped();
    if (dropped > 0) gKept.push_back("(" + std::to_string(dropped) + " older lines dropped)");
    for (std::string& line : machine.trace().lines()) gKept.push_back(std::move(line));
}

void AttachKernelTrace(nlohmann::json& report) {
    if (!gRequested) return;
    report["kernelTrace"] = gKept;
    gKept.clear();
}

void PrintKernelTrace(const nlohmann::json& report) {
    if (!report.contains("kernelTrace")) return;
    std::printf("Kernel trace:\n");
    for (const nlohmann::json& line : report["kernelTrace"]) std::printf("  %s\n", line.get<std::string>().c_str());
}

}  // namespace quill::tools
