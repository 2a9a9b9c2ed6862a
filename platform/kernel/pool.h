// Pool memory with tags; every allocation is counted by tag and by call site.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quill::kernel {

enum class PoolType : std::uint8_t { NonPagedNx, Paged };

// The four characters of a tag as the system stores them (first character lowest).
constexpr std::uint32_t PoolTag(const char (&text)[5]) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(text[0])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(text[1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(text[2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(text[3])) << 24;
}

inline constexpr std::uint32_t kUntagged = 0;

// Returns 16-byte aligned memory, or nullptr when the pool cannot satisfy the request.
void* AllocatePool(PoolType type, std::size_t bytes, std::uint32_t tag,
                   const char* file = __builtin_FILE(), int line = __builtin_LINE());
void FreePool(void* memory);

}  // namespace quill::kernel
