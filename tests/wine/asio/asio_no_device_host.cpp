// A small ASIO host, run under Wine where no QZ-7K exists: it finds the driver in the ASIO
// driver list, creates it through COM by its class identifier, as hosts do, and checks what a
// driver without a device answers, and that COM unloads the library once the driver is
// released, not before. Prints one line per check ("ok ..." or "FAILED ..."); exit code 0
// when all pass.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "asio/asio_contract.h"
#include "platform/com/activation.h"
#include "platform/com/guid_text.h"
#include "platform/com/server.h"
#include "platform/user/registry.h"
#include "platform/win32/windows_api.h"

namespace {

using namespace quill;
using namespace quill::asio;

// The run is a straight line in main: read the class identifier out of the registry, create the
// object, test it while it is held, release it, then test that the module has gone. Check prints
// each verdict and raises the shared failure count, which sets the exit code. The module tests
// depend on how many references the object has, so the device checks have to stand between
// creation and release, and the pointer is dead after that.
int failures = 0;

void Check(bool passed, const std::string& what) {
    std::printf("%s %s\n", passed ? "ok" : "FAILED", what.c_str());
    if (!passed) ++failures;
}

// The class identifier text of the driver list's entry "QZ-7K", found by enumerating the
// list as a host does; empty when there is none.
std::string DriverClassText() {
    user::RegistryKey list = 0;
    if (user::RegOpenKeyExA(user::HKEY_LOCAL_MACHINE, "SOFTWARE\\ASIO", user::KEY_READ, &list) != user::ERROR_SUCCESS)
        return {};
    std::string classText;
    // The loop has no bound of its own: whatever is not success ends it, be it the end of the list
    // or a name too long for the buffer.
    for (std::uint32_t index = 0;; ++index) {
        char name[256];
        // The call takes the buffer's size here and puts the name's length in its place, so it is
        // set afresh each round; after a five-letter name it would otherwise offer room for 5.
        std::uint32_t chars = sizeof name;
        if (user::RegEnumKeyExA(list, index, name, &chars) != user::ERROR_SUCCESS) break;
        if (std::string(name, chars) != "QZ-7K") continue;
        user::RegistryKey entry = 0;
        if (user::RegOpenKeyExA(list, name, user::KEY_READ, &entry) != user::ERROR_SUCCESS) break;
        char text[64] = {};
        std::uint32_t type = 0;
        // One byte is held back from the zeroed buffer, so the text ends in a zero even when the
        // stored value has none: at most 63 bytes are filled.
        std::uint32_t bytes = sizeof text - 1;
        if (user::RegQueryValueExA(entry, "CLSID", &type, text, &bytes) == user::ERROR_SUCCESS &&
            type == user::REG_SZ)
            classText = text;
        user::RegCloseKey(entry);
        // Leaving by break rather than return lets this path close the list key too.
        break;
    }
    user::RegCloseKey(list);
    return classText;
}

// GetModuleHandleA adds no reference to the module, so asking does not itself keep the library in
// the process.
bool Loaded() { return ::GetModuleHandleA("Quillasio64.dll") != nullptr; }

// Asks the library directly what COM asks it before unloading. E_FAIL stands for a missing module
// or export; being neither S_OK nor S_FALSE, it fails the check whichever of the two main expects.
com::HRESULT CanUnloadNow() {
    const HMODULE library = ::GetModuleHandleA("Quillasio64.dll");
    if (library == nullptr) return com::E_FAIL;
    const FARPROC exported = ::GetProcAddress(library, "DllCanUnloadNow");
    if (exported == nullptr) return com::E_FAIL;
    return reinterpret_cast<com::DllCanUnloadNowFunction>(reinterpret_cast<void*>(exported))();
}

void CheckWithoutDevice(IASIO& driver) {
    Check(driver.init(nullptr) == ASIOFalse, "init answers false");
    char message[124];
    // The fill makes the comparison depend on what the driver writes, its closing zero included;
    // zeroed memory would supply that zero by itself.
    std::memset(message, 'x', sizeof message);
    driver.getErrorMessage(message);
    Check(std::strcmp(message, "Can not found a device. Please connect the device.") == 0,
          std::string("the error message: ") + message);
    char name[32];
    std::memset(name, 'x', sizeof name);
    driver.getDriverName(name);
    Check(std::strcmp(name, "QZ-7K") == 0, std::string("the driver name: ") + name);
    Check(driver.getDriverVersion() == 1, "the driver version is 1");
    Check(driver.future(kAsioSetInputMonitor, nullptr) == ASE_SUCCESS, "future(kAsioSetInputMonitor) succeeds");

    ASIOLong a = 0, b = 0, c = 0, d = 0;
    // No real rate is negative, so -1 shows after the loop whether getSampleRate wrote to it.
    ASIOSampleRate rate = -1;
    ASIOClockSource clocks[2] = {};
    ASIOLong clockCount = 2;
    ASIOSamples position{};
    ASIOTimeStamp stamp{};
    ASIOChannelInfo channel{};
    ASIOBufferInfo buffers[2] = {{ASIOTrue, 0, {}}, {ASIOFalse, 0, {}}};
    ASIOCallbacks callbacks{};
    // The calls capture the locals above by reference, so the table has to run while those are in
    // scope.
    const struct {
        const char* name;
        std::function<ASIOError()> call;
    } kDeviceOperations[] = {
        {"start", [&] { return driver.start(); }},
        {"stop", [&] { return driver.stop(); }},
        {"getChannels", [&] { return driver.getChannels(&a, &b); }},
        {"getLatencies", [&] { return driver.getLatencies(&a, &b); }},
        {"getBufferSize", [&] { return driver.getBufferSize(&a, &b, &c, &d); }},
        {"canSampleRate", [&] { return driver.canSampleRate(44100.0); }},
        {"getSampleRate", [&] { return driver.getSampleRate(&rate); }},
        {"setSampleRate", [&] { return driver.setSampleRate(48000.0); }},
        {"getClockSources", [&] { return driver.getClockSources(clocks, &clockCount); }},
        {"setClockSource", [&] { return driver.setClockSource(0); }},
        {"getSamplePosition", [&] { return driver.getSamplePosition(&position, &stamp); }},
        {"getChannelInfo", [&] { return driver.getChannelInfo(&channel); }},
        {"createBuffers", [&] { return driver.createBuffers(buffers, 2, 256, &callbacks); }},
        {"disposeBuffers", [&] { return driver.disposeBuffers(); }},
    };
    for (const auto& operation : kDeviceOperations) {
        const ASIOError result = operation.call();
        Check(result == ASE_NotPresent, std::string(operation.name) + " answers ASE_NotPresent (" +
                                            std::to_string(result) + ")");
    }
    Check(rate == -1, "getSampleRate leaves the host's rate alone");
}

}  // namespace

