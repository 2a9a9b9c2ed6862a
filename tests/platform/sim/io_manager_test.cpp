// Opening a control device through its link, buffered device control, bitness, pending
// requests, and the faults the I/O manager reports.
#include <cstring>
#include <vector>

#include "platform/kernel/kernel.h"
#include "support/sim_fixture.h"

namespace quill {
namespace {

using namespace kernel;
using testing::SimTest;

// All five codes use METHOD_BUFFERED, so Control finds input and output in the same system buffer.
constexpr std::uint32_t kEcho = ControlCode(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr std::uint32_t kLeaveUncompleted = ControlCode(FILE_DEVICE_UNKNOWN, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr std::uint32_t kOverlong = ControlCode(FILE_DEVICE_UNKNOWN, 0x802, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr std::uint32_t kFailWithData = ControlCode(FILE_DEVICE_UNKNOWN, 0x803, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr std::uint32_t kCompleteLater = ControlCode(FILE_DEVICE_UNKNOWN, 0x804, METHOD_BUFFERED, FILE_ANY_ACCESS);

// A small driver with one named control device.
struct TestDriver {
    // Driver state is static because dispatch routines are plain functions; Entry sets up the
    // device, timer and DPC afresh on each load.
    static inline DeviceObject* device = nullptr;
    // Creates minus closes that reached the driver, which can differ from the number of valid
    // handles while a close is held back.
    static inline int opens = 0;
    static inline std::vector<bool> seen32Bit;
    static inline std::size_t systemBufferBytes = 0;
    // Holds the single request parked by kCompleteLater; a second one before the timer fires would
    // overwrite it.
    static inline Irp* pending = nullptr;
    static inline Timer timer;
    static inline Dpc dpc;

    // The status and byte count must be stored before CompleteRequest, because the driver may not
    // touch the request afterwards. For that reason the return value comes from the parameter, not
    // from the request.
    static NtStatus Complete(Irp* irp, NtStatus status, std::size_t information) {
        irp->ioStatus.status = status;
        irp->ioStatus.information = information;
        CompleteRequest(irp);
        return status;
    }

    // Clears pending before completing, so the finished request is no longer reachable through it.
    static void FinishPending(Dpc*, void*) { Complete(std::exchange(pending, nullptr), STATUS_SUCCESS, 0); }

    static NtStatus CreateClose(DeviceObject*, Irp* irp) {
        // One routine serves both major functions, so anything other than a create counts as a
        // close.
        opens += irp->majorFunction == IRP_MJ_CREATE ? 1 : -1;
        return Complete(irp, STATUS_SUCCESS, 0);
    }

    static NtStatus Control(DeviceObject*, Irp* irp) {
        const auto& p = irp->parameters.deviceIoControl;
        seen32Bit.push_back(Is32BitProcess(irp));
        auto* buffer = static_cast<std::uint8_t*>(irp->systemBuffer);
        switch (p.ioControlCode) {
            case kEcho: {
                // Answers each input byte plus one; the rest of the output stays as it came.
                systemBufferBytes = std::max(p.inputBufferLength, p.outputBufferLength);
                // Works in place, overwriting the input. The buffer has the larger of the two
                // lengths, so the loop over the input stays inside it even when the output is
                // shorter.
                for (std::uint32_t i = 0; i < p.inputBufferLength; ++i) buffer[i] = static_cast<std::uint8_t>(buffer[i] + 1);
                return Complete(irp, STATUS_SUCCESS, std::min(p.inputBufferLength, p.outputBufferLength));
            }
            // Deliberately breaks the rule that a request is completed before a final status is
            // returned, to provoke the report.
            case kLeaveUncompleted: return STATUS_SUCCESS;
            // Claims more than fits: for an output buffer of 4 it reports 12 bytes.
            case kOverlong: return Complete(irp, STATUS_SUCCESS, p.outputBufferLength + 8);
            case kFailWithData:
                // Fills the buffer and claims all of it together with an error, so the test can
                // tell that none of it reaches the caller.
                std::memset(buffer, 0xEE, p.outputBufferLength);
                return Complete(irp, STATUS_INVALID_PARAMETER, p.outputBufferLength);
            case kCompleteLater:
                // The request is marked and stored before the timer is set, so FinishPending finds
                // it whenever the DPC runs. A request marked pending must also be answered with
                // STATUS_PENDING.
                MarkIrpPending(irp);
                pending = irp;
                timer.Set(10'000, &dpc);
                return STATUS_PENDING;
            default: return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
        }
    }

    static void Unload(DriverObject*) {
        // The link goes before the device it points to, the reverse of the order in Entry.
        UnicodeString link = MakeUnicodeString(u"\\DosDevices\\QuillTest");
        (void)DeleteSymbolicLink(&link);
        DeleteDevice(device);
    }

    static NtStatus Entry(DriverObject* driver, const UnicodeString*) {
        driver->majorFunction[IRP_MJ_CREATE] = &CreateClose;
        driver->majorFunction[IRP_MJ_CLOSE] = &CreateClose;
        driver->majorFunction[IRP_MJ_DEVICE_CONTROL] = &Control;
        driver->driverUnload = &Unload;
        timer.Initialize();
        dpc.Initialize(&FinishPending, nullptr);
        opens = 0;
        seen32Bit.clear();
        UnicodeString name = MakeUnicodeString(u"\\Device\\QuillTest0");
        UnicodeString link = MakeUnicodeString(u"\\DosDevices\\QuillTest");
        NtStatus status = CreateDevice(driver, 32, &name, FILE_DEVICE_UNKNOWN, 0, false, &device);
        // The link is created only once its target exists, and a failure of either step becomes
        // the driver's load status.
        if (NtSuccess(status)) status = CreateSymbolicLink(&link, &name);
        return status;
    }
};

class IoManagerTest : public SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        NtStatus status;
        driver_ = machine().io().loadDriver(u"QuillTest", &TestDriver::Entry, &status);
        ASSERT_EQ(status, STATUS_SUCCESS);
    }
    void TearDown() override {
        // Unloading needs the machine, so it comes before the base fixture is torn down.
        machine().io().unloadDriver(driver_);
        SimTest::TearDown();
    }
    // Creates a new process on each call. Handles belong to the process that opened them, so a
    // test keeps the reference and uses it throughout.
    sim::Process& process(bool is32Bit = false) { return machine().createProcess("app", is32Bit); }

    DriverObject* driver_ = nullptr;
};

TEST_F(IoManagerTest, OpensThroughTheLinkAndNamesCompareWithoutCase) {
    auto& app = process();
    Handle h = 0;
    EXPECT_EQ(machine().io().open(app, u"\\\\.\\quilltest", &h), STATUS_SUCCESS);
    EXPECT_EQ(TestDriver::opens, 1);
    Handle missing = 0;
    EXPECT_EQ(machine().io().open(app, u"\\\\.\\QuillTest9", &missing), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(machine().io().open(app, u"QuillTest", &missing), STATUS_OBJECT_NAME_INVALID);
    EXPECT_EQ(machine().io().close(app, h), STATUS_SUCCESS);
    // The second close is refused before it reaches the driver; otherwise opens would end at -1
    // instead of 0.
    EXPECT_EQ(machine().io().close(app, h), STATUS_INVALID_HANDLE);
    EXPECT_EQ(TestDriver::opens, 0);
    UnicodeString name = MakeUnicodeString(u"\\Device\\QUILLTEST0");
    DeviceObject* duplicate = nullptr;
    // The name differs from the existing device's only in case, so the collision shows that device
    // names ignore case as well.
    EXPECT_EQ(CreateDevice(driver_, 0, &name, FILE_DEVICE_UNKNOWN, 0, false, &duplicate),
              STATUS_OBJECT_NAME_COLLISION);
}

TEST_F(IoManagerTest, BufferedControlUsesOneBufferOfTheLargerLengthAndCopiesBackInformationBytes) {
    struct Case {
        std::uint32_t in, out;
    };
    auto& app = process();
    Handle h = 0;
    ASSERT_EQ(machine().io().open(app, u"\\\\.\\QuillTest", &h), STATUS_SUCCESS);
    // Covers output longer, input longer, no input and no output. With 4 in and 8 out the system
    // buffer is 8 bytes, 4 are returned, and the caller sees four 8s followed by four untouched
    // 0x55s.
    for (const Case c : {Case{4, 8}, Case{8, 4}, Case{0, 6}, Case{6, 0}}) {
        std::vector<std::uint8_t> in(c.in, 7), out(c.out, 0x55);
        // A value no case returns, so a count that was never written would show, also where 0 is
        // expected.
        std::uint32_t returned = 99;
        EXPECT_EQ(machine().io().deviceControl(app, h, kEcho, in.data(), c.in, out.data(), c.out, &returned),
                  STATUS_SUCCESS);
        EXPECT_EQ(TestDriver::systemBufferBytes, std::max(c.in, c.out));
        EXPECT_EQ(returned, std::min(c.in, c.out));
        for (std::uint32_t i = 0; i < c.out; ++i) EXPECT_EQ(out[i], i < returned ? 8 : 0x55) << i;
    }
    machine().io().close(app, h);
}

TEST_F(IoManagerTest, RequestsCarryTheCallersBitness) {
    for (bool is32Bit : {false, true}) {
        auto& app = process(is32Bit);
        Handle h = 0;
        ASSERT_EQ(machine().io().open(app, u"\\\\.\\QuillTest", &h), STATUS_SUCCESS);
        std::uint8_t byte = 0;
        machine().io().deviceControl(app, h, kEcho, &byte, 1, &byte, 1, nullptr);
        machine().io().close(app, h);
        // Only Control records bitness, so the last entry belongs to the echo and not to the open
        // or close.
        EXPECT_EQ(TestDriver::seen32Bit.back(), is32Bit);
    }
}

TEST_F(IoManagerTest, ErrorsReturnNoDataAndDriverFaultsAreReported) {
    auto& app = process();
    Handle h = 0;
    ASSERT_EQ(machine().io().open(app, u"\\\\.\\QuillTest", &h), STATUS_SUCCESS);
    std::uint8_t out[4] = {1, 2, 3, 4};
    std::uint32_t returned = 99;
    EXPECT_EQ(machine().io().deviceControl(app, h, kFailWithData, nullptr, 0, out, 4, &returned),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(returned, 0u);
    // Still the caller's own value and not the driver's 0xEE: with an error status nothing is
    // copied back.
    EXPECT_EQ(out[0], 1);
    // A null input with a length of 4 is refused as the caller's mistake. Neither this nor the bad
    // handle below counts against the driver, so the verifier stays empty.
    EXPECT_EQ(machine().io().deviceControl(app, h, kEcho, nullptr, 4, out, 4, &returned), STATUS_ACCESS_VIOLATION);
    EXPECT_EQ(machine().io().deviceControl(app, h + 4, kEcho, out, 4, out, 4, &returned), STATUS_INVALID_HANDLE);
    EXPECT_TRUE(machine().verifier().clean());

    // Claiming more than the output buffer, and returning bytes beyond the input that the
    // driver never wrote (the system buffer's poison), are both reported.
    machine().io().deviceControl(app, h, kOverlong, nullptr, 0, out, 4, &returned);
    EXPECT_EQ(returned, 4u) << "information is clamped to the output buffer";
    machine().io().deviceControl(app, h, kLeaveUncompleted, nullptr, 0, out, 4, &returned);
    const auto findings = machine().verifier().take();
    // The overlong answer yields two findings, for the claimed length and for the unwritten bytes,
    // and the uncompleted request yields the third. They are listed in the order they arose.
    ASSERT_EQ(findings.size(), 3u);
    EXPECT_NE(findings[0].find("returned 12 bytes for an output buffer of 4"), std::string::npos);
    EXPECT_NE(findings[1].find("beyond the 0 input bytes some the driver never wrote"), std::string::npos);
    EXPECT_NE(findings[2].find("without completing the request"), std::string::npos);

    // An answer that stays within what the driver wrote (here: the caller's own input) is not.
    std::uint8_t big[64] = {};
    // The system buffer is 64 bytes but only 8 are claimed, all of them written by the caller and
    // then the driver. The 56 others are never returned, so they raise no finding.
    EXPECT_EQ(machine().io().deviceControl(app, h, kEcho, big, 8, big, 64, &returned), STATUS_SUCCESS);
    EXPECT_EQ(returned, 8u);
    EXPECT_TRUE(machine().verifier().clean());
    machine().io().close(app, h);
}

TEST_F(IoManagerTest, PendingRequestBlocksTheCallerUntilCompletedInVirtualTime) {
    auto& app = process();
    Handle h = 0;
    ASSERT_EQ(machine().io().open(app, u"\\\\.\\QuillTest", &h), STATUS_SUCCESS);
    // The delay of 10'000 is a whole multiple of this resolution, which lets the test below demand
    // the exact elapsed time.
    SetTimerResolution(5'000, true);
    const std::uint64_t start = machine().now();
    // The caller gets the status FinishPending completed the request with, not the STATUS_PENDING
    // that Control returned.
    EXPECT_EQ(machine().io().deviceControl(app, h, kCompleteLater, nullptr, 0, nullptr, 0, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(machine().now() - start, 10'000u);
    // Withdraws the resolution request made above, with the same value.
    SetTimerResolution(5'000, false);
    machine().io().close(app, h);
}

// Another thread closes the handle while a request on it waits in the driver: the driver
// sees the close only once the request came back, and the handle takes no new requests.
TEST_F(IoManagerTest, CloseWaitsForTheRequestsInFlightOnTheFile) {
    auto& app = process();
    Handle h = 0;
    ASSERT_EQ(machine().io().open(app, u"\\\\.\\QuillTest", &h), STATUS_SUCCESS);
    // Starts as a failure so that the later check proves the thread really stored its result.
    NtStatus pendingStatus = STATUS_UNSUCCESSFUL;
    // The thread's function captures the test's locals by reference, so it has to be joined before
    // the test ends.
    sim::ThreadRecord* caller = machine().scheduler().startThread("caller", &app, [&] {
        pendingStatus = machine().io().deviceControl(app, h, kCompleteLater, nullptr, 0, nullptr, 0, nullptr);
    });
    // Long enough for the thread to reach the driver, yet well short of the 10'000 after which the
    // timer completes the request.
    machine().sleepFor(1'000);  // the request is pending in the driver
    ASSERT_NE(TestDriver::pending, nullptr);
    EXPECT_EQ(machine().io().close(app, h), STATUS_SUCCESS);
    // The close call has already succeeded for the caller, but the driver still counts one open
    // until the request returns.
    EXPECT_EQ(TestDriver::opens, 1) << "no close while a request is in flight";
    EXPECT_EQ(machine().io().deviceControl(app, h, kEcho, nullptr, 0, nullptr, 0, nullptr), STATUS_INVALID_HANDLE);
    // Waiting here lets virtual time run on to the timer, which completes the request and so
    // releases the held-back close.
    machine().scheduler().join(caller);
    EXPECT_EQ(pendingStatus, STATUS_SUCCESS);
    EXPECT_EQ(TestDriver::opens, 0) << "the request's return sent the close";
}

TEST_F(IoManagerTest, UnhandledMajorFunctionGetsTheDefaultAnswer) {
    Irp irp;
    // Entry installs no routine for reads, so the answer comes from the default. The request goes
    // straight to the device, without a handle.
    irp.majorFunction = IRP_MJ_READ;
    EXPECT_EQ(machine().io().sendSynchronous(TestDriver::device, &irp), STATUS_INVALID_DEVICE_REQUEST);
}

TEST_F(IoManagerTest, DeletedDeviceStaysUntilItsLastHandleCloses) {
    auto& app = process();
    Handle h = 0;
    ASSERT_EQ(machine().io().open(app, u"\\\\.\\QuillTest", &h), STATUS_SUCCESS);
    // Called directly rather than through unloadDriver, so the link and device are deleted while
    // the driver's code and the open handle remain usable.
    TestDriver::Unload(driver_);
    Handle again = 0;
    EXPECT_EQ(machine().io().open(app, u"\\\\.\\QuillTest", &again), STATUS_OBJECT_NAME_NOT_FOUND);
    std::uint8_t byte = 1;
    EXPECT_EQ(machine().io().deviceControl(app, h, kEcho, &byte, 1, &byte, 1, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(byte, 2);
    EXPECT_EQ(machine().io().close(app, h), STATUS_SUCCESS);
    // The device outlived its deletion only through the handle, so closing that handle brings the
    // count to zero.
    EXPECT_EQ(machine().io().deviceCount(), 0u);
    // Re-create what unload removes, so that the fixture's unload finds it.
    TestDriver::Entry(driver_, nullptr);
}

}  // namespace
}  // namespace quill
