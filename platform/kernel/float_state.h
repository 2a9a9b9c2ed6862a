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
// Each is present only when the processor has it and the system saves its register state.
enum class ProcessorFeature : std::uint8_t {
    Avx2Fma,  // AVX2 and FMA3, with the YMM state enabled
    Avx512,   // AVX-512 F, VL, BW and DQ, with the opmask and full ZMM state enabled
};
bool IsProcessorFeaturePresent(ProcessorFeature feature);

// The parts of the extended register state a save covers.
inline constexpr std::uint32_t kExtendedStateAvx = 1u << 0;     // upper halves of YMM0-15
inline constexpr std::uint32_t kExtendedStateAvx512 = 1u << 1;  // opmasks, upper halves of ZMM0-15, ZMM16-31
inline constexpr std::uint32_t kExtendedStateAll = kExtendedStateAvx | kExtendedStateAvx512;

// Save area for the extended register state; `covers` is what the save took, the requested
// parts that the system has enabled (none before a save and after its restore).
struct ExtendedState {
    std::uint64_t token = 0;
    std::uint32_t covers = 0;
};

// Must succeed before any AVX or AVX-512 instruction runs in kernel code, and cover the state
// those instructions touch; every successful save is paired with one restore on the same
// thread, innermost first.
[[nodiscard]] NtStatus SaveExtendedState(ExtendedState* state, std::uint32_t parts = kExtendedStateAll);
void RestoreExtendedState(ExtendedState* state);

}  // namespace quill::kernel
