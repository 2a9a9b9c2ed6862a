// The system's headers for the dialog toolkit: the backend's (platform/win32/windows_api.h,
// which keeps our platform names free of the system's macros) and the common controls and
// shell. The toolkit's own names that the system also defines as macros are freed here too, so
// our headers may come before or after this one.
#pragma once

#include "platform/win32/windows_api.h"

#include <commctrl.h>
#include <shellapi.h>

// ui::IDCANCEL (the same value) and ui::LoadString are the toolkit's.
#undef IDCANCEL
#undef LoadString
