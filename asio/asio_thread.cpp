// The buffer-switch thread: waits on the kernel driver's events and hands each to the driver
// object — a removed device, a notification, a period boundary.
#include "asio/asio_thread.h"

#include "asio/asio_ours.h"
#include "platform/user/events.h"
#include "platform/user/threads.h"

namespace quill::asio::QUILL_ASIO_VARIANT {
namespace {
// Indices of the wait list.
constexpr std::uint32_t kWaitStop = 0;
constexpr std::uint32_t kWaitWake = 1;
constexpr std::uint32_t kWaitFirstSlot = 2;
constexpr std::uint32_t kWaitNotify = 10;
constexpr std::uint32_t kWaitPeriod = 11;
}  // namespace

CAsioTh::CAsioTh(AsioOurs* owner) : CUsrThread(owner) {
    for (int index = 0; index < kSlotCount; ++index) Slot(index).Init(index);
}

CAsioTh::~CAsioTh() {
    for (CDevOne& slot : slots_) slot.FreeBlocks();
}

bool CAsioTh::CreateEvents() {
    for (user::Handle& event : slotEvents_) {
        event = user::CreateEventA(false, false);
        if (event == 0) return false;
    }
    notifyEvent_ = user::CreateEventA(false, false);
    if (notifyEvent_ == 0) return false;
    periodEvent_ = user::CreateEventA(false, false);
    if (periodEvent_ == 0) return false;
    for (int index = 0; index < kSlotCount; ++index)
        waitList_[kWaitFirstSlot + static_cast<std::size_t>(index)] = slotEvents_[static_cast<std::size_t>(index)];
    waitList_[kWaitNotify] = notifyEvent_;
    waitList_[kWaitPeriod] = periodEvent_;
    return true;
}

void CAsioTh::CloseEvents() {
    for (user::Handle* event : {&notifyEvent_, &periodEvent_}) {
        if (*event != 0) user::CloseHandle(*event);
        *event = 0;
    }
    for (user::Handle& event : slotEvents_) {
        if (event != 0) user::CloseHandle(event);
        event = 0;
    }
    waitList_ = {};
}

std::uint32_t CAsioTh::Run() {
    user::SetThreadPriority(user::GetCurrentThread(), user::THREAD_PRIORITY_TIME_CRITICAL);
    for (;;) {
        waitList_[kWaitStop] = stopEvent_;
        waitList_[kWaitWake] = wakeEvent_;
        const std::uint32_t woken =
            user::WaitForAnyObject(static_cast<std::uint32_t>(waitList_.size()), waitList_.data(), user::INFINITE);
        if (woken == user::WAIT_FAILED) return 0;  // a thread that can no longer wait would only spin
        if (woken == kWaitStop) {
            if (OnStop() != 0) return 1;
        } else if (woken >= kWaitFirstSlot && woken < kWaitNotify) {
            RemoveDevice(static_cast<int>(woken - kWaitFirstSlot));
        } else if (woken == kWaitNotify) {
            Owner()->HandleNotification();
        } else if (woken == kWaitPeriod) {
            Owner()->HandlePeriodEvent();
        }
    }
}

void CAsioTh::RemoveDevice(int index) {
    Slot(index).Close(true, true);
    if (primary_.load(std::memory_order_acquire) != index) return;
    for (int other = 0; other < kSlotCount; ++other) {
        if (Slot(other).IsOpen()) {
            primary_.store(other, std::memory_order_release);
            return;
        }
    }
    // No open slot is left: the primary keeps naming the closed slot, whose requests fail.
}

}  // namespace quill::asio::QUILL_ASIO_VARIANT
