// A simulated machine per test; the test fails if the machine saw a fault of the code
// under test (leaks, uncompleted requests, waits at DISPATCH_LEVEL, stray threads).
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "platform/sim/machine.h"

namespace quill::testing {

class SimTest : public ::testing::Test {
protected:
    void SetUp() override { machine_ = std::make_unique<sim::Machine>(options()); }

    void TearDown() override {
        machine_->shutdown();
        for (const std::string& finding : machine_->verifier().findings())
            ADD_FAILURE() << "simulated machine: " << finding;
        machine_.reset();
    }

    virtual sim::MachineOptions options() const { return {}; }

    sim::Machine& machine() { return *machine_; }
    std::uint64_t nowMs() const { return machine_->now() / 10'000; }

private:
    std::unique_ptr<sim::Machine> machine_;
};

}  // namespace quill::testing
