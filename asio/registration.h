// What registering and unregistering the library writes and removes: the driver's class
// (HKCR\CLSID\{class}, naming this library as its in-process server) and its entry in the
// ASIO driver list (HKLM\SOFTWARE\ASIO\<driver name>), in the view of the caller's bitness.
#pragma once

#include <string>

#include "asio/build_variant.h"
#include "platform/com/unknown.h"
#include "platform/user/registry.h"

namespace quill::asio::QUILL_ASIO_VARIANT {

// The class identifier as registration writes it.
inline constexpr const char* kDriverClassIdText = "{A3F0C962-1B7D-4e85-9D2A-70C15E8B3F46}";

// Registry helpers, with the ANSI registry. Paths are relative to root.
// True if root\path opens for reading.
bool RegistryKeyExists(user::RegistryKey root, const std::string& path);
// Makes sure root\parent\name exists; parent must exist already.
bool EnsureRegistryKey(user::RegistryKey root, const std::string& parent, const char* name);
// Writes text as the REG_SZ value valueName (null: the default value) of root\path.
bool SetRegistryText(user::RegistryKey root, const std::string& path, const char* valueName,
                     const char* text);
// Deletes root\parent\name with everything below it; stops at the first part that cannot be
// deleted.
bool DeleteRegistryTree(user::RegistryKey root, const std::string& parent, const char* name);

// The system directory, a backslash and this library's file name; empty if the system
// directory cannot be read.
std::string ServerPath();

// Registers the class to this library unless it is registered to another copy of it, and
// (re)writes the ASIO driver entry. Failures of single registry calls are not reported.
com::HRESULT RegisterServer();
// Removes the class and the ASIO driver entry, whichever exist.
com::HRESULT UnregisterServer();

}  // namespace quill::asio::QUILL_ASIO_VARIANT
