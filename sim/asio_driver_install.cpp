/*
 * Places one driver library on the simulated machine and registers it in a process of matching
 * bitness. Both steps build the path with the same helper, so the registered path is the installed
 * one as long as the caller passes the same flag to both.
 */
#include "sim/asio_driver_install.h"

#include <string>

#include "asio/deliverables.h"
#include "platform/sim/machine.h"

namespace quill::clients {

namespace {

std::string LibraryPath(bool is32Bit) {
    return std::string(sim::UserShell::kSystemDirectory) +
           (is32Bit ? "\\Quillasio32.dll" : "\\Quillasio64.dll");
}

}  // namespace

void InstallAsioDriver(sim::Machine& machine, bool is32Bit) {
    const com::ServerExports& exports = is32Bit ? asio::v32::Exports() : asio::v64::Exports();
    // The entry points come from the exports of the same bitness as the path, so name, flag and
    // code agree.
    machine.modules().install({LibraryPath(is32Bit), is32Bit, exports.entryPoint,
                               exports.getClassObject, exports.canUnloadNow, exports.registerServer,
                               exports.unregisterServer});
}

com::HRESULT RegisterAsioDriver(sim::Machine& machine, bool is32Bit) {
    // The registration program of the installer, of the library's bitness.
    sim::Process& registrar = machine.createProcess("regsvr32.exe", is32Bit);
    return machine.modules().registerServer(registrar, LibraryPath(is32Bit));
}

}  // namespace quill::clients
