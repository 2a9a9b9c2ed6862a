// Contracts the machine checks at run time: the highest interrupt request level a function may
// be entered at. Placed as the first statement of a function; a call above the level is a
// verifier finding that names the function, the level it ran at and the level allowed.
#pragma once

#include "platform/kernel/irql.h"

namespace quill::kernel {

// Reports a call of function at a level above the one allowed. A thread-local read and a
// compare when the contract holds, so it may mark streaming-path entry points.
void CheckIrqlAtMost(Irql allowed, const char* function);

}  // namespace quill::kernel

// The function runs at most at level (PASSIVE_LEVEL, APC_LEVEL or DISPATCH_LEVEL). The
// compilers' own signature text names it (std::source_location is missing from some of the
// toolchains we build with).
#define QUILL_IRQL_MAX(level) ::quill::kernel::CheckIrqlAtMost((level), __PRETTY_FUNCTION__)

// Paged code: it may fault pages in, so it must not run above APC_LEVEL.
#define QUILL_PAGED_CODE() QUILL_IRQL_MAX(::quill::kernel::APC_LEVEL)
