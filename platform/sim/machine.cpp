/*
 * Sets up and tears down the one simulated machine, and answers which machine and which process a
 * platform call acts on. The constructor claims the global pointer, and the destructor gives it up
 * as its last step. The current process is the calling thread's override, which ProcessScope sets
 * and restores, then the process in the thread's scheduler record, then System.
 */
#include "platform/sim/machine.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace quill::sim {

namespace {
std::atomic<Machine*> gCurrent{nullptr};
thread_local Process* tlsProcessOverride = nullptr;
}  // namespace

Machine::Machine(MachineOptions options)
    : pool_(verifier_),
      trace_(options.traceLevel),
      scheduler_(std::make_unique<Scheduler>(options.mode, options.processors, options.seed,
                                               options.stuckProcessorAfter)) {
    Machine* expected = nullptr;
    // The compare-and-exchange makes claiming the slot one step, so of two threads building
    // machines at once only one wins and the other aborts.
    if (!gCurrent.compare_exchange_strong(expected, this)) {
        std::fprintf(stderr, "quill sim: only one machine may exist at a time\n");
        std::abort();
    }
    scheduler_->setFaultSink([this](const std::string& fault) { verifier_.report(fault); });
    // System must exist before the creating thread is adopted into it below. The vector holds
    // pointers, so system_ and the references createProcess returns stay valid as it grows.
    processes_.push_back(std::make_unique<Process>(*this, "System", false, true));
    system_ = processes_.back().get();
    io_ = std::make_unique<IoManager>(*this);
    scheduler_->adoptCurrentThread(options.threadName, system_);
}

void Machine::shutdown() {
    // After an explicit shutdown the destructor's call ends here, so no thread is reported twice.
    if (ended_) return;
    ended_ = true;
    for (const std::string& name : scheduler_->shutdown())
        verifier_.report("thread '" + name + "' was still running when the machine ended");
}

Machine::~Machine() {
    shutdown();
    scheduler_->releaseCurrentThread();
    // The I/O manager goes before the scheduler, and gCurrent is cleared after both, so Current()
    // still finds the machine during their teardown.
    io_.reset();
    scheduler_.reset();
    gCurrent.store(nullptr);
}

Machine& Machine::Current() {
    Machine* machine = gCurrent.load();
    if (machine == nullptr) {
        std::fprintf(stderr, "quill sim: platform call without a machine\n");
        std::abort();
    }
    return *machine;
}

Machine* Machine::TryCurrent() { return gCurrent.load(); }

Process& Machine::createProcess(const std::string& name, bool is32Bit) {
    processes_.push_back(std::make_unique<Process>(*this, name, is32Bit, false));
    return *processes_.back();
}

Process& Machine::currentProcess() {
    if (tlsProcessOverride != nullptr) return *tlsProcessOverride;
    ThreadRecord* t = scheduler_->current();
    return t->process != nullptr ? *t->process : *system_;
}

void Machine::setDeviceKey(const kernel::DeviceObject* physicalDevice, std::u16string path) {
    std::lock_guard<std::mutex> guard(deviceKeysLock_);
    deviceKeys_[physicalDevice] = std::move(path);
}

void Machine::clearDeviceKey(const kernel::DeviceObject* physicalDevice) {
    std::lock_guard<std::mutex> guard(deviceKeysLock_);
    deviceKeys_.erase(physicalDevice);
}

bool Machine::deviceKey(const kernel::DeviceObject* physicalDevice, std::u16string* path) const {
    std::lock_guard<std::mutex> guard(deviceKeysLock_);
    auto it = deviceKeys_.find(physicalDevice);
    if (it == deviceKeys_.end()) return false;
    *path = it->second;
    return true;
}

ProcessScope::ProcessScope(Process& process)
    : previous_(tlsProcessOverride), thread_(Machine::Current().scheduler().current()) {
    // Scopes nest: each keeps the override it found and puts it back, so they must end in reverse
    // order on the same thread.
    tlsProcessOverride = &process;
    ++thread_->kernelCalls;
}

ProcessScope::~ProcessScope() {
    --thread_->kernelCalls;
    tlsProcessOverride = previous_;
}

}  // namespace quill::sim
