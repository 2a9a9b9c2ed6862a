// Critical sections: locks among the threads of one program, re-entrant for the thread that
// holds one.
#pragma once

namespace quill::user {

// The storage of a critical section; its content belongs to the platform. Use it only through
// the functions below, between Initialize and Delete, and never copy or move it.
struct CriticalSection {
    alignas(8) unsigned char opaque[40];
};

void InitializeCriticalSection(CriticalSection* section);
// Waits until no other thread holds the section; the holder may enter again, and leaves as
// often as it entered.
void EnterCriticalSection(CriticalSection* section);
void LeaveCriticalSection(CriticalSection* section);
void DeleteCriticalSection(CriticalSection* section);

}  // namespace quill::user

namespace quill::user {

// Holds a critical section for a scope.
class CriticalSectionHold {
public:
    explicit CriticalSectionHold(CriticalSection& section) : section_(section) { EnterCriticalSection(&section_); }
    ~CriticalSectionHold() { LeaveCriticalSection(&section_); }
    CriticalSectionHold(const CriticalSectionHold&) = delete;
    CriticalSectionHold& operator=(const CriticalSectionHold&) = delete;

private:
    CriticalSection& section_;
};

}  // namespace quill::user
