// Floating-point state for the streaming path: exceptions masked, denormals flushed to zero
// (set on entry, restored on exit), and the save/restore of extended processor state that
// code using more than SSE2 (AVX registers) must bracket itself with.
#pragma once

#include <cstdint>

#include "platform/kernel/status.h"

namespace quill::kernel {

// The caller's floating-point control word, handed back by LeaveStreamingFloatMode.
struct FloatControl {
    std::uint32_t word = 0;
};

// Masks every floating-point exception and enables flush-to-zero and denormals-are-zero;
// returns the previous control so that it can be restored.
FloatControl EnterStreamingFloatMode();
void LeaveStreamingFloatMode(FloatControl previous);

class StreamingFloatScope {
public:
    StreamingFloatScope() : previous_(EnterStreamingFloatMode()) {}
    ~StreamingFloatScope() { LeaveStreamingFloatMode(previous_); }
    StreamingFloatScope(const StreamingFloatScope&) = delete;
    StreamingFloatScope& operator=(const StreamingFloatScope&) = delete;

private:
    FloatControl previous_;
};

// Instruction set extensions beyond the x86-64 baseline that kernel code may select at run time.
enum class ProcessorFeature : std::uint8_t { Avx2Fma };
bool IsProcessorFeaturePresent(ProcessorFeature feature);

// Opaque save area for the extended (AVX) register state.
struct ExtendedState {
    std::uint64_t token = 0;
};

// Must succeed before any AVX instruction runs in kernel code; every successful save is
// paired with one restore on the same thread, innermost first.
NtStatus SaveExtendedState(ExtendedState* state);
void RestoreExtendedState(ExtendedState* state);

}  // namespace quill::kernel
