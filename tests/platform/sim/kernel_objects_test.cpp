// Pool accounting and leaks at unload, system threads, references by handle and locked
// user buffers.
#include <cstring>

#include "platform/kernel/kernel.h"
#include "support/sim_fixture.h"

namespace quill {
namespace {

using namespace kernel;
using testing::SimTest;

// The leak report prints this tag back, so the text "tag QlTs" expected in the unload test has to
// change together with it.
constexpr std::uint32_t kTag = PoolTag("QlTs");

// Entry leaves one of its two blocks allocated. The pointers are static because the loader is
// given just a function, and the test needs the kept block again after the unload.
struct LeakyDriver {
    static inline void* kept = nullptr;
    static inline void* freed = nullptr;
    static NtStatus Entry(DriverObject*, const UnicodeString*) {
        // Both blocks must exist at once before the second is freed: that makes the peak 48 + 16 =
        // 64 bytes while only the 48 stay outstanding. Freeing the 16 bytes earlier would lower
        // the peak the test expects.
        kept = AllocatePool(PoolType::NonPagedNx, 48, kTag);
        freed = AllocatePool(PoolType::NonPagedNx, 16, kTag);
        FreePool(freed);
        return STATUS_SUCCESS;
    }
};

using KernelObjectsTest = SimTest;

TEST_F(KernelObjectsTest, UnloadReportsPoolLeftBehindByTagAndSite) {
    NtStatus status;
    DriverObject* driver = machine().io().loadDriver(u"Leaky", &LeakyDriver::Entry, &status);
    ASSERT_NE(driver, nullptr);
    auto usage = machine().pool().usage();
    // The two allocations come from different lines but share a tag, and are expected to add up in
    // a single usage entry.
    ASSERT_EQ(usage.size(), 1u);
    EXPECT_EQ(usage[0].allocations, 2u);
    EXPECT_EQ(usage[0].outstanding, 1u);
    EXPECT_EQ(usage[0].peakBytes, 64u);
    machine().io().unloadDriver(driver);
    // Taking the findings also empties the verifier, so the count after the double free below
    // starts again from zero.
    auto findings = machine().verifier().take();
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_NE(findings[0].find("pool leak at unload of Leaky: 48 bytes, tag QlTs, allocated at "),
              std::string::npos) << findings[0];
    EXPECT_NE(findings[0].find("kernel_objects_test.cpp:"), std::string::npos) << findings[0];
    // The first call frees the leaked block, which the pool still knows after the unload, and must
    // pass without a finding. The second call has nothing left to free and yields the single
    // finding expected.
    FreePool(LeakyDriver::kept);
    FreePool(LeakyDriver::kept);
    EXPECT_EQ(machine().verifier().take().size(), 1u) << "a double free is reported";
}

TEST_F(KernelObjectsTest, InjectedAllocationFailuresComeAfterTheSkippedOnes) {
    // The arguments are how many allocations to let through and how many to fail after them: with
    // (1, 1) the first succeeds, the second returns null and the third succeeds again.
    machine().pool().failAllocations(1, 1);
    void* first = AllocatePool(PoolType::NonPagedNx, 8, kTag);
    void* second = AllocatePool(PoolType::NonPagedNx, 8, kTag);
    void* third = AllocatePool(PoolType::NonPagedNx, 8, kTag);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(second, nullptr);
    EXPECT_NE(third, nullptr);
    // Even an 8-byte request has to come back aligned to 16 bytes.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(third) % 16, 0u);
    FreePool(first);
    FreePool(third);
}

TEST_F(KernelObjectsTest, SystemThreadRunsWaitsAndIsWaitableUntilReleased) {
    struct Worker {
        Event stop;
        // A plain integer is enough: the thread writes it before it blocks, and the test reads it
        // only after the wait on the finished thread has returned.
        std::int32_t previousPriority = 0;
        static void Body(void* context) {
            auto* self = static_cast<Worker*>(context);
            self->previousPriority = SetCurrentThreadPriority(16);
            WaitForSingleObject(&self->stop);
        }
    } worker;
    // The event starts unsignalled, so Body blocks on it and the thread is sure to be alive during
    // the 50 ms wait below.
    worker.stop.Initialize(Event::Type::Synchronization, false);
    ThreadObject* thread = nullptr;
    ASSERT_EQ(CreateSystemThread(&Worker::Body, &worker, "worker", &thread), STATUS_SUCCESS);
    // A thread object becomes signalled when its thread ends, so this wait has to run out its 50
    // ms while Body is still blocked.
    EXPECT_EQ(WaitForSingleObject(thread, Timeout::Milliseconds(50)), STATUS_TIMEOUT);
    worker.stop.Set();
    EXPECT_EQ(WaitForSingleObject(thread), STATUS_WAIT_0);
    // SetCurrentThreadPriority returns the priority it replaces: 8 is what the thread had before
    // it asked for 16.
    EXPECT_EQ(worker.previousPriority, 8);
    // The first call gives back the reference that CreateSystemThread handed out through its last
    // argument; the second has none to give back.
    ReleaseThread(thread);
    ReleaseThread(thread);
    EXPECT_EQ(machine().verifier().take().size(), 1u) << "a second release is reported";
}

TEST_F(KernelObjectsTest, HandlesResolveInTheCallersProcessWithTypeChecks) {
    auto& app = machine().createProcess("app32", true);
    auto& other = machine().createProcess("other", false);
    const Handle event = app.createEvent(false, false);
    const Handle thread = app.startThread("app thread", [] {});
    sim::ProcessScope scope(app);
    struct Case {
        Handle handle;
        ObjectType type;
        NtStatus status;
    };
    // The order matters: the successful event case closes the handle, so it comes last, after the
    // cases that still need that handle open. The case with bit 32 set shows that the upper half
    // of a handle is not ignored.
    for (const Case& c : {Case{thread, ObjectType::Thread, STATUS_SUCCESS},
                          Case{event, ObjectType::Thread, STATUS_OBJECT_TYPE_MISMATCH},
                          Case{event | (1ull << 32), ObjectType::Event, STATUS_INVALID_HANDLE},
                          Case{0x7777, ObjectType::Event, STATUS_INVALID_HANDLE},
                          Case{event, ObjectType::Event, STATUS_SUCCESS}}) {
        void* object = nullptr;
        EXPECT_EQ(ReferenceObjectByHandle(c.handle, c.type, AccessMode::UserMode, &object), c.status);
        if (NtSuccess(c.status)) {
            // The kernel's reference keeps the object usable after the process closes it.
            if (c.type == ObjectType::Event) {
                app.closeHandle(c.handle);
                static_cast<Event*>(object)->Set();
            } else {
                // The app thread has an empty body and ends by itself, so this wait without a
                // timeout returns.
                EXPECT_EQ(WaitForSingleObject(static_cast<DispatcherObject*>(object)), STATUS_WAIT_0);
            }
            DereferenceObject(object);
        } else {
            EXPECT_EQ(object, nullptr);
        }
    }
    sim::ProcessScope otherScope(other);
    // The thread handle is still open in app, so the failure below can only come from the other
    // process being current.
    void* object = nullptr;
    EXPECT_EQ(ReferenceObjectByHandle(thread, ObjectType::Thread, AccessMode::UserMode, &object),
              STATUS_INVALID_HANDLE) << "handles belong to their process";
}

TEST_F(KernelObjectsTest, LockedUserBufferMustLieInsideTheProcessAndOutlivesItsFree) {
    auto& app = machine().createProcess("app32", true);
    const std::uint64_t block = app.allocate(4096);
    ASSERT_NE(block, 0u);
    EXPECT_LT(block + 4096, 1ull << 32) << "a 32-bit process gets low addresses";
    sim::ProcessScope scope(app);
    Mdl* mdl = nullptr;
    // This range ends at block + 4200, 104 bytes past the block. The next one starts 8 bytes
    // before it, and a zero length is refused with a status of its own.
    EXPECT_EQ(LockUserBuffer(block + 4000, 200, LockOperation::Write, &mdl), STATUS_ACCESS_VIOLATION);
    EXPECT_EQ(LockUserBuffer(block - 8, 16, LockOperation::Write, &mdl), STATUS_ACCESS_VIOLATION);
    EXPECT_EQ(LockUserBuffer(block, 0, LockOperation::Write, &mdl), STATUS_INVALID_PARAMETER);
    // 96 + 4000 is exactly 4096, so the range ends with the last byte of the block and must be
    // accepted.
    ASSERT_EQ(LockUserBuffer(block + 96, 4000, LockOperation::Write, &mdl), STATUS_SUCCESS);
    auto* mapped = static_cast<std::uint8_t*>(MapLockedBuffer(mdl));
    ASSERT_NE(mapped, nullptr);
    EXPECT_TRUE(app.free(block));
    std::memset(mapped, 0x5A, 4000);  // still valid: the lock pins the block
    UnlockUserBuffer(mdl);
}

TEST_F(KernelObjectsTest, LockForWritingNeedsAWritableBlockAndRangesNeverWrapAround) {
    auto& app = machine().createProcess("app", false);
    const std::uint64_t writable = app.allocate(4096);
    const std::uint64_t readOnly = app.allocate(4096, sim::MemoryAccess::ReadOnly);
    ASSERT_NE(writable, 0u);
    ASSERT_NE(readOnly, 0u);
    constexpr std::uint64_t kTop = ~std::uint64_t{0};
    struct Case {
        std::uint64_t address;
        std::size_t length;
        LockOperation operation;
        NtStatus status;
    };
    sim::ProcessScope scope(app);
    // The wrapped ends come out as follows: 100 + (kTop - 99) is 2^64, which wraps to writable
    // itself, and 100 + kTop wraps to writable + 99. A check that compares only the wrapped end
    // would let both through.
    for (const Case& c : {Case{readOnly, 4096, LockOperation::Read, STATUS_SUCCESS},
                          Case{readOnly, 4096, LockOperation::Write, STATUS_ACCESS_VIOLATION},
                          Case{readOnly + 16, 16, LockOperation::ReadWrite, STATUS_ACCESS_VIOLATION},
                          Case{writable, 4096, LockOperation::ReadWrite, STATUS_SUCCESS},
                          // The end of these ranges lies past 2^64; wrapped, it would fall in a block.
                          Case{writable + 100, kTop - 99, LockOperation::Write, STATUS_ACCESS_VIOLATION},
                          Case{writable + 100, kTop, LockOperation::Read, STATUS_ACCESS_VIOLATION},
                          Case{kTop - 8, 16, LockOperation::Read, STATUS_ACCESS_VIOLATION}}) {
        // Reset for each case, so that the null check after a failure shows that no descriptor was
        // handed out.
        Mdl* mdl = nullptr;
        EXPECT_EQ(LockUserBuffer(c.address, c.length, c.operation, &mdl), c.status)
            << std::hex << c.address << " + " << c.length;
        if (NtSuccess(c.status)) {
            EXPECT_NE(MapLockedBuffer(mdl), nullptr);
            UnlockUserBuffer(mdl);
        } else {
            EXPECT_EQ(mdl, nullptr);
        }
        EXPECT_TRUE(machine().references().outstanding().empty()) << "nothing stays locked";
    }
}

}  // namespace
}  // namespace quill
