// The libFuzzer entry points of a target that keeps one world (a simulated machine with the
// driver loaded) for the whole run: made before the first input, given each input, and ended
// at exit, where removal, unload and the verifier's findings come out. The world class has
// Run(fuzz::InputReader&) and End().
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz/input_reader.h"

#define QUILL_FUZZ_WORLD(WorldType)                                                       \
    namespace {                                                                           \
    WorldType* g_fuzzWorld = nullptr;                                                     \
    void EndFuzzWorld() {                                                                 \
        if (g_fuzzWorld != nullptr) g_fuzzWorld->End();                                   \
    }                                                                                     \
    }                                                                                     \
    extern "C" int LLVMFuzzerInitialize(int*, char***) {                                  \
        g_fuzzWorld = new WorldType();                                                    \
        std::atexit(&EndFuzzWorld);                                                       \
        return 0;                                                                         \
    }                                                                                     \
    extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {   \
        quill::fuzz::InputReader input(data, size);                                       \
        g_fuzzWorld->Run(input);                                                          \
        return 0;                                                                         \
    }
