// The system's headers, as the Win32 backend takes them in. Our platform headers declare
// constants under the system's own names (INFINITE, ERROR_SUCCESS, S_OK, ...), which the
// system's headers define as macros; this header keeps each such value under a name of its own
// (quill::win32::system::NAME_) and then removes the macro, so that the backend can include
// our headers before or after it and use our names throughout. Include <windows.h> only
// through this header; further system headers go after it. system_constants.cpp checks that
// our values are the system's.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <objbase.h>
#include <mmsystem.h>

// X(type, NAME) for every constant of platform/user and platform/com whose name the system's
// headers define as a macro. The handles of the predefined registry keys are pointers, not
// constants; they are kept below as functions.
#define QUILL_WIN32_SHARED_CONSTANTS(X)                                                             \
    X(DWORD, ERROR_SUCCESS) X(DWORD, ERROR_INVALID_FUNCTION) X(DWORD, ERROR_FILE_NOT_FOUND)          \
    X(DWORD, ERROR_ACCESS_DENIED) X(DWORD, ERROR_INVALID_HANDLE) X(DWORD, ERROR_NOT_ENOUGH_MEMORY)   \
    X(DWORD, ERROR_GEN_FAILURE) X(DWORD, ERROR_NOT_SUPPORTED) X(DWORD, ERROR_INVALID_PARAMETER)      \
    X(DWORD, ERROR_INSUFFICIENT_BUFFER) X(DWORD, ERROR_INVALID_NAME) X(DWORD, ERROR_MOD_NOT_FOUND)   \
    X(DWORD, ERROR_NOT_LOCKED) X(DWORD, ERROR_BUSY) X(DWORD, ERROR_MORE_DATA)                        \
    X(DWORD, ERROR_NO_MORE_ITEMS) X(DWORD, ERROR_KEY_DELETED) X(DWORD, ERROR_DLL_INIT_FAILED)        \
    X(DWORD, ERROR_DEVICE_NOT_CONNECTED) X(DWORD, ERROR_ALREADY_EXISTS) X(DWORD, ERROR_NOT_OWNER)    \
    X(DWORD, GENERIC_READ) X(DWORD, GENERIC_WRITE) X(DWORD, OPEN_EXISTING)                           \
    X(DWORD, FILE_FLAG_OVERLAPPED)                                                                  \
    X(DWORD, INFINITE) X(DWORD, MAXIMUM_WAIT_OBJECTS) X(DWORD, WAIT_OBJECT_0) X(DWORD, WAIT_TIMEOUT) \
    X(DWORD, WAIT_FAILED)                                                                           \
    X(UINT, GMEM_MOVEABLE) X(UINT, GMEM_ZEROINIT) X(UINT, GHND)                                     \
    X(DWORD, DLL_PROCESS_DETACH) X(DWORD, DLL_PROCESS_ATTACH)                                       \
    X(REGSAM, KEY_QUERY_VALUE) X(REGSAM, KEY_SET_VALUE) X(REGSAM, KEY_CREATE_SUB_KEY)                \
    X(REGSAM, KEY_ENUMERATE_SUB_KEYS) X(REGSAM, KEY_READ) X(REGSAM, KEY_WRITE)                       \
    X(REGSAM, KEY_ALL_ACCESS) X(DWORD, REG_SZ) X(DWORD, REG_BINARY) X(DWORD, REG_DWORD)              \
    X(DWORD, REG_CREATED_NEW_KEY) X(DWORD, REG_OPENED_EXISTING_KEY)                                 \
    X(UINT, SW_SHOW) X(UINT, SW_RESTORE) X(UINT, MB_OK) X(int, IDOK)                                \
    X(int, THREAD_PRIORITY_IDLE) X(int, THREAD_PRIORITY_LOWEST) X(int, THREAD_PRIORITY_BELOW_NORMAL) \
    X(int, THREAD_PRIORITY_NORMAL) X(int, THREAD_PRIORITY_ABOVE_NORMAL)                             \
    X(int, THREAD_PRIORITY_HIGHEST) X(int, THREAD_PRIORITY_TIME_CRITICAL)

