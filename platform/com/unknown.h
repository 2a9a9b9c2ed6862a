// The component object model's basics: HRESULT codes, GUIDs, IUnknown and IClassFactory.
// The interfaces keep the system's table layout and calling convention, so that programs
// built elsewhere can call them.
#pragma once

#include <cstdint>

#include "platform/guid.h"

// The calling convention of COM operations and exports (matters for 32-bit Windows only).
#if defined(_WIN32) && !defined(_WIN64)
#define QUILL_COM_CALL __stdcall
#else
#define QUILL_COM_CALL
#endif

namespace quill::com {

using HRESULT = std::int32_t;

constexpr HRESULT MakeHresult(std::uint32_t value) { return static_cast<HRESULT>(value); }
constexpr bool Succeeded(HRESULT result) { return result >= 0; }
constexpr bool Failed(HRESULT result) { return result < 0; }
// The HRESULT that carries a Win32 error code.
constexpr HRESULT HresultFromWin32(std::uint32_t error) {
    return error == 0 ? 0 : MakeHresult((error & 0xFFFF) | 0x80070000);
}

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = MakeHresult(0x80004001);
inline constexpr HRESULT E_NOINTERFACE = MakeHresult(0x80004002);
inline constexpr HRESULT E_POINTER = MakeHresult(0x80004003);
inline constexpr HRESULT E_FAIL = MakeHresult(0x80004005);
inline constexpr HRESULT E_OUTOFMEMORY = MakeHresult(0x8007000E);
inline constexpr HRESULT E_INVALIDARG = MakeHresult(0x80070057);
inline constexpr HRESULT CLASS_E_NOAGGREGATION = MakeHresult(0x80040110);
inline constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = MakeHresult(0x80040111);
inline constexpr HRESULT REGDB_E_CLASSNOTREG = MakeHresult(0x80040154);
inline constexpr HRESULT CO_E_ERRORINDLL = MakeHresult(0x800401F9);

using quill::Guid;
using quill::IID_IUnknown;
inline constexpr Guid IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

// Every interface starts with these three operations. Objects are released through Release,
// never deleted by their users.
class IUnknown {
public:
    virtual HRESULT QUILL_COM_CALL QueryInterface(const Guid& iid, void** object) = 0;
    virtual std::uint32_t QUILL_COM_CALL AddRef() = 0;
    virtual std::uint32_t QUILL_COM_CALL Release() = 0;

protected:
    ~IUnknown() = default;
};

// Creates the objects of one class.
class IClassFactory : public IUnknown {
public:
    virtual HRESULT QUILL_COM_CALL CreateInstance(IUnknown* outer, const Guid& iid, void** object) = 0;
    // Non-zero keeps the server loaded, zero undoes one such call.
    virtual HRESULT QUILL_COM_CALL LockServer(std::int32_t lock) = 0;

protected:
    ~IClassFactory() = default;
};

}  // namespace quill::com
