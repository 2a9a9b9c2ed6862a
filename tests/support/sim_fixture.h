// A simulated machine per test; the test fails if the machine saw a fault of the code
// under test (leaks, uncompleted requests, waits at DISPATCH_LEVEL, stray threads).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>

#include "platform/sim/machine.h"

namespace quill::testing {

class SimTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim::MachineOptions chosen = options();
        if (!needsStrictOrder()) applyStressEnvironment(chosen);
        machine_ = std::make_unique<sim::Machine>(chosen);
    }

    void TearDown() override {
        machine_->shutdown();
        for (const std::string& finding : machine_->verifier().findings())
            ADD_FAILURE() << "simulated machine: " << finding;
        machine_.reset();
    }

    virtual sim::MachineOptions options() const { return {}; }
    // Tests that assert the order in which one processor runs events keep strict mode in
    // stress runs.
    virtual bool needsStrictOrder() const { return false; }

    sim::Machine& machine() { return *machine_; }
    std::uint64_t nowMs() const { return machine_->now() / 10'000; }

private:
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
