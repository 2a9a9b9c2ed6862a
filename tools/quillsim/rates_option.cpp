/*
 * Turns the text values of --rates into the device's 16-bit rate bitmap. One parser, Bits, serves
 * both ends: the option's check calls it to refuse bad text, and RatesBitmap calls it again on the
 * accepted strings to build the mask. The values stay strings in between, so RatesBitmap must run
 * after the command line is parsed.
 */
#include "tools/quillsim/rates_option.h"

#include <charconv>
#include <optional>

#include "shared/rate_table.h"

namespace quill::tools {
namespace {

constexpr std::uint16_t kAllRates = 0x1FF;

// The bits one value stands for; nullopt when it is neither a rate of the table nor a bitmap.
std::optional<std::uint16_t> Bits(const std::string& value) {
    // A bare "0x" has no digits to offer and is read as decimal; parsing stops at the x and the
    // value is refused.
    const bool hex = value.size() > 2 && value[0] == '0' && (value[1] == 'x' || value[1] == 'X');
    const char* first = value.data() + (hex ? 2 : 0);
    const char* last = value.data() + value.size();
    std::uint32_t number = 0;
    const auto [end, ec] = std::from_chars(first, last, number, hex ? 16 : 10);
    // The end check refuses trailing text such as 48000Hz; ec also catches numbers too large for
    // 32 bits.
    if (value.empty() || ec != std::errc{} || end != last) return std::nullopt;
    if (hex) return number <= 0xFFFF ? std::optional<std::uint16_t>(static_cast<std::uint16_t>(number)) : std::nullopt;
    // The index in the table is the bit number, so the table's order is part of the device's
    // format.
    for (std::size_t k = 0; k < std::size(kSupportedRates); ++k)
        if (kSupportedRates[k] == number) return static_cast<std::uint16_t>(1u << k);
    return std::nullopt;
}

}  // namespace

CLI::Option* AddRatesOption(CLI::App& command, std::vector<std::string>& values) {
    const CLI::Validator rateOrBitmap(
        [](std::string& value) {
            return Bits(value) ? std::string()
                               : "'" + value + "' is neither a rate (32000, 44100, 48000, 88200, 96000, 176400, "
                                               "192000, 352800, 384000) nor a bitmap such as 0x1FF";
        },
        "RATE|0xBITMAP");
    return command
        .add_option("--rates", values,
                    "Rates the virtual devices offer, in Hz (44100,48000 or repeated), or their vendor rate "
                    "bitmap (0x1FF: bit 0 = 32000 Hz ... bit 8 = 384000 Hz); default: all nine")
        ->delimiter(',')
        ->check(rateOrBitmap);
}

std::uint16_t RatesBitmap(const std::vector<std::string>& values) {
    if (values.empty()) return kAllRates;
    std::uint16_t bitmap = 0;
    // OR makes duplicates harmless and lets rates and bitmaps mix: 48000 with 0x3 gives 0x4 | 0x3
    // = 0x7.
    for (const std::string& value : values) bitmap = static_cast<std::uint16_t>(bitmap | Bits(value).value_or(0));
    return bitmap;
}

}  // namespace quill::tools
