// Status codes of kernel operations, with the values the system defines.
#pragma once

#include <cstdint>

namespace quill::kernel {

using NtStatus = std::int32_t;

// Defines the signed 32-bit status and the codes that the kernel interfaces return. The sign bit
// alone decides the outcome here: codes from 0x80000000 up become negative and fail, including the
// 0x8... ones such as STATUS_BUFFER_OVERFLOW. STATUS_TIMEOUT and STATUS_PENDING are positive and
// pass, so a caller that must tell them from completion has to compare with them by name.
constexpr bool NtSuccess(NtStatus status) { return status >= 0; }

// Needed because values above 0x7FFFFFFF do not fit the signed type without a cast; the bits are
// kept, so 0xC0000001 becomes -1073741823.
constexpr NtStatus MakeStatus(std::uint32_t value) { return static_cast<NtStatus>(value); }

inline constexpr NtStatus STATUS_SUCCESS = 0;
// Same value as STATUS_SUCCESS, and the base to which WaitForAnyObject adds an index; with at most
// kMaximumWaitObjects (64) objects the results stay within 0 to 63, clear of STATUS_TIMEOUT at
// 258.
inline constexpr NtStatus STATUS_WAIT_0 = 0;
inline constexpr NtStatus STATUS_TIMEOUT = 0x102;
inline constexpr NtStatus STATUS_PENDING = 0x103;
inline constexpr NtStatus STATUS_BUFFER_OVERFLOW = MakeStatus(0x80000005);
inline constexpr NtStatus STATUS_DEVICE_BUSY = MakeStatus(0x80000011);
inline constexpr NtStatus STATUS_UNSUCCESSFUL = MakeStatus(0xC0000001);
inline constexpr NtStatus STATUS_NOT_IMPLEMENTED = MakeStatus(0xC0000002);
inline constexpr NtStatus STATUS_ACCESS_VIOLATION = MakeStatus(0xC0000005);
inline constexpr NtStatus STATUS_INVALID_HANDLE = MakeStatus(0xC0000008);
inline constexpr NtStatus STATUS_INVALID_PARAMETER = MakeStatus(0xC000000D);
inline constexpr NtStatus STATUS_NO_SUCH_DEVICE = MakeStatus(0xC000000E);
inline constexpr NtStatus STATUS_INVALID_DEVICE_REQUEST = MakeStatus(0xC0000010);
inline constexpr NtStatus STATUS_ACCESS_DENIED = MakeStatus(0xC0000022);
inline constexpr NtStatus STATUS_BUFFER_TOO_SMALL = MakeStatus(0xC0000023);
inline constexpr NtStatus STATUS_OBJECT_TYPE_MISMATCH = MakeStatus(0xC0000024);
inline constexpr NtStatus STATUS_OBJECT_NAME_INVALID = MakeStatus(0xC0000033);
inline constexpr NtStatus STATUS_OBJECT_NAME_NOT_FOUND = MakeStatus(0xC0000034);
inline constexpr NtStatus STATUS_OBJECT_NAME_COLLISION = MakeStatus(0xC0000035);
inline constexpr NtStatus STATUS_DELETE_PENDING = MakeStatus(0xC0000056);
inline constexpr NtStatus STATUS_INSUFFICIENT_RESOURCES = MakeStatus(0xC000009A);
inline constexpr NtStatus STATUS_DEVICE_NOT_CONNECTED = MakeStatus(0xC000009D);
inline constexpr NtStatus STATUS_DEVICE_NOT_READY = MakeStatus(0xC00000A3);
inline constexpr NtStatus STATUS_NOT_SUPPORTED = MakeStatus(0xC00000BB);
inline constexpr NtStatus STATUS_CANCELLED = MakeStatus(0xC0000120);
inline constexpr NtStatus STATUS_INVALID_DEVICE_STATE = MakeStatus(0xC0000184);
// Negative, so NtSuccess tells a wait that can never end from one that merely timed out.
inline constexpr NtStatus STATUS_POSSIBLE_DEADLOCK = MakeStatus(0xC0000194);
inline constexpr NtStatus STATUS_NO_MATCH = MakeStatus(0xC0000272);

}  // namespace quill::kernel
