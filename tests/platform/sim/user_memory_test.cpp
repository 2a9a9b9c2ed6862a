// Movable memory blocks: zero-filled, locked with a count, reachable by the kernel, freed
// locked or not.
#include <cstring>

#include "platform/sim/user_state.h"
#include "platform/user/handle.h"
#include "platform/user/memory.h"
#include "user_mode_fixture.h"

namespace quill {
namespace {

using namespace user;
using testing::UserModeTest;

// Takes blocks through allocation, locking and freeing as one simulated program would. A handle
// yields an address only through GlobalLock, and locks() reads the count from the process's own
// records, because the calls do not return it. pinRange stands for the kernel's side and shows
// whether the memory behind an address is still there. The derived fixture runs the program as a
// 32-bit one.
class UserMemoryTest : public UserModeTest {
protected:
    std::uint32_t locks(MemoryHandle block) { return process().user().memory().lockCount(block); }
};

TEST_F(UserMemoryTest, ABlockIsZeroFilledAndStaysPutWhileLocked) {
    const MemoryHandle block = GlobalAlloc(GHND, 4096);
    ASSERT_NE(block, 0u);
    EXPECT_EQ(GlobalSize(block), 4096u);
    auto* bytes = static_cast<std::uint8_t*>(GlobalLock(block));
    ASSERT_NE(bytes, nullptr);
    EXPECT_NE(reinterpret_cast<std::uint64_t>(bytes), block) << "a movable block's handle is no address";
    for (std::size_t i = 0; i < 4096; ++i) ASSERT_EQ(bytes[i], 0) << i;
    std::memset(bytes, 0x5A, 4096);
    EXPECT_EQ(GlobalLock(block), bytes);
    EXPECT_EQ(locks(block), 2u);
    EXPECT_NE(process().pinRange(reinterpret_cast<std::uint64_t>(bytes), 4096, true), nullptr)
        << "the kernel can lock the block for writing";

    // Two locks need two unlocks. The result is false both when the last lock goes and when there
    // was none, so only LastError tells the second call from the third.
    EXPECT_TRUE(GlobalUnlock(block)) << "still locked once";
    EXPECT_FALSE(GlobalUnlock(block));
    EXPECT_EQ(LastError(), ERROR_SUCCESS) << "unlocked, no error";
    EXPECT_FALSE(GlobalUnlock(block));
    EXPECT_EQ(LastError(), ERROR_NOT_LOCKED);
    EXPECT_EQ(locks(block), 0u);
    // Zero means success here; a failed free hands the handle back instead.
    EXPECT_EQ(GlobalFree(block), 0u);
    EXPECT_EQ(process().user().memory().blockCount(), 0u);
}

TEST_F(UserMemoryTest, ALockedBlockCanBeFreedAndItsHandleIsGoneAfterwards) {
    const MemoryHandle block = GlobalAlloc(GHND, 64);
    auto* address = static_cast<std::uint8_t*>(GlobalLock(block));
    ASSERT_NE(address, nullptr);
    // An outstanding lock does not hold the memory: the free succeeds at once, and the address
    // from GlobalLock is dead afterwards.
    EXPECT_EQ(GlobalFree(block), 0u);
    EXPECT_EQ(process().pinRange(reinterpret_cast<std::uint64_t>(address), 64, false), nullptr)
        << "the memory went back to the process";
    EXPECT_EQ(GlobalLock(block), nullptr);
    EXPECT_EQ(LastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(GlobalSize(block), 0u);
    EXPECT_EQ(GlobalFree(block), block) << "a second free fails";
    EXPECT_FALSE(GlobalUnlock(block));
    EXPECT_EQ(LastError(), ERROR_INVALID_HANDLE);
}

TEST_F(UserMemoryTest, OnlyMovableZeroFilledBlocksOfSomeBytesExist) {
    struct Case {
        std::uint32_t flags;
        std::size_t bytes;
    };
    // GHND is GMEM_MOVEABLE and GMEM_ZEROINIT together. The first three cases lack one or both
    // flags, and the last has both but asks for no bytes.
    for (const Case& c : {Case{0, 16}, Case{GMEM_MOVEABLE, 16}, Case{GMEM_ZEROINIT, 16}, Case{GHND, 0}}) {
        EXPECT_EQ(GlobalAlloc(c.flags, c.bytes), 0u) << c.flags << " " << c.bytes;
        EXPECT_EQ(LastError(), ERROR_INVALID_PARAMETER);
    }
}

class UserMemory32BitTest : public UserMemoryTest {
protected:
    bool is32Bit() const override { return true; }
};

TEST_F(UserMemory32BitTest, A32BitProgramsBlocksAndHandlesFitIn32Bits) {
    const MemoryHandle block = GlobalAlloc(GHND, 1 << 16);
    ASSERT_NE(block, 0u);
    // Handles and addresses are 64 bits wide in the test, so the bound shows that a 32-bit program
    // could hold them without loss.
    EXPECT_LT(block, 1ull << 32);
    void* address = GlobalLock(block);
    EXPECT_LT(reinterpret_cast<std::uint64_t>(address), 1ull << 32);
    GlobalUnlock(block);
    EXPECT_EQ(GlobalFree(block), 0u);
}

}  // namespace
}  // namespace quill
