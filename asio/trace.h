// The driver's trace hook: every operation hands it one printf-style line ending in its
// outcome word. The delivered driver discards the lines; a diagnostic build or a test installs
// a hook that keeps them.
#pragma once

#include "asio/asio_contract.h"
#include "asio/build_variant.h"

namespace quill::asio::QUILL_ASIO_VARIANT {

using TraceHook = void (*)(const char* line);

// Installs the hook that receives formatted lines; nullptr discards them (the default).
void SetTraceHook(TraceHook hook);
void Trace(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;
// "SUCCEEDED" for a result of 0, else "FAILED".
inline const char* Outcome(ASIOError result) { return result == 0 ? "SUCCEEDED" : "FAILED"; }

}  // namespace quill::asio::QUILL_ASIO_VARIANT
