/*
 * Maps numeric handles to open keys under a mutex. Lookup hands back a copy that shares ownership
 * of the node, so it stays usable after the handle is removed.
 */
#include "platform/sim/registry_handles.h"

namespace quill::sim {

std::uint64_t RegistryHandles::insert(OpenUserKey key) {
    std::lock_guard<std::mutex> guard(lock_);
    const std::uint64_t handle = nextHandle_;
    // Only ever grows, even across clear, so a closed handle's number is not given out again:
    // 0x2008, then 0x2010.
    nextHandle_ += 8;
    keys_[handle] = std::move(key);
    return handle;
}

bool RegistryHandles::lookup(std::uint64_t handle, OpenUserKey* key) const {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = keys_.find(handle);
    if (it == keys_.end()) return false;
    *key = it->second;
    return true;
}

bool RegistryHandles::remove(std::uint64_t handle) {
    std::lock_guard<std::mutex> guard(lock_);
    return keys_.erase(handle) != 0;
}

std::size_t RegistryHandles::count() const {
    std::lock_guard<std::mutex> guard(lock_);
    return keys_.size();
}

void RegistryHandles::clear() {
    std::lock_guard<std::mutex> guard(lock_);
    keys_.clear();
}

}  // namespace quill::sim
