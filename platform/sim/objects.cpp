/*
 * Implements a process as a table of numbered handles and a map of memory blocks, a folded-name
 * map of devices and links, and counted kernel references. A handle entry holds either a waitable
 * object or an open file, so lookup and lookupFile each give null for the other kind. Shared
 * pointers carry ownership: erasing an entry drops the table's share, and whoever looked up or
 * pinned the thing keeps it alive. Process::terminate sets its flag under lock_, and handle and
 * block creation check it under the same lock, so a killed process gains nothing more.
 */
#include "platform/sim/objects.h"

#include <sys/mman.h>

#include <cstdlib>

#include "platform/kernel/time.h"
#include "platform/sim/machine.h"
#include "platform/sim/text.h"
#include "platform/sim/user_state.h"

namespace quill::sim {

using namespace kernel;

Process::Process(Machine& machine, std::string name, bool is32Bit, bool system)
    : machine_(machine),
      name_(std::move(name)),
      is32Bit_(is32Bit),
      system_(system),
      user_(std::make_unique<UserState>()) {}

Process::~Process() = default;

// The caller holds lock_, which is also held when terminated_ is set, so the relaxed load cannot
// miss a kill. Values start at 0x100 and step by 4 (0x100, 0x104, ...) and are not reused, so 0 is
// free to mean failure.
Handle Process::insertLocked(Entry entry) {
    if (terminated_.load(std::memory_order_relaxed)) return 0;
    const Handle h = nextHandle_;
    nextHandle_ += 4;
    handles_[h] = std::move(entry);
    return h;
}

Handle Process::createEvent(bool manualReset, bool signalled) {
    auto event = std::make_shared<UserEvent>();
    event->event.Initialize(manualReset ? Event::Type::Notification : Event::Type::Synchronization,
                            signalled);
    std::lock_guard<std::mutex> guard(lock_);
    return insertLocked(Entry{std::move(event), nullptr});
}

bool Process::setEvent(Handle handle) {
    auto object = lookup(handle);
    if (!object || object->type != ObjectType::Event) return false;
    static_cast<UserEvent*>(object.get())->event.Set();
    return true;
}

bool Process::resetEvent(Handle handle) {
    auto object = lookup(handle);
    if (!object || object->type != ObjectType::Event) return false;
    static_cast<UserEvent*>(object.get())->event.Reset();
    return true;
}

Handle Process::startThread(const std::string& name, std::function<void()> body) {
    // Under the lock: a kill either finds the new thread or keeps it from starting.
    std::lock_guard<std::mutex> guard(lock_);
    // Checked before the scheduler call, as insertLocked would refuse the handle only after the
    // thread had been started.
    if (terminated_.load(std::memory_order_relaxed)) return 0;
    ThreadRecord* record = machine_.scheduler().startThread(name, this, std::move(body));
    return insertLocked(Entry{std::make_shared<UserThread>(record), nullptr});
}

int Process::waitAny(std::initializer_list<Handle> handles, std::int64_t timeoutMs) {
    // Holds a share of each object, since another thread may close a handle during the wait and
    // the scheduler works on raw pointers.
    std::vector<std::shared_ptr<UserObject>> keep;
    std::vector<DispatcherObject*> objects;
    for (Handle h : handles) {
        auto object = lookup(h);
        if (!object) return -1;
        if (object->type == ObjectType::Event)
            objects.push_back(&static_cast<UserEvent*>(object.get())->event);
        else
            objects.push_back(&static_cast<UserThread*>(object.get())->record->object);
        keep.push_back(std::move(object));
    }
    const NtStatus status = machine_.scheduler().wait(
        static_cast<std::uint32_t>(objects.size()), objects.data(),
        timeoutMs < 0 ? -1 : timeoutMs * kUnitsPerMillisecond, true);
    // The status counts up from STATUS_WAIT_0 by position: with three handles, STATUS_WAIT_0 + 2
    // gives 2, while a time-out or other status falls outside the range and gives -1.
    if (status >= STATUS_WAIT_0 && status < STATUS_WAIT_0 + static_cast<NtStatus>(objects.size()))
        return status - STATUS_WAIT_0;
    return -1;
}

bool Process::closeHandle(Handle handle) {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = handles_.find(handle);
    if (it == handles_.end() || it->second.file) return false;  // files close through the I/O manager
    handles_.erase(it);
    return true;
}

bool Process::terminate() {
    if (system_) return false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // The exchange lets one caller alone through, so a second kill returns false without
        // repeating the cleanup.
        if (terminated_.exchange(true)) return false;
    }
    // Called without lock_, because the ending threads may still be in methods of this process
    // that need it.
    machine_.scheduler().terminateThreads(this);
    // The threads have unwound, so no request of theirs is under way on a file that closes.
    std::vector<Handle> files;
    {
        // Only the handle values are gathered here; closing waits until lock_ is free, as the
        // mutex is not recursive and removeFile takes it.
        std::lock_guard<std::mutex> guard(lock_);
        for (auto& [handle, entry] : handles_)
            if (entry.file) files.push_back(handle);
    }
    for (Handle handle : files) machine_.io().close(*this, handle);
    // Dropped outside the lock; kernel references and locks keep what they hold alive.
    std::map<Handle, Entry> handles;
    std::map<std::uint64_t, Block> blocks;
    {
        std::lock_guard<std::mutex> guard(lock_);
        handles.swap(handles_);
        blocks.swap(blocks_);
    }
    user_->clear();
    return true;
}

