// The simulated machine's floating-point control: the host processor's MXCSR, and a
// per-thread count of extended-state saves that the verifier checks for balance.
#include "platform/kernel/float_state.h"

#include <xmmintrin.h>

#include "platform/sim/machine.h"

namespace quill::kernel {
namespace {

constexpr std::uint32_t kAllExceptionMasks = 0x1F80;  // invalid, denormal, zero, overflow, underflow, precision
constexpr std::uint32_t kFlushToZero = 0x8000;
constexpr std::uint32_t kDenormalsAreZero = 0x0040;

thread_local std::uint64_t savedExtendedStates = 0;

// The parts of the extended state the processor has and the system enables (the compiler's
// checks include XGETBV).
std::uint32_t EnabledExtendedState() {
    std::uint32_t parts = 0;
    if (__builtin_cpu_supports("avx")) parts |= kExtendedStateAvx;
    if (__builtin_cpu_supports("avx512f")) parts |= kExtendedStateAvx512;
    return parts;
}

void Report(const char* finding) {
    if (sim::Machine* machine = sim::Machine::TryCurrent()) machine->verifier().report(finding);
}

}  // namespace

FloatControl EnterStreamingFloatMode() {
    const FloatControl previous{_mm_getcsr()};
    _mm_setcsr(previous.word | kAllExceptionMasks | kFlushToZero | kDenormalsAreZero);
    return previous;
}

void LeaveStreamingFloatMode(FloatControl previous) {
    // Sticky exception flags raised while masked are dropped with the rest of the state.
    _mm_setcsr(previous.word);
}

// The compiler's processor checks include the system's: a feature counts only when XGETBV
// shows its register state enabled (YMM for AVX2; opmask and ZMM for AVX-512), which is what
// the real system's feature query reports too.
bool IsProcessorFeaturePresent(ProcessorFeature feature) {
    switch (feature) {
        case ProcessorFeature::Avx2Fma:
            return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
        case ProcessorFeature::Avx512:
            return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
                   __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512dq");
    }
    return false;
}

NtStatus SaveExtendedState(ExtendedState* state, std::uint32_t parts) {
    if (state == nullptr) return STATUS_INVALID_PARAMETER;
    state->token = ++savedExtendedStates;
    // As on the real system, parts the processor or the system lacks are not saved.
    state->covers = parts & EnabledExtendedState();
    return STATUS_SUCCESS;
}

void RestoreExtendedState(ExtendedState* state) {
    if (state == nullptr || state->token == 0 || state->token != savedExtendedStates) {
        Report("float state: extended state restored without a matching save");
        return;
    }
    --savedExtendedStates;
    state->token = 0;
    state->covers = 0;
}

}  // namespace quill::kernel
