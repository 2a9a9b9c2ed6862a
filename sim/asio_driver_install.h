// What the product's installer does for the ASIO driver on the simulated machine: copies
// Quillasio64.dll and Quillasio32.dll into the system directory (each seen by programs of its
// bitness) and registers them as regsvr32 would.
#pragma once

#include "platform/com/unknown.h"

namespace quill::sim {
class Machine;
}

namespace quill::clients {

// Installs the library of that bitness as "C:\Windows\system32\Quillasio64.dll" (64-bit) or
// "...\Quillasio32.dll" (32-bit).
void InstallAsioDriver(sim::Machine& machine, bool is32Bit);
// Runs its DllRegisterServer in a process of that bitness; what the registration returned.
com::HRESULT RegisterAsioDriver(sim::Machine& machine, bool is32Bit);

}  // namespace quill::clients
