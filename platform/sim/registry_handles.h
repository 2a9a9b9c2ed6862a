// A process's open registry keys: the key as the program named it (below the machine root,
// before the 32-bit view redirected it), the key it reached, and the access it was opened for.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/sim/registry.h"

namespace quill::sim {

struct OpenUserKey {
    std::u16string path;  // as named, below \Registry\Machine (no leading backslash)
    std::shared_ptr<RegistryNode> node;
    std::uint32_t access = 0;
};

class RegistryHandles {
public:
    std::uint64_t insert(OpenUserKey key);
    bool lookup(std::uint64_t handle, OpenUserKey* key) const;
    bool remove(std::uint64_t handle);
    std::size_t count() const;
    void clear();

private:
    mutable std::mutex lock_;
    std::map<std::uint64_t, OpenUserKey> keys_;
    std::uint64_t nextHandle_ = 0x2008;  // below the roots' values, fits a 32-bit program
};

}  // namespace quill::sim
