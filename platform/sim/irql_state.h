// The calling thread's interrupt request level in the simulated machine.
#pragma once

#include "platform/kernel/irql.h"

namespace quill::sim {

kernel::Irql& CurrentIrqlRef();

// Runs a scope at a given level and restores the previous one.
class IrqlScope {
public:
    explicit IrqlScope(kernel::Irql level) : previous_(CurrentIrqlRef()) { CurrentIrqlRef() = level; }
    ~IrqlScope() { CurrentIrqlRef() = previous_; }
    IrqlScope(const IrqlScope&) = delete;
    IrqlScope& operator=(const IrqlScope&) = delete;

private:
    kernel::Irql previous_;
};

}  // namespace quill::sim
