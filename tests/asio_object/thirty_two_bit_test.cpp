// Quillasio32 in a 32-bit host: the short map record, sign-extended handles, the launcher in
// the panel's command line, and a stream end to end.
#include <gtest/gtest.h>

#include "asio_object_fixture.h"

namespace quill::testing {
namespace {

static_assert(kIs32BitBuild, "this file is compiled as the 32-bit build");

using ThirtyTwoBitTest = AsioObjectTest;

TEST_F(ThirtyTwoBitTest, TheThirtyTwoBitBuildStreamsThroughItsShortMapRecord) {
    plug(1);
    AsioOurs& driver = create();
    ASSERT_EQ(host([&] { return driver.init(nullptr); }), ASIOTrue);
    ASSERT_EQ(createAll(), ASE_OK);
    EXPECT_LT(reinterpret_cast<std::uintptr_t>(infos_[0].buffers[0]), std::uintptr_t{1} << 32);
    ASSERT_EQ(host([&] { return driver.start(); }), ASE_OK);
    machine().sleepForMs(200);
    EXPECT_EQ(host([&] { return driver.stop(); }), ASE_OK);
    std::lock_guard<std::mutex> hold(record_.lock);
    ASSERT_GT(record_.positions.size(), 5u);
    EXPECT_EQ(record_.positions.back(), record_.positions.size() * static_cast<std::uint64_t>(bufferFrames_));
}

TEST_F(ThirtyTwoBitTest, TheThirtyTwoBitBuildStartsThePanelThroughItsLauncher) {
    AsioOurs& driver = create();
    host([&] { return driver.controlPanel(); });
    const auto launches = machine().shell().launches();
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0].commandLine, "Quillrun.dat Quillpanel.exe DrvConfig 0");
}

}  // namespace
}  // namespace quill::testing
