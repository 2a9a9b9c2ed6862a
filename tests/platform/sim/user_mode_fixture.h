// A simulated machine with one user-mode program; the test's own thread acts for it.
#pragma once

#include <optional>

#include "platform/sim/machine.h"
#include "support/sim_fixture.h"

namespace quill::testing {

class UserModeTest : public SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        process_ = &machine().createProcess(is32Bit() ? "host32" : "host", is32Bit());
        scope_.emplace(*process_);
    }
    void TearDown() override {
        scope_.reset();
        SimTest::TearDown();
    }
    virtual bool is32Bit() const { return false; }
    sim::Process& process() { return *process_; }

private:
    sim::Process* process_ = nullptr;
    std::optional<sim::ProcessScope> scope_;
};

}  // namespace quill::testing
