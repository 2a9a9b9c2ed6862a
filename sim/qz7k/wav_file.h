// Stereo WAV files of 32-bit containers: the DAC recording is written as 32-bit PCM, and
// an ADC source can be read from 16-, 24- or 32-bit PCM (mono files play on both sides).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quill::qz7k {

struct StereoFrame {
    std::int32_t left = 0;
    std::int32_t right = 0;
    bool operator==(const StereoFrame&) const = default;
};

// Writes frames at the given rate; false with *error set when the file cannot be written.
bool WriteWav(const std::string& path, const std::vector<StereoFrame>& frames, std::uint32_t rate,
              std::string* error);
// Reads a PCM file into left-justified 32-bit frames; false with *error naming the problem.
bool ReadWav(const std::string& path, std::vector<StereoFrame>* frames, std::uint32_t* rate,
             std::string* error);

}  // namespace quill::qz7k
