// What a program's own module (a library the system loaded into it) is told and may ask.
#pragma once

#include <cstdint>

namespace quill::user {

using ModuleHandle = std::uint64_t;  // the module's instance handle

// Reasons of the module's entry point.
inline constexpr std::uint32_t DLL_PROCESS_DETACH = 0;
inline constexpr std::uint32_t DLL_PROCESS_ATTACH = 1;

// Tells the system that the module's entry point wants no thread attach and detach calls.
bool DisableThreadLibraryCalls(ModuleHandle module);

}  // namespace quill::user
