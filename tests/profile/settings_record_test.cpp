// The 336-byte settings record as user mode sends it, its defaults and the change code.
#include <gtest/gtest.h>

#include <cstring>

#include "profile/names.h"
#include "shared/profile_settings.h"

namespace quill {
namespace {

// Writes the value lowest byte first, so the record has the same bytes whatever the byte order of
// the machine. There is no bounds check: the four bytes from offset on must lie inside the record.
void PutU32(std::uint8_t* record, std::size_t offset, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) record[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

TEST(SettingsRecord, FieldsSitAtTheirWireOffsets) {
    std::uint8_t wire[kProfileSettingsBytes] = {};
    // Row 2 of the rate table: rate at 56, latency ms at 56 + 12.
    PutU32(wire, 2 * 28, 48000);
    // Rows are 28 bytes each, so this lands at byte 68. Ten such rows fill the first 280 bytes,
    // which is why the single fields below begin at 280.
    PutU32(wire, 2 * 28 + 12, 3);
    const std::uint32_t fields[] = {280, 284, 288, 292, 296, 300, 304, 308, 312, 316, 320, 324, 328, 332};
    // Each field gets a value of its own, 1000 plus its offset, so two swapped fields would show
    // up: offset 288 has to read back as 1288. Fourteen fields of four bytes end exactly at 336.
    for (std::uint32_t offset : fields) PutU32(wire, offset, 1000 + offset);
    // Has to come after the loop, which would otherwise overwrite it with 1304.
    PutU32(wire, 304, 0xFFFFFFFEu);  // offset A value is signed

    ProfileSettings s;
    // The length comes from the struct, so the struct must not be larger than the wire array.
    std::memcpy(&s, wire, sizeof(s));
    EXPECT_EQ(s.rateTable[2].rate, 48000);
    EXPECT_EQ(s.rateTable[2].latencyMs, 3);
    EXPECT_EQ(s.restartOnChange, 1280);
    EXPECT_EQ(s.asioSmaller, 1284);
    EXPECT_EQ(s.bufferLevel, 1288);
    EXPECT_EQ(s.sampleWidth, 1292);
    EXPECT_EQ(s.fsSyncOff, 1296);
    EXPECT_EQ(s.offsetAEnabled, 1300);
    EXPECT_EQ(s.offsetAValue, -2);
    EXPECT_EQ(s.offsetBEnabled, 1308);
    EXPECT_EQ(s.offsetBValue, 1312);
    EXPECT_EQ(s.midiInLite, 1316);
    EXPECT_EQ(s.powerCycleField1, 1320);
    EXPECT_EQ(s.powerCycleField2, 1324);
    EXPECT_EQ(s.midiInOverrideFlag, 1328);
    EXPECT_EQ(s.midiInOverrideValue, 1332);
    // The record itself keeps the raw 1288 checked above; the limit is applied by LevelOf when the
    // level is read.
    EXPECT_EQ(LevelOf(s), 9u);  // a level from user mode above 9 computes as 9
}

TEST(SettingsRecord, Defaults) {
    const ProfileSettings s = DefaultProfileSettings();
    EXPECT_EQ(0, std::memcmp(s.rateTable, kDefaultRateTable.data(), sizeof(s.rateTable)));
    EXPECT_EQ(s.bufferLevel, 5);
    EXPECT_EQ(s.sampleWidth, 1);
    EXPECT_EQ(s.offsetAEnabled, 1);
    EXPECT_EQ(s.offsetAValue, 0);
    EXPECT_EQ(s.offsetBEnabled, 1);
    EXPECT_EQ(s.offsetBValue, 0);
    EXPECT_EQ(s.powerCycleField1, 1);
    EXPECT_EQ(s.powerCycleField2, 0);
    EXPECT_EQ(s.restartOnChange + s.asioSmaller + s.fsSyncOff + s.midiInLite, 0);
    EXPECT_EQ(s.midiInOverrideFlag + s.midiInOverrideValue, 0);
}

// While the flag is clear, midiInLite decides and the result is 1. Once it is set, the override
// value 0 wins, so zero is a real override and does not mean "not given".
TEST(SettingsRecord, OverrideReplacesMidiInLiteWhenFlagged) {
    ProfileSettings s = DefaultProfileSettings();
    s.midiInLite = 1;
    s.midiInOverrideValue = 0;
    EXPECT_EQ(EffectiveMidiInLite(s), 1);
    s.midiInOverrideFlag = 1;
    EXPECT_EQ(EffectiveMidiInLite(s), 0);
}

struct ChangeCase {
    const char* what;
    // A plain function pointer, so the lambdas in the table can't capture anything.
    void (*edit)(ProfileSettings&);
    // Two independent bits: 1 for the fields in the first group of cases, 2 for the power-cycle
    // fields, and 3 when both kinds changed.
    std::uint32_t code;
};

class ChangeCodeTable : public ::testing::TestWithParam<ChangeCase> {};

// Pending starts as a copy of current, so the code can come only from what the edit touched. The
// pending record is the first argument.
TEST_P(ChangeCodeTable, PendingAgainstCurrent) {
    const ChangeCase& c = GetParam();
    const ProfileSettings current = DefaultProfileSettings();
    ProfileSettings pending = current;
    c.edit(pending);
    EXPECT_EQ(ComputeChangeCode(pending, current), c.code) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Fields, ChangeCodeTable,
    ::testing::Values(
        ChangeCase{"nothing", [](ProfileSettings&) {}, 0},
        ChangeCase{"level", [](ProfileSettings& s) { s.bufferLevel = 3; }, 1},
        ChangeCase{"FsSyncOff", [](ProfileSettings& s) { s.fsSyncOff = 2; }, 1},
        ChangeCase{"restart flag", [](ProfileSettings& s) { s.restartOnChange = 1; }, 1},
        ChangeCase{"AsioSmaller", [](ProfileSettings& s) { s.asioSmaller = 1; }, 1},
        ChangeCase{"offset A value while enabled", [](ProfileSettings& s) { s.offsetAValue = 4; }, 1},
        ChangeCase{"offset B flag", [](ProfileSettings& s) { s.offsetBEnabled = 0; }, 1},
        ChangeCase{"power-cycle field 1", [](ProfileSettings& s) { s.powerCycleField1 = 0; }, 2},
        ChangeCase{"power-cycle field 2", [](ProfileSettings& s) { s.powerCycleField2 = 1; }, 2},
        ChangeCase{"both kinds",
                   [](ProfileSettings& s) {
                       // The level adds 1 and the power-cycle field adds 2, which gives 3.
                       s.bufferLevel = 9;
                       s.powerCycleField2 = 7;
                   },
                   3},
        // Booleans compare as booleans; disabled offsets ignore their values.
        ChangeCase{"boolean spelled differently",
                   [](ProfileSettings& s) {
                       // Both defaults are 1, and 5 and -1 are also nonzero, so neither flag
                       // counts as changed.
                       s.offsetAEnabled = 5;
                       s.offsetBEnabled = -1;
                   },
                   0},
        ChangeCase{"value of a disabled offset",
                   [](ProfileSettings& s) {
                       s.offsetAEnabled = 0;
                       s.offsetAValue = 9;
                   },
                   1},  // the flag itself changed
        // Not compared at all.
        ChangeCase{"rate table", [](ProfileSettings& s) { s.rateTable[0].latencySamples = 1; }, 0},
        ChangeCase{"sample width", [](ProfileSettings& s) { s.sampleWidth = 0; }, 0},
        ChangeCase{"MidiInLite", [](ProfileSettings& s) { s.midiInLite = 1; }, 0},
        ChangeCase{"MIDI input override", [](ProfileSettings& s) { s.midiInOverrideFlag = 1; }, 0}),
    testing::NameFromWhat{});

// Offset A is off in both records here, so the differing values 1 and 2 give no code. The table
// above can't show this, because its current record has the offset enabled.
TEST(ChangeCode, DisabledOffsetValuesAreIgnored) {
    ProfileSettings current = DefaultProfileSettings();
    current.offsetAEnabled = 0;
    current.offsetAValue = 1;
    ProfileSettings pending = current;
    pending.offsetAValue = 2;
    EXPECT_EQ(ComputeChangeCode(pending, current), 0u);
    // Copied before current gets its own flag. The two flags end up as 9 and 1, both nonzero, and
    // so compare as equal.
    ProfileSettings restart = current;
    current.restartOnChange = 1;
    restart.restartOnChange = 9;
    EXPECT_EQ(ComputeChangeCode(restart, current), 0u);
}

}  // namespace
}  // namespace quill