#define QUILL_WIN32_SHARED_HRESULTS(X)                                                              \
    X(HRESULT, S_OK) X(HRESULT, S_FALSE) X(HRESULT, E_NOTIMPL) X(HRESULT, E_NOINTERFACE)             \
    X(HRESULT, E_POINTER) X(HRESULT, E_FAIL) X(HRESULT, E_OUTOFMEMORY) X(HRESULT, E_INVALIDARG)      \
    X(HRESULT, CLASS_E_NOAGGREGATION) X(HRESULT, CLASS_E_CLASSNOTAVAILABLE)                         \
    X(HRESULT, REGDB_E_CLASSNOTREG) X(HRESULT, CO_E_ERRORINDLL)

namespace quill::win32::system {

#define QUILL_WIN32_KEEP(type, name) inline constexpr type name##_ = name;
QUILL_WIN32_SHARED_CONSTANTS(QUILL_WIN32_KEEP)
QUILL_WIN32_SHARED_HRESULTS(QUILL_WIN32_KEEP)
#undef QUILL_WIN32_KEEP

inline HKEY ClassesRoot() { return HKEY_CLASSES_ROOT; }
inline HKEY LocalMachine() { return HKEY_LOCAL_MACHINE; }

}  // namespace quill::win32::system

#undef ERROR_SUCCESS
#undef ERROR_INVALID_FUNCTION
#undef ERROR_FILE_NOT_FOUND
#undef ERROR_ACCESS_DENIED
#undef ERROR_INVALID_HANDLE
#undef ERROR_NOT_ENOUGH_MEMORY
#undef ERROR_GEN_FAILURE
#undef ERROR_NOT_SUPPORTED
#undef ERROR_INVALID_PARAMETER
#undef ERROR_INSUFFICIENT_BUFFER
#undef ERROR_INVALID_NAME
#undef ERROR_MOD_NOT_FOUND
#undef ERROR_NOT_LOCKED
#undef ERROR_BUSY
#undef ERROR_MORE_DATA
#undef ERROR_NO_MORE_ITEMS
#undef ERROR_KEY_DELETED
#undef ERROR_DLL_INIT_FAILED
#undef ERROR_DEVICE_NOT_CONNECTED
#undef ERROR_ALREADY_EXISTS
#undef ERROR_NOT_OWNER
#undef GENERIC_READ
#undef GENERIC_WRITE
#undef OPEN_EXISTING
#undef FILE_FLAG_OVERLAPPED
#undef INFINITE
#undef MAXIMUM_WAIT_OBJECTS
#undef WAIT_OBJECT_0
#undef WAIT_TIMEOUT
#undef WAIT_FAILED
#undef GMEM_MOVEABLE
#undef GMEM_ZEROINIT
#undef GHND
#undef DLL_PROCESS_DETACH
#undef DLL_PROCESS_ATTACH
#undef HKEY_CLASSES_ROOT
#undef HKEY_LOCAL_MACHINE
#undef KEY_QUERY_VALUE
#undef KEY_SET_VALUE
#undef KEY_CREATE_SUB_KEY
#undef KEY_ENUMERATE_SUB_KEYS
#undef KEY_READ
#undef KEY_WRITE
#undef KEY_ALL_ACCESS
#undef REG_SZ
#undef REG_BINARY
#undef REG_DWORD
#undef REG_CREATED_NEW_KEY
#undef REG_OPENED_EXISTING_KEY
#undef SW_SHOW
#undef SW_RESTORE
#undef MB_OK
#undef IDOK
#undef THREAD_PRIORITY_IDLE
#undef THREAD_PRIORITY_LOWEST
#undef THREAD_PRIORITY_BELOW_NORMAL
#undef THREAD_PRIORITY_NORMAL
#undef THREAD_PRIORITY_ABOVE_NORMAL
#undef THREAD_PRIORITY_HIGHEST
#undef THREAD_PRIORITY_TIME_CRITICAL
#undef S_OK
#undef S_FALSE
#undef E_NOTIMPL
#undef E_NOINTERFACE
#undef E_POINTER
#undef E_FAIL
#undef E_OUTOFMEMORY
#undef E_INVALIDARG
#undef CLASS_E_NOAGGREGATION
#undef CLASS_E_CLASSNOTAVAILABLE
#undef REGDB_E_CLASSNOTREG
#undef CO_E_ERRORINDLL
