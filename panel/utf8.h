// UTF-8, the form of every panel text: a code point appended, and a UTF-16 text (as the
// registry keeps texts) converted.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quill::panel {

inline void AppendUtf8(std::string& out, char32_t code) {
    const auto put = [&](unsigned value) { out.push_back(static_cast<char>(value)); };
    const auto c = static_cast<unsigned>(code);
    if (c < 0x80) {
        put(c);
    } else if (c < 0x800) {
        put(0xC0 | (c >> 6)), put(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        put(0xE0 | (c >> 12)), put(0x80 | ((c >> 6) & 0x3F)), put(0x80 | (c & 0x3F));
    } else {
        put(0xF0 | (c >> 18)), put(0x80 | ((c >> 12) & 0x3F)), put(0x80 | ((c >> 6) & 0x3F)),
            put(0x80 | (c & 0x3F));
    }
}

// A surrogate without its partner becomes U+FFFD, as the system converts it.
inline std::string Utf16ToUtf8(std::u16string_view text) {
    std::string out;
    for (std::size_t at = 0; at < text.size(); ++at) {
        char32_t code = text[at];
        const bool high = code >= 0xD800 && code <= 0xDBFF;
        if (high && at + 1 < text.size() && text[at + 1] >= 0xDC00 && text[at + 1] <= 0xDFFF)
            code = 0x10000 + ((code - 0xD800) << 10) + (text[++at] - 0xDC00);
        else if (code >= 0xD800 && code <= 0xDFFF)
            code = 0xFFFD;
        AppendUtf8(out, code);
    }
    return out;
}

}  // namespace quill::panel
