// The user-mode registry calls on Windows. A 32-bit program gets the system's 32-bit view
// from the system itself.
#include "platform/user/registry.h"
#include "platform/win32/system_handles.h"
#include "platform/win32/windows_api.h"

namespace quill::user {

using win32::FromSystemKey;
using win32::ToSystemKey;

namespace {

// The registry calls answer a Win32 error code.
std::uint32_t Error(LSTATUS status) { return static_cast<std::uint32_t>(status); }

// Knows just these two predefined keys; RegCloseKey hands every other key to the system.
bool IsRoot(RegistryKey key) { return key == HKEY_CLASSES_ROOT || key == HKEY_LOCAL_MACHINE; }

// Both queries: the system's answer, with the type and size handed on also for ERROR_MORE_DATA.
template <typename Char, typename SystemQuery>
std::uint32_t QueryValue(SystemQuery query, RegistryKey key, const Char* name, std::uint32_t* type, void* data,
                         std::uint32_t* bytes) {
    // Without a size the system could not tell how much room the buffer has.
    if (data != nullptr && bytes == nullptr) return ERROR_INVALID_PARAMETER;
    DWORD valueType = 0;
    // Goes in as the buffer's capacity in bytes and comes back as the value's size: a 10-byte
    // value read into 4 bytes gives ERROR_MORE_DATA and *bytes = 10, so the caller can retry with
    // enough room. With no buffer the call just reports the size.
    DWORD size = bytes != nullptr ? *bytes : 0;
    const std::uint32_t error = Error(query(ToSystemKey(key), name, nullptr, type != nullptr ? &valueType : nullptr,
                                            static_cast<BYTE*>(data), bytes != nullptr ? &size : nullptr));
    // After other errors the caller's type and size keep their earlier values.
    if (error == ERROR_SUCCESS || error == ERROR_MORE_DATA) {
        if (type != nullptr) *type = valueType;
        if (bytes != nullptr) *bytes = size;
    }
    return error;
}

}  // namespace

std::uint32_t RegOpenKeyExA(RegistryKey key, const char* subKey, std::uint32_t access, RegistryKey* result) {
    if (result == nullptr) return ERROR_INVALID_PARAMETER;
    *result = 0;
    // The new key reaches *result only on success, so a failed open leaves 0 there. The caller
    // closes an opened key with RegCloseKey.
    HKEY opened = nullptr;
    const std::uint32_t error = Error(::RegOpenKeyExA(ToSystemKey(key), subKey, 0, access, &opened));
    if (error == ERROR_SUCCESS) *result = FromSystemKey(opened);
    return error;
}

std::uint32_t RegCreateKeyExA(RegistryKey key, const char* subKey, std::uint32_t access, RegistryKey* result,
                             std::uint32_t* disposition) {
    // Unlike RegOpenKeyExA, which passes a null subkey name on to the system, this refuses one.
    if (result == nullptr || subKey == nullptr) return ERROR_INVALID_PARAMETER;
    *result = 0;
    HKEY opened = nullptr;
    DWORD what = 0;
    // Opens the key if it exists and creates it otherwise; a created key is kept on disk and takes
    // the default security.
    const std::uint32_t error = Error(::RegCreateKeyExA(ToSystemKey(key), subKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                                        access, nullptr, &opened, &what));
    if (error != ERROR_SUCCESS) return error;
    *result = FromSystemKey(opened);
    // Tells REG_CREATED_NEW_KEY from REG_OPENED_EXISTING_KEY; it is left unwritten when the call
    // fails.
    if (disposition != nullptr) *disposition = what;
    return ERROR_SUCCESS;
}

std::uint32_t RegCloseKey(RegistryKey key) {
    // The predefined keys stay open for the program's life.
    if (IsRoot(key)) return ERROR_SUCCESS;
    return Error(::RegCloseKey(ToSystemKey(key)));
}

std::uint32_t RegDeleteKeyA(RegistryKey key, const char* subKey) {
    // An empty name would name the key itself.
    if (subKey == nullptr || *subKey == '\0') return ERROR_INVALID_PARAMETER;
    // The system refuses to delete a key that still has subkeys, so the children must go first.
    return Error(::RegDeleteKeyA(ToSystemKey(key), subKey));
}

std::uint32_t RegEnumKeyExA(RegistryKey key, std::uint32_t index, char* name, std::uint32_t* nameChars) {
    if (name == nullptr || nameChars == nullptr) return ERROR_INVALID_PARAMETER;
    // Counts the terminator on the way in but not on the way out: a 256-character buffer receiving
    // "Fonts" leaves *nameChars = 5. A caller stepping through indexes must therefore restore the
    // capacity before each call, until ERROR_NO_MORE_ITEMS ends the enumeration.
    DWORD chars = *nameChars;
    const std::uint32_t error =
        Error(::RegEnumKeyExA(ToSystemKey(key), index, name, &chars, nullptr, nullptr, nullptr, nullptr));
    if (error == ERROR_SUCCESS) *nameChars = chars;
    return error;
}

std::uint32_t RegSetValueExA(RegistryKey key, const char* name, std::uint32_t type, const void* data,
                            std::uint32_t bytes) {
    // Null data with 0 bytes is let through and stores an empty value. For REG_SZ the byte count
    // should include the terminator, so "abc" takes 4.
    if (data == nullptr && bytes != 0) return ERROR_INVALID_PARAMETER;
    return Error(::RegSetValueExA(ToSystemKey(key), name, 0, type, static_cast<const BYTE*>(data), bytes));
}

std::uint32_t RegQueryValueExA(RegistryKey key, const char* name, std::uint32_t* type, void* data,
                              std::uint32_t* bytes) {
    return QueryValue(&::RegQueryValueExA, key, name, type, data, bytes);
}

std::uint32_t RegQueryValueExW(RegistryKey key, const char16_t* name, std::uint32_t* type, void* data,
                              std::uint32_t* bytes) {
    static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows' wide characters are UTF-16 units");
    // The size stays in bytes here too, not in characters: "abc" with its terminator takes 8.
    return QueryValue(&::RegQueryValueExW, key, reinterpret_cast<const wchar_t*>(name), type, data, bytes);
}

}  // namespace quill::user
