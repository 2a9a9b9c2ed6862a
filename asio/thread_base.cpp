/*
 * Starts a worker thread, lets it wait for events and ends it in order. Entry reports the start
 * and calls Run, which loops until OnStop returns non-zero or the wait fails.
 */
#include "asio/thread_base.h"

#include <initializer_list>

#include "platform/user/events.h"
#include "platform/user/threads.h"

namespace quill::asio::QUILL_ASIO_VARIANT {

std::uint32_t CThreadBase::Entry(void* self) {
    auto* thread = static_cast<CThreadBase*>(self);
    user::SetEvent(thread->startedEvent_);
    return thread->Run();
}

bool CThreadBase::CreateWorker() {
    if (ThreadHandle() != 0) return true;
    startedEvent_ = user::CreateEventA(false, false);
    if (startedEvent_ == 0) return false;
    const user::Handle thread = user::CreateThread(&CThreadBase::Entry, this, &threadId_);
    thread_.store(thread, std::memory_order_release);
    // Waits only if a thread exists, since nobody else signals the event, which is closed right
    // after.
    if (thread != 0) user::WaitForSingleObject(startedEvent_, user::INFINITE);
    user::CloseHandle(startedEvent_);
    startedEvent_ = 0;
    return thread != 0;
}

void CThreadBase::JoinWorker() {
    const user::Handle thread = ThreadHandle();
    if (thread == 0) return;
    // The worker must not call this itself: it would wait for its own end.
    user::WaitForSingleObject(thread, user::INFINITE);
    user::CloseHandle(thread);
    thread_.store(0, std::memory_order_release);
    threadId_ = 0;
}

std::uint32_t CUsrThread::Run() {
    for (;;) {
        // The tests below depend on this order. Both events reset themselves, so if an override of
        // OnStop returns 0, the signal is used up and StopThread goes on waiting.
        const user::Handle events[] = {stopEvent_, wakeEvent_};
        const std::uint32_t woken = user::WaitForAnyObject(2, events, user::INFINITE);
        if (woken == user::WAIT_OBJECT_0 && OnStop() != 0) return 1;
        if (woken == user::WAIT_OBJECT_0 + 1) OnWake();
        if (woken == user::WAIT_FAILED) return 0;  // a thread that can no longer wait ends
    }
}

bool CUsrThread::StartThread() {
    if (stopEvent_ == 0) stopEvent_ = user::CreateEventA(false, false);
    if (wakeEvent_ == 0) wakeEvent_ = user::CreateEventA(false, false);
    if (stopEvent_ == 0 || wakeEvent_ == 0) {
        // Closes whichever event was created.
        StopThread();
        return false;
    }
    return CreateWorker();
}

void CUsrThread::StopThread() {
    if (stopEvent_ != 0) user::SetEvent(stopEvent_);
    JoinWorker();
    // Closed only after the join, because Run waits on them; zeroing lets StartThread make new
    // ones.
    for (user::Handle* event : {&stopEvent_, &wakeEvent_}) {
        if (*event != 0) user::CloseHandle(*event);
        *event = 0;
    }
}

}  // namespace quill::asio::QUILL_ASIO_VARIANT