std::shared_ptr<UserObject> Process::lookup(Handle handle) const {
    // A 32-bit process's handle values fit in 32 bits; the high half must be clear.
    if (is32Bit_ && (handle >> 32) != 0) return nullptr;
    std::lock_guard<std::mutex> guard(lock_);
    auto it = handles_.find(handle);
    return it == handles_.end() ? nullptr : it->second.object;
}

Handle Process::insertFile(std::shared_ptr<OpenFile> file) {
    std::lock_guard<std::mutex> guard(lock_);
    return insertLocked(Entry{nullptr, std::move(file)});
}

std::shared_ptr<OpenFile> Process::lookupFile(Handle handle) const {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = handles_.find(handle);
    return it == handles_.end() ? nullptr : it->second.file;
}

std::shared_ptr<OpenFile> Process::removeFile(Handle handle) {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = handles_.find(handle);
    if (it == handles_.end() || !it->second.file) return nullptr;
    auto file = std::move(it->second.file);
    handles_.erase(it);
    return file;
}

std::size_t Process::handleCount() const {
    std::lock_guard<std::mutex> guard(lock_);
    return handles_.size();
}

std::uint64_t Process::allocate(std::size_t bytes, MemoryAccess access) {
    if (bytes == 0 || terminated()) return 0;
    std::shared_ptr<void> block;
    if (is32Bit_) {
        void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT,
                       -1, 0);
        if (p == MAP_FAILED) return 0;
        block = std::shared_ptr<void>(p, [bytes](void* q) { munmap(q, bytes); });
    } else {
        void* p = std::calloc(1, bytes);
        if (p == nullptr) return 0;
        block = std::shared_ptr<void>(p, [](void* q) { std::free(q); });
    }
    const auto address = reinterpret_cast<std::uint64_t>(block.get());
    std::lock_guard<std::mutex> guard(lock_);
    // A kill may have come since the first check; the block then frees itself through its deleter
    // instead of entering a map that terminate has already emptied.
    if (terminated_.load(std::memory_order_relaxed)) return 0;
    blocks_[address] = Block{std::move(block), bytes, access};
    return address;
}

bool Process::free(std::uint64_t address) {
    std::lock_guard<std::mutex> guard(lock_);
    // A block the kernel still has locked lives on until it is unlocked.
    return blocks_.erase(address) != 0;
}

