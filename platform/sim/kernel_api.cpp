// The kernel platform functions, carried out by the current simulated machine.
#include <cstdarg>
#include <string>
#include <thread>

#include "platform/kernel/contracts.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/trace.h"
#include "platform/sim/irql_state.h"
#include "platform/sim/machine.h"
#include "platform/sim/text.h"

namespace quill::kernel {

using sim::Machine;

namespace {
// Carries out the kernel functions that drivers call by handing them to the current machine's
// scheduler, pool, I/O manager, names, registry and reference ledger. Thread objects, referenced
// user objects, locked buffers and registry keys follow one pattern: the function that gives one
// out adds its pointer to the ledger, and the matching release must find it there, or the verifier
// gets a report. Spin locks and the interrupt level are handled here directly, with an atomic word
// and the calling thread's level. Level checks, tracing and spin locks also work when there is no
// machine.
Machine& M() { return Machine::Current(); }
}  // namespace

// Time.
std::uint64_t InterruptTime() { return M().now(); }
// Whole milliseconds; the division drops the remainder.
std::uint64_t InterruptTimeMs() { return M().now() / kUnitsPerMillisecond; }
std::uint32_t SetTimerResolution(std::uint32_t desired, bool set) {
    return M().scheduler().setTimerResolution(desired, set);
}

Irql CurrentIrql() { return sim::CurrentIrqlRef(); }

namespace {
std::string IrqlName(Irql level) {
    switch (level) {
        case PASSIVE_LEVEL: return "PASSIVE_LEVEL";
        case APC_LEVEL: return "APC_LEVEL";
        case DISPATCH_LEVEL: return "DISPATCH_LEVEL";
        default: return "IRQL " + std::to_string(level);
    }
}
}  // namespace

// Code that runs without a machine (pure computations under test) has no verifier to tell.
void CheckIrqlAtMost(Irql allowed, const char* function) {
    // Only looks at the level and does not change it, and the caller runs on after a report.
    // Running exactly at the allowed level passes; DISPATCH_LEVEL in a function allowed at most
    // PASSIVE_LEVEL is reported.
    const Irql current = sim::CurrentIrqlRef();
    if (current <= allowed) return;
    Machine* m = Machine::TryCurrent();
    if (m == nullptr) return;
    m->verifier().report(std::string(function) + " runs at " + IrqlName(current) +
                         ", allowed at most " + IrqlName(allowed));
}

// Trace lines go to the machine's ring. Code that runs without a machine (pure computations
// under test) traces into nothing rather than stopping.
bool TraceEnabled(TraceLevel level, TraceComponent) {
    // Only the level decides; the component is ignored here, and Trace applies the same test.
    Machine* m = Machine::TryCurrent();
    return m != nullptr && m->trace().keeps(level);
}

void Trace(TraceLevel level, TraceComponent component, const char* format, ...) {
    Machine* m = Machine::TryCurrent();
    // Tested before the arguments are touched, so a dropped line costs no formatting.
    if (m == nullptr || !m->trace().keeps(level)) return;
    std::va_list arguments;
    va_start(arguments, format);
    // Stamps the line with the machine's time and the processor of the current simulated thread.
    m->trace().add(m->now(), m->scheduler().current()->processor, level, component, format, arguments);
    va_end(arguments);
}

// Dispatcher objects and waits.
NtStatus WaitForSingleObject(DispatcherObject* object, Timeout timeout) {
    // A wait on one object is a wait on an array of one: the address of the parameter serves as
    // the array and stays valid while the call blocks.
    return M().scheduler().wait(1, &object, timeout.units, true);
}

NtStatus WaitForAnyObject(std::uint32_t count, DispatcherObject* const* objects, Timeout timeout) {
    // Refused before the scheduler reads the array, so a bad count never becomes a wait.
    if (count == 0 || count > kMaximumWaitObjects || objects == nullptr) return STATUS_INVALID_PARAMETER;
    return M().scheduler().wait(count, objects, timeout.units, true);
}

// Sets the fields directly, without the scheduler, so it belongs before the event's first use. A
// notification event stays signalled until it is reset; a synchronization event lets one waiter
// through and resets itself.
void Event::Initialize(Type type, bool signalled) {
    kind = type == Type::Notification ? DispatcherKind::NotificationEvent
                                      : DispatcherKind::SynchronizationEvent;
    signalState = signalled ? 1 : 0;
}
bool Event::Set() { return M().scheduler().setEvent(this); }
bool Event::Reset() { return M().scheduler().resetEvent(this); }
bool Event::IsSignalled() const { return M().scheduler().readState(this); }

// Spin locks: a real lock between processors, and DISPATCH_LEVEL while held.
// The lock word holds its owner (a token of the host thread) and, above it, how many times
// the owner took it again: on a processor that second acquisition spins for ever, here it is
// reported to the verifier and the run goes on as if the lock were recursive.
namespace {

// The low 24 bits name the owner and the top 8 count further acquisitions. For owner 5 the word is
// 0x00000005 when taken once, 0x01000005 when taken twice and 0x02000005 when taken three times;
// there is room for 255 further ones.
constexpr std::uint32_t kOwnerBits = 0x00FF'FFFF;
constexpr std::uint32_t kNestedOnce = kOwnerBits + 1;

// Gives each host thread a token on its first call and the same one afterwards. Zero means a free
// lock, so the loop draws again when the masked counter comes out as 0: 0x00FFFFFF + 1 masks to 0,
// and the next draw gives 1.
std::uint32_t ThreadToken() {
    static std::atomic<std::uint32_t> next{0};
    thread_local std::uint32_t token = 0;
    while (token == 0) token = (next.fetch_add(1) + 1) & kOwnerBits;
    return token;
}

}  // namespace

void SpinLock::Initialize() { word_.store(0, std::memory_order_relaxed); }

// Raises the level before it tries for the lock, so the lock is never held below DISPATCH_LEVEL on
// this path. The level returned must go to the matching Release.
Irql SpinLock::Acquire() {
    const Irql previous = sim::CurrentIrqlRef();
    sim::CurrentIrqlRef() = DISPATCH_LEVEL;
    AcquireAtDpcLevel();
    return previous;
}

// The reverse order of Acquire: the lock is free before the level drops.
void SpinLock::Release(Irql previous) {
    ReleaseFromDpcLevel();
    sim::CurrentIrqlRef() = previous;
}

// Leaves the interrupt level alone and does not check it; the caller must already be at
// DISPATCH_LEVEL and pair this with ReleaseFromDpcLevel.
void SpinLock::AcquireAtDpcLevel() {
    const std::uint32_t self = ThreadToken();
    for (;;) {
        // Reset on each turn, because a failed exchange writes the value it saw into held, and the
        // next attempt must again expect a free lock.
        std::uint32_t held = 0;
        if (word_.compare_exchange_weak(held, self, std::memory_order_acquire)) return;
        // Only this thread can have put its own token in the word, so the match cannot go stale.
        // Other threads exchange only from 0, which is why a plain store is enough to raise the
        // count.
        if ((held & kOwnerBits) == self) {
            if (sim::Machine* machine = sim::Machine::TryCurrent())
                machine->verifier().report("spin lock acquired again by the thread that holds it: a processor "
                                           "would spin for ever");
            word_.store(held + kNestedOnce, std::memory_order_relaxed);
            return;
        }
        // Another thread holds the lock, so the host gets a chance to run it. A weak exchange may
        // also fail on a free lock; held is 0 then and the loop tries again at once.
        if (held != 0) std::this_thread::yield();
    }
}

void SpinLock::ReleaseFromDpcLevel() {
    // Relaxed is enough for the read, since the word does not change under its owner; the release
    // store pairs with the acquire in AcquireAtDpcLevel.
    const std::uint32_t held = word_.load(std::memory_order_relaxed);
    // Undoes one acquisition at a time: 0x01000005 goes back to 0x00000005 with the lock still
    // held, and the next release stores 0 and frees it.
    word_.store(held >= kNestedOnce ? held - kNestedOnce : 0, std::memory_order_release);
}

// Timers and DPCs.
void Timer::Initialize() {
    // Writes the fields without a call to the scheduler, so it does not cancel a timer that is
    // set.
    kind = DispatcherKind::Timer;
    signalState = 0;
    dpc_ = nullptr;
    queued_ = false;
}
bool Timer::Set(std::int64_t dueUnits, Dpc* dpc) { return M().scheduler().setTimer(this, dueUnits, dpc); }
bool Timer::Cancel() { return M().scheduler().cancelTimer(this); }
bool Dpc::Queue() { return M().scheduler().queueDpc(this); }
bool Dpc::Cancel() { return M().scheduler().cancelDpc(this); }
void FlushQueuedDpcs() { M().scheduler().flushQueuedDpcs(); }

// Threads.
NtStatus CreateSystemThread(ThreadRoutine routine, void* context, const char* name,
                            ThreadObject** thread) {
    if (routine == nullptr || thread == nullptr) return STATUS_INVALID_PARAMETER;
    Machine& m = M();
    // The thread belongs to the system process, not to the process whose request is being served.
    // The lambda holds copies of routine and context, as the thread can outlive this call; what
    // context points to must live as long as the thread uses it.
    sim::ThreadRecord* record = m.scheduler().startThread(
        name != nullptr ? name : "system thread", &m.systemProcess(),
        [routine, context] { routine(context); });
    *thread = &record->object;
    // The caller owns this reference and gives it back with ReleaseThread; whatever is outstanding
    // when a driver unloads is reported.
    m.references().add(*thread, nullptr, "thread object '" + record->name + "'");
    return STATUS_SUCCESS;
}

void ReleaseThread(ThreadObject* thread) {
    if (!M().references().release(thread))
        M().verifier().report("ReleaseThread of a thread object without a reference");
}

// Returns the old priority so that the caller can put it back after a stretch of urgent work.
std::int32_t SetCurrentThreadPriority(std::int32_t priority) {
    sim::ThreadRecord* t = M().scheduler().current();
    const std::int32_t previous = t->priority;
    t->priority = priority;
    return previous;
}

// Pool.
void* AllocatePool(PoolType type, std::size_t bytes, std::uint32_t tag, const char* file, int line) {
    return M().pool().allocate(type, bytes, tag, file, line);
}
void FreePool(void* memory) { M().pool().free(memory); }

// Devices, links and requests.
NtStatus CreateDevice(DriverObject* driver, std::uint32_t extensionSize, const UnicodeString* name,
                      std::uint32_t deviceType, std::uint32_t characteristics, bool,
                      DeviceObject** device) {
    // The unnamed bool is not passed on, so it makes no difference here.
    return M().io().createDevice(driver, extensionSize, name, deviceType, characteristics, device);
}
void DeleteDevice(DeviceObject* device) { M().io().deleteDevice(device); }

NtStatus RegisterShutdownNotification(DeviceObject* device) { return M().io().registerShutdown(device); }

NtStatus CreateSymbolicLink(const UnicodeString* link, const UnicodeString* target) {
    if (link == nullptr || target == nullptr || link->buffer == nullptr || target->buffer == nullptr)
        return STATUS_INVALID_PARAMETER;
    // length counts bytes and the view counts characters: a length of 24 gives 12. The view ends
    // there, so the buffer needs no terminator.
    return M().names().insertLink(std::u16string_view(link->buffer, link->length / 2),
                                  std::u16string_view(target->buffer, target->length / 2));
}

NtStatus DeleteSymbolicLink(const UnicodeString* link) {
    if (link == nullptr || link->buffer == nullptr) return STATUS_INVALID_PARAMETER;
    return M().names().removeLink(std::u16string_view(link->buffer, link->length / 2));
}

// Climbs to the top of the stack. A device with nothing attached comes back itself, and null gives
// null.
DeviceObject* AttachedDevice(DeviceObject* device) {
    while (device != nullptr && device->attachedDevice != nullptr) device = device->attachedDevice;
    return device;
}
DeviceObject* AttachDeviceToDeviceStack(DeviceObject* source, DeviceObject* target) {
    return M().io().attach(source, target);
}
void DetachDevice(DeviceObject* lower) { M().io().detach(lower); }

NtStatus CallDriver(DeviceObject* device, Irp* irp) { return M().io().callDriver(device, irp); }
NtStatus ForwardIrpSynchronously(DeviceObject* lower, Irp* irp) {
    return M().io().forwardSynchronously(lower, irp);
}
// Call this before the dispatch routine returns STATUS_PENDING; sendSynchronous reports a pending
// return on an unmarked request.
void MarkIrpPending(Irp* irp) { M().io().markPending(irp); }
// Wakes the sender that waits on the request, so set ioStatus first and do not touch the request
// afterwards: it may live on the sender's stack.
void CompleteRequest(Irp* irp) { M().io().completeRequest(irp); }

// User objects by handle.
NtStatus ReferenceObjectByHandle(Handle handle, ObjectType type, AccessMode, void** object) {
    *object = nullptr;
    Machine& m = M();
    // The handle is looked up in the current process, so this must run in the scope of the process
    // that owns it, as a dispatch routine called from deviceControl does.
    std::shared_ptr<sim::UserObject> found = m.currentProcess().lookup(handle);
    if (!found) return STATUS_INVALID_HANDLE;
    // Guards the casts below: found is cast according to the type asked for, so the two must
    // agree.
    if (found->type != type) return STATUS_OBJECT_TYPE_MISMATCH;
    if (type == ObjectType::Event) {
        *object = &static_cast<sim::UserEvent*>(found.get())->event;
        // The ledger gets the shared_ptr along with the address, so that the reference can hold
        // the user object; objects with no such owner are added with nullptr.
        m.references().add(*object, found, "referenced event");
    } else {
        sim::ThreadRecord* record = static_cast<sim::UserThread*>(found.get())->record;
        *object = &record->object;
        m.references().add(*object, found, "referenced thread '" + record->name + "'");
    }
    return STATUS_SUCCESS;
}

// The ledger is keyed by the pointer itself, so pass exactly what ReferenceObjectByHandle gave,
// once for each reference taken.
void DereferenceObject(void* object) {
    if (!M().references().release(object))
        M().verifier().report("DereferenceObject of an object without a reference");
}

// User buffers.
struct Mdl {
    std::shared_ptr<void> pin;  // keeps the user block alive while locked
    std::uint64_t address;
    std::size_t length;
    bool mapped;
};

NtStatus LockUserBuffer(std::uint64_t userAddress, std::size_t length, LockOperation operation, Mdl** mdl) {
    *mdl = nullptr;
    if (length == 0) return STATUS_INVALID_PARAMETER;
    Machine& m = M();
    // Asks for write access unless the operation is Read. A range that cannot be pinned gives
    // null, and nothing has been recorded by then.
    std::shared_ptr<void> pin =
        m.currentProcess().pinRange(userAddress, length, operation != LockOperation::Read);
    if (!pin) return STATUS_ACCESS_VIOLATION;
    // The caller owns the description until UnlockUserBuffer deletes it, which also drops the pin.
    auto* description = new Mdl{std::move(pin), userAddress, length, false};
    m.references().add(description, nullptr,
                       "locked user buffer of " + std::to_string(length) + " bytes");
    *mdl = description;
    return STATUS_SUCCESS;
}

// Makes no copy: the user address is itself valid in the host process, so what a driver writes
// here lands directly in the user's buffer. The pointer is good until the buffer is unlocked.
void* MapLockedBuffer(Mdl* mdl) {
    if (mdl == nullptr) return nullptr;
    mdl->mapped = true;
    return reinterpret_cast<void*>(static_cast<std::uintptr_t>(mdl->address));
}

void UnlockUserBuffer(Mdl* mdl) {
    if (mdl == nullptr) return;
    // The ledger is asked before the description is read or deleted, so a pointer it does not know
    // is reported and not freed.
    if (!M().references().release(mdl)) {
        M().verifier().report("UnlockUserBuffer of a buffer that is not locked");
        return;
    }
    delete mdl;
}

// Registry.
struct RegistryKey {
    // Each open makes its own RegistryKey around a shared node, so closing one leaves other opens
    // of the same key working.
    std::shared_ptr<sim::RegistryNode> node;
};

namespace {

// The common path of the open and create functions. A null parent means that path is a full one,
// as loadDriver builds; on failure *key stays null and the ledger gets no entry.
NtStatus OpenKey(RegistryKey* parent, const char16_t* path, bool create, RegistryKey** key,
                 bool* created) {
    if (key == nullptr || path == nullptr) return STATUS_INVALID_PARAMETER;
    *key = nullptr;
    Machine& m = M();
    std::shared_ptr<sim::RegistryNode> node;
    const NtStatus status = m.registry().open(parent ? parent->node : nullptr, path, create, &node, created);
    if (!NtSuccess(status)) return status;
    *key = new RegistryKey{std::move(node)};
    m.references().add(*key, nullptr, "registry key " + sim::ToUtf8(path));
    return STATUS_SUCCESS;
}

// A null name becomes an empty view, because building a view from a null pointer is undefined.
std::u16string_view ValueName(const char16_t* name) {
    return name == nullptr ? std::u16string_view() : std::u16string_view(name);
}

}  // namespace

NtStatus RegistryOpenKey(RegistryKey* parent, const char16_t* path, RegistryKey** key) {
    return OpenKey(parent, path, false, key, nullptr);
}

NtStatus RegistryCreateKey(RegistryKey* parent, const char16_t* path, RegistryKey** key, bool* created) {
    return OpenKey(parent, path, true, key, created);
}

// Asks the machine for the path of the device's key and then opens it like any other. It does not
// create a missing key, and a device without a key path gives STATUS_INVALID_DEVICE_REQUEST.
NtStatus RegistryOpenDeviceKey(DeviceObject* physicalDevice, RegistryKey** key) {
    if (key == nullptr) return STATUS_INVALID_PARAMETER;
    *key = nullptr;
    std::u16string path;
    if (!M().deviceKey(physicalDevice, &path)) return STATUS_INVALID_DEVICE_REQUEST;
    return OpenKey(nullptr, path.c_str(), false, key, nullptr);
}

void RegistryCloseKey(RegistryKey* key) {
    if (key == nullptr) return;
    // As with locked buffers, the ledger decides before the delete, so a pointer it does not know
    // is only reported.
    if (!M().references().release(key)) {
        M().verifier().report("RegistryCloseKey of a key that is not open");
        return;
    }
    delete key;
}

NtStatus RegistryQueryDword(RegistryKey* key, const char16_t* name, std::uint32_t* value) {
    if (key == nullptr || value == nullptr) return STATUS_INVALID_PARAMETER;
    sim::RegistryValue v;
    const NtStatus status = M().registry().queryValue(key->node, ValueName(name), &v);
    if (!NtSuccess(status)) return status;
    // The size is checked as well as the type, since the four bytes are read next, lowest first:
    // 78 56 34 12 gives 0x12345678. On any failure *value is left as it was.
    if (v.type != sim::REG_DWORD || v.data.size() != 4) return STATUS_OBJECT_TYPE_MISMATCH;
    *value = static_cast<std::uint32_t>(v.data[0] | v.data[1] << 8 | v.data[2] << 16 |
                                        static_cast<std::uint32_t>(v.data[3]) << 24);
    return STATUS_SUCCESS;
}

// capacity and *length count characters, not bytes. The text ends at the first zero character or
// the last whole pair of bytes, so 7 bytes without a zero give 3 characters and the odd byte is
// ignored.
NtStatus RegistryQueryString(RegistryKey* key, const char16_t* name, char16_t* buffer,
                             std::size_t capacity, std::size_t* length) {
    if (key == nullptr || length == nullptr || (buffer == nullptr && capacity != 0))
        return STATUS_INVALID_PARAMETER;
    sim::RegistryValue v;
    const NtStatus status = M().registry().queryValue(key->node, ValueName(name), &v);
    if (!NtSuccess(status)) return status;
    if (v.type != sim::REG_SZ) return STATUS_OBJECT_TYPE_MISMATCH;
    // Stored texts may lack a terminator; the copy always has one.
    std::size_t chars = 0;
    while (2 * chars + 1 < v.data.size() && (v.data[2 * chars] | v.data[2 * chars + 1]) != 0) ++chars;
    *length = chars;
    // *length is already set, so a caller can pass a null buffer with capacity 0, read the length
    // and come back with one more for the terminator: a text of 3 characters needs a capacity of
    // 4.
    if (chars + 1 > capacity) return STATUS_BUFFER_TOO_SMALL;
    for (std::size_t i = 0; i < chars; ++i)
        buffer[i] = static_cast<char16_t>(v.data[2 * i] | v.data[2 * i + 1] << 8);
    buffer[chars] = u'\0';
    return STATUS_SUCCESS;
}

NtStatus RegistrySetDword(RegistryKey* key, const char16_t* name, std::uint32_t value) {
    if (key == nullptr) return STATUS_INVALID_PARAMETER;
    // Lowest byte first, whatever the host's byte order, to match RegistryQueryDword: 0x12345678
    // is stored as 78 56 34 12.
    std::vector<std::uint8_t> data{static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                                   static_cast<std::uint8_t>(value >> 16),
                                   static_cast<std::uint8_t>(value >> 24)};
    return M().registry().setValue(key->node, ValueName(name), sim::REG_DWORD, std::move(data));
}

NtStatus RegistrySetString(RegistryKey* key, const char16_t* name, const char16_t* text) {
    if (key == nullptr || text == nullptr) return STATUS_INVALID_PARAMETER;
    const std::size_t chars = WideLength(text);
    // Zero-filled with room for one character more, so the last two bytes are the terminator
    // without being written: u"ab" becomes 61 00 62 00 00 00. An empty text still stores two
    // bytes.
    std::vector<std::uint8_t> data((chars + 1) * 2, 0);
    for (std::size_t i = 0; i < chars; ++i) {
        data[2 * i] = static_cast<std::uint8_t>(text[i] & 0xff);
        data[2 * i + 1] = static_cast<std::uint8_t>(text[i] >> 8);
    }
    return M().registry().setValue(key->node, ValueName(name), sim::REG_SZ, std::move(data));
}

}  // namespace quill::kernel
