// Mixer: a device's client channel lists, its two rate converters and their buffers. The
// capture step turns a device packet into client-rate frames for every capture node; the
// render step mixes the render nodes and turns the sum into a playback transfer. Both run
// at dispatch level on the completion path: no allocation, only the Mixer's spin lock,
// floating point with exceptions masked and denormals flushed. Converter set-up and reset
// run at passive level and do their heavy work without the spin lock.
#pragma once

#include <cstdint>

#include "driver/engine/channel_node.h"
#include "driver/engine/rate_converter.h"
#include "platform/kernel/float_state.h"
#include "platform/kernel/locks.h"
#include "platform/kernel/status.h"

namespace quill::engine {

enum MixerList : std::uint32_t {
    kRenderLeft,    // render, device channel 0
    kRenderRight,   // render, device channel 1
    kCaptureLeft,   // capture, device channel 0
    kCaptureRight,  // capture, device channel 1
    kMixerListCount,
};

// One client's nodes, one entry per list (null where the client has no channel).
struct ClientAttachment {
    bool attached = false;
    ChannelNode* nodes[kMixerListCount] = {};
};

// Largest step the buffers hold: device frames per render step (a render step asking for
// more renders this many and fills the rest with silence) and per capture chunk (a longer
// packet is converted in chunks).
inline constexpr std::uint32_t kMaxDeviceFramesPerStep = 4096;
// Client-side frames those device frames become at the highest rate, with room to spare.
inline constexpr std::uint32_t kMaxClientFramesPerStep =
    static_cast<std::uint32_t>(static_cast<std::uint64_t>(kMaxDeviceFramesPerStep) * 384000 / kDeviceStreamingRate) + 64;
// The intermediate rate of a two-stage path is at most 96000 Hz.
inline constexpr std::uint32_t kMaxMiddleFramesPerStep =
    static_cast<std::uint32_t>(static_cast<std::uint64_t>(kMaxDeviceFramesPerStep) * 96000 / kDeviceStreamingRate) + 64;
inline constexpr std::uint32_t kMaxRowCoefficients = 20480;  // L x 2K of the largest filter

class Mixer {
public:
    // Allocates and initialises a Mixer from non-paged pool (untagged); identity converters
    // at 44100 Hz until SetupConverters. PASSIVE_LEVEL.
    [[nodiscard]] static kernel::NtStatus Create(Mixer** mixer);
    static void Destroy(Mixer* mixer);

    // Around the steps of one capture completion (frame notification, capture steps, render
    // step, advance): one streaming floating-point mode and one extended-state save for all
    // of them instead of one per step. The steps find it open and skip their own; called
    // alone they still set and save for themselves. The mode and the save belong to the
    // opening thread: open it only on the path that is the steps' sole caller meanwhile (the
    // capture completion, serialised by the stream lock), and run the steps at the level it
    // was opened at (up to DISPATCH_LEVEL).
    class CompletionScope {
    public:
        explicit CompletionScope(Mixer& mixer);
        ~CompletionScope();
        CompletionScope(const CompletionScope&) = delete;
        CompletionScope& operator=(const CompletionScope&) = delete;

    private:
        Mixer& mixer_;
        kernel::FloatControl floats_;
        kernel::ExtendedState saved_;
        bool opened_ = false;  // this scope is the outermost one
        bool savedOk_ = false;
    };

    // Appends each of the attachment's nodes at the tail of its list and marks it attached;
    // false when it already was. *firstClient tells whether no node was linked before.
    bool Link(ClientAttachment& attachment, bool* firstClient);
    // Removes the attachment's nodes (if attached); returns the nodes left in all lists.
    std::uint32_t Unlink(ClientAttachment& attachment);
    // Removes the attachment's nodes only when they are all the nodes linked, deciding in
    // one hold of the lock; false, changing nothing, while another client's nodes are linked
    // (or the attachment is not).
    bool UnlinkIfAlone(ClientAttachment& attachment);
    std::uint32_t nodeCount();
    // The lock the streaming steps hold while they call the linked nodes. A client takes it
    // to change or read state its nodes share with the steps; it calls nothing of the Mixer
    // meanwhile.
    kernel::SpinLock& nodeLock() { return lock_; }

