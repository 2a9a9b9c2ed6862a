// Pool memory of the simulated kernel: counted per tag and per call site, with injected
// allocation failures and a leak report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/kernel/pool.h"

namespace quill::sim {

class Verifier;

struct PoolTagUsage {
    std::uint32_t tag = 0;
    std::uint64_t allocations = 0;  // ever made
    std::uint64_t outstanding = 0;  // not yet freed
    std::uint64_t bytes = 0;        // outstanding bytes
    std::uint64_t peakBytes = 0;
};

struct PoolLeak {
    std::uint32_t tag;
    std::size_t bytes;
    std::string site;  // file:line of the allocation
};

std::string TagText(std::uint32_t tag);

class Pool {
public:
    explicit Pool(Verifier& verifier) : verifier_(verifier) {}
    ~Pool();

    void* allocate(kernel::PoolType type, std::size_t bytes, std::uint32_t tag, const char* file,
                   int line);
    void free(void* memory);

    // The next count allocations fail (after skip successful ones).
    void failAllocations(std::uint32_t count, std::uint32_t skip = 0);

    std::vector<PoolTagUsage> usage() const;
    std::vector<PoolLeak> outstanding() const;
    // Reports every outstanding allocation to the verifier; returns how many there were.
    std::size_t reportLeaks(const std::string& when);

private:
    struct Block {
        std::size_t bytes;
        std::uint32_t tag;
        const char* file;
        int line;
    };
    Verifier& verifier_;
    mutable std::mutex lock_;
    std::map<void*, Block> blocks_;
    std::map<std::uint32_t, PoolTagUsage> tags_;
    std::uint32_t failCount_ = 0;
    std::uint32_t failSkip_ = 0;
};

}  // namespace quill::sim
