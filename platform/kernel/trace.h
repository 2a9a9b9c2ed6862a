// Trace lines of kernel code: leveled, tagged with the component that speaks, printf-style.
// A line whose level is off costs one check and formats nothing; a line that is kept is
// formatted into a fixed buffer, so tracing never allocates, never waits and may run at
// DISPATCH_LEVEL on any processor. Callers start the text with what it is about, as in
// "dev%u: start failed: 0x%08X", so that lines of several devices read apart.
#pragma once

#include <cstdint>

#if defined(__GNUC__) || defined(__clang__)
#define QUILL_PRINTF_FORMAT(formatIndex, firstArgument) \
    __attribute__((format(printf, formatIndex, firstArgument)))
#else
#define QUILL_PRINTF_FORMAT(formatIndex, firstArgument)
#endif

namespace quill::kernel {

// Lower is more severe; a threshold keeps its own level and every more severe one.
enum class TraceLevel : std::uint8_t { Error = 1, Warning = 2, Info = 3, Verbose = 4 };

enum class TraceComponent : std::uint8_t { Core, Control, Engine, Streaming, Ports, Asio, Midi, Settings };
inline constexpr std::uint32_t kTraceComponentCount = 8;

constexpr const char* TraceLevelName(TraceLevel level) {
    switch (level) {
        case TraceLevel::Error: return "error";
        case TraceLevel::Warning: return "warning";
        case TraceLevel::Info: return "info";
        case TraceLevel::Verbose: return "verbose";
    }
    return "?";
}

constexpr const char* TraceComponentName(TraceComponent component) {
    switch (component) {
        case TraceComponent::Core: return "core";
        case TraceComponent::Control: return "control";
        case TraceComponent::Engine: return "engine";
        case TraceComponent::Streaming: return "streaming";
        case TraceComponent::Ports: return "ports";
        case TraceComponent::Asio: return "asio";
        case TraceComponent::Midi: return "midi";
        case TraceComponent::Settings: return "settings";
    }
    return "?";
}

// Whether a line of this level and component would be kept. Any IRQL.
bool TraceEnabled(TraceLevel level, TraceComponent component);

// Formats and keeps one line if its level is on; a text longer than a line is cut. Any IRQL.
void Trace(TraceLevel level, TraceComponent component, const char* format, ...) QUILL_PRINTF_FORMAT(3, 4);

}  // namespace quill::kernel

// QUILL_TRACE(Error, Control, "dev%u: ...", ...): the arguments are evaluated and formatted
// only when the level is on for the component.
#define QUILL_TRACE(level, component, ...)                                                      \
    do {                                                                                        \
        if (::quill::kernel::TraceEnabled(::quill::kernel::TraceLevel::level,                   \
                                          ::quill::kernel::TraceComponent::component))          \
            ::quill::kernel::Trace(::quill::kernel::TraceLevel::level,                          \
                                   ::quill::kernel::TraceComponent::component, __VA_ARGS__);    \
    } while (false)
