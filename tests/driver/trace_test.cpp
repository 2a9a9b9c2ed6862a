// What the driver says in the kernel trace: a device's life at info, a failed control
// request at error with its code and status, per-request detail only at verbose.
#include <cstdio>
#include <string>
#include <vector>

#include "shared/control_codes.h"
#include "tests/driver/driver_fixture.h"

namespace quill {
namespace {

using namespace kernel;
using testing::DriverTest;

// Plugs a device, sends control requests through an open handle and compares the lines the
// simulated trace has kept, picked by level and component. Control lines are matched by their
// whole text, while lines about the device's life are matched by their beginning and their order.
// The trace gathers lines over a whole test, so a check looks either at the newest line or at a
// list whose full content is known.
class DriverTraceTest : public DriverTest {
protected:
    // The texts of kept lines of one level and component, oldest first.
    std::vector<std::string> texts(TraceLevel level, TraceComponent component) {
        std::vector<std::string> out;
        for (const sim::TraceLine& line : machine().trace().snapshot())
            if (line.level == level && line.component == component) out.emplace_back(line.text);
        return out;
    }
    static std::string Hex(std::uint32_t value) {
        char text[16];
        // Eight digits with leading zeros, so 0x900 becomes 0x00000900; with the terminator that
        // fills 11 of the 16 characters.
        std::snprintf(text, sizeof text, "0x%08X", value);
        return text;
    }
};

TEST_F(DriverTraceTest, AFailedControlRequestLeavesAnErrorLineWithItsCodeAndStatus) {
    struct Case {
        const char* what;
        std::uint32_t code;
        std::size_t bytes;
        NtStatus status;
    };
    const Case cases[] = {
        {"unknown code", QdrvCode(0x900), 4, STATUS_INVALID_PARAMETER},
        {"record too short", IOCTL_QDRV_GET_SETTINGS, 16, STATUS_BUFFER_TOO_SMALL},
    };
    plug(0);
    const user::Handle handle = open(1);
    ASSERT_NE(handle, user::kInvalidHandle);
    for (const Case& c : cases) {
        std::vector<std::uint8_t> record(c.bytes, 0);
        EXPECT_FALSE(request(handle, c.code, record)) << c.what;
        // Errors from earlier cases are still in the list, so only the last line belongs to this
        // request.
        const std::vector<std::string> errors = texts(TraceLevel::Error, TraceComponent::Control);
        ASSERT_FALSE(errors.empty()) << c.what;
        EXPECT_EQ(errors.back(), "dev0: request " + Hex(c.code) + " failed: " +
                                     Hex(static_cast<std::uint32_t>(c.status)))
            << c.what;
    }
    close(handle);
}

TEST_F(DriverTraceTest, ADeviceLifeIsTracedAtInfoAndRequestDetailOnlyAtVerbose) {
    plug(0);
    const user::Handle handle = open(1);
    ASSERT_NE(handle, user::kInvalidHandle);
    std::vector<std::uint8_t> record(kWordRecordBytes, 0);
    ASSERT_TRUE(request(handle, IOCTL_QDRV_GET_DEVICE_READY, record));
    EXPECT_TRUE(texts(TraceLevel::Verbose, TraceComponent::Control).empty()) << "verbose is off by default";
    // The threshold affects only lines written from now on, so the first request stays absent and
    // the list below has exactly one entry.
    machine().trace().setThreshold(TraceLevel::Verbose);
    ASSERT_TRUE(request(handle, IOCTL_QDRV_GET_DEVICE_READY, record));
    EXPECT_EQ(texts(TraceLevel::Verbose, TraceComponent::Control),
              std::vector<std::string>{"dev0: request " + Hex(IOCTL_QDRV_GET_DEVICE_READY) + ", 4 bytes in, 4 out"});
    close(handle);
    ASSERT_EQ(pnp_->unplug(0), STATUS_SUCCESS);

    // Taken after the unplug, because the removal line must already be in the copy that find
    // searches.
    const std::vector<std::string> core = texts(TraceLevel::Info, TraceComponent::Core);
    const auto find = [&core](const std::string& start) {
        // Searching backwards from position 0 can match only at the start of the text, which makes
        // this a prefix test; the index of the oldest match is returned, or -1.
        for (std::size_t i = 0; i < core.size(); ++i)
            if (core[i].rfind(start, 0) == 0) return static_cast<int>(i);
        return -1;
    };
    const int started = find("dev0: started: high speed");
    const int removed = find("dev0: removed");
    EXPECT_GE(started, 0);
    // As started is at least 0, a missing removal line, which gives -1, fails here just as a wrong
    // order does.
    EXPECT_GT(removed, started);
    for (TraceComponent component : {TraceComponent::Core, TraceComponent::Control, TraceComponent::Ports})
        EXPECT_TRUE(texts(TraceLevel::Error, component).empty()) << TraceComponentName(component);
}

}  // namespace
}  // namespace quill
