// Killing a process: its threads end at once for a kernel watcher, a call into the kernel under
// way runs to its end, its files close through the driver and its handles and memory go,
// except what the kernel still holds.
#include <cstring>
#include <string>
#include <vector>

#include "platform/kernel/kernel.h"
#include "support/sim_fixture.h"

namespace quill {
namespace {

using namespace kernel;
using testing::SimTest;

// Each test opens or starts something in a simulated process, lets virtual time pass, ends a
// thread or the whole process, and checks what happened and at which millisecond. The driver below
// logs a request when it ends, so the log shows whether a file closed before or after a pending
// control request. A watcher thread records when the user thread's object became signalled, which
// can be earlier than the kill returns. The driver's state is static and shared by the tests;
// loading the driver in SetUp empties the log and resets the gate.
constexpr std::uint32_t kHold = ControlCode(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS);
// Without the escapes this reads \\.\QuillHold, the user-mode spelling of the
// \DosDevices\QuillHold link that Entry creates.
constexpr char16_t kPath[] = u"\\\\.\\QuillHold";

// A control device whose control request holds its caller in a kernel wait for 10 ms.
struct HoldingDriver {
    static inline DeviceObject* device = nullptr;
    static inline std::vector<std::string> log;  // requests in the order they ended
    static inline Event gate;                     // never set
    // Starts as STATUS_SUCCESS, so the STATUS_TIMEOUT a test looks for can only come from the wait
    // in Dispatch.
    static inline NtStatus heldWait = STATUS_SUCCESS;

    static NtStatus Dispatch(DeviceObject*, Irp* irp) {
        switch (irp->majorFunction) {
            case IRP_MJ_CREATE: log.push_back("create"); break;
            case IRP_MJ_CLOSE: log.push_back("close"); break;
            default:
                // The gate stays unset, so this wait can end by itself only through its time-out.
                // The entry is logged after the wait, which is what makes the log an order of
                // endings.
                heldWait = WaitForSingleObject(&gate, Timeout::Milliseconds(10));
                log.push_back("control");
        }
        // Status and byte count have to be in place before CompleteRequest, because the request is
        // no longer the driver's to touch afterwards. That is also why the return value is a
        // constant and not read back from the request.
        irp->ioStatus.status = STATUS_SUCCESS;
        irp->ioStatus.information = 0;
        CompleteRequest(irp);
        return STATUS_SUCCESS;
    }

    static void Unload(DriverObject*) {
        // Undoes Entry in reverse: the link goes first, so that it does not point at a deleted
        // device.
        UnicodeString link = MakeUnicodeString(u"\\DosDevices\\QuillHold");
        (void)DeleteSymbolicLink(&link);
        DeleteDevice(device);
    }

    static NtStatus Entry(DriverObject* driver, const UnicodeString*) {
        // With only these three requests routed to Dispatch, its default branch means a device
        // control.
        for (std::uint8_t major : {IRP_MJ_CREATE, IRP_MJ_CLOSE, IRP_MJ_DEVICE_CONTROL})
            driver->majorFunction[major] = &Dispatch;
        driver->driverUnload = &Unload;
        gate.Initialize(Event::Type::Notification, false);
        // Static members outlive a test, so without this the entries of an earlier load would show
        // up in the next test's expected list.
        log.clear();
        UnicodeString name = MakeUnicodeString(u"\\Device\\QuillHold0");
        UnicodeString link = MakeUnicodeString(u"\\DosDevices\\QuillHold");
        NtStatus status = CreateDevice(driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, false, &device);
        if (NtSuccess(status)) status = CreateSymbolicLink(&link, &name);
        return status;
    }
};

// What a driver's watcher does: a system thread waits on a user thread referenced by handle.
class Watcher {
public:
    // The handle means something only inside its process, hence the scope around the lookup. The
    // reference then keeps the thread object alive after the kill has closed the handle. The
    // checks are EXPECTs because a constructor cannot use ASSERT, which returns.
    Watcher(sim::Process& process, Handle thread) {
        sim::ProcessScope scope(process);
        EXPECT_EQ(ReferenceObjectByHandle(thread, ObjectType::Thread, AccessMode::UserMode, &watched_),
                  STATUS_SUCCESS);
        EXPECT_EQ(CreateSystemThread(&Body, this, "watcher", &thread_), STATUS_SUCCESS);
    }
    // Body writes through this object, so its thread has to be finished by now. wokeAtMs waits for
    // that, and the tests call it before the watcher goes out of scope.
    ~Watcher() {
        ReleaseThread(thread_);
        DereferenceObject(watched_);
    }
    // Waits for the watcher to wake; the interrupt time in ms when it woke.
    std::uint64_t wokeAtMs() {
        // Waiting for the watcher's own thread first makes status_ and wokeAt_ final before they
        // are read.
        EXPECT_EQ(WaitForSingleObject(thread_), STATUS_WAIT_0);
        EXPECT_EQ(status_, STATUS_WAIT_0);
        // Interrupt time counts units of 100 ns, so 40,000 becomes 4. The division drops any part
        // of a millisecond.
        return wokeAt_ / 10'000;
    }

private:
    static void Body(void* context) {
        auto* self = static_cast<Watcher*>(context);
        self->status_ = WaitForSingleObject(static_cast<DispatcherObject*>(self->watched_));
        self->wokeAt_ = InterruptTime();
    }
    void* watched_ = nullptr;
    ThreadObject* thread_ = nullptr;
    // Differs from STATUS_WAIT_0, so a Body that did not finish its wait cannot pass the check in
    // wokeAtMs.
    NtStatus status_ = STATUS_PENDING;
    std::uint64_t wokeAt_ = 0;
};

class ProcessTerminationTest : public SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        NtStatus status;
        driver_ = machine().io().loadDriver(u"QuillHold", &HoldingDriver::Entry, &status);
        ASSERT_EQ(status, STATUS_SUCCESS);
    }
    void TearDown() override {
        // Reports kernel references and locked buffers left behind.
        machine().io().unloadDriver(driver_);
        // Asked after the unload, so a deadlock during the unload is caught too, and before the
        // base class takes the machine down.
        EXPECT_FALSE(machine().scheduler().broken()) << "nothing deadlocked";
        SimTest::TearDown();
    }

