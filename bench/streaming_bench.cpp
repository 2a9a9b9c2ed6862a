// The cost of one capture completion, all steps included (SyncState check, frame
// notification, break scan, capture step, render step into the next playback transfer,
// position advance, both resubmissions), with one stereo client, measured through the whole
// simulated stack at level 0 (1 ms transfers). Its peer, measured in the same run, is the
// Mixer work alone for the same 1 ms transfer: the ratio is what the machinery and the
// simulated bus add around the conversions.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "driver/core/device_context.h"
#include "driver/core/driver_entry.h"
#include "driver/engine/device_profile.h"
#include "driver/engine/iso_streaming.h"
#include "driver/engine/sample_format.h"
#include "driver/engine/wave_stream_node.h"
#include "platform/sim/machine.h"
#include "platform/sim/pnp/pnp_manager.h"
#include "platform/sim/usb/host_controller.h"
#include "sim/clients/diagnostic_client.h"
#include "sim/qz7k/virtual_qz7k.h"

namespace quill {
namespace {

void BM_CaptureCompletion(benchmark::State& state) {
    const auto rate = static_cast<std::uint32_t>(state.range(0));
    sim::Machine machine;
    auto controller = std::make_unique<sim::usb::HostController>(machine);
    auto pnp = std::make_unique<sim::pnp::PnpManager>(machine, *controller);
    kernel::NtStatus status;
    kernel::DriverObject* driver = machine.io().loadDriver(u"Quilldrv", &driver::DriverEntry, &status);
    pnp->plug(0, std::make_shared<qz7k::VirtualQz7k>(), driver);
    kernel::DeviceObject* pdo = pnp->node(0).pdo;
    driver::DeviceContext* context = driver::RecordOf(pdo->attachedDevice)->context;
    driver::DeviceProfile& profile = *driver::CurrentDeviceProfile();
    ProfileSettings settings = profile.pending;
    settings.bufferLevel = 0;  // 1 ms transfers
    driver::StorePendingSettings(profile, settings);

    clients::DiagnosticOptions options;
    options.rate = rate;
    clients::DiagnosticClient client(options);
    if (!kernel::NtSuccess(context->engine.Attach(client.attachment(), rate))) state.SkipWithError("attach failed");
    machine.sleepForMs(100);  // past start-up
    const auto& counters = static_cast<driver::IsoStreaming*>(context->engine.machinery)->counters();
    const std::uint64_t before = counters.captureCompletions.load();
    for (auto _ : state) machine.sleepForMs(100);
    const auto completions = static_cast<double>(counters.captureCompletions.load() - before);
    state.counters["completion"] = benchmark::Counter(completions, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    context->engine.Detach(client.attachment());
    pnp.reset();
    controller.reset();
    machine.io().unloadDriver(driver);
    machine.shutdown();
}
BENCHMARK(BM_CaptureCompletion)->Arg(48000)->Arg(192000)->ArgNames({"client"})->Unit(benchmark::kMillisecond)->UseRealTime();

// The peer: one 1 ms transfer's capture step (its packets in one run) and render step with
// the same client, nothing else.
void BM_MixerStepsOfOneTransfer(benchmark::State& state) {
    const auto rate = static_cast<std::uint32_t>(state.range(0));
    sim::Machine machine;
    engine::Mixer* mixer = nullptr;
    if (!kernel::NtSuccess(engine::Mixer::Create(&mixer))) return state.SkipWithError("no mixer");
    (void)mixer->SetupConverters(rate, engine::kDeviceStreamingRate);  // every client rate has its filters
    clients::DiagnosticOptions options;
    options.rate = rate;
    clients::DiagnosticClient client(options);
    bool first = false;
    mixer->Link(client.attachment(), &first);
    std::vector<std::uint8_t> packet(45 * engine::kDeviceFrameBytes, 0x11), transfer(45 * engine::kDeviceFrameBytes);
    std::uint32_t ms = 0;
    double transfers = 0;
    for (auto _ : state) {
        ms = (ms + 1) % 10;
        const std::uint32_t frames = 44 + (ms == 0 ? 1 : 0);
        mixer->FrameNotify(ms);
        const std::uint32_t delivered = mixer->CaptureStep(packet.data(), frames);
        mixer->Advance(mixer->RenderStep(frames, transfer.data()), delivered);
        transfers += 1;
    }
    state.counters["completion"] = benchmark::Counter(transfers, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    mixer->Unlink(client.attachment());
    engine::Mixer::Destroy(mixer);
    machine.shutdown();
}
BENCHMARK(BM_MixerStepsOfOneTransfer)->Arg(48000)->Arg(192000)->ArgNames({"client"})->UseRealTime();

// The Mixer steps of one completion with one 16-bit stereo kernel wave stream rendering and
// one capturing (client formats included): frame notification, the capture step of the
// transfer's 44 or 45 frames, the render step of the next playback transfer, the advance.
// The steps run inside one Mixer::CompletionScope, as on the completion path. One iteration
// is 1 ms of audio, so the time per iteration reads as us per ms.
class BenchStream final : public engine::WaveStreamLink {
public:
    explicit BenchStream(bool isCapture) {
        capture = isCapture;
        running = true;
    }
    void NotifyPort() override {}
};

void BM_MixerStepsOfOneMillisecond(benchmark::State& state) {
    const auto rate = static_cast<std::uint32_t>(state.range(0));
    sim::Machine machine;
    engine::Mixer* mixer = nullptr;
    if (!kernel::NtSuccess(engine::Mixer::Create(&mixer))) return state.SkipWithError("no mixer");
    (void)mixer->SetupConverters(rate, engine::kDeviceStreamingRate);  // every client rate has its filters
    constexpr std::uint32_t kFrameBytes = 4;  // 16-bit stereo
    const std::uint32_t ringBytes = rate / 100 * kFrameBytes;  // 10 ms
    std::vector<std::uint8_t> renderRing(ringBytes), captureRing(ringBytes);
    for (std::size_t i = 0; i < renderRing.size(); ++i) renderRing[i] = static_cast<std::uint8_t>(i * 37);
    BenchStream render(false), capture(true);
    engine::WaveStreamNode nodes[engine::kMixerListCount];
    engine::ClientAttachment attachment;
    for (std::uint32_t list = 0; list < engine::kMixerListCount; ++list) {
        const bool isCapture = list == engine::kCaptureLeft || list == engine::kCaptureRight;
        const std::uint32_t channel = list == engine::kRenderLeft || list == engine::kCaptureLeft ? 0 : 1;
        if (!kernel::NtSuccess(nodes[list].Configure(isCapture ? &capture : &render, channel == 0,
                                                     isCapture ? captureRing.data() : renderRing.data(), ringBytes,
                                                     kFrameBytes, channel, 2, 16))) {
            state.SkipWithError("a stream node refused its ring");
            engine::Mixer::Destroy(mixer);
            machine.shutdown();
            return;
        }
        attachment.nodes[list] = &nodes[list];
    }
    bool first = false;
    mixer->Link(attachment, &first);
    std::vector<std::uint8_t> packet(45 * engine::kDeviceFrameBytes), transfer(45 * engine::kDeviceFrameBytes);
    for (std::size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<std::uint8_t>(i * 53);
    std::uint32_t ms = 0;
    for (auto _ : state) {
        ms = (ms + 1) % 10;
        const std::uint32_t frames = 44 + (ms == 0 ? 1 : 0);
        engine::Mixer::CompletionScope scope(*mixer);
        mixer->FrameNotify(ms);
        const std::uint32_t delivered = mixer->CaptureStep(packet.data(), frames);
        mixer->Advance(mixer->RenderStep(frames, transfer.data()), delivered);
    }
    // Seconds of processor time per millisecond of audio ("2.1u" reads 2.1 us per ms).
    state.counters["per_ms"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    mixer->Unlink(attachment);
    engine::Mixer::Destroy(mixer);
    machine.shutdown();
}
BENCHMARK(BM_MixerStepsOfOneMillisecond)->Arg(44100)->Arg(48000)->Arg(192000)->ArgNames({"client"})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quill

BENCHMARK_MAIN();
