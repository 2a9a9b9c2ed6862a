// Stereo WAV files for `quillsim convert`: reads 16-, 24- and 32-bit PCM and 32-bit float
// (mono is played on both channels), writes 32-bit float so no precision is lost.
#pragma once

#include <cstddef>
#include <string>

#include "tools/quillsim/converter_run.h"

namespace quill::tools {

bool ReadWavFile(const std::string& path, StereoSignal* signal, std::string* error);
// The same from the file's bytes in memory; `name` stands for the file in error messages.
bool ReadWavBytes(const unsigned char* data, std::size_t size, const std::string& name, StereoSignal* signal,
                  std::string* error);
bool WriteWavFile(const std::string& path, const StereoSignal& signal, std::string* error);

}  // namespace quill::tools
