#include "tools/quillsim/report.h"

#include <cstdio>

namespace quill::tools {

std::string ProcessorsText(const nlohmann::json& stats) {
    return std::to_string(stats["processors"].get<unsigned>()) + ", at most " +
           std::to_string(stats["peakConcurrentEvents"].get<unsigned>()) + " events at once";
}

int FinishRun(const Checks& checks) {
    for (const std::string& what : checks.failed()) std::fprintf(stderr, "check failed: %s\n", what.c_str());
    return checks.passed() ? 0 : 1;
}

int EmitReport(nlohmann::json report, const Checks& checks, bool json, void (*printText)(const nlohmann::json&)) {
    report["checks"] = checks.toJson();
    if (json)
        std::printf("%s\n", report.dump(2).c_str());
    else
        printText(report);
    return FinishRun(checks);
}

void ExpectCleanMachine(const std::vector<std::string>& findings, Checks& checks) {
    for (const std::string& finding : findings) checks.expect(false, "machine: " + finding);
}

}  // namespace quill::tools
