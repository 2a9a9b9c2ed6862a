// Where a user-mode program's registry path leads. Paths are below \Registry\Machine
// ("SOFTWARE\Classes\CLSID", HKCR being SOFTWARE\Classes). A 32-bit program sees the system's
// 32-bit view: SOFTWARE\X leads to SOFTWARE\WOW6432Node\X and SOFTWARE\Classes\X to
// SOFTWARE\Classes\WOW6432Node\X; everything else is shared.
#pragma once

#include <string>
#include <string_view>

namespace quill::sim {

// The absolute path ("\Registry\Machine\...") a program of that bitness reaches.
std::u16string UserRegistryPath(bool is32Bit, std::u16string_view path);

}  // namespace quill::sim
