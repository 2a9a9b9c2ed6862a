// Stand-ins for what surrounds the engine in these tests: streaming machinery that only
// counts, a system-audio side and an ASIO client with settable answers, and channel nodes
// that do nothing.
#pragma once

#include <atomic>

#include "driver/engine/engine_links.h"
#include "driver/engine/stream_engine.h"
#include "tests/driver/driver_fixture.h"

namespace quill::testing {

struct CountingMachinery final : driver::StreamingMachinery {
    std::atomic<int> starts{0}, stops{0}, releases{0};
    bool failStart = false;
    // The machinery bring-up installed; its buffers are released with the device.
    driver::StreamingMachinery* replaced = nullptr;
    kernel::NtStatus StartStreaming(driver::StreamEngine& engine) override {
        ++starts;
        engine.halted = false;  // starting clears the halt
        return failStart ? kernel::STATUS_UNSUCCESSFUL : kernel::STATUS_SUCCESS;
    }
    void StopStreaming(driver::StreamEngine&) override { ++stops; }
    void Release(driver::StreamEngine& engine) override {
        ++releases;
        if (replaced != nullptr) replaced->Release(engine);
    }
};

struct FakeSystemAudio final : driver::SystemAudioSide {
    std::uint32_t active = 0, current = 44100, requested = 0, switches = 0;
    std::uint32_t ActiveStreams() override { return active; }
    bool IsSetUp() override { return true; }
    std::uint32_t CurrentRate() override { return current; }
    void SetRequestedRate(std::uint32_t rate) override { requested = rate; }
    bool SwitchRate(std::uint32_t rate) override {
        ++switches;
        current = rate;
        return true;
    }
};

struct FakeAsioClient final : driver::AsioClientLink {
    bool attached = false;
    std::uint32_t rate = 44100, notifications = 0;
    bool Attached() override { return attached; }
    std::uint32_t Rate() override { return rate; }
    void NotifyRateChanged() override { ++notifications; }
};

struct NullNode final : engine::ChannelNode {
    void DeliverCapture(const float*, std::uint32_t, std::uint32_t) override {}
    bool RenderSet(float*, std::uint32_t) override { return false; }
    void RenderAdd(float*, std::uint32_t) override {}
    void FrameNotify(std::uint32_t) override {}
    void Advance(std::uint32_t) override {}
};

// A stereo render client: two nodes.
struct TestClient {
    NullNode left, right;
    engine::ClientAttachment attachment;
    TestClient() {
        attachment.nodes[engine::kRenderLeft] = &left;
        attachment.nodes[engine::kRenderRight] = &right;
    }
};

// A plugged device whose engine runs with the doubles above.
class EngineTest : public DriverTest {
protected:
    void plugWith(qz7k::DeviceOptions options) {
        plug(0, options);
        ASSERT_NE(context(0), nullptr);
        engine_ = &context(0)->engine;
        machinery_.replaced = engine_->machinery;
        engine_->machinery = &machinery_;
        engine_->systemAudio = &side_;
        engine_->asio = &asio_;
    }
    void TearDown() override {
        // The doubles live in the fixture: the engine must let go of them before unplugging.
        if (engine_ != nullptr) {
            stopMachine();
            engine_ = nullptr;
        }
        DriverTest::TearDown();
    }
    std::uint32_t post(std::uint32_t code, std::uint32_t argument) {
        engine_->engineMutex.Acquire();
        const std::uint32_t result = engine_->PostEngineCommand(code, argument);
        engine_->engineMutex.Release();
        return result;
    }

    driver::StreamEngine* engine_ = nullptr;
    CountingMachinery machinery_;
    FakeSystemAudio side_;
    FakeAsioClient asio_;
};

}  // namespace quill::testing
