// What a process holds for its user-mode calls besides handles and memory blocks.
#pragma once

#include "platform/sim/modules.h"
#include "platform/sim/movable_memory.h"
#include "platform/sim/registry_handles.h"

namespace quill::sim {

class UserState {
public:
    MovableMemory& memory() { return memory_; }
    RegistryHandles& keys() { return keys_; }
    LoadedModules& modules() { return modules_; }

    // The process is gone.
    void clear() {
        memory_.clear();
        keys_.clear();
        modules_.clear();
    }

private:
    MovableMemory memory_;
    RegistryHandles keys_;
    LoadedModules modules_;
};

}  // namespace quill::sim
