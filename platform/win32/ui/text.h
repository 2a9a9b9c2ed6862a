// UTF-8 (the toolkit's texts) to and from UTF-16 (what Win32's wide calls take).
#pragma once

#include <string>
#include <string_view>

namespace quill::win32 {

// Invalid sequences become U+FFFD, as the system converts them.
std::wstring Widen(std::string_view text);
std::string Narrow(std::wstring_view text);

}  // namespace quill::win32
