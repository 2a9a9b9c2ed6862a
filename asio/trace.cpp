/*
 * Formats each trace line into a 512-byte stack buffer and hands it to one shared atomic hook.
 * Longer lines are cut to 511 characters, and the hook must copy whatever it keeps.
 */
#include "asio/trace.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace quill::asio::QUILL_ASIO_VARIANT {
namespace {
std::atomic<TraceHook> gHook{nullptr};
}  // namespace

void SetTraceHook(TraceHook hook) { gHook.store(hook, std::memory_order_release); }

void Trace(const char* format, ...) {
    const TraceHook hook = gHook.load(std::memory_order_acquire);
    if (hook == nullptr) return;  // nothing is formatted unless someone listens
    char line[512];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    hook(line);
}

}  // namespace quill::asio::QUILL_ASIO_VARIANT
