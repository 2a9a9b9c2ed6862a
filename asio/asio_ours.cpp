// The driver object: construction with the device link, destruction, the operations that need
// no buffers, start, stop and disposeBuffers, and the reset protocol towards the host.
#include "asio/asio_ours.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "asio/driver_factory.h"
#include "asio/trace.h"
#include "platform/user/shell.h"

namespace quill::asio::QUILL_ASIO_VARIANT {
namespace {

// Implements the host-facing object's life cycle and the calls that create no buffers. The
// constructor opens the device link and caches the kernel driver's buffer level; the destructor
// undoes this in the order stop, dispose, close. Operations check for a device first, record their
// result through Store and trace it. A non-zero bufferFrames_ is the mark that buffers exist, and
// start, stop and disposeBuffers depend on it. Resets run from a kernel notification or a refused
// start through RequestReset to the host's asioMessage, and MarkResetRequested then records that
// the host was asked. Where locks nest, apiLock_ is taken before callbackLock_.
constexpr const char* kNoDeviceText = "Can not found a device. Please connect the device.";

// Copies at most the buffer's size less one characters and ends the text there.
template <std::size_t Size>
void CopyText(char (&to)[Size], const char* from) {
    // strncpy writes no terminator when the source fills the count, so the last element is set
    // separately. A shorter text leaves the rest of the array zeroed.
    std::strncpy(to, from, Size - 1);
    to[Size - 1] = '\0';
}

}  // namespace

// ---- AsioOursBase ----

void AsioOursBase::getDriverName(char* name) {
    if (name != nullptr) std::memcpy(name, kDriverName, std::strlen(kDriverName) + 1);
}

// strncpy pads with zeros, so the whole 124 characters are written even for a short or empty text.
// The host's buffer must be that large.
void AsioOursBase::getErrorMessage(char* string) {
    if (string == nullptr) return;
    std::strncpy(string, errorText_, kErrorTextChars - 1);
    string[kErrorTextChars - 1] = '\0';
}

ASIOError AsioOursBase::future(ASIOLong selector, void*) {
    // The valid selectors run from 1 to 16. For example, 3 and 9 (input monitoring) give
    // ASE_SUCCESS, 4 gives ASE_NotPresent and 17 gives ASE_InvalidParameter.
    if (selector < kAsioEnableTimeCodeRead || selector > kAsioCanOutputMeter) return ASE_InvalidParameter;
    if (selector == kAsioSetInputMonitor || selector == kAsioCanInputMonitor) return ASE_SUCCESS;
    return ASE_NotPresent;
}

// ---- Construction and destruction ----

AsioOurs::AsioOurs(com::IUnknown* outer) : AsioOursBase("AsioOurs", outer), thread_(this) {
    user::InitializeCriticalSection(&timeLock_);
    user::InitializeCriticalSection(&callbackLock_);
    user::InitializeCriticalSection(&apiLock_);
    user::InitializeCriticalSection(&resetLock_);
    // Defaults go in before the link is tried, so the level is defined even when the link or the
    // later settings read fails.
    KeepSettings(DefaultSettings());
    // A constructor can't return an error, so the object survives without a link and the reason
    // stays in errorText_ for getErrorMessage.
    if (!thread_.OpenLink()) {
        CopyText(errorText_, kNoDeviceText);
        return;
    }
    for (int index = 0; index < kMainSlotCount; ++index) {
        CDevOne& slot = thread_.Slot(index);
        // Slots whose device did not open are skipped; the others are sent their own sync value at
        // offset 4 of the record.
        if (!thread_.Devices().openFlags[static_cast<std::size_t>(index)]) continue;
        RequestRecord<kSyncFrameClockRecordBytes> sync;
        sync.Put32(4, static_cast<std::uint32_t>(slot.SyncValue()));
        slot.Send(IOCTL_QDRV_SYNC_FRAME_CLOCK, sync);
    }
    SettingsRecord settings;
    if (thread_.ReadSettings(&settings)) KeepSettings(settings);
    Store(ASE_OK);
    user::CriticalSectionHold reset(resetLock_);
    rateChangedWithBuffers_ = sizeMismatch_ = buffersActive_ = resetRequested_ = false;
    resetOwner_ = this;
}

AsioOurs::~AsioOurs() {
    // Both calls do their work only while a device and buffers are present, so they do no harm on
    // an object whose link never opened. They must precede CloseLink, because stopping and
    // releasing still use the thread's devices, and the locks go last because everything above
    // takes them.
    stop();
    disposeBuffers();
    {
        user::CriticalSectionHold reset(resetLock_);
        resetOwner_ = nullptr;
        rateChangedWithBuffers_ = sizeMismatch_ = buffersActive_ = resetRequested_ = false;
    }
    thread_.CloseLink();
    user::DeleteCriticalSection(&timeLock_);
    user::DeleteCriticalSection(&callbackLock_);
    user::DeleteCriticalSection(&apiLock_);
    user::DeleteCriticalSection(&resetLock_);
}

// The nothrow form turns an allocation failure into a null result instead of an exception leaving
// the factory.
CUnknown* CreateAsioDriver(com::IUnknown* outer, com::HRESULT*) {
    AsioOurs* driver = new (std::nothrow) AsioOurs(outer);
    return driver;
}

HRESULT AsioOurs::NonDelegatingQueryInterface(const Guid& iid, void** object) {
    // ASIO hosts pass the driver's class id as the interface id too, so that id must yield the
    // IASIO pointer. Other ids go to CUnknown.
    if (object != nullptr && iid == kDriverClassId) {
        *object = static_cast<IASIO*>(this);
        // This AddRef is the one in AsioOursBase, so the reference is counted on the owning
        // unknown, which is also where Release goes.
        AddRef();
        return com::S_OK;
    }
    return CUnknown::NonDelegatingQueryInterface(iid, object);
}

void AsioOurs::KeepSettings(const SettingsRecord& settings) {
    bufferLevel_.store(static_cast<std::int32_t>(settings.Get32(kSettingsBufferLevelOffset)),
                       std::memory_order_release);
}

std::int32_t AsioOurs::StoredLevel() const { return bufferLevel_.load(std::memory_order_acquire); }

// ---- Operations without buffers ----

ASIOBool AsioOurs::init(void* sysHandle) {
    Trace("Asio init : hWndMain=%p\n", sysHandle);
    return DevicePresent() ? ASIOTrue : ASIOFalse;
}

ASIOError AsioOurs::getSampleRate(ASIOSampleRate* sampleRate) {
    if (!DevicePresent()) return Store(ASE_NotPresent);
    const double rate = thread_.SampleRate();
    if (sampleRate != nullptr) *sampleRate = rate;
    Store(ASE_OK);
    Trace("AsioOurs::getSampleRate(%3.1f)... %s\n", rate, Outcome(ASE_OK));
    return ASE_OK;
}

ASIOError AsioOurs::getClockSources(ASIOClockSource* clocks, ASIOLong* numSources) {
    ASIOError result = ASE_NotPresent;
    if (DevicePresent()) {
        // A host array without room for the one source gets nothing written.
        if (clocks == nullptr || numSources == nullptr || *numSources < 1) {
            result = ASE_InvalidParameter;
        } else {
            // Clearing the entry first leaves no stale host bytes behind the short name.
            clocks[0] = {};
            clocks[0].index = 0;
            clocks[0].associatedChannel = 0;
            clocks[0].associatedGroup = 0;
            clocks[0].isCurrentSource = ASIOTrue;
            CopyText(clocks[0].name, "Device");
            *numSources = 1;
            result = ASE_OK;
        }
    }
    Store(result);
    Trace("AsioOurs::getClockSources()... %s\n", Outcome(result));
    return result;
}

ASIOError AsioOurs::setClockSource(ASIOLong reference) {
    // Zero is the only index getClockSources reports, so it is the only reference accepted.
    const ASIOError result = !DevicePresent() ? ASE_NotPresent : reference == 0 ? ASE_OK : ASE_InvalidParameter;
    Store(result);
    Trace("AsioOurs::setClockSource(%d)... %s\n", static_cast<int>(reference), Outcome(result));
    return result;
}

ASIOError AsioOurs::getSamplePosition(ASIOSamples* samplePosition, ASIOTimeStamp* timeStamp) {
    if (!DevicePresent()) return Store(ASE_NotPresent);
    if (samplePosition == nullptr || timeStamp == nullptr) return Store(ASE_InvalidParameter);
    std::uint64_t position, time;
    {
        // Position and time are read under one hold so that they belong to the same period. The
        // split into halves happens outside the lock: a position of 0x100000005 becomes hi 1 and
        // lo 5.
        user::CriticalSectionHold hold(timeLock_);
        position = publishedPos_;
        time = systemTimeNs_;
    }
    samplePosition->hi = static_cast<ASIOULong>(position >> 32);
    samplePosition->lo = static_cast<ASIOULong>(position);
    timeStamp->hi = static_cast<ASIOULong>(time >> 32);
    timeStamp->lo = static_cast<ASIOULong>(time);
    return Store(ASE_OK);
}

ASIOError AsioOurs::controlPanel() {
    char commandLine[128];
    if constexpr (kIs32BitBuild) {
        // The 32-bit build starts the panel through its launcher.
        std::snprintf(commandLine, sizeof commandLine, "%s %s DrvConfig %d", "Quillrun.dat", "Quillpanel.exe", 0);
    } else {
        std::snprintf(commandLine, sizeof commandLine, "%s DrvConfig %d", "Quillpanel.exe", 0);
    }
    // WinExec signals success with a value above 31. On failure the user is shown the command line
    // that did not start, and the host gets ASE_OK either way.
    if (user::WinExec(commandLine, user::SW_SHOW) < 32) user::MessageBoxA(commandLine, nullptr, user::MB_OK);
    return Store(ASE_OK);
}

// ---- Start, stop, dispose ----

bool AsioOurs::ResetPending() {
    user::CriticalSectionHold reset(resetLock_);
    // Each of the three flags alone blocks start: a reset already asked for, a size mismatch noted
    // by createBuffers, or a rate changed while buffers were active.
    return resetRequested_ || sizeMismatch_ || rateChangedWithBuffers_;
}

void AsioOurs::MarkResetRequested() {
    user::CriticalSectionHold reset(resetLock_);
    resetRequested_ = true;
}

ASIOError AsioOurs::NeedsBuffers() const {
    // The device is checked first, so a missing device is reported as ASE_NotPresent even if
    // buffers were created earlier.
    if (!DevicePresent()) return ASE_NotPresent;
    return bufferFrames_.load(std::memory_order_acquire) == 0 ? ASE_InvalidMode : ASE_OK;
}

ASIOError AsioOurs::start() {
    user::CriticalSectionHold api(apiLock_);
    ASIOError result = NeedsBuffers();
    if (result == ASE_OK && ResetPending()) {
        // The host is asked again on each refused start. RequestReset enters apiLock_ a second
        // time here, which works because a critical section can be re-entered by the thread that
        // owns it.
        if (RequestReset()) MarkResetRequested();
        result = ASE_InvalidMode;
    } else if (result == ASE_OK) {
        // Starting a running stream restarts it, so StartSequence does not begin on top of an
        // active one.
        if (running_.load(std::memory_order_acquire) != 0) stop();
        result = StartSequence();
    }
    Store(result);
    Trace("AsioOurs::start() %s\n", Outcome(result));
    return result;
}

ASIOError AsioOurs::stop() {
    const ASIOError result = NeedsBuffers();
    // The result depends on buffers, not on whether the stream runs: before createBuffers this
    // returns ASE_InvalidMode and StopSequence is not called.
    if (result == ASE_OK) StopSequence();
    Store(result);
    Trace("AsioOurs::stop()... %s\n", Outcome(result));
    return result;
}

ASIOError AsioOurs::disposeBuffers() {
    user::CriticalSectionHold api(apiLock_);
    const ASIOError result = NeedsBuffers();
    if (result == ASE_OK) {
        stop();
        // The stream is stopped before this lock is taken. Holding it while the pointer is cleared
        // and the memory released keeps RequestReset from calling the host through a pointer being
        // withdrawn.
        user::CriticalSectionHold callback(callbackLock_);
        hostCallbacks_ = nullptr;
        thread_.ReleaseBuffers();
        // Zero makes NeedsBuffers refuse start and stop again, and lets createBuffers pass its
        // check for existing buffers.
        bufferFrames_.store(0, std::memory_order_release);
    }
    {
        // This runs even when there were no buffers to dispose. sizeMismatch_ and resetRequested_
        // are left as they are; createBuffers clears the former.
        user::CriticalSectionHold reset(resetLock_);
        buffersActive_ = false;
        rateChangedWithBuffers_ = false;
    }
    Store(result);
    Trace("AsioOurs::disposeBuffers()... %s\n", Outcome(result));
    return result;
}

// ---- Reset protocol ----

bool AsioOurs::RequestReset() {
    user::CriticalSectionHold api(apiLock_);
    if (bufferFrames_.load(std::memory_order_acquire) == 0) return false;
    // Both locks stay held across the host calls, so disposeBuffers on another thread can't clear
    // the callbacks in between. Taking them in the opposite order could deadlock with
    // disposeBuffers or createBuffers.
    user::CriticalSectionHold callback(callbackLock_);
    if (hostCallbacks_ == nullptr || hostCallbacks_->asioMessage == nullptr) return false;
    // The host is first asked whether it knows the reset selector. Only then is the request sent,
    // and its own return value is not examined.
    if (hostCallbacks_->asioMessage(kAsioSelectorSupported, kAsioResetRequest, nullptr, nullptr) == 0) return false;
    hostCallbacks_->asioMessage(kAsioResetRequest, 0, nullptr, nullptr);
    return true;
}

void AsioOurs::HandleNotification() {
    CDevOne* primary = thread_.Primary();
    if (primary == nullptr || !primary->IsOpen()) return;
    RequestRecord<kAsioEventFlagsRecordBytes> flags;
    // Only bit 0 of the flags word at offset 4 matters here: a value of 3 leads to a reset
    // request, while 2 is ignored.
    if (!primary->Send(IOCTL_QDRV_ASIO_GET_EVENT_FLAGS, flags) || (flags.Get32(4) & 1) == 0) return;
    if (RequestReset()) MarkResetRequested();
}

}  // namespace quill::asio::QUILL_ASIO_VARIANT
