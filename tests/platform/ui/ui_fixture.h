// A simulated machine with a desktop, and programs that run on threads of their own
// processes, as a dialog program's main thread does.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/sim/machine.h"
#include "platform/sim/ui/desktop.h"
#include "support/sim_fixture.h"

namespace quill::testing {

class UiTest : public SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        desktop_ = std::make_unique<sim::Desktop>(machine());
    }
    void TearDown() override {
        machine().shutdown();  // ends the waits of programs a failed test left running
        desktop_.reset();
        SimTest::TearDown();
    }

    sim::Desktop& desktop() { return *desktop_; }

    // A program: a new process whose main thread runs body.
    struct Program {
        sim::Process* process = nullptr;
        kernel::Handle thread = 0;
    };
    Program start(const std::string& name, std::function<void()> body) {
        sim::Process& process = machine().createProcess(name, false);
        return {&process, process.startThread(name + " main", std::move(body))};
    }
    // Waits for the program's main thread to return.
    bool join(const Program& program) { return program.process->waitAny({program.thread}, 10'000) == 0; }

private:
    std::unique_ptr<sim::Desktop> desktop_;
};

// The same tests on one processor and on several, where timers, the program's thread and the
// test's thread overlap.
class ParallelUiTest : public UiTest, public ::testing::WithParamInterface<std::uint32_t> {
protected:
    sim::MachineOptions options() const override {
        sim::MachineOptions o;
        o.processors = GetParam();
        o.seed = GetParam() > 1 ? 7 : 0;
        return o;
    }
};

}  // namespace quill::testing
