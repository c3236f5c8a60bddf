// Basic types, status values and run-time helpers of the kernel stand-in.
// Driver code includes "platform/wdm.h", which pulls in this and the other platform headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <source_location>

using UCHAR = std::uint8_t;
using CHAR = char;
using USHORT = std::uint16_t;
using SHORT = std::int16_t;
using ULONG = std::uint32_t;
using LONG = std::int32_t;
using ULONGLONG = std::uint64_t;
using LONGLONG = std::int64_t;
using ULONG_PTR = std::uintptr_t;
using LONG_PTR = std::intptr_t;
using SIZE_T = std::size_t;
using BOOLEAN = UCHAR;
using WCHAR = char16_t;  // UTF-16 code unit, as on the real platform
using PVOID = void*;
using PUCHAR = UCHAR*;
using PULONG = ULONG*;
using PWSTR = WCHAR*;
using PCWSTR = const WCHAR*;
using NTSTATUS = LONG;
using HANDLE = void*;
using PHANDLE = HANDLE*;
using ACCESS_MASK = ULONG;

// Where a routine of the stand-in was called from. Routines whose use is restricted take it as a
// last, defaulted parameter, so that a bug check can name the caller; drivers never pass it.
#if defined(__cpp_lib_source_location)
using CallSite = std::source_location;
#else
// A library without std::source_location (clang 14 over libstdc++ 12, the fuzz build): the same
// three facts from the builtins both compilers have.
struct CallSite {
  static constexpr CallSite current(const char* file = __builtin_FILE(), const char* function = __builtin_FUNCTION(),
                                    unsigned line = __builtin_LINE()) noexcept {
    return CallSite{file, function, line};
  }
  constexpr const char* file_name() const noexcept { return File; }
  constexpr const char* function_name() const noexcept { return Function; }
  constexpr unsigned line() const noexcept { return Line; }
  const char* File = "";
  const char* Function = "";
  unsigned Line = 0;
};
#endif
#define STANDIN_CALLER CallSite where = CallSite::current()

// The stand-in's per-thread state (the IRQL, the open dispatch calls, the allocation counters) is
// read several times on every request. Position-independent code would reach it through a call of
// the TLS resolver that the linker only later turns into two loads; the compiler still treats it
// as a call, and keeps every routine's live values in saved registers around it. The
// initial-exec model is a load from the thread pointer. The stand-in's thread-local data stays
// small, so that a plug-in that carries it can still be loaded with it.
#define STANDIN_THREAD_STATE [[gnu::tls_model("initial-exec")]]

constexpr BOOLEAN TRUE = 1;
constexpr BOOLEAN FALSE = 0;

union LARGE_INTEGER {
  struct {
    ULONG LowPart;
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
};
using PLARGE_INTEGER = LARGE_INTEGER*;

struct UNICODE_STRING {
  USHORT Length;         // bytes, without a terminating zero
  USHORT MaximumLength;  // bytes
  PWSTR Buffer;
};
using PUNICODE_STRING = UNICODE_STRING*;
using PCUNICODE_STRING = const UNICODE_STRING*;

// Status values (the platform's numbers).
constexpr NTSTATUS MakeStatus(ULONG value) { return static_cast<NTSTATUS>(value); }
constexpr NTSTATUS STATUS_SUCCESS = 0;
constexpr NTSTATUS STATUS_PENDING = MakeStatus(0x00000103);
constexpr NTSTATUS STATUS_MORE_PROCESSING_REQUIRED = MakeStatus(0xC0000016);
constexpr NTSTATUS STATUS_BUFFER_OVERFLOW = MakeStatus(0x80000005);
constexpr NTSTATUS STATUS_VERIFY_REQUIRED = MakeStatus(0x8000001C);
constexpr NTSTATUS STATUS_UNSUCCESSFUL = MakeStatus(0xC0000001);
constexpr NTSTATUS STATUS_NOT_IMPLEMENTED = MakeStatus(0xC0000002);
constexpr NTSTATUS STATUS_INVALID_PARAMETER = MakeStatus(0xC000000D);
constexpr NTSTATUS STATUS_NO_SUCH_DEVICE = MakeStatus(0xC000000E);
constexpr NTSTATUS STATUS_INVALID_DEVICE_REQUEST = MakeStatus(0xC0000010);
constexpr NTSTATUS STATUS_NO_MEDIA_IN_DEVICE = MakeStatus(0xC0000013);
constexpr NTSTATUS STATUS_ACCESS_VIOLATION = MakeStatus(0xC0000005);
constexpr NTSTATUS STATUS_ACCESS_DENIED = MakeStatus(0xC0000022);
constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = MakeStatus(0xC0000023);
constexpr NTSTATUS STATUS_OBJECT_NAME_INVALID = MakeStatus(0xC0000033);
constexpr NTSTATUS STATUS_OBJECT_NAME_NOT_FOUND = MakeStatus(0xC0000034);
constexpr NTSTATUS STATUS_OBJECT_NAME_COLLISION = MakeStatus(0xC0000035);
constexpr NTSTATUS STATUS_DELETE_PENDING = MakeStatus(0xC0000056);
constexpr NTSTATUS STATUS_INSUFFICIENT_RESOURCES = MakeStatus(0xC000009A);
constexpr NTSTATUS STATUS_MEDIA_WRITE_PROTECTED = MakeStatus(0xC00000A2);
constexpr NTSTATUS STATUS_DEVICE_NOT_READY = MakeStatus(0xC00000A3);
constexpr NTSTATUS STATUS_NOT_SUPPORTED = MakeStatus(0xC00000BB);
constexpr NTSTATUS STATUS_CANCELLED = MakeStatus(0xC0000120);
constexpr NTSTATUS STATUS_IO_DEVICE_ERROR = MakeStatus(0xC0000185);
constexpr NTSTATUS STATUS_DEVICE_NOT_CONNECTED = MakeStatus(0xC000009D);
constexpr NTSTATUS STATUS_INVALID_DEVICE_STATE = MakeStatus(0xC0000184);

constexpr bool NT_SUCCESS(NTSTATUS status) { return status >= 0; }

inline void RtlZeroMemory(void* destination, SIZE_T length) { std::memset(destination, 0, length); }
inline void RtlCopyMemory(void* destination, const void* source, SIZE_T length) {
  std::memcpy(destination, source, length);
}
inline void RtlMoveMemory(void* destination, const void* source, SIZE_T length) {
  std::memmove(destination, source, length);
}
inline void RtlFillMemory(void* destination, SIZE_T length, UCHAR fill) { std::memset(destination, fill, length); }
inline bool RtlEqualMemory(const void* a, const void* b, SIZE_T length) { return std::memcmp(a, b, length) == 0; }

// Points a counted string at a NUL-terminated UTF-16 text (or at nothing when source is null).
void RtlInitUnicodeString(PUNICODE_STRING destination, PCWSTR source);
// Compares two counted strings; caseInsensitive folds ASCII letters.
bool RtlEqualUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN caseInsensitive);
