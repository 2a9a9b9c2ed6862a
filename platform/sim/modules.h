// In-process libraries: the files installed on the machine with their exports (as an
// installer copies them), the libraries loaded into a process, and the record of COM
// activations. A 32-bit program sees only 32-bit files and a 64-bit one only 64-bit files, as
// the system's file redirection arranges for the system directory.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com/server.h"

namespace quill::sim {

class Process;

// A library file: its path, its bitness and its exports (any may be missing).
struct ModuleFile {
    std::string path;  // e.g. "C:\\Windows\\system32\\Quillasio64.dll"
    bool is32Bit = false;
    com::DllEntryPointFunction entryPoint = nullptr;
    com::DllGetClassObjectFunction getClassObject = nullptr;
    com::DllCanUnloadNowFunction canUnloadNow = nullptr;
    com::DllRegisterServerFunction registerServer = nullptr;
    com::DllUnregisterServerFunction unregisterServer = nullptr;
};

// One CoCreateInstance: the class, the server path and threading model the registry named
// (empty when it named none) and the result.
struct ComActivation {
    std::string process;
    std::string clsid;
    std::string server;
    std::string threadingModel;
    com::HRESULT result = 0;
};

class Modules {
public:
    // Copies a library onto the machine, replacing a file of the same path and bitness.
    void install(ModuleFile file);
    bool uninstall(std::string_view path, bool is32Bit);
    // The file at path (letter case aside) as a program of that bitness sees it.
    std::optional<ModuleFile> find(std::string_view path, bool is32Bit) const;

    // What a registration program does in the given process: loads the library, calls
    // DllRegisterServer or DllUnregisterServer, unloads it. HresultFromWin32 of the load's
    // error, or CO_E_ERRORINDLL without the export.
    com::HRESULT registerServer(Process& process, std::string_view path);
    com::HRESULT unregisterServer(Process& process, std::string_view path);

    void recordActivation(ComActivation activation);
    std::vector<ComActivation> activations() const;

private:
    com::HRESULT runRegistration(Process& process, std::string_view path, bool unregister);

    mutable std::mutex lock_;
    std::vector<ModuleFile> files_;
    std::vector<ComActivation> activations_;
};

// The libraries loaded into one process. Loading and unloading run the library's entry point
// under the process's loader lock, one at a time.
class LoadedModules {
public:
    // Loads the library (or counts one more load); a Win32 error code. comHeld marks a load
    // the COM library keeps until CoFreeUnusedLibraries finds the library unused (one per
    // library).
    std::uint32_t load(const Modules& files, bool is32Bit, std::string_view path, bool comHeld,
                       ModuleFile* file);
    // Drops one load of the library; the last unloads it.
    void unload(std::string_view path);
    // Drops the COM library's load of every library that answers DllCanUnloadNow with S_OK.
    void freeUnused();
    bool isLoaded(std::string_view path) const;
    bool disableThreadCalls(user::ModuleHandle handle);
    bool threadCallsDisabled(std::string_view path) const;  // for tests
    // The process is gone: forget every library without telling it (as a killed process's
    // libraries are never told).
    void clear();

private:
    struct Loaded {
        ModuleFile file;
        user::ModuleHandle handle = 0;
        int loads = 0;
        bool comHeld = false;
        bool threadCallsDisabled = false;
    };
    // Drops one load; the caller holds loader_.
    void release(const std::string& key, bool comLoad);

    std::recursive_mutex loader_;  // taken first; held across entry-point calls
    mutable std::mutex lock_;      // the table
    std::map<std::string, Loaded> loaded_;  // by folded path
    user::ModuleHandle nextHandle_ = 0x10000000;
};

// Paths compare without regard to ASCII letter case.
std::string FoldPath(std::string_view path);

}  // namespace quill::sim
