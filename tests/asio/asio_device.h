// A device's ASIO client over a plain stream block (the 104-byte header, then input rings
// 0 and 1 and output rings 0 and 1), without an engine: the test plays the engine and
// calls the nodes as a capture completion does, in the Mixer's order. Free of GoogleTest, so
// that the period clock's fuzz target builds on it too.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "driver/engine/asio/asio_client.h"
#include "platform/kernel/kernel.h"

namespace quill::engine::asio_test {

class AsioDevice {
public:
    static constexpr std::size_t kGuardBytes = 256;
    static constexpr std::uint8_t kGuardByte = 0xA5;

    // Maps the block and starts the client (state 1, clock initialised, registered), as the
    // map and start requests do. B frames per period, R = 64 B, w bytes per sample.
    AsioDevice(AsioHub& hub, std::uint32_t deviceNumber, std::int32_t bufferFrames = 256, std::uint32_t width = 4)
        : hub_(hub) {
        AsioClient& c = client;
        c.hub = &hub;
        c.deviceNumber = deviceNumber;
        c.positionLock.Initialize();
        c.bufferFrames = bufferFrames;
        c.ringFrames = bufferFrames * static_cast<std::int32_t>(kAsioPeriodsPerRing);
        c.sampleWidth = width;
        c.clientSideRate = hub.clientRate();
        ringBytes = static_cast<std::uint32_t>(c.ringFrames) * width;

        const std::size_t blockBytes = kSharedRingHeaderBytes + std::size_t{4} * ringBytes;
        const std::size_t words = (kGuardBytes * 2 + blockBytes) / 8 + 1;
        storage_ = std::make_unique_for_overwrite<std::uint64_t[]>(words);
        std::memset(storage_.get(), kGuardByte, words * 8);
        block = reinterpret_cast<std::uint8_t*>(storage_.get()) + kGuardBytes;
        std::memset(block, 0, blockBytes);
        header = reinterpret_cast<SharedRingHeader*>(block);
        header->headerSize = kSharedRingHeaderBytes;
        header->inRingLength = ringBytes;
        header->outRingLength = ringBytes;
        c.header.Bind(header, ringBytes, ringBytes);

        for (std::uint32_t i = 0; i < kAsioNodes; ++i) {
            const bool input = i < kAsioInputs;
            c.nodes[i].Bind(&c, i == 0, input);
            configured = kernel::NtSuccess(c.nodes[i].Configure(Ring(i), ringBytes, width, 0)) && configured;
        }
        c.record = {&c.state, &c.published, &c.positionLock, &c.snapshot, &c.frameClock, &c.header};

        kernel::SpinLockGuard guard(hub.lockA());
        c.state = kAsioStarted;
        c.InitializeClock();
        hub.Register(deviceNumber, &c.record);
    }
    ~AsioDevice() {
        kernel::SpinLockGuard guard(hub_.lockA());
        hub_.Register(client.deviceNumber, nullptr);
    }
    AsioDevice(const AsioDevice&) = delete;
    AsioDevice& operator=(const AsioDevice&) = delete;

    // Channel ring i: inputs 0 and 1, then outputs 0 and 1.
    std::uint8_t* Ring(std::uint32_t i) { return block + kSharedRingHeaderBytes + std::size_t{i} * ringBytes; }
    AsioChannelNode& Node(std::uint32_t i) { return client.nodes[i]; }

    // One capture completion that started at `startFrame` and delivered `frames` frames:
    // frame notification, capture into the input rings, render from the output rings,
    // then the positions move.
    void Complete(std::uint32_t startFrame, std::uint32_t frames, float captured = 0.25f) {
        Notify(startFrame);
        const std::vector<float> source(frames, captured);
        for (std::uint32_t i = 0; i < kAsioInputs; ++i) Node(i).DeliverCapture(source.data(), frames, sizeof(float));
        rendered.assign(frames, 0.0f);
        renderedAnything = Node(kAsioInputs).RenderSet(rendered.data(), frames);
        Node(kAsioInputs + 1).RenderAdd(rendered.data(), frames);
        for (std::uint32_t i = kAsioInputs; i < kAsioNodes; ++i) Node(i).Advance(frames);
        for (std::uint32_t i = 0; i < kAsioInputs; ++i) Node(i).Advance(frames);
    }

    // Only the frame notification of a completion.
    void Notify(std::uint32_t startFrame) {
        for (std::uint32_t i = kAsioInputs; i < kAsioNodes; ++i) Node(i).FrameNotify(startFrame);
        for (std::uint32_t i = 0; i < kAsioInputs; ++i) Node(i).FrameNotify(startFrame);
    }

    std::int32_t State() {
        kernel::SpinLockGuard guard(hub_.lockA());
        return client.state;
    }
    AsioPosition Published() {
        kernel::SpinLockGuard guard(client.positionLock);
        return client.published;
    }
    std::uint32_t DrvPeriod() const { return header->drvPeriod; }
    std::uint32_t Spare() const { return header->spareWord; }

    bool GuardsIntact() const {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(storage_.get());
        const std::size_t blockEnd = kGuardBytes + kSharedRingHeaderBytes + std::size_t{4} * ringBytes;
        for (std::size_t b = 0; b < kGuardBytes; ++b)
            if (bytes[b] != kGuardByte || bytes[blockEnd + b] != kGuardByte) return false;
        return true;
    }

    AsioClient client;
    bool configured = true;  // every node took its ring
    std::uint32_t ringBytes = 0;
    std::uint8_t* block = nullptr;
    SharedRingHeader* header = nullptr;
    std::vector<float> rendered;
    bool renderedAnything = false;

private:
    AsioHub& hub_;
    std::unique_ptr<std::uint64_t[]> storage_;
};

}  // namespace quill::engine::asio_test
