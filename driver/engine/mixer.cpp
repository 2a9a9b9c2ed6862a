/*
 * Moves audio between the clients' channel nodes and the device's packets, converting the rate on
 * the way. A capture completion opens a CompletionScope, notifies the nodes, runs the capture and
 * render steps and passes the frame counts they return to Advance. Lists, node count and converter
 * use share one spin lock, which a step holds from start to end. SetupConverters and
 * ResetConverters take the converters away by clearing convertersReady_, work without the spin
 * lock and then hand them back. Nodes belong to the clients; the lists only link them.
 */
#include "driver/engine/mixer.h"

#include <cstring>
#include <new>

#include "driver/engine/sample_format.h"
#include "platform/kernel/contracts.h"
#include "platform/kernel/float_state.h"
#include "platform/kernel/pool.h"

namespace quill::engine {

// Floating-point mode for one step, and the extended state that the converters' kernels need
// beyond SSE2: the open completion scope's mode and save, or else the step's own. Without a
// save that covers a kernel, its stage runs the baseline kernel.
class Mixer::StepState {
public:
    // Built with lock_ held, which makes the depth and the cover stable. At depth 0 the step sets
    // the mode and makes its own save; otherwise it uses what the open scope's save covers, which
    // is 0 until that save has succeeded.
    explicit StepState(Mixer& mixer) : own_(mixer.completionDepth_ == 0) {
        std::uint32_t covers = mixer.completionCovers_;
        if (own_) {
            floats_ = kernel::EnterStreamingFloatMode();
            const std::uint32_t parts = mixer.render_.kernel().extendedState | mixer.capture_.kernel().extendedState;
            savedOk_ = parts != 0 && kernel::NtSuccess(kernel::SaveExtendedState(&saved_, parts));
            covers = savedOk_ ? saved_.covers : 0;
        }
        // Told to the converters at each step, since a set-up between two steps of one scope may
        // have changed their kernels after the save was made.
        mixer.render_.UseExtendedState(covers);
        mixer.capture_.UseExtendedState(covers);
    }
    // Undoes the constructor in reverse order. The steps declare their StepState after the lock
    // guard, so this runs while the lock is still held.
    ~StepState() {
        if (savedOk_) kernel::RestoreExtendedState(&saved_);
        if (own_) kernel::LeaveStreamingFloatMode(floats_);
    }
    StepState(const StepState&) = delete;
    StepState& operator=(const StepState&) = delete;

private:
    const bool own_;
    kernel::FloatControl floats_;
    kernel::ExtendedState saved_;
    bool savedOk_ = false;
};

Mixer::CompletionScope::CompletionScope(Mixer& mixer) : mixer_(mixer) {
    QUILL_IRQL_MAX(kernel::DISPATCH_LEVEL);
    std::uint32_t parts = 0;
    {
        kernel::SpinLockGuard guard(mixer_.lock_);
        // The old depth decides: 0 becomes 1 and this scope does the work, while 1 becomes 2 and
        // the nested scope leaves opened_ false, so that its destructor only lowers the depth.
        if (mixer_.completionDepth_++ != 0) return;  // an outer scope's mode and save serve
        opened_ = true;
        // While a set-up runs the kernels are changing: no save, and steps that run after it
        // within this scope use the baseline kernel.
        if (mixer_.convertersReady_)
            parts = mixer_.render_.kernel().extendedState | mixer_.capture_.kernel().extendedState;
    }
    // Saved and restored at the caller's level, the level the steps run at in between.
    floats_ = kernel::EnterStreamingFloatMode();
    savedOk_ = parts != 0 && kernel::NtSuccess(kernel::SaveExtendedState(&saved_, parts));
    if (!savedOk_) return;
    kernel::SpinLockGuard guard(mixer_.lock_);
    // Published only after the save succeeded. A step that ran earlier in the scope would see a
    // cover of 0 and use the baseline kernel.
    mixer_.completionCovers_ = saved_.covers;
}

Mixer::CompletionScope::~CompletionScope() {
    {
        kernel::SpinLockGuard guard(mixer_.lock_);
        --mixer_.completionDepth_;
        if (!opened_) return;
        // Cleared before the restore below, so that no later step relies on a save that has been
        // used up.
        mixer_.completionCovers_ = 0;
    }
    if (savedOk_) kernel::RestoreExtendedState(&saved_);
    kernel::LeaveStreamingFloatMode(floats_);
}

Mixer::Mixer() {
    lock_.Initialize();
    setupMutex_.Initialize();
    // Render takes client-rate input and capture device-rate input, hence the different sizes of
    // their first stages; the second stages share the intermediate size. Each stage gets its own
    // row table, so setting up one converter leaves the other's coefficients alone.
    render_.stage(0).Bind(rows_[0], kMaxRowCoefficients, renderInput_[0], renderInput_[1], kClientStage);
    render_.stage(1).Bind(rows_[1], kMaxRowCoefficients, renderMiddle_[0], renderMiddle_[1], kMiddleStage);
    capture_.stage(0).Bind(rows_[2], kMaxRowCoefficients, captureInput_[0], captureInput_[1], kDeviceStage);
    capture_.stage(1).Bind(rows_[3], kMaxRowCoefficients, captureMiddle_[0], captureMiddle_[1], kMiddleStage);
    // Called directly, without the mutex or the ready flag, because nobody else has a pointer to
    // the object yet.
    render_.Setup(kDeviceStreamingRate, kDeviceStreamingRate);
    capture_.Setup(kDeviceStreamingRate, kDeviceStreamingRate);
    std::memset(renderOutput_, 0, sizeof renderOutput_);
    std::memset(captureOutput_, 0, sizeof captureOutput_);
}

kernel::NtStatus Mixer::Create(Mixer** mixer) {
    QUILL_IRQL_MAX(kernel::PASSIVE_LEVEL);
    if (mixer == nullptr) return kernel::STATUS_INVALID_PARAMETER;
    *mixer = nullptr;
    // Non-paged, because the steps touch the object at DISPATCH_LEVEL with a spin lock held, where
    // a page fault cannot be served.
    void* memory = kernel::AllocatePool(kernel::PoolType::NonPagedNx, sizeof(Mixer), kernel::kUntagged);
    if (memory == nullptr) return kernel::STATUS_INSUFFICIENT_RESOURCES;
    *mixer = new (memory) Mixer();
    return kernel::STATUS_SUCCESS;
}

// Pairs with the placement new in Create: the destructor is called by hand, then the pool block is
// freed. Linked nodes are neither unlinked nor freed.
void Mixer::Destroy(Mixer* mixer) {
    if (mixer == nullptr) return;
    mixer->~Mixer();
    kernel::FreePool(mixer);
}

bool Mixer::Link(ClientAttachment& attachment, bool* firstClient) {
    kernel::SpinLockGuard guard(lock_);
    // Written before the attached check, so the caller gets an answer even when Link returns
    // false.
    if (firstClient != nullptr) *firstClient = nodeCount_ == 0;
    if (attachment.attached) return false;
    for (std::uint32_t list = 0; list < kMixerListCount; ++list) {
        ChannelNode* node = attachment.nodes[list];
        if (node == nullptr) continue;
        // A node has one next pointer and can therefore be in one list at a time; a stale value
        // here would join a foreign chain to the tail.
        node->next = nullptr;
        ChannelNode** link = &heads_[list];
        while (*link != nullptr) link = &(*link)->next;
        *link = node;
        ++nodeCount_;
    }
    attachment.attached = true;
    return true;
}

// Once this returns, no step is inside one of the nodes or can reach them, because the steps walk
// the lists under the same lock.
std::uint32_t Mixer::Unlink(ClientAttachment& attachment) {
    kernel::SpinLockGuard guard(lock_);
    UnlinkLocked(attachment);
    return nodeCount_;
}

bool Mixer::UnlinkIfAlone(ClientAttachment& attachment) {
    kernel::SpinLockGuard guard(lock_);
    if (!attachment.attached) return false;
    // An attached client's nodes are part of nodeCount_, so equal counts mean that nobody else is
    // linked. A client with two nodes is alone at a count of 2; at 4 the call returns false.
    std::uint32_t own = 0;
    for (ChannelNode* node : attachment.nodes) own += node != nullptr ? 1 : 0;
    if (own != nodeCount_) return false;
    UnlinkLocked(attachment);
    return true;
}

void Mixer::UnlinkLocked(ClientAttachment& attachment) {
    if (!attachment.attached) return;
    attachment.attached = false;
    for (std::uint32_t list = 0; list < kMixerListCount; ++list) {
        ChannelNode* node = attachment.nodes[list];
        if (node == nullptr) continue;
        // Walks the links rather than the nodes, so removing the head needs no special case: the
        // link found is then heads_[list] itself.
        for (ChannelNode** link = &heads_[list]; *link != nullptr; link = &(*link)->next) {
            if (*link == node) {
                *link = node->next;
                node->next = nullptr;
                --nodeCount_;
                break;
            }
        }
    }
}

std::uint32_t Mixer::nodeCount() {
    kernel::SpinLockGuard guard(lock_);
    return nodeCount_;
}

void Mixer::SetConvertersReady(bool ready) {
    kernel::SpinLockGuard guard(lock_);
    convertersReady_ = ready;
}

kernel::NtStatus Mixer::SetupConverters(std::uint32_t clientRate, std::uint32_t deviceRate) {
    QUILL_IRQL_MAX(kernel::PASSIVE_LEVEL);
    // One missing rate replaces both: 0 and 96000 give 44100 on each side, not a conversion from
    // 44100 to 96000.
    if (clientRate == 0 || deviceRate == 0) clientRate = deviceRate = kDeviceStreamingRate;
    // Without the mutex, a second caller that finished first would set the ready flag while this
    // one was still building its tables.
    kernel::MutexHold hold(setupMutex_);
    // Building up to 20480 coefficients per stage and clearing the stages' buffers is too
    // long for a spin lock: the steps give the converters up meanwhile.
    SetConvertersReady(false);
    // Both results are stored before they are combined; calling Setup inside the && would skip the
    // capture converter when the render pair is unknown and leave it at its former rates.
    const bool renderKnown = render_.Setup(clientRate, deviceRate);
    const bool captureKnown = capture_.Setup(deviceRate, clientRate);
    SetConvertersReady(true);
    return renderKnown && captureKnown ? kernel::STATUS_SUCCESS : kernel::STATUS_NOT_SUPPORTED;
}

void Mixer::ResetConverters() {
    QUILL_IRQL_MAX(kernel::PASSIVE_LEVEL);
    kernel::MutexHold hold(setupMutex_);
    SetConvertersReady(false);
    render_.Reset();
    capture_.Reset();
    std::memset(renderOutput_, 0, sizeof renderOutput_);
    std::memset(captureOutput_, 0, sizeof captureOutput_);
    SetConvertersReady(true);
}

void Mixer::MixList(MixerList list, float* destination, std::uint32_t frames) {
    bool produced = false;
    // The destination holds old samples until a node has written to it, so nodes are asked to set
    // it until one reports that it did, and the rest add. If the first of three has nothing, the
    // second sets and the third adds. With no producer the buffer is cleared.
    for (ChannelNode* node = heads_[list]; node != nullptr; node = node->next) {
        if (!produced)
            produced = node->RenderSet(destination, frames);
        else
            node->RenderAdd(destination, frames);
    }
    if (!produced) std::memset(destination, 0, sizeof(float) * frames);
}

void Mixer::Deliver(MixerList list, const float* source, std::uint32_t frames) {
    for (ChannelNode* node = heads_[list]; node != nullptr; node = node->next)
        node->DeliverCapture(source, frames, sizeof(float));
}

std::uint32_t Mixer::RenderStep(std::uint32_t deviceFrames, std::uint8_t* transfer) {
    QUILL_IRQL_MAX(kernel::DISPATCH_LEVEL);
    if (transfer == nullptr || deviceFrames == 0) return 0;
    kernel::SpinLockGuard guard(lock_);
    if (!convertersReady_) {
        // The transfer goes to the device whatever happens, so it is filled with silence. The 0
        // returned says that no client frames were used.
        std::memset(transfer, 0, static_cast<std::size_t>(deviceFrames) * kDeviceFrameBytes);
        return 0;
    }
    StepState state(*this);
    // More than the buffers hold only comes from a malformed request: the excess is silence.
    const std::uint32_t frames = deviceFrames < kMaxDeviceFramesPerStep ? deviceFrames : kMaxDeviceFramesPerStep;
    // A request for 5000 frames renders 4096 and clears the last 904 here, before the early return
    // below, which then has only the first part left to clear.
    if (frames < deviceFrames)
        std::memset(transfer + static_cast<std::size_t>(frames) * kDeviceFrameBytes, 0,
                    static_cast<std::size_t>(deviceFrames - frames) * kDeviceFrameBytes);
    // The converter says how many client frames it needs for this many device frames; exactly that
    // number is mixed, rendered and returned, which keeps the nodes' positions in step with the
    // converter.
    const std::uint32_t pulled = render_.InputFramesFor(frames);
    float* left = nullptr;
    float* right = nullptr;
    if (!render_.PrepareInput(pulled, &left, &right)) {
        std::memset(transfer, 0, static_cast<std::size_t>(frames) * kDeviceFrameBytes);
        return 0;
    }
    MixList(kRenderLeft, left, pulled);
    MixList(kRenderRight, right, pulled);
    render_.Render(pulled, frames, renderOutput_[0], renderOutput_[1]);
    FloatToDeviceFrames(renderOutput_[0], renderOutput_[1], frames, transfer);
    return pulled;
}

// Converts one chunk of at most kMaxDeviceFramesPerStep frames; CaptureStep holds the lock and the
// step state around it.
std::uint32_t Mixer::CaptureLocked(const std::uint8_t* packet, std::uint32_t frames) {
    float* left = nullptr;
    float* right = nullptr;
    if (!capture_.PrepareInput(frames, &left, &right)) return 0;
    // Silence still goes through the converter, so its history moves on and the clients receive
    // their frames.
    if (packet == nullptr) {
        std::memset(left, 0, sizeof(float) * frames);
        std::memset(right, 0, sizeof(float) * frames);
    } else {
        DeviceToFloatPlanar(packet, frames, left, right);
    }
    std::uint32_t delivered = 0;
    std::uint32_t made = capture_.Capture(frames, captureOutput_[0], captureOutput_[1], kMaxClientFramesPerStep);
    // A full output buffer may mean that more is waiting, so Capture is called again with no new
    // input until it returns less than a full buffer. 4096 device frames from 44100 to 384000 Hz
    // make about 35666, below the limit of 35729, so one pass is enough.
    for (;;) {
        Deliver(kCaptureLeft, captureOutput_[0], made);
        Deliver(kCaptureRight, captureOutput_[1], made);
        delivered += made;
        if (made < kMaxClientFramesPerStep) break;
        made = capture_.Capture(0, captureOutput_[0], captureOutput_[1], kMaxClientFramesPerStep);
    }
    return delivered;
}

std::uint32_t Mixer::CaptureStep(const std::uint8_t* packet, std::uint32_t frames) {
    QUILL_IRQL_MAX(kernel::DISPATCH_LEVEL);
    kernel::SpinLockGuard guard(lock_);
    if (!convertersReady_) return 0;
    StepState state(*this);
    std::uint32_t delivered = 0;
    // A packet of 10000 frames goes through as 4096, 4096 and 1808, all in one hold of the lock,
    // so no client is linked or unlinked in the middle of a packet.
    while (frames > 0) {
        const std::uint32_t chunk = frames < kMaxDeviceFramesPerStep ? frames : kMaxDeviceFramesPerStep;
        delivered += CaptureLocked(packet, chunk);
        if (packet != nullptr) packet += static_cast<std::size_t>(chunk) * kDeviceFrameBytes;
        frames -= chunk;
    }
    return delivered;
}

// Does not look at convertersReady_: the nodes are notified even while a set-up has the
// converters.
void Mixer::FrameNotify(std::uint32_t startFrame) {
    kernel::SpinLockGuard guard(lock_);
    for (ChannelNode* head : heads_)
        for (ChannelNode* node = head; node != nullptr; node = node->next) node->FrameNotify(startFrame);
}

void Mixer::Advance(std::uint32_t renderFrames, std::uint32_t captureFrames) {
    kernel::SpinLockGuard guard(lock_);
    for (std::uint32_t list = 0; list < kMixerListCount; ++list) {
        // The two directions move by different counts, since each step returns its own number of
        // client frames. A step that found the converters taken returned 0, and passing that on
        // leaves the positions where they are.
        const std::uint32_t frames = list == kRenderLeft || list == kRenderRight ? renderFrames : captureFrames;
        for (ChannelNode* node = heads_[list]; node != nullptr; node = node->next) node->Advance(frames);
    }
}

}  // namespace quill::engine
