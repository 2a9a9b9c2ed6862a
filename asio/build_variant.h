// The ASIO driver is one source built twice: Quillasio64 for 64-bit hosts and Quillasio32 for
// 32-bit hosts. QUILL_ASIO_BITS (64 or 32) selects the build; each build's code lives in its
// own namespace (quill::asio::v64 or quill::asio::v32), so that the portable build can link
// both into one program as two libraries, as a machine holds both DLLs.
#pragma once

#include <cstdint>

#ifndef QUILL_ASIO_BITS
#if defined(_WIN32) && !defined(_WIN64)
#define QUILL_ASIO_BITS 32
#else
#define QUILL_ASIO_BITS 64
#endif
#endif

#if QUILL_ASIO_BITS == 32
#define QUILL_ASIO_VARIANT v32
#elif QUILL_ASIO_BITS == 64
#define QUILL_ASIO_VARIANT v64
#else
#error "QUILL_ASIO_BITS must be 32 or 64"
#endif

#if defined(_WIN32)
static_assert((QUILL_ASIO_BITS == 32) == (sizeof(void*) == 4), "a Windows build runs at its own bitness");
#endif

namespace quill::asio::QUILL_ASIO_VARIANT {

inline constexpr bool kIs32BitBuild = QUILL_ASIO_BITS == 32;

// The library's file name, as registration writes it after the system directory.
inline constexpr const char* kServerFileName = kIs32BitBuild ? "Quillasio32.dll" : "Quillasio64.dll";

// A handle or address in a 64-bit field of a record shared with the kernel driver: the 32-bit
// build's 32-bit values go in sign-extended, as the system widens them.
constexpr std::uint64_t WideField(std::uint64_t value) {
    if constexpr (kIs32BitBuild) {
        return static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(value)));
    } else {
        return value;
    }
}

}  // namespace quill::asio::QUILL_ASIO_VARIANT
