// The shared header accessor: each operation code on a header with known words, and a
// header whose words user mode rewrites at random between operations.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>

#include "driver/engine/asio/shared_header_accessor.h"

namespace quill::engine {
namespace {

// Ring lengths the kernel captured; the header's own length words say otherwise, so the
// cases show which one counts.
constexpr std::uint32_t kInRing = 1024;
// Twice the input ring, so a result computed with the wrong ring shows up: offset 2000 fits in
// 2048 bytes but could not exist in 1024.
constexpr std::uint32_t kOutRing = 2048;

// Starting header for the cases, chosen so that both rings are partly filled and the writer has
// passed the ring end once more than the reader. Changing a word here shifts the expected numbers
// in the whole table.
SharedRingHeader Sample() {
    SharedRingHeader h{};
    h.headerSize = 104;
    h.spareWord = 7;
    // 63 is the last value before the period counter goes back to 0, so one advance by operation
    // 13 shows the wrap.
    h.drvPeriod = 63;
    h.hostPeriod = 5;
    h.inReadOffset = 1000;
    h.inWraps = 1;
    // The high 32 bits hold the wrap count and the low 32 bits the offset. The writer is at wrap
    // 2, offset 10 and the reader at wrap 1, offset 1000, so 1024 - 1000 + 10 = 34 bytes are
    // readable and 1024 - 34 = 990 are free.
    h.inDriverWord = std::uint64_t{2} << 32 | 10;  // 34 bytes ahead of the reader
    // Deliberately unlike the captured 1024: with 8192 as the ring length the free space would
    // come out far larger than 990, and the writable case for 991 would wrongly pass.
    h.inRingLength = 8192;
    h.outDriverWord = std::uint64_t{0xFFFFFFFF} << 32 | 2000;  // wraps about to roll over
    h.outWriteOffset = 48;
    // The reader is at offset 2000 with wraps 0xFFFFFFFF. Adding one to that count gives 0 in 32
    // bits, so the writer is one lap on: 2048 - 2000 + 48 = 96 bytes readable, 2048 - 96 = 1952
    // free. Comparing the counters as plain numbers would put the writer behind.
    h.outWraps = 0;  // 96 bytes ahead of the reader, across the wrap counter's roll-over
    h.outRingLength = 8192;
    return h;
}

// One call to Operate: the header it starts from, the answer it must give and the words it may
// change.
struct OperationCase {
    const char* name;
    std::uint32_t code;
    std::uint32_t argument;
    // Signed and 64 bits wide, so that -1 for an unknown code stays distinct from a full 32-bit
    // word such as the wrap count 0xFFFFFFFF.
    std::int64_t result;
    void (*edit)(SharedRingHeader&);     // applied to Sample() first (may be null)
    // Null means the operation must leave the header exactly as it was, which is also how refused
    // offsets are checked.
    void (*expect)(SharedRingHeader&);   // what the operation changes (may be null)
};

// The lambda captures nothing, so it converts to the plain function pointers in OperationCase.
// Statements in the body are separated by semicolons; a comma outside parentheses would split it
// into two macro arguments.
#define EDIT(body) [](SharedRingHeader& h) { body; }

// Codes are written as literal numbers so that renumbering the operations fails here. The advance
// cases trace the wrap: code 29 goes 1000 + 100 = 1100, less 1024 is 76 with one more wrap, while
// code 44 goes 48 + 4100 = 4148, less two laps of 2048 is 52 with two more wraps. Landing exactly
// on the end counts as a wrap too: code 30 goes 10 + 1014 = 1024, which becomes offset 0.
const OperationCase kOperationCases[] = {
    {"0 caught up: neither pair", 0, 0, 0, nullptr, nullptr},
    {"0 caught up: both pairs", 0, 0, 1,
     EDIT(h.inReadOffset = 10; h.inWraps = 2; h.outWriteOffset = 2000; h.outWraps = 0xFFFFFFFF), nullptr},
    {"1 read spare", 1, 0, 7, nullptr, nullptr},
    {"2 write spare", 2, 9, 0, nullptr, EDIT(h.spareWord = 9)},
    {"3 readable: 34 bytes in, 96 out", 3, 34, 1, nullptr, nullptr},
    {"3 readable: 35 bytes is more than the input holds", 3, 35, 0, nullptr, nullptr},
    {"4 writable: room for 990 in, 1952 out", 4, 990, 1, nullptr, nullptr},
    {"4 writable: 991 overfills the input ring", 4, 991, 0, nullptr, nullptr},
    {"5 both flags: one", 5, 0, 0, EDIT(h.stopState = 1), nullptr},
    {"5 both flags: both", 5, 0, 1, EDIT(h.stopState = 1; h.stopAck = 1), nullptr},
    {"6 either flag: none", 6, 0, 0, nullptr, nullptr},
    {"6 either flag: stopAck", 6, 0, 1, EDIT(h.stopAck = 1), nullptr},
    {"7 read stopAck", 7, 0, 1, EDIT(h.stopAck = 1), nullptr},
    {"8 read stopState", 8, 0, 1, EDIT(h.stopState = 1), nullptr},
    {"9 set stopAck", 9, 0, 0, nullptr, EDIT(h.stopAck = 1)},
    {"10 set stopState", 10, 0, 0, nullptr, EDIT(h.stopState = 1)},
    {"11 clear both flags", 11, 0, 0, EDIT(h.stopState = 1; h.stopAck = 1), EDIT(h.stopState = 0; h.stopAck = 0)},
    {"12 clear positions, counters, flags", 12, 0, 0, EDIT(h.stopState = 1; h.stopAck = 1),
     EDIT(h.spareWord = 0; h.stopState = 0; h.stopAck = 0; h.drvPeriod = 0; h.hostPeriod = 0; h.inReadOffset = 0;
          h.inWraps = 0; h.inDriverWord = 0; h.outDriverWord = 0; h.outWriteOffset = 0; h.outWraps = 0)},
    {"13 advance drvPeriod wraps at 64", 13, 0, 0, nullptr, EDIT(h.drvPeriod = 0)},
    {"14 advance hostPeriod", 14, 0, 6, nullptr, EDIT(h.hostPeriod = 6)},
    {"15 read drvPeriod", 15, 0, 63, nullptr, nullptr},
    {"16 read hostPeriod", 16, 0, 5, nullptr, nullptr},
    {"17 clear drvPeriod", 17, 0, 0, nullptr, EDIT(h.drvPeriod = 0)},
    {"18 clear hostPeriod", 18, 0, 0, nullptr, EDIT(h.hostPeriod = 0)},
    {"19 header size", 19, 0, 104, nullptr, nullptr},
    // Input pair: read = the ASIO driver's inReadOffset/inWraps, write = inDriverWord.
    {"20 set input length", 20, 4096, 0, nullptr,
     EDIT(h.inRingLength = 4096; h.inReadOffset = 0; h.inWraps = 0; h.inDriverWord = 0)},
    {"21 clear input pair", 21, 0, 0, nullptr, EDIT(h.inReadOffset = 0; h.inWraps = 0; h.inDriverWord = 0)},
    {"22 input read offset", 22, 0, 1000, nullptr, nullptr},
    {"23 input write offset", 23, 0, 10, nullptr, nullptr},
    {"24 input read wraps", 24, 0, 1, nullptr, nullptr},
    {"25 input write wraps", 25, 0, 2, nullptr, nullptr},
    {"26 input length word", 26, 0, 8192, nullptr, nullptr},
    {"27 set input read offset", 27, 100, 1, nullptr, EDIT(h.inReadOffset = 100)},
    {"27 refuses the captured length", 27, kInRing, 0, nullptr, nullptr},
    {"28 set input write offset keeps wraps", 28, 500, 1, nullptr, EDIT(h.inDriverWord = std::uint64_t{2} << 32 | 500)},
    {"29 advance input read offset past the end", 29, 100, 76, nullptr, EDIT(h.inReadOffset = 76; h.inWraps = 2)},
    {"30 advance input write offset to the end", 30, 1014, 0, nullptr, EDIT(h.inDriverWord = std::uint64_t{3} << 32)},
    {"31 input caught up: no", 31, 0, 0, nullptr, nullptr},
    {"31 input caught up: read offset ahead", 31, 0, 1, EDIT(h.inReadOffset = 11; h.inWraps = 2), nullptr},
    {"32 input readable 34", 32, 34, 1, nullptr, nullptr},
    {"32 input readable 35", 32, 35, 0, nullptr, nullptr},
    {"33 input writable 990", 33, 990, 1, nullptr, nullptr},
    {"33 input writable 991", 33, 991, 0, nullptr, nullptr},
    // Output pair: read = the kernel's outDriverWord, write = outWriteOffset/outWraps.
    {"34 set output length", 34, 4096, 0, nullptr,
     EDIT(h.outRingLength = 4096; h.outDriverWord = 0; h.outWriteOffset = 0; h.outWraps = 0)},
    {"35 clear output pair", 35, 0, 0, nullptr, EDIT(h.outDriverWord = 0; h.outWriteOffset = 0; h.outWraps = 0)},
    {"36 output read offset", 36, 0, 2000, nullptr, nullptr},
    {"37 output write offset", 37, 0, 48, nullptr, nullptr},
    {"38 output read wraps", 38, 0, 0xFFFFFFFF, nullptr, nullptr},
    {"39 output write wraps", 39, 0, 0, nullptr, nullptr},
    {"40 output length word", 40, 0, 8192, nullptr, nullptr},
    {"41 set output read offset keeps wraps", 41, 2047, 1, nullptr,
     EDIT(h.outDriverWord = std::uint64_t{0xFFFFFFFF} << 32 | 2047)},
    {"41 refuses the captured length", 41, kOutRing, 0, nullptr, nullptr},
    {"42 set output write offset", 42, 4, 1, nullptr, EDIT(h.outWriteOffset = 4)},
    {"43 advance the kernel's read offset, wraps roll over", 43, 48, 0, nullptr, EDIT(h.outDriverWord = 0)},
    {"44 advance the ASIO driver's write offset", 44, 4100, 52, nullptr,
     EDIT(h.outWriteOffset = 52; h.outWraps = 2)},
    {"45 output caught up: no", 45, 0, 0, nullptr, nullptr},
    {"45 output caught up: yes", 45, 0, 1, EDIT(h.outWriteOffset = 2000; h.outWraps = 0xFFFFFFFF), nullptr},
    {"46 output readable 96", 46, 96, 1, nullptr, nullptr},
    {"46 output readable 97", 46, 97, 0, nullptr, nullptr},
    {"47 output writable 1952", 47, 1952, 1, nullptr, nullptr},
    {"47 output writable 1953", 47, 1953, 0, nullptr, nullptr},
    {"48 unknown", 48, 0, -1, nullptr, nullptr},
    {"0x80000000 unknown", 0x80000000u, 0, -1, nullptr, nullptr},
};

#undef EDIT

TEST(SharedHeaderAccessorTest, EachOperationCode) {
    for (const OperationCase& c : kOperationCases) {
        // A fresh header and accessor for each case keep the table order irrelevant.
        SharedRingHeader header = Sample();
        if (c.edit != nullptr) c.edit(header);
        // Copied after the edit, so expect has to list only what the operation itself changes.
        SharedRingHeader expected = header;
        if (c.expect != nullptr) c.expect(expected);
        SharedHeaderAccessor accessor;
        accessor.Bind(&header, kInRing, kOutRing);
        EXPECT_EQ(accessor.Operate(c.code, c.argument), c.result) << c.name;
        // Comparing the whole struct also catches a write to a word that the case does not
        // mention.
        EXPECT_EQ(std::memcmp(&header, &expected, sizeof header), 0) << c.name << ": header words";
    }
}

TEST(SharedHeaderAccessorTest, UnboundAndZeroLengthAnswerMinusOneAndWriteNothing) {
    SharedRingHeader header = Sample();
    const SharedRingHeader before = header;
    SharedHeaderAccessor accessor;
    // Runs before the first Bind, so no code may be answered with a value, not even those that
    // normally return 0 after a write.
    for (std::uint32_t code = 0; code < kHeaderOpCount; ++code) EXPECT_EQ(accessor.Operate(code, 1), -1) << code;

    accessor.Bind(&header, kInRing, kOutRing);
    accessor.Unbind();
    // The spare word is 7, so -1 proves that the accessor let go of the header rather than read
    // it.
    EXPECT_EQ(accessor.Operate(kHeaderReadSpare), -1);

    // A misaligned header is refused rather than accessed with torn 64-bit words.
    alignas(8) std::uint8_t bytes[sizeof(SharedRingHeader) + 8] = {};
    // The array is aligned to 8, so 4 bytes in is a multiple of 4 but not of 8. The 8 spare bytes
    // keep the shifted header inside the array.
    accessor.Bind(reinterpret_cast<SharedRingHeader*>(bytes + 4), kInRing, kOutRing);
    EXPECT_FALSE(accessor.bound());

    // A ring of zero bytes has no valid offset to land on, so an advance must answer -1 instead of
    // reducing its sum by the length.
    accessor.Bind(&header, 0, 0);
    EXPECT_EQ(accessor.Operate(InputPairOp(kPairAdvanceWrite), 4), -1);
    EXPECT_EQ(accessor.Operate(OutputPairOp(kPairAdvanceRead), 4), -1);
    // Checks the bound and zero-length calls together: none of them may have altered the header.
    EXPECT_EQ(std::memcmp(&header, &before, sizeof header), 0);
}

// User mode may write anything into any header word at any moment: no operation touches a
// byte outside the header, and every offset the kernel advances lands inside its ring.
TEST(SharedHeaderAccessorTest, HostileHeaderWordsNeverMoveAccessOutsideTheHeader) {
    // A multiple of 8, so the header placed after the front guard keeps the 8-byte alignment
    // without which Bind refuses it.
    constexpr std::size_t kGuard = 64;
    constexpr std::uint8_t kGuardByte = 0xA5;
    alignas(8) std::uint8_t block[kGuard + sizeof(SharedRingHeader) + kGuard];
    // Fills the header area as well, but the first pass of the loop overwrites that part with
    // random bytes.
    std::memset(block, kGuardByte, sizeof block);
    auto* header = reinterpret_cast<SharedRingHeader*>(block + kGuard);
    SharedHeaderAccessor accessor;
    accessor.Bind(header, kInRing, kOutRing);

    // The fixed seed gives the same sequence on each run, so a failure can be reproduced.
    std::mt19937 random(20240601);
    for (int i = 0; i < 200000; ++i) {
        auto* words = reinterpret_cast<std::uint8_t*>(header);
        // Rewriting on every third pass only lets the two passes between work on words that
        // earlier operations left behind.
        if (i % 3 == 0)
            for (std::size_t b = 0; b < sizeof(SharedRingHeader); ++b) words[b] = static_cast<std::uint8_t>(random());
        // Adding 2 to the count includes the first two codes past the last operation, which must
        // be harmless too.
        const auto code = static_cast<std::uint32_t>(random() % (kHeaderOpCount + 2));
        // Even passes use the full 32-bit range, where sums can overflow. Odd passes stay below
        // 4096, close to the ring lengths, where wraps by one or two laps happen.
        const auto argument = static_cast<std::uint32_t>(i % 2 == 0 ? random() : random() % 4096);
        const std::int64_t result = accessor.Operate(code, argument);
        // The advance operations return the new offset. It is held against the captured length,
        // although the header's own length words are random at this point.
        if (code == InputPairOp(kPairAdvanceRead) || code == InputPairOp(kPairAdvanceWrite)) {
            ASSERT_GE(result, 0);
            ASSERT_LT(result, kInRing);
        }
        if (code == OutputPairOp(kPairAdvanceRead) || code == OutputPairOp(kPairAdvanceWrite)) {
            ASSERT_GE(result, 0);
            ASSERT_LT(result, kOutRing);
        }
        if (code == kHeaderAdvanceDrvPeriod || code == kHeaderAdvanceHostPeriod) {
            // The stored period may be any 32-bit value here, so the bound must come from the
            // advance itself and not from a sane starting value.
            ASSERT_LT(result, 64);
        }
    }
    // One check at the end is enough because nothing in the loop restores the guard bytes.
    for (std::size_t b = 0; b < kGuard; ++b) {
        ASSERT_EQ(block[b], kGuardByte) << "before the header, byte " << b;
        ASSERT_EQ(block[kGuard + sizeof(SharedRingHeader) + b], kGuardByte) << "after the header, byte " << b;
    }
}

}  // namespace
}  // namespace quill::engine
