// The settings dialog's arithmetic: ASIO buffer sizes, per-level values, the exchange between
// the record and the controls, the comparison behind Close's question, and the text helpers.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "panel/panel_settings.h"

namespace quill::panel {
namespace {

// Level 9 grows from 2048 samples at 44100 to 16384 at 352800, eight times the buffer for eight
// times the rate. Low rates do not scale this way: level 0 gives 48 at both 32000 and 44100.
TEST(PanelSettings, AsioBufferSizeByLevelAndRate) {
    struct Case {
        std::int32_t level;
        std::uint32_t rate;
        std::uint32_t samples;
    };
    const Case cases[] = {
        {0, 44100, 48},    {1, 48000, 48},     {5, 96000, 512},    {4, 88200, 256},   {9, 44100, 2048},
        {6, 192000, 1536}, {2, 176400, 256},   {9, 352800, 16384}, {3, 384000, 768},  {0, 32000, 48},
        {0, 768000, 2624}, {9, 768000, 2624},  {5, 400000, 1360},  // above 384000 the level does not count
        {12, 44100, 2048}, {-1, 44100, 2048},  // a level outside 0..9 counts as 9, as in the driver
    };
    for (const Case& c : cases)
        EXPECT_EQ(AsioBufferSize(c.level, c.rate), c.samples) << "level " << c.level << " at " << c.rate;
}

TEST(PanelSettings, PerLevelMidiSettingAndOffsetBound) {
    // Both tables are indexed by level and need one entry for each level up to kMaxLevel, or the
    // loop reads past their end. The MIDI setting switches between levels 4 and 5.
    const std::int32_t midiInLite[] = {1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
    const std::int32_t bound[] = {2, 3, 3, 4, 8, 12, 12, 16, 25, 70};
    for (std::int32_t level = 0; level <= kMaxLevel; ++level) {
        EXPECT_EQ(MidiInLiteForLevel(level), midiInLite[level]) << "level " << level;
        EXPECT_EQ(OffsetBound(level), bound[level]) << "level " << level;
    }
}

TEST(PanelSettings, OffsetsAreClampedWhileEnabledAndZeroWhileDisabled) {
    struct Case {
        std::int32_t level, enabled, value, expected;
    };
    // At level 0 the bound is 2, so 5 becomes 2 and -5 becomes -2. A flag of 7 enables the offset
    // just as 1 does, and with the flag at 0 even a value within the bound, such as 50 at level 9,
    // becomes 0.
    const Case cases[] = {
        {0, 1, 5, 2}, {0, 1, -5, -2}, {5, 1, 12, 12}, {5, 1, -13, -12}, {9, 7, 69, 69}, {9, 1, 1000, 70},
        {9, 0, 50, 0}, {4, 0, -3, 0},
    };
    for (const Case& c : cases) {
        ProfileSettings s = DefaultProfileSettings();
        s.offsetAEnabled = c.enabled;
        s.offsetAValue = c.value;
        s.offsetBEnabled = c.enabled;
        // Offset B gets the opposite sign, so one row tests both ends of the range and shows that
        // the two offsets are clamped separately.
        s.offsetBValue = -c.value;
        ClampOffsets(s, c.level);
        EXPECT_EQ(s.offsetAValue, c.expected) << "level " << c.level << " value " << c.value;
        EXPECT_EQ(s.offsetBValue, -c.expected) << "level " << c.level << " value " << -c.value;
    }
}

TEST(PanelSettings, ControlsShowAndCollectTheRecord) {
    ProfileSettings s = DefaultProfileSettings();
    s.bufferLevel = 9;
    s.fsSyncOff = 1;
    s.offsetAValue = 100;
    // ShowSettings also changes the record it is given: the offset of 100 is cut to 70, the bound
    // of level 9, before anything is shown. The check box is the inverse of fsSyncOff, so 1 shows
    // as unchecked.
    const ControlState shown = ShowSettings(s);
    EXPECT_EQ(shown.sliderPosition, 9);
    EXPECT_FALSE(shown.matchChecked);
    EXPECT_EQ(s.offsetAValue, 70) << "showing clamps to the record's level";

    // Going from level 9 to 0 lowers the bound from 70 to 2, so the new level must be stored
    // before the offsets are clamped. Clamping by the old level would leave 70 in the record.
    CollectSettings(s, ControlState{0, true});
    EXPECT_EQ(s.bufferLevel, 0);
    EXPECT_EQ(s.fsSyncOff, 0);
    EXPECT_EQ(s.midiInLite, 1);
    EXPECT_EQ(s.offsetAValue, 2) << "collecting clamps to the new level";

    // A slider position past the end is stored as level 9, and midiInLite follows the stored
    // level.
    CollectSettings(s, ControlState{14, false});
    EXPECT_EQ(s.bufferLevel, 9);
    EXPECT_EQ(s.fsSyncOff, 1);
    EXPECT_EQ(s.midiInLite, 0);
}

// Flags are compared by whether they are zero, so 1 to 3 is no change while 0 to 1 is. Fields such
// as the sample width and the rate table may differ without making Close ask.
TEST(PanelSettings, CloseAsksOnlyForFieldsThatMatter) {
    struct Case {
        const char* what;
        void (*edit)(ProfileSettings&);
        bool differs;
    };
    // The lambdas capture nothing, which lets them convert to the plain function pointer in the
    // table.
    const Case cases[] = {
        {"nothing", [](ProfileSettings&) {}, false},
        {"sample width", [](ProfileSettings& s) { s.sampleWidth = 0; }, false},
        {"MIDI override pair", [](ProfileSettings& s) { s.midiInOverrideFlag = s.midiInOverrideValue = 1; }, false},
        {"rate table", [](ProfileSettings& s) { s.rateTable[1].latencySamples += 5; }, false},
        {"restart flag as boolean", [](ProfileSettings& s) { s.restartOnChange = 1; }, true},
        {"offset flag 1 to 3", [](ProfileSettings& s) { s.offsetAEnabled = 3; }, false},
        {"offset B disabled", [](ProfileSettings& s) { s.offsetBEnabled = 0; s.offsetBValue = 4; }, true},
        {"offset value while enabled", [](ProfileSettings& s) { s.offsetAValue = 1; }, true},
        {"buffer level", [](ProfileSettings& s) { s.bufferLevel = 4; }, true},
        {"FsSyncOff", [](ProfileSettings& s) { s.fsSyncOff = 1; }, true},
        {"MidiInLite", [](ProfileSettings& s) { s.midiInLite = 1; }, true},
        {"power-cycle field 2", [](ProfileSettings& s) { s.powerCycleField2 = 1; }, true},
        {"AsioSmaller 1 to 2", [](ProfileSettings& s) { s.asioSmaller = 2; }, false},
    };
    ProfileSettings saved = DefaultProfileSettings();
    // Fixed starting values for the flag rows: restartOnChange crosses from zero to nonzero, while
    // asioSmaller going from 1 to 2 stays nonzero.
    saved.restartOnChange = 0;
    saved.asioSmaller = 1;
    for (const Case& c : cases) {
        // Each case edits a fresh copy, so no difference carries over to the next one.
        ProfileSettings edited = saved;
        c.edit(edited);
        EXPECT_EQ(SettingsChangedSinceSaved(edited, saved), c.differs) << c.what;
    }
}

// The result is never above 2: a 3 counts as 2, alone or beside a 1. Order does not matter, and an
// empty list gives 0.
TEST(PanelSettings, ChangeCodesCombineToTheStrongest) {
    const std::vector<std::pair<std::vector<std::uint32_t>, std::uint32_t>> cases = {
        {{}, 0}, {{0, 0}, 0}, {{0, 1}, 1}, {{1, 3}, 2}, {{0, 2, 1}, 2}, {{3}, 2},
    };
    for (const auto& [codes, combined] : cases) EXPECT_EQ(CombineChangeCodes(codes), combined);
}

TEST(PanelSettings, TokensAreReplacedLeftToRightWithoutOverlap) {
    EXPECT_EQ(ReplaceToken("__MODEL__ Driver __VERSION__", "__MODEL__", "QZ-7K"), "QZ-7K Driver __VERSION__");
    EXPECT_EQ(ReplaceToken("__MODEL____MODEL__!", "__MODEL__", "X"), "XX!");
    // The search goes on after the replaced part, so the first two letters become "b" and the last
    // one is left alone.
    EXPECT_EQ(ReplaceToken("aaa", "aa", "b"), "ba");
    EXPECT_EQ(ReplaceToken("none here", "__VERSION__", "1"), "none here");
    EXPECT_EQ(ReplaceToken("", "__MODEL__", "QZ-7K"), "");
}

// The formats come from translated strings, so a mismatch must not read numbers that were not
// passed. A width is only a minimum: 48 is padded to five places, while 123456 takes all six.
TEST(PanelSettings, IntegerFormatsNeverReachBeyondTheirNumbers) {
    EXPECT_EQ(FormatIntegers("%5d samples (%6d Hz)", {48, 44100}), "   48 samples ( 44100 Hz)");
    EXPECT_EQ(FormatIntegers("%6d Hz", {352800}), "352800 Hz");
    EXPECT_EQ(FormatIntegers("%5d", {123456}), "123456");
    EXPECT_EQ(FormatIntegers("100%% %d", {7}), "100% 7");
    // A translation that asks for more, or for another kind, gets its text copied.
    EXPECT_EQ(FormatIntegers("%d and %d", {1}), "1 and %d");
    // The %s is copied and uses up no number, so 48000 still goes to %6d.
    EXPECT_EQ(FormatIntegers("%s at %6d Hz", {48000}), "%s at  48000 Hz");
    EXPECT_EQ(FormatIntegers("end %", {1}), "end %");
}

TEST(PanelSettings, MetersAndDeviceRows) {
    // The two meters mirror each other: real time shows maximum + 1 - level marks and stability
    // shows level + 1. At level 0 of 9 that is ten and one.
    EXPECT_EQ(RealTimeMeter(0, 9), "OOOOOOOOOO");
    EXPECT_EQ(StabilityMeter(0, 9), "O");
    EXPECT_EQ(RealTimeMeter(9, 9), "O");
    EXPECT_EQ(StabilityMeter(9, 9), "OOOOOOOOOO");
    EXPECT_EQ(DeviceRowText("QZ-7K", 0), "QZ-7K");
    // Slots count from 0 but are shown from 1, so slot 3 reads "(4)". The first slot carries no
    // number.
    EXPECT_EQ(DeviceRowText("QZ-7K", 3), "QZ-7K(4)");
}

}  // namespace
}  // namespace quill::panel