    // PASSIVE_LEVEL. Render converter clientRate -> deviceRate, capture converter
    // deviceRate -> clientRate; a rate of 0 on either side means 44100 Hz for both.
    // STATUS_NOT_SUPPORTED for a pair without filters, with both converters passing frames
    // through unchanged. The tables are built and the buffers cleared outside the spin lock
    // (see convertersReady_); a step that runs meanwhile renders silence and delivers nothing.
    [[nodiscard]] kernel::NtStatus SetupConverters(std::uint32_t clientRate, std::uint32_t deviceRate);
    // PASSIVE_LEVEL. Clears both converters' histories, phases and buffers (the restart
    // path), outside the spin lock like SetupConverters.
    void ResetConverters();

    // Fills `transfer` with `deviceFrames` device frames mixed from the render lists;
    // returns the client frames consumed.
    std::uint32_t RenderStep(std::uint32_t deviceFrames, std::uint8_t* transfer);
    // Converts `frames` device frames (null: silence) and delivers the client-rate frames
    // to every capture node; returns the frames delivered.
    std::uint32_t CaptureStep(const std::uint8_t* packet, std::uint32_t frames);
    // A capture transfer that started at `startFrame` completed: every node refreshes.
    void FrameNotify(std::uint32_t startFrame);
    // Positions move: render nodes by the client frames consumed, capture nodes by the
    // frames delivered.
    void Advance(std::uint32_t renderFrames, std::uint32_t captureFrames);

    // For diagnostics and tests, while no set-up runs.
    const RateConverter& renderConverter() const { return render_; }
    const RateConverter& captureConverter() const { return capture_; }

private:
    class StepState;

    Mixer();
    ~Mixer() = default;
    void MixList(MixerList list, float* destination, std::uint32_t frames);
    void Deliver(MixerList list, const float* source, std::uint32_t frames);
    std::uint32_t CaptureLocked(const std::uint8_t* packet, std::uint32_t frames);
    void UnlinkLocked(ClientAttachment& attachment);
    // Takes the converters from the steps (false) or gives them back (true).
    void SetConvertersReady(bool ready);

    // Guards the lists and node count, convertersReady_ and the completion scope's fields;
    // the steps hold it while they use the converters and buffers and call the linked nodes.
    kernel::SpinLock lock_;
    // Serialises SetupConverters and ResetConverters (PASSIVE_LEVEL); taken before lock_.
    kernel::Mutex setupMutex_;
    ChannelNode* heads_[kMixerListCount] = {};  // lock_
    std::uint32_t nodeCount_ = 0;                // lock_
    // lock_. True while the steps own the converters and buffers. A set-up or reset clears
    // it under lock_ (waiting out a running step), works on them without the lock, and sets
    // it again under lock_, which publishes the finished tables: no step sees a half-built one.
    bool convertersReady_ = true;
    // lock_. Open completion scopes (nested ones count) and what the outermost one's save covers.
    std::uint32_t completionDepth_ = 0;
    std::uint32_t completionCovers_ = 0;

    // The converters and every buffer below: used by the steps under lock_ while
    // convertersReady_, and by the set-up and reset (under setupMutex_) while it is clear.
    RateConverter render_;
    RateConverter capture_;
    static constexpr std::uint32_t kClientStage = kHistoryFrames + kMaxClientFramesPerStep;
    static constexpr std::uint32_t kMiddleStage = kHistoryFrames + kMaxMiddleFramesPerStep;
    static constexpr std::uint32_t kDeviceStage = kHistoryFrames + kMaxDeviceFramesPerStep;
    // Coefficient rows of the four stages (render 0 and 1, capture 0 and 1), then each
    // stage's history and staged input per channel, then the outputs.
    alignas(16) float rows_[4][kMaxRowCoefficients];
    alignas(16) float renderInput_[2][kClientStage];
    alignas(16) float renderMiddle_[2][kMiddleStage];
    alignas(16) float renderOutput_[2][kMaxDeviceFramesPerStep];
    alignas(16) float captureInput_[2][kDeviceStage];
    alignas(16) float captureMiddle_[2][kMiddleStage];
    alignas(16) float captureOutput_[2][kMaxClientFramesPerStep];
};

}  // namespace quill::engine
