// ns per stereo output frame of every rate converter at 1 ms blocks, and of established
// resamplers on the same conversions in the same run; and the Mixer's steps for 1 ms of
// streaming. Ratios in docs/performance.md compare figures of one run only.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "driver/engine/conversion_plan.h"
#include "driver/engine/dot_product.h"
#include "driver/engine/mixer.h"
#include "driver/engine/rate_converter.h"
#include "platform/kernel/float_state.h"
#include "platform/sim/machine.h"

#ifdef QUILL_HAVE_SOXR
#include <soxr.h>
#endif
#ifdef QUILL_HAVE_SAMPLERATE
#include <samplerate.h>
#endif
#ifdef QUILL_HAVE_SPEEXDSP
#include <speex/speex_resampler.h>
#endif
#ifdef QUILL_HAVE_ZITA
#include <zita-resampler/resampler.h>
#endif

namespace {

using namespace quill;

// One second holds 997 whole cycles of the 997 Hz test sine, so a replay that wraps exactly at the
// end continues without a jump.
constexpr std::size_t kSeconds = 1;  // input generated per benchmark, replayed in 1 ms blocks

// Returns interleaved stereo: a sine of amplitude 0.5 on the left and its negation on the right.
// At 48000 Hz that is 96000 floats, so callers halve the size to get frames.
std::vector<float> Interleaved(std::uint32_t rate) {
    std::vector<float> v(2 * kSeconds * rate);
    for (std::size_t i = 0; i < v.size() / 2; ++i) {
        v[2 * i] = static_cast<float>(0.5 * std::sin(2 * M_PI * 997.0 * static_cast<double>(i) / rate));
        v[2 * i + 1] = -v[2 * i];
    }
    return v;
}

// The library divides the counter by the elapsed seconds and then inverts it, which leaves time
// per output frame in ns. For example, 1e6 frames in 0.01 s give 1e-3 / 0.01 = 0.1, inverted to 10
// ns.
void Report(benchmark::State& state, double outputFrames) {
    state.counters["ns_per_frame"] =
        benchmark::Counter(outputFrames * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Our converter: the render form for client -> 44100 (1 ms of output per block), the
// capture form for 44100 -> client (1 ms of input per block).
struct OurConverter {
    // Storage for the converter's two stages, indexed by stage. The stages are bound to raw
    // pointers into these vectors, so they must not be resized once the constructor has run.
    std::vector<float> rows[2], left[2], right[2], outLeft, outRight;
    engine::RateConverter converter;

    OurConverter(std::uint32_t from, std::uint32_t to) {
        for (int s = 0; s < 2; ++s) {
            rows[s].assign(engine::kMaxRowCoefficients, 0.0f);
            // Each channel has room for the filter history plus the largest input of one step; the
            // size passed to Bind covers both parts.
            left[s].assign(engine::kHistoryFrames + engine::kMaxClientFramesPerStep, 0.0f);
            right[s].assign(left[s].size(), 0.0f);
            converter.stage(static_cast<std::uint32_t>(s))
                .Bind(rows[s].data(), engine::kMaxRowCoefficients, left[s].data(), right[s].data(),
                      static_cast<std::uint32_t>(left[s].size()));
        }
        converter.Setup(from, to);
        outLeft.assign(engine::kMaxClientFramesPerStep, 0.0f);
        outRight.assign(engine::kMaxClientFramesPerStep, 0.0f);
    }
};

// One row per FIR kernel: the kernel runs as the Mixer runs it, inside an extended-state
// save covering what it needs. A kernel the processor lacks is reported as skipped.
void BM_Quill(benchmark::State& state, const engine::FirKernel* fir) {
    const auto client = static_cast<std::uint32_t>(state.range(0));
    const bool render = state.range(1) != 0;
    // Checked before anything is built or selected, because running a kernel whose instructions
    // the processor lacks would fault.
    if (!engine::FirKernelAvailable(*fir)) {
        state.SkipWithError((std::string("no ") + fir->name + " on this processor").c_str());
        return;
    }
    const std::uint32_t from = render ? client : engine::kDeviceStreamingRate;
    const std::uint32_t to = render ? engine::kDeviceStreamingRate : client;
    OurConverter c(from, to);
    c.converter.SelectKernel(*fir);
    const std::vector<float> in = Interleaved(from);
    const std::size_t inFrames = in.size() / 2;
    std::size_t at = 0;
    double produced = 0;
    std::uint32_t ms = 0;
    kernel::StreamingFloatScope floats;
    for (auto _ : state) {
        // The save and restore stand inside the timed loop, so their cost is part of the figure.
        // If the kernel needs no extended state, or the save fails, the converter is told 0 and
        // nothing is restored.
        kernel::ExtendedState saved;
        const bool save = fir->extendedState != 0 && kernel::NtSuccess(kernel::SaveExtendedState(&saved, fir->extendedState));
        c.converter.UseExtendedState(save ? saved.covers : 0);
        // Counts 1 to 9 and then 0, so every tenth block is the long one: 9 * 44 + 45 = 441 frames
        // per 10 ms, exactly 44100 per second.
        ms = (ms + 1) % 10;
        float *l, *r;
        if (render) {
            const std::uint32_t outputs = 44 + (ms == 0 ? 1 : 0);
            // Rendering fixes the output and asks the converter how much input that takes, so the
            // pull can differ from block to block. At 48000 Hz, 441 outputs span 480 inputs on
            // average.
            const std::uint32_t pulled = c.converter.InputFramesFor(outputs);
            c.converter.PrepareInput(pulled, &l, &r);
            // Restarts before the copy when the block would run past the end, and the unread tail
            // is skipped. With 48000 frames, at = 47990 and a pull of 48 would end at 48038, so
            // the block is read from 0 instead.
            if (at + pulled > inFrames) at = 0;
            for (std::uint32_t i = 0; i < pulled; ++i, ++at) {
                l[i] = in[2 * at];
                r[i] = in[2 * at + 1];
            }
            c.converter.Render(pulled, outputs, c.outLeft.data(), c.outRight.data());
            produced += outputs;
        } else {
            // Capturing fixes the input instead, at 44 or 45 device frames. The number of client
            // frames varies, so the total is built from what Capture returns, and the last
            // argument bounds that to the size of the output vectors.
            const std::uint32_t frames = 44 + (ms == 0 ? 1 : 0);
            c.converter.PrepareInput(frames, &l, &r);
            if (at + frames > inFrames) at = 0;
            for (std::uint32_t i = 0; i < frames; ++i, ++at) {
                l[i] = in[2 * at];
                r[i] = in[2 * at + 1];
            }
            produced += c.converter.Capture(frames, c.outLeft.data(), c.outRight.data(), engine::kMaxClientFramesPerStep);
        }
        // Makes the output buffer observable, so the compiler cannot drop the conversion as unused
        // work.
        benchmark::DoNotOptimize(c.outLeft.data());
        if (save) kernel::RestoreExtendedState(&saved);
    }
    Report(state, produced);
}

// Registers both directions for each client rate except capture at the device rate: with equal
// rates both directions have the same from and to, so the render row already covers that pair.
void OurArguments(benchmark::internal::Benchmark* b) {
    for (std::uint32_t rate : engine::kClientRates)
        for (int render : {1, 0})
            if (!(rate == engine::kDeviceStreamingRate && render == 0)) b->Args({rate, render});
}

// BM_Quill_<kernel>/client:<rate>/render:<0|1>, best kernel first.
const bool kQuillRegistered = [] {
    // Runs during static initialisation, so the rows exist before main looks for them. Each
    // benchmark keeps a pointer to its table entry, not a copy, so the table must outlive the run.
    for (const engine::FirKernel& fir : engine::kFirKernels) {
        benchmark::RegisterBenchmark((std::string("BM_Quill_") + fir.name).c_str(), BM_Quill, &fir)
            ->Apply(OurArguments)
            ->ArgNames({"client", "render"});
    }
    return true;
}();

// The peers: interleaved stereo float, 1 ms of input per block. Each peer is built only when
// it is installed, so the helpers below go unused when none is.
template <typename Process>
void RunPeer(benchmark::State& state, std::uint32_t from, Process process) {
    // Times process(in, frames, out, room), where both counts are in stereo frames and the result
    // is the number of frames produced. The 4096-frame output is ample for one block, which is at
    // most 192 frames at 192000 Hz.
    const std::vector<float> in = Interleaved(from);
    std::vector<float> out(2 * 4096);
    const std::size_t inFrames = in.size() / 2;
    std::size_t at = 0;
    double produced = 0;
    std::uint32_t ms = 0;
    for (auto _ : state) {
        ms = (ms + 1) % 10;
        // Spreads a rate that is not a whole number of frames per ms over ten blocks: 44100 gives
        // 44 frames plus one extra in every tenth block, while 48000 has no remainder and gives 48
        // throughout.
        std::size_t frames = from / 1000 + (ms == 0 ? (from % 1000) / 100 : 0);
        if (at + frames > inFrames) at = 0;
        produced += static_cast<double>(process(&in[2 * at], frames, out.data(), out.size() / 2));
        at += frames;
        benchmark::DoNotOptimize(out.data());
    }
    Report(state, produced);
}

// PeerFrom and PeerTo read the same two arguments and must stay mirror images: {48000, 1} converts
// 48000 to 44100, and {48000, 0} converts 44100 to 48000.
[[maybe_unused]] std::uint32_t PeerFrom(benchmark::State& s) {
    return s.range(1) ? static_cast<std::uint32_t>(s.range(0)) : 44100;
}
[[maybe_unused]] std::uint32_t PeerTo(benchmark::State& s) {
    return s.range(1) ? 44100 : static_cast<std::uint32_t>(s.range(0));
}

// Three client rates in both directions make six rows per peer, named like the BM_Quill rows so
// that they can be paired.
[[maybe_unused]] void PeerArguments(benchmark::internal::Benchmark* b) {
    for (std::uint32_t rate : {48000u, 96000u, 192000u})
        for (int render : {1, 0}) b->Args({rate, render});
}

#ifdef QUILL_HAVE_SOXR
// The resampler is created and deleted outside RunPeer's timed loop, so filter design is not
// measured. Its state carries over from block to block, as in a continuous stream.
void BM_Soxr(benchmark::State& state, unsigned long quality) {
    const auto from = PeerFrom(state), to = PeerTo(state);
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t q = soxr_quality_spec(quality, 0);
    soxr_error_t error = nullptr;
    soxr_t s = soxr_create(from, to, 2, &error, &io, &q, nullptr);
    RunPeer(state, from, [&](const float* in, std::size_t n, float* out, std::size_t room) {
        std::size_t used = 0, made = 0;
        soxr_process(s, in, n, &used, out, room, &made);
        return made;
    });
    soxr_delete(s);
}
BENCHMARK_CAPTURE(BM_Soxr, HQ, SOXR_HQ)->Apply(PeerArguments)->ArgNames({"client", "render"});
BENCHMARK_CAPTURE(BM_Soxr, MQ, SOXR_MQ)->Apply(PeerArguments)->ArgNames({"client", "render"});
#endif

#ifdef QUILL_HAVE_SAMPLERATE
void BM_Samplerate(benchmark::State& state) {
    const auto from = PeerFrom(state), to = PeerTo(state);
    int error = 0;
    SRC_STATE* s = src_new(SRC_SINC_MEDIUM_QUALITY, 2, &error);
    RunPeer(state, from, [&](const float* in, std::size_t n, float* out, std::size_t room) {
        SRC_DATA d{};
        d.data_in = in;
        d.data_out = out;
        d.input_frames = static_cast<long>(n);
        d.output_frames = static_cast<long>(room);
        // The ratio is output over input, so 48000 to 44100 gives 0.91875. The zeroed end_of_input
        // field tells the library that more blocks follow.
        d.src_ratio = static_cast<double>(to) / from;
        src_process(s, &d);
        return static_cast<std::size_t>(d.output_frames_gen);
    });
    src_delete(s);
}
BENCHMARK(BM_Samplerate)->Apply(PeerArguments)->ArgNames({"client", "render"});
#endif

#ifdef QUILL_HAVE_SPEEXDSP
void BM_Speex(benchmark::State& state) {
    const auto from = PeerFrom(state), to = PeerTo(state);
    int error = 0;
    SpeexResamplerState* s = speex_resampler_init(2, from, to, 5, &error);
    RunPeer(state, from, [&](const float* in, std::size_t n, float* out, std::size_t room) {
        // Both lengths work in two directions: they go in as the frames available and the room,
        // and come back as the frames consumed and written per channel.
        spx_uint32_t inLen = static_cast<spx_uint32_t>(n), outLen = static_cast<spx_uint32_t>(room);
        speex_resampler_process_interleaved_float(s, in, &inLen, out, &outLen);
        return static_cast<std::size_t>(outLen);
    });
    speex_resampler_destroy(s);
}
BENCHMARK(BM_Speex)->Apply(PeerArguments)->ArgNames({"client", "render"});
#endif

#ifdef QUILL_HAVE_ZITA
void BM_Zita(benchmark::State& state) {
    const auto from = PeerFrom(state), to = PeerTo(state);
    auto r = std::make_unique<Resampler>();
    r->setup(from, to, 2, 32);
    RunPeer(state, from, [&](const float* in, std::size_t n, float* out, std::size_t room) {
        r->inp_count = static_cast<unsigned>(n);
        r->inp_data = const_cast<float*>(in);
        r->out_count = static_cast<unsigned>(room);
        r->out_data = out;
        r->process();
        // process() counts out_count down as it writes, so the room minus what is left is the
        // number of frames made.
        return room - r->out_count;
    });
}
BENCHMARK(BM_Zita)->Apply(PeerArguments)->ArgNames({"client", "render"});
#endif

// 1 ms of streaming through the Mixer at 48000 Hz: eight capture packets and one render
// step with a stereo client on each side, formats included; ns per device frame.
void BM_MixerStreamingMillisecond(benchmark::State& state) {
    sim::Machine machine;
    engine::Mixer* mixer = nullptr;
    if (!kernel::NtSuccess(engine::Mixer::Create(&mixer))) return state.SkipWithError("no mixer");
    (void)mixer->SetupConverters(static_cast<std::uint32_t>(state.range(0)), engine::kDeviceStreamingRate);
    // The packet buffer holds 6 frames because the split below never yields more, and the transfer
    // holds the long 45-frame block.
    std::vector<std::uint8_t> packet(6 * engine::kDeviceFrameBytes, 0x11), transfer(45 * engine::kDeviceFrameBytes);
    double frames = 0;
    std::uint32_t ms = 0;
    for (auto _ : state) {
        ms = (ms + 1) % 10;
        const std::uint32_t total = 44 + (ms == 0 ? 1 : 0);
        engine::Mixer::CompletionScope scope(*mixer);  // as the completion path opens it
        for (std::uint32_t p = 0, done = 0; p < 8; ++p) {
            // Splits the block into eight packets by differences of a running total, so rounding
            // never loses a frame: 44 gives 5, 6, 5, 6, 5, 6, 5, 6, and 45 gives 5, 6, 5, 6, 6, 5,
            // 6, 6.
            const std::uint32_t n = total * (p + 1) / 8 - done;
            mixer->CaptureStep(packet.data(), n);
            done += n;
        }
        mixer->Advance(mixer->RenderStep(total, transfer.data()), 0);
        frames += total;
    }
    Report(state, frames);
    // Teardown reverses the set-up: the mixer goes before the simulated machine on which it was
    // created.
    engine::Mixer::Destroy(mixer);
    machine.shutdown();
}
BENCHMARK(BM_MixerStreamingMillisecond)->Arg(44100)->Arg(48000)->Arg(192000)->ArgNames({"client"});

}  // namespace

BENCHMARK_MAIN();
