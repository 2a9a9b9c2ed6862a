// SystemThread: a kernel worker thread with three wait objects. Event 0 asks the thread to
// end; the standard body runs handler 1, 2 or 3 for wait object 0, 1 or 2 at priority 16.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/kernel/dispatcher.h"
#include "platform/kernel/status.h"
#include "platform/kernel/thread.h"

namespace quill::driver {

inline constexpr std::int32_t kWorkerPriority = 16;  // the lowest real-time priority

class SystemThread {
public:
    // Prepares the three synchronization events (not signalled). Call once before Start.
    void Initialize(const char* name);
    // Fails when the thread already runs.
    [[nodiscard]] kernel::NtStatus Start();
    // Signals the exit request; if the thread runs, waits for its end and drops it.
    void Stop();
    bool Running() const { return running_.load(); }
    kernel::Event& EventAt(int index) { return events_[index]; }

protected:
    ~SystemThread() = default;

    // The thread body; the standard one waits on the three events and dispatches.
    virtual void Body();
    // Handlers of wait objects 0, 1 and 2. Handler 1 returns zero to end the standard loop.
    virtual std::int32_t OnExitRequest() { return 0; }
    virtual void OnEvent1() {}
    virtual void OnEvent2() {}

    // The one-shot body: waits once on two objects and runs the matching handler, then
    // drops the thread and clears the running flag.
    void RunOneShot(kernel::DispatcherObject* first, kernel::DispatcherObject* second);
    virtual void OnOneShotBegin() {}
    virtual void OnOneShotEnd() {}

private:
    static void Entry(void* context);

    std::atomic<bool> running_{false};
    kernel::ThreadObject* thread_ = nullptr;
    kernel::Event events_[3];
    kernel::DispatcherObject* waitObjects_[3] = {};
    const char* name_ = "system thread";
};

}  // namespace quill::driver
