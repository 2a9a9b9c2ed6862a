// The library files of the machine, the libraries loaded into processes, and what a module
// may ask of the system about itself.
#include "platform/sim/modules.h"

#include "platform/sim/machine.h"
#include "platform/sim/user_error.h"
#include "platform/sim/user_state.h"
#include "platform/user/handle.h"

namespace quill::sim {

using namespace com;

// Folds only the bytes A to Z, whatever the locale: 'Q' becomes 'q', while separators and
// non-ASCII bytes stay as they are. Two spellings of a path that differ in more than case remain
// different keys.
std::string FoldPath(std::string_view path) {
    std::string out(path);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Files of the same path but different bitness stand side by side. Replacing one leaves processes
// that have it loaded on their own copy until they unload it and load it again.
void Modules::install(ModuleFile file) {
    std::lock_guard<std::mutex> guard(lock_);
    for (ModuleFile& f : files_) {
        if (f.is32Bit == file.is32Bit && FoldPath(f.path) == FoldPath(file.path)) {
            f = std::move(file);
            return;
        }
    }
    files_.push_back(std::move(file));
}

// Stops at the first match, since install keeps at most one file per path and bitness. A library
// already loaded from it stays loaded.
bool Modules::uninstall(std::string_view path, bool is32Bit) {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto it = files_.begin(); it != files_.end(); ++it) {
        if (it->is32Bit == is32Bit && FoldPath(it->path) == FoldPath(path)) {
            files_.erase(it);
            return true;
        }
    }
    return false;
}

// Returns a copy, so the caller can go on using it after the lock is released, even if the file is
// then replaced or removed.
std::optional<ModuleFile> Modules::find(std::string_view path, bool is32Bit) const {
    std::lock_guard<std::mutex> guard(lock_);
    for (const ModuleFile& f : files_)
        if (f.is32Bit == is32Bit && FoldPath(f.path) == FoldPath(path)) return f;
    return std::nullopt;
}

HRESULT Modules::registerServer(Process& process, std::string_view path) {
    return runRegistration(process, path, false);
}

HRESULT Modules::unregisterServer(Process& process, std::string_view path) {
    return runRegistration(process, path, true);
}

HRESULT Modules::runRegistration(Process& process, std::string_view path, bool unregister) {
    // While the scope lives, currentProcess() names the given process, so the entry point and the
    // export act for it and not for the caller's own.
    ProcessScope scope(process);
    ModuleFile file;
    // This is a plain load, not one held for COM, so the unload below balances it even when the
    // export is missing or fails. If the process had the library loaded already, the count just
    // goes up and down by one and the entry point does not run.
    const std::uint32_t error = process.user().modules().load(*this, process.is32Bit(), path, false, &file);
    if (error != user::ERROR_SUCCESS) return HresultFromWin32(error);
    const auto run = unregister ? file.unregisterServer : file.registerServer;
    const HRESULT result = run != nullptr ? run() : CO_E_ERRORINDLL;
    process.user().modules().unload(path);
    return result;
}

void Modules::recordActivation(ComActivation activation) {
    std::lock_guard<std::mutex> guard(lock_);
    activations_.push_back(std::move(activation));
}

std::vector<ComActivation> Modules::activations() const {
    std::lock_guard<std::mutex> guard(lock_);
    return activations_;
}

std::uint32_t LoadedModules::load(const Modules& files, bool is32Bit, std::string_view path, bool comHeld,
                                  ModuleFile* file) {
    // loader_ is held throughout, so another thread cannot get a library whose attach is still
    // running. It is recursive because an entry point may itself load or unload libraries on this
    // thread.
    std::lock_guard<std::recursive_mutex> loader(loader_);
    const std::string key = FoldPath(path);
    user::ModuleHandle handle = 0;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // For example, a plain load gives a count of 1, a first COM load makes it 2, and a second
        // COM load leaves it at 2.
        if (auto it = loaded_.find(key); it != loaded_.end()) {
            // The COM library keeps one load of a library, however often it uses it.
            if (!comHeld || !it->second.comHeld) ++it->second.loads;
            it->second.comHeld |= comHeld;
            *file = it->second.file;
            return user::ERROR_SUCCESS;
        }
        std::optional<ModuleFile> found = files.find(path, is32Bit);
        if (!found) return user::ERROR_MOD_NOT_FOUND;
        // The first library gets 0x10000000 and the next 0x10010000. A refused attach does not
        // give its handle back.
        handle = nextHandle_;
        nextHandle_ += 0x10000;
        *file = *found;
        // The entry goes in before the attach call, so that the entry point can already find
        // itself by handle, as DisableThreadLibraryCalls does. The copy to *file has to come
        // first, because this line moves the contents out.
        loaded_[key] = Loaded{std::move(*found), handle, 1, comHeld, false};
    }
    // lock_ is free by now: it is not recursive, and an entry point that calls back into this
    // table would deadlock on it.
    if (file->entryPoint != nullptr && file->entryPoint(handle, user::DLL_PROCESS_ATTACH, nullptr) == 0) {
        // A refused attach is followed by a detach, and the library goes.
        file->entryPoint(handle, user::DLL_PROCESS_DETACH, nullptr);
        std::lock_guard<std::mutex> guard(lock_);
        loaded_.erase(key);
        return user::ERROR_DLL_INIT_FAILED;
    }
    return user::ERROR_SUCCESS;
}

