// The object namespace (devices and symbolic links), processes with their handle tables
// and user memory, and kernel references to user objects.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/kernel/dispatcher.h"
#include "platform/kernel/io.h"
#include "platform/kernel/objects.h"

namespace quill::sim {

class Machine;
class UserState;
struct ThreadRecord;

// Something a handle can name.
struct UserObject {
    virtual ~UserObject() = default;
    kernel::ObjectType type;
    explicit UserObject(kernel::ObjectType t) : type(t) {}
};

struct UserEvent : UserObject {
    UserEvent() : UserObject(kernel::ObjectType::Event) {}
    kernel::Event event;
};

struct UserThread : UserObject {
    explicit UserThread(ThreadRecord* r) : UserObject(kernel::ObjectType::Thread), record(r) {}
    ThreadRecord* record;
};

// What a process may do with a block of its memory. The protection is recorded, not enforced
// on the host memory: it decides what the kernel may lock the block for.
enum class MemoryAccess : std::uint8_t { ReadWrite, ReadOnly };

// What the system answers a process that is being killed.
inline constexpr kernel::NtStatus STATUS_PROCESS_IS_TERMINATING = kernel::MakeStatus(0xC000010A);

// An open device; not an ObjectType the kernel can reference by handle.
struct OpenFile {
    kernel::FileObject file;
    bool is32Bit = false;
    // Requests in flight on the file and whether its handle was closed, under the I/O
    // manager's lock: as on the real system, the driver sees the close only after the last
    // request on the file has come back.
    int requestsInFlight = 0;
    bool handleClosed = false;
};

class Process {
public:
    Process(Machine& machine, std::string name, bool is32Bit, bool system);
    ~Process();

    const std::string& name() const { return name_; }
    bool is32Bit() const { return is32Bit_; }
    bool isSystem() const { return system_; }

    // Kills the process as the system does. Its threads end: their thread objects are
    // signalled now, and each host thread unwinds at its next wait or platform call outside
    // a call into the kernel (a call into the kernel under way runs to its end). Once they have
    // unwound, its open files are closed as CloseHandle closes them, its other handles are
    // dropped (objects the kernel references live on) and its memory is released (blocks the
    // kernel has locked live on until unlocked). Nothing new can be created in it from then on.
    // False for the system process or a process already killed.
    bool terminate();
    // For thread bodies that loop without waiting.
    bool terminated() const { return terminated_.load(std::memory_order_acquire); }

    // Events and threads, named by handles of this process.
    kernel::Handle createEvent(bool manualReset, bool signalled);
    bool setEvent(kernel::Handle event);
    bool resetEvent(kernel::Handle event);
    kernel::Handle startThread(const std::string& name, std::function<void()> body);
    // Waits for any of the handles' objects; returns the index or -1 on time-out or error.
    int waitAny(std::initializer_list<kernel::Handle> handles, std::int64_t timeoutMs = -1);
    bool closeHandle(kernel::Handle handle);

    std::shared_ptr<UserObject> lookup(kernel::Handle handle) const;
    kernel::Handle insertFile(std::shared_ptr<OpenFile> file);
    std::shared_ptr<OpenFile> lookupFile(kernel::Handle handle) const;
    std::shared_ptr<OpenFile> removeFile(kernel::Handle handle);
    std::size_t handleCount() const;

    // Zero-filled user memory; a 32-bit process gets addresses below 4 GiB.
    std::uint64_t allocate(std::size_t bytes, MemoryAccess access = MemoryAccess::ReadWrite);
    bool free(std::uint64_t address);
    // Pins the block that holds all of [address, address + length) while the kernel has it
    // locked; nullptr when no one block of this process does, or when writing is needed and
    // the block is read-only.
    std::shared_ptr<void> pinRange(std::uint64_t address, std::size_t length, bool forWriting) const;

    // What the process holds for its user-mode calls: movable memory, registry keys, libraries.
    UserState& user() { return *user_; }

private:
    struct Entry {
        std::shared_ptr<UserObject> object;
        std::shared_ptr<OpenFile> file;
    };
    // A new handle; 0 once the process is terminated.
    kernel::Handle insertLocked(Entry entry);
    Machine& machine_;
    std::string name_;
    bool is32Bit_;
    bool system_;
    mutable std::mutex lock_;
    std::map<kernel::Handle, Entry> handles_;
    kernel::Handle nextHandle_ = 0x100;
    std::atomic<bool> terminated_{false};  // set under lock_, so nothing is created after
    struct Block {
        std::shared_ptr<void> memory;
        std::size_t bytes;
        MemoryAccess access;
    };
    std::map<std::uint64_t, Block> blocks_;  // by start address
    std::unique_ptr<UserState> user_;
};

// Named device objects and symbolic links ("\Device\X", "\DosDevices\X").
class ObjectNamespace {
public:
    kernel::NtStatus insertDevice(std::u16string_view name, kernel::DeviceObject* device);
    void removeDevice(kernel::DeviceObject* device);
    kernel::NtStatus insertLink(std::u16string_view link, std::u16string_view target);
    kernel::NtStatus removeLink(std::u16string_view link);
    // Follows links; nullptr when the name does not lead to a device.
    kernel::DeviceObject* resolve(std::u16string_view name) const;

    struct Listing {
        std::string name;
        std::string kind;    // "device" or "symbolic link"
        std::string target;  // a link's target
    };
    std::vector<Listing> list() const;
    std::size_t linkCount() const;

private:
    mutable std::mutex lock_;
    struct Named {
        std::u16string name;
        kernel::DeviceObject* device = nullptr;
        std::u16string target;
    };
    std::map<std::u16string, Named> entries_;  // by folded name
};

// Kernel references taken to objects by handle or at creation, so that a reference left
// behind at unload is found.
class KernelReferences {
public:
    void add(void* object, std::shared_ptr<UserObject> holder, std::string what);
    bool release(void* object);
    std::vector<std::string> outstanding() const;

private:
    mutable std::mutex lock_;
    struct Ref {
        std::shared_ptr<UserObject> holder;
        std::string what;
        int count = 0;
    };
    std::map<void*, Ref> refs_;
};

}  // namespace quill::sim
