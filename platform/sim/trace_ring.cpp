/*
 * Keeps the newest trace lines in a fixed array that is overwritten in a circle. add() formats a
 * line on the stack and copies it into the slot that written_ modulo the capacity selects.
 * snapshot() copies the slots out, oldest first, and lines() turns that copy into text after the
 * lock is free. add() stores a line of any level, as the threshold is not consulted there.
 */
#include "platform/sim/trace_ring.h"

#include <cstdio>
#include <cstring>
#include <thread>

namespace quill::sim {

namespace {
constexpr char kCutMark[] = "...";
}

TraceRing::TraceRing(kernel::TraceLevel threshold, std::size_t capacity)
    : threshold_(threshold), slots_(capacity > 0 ? capacity : 1) {}

void TraceRing::lock() const {
    // The inner loop only reads, so waiting threads do not keep writing to the flag; the exchange
    // is tried again once it looks free.
    while (busy_.exchange(true, std::memory_order_acquire))
        while (busy_.load(std::memory_order_relaxed)) std::this_thread::yield();
}

void TraceRing::unlock() const { busy_.store(false, std::memory_order_release); }

void TraceRing::add(std::uint64_t time, std::int32_t processor, kernel::TraceLevel level,
                    kernel::TraceComponent component, const char* format, std::va_list arguments) {
    // Formatted before the lock, so that the lock covers only a copy. Zeroed, so that a slot
    // never carries stale stack bytes after its terminator.
    char text[kTraceLineChars] = {};
    const int wanted = format != nullptr ? std::vsnprintf(text, sizeof text, format, arguments) : -1;
    if (wanted < 0) std::snprintf(text, sizeof text, "(unformattable trace line)");
    // The cast keeps the comparison signed: a failed format's -1 would otherwise turn into a huge
    // size and count as truncated.
    const bool truncated = wanted >= static_cast<int>(sizeof text);
    // The mark takes its terminator along, so it fills the last 4 of 192 chars: a text of 200
    // keeps its first 188 and ends in the three dots.
    if (truncated) std::memcpy(text + sizeof text - sizeof kCutMark, kCutMark, sizeof kCutMark);

    lock();
    TraceLine& slot = slots_[written_ % slots_.size()];
    slot.time = time;
    slot.processor = processor;
    slot.level = level;
    slot.component = component;
    slot.truncated = truncated;
    std::memcpy(slot.text, text, sizeof text);
    ++written_;
    unlock();
}

std::vector<TraceLine> TraceRing::snapshot() const {
    std::vector<TraceLine> out;
    // Reserved before the lock is taken, so that no allocation happens while others spin.
    out.reserve(slots_.size());
    lock();
    // With 1024 slots and 1030 lines written, 1024 are kept: i runs from 6 to 1029, that is slots
    // 6 to 1023 and then 0 to 5.
    const std::uint64_t kept = written_ < slots_.size() ? written_ : slots_.size();
    for (std::uint64_t i = written_ - kept; i < written_; ++i) out.push_back(slots_[i % slots_.size()]);
    unlock();
    return out;
}

std::vector<std::string> TraceRing::lines() const {
    std::vector<std::string> out;
    for (const TraceLine& line : snapshot()) out.push_back(Describe(line));
    return out;
}

std::uint64_t TraceRing::total() const {
    lock();
    const std::uint64_t n = written_;
    unlock();
    return n;
}

std::uint64_t TraceRing::dropped() const {
    const std::uint64_t n = total();
    return n > slots_.size() ? n - slots_.size() : 0;
}

std::string TraceRing::Describe(const TraceLine& line) {
    char where[16];
    if (line.processor >= 0)
        std::snprintf(where, sizeof where, "cpu%d", static_cast<int>(line.processor));
    else
        std::snprintf(where, sizeof where, "thrd");
    char head[64];
    // Time counts 100-ns units: 12345670 gives 1 second and 2345670 / 10 = 234567 microseconds,
    // printed as 1.234567.
    std::snprintf(head, sizeof head, "[%6llu.%06llu] %s %-7s %s: ",
                  static_cast<unsigned long long>(line.time / 10'000'000),
                  static_cast<unsigned long long>(line.time % 10'000'000 / 10), where,
                  kernel::TraceLevelName(line.level), kernel::TraceComponentName(line.component));
    return std::string(head) + line.text;
}

}  // namespace quill::sim
