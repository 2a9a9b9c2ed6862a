// The ASIO path of `quillsim run --path asio`: the driver installed and registered, a DAW
// process that plays and records through it over the virtual QZ-7K's loopback, and a report
// of the buffer size, the latencies the driver reports against the round trip the DAW
// measures with impulses, buffer switches, missed periods, the sample position's progress,
// time-stamp jitter and the reset requests the DAW saw.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quill::tools {

struct AsioRunOptions {
    int devices = 1;             // the driver opens the first ready one; the others just exist
    std::uint32_t rate = 48000;  // asked with setSampleRate
    int level = -1;              // -1: as the registry has it
    double seconds = 10;
    double drift = 0;                 // device clock offset in ppm
    std::vector<std::string> faults;  // KIND@SECONDS
    std::string hostBehaviour = "reset";  // reset, ignore-reset or die
    bool is32Bit = false;
    bool json = false;
    std::uint32_t processors = 1;
    std::uint64_t seed = 0;
    std::string wavIn;  // played (its left channel, looped) on the outputs after the first
};

// Exit status 0 when the run met its checks; 2 for bad options.
int RunAsioPath(const AsioRunOptions& options);

}  // namespace quill::tools
