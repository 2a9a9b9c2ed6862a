/*
 * Runs a worker on its own kernel thread and steers it through three events. Start passes the
 * object to Entry, which calls the virtual Body; the standard Body turns the index of the
 * satisfied wait into a handler call. Stop signals event 0 and waits for the thread to end, so the
 * worker must not call it on itself. Initialize comes first because it fills the wait array.
 */
#include "driver/core/system_thread.h"
#include "platform/kernel/contracts.h"

namespace quill::driver {

using namespace kernel;

void SystemThread::Initialize(const char* name) {
    name_ = name;
    running_ = false;
    thread_ = nullptr;
    for (int i = 0; i < 3; ++i) {
        // A synchronization event resets when it releases a waiter, so several Set calls made
        // before the next wait run the handler once.
        events_[i].Initialize(Event::Type::Synchronization, false);
        waitObjects_[i] = &events_[i];
    }
}

void SystemThread::Entry(void* context) { static_cast<SystemThread*>(context)->Body(); }

NtStatus SystemThread::Start() {
    QUILL_IRQL_MAX(kernel::PASSIVE_LEVEL);
    if (running_) return STATUS_UNSUCCESSFUL;
    ThreadObject* thread = nullptr;
    const NtStatus status = CreateSystemThread(&Entry, this, name_, &thread);
    if (!NtSuccess(status)) return status;
    thread_ = thread;
    running_ = true;
    return STATUS_SUCCESS;
}

void SystemThread::Stop() {
    QUILL_IRQL_MAX(kernel::PASSIVE_LEVEL);
    events_[0].Set();
    if (running_ && thread_ != nullptr) {
        WaitForSingleObject(thread_);
        ReleaseThread(thread_);
        thread_ = nullptr;
    }
    running_ = false;
}

void SystemThread::Body() {
    QUILL_IRQL_MAX(kernel::PASSIVE_LEVEL);
    SetCurrentThreadPriority(kWorkerPriority);
    for (;;) {
        const NtStatus status = WaitForAnyObject(3, waitObjects_);
        if (status == STATUS_WAIT_0) {
            // A handler that returns non-zero keeps the loop alive, and a Stop in progress goes on
            // waiting.
            if (OnExitRequest() == 0) return;
        } else if (status == STATUS_WAIT_0 + 1) {
            OnEvent1();
        } else if (status == STATUS_WAIT_0 + 2) {
            OnEvent2();
        } else if (!NtSuccess(status)) {
            return;  // the machine can no longer wait: end rather than spin
        }
    }
}

void SystemThread::RunOneShot(DispatcherObject* first, DispatcherObject* second) {
    OnOneShotBegin();
    DispatcherObject* objects[2] = {first, second};
    const NtStatus status = WaitForAnyObject(2, objects);
    if (status == STATUS_WAIT_0) OnEvent1();
    else if (status == STATUS_WAIT_0 + 1) OnEvent2();
    if (thread_ != nullptr) ReleaseThread(thread_);
    thread_ = nullptr;
    OnOneShotEnd();
    running_ = false;
}

}  // namespace quill::driver
