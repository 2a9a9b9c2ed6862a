/*
 * Hands out heap blocks and keeps two maps in step under one mutex: live blocks by address, and
 * running totals by tag. Allocation adds to both; free looks the block up, takes it off its tag's
 * totals and drops it. Misuse and leaks go to the verifier after the lock is released.
 */
#include "platform/sim/pool.h"

#include <cstdlib>
#include <cstring>

#include "platform/sim/verifier.h"

namespace quill::sim {

std::string TagText(std::uint32_t tag) {
    if (tag == kernel::kUntagged) return "(untagged)";
    std::string text;
    for (int i = 0; i < 4; ++i) {
        // Takes the lowest byte first, so 0x41424344 reads "DCBA".
        const char c = static_cast<char>((tag >> (8 * i)) & 0xff);
        text += (c >= 0x20 && c < 0x7f) ? c : '?';
    }
    return text;
}

Pool::~Pool() {
    for (auto& [memory, block] : blocks_) std::free(memory);
}

void* Pool::allocate(kernel::PoolType, std::size_t bytes, std::uint32_t tag, const char* file,
                     int line) {
    std::lock_guard<std::mutex> guard(lock_);
    if (failCount_ > 0) {
        // Skips are used up before failures: with count 1 and skip 2, two calls succeed and the
        // third returns null.
        if (failSkip_ > 0) {
            --failSkip_;
        } else {
            --failCount_;
            return nullptr;
        }
    }
    if (bytes == 0) bytes = 1;
    // aligned_alloc wants a size that is a multiple of the alignment: 20 bytes become 35 / 16 * 16
    // = 32. The block still records 20.
    void* memory = std::aligned_alloc(16, (bytes + 15) / 16 * 16);
    if (memory == nullptr) return nullptr;
    // Fresh pool memory is not zeroed; a pattern makes reads of it stand out.
    std::memset(memory, 0xCD, bytes);
    blocks_[memory] = Block{bytes, tag, file, line};
    PoolTagUsage& u = tags_[tag];
    u.tag = tag;
    ++u.allocations;
    ++u.outstanding;
    u.bytes += bytes;
    if (u.bytes > u.peakBytes) u.peakBytes = u.bytes;
    return memory;
}

void Pool::free(void* memory) {
    if (memory == nullptr) return;
    std::unique_lock<std::mutex> lock(lock_);
    auto it = blocks_.find(memory);
    if (it == blocks_.end()) {
        lock.unlock();
        verifier_.report("pool: free of memory the pool did not hand out (or freed twice)");
        return;
    }
    // The entry exists because allocate made it, and tags stay listed after their last block is
    // freed.
    PoolTagUsage& u = tags_[it->second.tag];
    --u.outstanding;
    u.bytes -= it->second.bytes;
    std::memset(memory, 0xDD, it->second.bytes);
    blocks_.erase(it);
    std::free(memory);
}

void Pool::failAllocations(std::uint32_t count, std::uint32_t skip) {
    std::lock_guard<std::mutex> guard(lock_);
    failCount_ = count;
    failSkip_ = skip;
}

std::vector<PoolTagUsage> Pool::usage() const {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<PoolTagUsage> out;
    for (auto& [tag, u] : tags_) out.push_back(u);
    return out;
}

std::vector<PoolLeak> Pool::outstanding() const {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<PoolLeak> out;
    for (auto& [memory, b] : blocks_)
        out.push_back({b.tag, b.bytes, std::string(b.file ? b.file : "?") + ":" + std::to_string(b.line)});
    return out;
}

std::size_t Pool::reportLeaks(const std::string& when) {
    // Works on a copy, so the lock is not held while reporting.
    const auto leaks = outstanding();
    for (const PoolLeak& leak : leaks)
        verifier_.report("pool leak " + when + ": " + std::to_string(leak.bytes) + " bytes, tag " +
                         TagText(leak.tag) + ", allocated at " + leak.site);
    return leaks.size();
}

}  // namespace quill::sim
