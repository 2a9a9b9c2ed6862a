// The ASIO driver object in a host process on a simulated machine with Quilldrv loaded and
// virtual QZ-7Ks plugged in, with host callbacks that record what the driver does to them.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "asio/asio_ours.h"
#include "driver/driver_fixture.h"
#include "platform/user/shell.h"
#include "platform/user/time.h"

namespace quill::testing {
// One fixture per build under test, so that both builds' tests link into one program.
inline namespace QUILL_ASIO_VARIANT {

using namespace quill::asio;
// The build under test: a source compiled with QUILL_ASIO_BITS=32 tests Quillasio32.
using namespace quill::asio::QUILL_ASIO_VARIANT;

// What the host's callbacks saw.
struct HostRecord {
    std::mutex lock;
    AsioOurs* driver = nullptr;
    sim::Process* process = nullptr;
    std::vector<ASIOLong> indices;          // bufferSwitch indices in order
    std::vector<std::uint64_t> positions;   // getSamplePosition inside each bufferSwitch
    std::vector<std::uint64_t> stamps;      // its time stamps, ns
    std::vector<std::thread::id> threads;   // the thread of each bufferSwitch
    std::vector<std::pair<ASIOLong, ASIOLong>> messages;  // asioMessage selector, value
    ASIOLong supportsReset = 1;             // the answer to kAsioSelectorSupported(kAsioResetRequest)
    std::uint32_t stallMs = 0;              // one bufferSwitch sleeps this long (then it is cleared)
    std::uint32_t aheadAfterStall = 0;      // periods the kernel was ahead when it woke

    std::size_t switches() {
        std::lock_guard<std::mutex> hold(lock);
        return indices.size();
    }
};

inline HostRecord* gHost = nullptr;

inline void OnBufferSwitch(ASIOLong index, ASIOBool) {
    HostRecord& host = *gHost;
    ASIOSamples position{};
    ASIOTimeStamp stamp{};
    host.driver->getSamplePosition(&position, &stamp);
    std::uint32_t stall;
    {
        std::lock_guard<std::mutex> hold(host.lock);
        host.indices.push_back(index);
        host.positions.push_back(std::uint64_t{position.hi} << 32 | position.lo);
        host.stamps.push_back(std::uint64_t{stamp.hi} << 32 | stamp.lo);
        host.threads.push_back(std::this_thread::get_id());
        stall = host.stallMs;
        host.stallMs = 0;
    }
    if (stall == 0) return;
    user::Sleep(stall);
    // How far the kernel's period index ran ahead of the host's meanwhile.
    const SharedRingHeader* header = host.driver->Thread().Slot(0).Header();
    const std::uint32_t ahead = (LoadWord(header->drvPeriod) + 64 - LoadWord(header->hostPeriod)) % 64;
    std::lock_guard<std::mutex> hold(host.lock);
    host.aheadAfterStall = ahead;
}

inline ASIOLong OnAsioMessage(ASIOLong selector, ASIOLong value, void*, double*) {
    HostRecord& host = *gHost;
    std::lock_guard<std::mutex> hold(host.lock);
    host.messages.emplace_back(selector, value);
    if (selector == kAsioSelectorSupported) return value == kAsioResetRequest ? host.supportsReset : 0;
    return 1;
}

// Actions run on the thread that sends a control request, before the kernel driver sees it:
// one per code, once each. What the program's other threads do meanwhile then happens in a
// known order.
class BeforeRequest {
public:
    explicit BeforeRequest(kernel::DriverObject* driver)
        : driver_(driver), original_(driver->majorFunction[kernel::IRP_MJ_DEVICE_CONTROL]) {
        active_ = this;
        driver_->majorFunction[kernel::IRP_MJ_DEVICE_CONTROL] = &Dispatch;
    }
    ~BeforeRequest() {
        driver_->majorFunction[kernel::IRP_MJ_DEVICE_CONTROL] = original_;
        active_ = nullptr;
    }
    BeforeRequest(const BeforeRequest&) = delete;
    BeforeRequest& operator=(const BeforeRequest&) = delete;

    void on(std::uint32_t code, std::function<void()> action) {
        std::lock_guard<std::mutex> hold(lock_);
        actions_[code] = std::move(action);
    }

private:
    static kernel::NtStatus Dispatch(kernel::DeviceObject* device, kernel::Irp* irp) {
        BeforeRequest& self = *active_;
        std::function<void()> action;
        {
            std::lock_guard<std::mutex> hold(self.lock_);
            const auto found = self.actions_.find(irp->parameters.deviceIoControl.ioControlCode);
            if (found != self.actions_.end()) {
                action = std::move(found->second);
                self.actions_.erase(found);
            }
        }
        if (action) action();
        return self.original_(device, irp);
    }

    static inline BeforeRequest* active_ = nullptr;
    kernel::DriverObject* driver_;
    kernel::DispatchRoutine original_;
    std::mutex lock_;
    std::map<std::uint32_t, std::function<void()>> actions_;
};

class AsioObjectTest : public DriverTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        host_ = &machine().createProcess("daw", kIs32BitBuild);
        record_.process = host_;
        gHost = &record_;
    }
    void TearDown() override {
        if (driver_ != nullptr) release();
        gHost = nullptr;
        DriverTest::TearDown();
    }

    // Runs f as a call of the host process.
    template <typename F>
    auto host(F f) {
        sim::ProcessScope scope(*host_);
        return f();
    }
    AsioOurs& create() {
        driver_ = host([] { return new AsioOurs(nullptr); });
        host([&] { return driver_->NonDelegatingAddRef(); });
        record_.driver = driver_;
        return *driver_;
    }
    void release() {
        host([&] { return driver_->NonDelegatingRelease(); });
        driver_ = nullptr;
    }
    // Buffers for every channel of a 2-in/2-out device at the offered size.
    ASIOError createAll(ASIOLong frames = 0) {
        if (frames == 0) {
            ASIOLong minimum, maximum, granularity;
            host([&] { return driver_->getBufferSize(&minimum, &maximum, &frames, &granularity); });
        }
        infos_ = {{ASIOTrue, 0, {}}, {ASIOTrue, 1, {}}, {ASIOFalse, 0, {}}, {ASIOFalse, 1, {}}};
        bufferFrames_ = frames;
        return host([&] { return driver_->createBuffers(infos_.data(), 4, frames, &callbacks_); });
    }
    std::size_t hostHandles() const { return host_->handleCount(); }

    sim::Process* host_ = nullptr;
    AsioOurs* driver_ = nullptr;
    HostRecord record_;
    ASIOCallbacks callbacks_{&OnBufferSwitch, nullptr, &OnAsioMessage, nullptr};
    std::vector<ASIOBufferInfo> infos_;
    ASIOLong bufferFrames_ = 0;
};

}  // namespace QUILL_ASIO_VARIANT
}  // namespace quill::testing
