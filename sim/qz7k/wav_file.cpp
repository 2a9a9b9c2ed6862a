/*
 * Converts between stereo frames and WAV files, building or parsing the whole file in memory.
 * Writing produces 32-bit stereo PCM behind a fixed 44-byte header. Reading walks the chunks until
 * the first data chunk and scales its samples to the full 32-bit range, so files of different
 * widths yield comparable levels. Both report failure by returning false with a message in *error,
 * which must not be null.
 */
#include "sim/qz7k/wav_file.h"

#include <cstring>
#include <fstream>
#include <iterator>

namespace quill::qz7k {

namespace {
void Put32(std::vector<char>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void Put16(std::vector<char>& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
}
// Reads little-endian and does no bounds check, so callers must know that at + bytes lies within
// the file. The unsigned char input keeps bytes above 0x7F from being sign-extended.
std::uint32_t Get(const std::vector<unsigned char>& in, std::size_t at, int bytes) {
    std::uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= std::uint32_t{in[at + static_cast<std::size_t>(i)]} << (8 * i);
    return v;
}
}  // namespace

bool WriteWav(const std::string& path, const std::vector<StereoFrame>& frames, std::uint32_t rate,
              std::string* error) {
    const std::uint64_t dataBytes = frames.size() * 8ull;
    // The RIFF size field holds 36 + dataBytes and must fit in 32 bits. The 36 is the 44-byte
    // header less the 8 bytes that the size does not count.
    if (dataBytes > 0xFFFFFFFFull - 36) {
        *error = "recording too long for a WAV file";
        return false;
    }
    std::vector<char> out;
    out.reserve(static_cast<std::size_t>(dataBytes) + 44);
    out.insert(out.end(), {'R', 'I', 'F', 'F'});
    Put32(out, static_cast<std::uint32_t>(36 + dataBytes));
    out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    Put32(out, 16);
    Put16(out, 1);  // PCM
    Put16(out, 2);
    Put32(out, rate);
    // Bytes per second at 8 bytes per frame: 352800 for 44100 Hz.
    Put32(out, rate * 8);
    Put16(out, 8);
    Put16(out, 32);
    out.insert(out.end(), {'d', 'a', 't', 'a'});
    Put32(out, static_cast<std::uint32_t>(dataBytes));
    for (const StereoFrame& f : frames) {
        Put32(out, static_cast<std::uint32_t>(f.left));
        Put32(out, static_cast<std::uint32_t>(f.right));
    }
    std::ofstream file(path, std::ios::binary);
    // A failed open also ends up here, since writing to a stream in a failed state fails.
    if (!file.write(out.data(), static_cast<std::streamsize>(out.size()))) {
        *error = "cannot write " + path;
        return false;
    }
    return true;
}

bool ReadWav(const std::string& path, std::vector<StereoFrame>* frames, std::uint32_t* rate,
             std::string* error) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        *error = "cannot open " + path;
        return false;
    }
    const std::vector<unsigned char> in((std::istreambuf_iterator<char>(file)),
                                        std::istreambuf_iterator<char>());
    if (in.size() < 12 || std::memcmp(in.data(), "RIFF", 4) != 0 ||
        std::memcmp(in.data() + 8, "WAVE", 4) != 0) {
        *error = path + " is not a WAV file";
        return false;
    }
    std::uint32_t channels = 0, bits = 0, format = 0;
    std::size_t at = 12;
    while (at + 8 <= in.size()) {
        const std::uint32_t size = Get(in, at + 4, 4);
        const std::size_t body = at + 8;
        // Written as a subtraction so a huge size cannot overflow; the loop condition ensures body
        // is at most in.size().
        if (size > in.size() - body) {
            *error = path + ": chunk runs past the end of the file";
            return false;
        }
        if (std::memcmp(in.data() + at, "fmt ", 4) == 0 && size >= 16) {
            format = Get(in, body, 2);
            channels = Get(in, body + 2, 2);
            *rate = Get(in, body + 4, 4);
            bits = Get(in, body + 14, 2);
        } else if (std::memcmp(in.data() + at, "data", 4) == 0) {
            // format is still 0 if no usable fmt chunk came first, so such a file is rejected here
            // too.
            if (format != 1 || (channels != 1 && channels != 2) ||
                (bits != 16 && bits != 24 && bits != 32)) {
                *error = path + ": only 16-, 24- or 32-bit PCM with one or two channels";
                return false;
            }
            const std::size_t sampleBytes = bits / 8;
            const std::size_t frameBytes = sampleBytes * channels;
            frames->clear();
            // A partial frame at the end of the chunk is dropped.
            for (std::size_t p = body; p + frameBytes <= body + size; p += frameBytes) {
                auto sample = [&](std::size_t c) {
                    const std::uint32_t raw = Get(in, p + c * sampleBytes, static_cast<int>(sampleBytes));
                    // Moves the sample's sign bit to bit 31: 16-bit 0x8000 becomes 0x80000000, the
                    // most negative value.
                    return static_cast<std::int32_t>(raw << (32 - bits));
                };
                // Mono goes to both sides.
                frames->push_back({sample(0), sample(channels == 2 ? 1 : 0)});
            }
            return true;
        }
        // Chunks are padded to an even length: a 5-byte body is followed by one pad byte, which
        // its size leaves out.
        at = body + size + (size & 1u);
    }
    *error = path + ": no data chunk";
    return false;
}

}  // namespace quill::qz7k
