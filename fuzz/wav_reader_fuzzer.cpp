// Bytes as a WAV file into quillsim's reader (the same code that reads a file, from memory).
//
// What must hold, whatever the bytes: no read outside the input, no undefined arithmetic; a
// file read gives a rate and two channels of equal length that its data chunk can hold (two
// bytes or more per frame), PCM samples within [-1, 1]; a file refused says why, naming it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tools/quillsim/wav_io.h"

namespace {

void Check(bool holds, const char* what) {
    if (holds) return;
    std::fprintf(stderr, "wav_reader: %s\n", what);
    std::abort();
}

// Whether the reader took the samples as PCM, for the inputs where that is plain to see: the
// first chunk is the only fmt chunk and says PCM (format tag 1).
bool PlainlyPcm(const std::uint8_t* data, std::size_t size) {
    static constexpr char kFmt[] = "fmt ";
    if (size < 36 || std::memcmp(data + 12, kFmt, 4) != 0 || data[20] != 1 || data[21] != 0)
        return false;
    const std::uint8_t* const end = data + size;
    return std::search(data + 13, end, kFmt, kFmt + 4) == end;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string name = "input.wav";
    quill::tools::StereoSignal signal;
    std::string error;
    if (!quill::tools::ReadWavBytes(data, size, name, &signal, &error)) {
        Check(error.rfind(name + ": ", 0) == 0, "a refusal that does not name the file");
        return 0;
    }
    Check(signal.rate != 0, "a file read without a rate");
    Check(signal.left.size() == signal.right.size(), "channels of different lengths");
    Check(signal.frames() <= size / 2, "more frames than the file can hold");
    if (PlainlyPcm(data, size))
        for (const float x : signal.left)
            Check(x >= -1.0f && x <= 1.0f, "a PCM sample outside [-1, 1]");
    return 0;
}