    DriverObject* driver_ = nullptr;
};

TEST_F(ProcessTerminationTest, WatcherWakesWhenTheUserThreadReturns) {
    auto& app = machine().createProcess("host", false);
    const Handle go = app.createEvent(false, false);
    const Handle worker = app.startThread("worker", [&] { app.waitAny({go}); });
    Watcher watcher(app, worker);
    // Gives the worker and the watcher time to block; the event is then set at 4 ms, the time the
    // watcher must report.
    machine().sleepForMs(4);
    app.setEvent(go);
    EXPECT_EQ(watcher.wokeAtMs(), 4u);
}

TEST_F(ProcessTerminationTest, KillEndsThreadsClosesFilesAndReleasesWhatTheKernelDoesNotHold) {
    auto& app = machine().createProcess("host", false);
    Handle file = 0;
    ASSERT_EQ(machine().io().open(app, kPath, &file), STATUS_SUCCESS);
    const Handle never = app.createEvent(false, false);
    const std::uint64_t block = app.allocate(4096);
    // Both start with the value the kill must not leave: waited has to become -1 and slept has to
    // become false, which also shows that the worker ran on to its end.
    int waited = 0;
    bool slept = true;
    const Handle worker = app.startThread("worker", [&] {
        waited = app.waitAny({never});
        slept = machine().sleepForMs(5);  // a killed thread's later waits end at once too
    });
    Watcher watcher(app, worker);
    void* event = nullptr;
    Mdl* mdl = nullptr;
    {
        // The event handle and the user address belong to this process, so both calls need its
        // scope. What they return is used after the kill without it.
        sim::ProcessScope scope(app);
        ASSERT_EQ(ReferenceObjectByHandle(never, ObjectType::Event, AccessMode::UserMode, &event), STATUS_SUCCESS);
        ASSERT_EQ(LockUserBuffer(block, 4096, LockOperation::Write, &mdl), STATUS_SUCCESS);
    }
    machine().sleepForMs(3);

    EXPECT_TRUE(app.terminate());
    EXPECT_EQ(nowMs(), 3u) << "the kill takes no time";
    EXPECT_EQ(watcher.wokeAtMs(), 3u);
    EXPECT_EQ(waited, -1);
    EXPECT_FALSE(slept);
    // The test does not close the file itself, so the "close" entry comes from the kill.
    EXPECT_EQ(HoldingDriver::log, (std::vector<std::string>{"create", "close"}));
    EXPECT_EQ(app.handleCount(), 0u);
    EXPECT_FALSE(app.terminate()) << "killed once";
    Handle again = 0;
    EXPECT_EQ(machine().io().open(app, kPath, &again), sim::STATUS_PROCESS_IS_TERMINATING);
    EXPECT_EQ(HoldingDriver::log.size(), 2u) << "a dead process opens nothing";

    // What the kernel holds lives on until it lets go.
    static_cast<Event*>(event)->Set();
    // Writes all 4096 bytes through the kernel's mapping, which works only if the locked pages
    // outlived the process's memory.
    std::memset(MapLockedBuffer(mdl), 0x5A, 4096);
    UnlockUserBuffer(mdl);
    DereferenceObject(event);
}

TEST_F(ProcessTerminationTest, KernelCallUnderWayRunsToItsEndBeforeTheFilesClose) {
    auto& app = machine().createProcess("host", false);
    Handle file = 0;
    ASSERT_EQ(machine().io().open(app, kPath, &file), STATUS_SUCCESS);
    NtStatus control = STATUS_PENDING;
    const Handle worker = app.startThread("worker", [&] {
        control = machine().io().deviceControl(app, file, kHold, nullptr, 0, nullptr, 0, nullptr);
    });
    Watcher watcher(app, worker);
    // At 1 ms the worker sits in the driver's 10 ms wait, so the kill lands in the middle of a
    // kernel call.
    machine().sleepForMs(1);

    EXPECT_TRUE(app.terminate());
    // The wait began at 0 ms and the kill came at 1 ms, so terminate itself blocks until the
    // driver's time-out. The bound is a lower one because a time-out may end later than asked.
    EXPECT_GE(nowMs(), 10u) << "the kill returns once the thread has unwound";
    EXPECT_EQ(watcher.wokeAtMs(), 1u) << "the thread counts as ended at the kill";
    EXPECT_EQ(HoldingDriver::heldWait, STATUS_TIMEOUT) << "the driver's own wait is not cut short";
    EXPECT_EQ(control, STATUS_SUCCESS);
    // "control" before "close" shows that the file was kept open until the request using it had
    // ended.
    EXPECT_EQ(HoldingDriver::log, (std::vector<std::string>{"create", "control", "close"}));
}

}  // namespace
}  // namespace quill
