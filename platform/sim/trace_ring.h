// The simulated machine's trace ring: the newest kernel trace lines, a fixed number of fixed
// size, the oldest dropped when it is full. Adding a line formats into a buffer on the
// caller's stack and copies it into its slot under a spin lock: no allocation, no wait, so
// code on several processors and threads traces at once.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/kernel/trace.h"

namespace quill::sim {

inline constexpr std::size_t kTraceLineChars = 192;  // the text of one line, with its terminator
inline constexpr std::size_t kTraceRingLines = 1024;

struct TraceLine {
    std::uint64_t time = 0;      // interrupt time, 100-ns units
    std::int32_t processor = -1;  // the virtual processor that ran the code; -1: a thread
    kernel::TraceLevel level = kernel::TraceLevel::Info;
    kernel::TraceComponent component = kernel::TraceComponent::Core;
    bool truncated = false;  // the text was cut to fit
    char text[kTraceLineChars] = {};
};

class TraceRing {
public:
    explicit TraceRing(kernel::TraceLevel threshold = kernel::TraceLevel::Info,
                       std::size_t capacity = kTraceRingLines);
    TraceRing(const TraceRing&) = delete;
    TraceRing& operator=(const TraceRing&) = delete;

    // Lines at this level and more severe ones are kept.
    void setThreshold(kernel::TraceLevel threshold) { threshold_.store(threshold, std::memory_order_relaxed); }
    kernel::TraceLevel threshold() const { return threshold_.load(std::memory_order_relaxed); }
    bool keeps(kernel::TraceLevel level) const { return level <= threshold(); }

    void add(std::uint64_t time, std::int32_t processor, kernel::TraceLevel level,
             kernel::TraceComponent component, const char* format, std::va_list arguments)
        QUILL_PRINTF_FORMAT(6, 0);

    // The kept lines, oldest first.
    std::vector<TraceLine> snapshot() const;
    // The same as text: "[    1.234567] cpu0 error   control: dev0: ...".
    std::vector<std::string> lines() const;
    // Lines kept since the start, including those dropped since.
    std::uint64_t total() const;
    std::uint64_t dropped() const;
    std::size_t capacity() const { return slots_.size(); }

    static std::string Describe(const TraceLine& line);

private:
    void lock() const;
    void unlock() const;

    std::atomic<kernel::TraceLevel> threshold_;
    mutable std::atomic<bool> busy_{false};  // the spin lock over slots_ and written_
    std::vector<TraceLine> slots_;           // allocated once, at construction
    std::uint64_t written_ = 0;              // lines added so far; the next goes to written_ % capacity
};

}  // namespace quill::sim
