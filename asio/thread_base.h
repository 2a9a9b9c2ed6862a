// The driver's worker-thread classes: CThreadBase starts a thread that runs the object's Run,
// CUsrThread adds the stop event, a spare wake event and the owner it works for.
#pragma once

#include <atomic>
#include <cstdint>

#include "asio/build_variant.h"
#include "platform/user/handle.h"

namespace quill::asio::QUILL_ASIO_VARIANT {

class AsioOurs;

class CThreadBase {
public:
    virtual ~CThreadBase() = default;
    // The thread body.
    virtual std::uint32_t Run() = 0;

    user::Handle ThreadHandle() const { return thread_.load(std::memory_order_acquire); }

protected:
    // Starts the thread and waits until it runs; true when it exists (also if it already did).
    bool CreateWorker();
    // Waits for the thread to end and forgets it.
    void JoinWorker();

private:
    static std::uint32_t Entry(void* self);

    std::atomic<user::Handle> thread_{0};
    std::uint32_t threadId_ = 0;
    user::Handle startedEvent_ = 0;
};

class CUsrThread : public CThreadBase {
public:
    explicit CUsrThread(AsioOurs* owner) : owner_(owner) {}

    std::uint32_t Run() override;
    // stopEvent woke the thread; non-zero ends it.
    virtual std::int32_t OnStop() { return 1; }
    // The spare event woke the thread.
    virtual std::int32_t OnWake() { return 1; }

    // Creates the two events if needed and starts the thread; false when either fails.
    bool StartThread();
    // Signals stopEvent, waits for the thread and closes the two events.
    void StopThread();

protected:
    AsioOurs* Owner() const { return owner_; }
    user::Handle stopEvent_ = 0;
    user::Handle wakeEvent_ = 0;

private:
    AsioOurs* owner_;
};

}  // namespace quill::asio::QUILL_ASIO_VARIANT