void LoadedModules::unload(std::string_view path) {
    std::lock_guard<std::recursive_mutex> loader(loader_);
    release(FoldPath(path), false);
}

// Takes the entry out of the table under lock_ and calls detach after letting go of it, so during
// detach the library no longer counts as loaded. An unknown key is ignored.
void LoadedModules::release(const std::string& key, bool comLoad) {
    Loaded gone;
    {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = loaded_.find(key);
        if (it == loaded_.end() || (comLoad && !it->second.comHeld)) return;
        if (comLoad) it->second.comHeld = false;
        // With one plain and one COM load the count is 2: dropping the COM load leaves 1 and the
        // library stays, and the next unload reaches 0 and detaches it.
        if (--it->second.loads > 0) return;
        gone = std::move(it->second);
        loaded_.erase(it);
    }
    if (gone.file.entryPoint != nullptr) gone.file.entryPoint(gone.handle, user::DLL_PROCESS_DETACH, nullptr);
}

void LoadedModules::freeUnused() {
    std::lock_guard<std::recursive_mutex> loader(loader_);
    // The candidates are collected first because canUnloadNow is library code that must run
    // without lock_, and because release erases from the map being walked.
    std::vector<std::pair<std::string, DllCanUnloadNowFunction>> held;
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (auto& [key, module] : loaded_)
            if (module.comHeld) held.emplace_back(key, module.file.canUnloadNow);
    }
    // A library that cannot say whether it is in use stays.
    for (auto& [key, canUnloadNow] : held)
        if (canUnloadNow != nullptr && canUnloadNow() == S_OK) release(key, true);
}

// Takes only lock_, so it does not wait for an entry point running on another thread. It is
// already true while the library's attach runs.
bool LoadedModules::isLoaded(std::string_view path) const {
    std::lock_guard<std::mutex> guard(lock_);
    return loaded_.count(FoldPath(path)) != 0;
}

// The table is keyed by path, so a handle has to be searched for. This only sets the flag, which
// goes away with the entry when the library is unloaded.
bool LoadedModules::disableThreadCalls(user::ModuleHandle handle) {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto& [key, module] : loaded_) {
        if (module.handle == handle) {
            module.threadCallsDisabled = true;
            return true;
        }
    }
    return false;
}

bool LoadedModules::threadCallsDisabled(std::string_view path) const {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = loaded_.find(FoldPath(path));
    return it != loaded_.end() && it->second.threadCallsDisabled;
}

// Drops the entries whatever their counts, without any detach call. nextHandle_ keeps its value,
// so later loads do not repeat earlier handles.
void LoadedModules::clear() {
    std::lock_guard<std::mutex> guard(lock_);
    loaded_.clear();
}

}  // namespace quill::sim

namespace quill::user {

// Searches only the calling process's table. Every table starts at the same first handle, so a
// handle has meaning only within its own process.
bool DisableThreadLibraryCalls(ModuleHandle module) {
    if (sim::Machine::Current().currentProcess().user().modules().disableThreadCalls(module)) return true;
    sim::SetUserError(ERROR_INVALID_HANDLE);
    return false;
}

}  // namespace quill::user
