// A simulated machine per test; the test fails if the machine saw a fault of the code
// under test (leaks, uncompleted requests, waits at DISPATCH_LEVEL, stray threads). A test
// that failed prints the kernel's trace lines, so that it shows what the driver said;
// QUILL_SIM_TRACE=error|warning|info|verbose chooses which lines the machine keeps.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/sim/machine.h"

namespace quill::testing {

class SimTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim::MachineOptions chosen = options();
        if (!needsStrictOrder()) applyStressEnvironment(chosen);
        applyTraceEnvironment(chosen);
        machine_ = std::make_unique<sim::Machine>(chosen);
    }

    void TearDown() override {
        machine_->shutdown();
        for (const std::string& finding : machine_->verifier().findings())
            ADD_FAILURE() << "simulated machine: " << finding;
        if (HasFailure()) printTrace();
        machine_.reset();
    }

    virtual sim::MachineOptions options() const { return {}; }
    // Tests that assert the order in which one processor runs events keep strict mode in
    // stress runs.
    virtual bool needsStrictOrder() const { return false; }

    sim::Machine& machine() { return *machine_; }
    std::uint64_t nowMs() const { return machine_->now() / 10'000; }

private:
    void printTrace() const {
        const std::vector<std::string> lines = machine_->trace().lines();
        std::printf("Kernel trace (%zu lines at %s and above, %llu older ones dropped):\n", lines.size(),
                    kernel::TraceLevelName(machine_->trace().threshold()),
                    static_cast<unsigned long long>(machine_->trace().dropped()));
        for (const std::string& line : lines) std::printf("  %s\n", line.c_str());
        std::fflush(stdout);
    }

    static void applyTraceEnvironment(sim::MachineOptions& chosen) {
        const char* text = std::getenv("QUILL_SIM_TRACE");
        if (text == nullptr) return;
        for (kernel::TraceLevel level : {kernel::TraceLevel::Error, kernel::TraceLevel::Warning,
                                         kernel::TraceLevel::Info, kernel::TraceLevel::Verbose})
            if (std::strcmp(text, kernel::TraceLevelName(level)) == 0) {
                chosen.traceLevel = level;
                return;
            }
        ADD_FAILURE() << "QUILL_SIM_TRACE is not error, warning, info or verbose: " << text;
    }

    // Stress runs: QUILL_SIM_CPUS=N (and QUILL_SIM_SEED) put every test that did not choose
    // its processors onto a machine with N, so completions, ticks and threads overlap.
    static void applyStressEnvironment(sim::MachineOptions& chosen) {
        if (chosen.processors != 1) return;
        if (const std::optional<std::uint64_t> cpus = Number("QUILL_SIM_CPUS"); cpus && *cpus >= 1 && *cpus <= 64)
            chosen.processors = static_cast<std::uint32_t>(*cpus);
        if (const std::optional<std::uint64_t> seed = Number("QUILL_SIM_SEED")) chosen.seed = *seed;
    }
    static std::optional<std::uint64_t> Number(const char* variable) {
        const char* text = std::getenv(variable);
        if (text == nullptr) return std::nullopt;
        char* end = nullptr;
        const unsigned long long value = std::strtoull(text, &end, 10);
        if (end == text || *end != '\0') {
            ADD_FAILURE() << variable << " is not a number: " << text;
            return std::nullopt;
        }
        return value;
    }

    std::unique_ptr<sim::Machine> machine_;
};

}  // namespace quill::testing
