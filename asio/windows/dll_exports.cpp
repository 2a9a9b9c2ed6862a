// The library's entry point on Windows. The C runtime's start-up code sets the runtime up and
// then calls DllMain, which hands the load and unload to the driver's DllEntryPoint; the five
// exports themselves are server_exports.cpp's, named in the module definition file.
#include <cstdint>

#include "asio/build_variant.h"
#include "asio/deliverables.h"

// The system's DllMain: BOOL WINAPI (HINSTANCE, DWORD, LPVOID). BOOL is int and DWORD is
// unsigned long on every Windows build.
extern "C" int QUILL_COM_CALL DllMain(void* instance, unsigned long reason, void* reserved) {
    return quill::asio::QUILL_ASIO_VARIANT::Exports().entryPoint(
        static_cast<quill::user::ModuleHandle>(reinterpret_cast<std::uintptr_t>(instance)),
        static_cast<std::uint32_t>(reason), reserved);
}
