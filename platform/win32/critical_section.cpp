// Critical sections of user-mode programs on Windows: the system's, kept in the storage our
// header reserves.
#include <new>

#include "platform/user/critical_section.h"
#include "platform/win32/windows_api.h"

namespace quill::user {

namespace {

static_assert(sizeof(CRITICAL_SECTION) <= sizeof(CriticalSection::opaque));
static_assert(alignof(CRITICAL_SECTION) <= alignof(CriticalSection));

CRITICAL_SECTION* Of(CriticalSection* section) {
    return std::launder(reinterpret_cast<CRITICAL_SECTION*>(section->opaque));
}

}  // namespace

void InitializeCriticalSection(CriticalSection* section) {
    ::InitializeCriticalSection(new (section->opaque) CRITICAL_SECTION);
}

void EnterCriticalSection(CriticalSection* section) { ::EnterCriticalSection(Of(section)); }

void LeaveCriticalSection(CriticalSection* section) { ::LeaveCriticalSection(Of(section)); }

void DeleteCriticalSection(CriticalSection* section) { ::DeleteCriticalSection(Of(section)); }

}  // namespace quill::user
