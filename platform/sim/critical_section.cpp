// Critical sections of user-mode programs in the simulated machine: a gate event the
// scheduler sees (so that a thread waiting to enter counts as waiting, and a cycle is
// reported as a deadlock) and the holder with its count of entries.
#include <atomic>
#include <new>

#include "platform/sim/machine.h"
#include "platform/user/critical_section.h"

namespace quill::user {

namespace {

struct Section {
    kernel::Event gate;  // signalled while nobody holds the section
    std::atomic<sim::ThreadRecord*> holder{nullptr};
    std::uint32_t entries = 0;  // the holder's
};
static_assert(sizeof(Section) <= sizeof(CriticalSection::opaque));
static_assert(alignof(Section) <= alignof(CriticalSection));

Section* Of(CriticalSection* section) { return std::launder(reinterpret_cast<Section*>(section->opaque)); }

}  // namespace

void InitializeCriticalSection(CriticalSection* section) {
    auto* s = new (section->opaque) Section;
    s->gate.Initialize(kernel::Event::Type::Synchronization, true);
}

void EnterCriticalSection(CriticalSection* section) {
    Section* s = Of(section);
    sim::Machine& m = sim::Machine::Current();
    sim::ThreadRecord* self = m.scheduler().current();
    if (s->holder.load(std::memory_order_relaxed) == self) {
        ++s->entries;
        return;
    }
    kernel::DispatcherObject* gate = &s->gate;
    // Only a broken machine or a killed process ends this wait otherwise; the thread then
    // goes on as the holder, since it cannot be stopped here.
    (void)m.scheduler().wait(1, &gate, -1, false);
    s->holder.store(self, std::memory_order_relaxed);
    s->entries = 1;
}

void LeaveCriticalSection(CriticalSection* section) {
    Section* s = Of(section);
    sim::Machine& m = sim::Machine::Current();
    if (s->holder.load(std::memory_order_relaxed) != m.scheduler().current()) {
        m.verifier().report("LeaveCriticalSection by a thread that does not hold it");
        return;
    }
    if (--s->entries != 0) return;
    s->holder.store(nullptr, std::memory_order_relaxed);
    s->gate.Set();
}

void DeleteCriticalSection(CriticalSection* section) {
    Section* s = Of(section);
    if (s->holder.load(std::memory_order_relaxed) != nullptr)
        sim::Machine::Current().verifier().report("DeleteCriticalSection of a critical section still held");
    s->~Section();
}

}  // namespace quill::user
