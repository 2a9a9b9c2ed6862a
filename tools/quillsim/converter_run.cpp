/*
 * Runs stereo buffers through the driver's Mixer in steps sized like the device's transfers. In
 * RunRender the mixer pulls client samples from BufferNodes and the device-format result is
 * decoded to float; in RunCapture device-format packets go in and the nodes collect the client
 * samples. RunConversion chains the two through 44100 Hz. Each run builds its own mixer, links the
 * nodes, steps, and unlinks before the nodes go out of scope. The filter delay stays in the
 * output, which the delay measurement depends on.
 */
#include "tools/quillsim/converter_run.h"

#include <algorithm>
#include <cstring>

#include "driver/engine/channel_node.h"
#include "driver/engine/conversion_plan.h"
#include "driver/engine/mixer.h"
#include "driver/engine/sample_format.h"

namespace quill::tools {
namespace {

using namespace quill::engine;

// A client channel backed by a plain buffer: render reads from a cursor that Advance
// moves (silence past the end), capture appends what it is given.
class BufferNode final : public ChannelNode {
public:
    // The constness of the vector picks the direction: a const buffer makes a render node, a
    // mutable one a capture node. The node does not own the buffer, which must outlive it.
    explicit BufferNode(const std::vector<float>* source) : source_(source) {}
    explicit BufferNode(std::vector<float>* sink) : sink_(sink) {}

