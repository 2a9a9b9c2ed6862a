/*
 * Converts between WAV bytes and a StereoSignal. ReadWavFile loads the whole file and passes it to
 * ReadWavBytes, which walks all chunks before it judges the format, so the order of the format and
 * data chunks does not matter. The signal is written only once those checks have passed.
 * WriteWavFile assembles the complete file in memory before it opens the output.
 */
#include "tools/quillsim/wav_io.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace quill::tools {
namespace {

// Works from the last byte down, so the bytes 34 12 (hex) give 0x1234. At most 4 bytes fit the
// result.
std::uint32_t Le(const unsigned char* p, int bytes) {
    std::uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

void PutLe(std::string& out, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(v >> (8 * i) & 0xFF));
}

constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatFloat = 3;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;

}  // namespace

bool ReadWavFile(const std::string& path, StereoSignal* signal, std::string* error) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        *error = "cannot open " + path;
        return false;
    }
    const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    return ReadWavBytes(bytes.data(), bytes.size(), path, signal, error);
}

bool ReadWavBytes(const unsigned char* data, std::size_t size, const std::string& name, StereoSignal* signal,
                  std::string* error) {
    if (size < 12 || std::memcmp(data, "RIFF", 4) != 0 || std::memcmp(data + 8, "WAVE", 4) != 0) {
        *error = name + ": not a RIFF/WAVE file";
        return false;
    }
    std::uint16_t format = 0, channels = 0, bits = 0;
    std::uint32_t rate = 0;
    const unsigned char* samples = nullptr;
    std::size_t sampleBytes = 0;
    for (std::size_t at = 12; at + 8 <= size;) {
        const std::uint32_t chunkSize = Le(&data[at + 4], 4);
        const std::size_t body = at + 8;
        // The loop condition keeps body within size, so the subtraction cannot wrap; adding
        // chunkSize to body first could, where size_t has 32 bits.
        if (chunkSize > size - body) {
            *error = name + ": a chunk runs past the end of the file";
            return false;
        }
        if (std::memcmp(&data[at], "fmt ", 4) == 0 && chunkSize >= 16) {
            format = static_cast<std::uint16_t>(Le(&data[body], 2));
            channels = static_cast<std::uint16_t>(Le(&data[body + 2], 2));
            rate = Le(&data[body + 4], 4);
            bits = static_cast<std::uint16_t>(Le(&data[body + 14], 2));
            // The extensible layout holds the real format tag in the first two bytes of its
            // subformat GUID, at offset 24, hence the minimum of 26 bytes.
            if (format == kFormatExtensible && chunkSize >= 26) format = static_cast<std::uint16_t>(Le(&data[body + 24], 2));
        } else if (std::memcmp(&data[at], "data", 4) == 0) {
            samples = &data[body];
            sampleBytes = chunkSize;
        }
        // Chunks start on even offsets: a 5-byte chunk is followed by one pad byte that its size
        // does not count. A step past the end simply ends the loop.
        at = body + chunkSize + (chunkSize & 1);
    }
    const bool pcm = format == kFormatPcm && (bits == 16 || bits == 24 || bits == 32);
    const bool flt = format == kFormatFloat && bits == 32;
    if (samples == nullptr || rate == 0 || (channels != 1 && channels != 2) || !(pcm || flt)) {
        *error = name + ": needs a data chunk of mono or stereo 16-, 24-, 32-bit PCM or 32-bit float";
        return false;
    }
    const std::size_t bytes = bits / 8;
    // Only whole frames count. Stereo 24-bit takes 6 bytes a frame, so 20 data bytes give 3 frames
    // and the last 2 bytes are ignored.
    const std::size_t frames = sampleBytes / (bytes * channels);
    signal->rate = rate;
    signal->left.resize(frames);
    signal->right.resize(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        for (std::uint16_t ch = 0; ch < 2; ++ch) {
            // For mono the channel term stays 0, so both passes read the same sample.
            const unsigned char* p = samples + (i * channels + (channels == 2 ? ch : 0)) * bytes;
            float x;
            if (flt) {
                const std::uint32_t word = Le(p, 4);
                std::memcpy(&x, &word, sizeof x);
            } else {
                // Left-justify into 32 bits, then scale.
                const auto word = static_cast<std::int32_t>(Le(p, static_cast<int>(bytes)) << (32 - bits));
                // Left-justifying lets one scale serve all PCM widths: 16-bit 0x4000 becomes
                // 0x40000000, which scales to 0.5, and the most negative value of each width gives
                // -1.
                x = static_cast<float>(word) * (1.0f / 2147483648.0f);
            }
            (ch == 0 ? signal->left : signal->right)[i] = x;
        }
    }
    return true;
}

bool WriteWavFile(const std::string& path, const StereoSignal& signal, std::string* error) {
    const std::size_t frames = signal.frames();
    const std::uint32_t dataBytes = static_cast<std::uint32_t>(frames * 8);
    std::string out = "RIFF";
    // The RIFF size leaves out its own 8-byte header: 4 bytes for WAVE, 24 for the format chunk
    // and 8 for the data header make 36.
    PutLe(out, 36 + dataBytes, 4);
    out += "WAVEfmt ";
    PutLe(out, 16, 4);
    PutLe(out, kFormatFloat, 2);
    PutLe(out, 2, 2);
    PutLe(out, signal.rate, 4);
    PutLe(out, signal.rate * 8, 4);
    PutLe(out, 8, 2);
    PutLe(out, 32, 2);
    out += "data";
    PutLe(out, dataBytes, 4);
    for (std::size_t i = 0; i < frames; ++i) {
        for (float x : {signal.left[i], signal.right[i]}) {
            std::uint32_t word;
            std::memcpy(&word, &x, sizeof word);
            PutLe(out, word, 4);
        }
    }
    std::ofstream file(path, std::ios::binary);
    // A stream that failed to open also fails the write, so this one test covers both cases.
    if (!file.write(out.data(), static_cast<std::streamsize>(out.size()))) {
        *error = "cannot write " + path;
        return false;
    }
    return true;
}

}  // namespace quill::tools