std::shared_ptr<void> Process::pinRange(std::uint64_t address, std::size_t length, bool forWriting) const {
    std::lock_guard<std::mutex> guard(lock_);
    // upper_bound finds the first block that starts after the address, so the one before it is the
    // only candidate; begin() means no block starts at or below the address.
    auto it = blocks_.upper_bound(address);
    if (it == blocks_.begin()) return nullptr;
    const Block& block = std::prev(it)->second;
    // Offsets, not end addresses: a range running past 2^64 never wraps into the block.
    const std::uint64_t offset = address - std::prev(it)->first;
    // For a block of 0x100 bytes at 0x1000, address 0x10F0 has offset 0xF0 and room for 0x10
    // bytes: length 0x10 passes, 0x11 does not. The subtraction cannot wrap, as offset is already
    // known to be below bytes.
    if (offset >= block.bytes || length > block.bytes - offset) return nullptr;
    if (forWriting && block.access != MemoryAccess::ReadWrite) return nullptr;
    return block.memory;
}

NtStatus ObjectNamespace::insertDevice(std::u16string_view name, DeviceObject* device) {
    std::lock_guard<std::mutex> guard(lock_);
    // emplace leaves an existing entry alone, and devices and links share the map, so a link
    // cannot take a device's name or the reverse.
    auto [it, inserted] = entries_.emplace(FoldCase(name), Named{std::u16string(name), device, {}});
    return inserted ? STATUS_SUCCESS : STATUS_OBJECT_NAME_COLLISION;
}

// The map is keyed by name, so the whole of it is searched for the pointer. Links that lead to the
// device's name stay, and resolve gives nullptr for them unless the name is inserted again.
void ObjectNamespace::removeDevice(DeviceObject* device) {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto it = entries_.begin(); it != entries_.end();)
        it = it->second.device == device ? entries_.erase(it) : std::next(it);
}

NtStatus ObjectNamespace::insertLink(std::u16string_view link, std::u16string_view target) {
    std::lock_guard<std::mutex> guard(lock_);
    auto [it, inserted] =
        entries_.emplace(FoldCase(link), Named{std::u16string(link), nullptr, std::u16string(target)});
    return inserted ? STATUS_SUCCESS : STATUS_OBJECT_NAME_COLLISION;
}

NtStatus ObjectNamespace::removeLink(std::u16string_view link) {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = entries_.find(FoldCase(link));
    if (it == entries_.end() || it->second.device != nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
    entries_.erase(it);
    return STATUS_SUCCESS;
}

DeviceObject* ObjectNamespace::resolve(std::u16string_view name) const {
    std::lock_guard<std::mutex> guard(lock_);
    std::u16string current(name);
    // Each round looks up one name, so a device is reached through at most seven links. A link
    // straight to a device takes two rounds: the first swaps in the target, the second finds the
    // device.
    for (int hops = 0; hops < 8; ++hops) {  // links to links, but never a loop
        auto it = entries_.find(FoldCase(current));
        if (it == entries_.end()) return nullptr;
        if (it->second.device != nullptr) return it->second.device;
        current = it->second.target;
    }
    return nullptr;
}

std::vector<ObjectNamespace::Listing> ObjectNamespace::list() const {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<Listing> out;
    for (auto& [folded, e] : entries_)
        out.push_back({ToUtf8(e.name), e.device ? "device" : "symbolic link", ToUtf8(e.target)});
    return out;
}

std::size_t ObjectNamespace::linkCount() const {
    std::lock_guard<std::mutex> guard(lock_);
    std::size_t n = 0;
    for (auto& [folded, e] : entries_) n += e.device == nullptr;
    return n;
}

// Several references to one object share a Ref. A null holder leaves an earlier one in place,
// while the text is replaced by the latest.
void KernelReferences::add(void* object, std::shared_ptr<UserObject> holder, std::string what) {
    std::lock_guard<std::mutex> guard(lock_);
    Ref& ref = refs_[object];
    if (holder) ref.holder = std::move(holder);
    ref.what = std::move(what);
    ++ref.count;
}

bool KernelReferences::release(void* object) {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = refs_.find(object);
    if (it == refs_.end()) return false;
    // The last release also drops the holder, which may have been all that kept the object alive.
    if (--it->second.count == 0) refs_.erase(it);
    return true;
}

std::vector<std::string> KernelReferences::outstanding() const {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<std::string> out;
    for (auto& [object, ref] : refs_) out.push_back(ref.what + " (" + std::to_string(ref.count) + ")");
    return out;
}

}  // namespace quill::sim
