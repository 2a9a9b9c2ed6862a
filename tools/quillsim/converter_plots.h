// Plots of one measured conversion direction: the magnitude response of its filters over
// passband, transition band and stopband, and the spectrum of the converted THD+N test tone.
#pragma once

#include <string>

#include "tools/quillsim/converter_quality.h"

namespace quill::tools {

// Writes FROM-to-TO-response.svg and FROM-to-TO-spectrum.svg into `directory`, creating it.
// Needs a current sim::Machine: the tone runs through the driver's converters.
bool WriteConverterPlots(const ConverterQuality& quality, const std::string& directory, std::string* error);

}  // namespace quill::tools
