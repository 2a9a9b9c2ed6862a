// The millisecond clock of a user-mode program, and sleeping.
#pragma once

#include <cstdint>

namespace quill::user {

// Milliseconds since the system started; wraps after 2^32.
std::uint32_t timeGetTime();
// Lets at least ms milliseconds pass (ending on a tick of the system timer).
void Sleep(std::uint32_t ms);

}  // namespace quill::user