    void DeliverCapture(const float* source, std::uint32_t frames, std::uint32_t strideBytes) override {
        const auto* bytes = reinterpret_cast<const unsigned char*>(source);
        for (std::uint32_t i = 0; i < frames; ++i) {
            float x;
            // The stride is in bytes, so samples can sit inside interleaved data: with a stride of
            // 8, frame 3 is read at byte 24.
            std::memcpy(&x, bytes + static_cast<std::size_t>(i) * strideBytes, sizeof x);
            sink_->push_back(x);
        }
    }
    // Overwrites the destination, where RenderAdd sums into it. Neither moves the cursor, so
    // reading again before Advance gives the same samples.
    bool RenderSet(float* destination, std::uint32_t frames) override {
        for (std::uint32_t i = 0; i < frames; ++i)
            destination[i] = cursor_ + i < source_->size() ? (*source_)[cursor_ + i] : 0.0f;
        return true;
    }
    void RenderAdd(float* destination, std::uint32_t frames) override {
        for (std::uint32_t i = 0; i < frames; ++i)
            if (cursor_ + i < source_->size()) destination[i] += (*source_)[cursor_ + i];
    }
    void FrameNotify(std::uint32_t) override {}
    void Advance(std::uint32_t frames) override {
        if (source_ != nullptr) cursor_ += frames;
    }
    std::size_t cursor() const { return cursor_; }

private:
    const std::vector<float>* source_ = nullptr;
    std::vector<float>* sink_ = nullptr;
    std::size_t cursor_ = 0;
};

// Destroys the mixer on every return path. Pass it by pointer, since a copy would destroy the same
// mixer twice.
struct MixerHandle {
    Mixer* mixer = nullptr;
    ~MixerHandle() { Mixer::Destroy(mixer); }
};

// The mixer is stored in the handle before the converters are set up, so the caller's handle still
// releases it when SetupConverters fails.
bool Prepare(MixerHandle* handle, std::uint32_t clientRate, std::string* error) {
    if (!IsClientRate(clientRate)) {
        *error = "rate " + std::to_string(clientRate) + " Hz is not one of the nine client-side rates";
        return false;
    }
    if (!kernel::NtSuccess(Mixer::Create(&handle->mixer))) {
        *error = "cannot allocate the mixer";
        return false;
    }
    if (!kernel::NtSuccess(handle->mixer->SetupConverters(clientRate, kDeviceStreamingRate))) {
        *error = "no converters for " + std::to_string(clientRate) + " Hz";
        return false;
    }
    return true;
}

std::size_t ScaledFrames(std::size_t frames, std::uint32_t from, std::uint32_t to) {
    // Widened before multiplying and rounded down: 52920 frames from 44100 to 384000 Hz give
    // 460800, through a product too large for 32 bits.
    return static_cast<std::size_t>(static_cast<unsigned long long>(frames) * to / from);
}

}  // namespace

// `out` must not be the same object as `in`, because it is cleared before the input is read.
bool RunRender(const StereoSignal& in, StereoSignal* out, std::string* error) {
    MixerHandle handle;
    if (!Prepare(&handle, in.rate, error)) return false;
    BufferNode left(&in.left), right(&in.right);
    ClientAttachment client;
    client.nodes[kRenderLeft] = &left;
    client.nodes[kRenderRight] = &right;
    handle.mixer->Link(client, nullptr);

    // FilterDelay counts input frames, so it is scaled to output frames; 48 frames at 96000 Hz
    // become 22, and the extra frame covers the rounding.
    const std::size_t wanted = ScaledFrames(in.frames(), in.rate, kDeviceStreamingRate) +
                               FilterDelay(in.rate, kDeviceStreamingRate) * kDeviceStreamingRate / in.rate + 1;
    out->rate = kDeviceStreamingRate;
    out->left.clear();
    out->right.clear();
    std::vector<std::uint8_t> transfer;
    std::vector<float> words;
    std::uint32_t accumulator = 0;
    while (out->frames() < wanted) {
        // 1 ms transfers: 44 frames, and 45 whenever the remainder adds up to a frame.
        std::uint32_t frames = kDeviceStreamingRate / 1000;
        // The remainder is 100, so every tenth transfer has 45 frames, making 441 in 10 ms.
        accumulator += kDeviceStreamingRate % 1000;
        if (accumulator >= 1000) {
            accumulator -= 1000;
            ++frames;
        }
        transfer.assign(static_cast<std::size_t>(frames) * kDeviceFrameBytes, 0);
        const std::uint32_t consumed = handle.mixer->RenderStep(frames, transfer.data());
        // The step reports client frames consumed, which differ from `frames` when the rates
        // differ. Without this call the next step would read the same input again.
        handle.mixer->Advance(consumed, 0);
        words.resize(2 * static_cast<std::size_t>(frames));
        DeviceToFloat(transfer.data(), words.size(), words.data());
        for (std::uint32_t i = 0; i < frames; ++i) {
            out->left.push_back(words[2 * i]);
            out->right.push_back(words[2 * i + 1]);
        }
    }
    // The loop stops on a whole transfer, so up to 44 surplus frames are cut.
    out->left.resize(wanted);
    out->right.resize(wanted);
    handle.mixer->Unlink(client);
    return true;
}

bool RunCapture(const StereoSignal& in, std::uint32_t clientRate, StereoSignal* out, std::string* error) {
    if (in.rate != kDeviceStreamingRate) {
        *error = "the capture converter takes 44100 Hz input";
        return false;
    }
    MixerHandle handle;
    if (!Prepare(&handle, clientRate, error)) return false;
    out->rate = clientRate;
    out->left.clear();
    out->right.clear();
    BufferNode left(&out->left), right(&out->right);
    ClientAttachment client;
    client.nodes[kCaptureLeft] = &left;
    client.nodes[kCaptureRight] = &right;
    handle.mixer->Link(client, nullptr);

    // The input plus the converter's delay in silence, so the last input frames come out.
    const std::size_t total = in.frames() + FilterDelay(kDeviceStreamingRate, clientRate) + 1;
    std::vector<std::uint8_t> packet;
    std::uint32_t accumulator = 0;
    for (std::size_t at = 0; at < total;) {
        // One packet per 125 us microframe: 5 frames, and 6 whenever the remainder adds up.
        std::uint32_t frames = kDeviceStreamingRate / 8000;
        // The remainder is 4100, so 80 packets carry 400 + 41 = 441 frames, again exactly 10 ms.
        accumulator += kDeviceStreamingRate % 8000;
        if (accumulator >= 8000) {
            accumulator -= 8000;
            ++frames;
        }
        // Shortens the last packet so that `at` ends exactly on `total`.
        frames = static_cast<std::uint32_t>(std::min<std::size_t>(frames, total - at));
        packet.assign(static_cast<std::size_t>(frames) * kDeviceFrameBytes, 0);
        for (std::uint32_t i = 0; i < frames; ++i, ++at) {
            // Past the input the frame stays zero but `at` still advances, which supplies the
            // trailing silence.
            if (at >= in.frames()) continue;
            // Keeps the upper 24 bits of the sample, as in 0x12345678 to 0x12345600; the unsigned
            // cast lets the mask work on the bit pattern of negative values.
            const std::int32_t l = static_cast<std::int32_t>(static_cast<std::uint32_t>(FloatToInt32(in.left[at])) & 0xFFFFFF00u);
            const std::int32_t r = static_cast<std::int32_t>(static_cast<std::uint32_t>(FloatToInt32(in.right[at])) & 0xFFFFFF00u);
            std::memcpy(&packet[8 * static_cast<std::size_t>(i)], &l, 4);
            std::memcpy(&packet[8 * static_cast<std::size_t>(i) + 4], &r, 4);
        }
        handle.mixer->CaptureStep(packet.data(), frames);
    }
    const std::size_t wanted = ScaledFrames(total, kDeviceStreamingRate, clientRate);
    // Only a surplus is trimmed; a shorter output is not padded.
    if (out->frames() > wanted) {
        out->left.resize(wanted);
        out->right.resize(wanted);
    }
    handle.mixer->Unlink(client);
    return true;
}

// From 48000 to 96000 Hz both stages run and their delays add up. From 44100 to 44100 Hz the input
// is copied without a mixer.
bool RunConversion(const StereoSignal& in, std::uint32_t to, StereoSignal* out, std::string* error) {
    if (!IsClientRate(in.rate) || !IsClientRate(to)) {
        *error = "rates must be among 32000, 44100, 48000, 88200, 96000, 176400, 192000, 352800, 384000 Hz";
        return false;
    }
    StereoSignal device;
    const StereoSignal* atDevice = &in;
    if (in.rate != kDeviceStreamingRate) {
        if (!RunRender(in, &device, error)) return false;
        atDevice = &device;
    }
    if (to == kDeviceStreamingRate) {
        *out = *atDevice;
        return true;
    }
    return RunCapture(*atDevice, to, out, error);
}

}  // namespace quill::tools
