// The wave filters' format rules through the audio stack: data range intersection at the
// current rate and the proposed-data-format property.
#include <cstring>

#include "tests/ports/ports_fixture.h"

namespace quill::testing {
namespace {

using namespace quill::audio;

// Each test starts at 48000 Hz on a device that also offers 44100 and 96000, so a refusal at those
// two comes from the current rate and not from missing support. Requests go through the audio
// stack by two routes, data range intersection and the proposed-format property, and the tests
// compare status, returned length and contents.
class WaveFormatTest : public PortsTest {
protected:
    void SetUp() override {
        PortsTest::SetUp();
        plugDevice(RateBits({44100, 48000, 96000}));
        // A fatal failure in SetUp keeps the test body from running, so the bodies can rely on
        // 48000 being current.
        ASSERT_TRUE(setRate(48000));
    }
    kernel::NtStatus intersect(const std::string& filter, std::uint32_t pin, std::uint32_t rate, std::uint32_t bits,
                               std::uint32_t outputLength, std::vector<std::uint8_t>* result,
                               std::uint32_t* length) {
        // The range is a local, so its address is good only for the duration of the call below.
        const KsDataRangeAudio range = sim::audio::MakeClientRange(rate, bits);
        return sim::audio::DataIntersection(adapter(), filter, pin, &range.dataRange, outputLength, result, length);
    }
};

TEST_F(WaveFormatTest, IntersectionAnswersOnlyAtTheCurrentRateWithAFullSizedBuffer) {
    struct Case {
        std::uint32_t rate, outputLength;
        kernel::NtStatus status;
        std::uint32_t length;
    };
    // Length 0 is a size query, answered with an overflow status and the 104 bytes needed. One
    // byte short is an error that reports no length, and a rate other than the current one finds
    // no match even with a full buffer.
    for (const Case& c : {Case{48000, 0, kernel::STATUS_BUFFER_OVERFLOW, 104},
                          Case{48000, 103, kernel::STATUS_BUFFER_TOO_SMALL, 0},
                          Case{44100, 104, kernel::STATUS_NO_MATCH, 0},
                          Case{96000, 104, kernel::STATUS_NO_MATCH, 0},
                          Case{48000, 104, kernel::STATUS_SUCCESS, 104}}) {
        SCOPED_TRACE(::testing::Message() << c.rate << " Hz, " << c.outputLength << " bytes");
        std::vector<std::uint8_t> result;
        std::uint32_t length = 0;
        EXPECT_EQ(intersect("WaveOut1-1", 1, c.rate, 32, c.outputLength, &result, &length), c.status);
        EXPECT_EQ(length, c.length);
    }
}

TEST_F(WaveFormatTest, IntersectionProposes32BitContainersWithAtMost24ValidBits) {
    // The client's maximum caps the valid bits but not the container: 16 gives 16 valid bits, 24
    // gives 24, and 32 still gives 24, each in 32-bit samples.
    for (std::uint32_t maxBits : {16u, 24u, 32u}) {
        SCOPED_TRACE(maxBits);
        std::vector<std::uint8_t> result;
        std::uint32_t length = 0;
        ASSERT_EQ(intersect("WaveIn1-1", 0, 48000, maxBits, 104, &result, &length), kernel::STATUS_SUCCESS);
        ASSERT_EQ(result.size(), 104u);
        KsDataFormatWaveFormatExtensible f;
        // Copied out because a byte vector's storage is not an object of this struct type; the
        // size assertion above keeps the read within the result.
        std::memcpy(&f, result.data(), sizeof(f));
        EXPECT_EQ(f.dataFormat.formatSize, 104u);
        // One frame is 2 channels of 4 bytes, so 8 bytes, and a second at 48000 Hz takes 384000.
        EXPECT_EQ(f.dataFormat.sampleSize, 8u);
        EXPECT_EQ(f.waveFormatExt.format.formatTag, WAVE_FORMAT_EXTENSIBLE);
        EXPECT_EQ(f.waveFormatExt.format.channels, 2u);
        EXPECT_EQ(f.waveFormatExt.format.samplesPerSec, 48000u);
        EXPECT_EQ(f.waveFormatExt.format.avgBytesPerSec, 8u * 48000u);
        EXPECT_EQ(f.waveFormatExt.format.blockAlign, 8u);
        EXPECT_EQ(f.waveFormatExt.format.bitsPerSample, 32u);
        EXPECT_EQ(f.waveFormatExt.validBitsPerSample, maxBits < 24 ? maxBits : 24u);
        // Bits 0 and 1 are the front left and front right speakers.
        EXPECT_EQ(f.waveFormatExt.channelMask, 3u);
        EXPECT_TRUE(f.waveFormatExt.subFormat == KSDATAFORMAT_SUBTYPE_PCM);
    }
}

TEST_F(WaveFormatTest, IntersectionWithARangeThatIsNotAnAudioRangeFindsNoMatch) {
    KsDataRangeAudio range = sim::audio::MakeClientRange(48000, 32);
    // The storage still holds a full audio range; only the declared size shrinks, so the driver
    // has to judge by formatSize before reading the audio fields.
    range.dataRange.formatSize = sizeof(KsDataRange);  // a bare range: no frequencies to read
    std::vector<std::uint8_t> result;
    std::uint32_t length = 0;
    EXPECT_EQ(sim::audio::DataIntersection(adapter(), "WaveOut1-1", 1, &range.dataRange, 104, &result, &length),
              kernel::STATUS_NO_MATCH);
}

// size is the buffer length handed in, and sizeOut is what the same variable must hold after the
// call.
struct Proposed {
    std::uint32_t verb, size;
    sim::audio::ClientFormat format;
    kernel::NtStatus status;
    std::uint32_t sizeOut;
};

TEST_F(WaveFormatTest, ProposedDataFormatAcceptsOnlyStereoExtensibleAtTheCurrentRate) {
    const std::uint32_t set = KSPROPERTY_TYPE_SET, basic = KSPROPERTY_TYPE_BASICSUPPORT;
    using F = sim::audio::ClientFormat;
    // Basic support writes 40 bytes when they fit, just the 4-byte access flags when given 8, and
    // fails at 2. For a set, 82 is the 64-byte KSDATAFORMAT header plus an 18-byte WAVEFORMATEX,
    // while 104 holds the 40-byte extensible form. The format rows then vary one thing at a time:
    // 32 valid bits, a 24-bit container, another rate, a plain tag, a short buffer.
    const Proposed cases[] = {
        {basic, 40, {}, kernel::STATUS_SUCCESS, 40},
        {basic, 8, {}, kernel::STATUS_SUCCESS, 4},
        {basic, 2, {}, kernel::STATUS_BUFFER_TOO_SMALL, 0},
        {set, 0, {}, kernel::STATUS_BUFFER_OVERFLOW, 82},
        {set, 81, {}, kernel::STATUS_BUFFER_TOO_SMALL, 81},
        {KSPROPERTY_TYPE_GET, 104, F{48000, 2, 32, 24, true}, kernel::STATUS_INVALID_PARAMETER, 104},
        {set, 104, F{48000, 2, 32, 24, true}, kernel::STATUS_SUCCESS, 104},
        {set, 104, F{48000, 2, 16, 16, true}, kernel::STATUS_SUCCESS, 104},
        {set, 104, F{48000, 2, 32, 32, true}, kernel::STATUS_NO_MATCH, 104},
        {set, 104, F{48000, 2, 24, 24, true}, kernel::STATUS_NO_MATCH, 104},
        {set, 104, F{44100, 2, 32, 24, true}, kernel::STATUS_NO_MATCH, 104},
        {set, 82, F{48000, 2, 16, 16, false}, kernel::STATUS_NO_MATCH, 82},
        // Extensible tag in a buffer too short to hold the extensible part.
        {set, 82, F{48000, 2, 32, 24, true}, kernel::STATUS_NO_MATCH, 82},
    };
    for (const Proposed& c : cases) {
        SCOPED_TRACE(::testing::Message() << "verb " << c.verb << ", " << c.size << " bytes, " << c.format.bits
                                        << "/" << c.format.validBits << " at " << c.format.rate);
        std::vector<std::uint8_t> value = sim::audio::MakeWaveFormat(c.format);
        // The storage is padded to at least 104 bytes whatever length the case declares, so short
        // cases differ only in the size passed and basic support has room for its answer.
        value.resize(std::max<std::size_t>(value.size(), 104));
        // The call updates the size in place, so it works on a copy of the constant case.
        std::uint32_t size = c.size;
        EXPECT_EQ(sim::audio::FilterProperty(adapter(), "WaveOut1-1", KSPROPSETID_Pin, KSPROPERTY_PIN_PROPOSEDATAFORMAT,
                                             c.verb, value.data(), &size),
                  c.status);
        EXPECT_EQ(size, c.sizeOut);
        // Both successful basic support answers begin with the access flags. 0x202 is
        // KSPROPERTY_TYPE_BASICSUPPORT (0x200) with KSPROPERTY_TYPE_SET (2) and no get bit, which
        // agrees with the refused get in the table.
        if (c.verb == basic && c.status == kernel::STATUS_SUCCESS) {
            std::uint32_t access;
            std::memcpy(&access, value.data(), 4);
            EXPECT_EQ(access, 0x202u);
        }
    }
}

}  // namespace
}  // namespace quill::testing
