// Conversions between the system's UTF-16 texts and UTF-8 for reports.
#pragma once

#include <string>
#include <string_view>

namespace quill::sim {

std::string ToUtf8(std::u16string_view text);
std::u16string ToUtf16(std::string_view text);
// ASCII case folding, as names of keys, values and objects compare.
std::u16string FoldCase(std::u16string_view text);

}  // namespace quill::sim
