// Quality of one conversion direction, measured with test signals through the driver's own
// converters (converter_run.h). The method is described in docs/rate-conversion.md.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quill::tools {

struct ConverterQuality {
    std::uint32_t fromRate = 0;
    std::uint32_t toRate = 0;
    std::string direction;     // "render" (client -> device) or "capture" (device -> client)
    double thdNDb = 0;         // THD+N of a 1 kHz tone at -6 dBFS
    double passbandHz = 0;     // 20 kHz, or 0.45 x 32000 Hz at 32000 Hz
    double passbandDb = 0;     // level there relative to 1 kHz
    std::optional<double> rejectionToneHz;  // none for equal rates
    std::optional<double> rejectionAtHz;    // where the alias or image lands in the output
    std::optional<double> rejectionDb;      // its level relative to the input tone
    double delayFrames = 0;       // measured delay, output frames
    double delayInputFrames = 0;  // the same in input frames, comparable with filterDelay
    std::uint32_t filterDelay = 0;  // FilterDelay(from, to), input frames
};

// Needs a current sim::Machine. False with *error when the rates are not a conversion the
// driver makes (one side must be 44100 Hz, the other one of the nine client-side rates).
bool MeasureConverter(std::uint32_t from, std::uint32_t to, ConverterQuality* quality, std::string* error);

// The floors every conversion must meet; a broken table or index misses them by far.
struct QualityFloor {
    double thdNDb;        // at most
    double passbandDb;    // at least (a negative number)
    double rejectionDb;   // at most
};
QualityFloor FloorFor(std::uint32_t from, std::uint32_t to);
// The floors the measurement misses, as readable lines; empty when it meets them all.
std::vector<std::string> CheckFloors(const ConverterQuality& quality);

nlohmann::json ToJson(const ConverterQuality& quality);

}  // namespace quill::tools