int main() {
    const std::string classText = DriverClassText();
    Guid classId{};
    Check(com::ParseGuid(classText, &classId), "the ASIO driver list names the class " + classText);
    // One check has run so far, so a failure here means there is no usable class identifier. COM
    // is not initialised yet and nothing needs undoing.
    if (failures != 0) return 1;

    // Failure codes are negative; S_FALSE, for a thread already initialised, is 1 and passes.
    if (::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED) < 0) {
        Check(false, "COM initialises");
        return 1;
    }
    void* object = nullptr;
    // Hosts ask for the driver's interface by the class identifier.
    const com::HRESULT created =
        com::CoCreateInstance(classId, nullptr, com::CLSCTX_INPROC_SERVER, classId, &object);
    Check(created == com::S_OK && object != nullptr, "CoCreateInstance creates the driver");
    if (object != nullptr) {
        // The cast from void* holds because the interface asked for was the driver's own, named by
        // the class identifier.
        auto* driver = static_cast<IASIO*>(object);
        Check(CanUnloadNow() == com::S_FALSE, "DllCanUnloadNow is S_FALSE while the host holds the driver");
        // Releasing an object does not unload its library; this call is when COM asks the
        // libraries and lets go of those that agree. Here it has to change nothing.
        com::CoFreeUnusedLibraries();
        Check(Loaded(), "COM keeps the library while the host holds the driver");
        CheckWithoutDevice(*driver);
        // Release answers the references left, so 0 proves that neither creation nor the checks
        // kept one.
        Check(driver->Release() == 0, "the host's release is the last");
        Check(CanUnloadNow() == com::S_OK, "DllCanUnloadNow is S_OK once the driver is released");
        com::CoFreeUnusedLibraries();
        Check(!Loaded(), "COM unloads the library once the driver is released");
    }
    ::CoUninitialize();
    return failures == 0 ? 0 : 1;
}
