// A simulated Windows machine: clock and scheduler, pool, object namespace, processes,
// I/O manager and registry. One machine exists at a time; the thread that creates it
// takes part in its scheduling until the machine ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/sim/io_manager.h"
#include "platform/sim/modules.h"
#include "platform/sim/objects.h"
#include "platform/sim/pool.h"
#include "platform/sim/registry.h"
#include "platform/sim/scheduler.h"
#include "platform/sim/trace_ring.h"
#include "platform/sim/user_shell.h"
#include "platform/sim/verifier.h"

namespace quill::sim {

struct MachineOptions {
    TimeMode mode = TimeMode::Virtual;
    std::string threadName = "main";  // the creating thread's name in reports
    // Virtual processors. 1 runs one event at a time, only when every thread waits, so runs
    // repeat exactly; more run due events concurrently with each other and with threads.
    std::uint32_t processors = 1;
    std::uint64_t seed = 0;  // with several processors, not 0: varies the order of due events
    // With several processors: a routine running this long (wall clock) is reported as stuck.
    std::chrono::milliseconds stuckProcessorAfter = std::chrono::seconds(10);
    // Kernel trace lines at this level and more severe ones go into the machine's ring.
    kernel::TraceLevel traceLevel = kernel::TraceLevel::Info;
};

class Machine {
public:
    explicit Machine(MachineOptions options = {});
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // The machine the platform functions act on.
    static Machine& Current();
    static Machine* TryCurrent();

    Scheduler& scheduler() { return *scheduler_; }
    Verifier& verifier() { return verifier_; }
    Pool& pool() { return pool_; }
    Registry& registry() { return registry_; }
    ObjectNamespace& names() { return names_; }
    KernelReferences& references() { return references_; }
    IoManager& io() { return *io_; }
    // Library files installed for user-mode programs, and the COM activations they saw.
    Modules& modules() { return modules_; }
    // Programs started and message boxes shown by user-mode programs.
    UserShell& shell() { return shell_; }
    // The newest kernel trace lines.
    TraceRing& trace() { return trace_; }

    Process& systemProcess() { return *system_; }
    Process& createProcess(const std::string& name, bool is32Bit);
    // The process of the calling thread (the system process for system threads).
    Process& currentProcess();

    // Ends the machine: the creating thread stops taking part, remaining waits fail and
    // threads still running are reported. The destructor does it if nobody did.
    void shutdown();

    // The software key of a plug-and-play device, by its physical device object.
    void setDeviceKey(const kernel::DeviceObject* physicalDevice, std::u16string path);
    void clearDeviceKey(const kernel::DeviceObject* physicalDevice);
    bool deviceKey(const kernel::DeviceObject* physicalDevice, std::u16string* path) const;

    std::uint64_t now() const { return scheduler_->now(); }
    bool sleepFor(std::uint64_t units) { return scheduler_->sleepFor(units); }
    bool sleepForMs(std::uint64_t ms) { return scheduler_->sleepFor(ms * 10'000); }

private:
    Verifier verifier_;
    Pool pool_;
    Registry registry_;
    ObjectNamespace names_;
    KernelReferences references_;
    Modules modules_;
    UserShell shell_;
    TraceRing trace_;
    std::unique_ptr<Scheduler> scheduler_;
    std::unique_ptr<IoManager> io_;
    std::vector<std::unique_ptr<Process>> processes_;
    Process* system_ = nullptr;
    bool ended_ = false;
    mutable std::mutex deviceKeysLock_;
    std::map<const kernel::DeviceObject*, std::u16string> deviceKeys_;
};

// Makes the calling thread act for a process (a user-mode call into the kernel). A kill of
// the thread's own process leaves the waits of such a call alone, so that it runs to its end.
class ProcessScope {
public:
    explicit ProcessScope(Process& process);
    ~ProcessScope();
    ProcessScope(const ProcessScope&) = delete;
    ProcessScope& operator=(const ProcessScope&) = delete;

private:
    Process* previous_;
    ThreadRecord* thread_;
};

}  // namespace quill::sim
