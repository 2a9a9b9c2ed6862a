// Our platform headers' constants are the system's values: the backend hands them to the
// system's calls, and hands the system's results back, without translating them.
#include <cstdint>

#include "platform/com/activation.h"
#include "platform/com/unknown.h"
#include "platform/user/device_io.h"
#include "platform/user/events.h"
#include "platform/user/handle.h"
#include "platform/user/memory.h"
#include "platform/user/module.h"
#include "platform/user/registry.h"
#include "platform/user/shell.h"
#include "platform/user/threads.h"
#include "platform/user/ui_shell.h"
#include "platform/win32/windows_api.h"

namespace quill::win32 {

#define QUILL_WIN32_SAME_USER(type, name) \
    static_assert(static_cast<std::int64_t>(user::name) == static_cast<std::int64_t>(system::name##_), #name);
QUILL_WIN32_SHARED_CONSTANTS(QUILL_WIN32_SAME_USER)
#undef QUILL_WIN32_SAME_USER

#define QUILL_WIN32_SAME_COM(type, name) static_assert(com::name == system::name##_, #name);
QUILL_WIN32_SHARED_HRESULTS(QUILL_WIN32_SAME_COM)
#undef QUILL_WIN32_SAME_COM

static_assert(com::CLSCTX_INPROC_SERVER == static_cast<std::uint32_t>(::CLSCTX_INPROC_SERVER));
// The predefined keys are the 32-bit values sign-extended to a pointer (see registry_keys.h).
static_assert(user::HKEY_CLASSES_ROOT == 0x80000000 && user::HKEY_LOCAL_MACHINE == 0x80000002);
static_assert(sizeof(Guid) == sizeof(GUID));

}  // namespace quill::win32
