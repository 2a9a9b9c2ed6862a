// `--rates`, the rates a virtual QZ-7K offers, alike in every command: a list of rates in Hz
// ("44100,48000", or the option repeated), or the device's vendor rate bitmap itself
// ("0x1FF": bit 0 = 32000 Hz ... bit 8 = 384000 Hz; the upper bits are the device's too).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace quill::tools {

CLI::Option* AddRatesOption(CLI::App& command, std::vector<std::string>& values);
// The bitmap the values make; all nine rates when there are none.
std::uint16_t RatesBitmap(const std::vector<std::string>& values);

}  // namespace quill::tools
