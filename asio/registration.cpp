/*
 * Writes and removes the registry entries through which COM and ASIO hosts find this library.
 * RegisterServer works out the library's own path, compares it with the one the class key names,
 * and from that decides whether to rewrite the class before it renews the ASIO entry;
 * UnregisterServer deletes both. The helpers open a key, do one thing and close it again, so no
 * handle outlives a call. Keys have to be made from the parent down and before their values,
 * because the helpers open parents and value keys but do not create them.
 */
#include "asio/registration.h"

#include <cstring>
#include <string_view>

#include "asio/driver_factory.h"
#include "platform/user/handle.h"
#include "platform/user/shell.h"

namespace quill::asio::QUILL_ASIO_VARIANT {

using namespace user;

namespace {

// Key names are at most 255 characters.
constexpr std::uint32_t kMaxKeyNameChars = 256;
// The longest registered server path that is still compared with ours.
constexpr std::uint32_t kMaxServerPathBytes = 360;

// These are built in the order written when the library loads, and each longer path uses strings
// above it, so the order must stay.
const std::string kClassesKey = "CLSID";
const std::string kClassKey = kClassesKey + "\\" + kDriverClassIdText;
const std::string kServerKey = kClassKey + "\\InprocServer32";
const std::string kAsioListKey = "SOFTWARE\\ASIO";
const std::string kAsioDriverKey = kAsioListKey + "\\" + kDriverName;

// Deletes parent\name and its subkeys, deepest first.
bool DeleteKeyTree(RegistryKey parent, const char* name) {
    RegistryKey key = 0;
    if (RegOpenKeyExA(parent, name, KEY_READ | KEY_SET_VALUE | KEY_CREATE_SUB_KEY, &key) !=
        ERROR_SUCCESS)
        return false;
    // Index 0 is asked for each time because deleting a subkey moves the rest down: with a, b and
    // c, once a is gone b is the first. Counting up would skip keys.
    for (;;) {
        char subkey[kMaxKeyNameChars + 1];
        // The call replaces chars with the length of the name it found, so the buffer size is set
        // again on every pass.
        std::uint32_t chars = sizeof subkey;
        const std::uint32_t error = RegEnumKeyExA(key, 0, subkey, &chars);
        if (error == ERROR_NO_MORE_ITEMS) break;
        // A subkey that cannot be named or deleted would come back first forever.
        if (error != ERROR_SUCCESS || !DeleteKeyTree(key, subkey)) {
            RegCloseKey(key);
            return false;
        }
    }
    // RegDeleteKeyA refuses a key that still has subkeys, hence the loop before it. Our own handle
    // is closed first so that it does not keep the deleted key alive.
    RegCloseKey(key);
    return RegDeleteKeyA(parent, name) == ERROR_SUCCESS;
}

char FoldAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Letter case does not matter, so C:\Windows and c:\windows match. Only A to Z are folded; other
// bytes must be equal, and another spelling of the same file counts as a different path.
bool SamePath(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
    return true;
}

// The server path the registered class names; false if it cannot be read as text.
bool RegisteredServer(std::string* server) {
    RegistryKey key = 0;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, kServerKey.c_str(), KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    char text[kMaxServerPathBytes];
    std::uint32_t type = 0;
    std::uint32_t bytes = sizeof text;
    const std::uint32_t error = RegQueryValueExA(key, nullptr, &type, text, &bytes);
    RegCloseKey(key);
    // A value longer than the buffer ends here as an error, and so does any type but REG_SZ,
    // including expandable text.
    if (error != ERROR_SUCCESS || type != REG_SZ) return false;
    // The stored text need not end with its terminator.
    const std::string_view stored(text, bytes);
    // Without a terminator find returns npos, and substr then takes all the stored bytes.
    server->assign(stored.substr(0, stored.find('\0')));
    return true;
}

}  // namespace

bool RegistryKeyExists(RegistryKey root, const std::string& path) {
    RegistryKey key = 0;
    if (RegOpenKeyExA(root, path.c_str(), KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
}

bool EnsureRegistryKey(RegistryKey root, const std::string& parent, const char* name) {
    // Looking first needs only read access, so an existing key counts as success even for a caller
    // who may not open the parent for writing.
    if (RegistryKeyExists(root, parent + "\\" + name)) return true;
    RegistryKey parentKey = 0;
    if (RegOpenKeyExA(root, parent.c_str(), KEY_ALL_ACCESS, &parentKey) != ERROR_SUCCESS)
        return false;
    RegistryKey created = 0;
    const std::uint32_t error = RegCreateKeyExA(parentKey, name, KEY_ALL_ACCESS, &created, nullptr);
    if (error == ERROR_SUCCESS) RegCloseKey(created);
    RegCloseKey(parentKey);
    return error == ERROR_SUCCESS;
}

bool SetRegistryText(RegistryKey root, const std::string& path, const char* valueName,
                     const char* text) {
    RegistryKey key = 0;
    if (RegOpenKeyExA(root, path.c_str(), KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) return false;
    // REG_SZ data includes the terminator: "Apartment" is stored as 10 bytes.
    const auto bytes = static_cast<std::uint32_t>(std::strlen(text) + 1);
    const std::uint32_t error = RegSetValueExA(key, valueName, REG_SZ, text, bytes);
    RegCloseKey(key);
    return error == ERROR_SUCCESS;
}

bool DeleteRegistryTree(RegistryKey root, const std::string& parent, const char* name) {
    RegistryKey parentKey = 0;
    if (RegOpenKeyExA(root, parent.c_str(), KEY_ALL_ACCESS, &parentKey) != ERROR_SUCCESS)
        return false;
    const bool deleted = DeleteKeyTree(parentKey, name);
    RegCloseKey(parentKey);
    return deleted;
}

std::string ServerPath() {
    // Without a buffer the call returns the size needed with the terminator, and with one the
    // length without it: for C:\Windows\system32 first 20, then 19. A second result of size or
    // more means the path did not fit.
    const std::uint32_t size = GetSystemDirectoryA(nullptr, 0);
    if (size == 0) return {};
    std::string directory(size, '\0');
    const std::uint32_t length = GetSystemDirectoryA(directory.data(), size);
    if (length == 0 || length >= size) return {};
    directory.resize(length);
    return directory + "\\" + kServerFileName;
}

com::HRESULT RegisterServer() {
    const std::string server = ServerPath();
    // Without a path there is nothing to compare or write, so both the class and the ASIO entry
    // stay untouched.
    if (server.empty()) return com::S_OK;

    // A class registered to another copy of the library stays as it is; our own registration
    // is written afresh.
    bool registerClass = true;
    if (RegistryKeyExists(HKEY_CLASSES_ROOT, kClassKey)) {
        std::string registered;
        // A server path that is missing or cannot be read counts as another copy's, so that class
        // is kept too.
        if (RegisteredServer(&registered) && SamePath(registered, server))
            DeleteRegistryTree(HKEY_CLASSES_ROOT, kClassesKey, kDriverClassIdText);
        else
            registerClass = false;
    }
    if (registerClass) {
        EnsureRegistryKey(HKEY_CLASSES_ROOT, kClassesKey, kDriverClassIdText);
        SetRegistryText(HKEY_CLASSES_ROOT, kClassKey, nullptr, kDriverName);
        EnsureRegistryKey(HKEY_CLASSES_ROOT, kClassKey, "InprocServer32");
        SetRegistryText(HKEY_CLASSES_ROOT, kServerKey, nullptr, server.c_str());
        // With this value COM may create the object in the calling thread's single-threaded
        // apartment; without it, the object would go to the process's main one.
        SetRegistryText(HKEY_CLASSES_ROOT, kServerKey, "ThreadingModel", "Apartment");
    }

    // The ASIO entry is renewed even when the class was left alone. It names the class and not a
    // file, so hosts then reach whichever library the class is registered to.
    if (!RegistryKeyExists(HKEY_LOCAL_MACHINE, kAsioListKey))
        EnsureRegistryKey(HKEY_LOCAL_MACHINE, "SOFTWARE", "ASIO");
    else if (RegistryKeyExists(HKEY_LOCAL_MACHINE, kAsioDriverKey))
        DeleteRegistryTree(HKEY_LOCAL_MACHINE, kAsioListKey, kDriverName);
    EnsureRegistryKey(HKEY_LOCAL_MACHINE, kAsioListKey, kDriverName);
    SetRegistryText(HKEY_LOCAL_MACHINE, kAsioDriverKey, "CLSID", kDriverClassIdText);
    SetRegistryText(HKEY_LOCAL_MACHINE, kAsioDriverKey, "Description", kDriverName);
    return com::S_OK;
}

com::HRESULT UnregisterServer() {
    // Each part has its own check, so a half-written registration can be removed and a second call
    // finds nothing to do.
    if (RegistryKeyExists(HKEY_CLASSES_ROOT, kClassKey))
        DeleteRegistryTree(HKEY_CLASSES_ROOT, kClassesKey, kDriverClassIdText);
    if (RegistryKeyExists(HKEY_LOCAL_MACHINE, kAsioDriverKey))
        DeleteRegistryTree(HKEY_LOCAL_MACHINE, kAsioListKey, kDriverName);
    return com::S_OK;
}

}  // namespace quill::asio::QUILL_ASIO_VARIANT
