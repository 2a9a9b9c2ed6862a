// The user-mode platform the ASIO driver runs on, on the system itself (under Wine): the
// promises of platform/user's headers that the simulated machine keeps too. Prints one line
// per check ("ok ..." or "FAILED ..."); exit code 0 when all pass.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>

#include "platform/user/critical_section.h"
#include "platform/user/device_io.h"
#include "platform/user/events.h"
#include "platform/user/handle.h"
#include "platform/user/memory.h"
#include "platform/user/registry.h"
#include "platform/user/shell.h"
#include "platform/user/threads.h"
#include "platform/user/time.h"
#include "platform/win32/system_handles.h"
#include "platform/win32/windows_api.h"

// Inside our namespace our names hide the system's functions of the same names.
namespace quill::user {
namespace {

// RunChecks goes through six groups in turn, and each gives back the events, threads, keys or
// pipes it made, so the groups share little beyond the failure count. Check prints a verdict and
// counts a miss without stopping, so later steps run on whatever a failed one left. Inside a group
// the order matters: many lines rely on the signal, lock count or key that the line before set up.
// Platform calls without a prefix are those of quill::user, a leading :: means the system's own,
// and the win32 helpers convert handles between the two.
int failures = 0;

void Check(bool passed, const std::string& what) {
    std::printf("%s %s\n", passed ? "ok" : "FAILED", what.c_str());
    if (!passed) ++failures;
}

void Events() {
    // The first argument chooses manual reset, the second the starting state: this event starts
    // signalled and the next one does not.
    const Handle autoReset = CreateEventA(false, true);
    const Handle manualReset = CreateEventA(true, false);
    Check(autoReset != 0 && manualReset != 0, "events are created");
    // The operands run left to right: the first wait takes the signal, the second finds it gone. A
    // time-out of 0 tests without blocking.
    Check(WaitForSingleObject(autoReset, 0) == WAIT_OBJECT_0 && WaitForSingleObject(autoReset, 0) == WAIT_TIMEOUT,
          "an auto-reset event releases one wait and resets itself");
    SetEvent(manualReset);
    Check(WaitForSingleObject(manualReset, 0) == WAIT_OBJECT_0 && WaitForSingleObject(manualReset, 0) == WAIT_OBJECT_0,
          "a manual-reset event stays signalled");
    // The manual event is still signalled from above, so now both are.
    SetEvent(autoReset);
    const Handle both[] = {autoReset, manualReset};
    // Besides choosing index 0, this wait uses up the auto-reset signal, which leaves index 1 as
    // the one signalled object for the next line.
    Check(WaitForAnyObject(2, both, INFINITE) == WAIT_OBJECT_0, "of two signalled objects the lower index wins");
    Check(WaitForAnyObject(2, both, 0) == WAIT_OBJECT_0 + 1, "the wait reports the index of the signalled object");
    ResetEvent(manualReset);
    const std::uint32_t before = timeGetTime();
    Check(WaitForAnyObject(2, both, 30) == WAIT_TIMEOUT, "a wait with nothing signalled times out");
    // The margin of 5 ms allows for a coarse clock. Unsigned subtraction survives the counter's
    // wrap: from 0xFFFFFFF0 to 0x0000000E it still gives 30.
    Check(timeGetTime() - before >= 25, "the time-out lets its time pass");
    // The array has two entries, so the oversized count must be refused before the handles are
    // read.
    Check(WaitForAnyObject(0, both, 0) == WAIT_FAILED && LastError() == ERROR_INVALID_PARAMETER &&
              WaitForAnyObject(MAXIMUM_WAIT_OBJECTS + 1, both, 0) == WAIT_FAILED,
          "a wait for no objects or for too many fails");
    CloseHandle(autoReset);
    CloseHandle(manualReset);
    // No handle may be created between the close and this wait, since the system could hand out
    // the same value again.
    Check(WaitForSingleObject(autoReset, 0) == WAIT_FAILED && LastError() == ERROR_INVALID_HANDLE,
          "a closed handle cannot be waited for");
}

// Shared by the checking thread and the one it starts. It lives on the checking function's stack,
// so that function has to wait for the thread before it returns. The flag is atomic because one
// thread reads it while the other may be writing.
struct Contender {
    CriticalSection* section;
    std::atomic<bool> entered{false};
};

// The flag is set inside the section, so seeing it true proves that the thread got in. The result
// 7 is told apart from the usual 0 when the exit code is read.
std::uint32_t EnterAndLeave(void* parameter) {
    auto* contender = static_cast<Contender*>(parameter);
    EnterCriticalSection(contender->section);
    contender->entered = true;
    LeaveCriticalSection(contender->section);
    return 7;
}

void ThreadsAndCriticalSections() {
    // Inverting 1 sets every bit but the lowest, which is -2 as a signed number, the value the
    // system uses for this pseudo-handle.
    Check(GetCurrentThread() == ~Handle{1}, "the current thread's pseudo-handle is the system's, widened");
    // The second call puts the priority back, so the later timing checks run at the normal one.
    Check(SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL) &&
              SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_NORMAL),
          "the current thread's priority is set");

    CriticalSection section;
    InitializeCriticalSection(&section);
    EnterCriticalSection(&section);
    EnterCriticalSection(&section);  // the holder enters again
    // The section is now held twice, and the new thread has to block on it.
    Contender contender{&section};
    std::uint32_t id = 0;
    const Handle thread = CreateThread(&EnterAndLeave, &contender, &id);
    Check(thread != 0 && id != 0, "a thread starts and has an identifier");
    // The count goes from 2 to 1, so this thread is still the holder.
    LeaveCriticalSection(&section);
    // If one leave had freed the section, the thread would have set the flag and ended well within
    // the 50 ms.
    Check(WaitForSingleObject(thread, 50) == WAIT_TIMEOUT && !contender.entered,
          "another thread waits while the holder has entered more often than it left");
    LeaveCriticalSection(&section);
    Check(WaitForSingleObject(thread, 5000) == WAIT_OBJECT_0 && contender.entered,
          "the waiting thread enters once the holder has left; its handle is signalled when it ends");
    // The exit code of an ended thread can be read for as long as its handle is open, so this
    // comes before the close.
    DWORD exitCode = 0;
    ::GetExitCodeThread(win32::ToSystem(thread), &exitCode);
    Check(exitCode == 7, "the thread's routine ran with its parameter and its result is the exit code");
    CloseHandle(thread);
    // The thread has ended, so nobody holds the section or waits for it.
    DeleteCriticalSection(&section);
    Check(CreateThread(nullptr, nullptr, nullptr) == 0 && LastError() == ERROR_INVALID_PARAMETER,
          "a thread without a routine is refused");
}

void MovableMemory() {
    // GMEM_MOVEABLE alone lacks the zero-fill flag that GHND adds, and that is enough for a
    // refusal.
    Check(GlobalAlloc(GMEM_MOVEABLE, 16) == 0 && LastError() == ERROR_INVALID_PARAMETER,
          "only movable, zero-filled blocks are offered");
    const MemoryHandle block = GlobalAlloc(GHND, 100);
    Check(block != 0 && GlobalSize(block) == 100, "a block has the size asked for");
    auto* bytes = static_cast<unsigned char*>(GlobalLock(block));
    bool zero = bytes != nullptr;
    // The flag is also the loop's condition: a null pointer or the first non-zero byte ends the
    // scan.
    for (int i = 0; zero && i < 100; ++i) zero = bytes[i] == 0;
    Check(zero, "a block starts zero-filled");
    // This is the second lock, so two unlocks have to follow before the block counts as unlocked.
    Check(GlobalLock(block) == bytes, "a locked block keeps its address");
    Check(GlobalUnlock(block), "an unlock that leaves a lock answers true");
    // False has two meanings that the last error tells apart. The count drops from 1 to 0 here,
    // which leaves ERROR_SUCCESS; one more unlock finds nothing locked and leaves
    // ERROR_NOT_LOCKED.
    Check(!GlobalUnlock(block) && LastError() == ERROR_SUCCESS, "the last unlock answers false without error");
    Check(!GlobalUnlock(block) && LastError() == ERROR_NOT_LOCKED, "unlocking an unlocked block is an error");
    Check(GlobalFree(block) == 0, "a block is freed");
}

void Registry() {
    constexpr const char* kScratch = "SOFTWARE\\QuillPlatformCheck";
    // What an interrupted run left behind.
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\QuillPlatformCheck\\Below");
    // The subkey had to go first, because a key that has subkeys is refused. Both results are
    // ignored: normally there is nothing to delete.
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, kScratch);
    RegistryKey key = 0;
    std::uint32_t disposition = 0;
    // Creating the deeper key creates the scratch key on the way, which is why the next call finds
    // that one existing.
    Check(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\QuillPlatformCheck\\Below", KEY_ALL_ACCESS, &key,
                          &disposition) == ERROR_SUCCESS &&
              disposition == REG_CREATED_NEW_KEY,
          "a key is created with the keys above it");
    RegCloseKey(key);
    Check(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kScratch, KEY_ALL_ACCESS, &key, &disposition) == ERROR_SUCCESS &&
              disposition == REG_OPENED_EXISTING_KEY,
          "creating an existing key opens it");
    const char text[] = "Quill";
    const std::uint32_t number = 0x12345678;
    // The size of the text counts its closing zero, so 6 bytes are stored for five letters. A null
    // name addresses the key's default value.
    Check(RegSetValueExA(key, "Text", REG_SZ, text, sizeof text) == ERROR_SUCCESS &&
              RegSetValueExA(key, nullptr, REG_DWORD, &number, sizeof number) == ERROR_SUCCESS,
          "values are written");
    std::uint32_t type = 0;
    std::uint32_t size = 0;
    Check(RegQueryValueExA(key, "Text", &type, nullptr, &size) == ERROR_SUCCESS && type == REG_SZ &&
              size == sizeof text,
          "a query without data answers type and size");
    char small[3];
    // The size is room on the way in and bytes on the way out, so it is set again before each
    // query with a buffer. Here 3 goes in and 6 comes back.
    size = sizeof small;
    Check(RegQueryValueExA(key, "Text", nullptr, small, &size) == ERROR_MORE_DATA && size == sizeof text,
          "a query with too little room answers ERROR_MORE_DATA and the size");
    char read[16] = {};
    size = sizeof read;
    Check(RegQueryValueExA(key, "Text", nullptr, read, &size) == ERROR_SUCCESS && std::strcmp(read, text) == 0,
          "a text reads back");
    // Beyond the ANSI code page: the wide query reads a text as the registry keeps it.
    const wchar_t wide[] = L"\u00a9 Quill \u65e5\u672c";
    Check(::RegSetValueExW(win32::ToSystemKey(key), L"Wide", 0, REG_SZ, reinterpret_cast<const BYTE*>(wide),
                           sizeof wide) == ERROR_SUCCESS,
          "a wide text is written");
    // The text has 10 characters and a zero, 22 bytes in UTF-16, and fits the 32 bytes here. The
    // bytes can be compared directly because wchar_t has 16 bits on Windows.
    char16_t readWide[16] = {};
    size = sizeof readWide;
    Check(RegQueryValueExW(key, u"Wide", &type, readWide, &size) == ERROR_SUCCESS && type == REG_SZ &&
              size == sizeof wide && std::memcmp(readWide, wide, sizeof wide) == 0,
          "the wide query reads it back in UTF-16, its size in those bytes");
    std::uint32_t readNumber = 0;
    size = sizeof readNumber;
    Check(RegQueryValueExA(key, "", &type, &readNumber, &size) == ERROR_SUCCESS && type == REG_DWORD &&
              readNumber == number,
          "the default value reads back");
    Check(RegQueryValueExA(key, "Missing", nullptr, nullptr, &size) == ERROR_FILE_NOT_FOUND,
          "a missing value is not found");
    // The count going in includes the closing zero and the one coming out does not: 8 becomes 5
    // for this subkey. The room of 3 tried next is too small.
    char name[8];
    std::uint32_t chars = sizeof name;
    Check(RegEnumKeyExA(key, 0, name, &chars) == ERROR_SUCCESS && chars == 5 && std::strcmp(name, "Below") == 0,
          "a subkey is enumerated with its length");
    chars = 3;
    Check(RegEnumKeyExA(key, 0, name, &chars) == ERROR_MORE_DATA, "a subkey name without room is ERROR_MORE_DATA");
    chars = sizeof name;
    // The key has one subkey, at index 0, so index 1 is already past the end.
    Check(RegEnumKeyExA(key, 1, name, &chars) == ERROR_NO_MORE_ITEMS, "enumeration ends with ERROR_NO_MORE_ITEMS");
    RegCloseKey(key);
    Check(RegDeleteKeyA(HKEY_LOCAL_MACHINE, kScratch) == ERROR_ACCESS_DENIED,
          "a key with subkeys is not deleted");
    Check(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\QuillPlatformCheck\\Below") == ERROR_SUCCESS &&
              RegDeleteKeyA(HKEY_LOCAL_MACHINE, kScratch) == ERROR_SUCCESS,
          "keys are deleted deepest first");
    // The variable still holds the value of the key closed above, so this also shows that a failed
    // open sets it to 0.
    Check(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kScratch, KEY_READ, &key) == ERROR_FILE_NOT_FOUND && key == 0,
          "a deleted key is not found");
    Check(RegOpenKeyExA(HKEY_CLASSES_ROOT, "CLSID", KEY_READ, &key) == ERROR_SUCCESS && RegCloseKey(key) == 0 &&
              RegCloseKey(HKEY_LOCAL_MACHINE) == ERROR_SUCCESS,
          "keys below the classes root open; the predefined keys need no closing");
}

void Shell() {
    // The size answered for a missing buffer counts the closing zero, while a successful call
    // answers the length without it. For a path of 19 characters, needed is 20 and length is 19.
    const std::uint32_t needed = GetSystemDirectoryA(nullptr, 0);
    std::string directory(needed, 'x');
    // The room is one short of what is needed, and the first letter still being x shows that the
    // buffer was not touched.
    Check(needed > 1 && GetSystemDirectoryA(directory.data(), needed - 1) == needed && directory[0] == 'x',
          "the system directory without room copies nothing and answers the size it needs");
    const std::uint32_t length = GetSystemDirectoryA(directory.data(), needed);
    directory.resize(length);
    Check(length == needed - 1 && directory.back() != '\\' && directory.find("system32") != std::string::npos,
          "the system directory is " + directory);
    // WinExec reports success with values above 31; smaller ones are error codes.
    Check(WinExec("QuillNoSuchProgram.exe", SW_SHOW) < 32, "starting a missing program fails");
}

// The named pipe file system's peek request (FSCTL_PIPE_PEEK); its answer is four 32-bit
// words (state, bytes available, messages, message length) and then the bytes.
constexpr std::uint32_t kPipePeek = 0x11 << 16 | 1 << 14 | 3 << 2;
// The piped bytes start after four words of 4 bytes, so a peek at the five letters of hello
// returns 21 bytes.
constexpr std::size_t kPeekHeaderBytes = 16;
// Its listen request (FSCTL_PIPE_LISTEN), which completes once a client connects.
constexpr std::uint32_t kPipeListen = 0x11 << 16 | 2 << 2;
// The pipes below share this name and each allows one instance, so both ends of one have to be
// closed before the next is created.
constexpr const char* kPipe = "\\\\.\\pipe\\quill-platform-check";

// The pause lets the listen request get under way first, so that it has to be completed later. The
// opened handle goes back through the parameter and may be read once this thread has ended.
std::uint32_t ConnectLater(void* client) {
    Sleep(50);
    *static_cast<Handle*>(client) = CreateFileA(kPipe, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING, 0);
    return 0;
}

// A named pipe stands in for a control device: reached by path, asked with device-control
// requests.
void DeviceRequests() {
    Check(CreateFileA("\\\\.\\QuillNoSuchDevice", GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING, 0) == kInvalidHandle &&
              LastError() == ERROR_FILE_NOT_FOUND,
          "a missing device is not found");
    Check(OpenDevice(u"\\\\.\\QuillNoSuchDevice") == kInvalidHandle && LastError() == ERROR_FILE_NOT_FOUND,
          "a missing device is not found by its UTF-16 path");
    // No pipe of this name was created, so ERROR_INVALID_PARAMETER instead of ERROR_FILE_NOT_FOUND
    // shows that the access is judged before the path.
    Check(CreateFileA("\\\\.\\pipe\\quill", GENERIC_READ, OPEN_EXISTING, 0) == kInvalidHandle &&
              LastError() == ERROR_INVALID_PARAMETER,
          "an open other than for reading and writing is refused");

    // The second round opens the device as overlapped, where the system may answer before a
    // request is done; the caller has to see no difference.
    for (const std::uint32_t flags : {std::uint32_t{0}, FILE_FLAG_OVERLAPPED}) {
        const std::string kind = flags == 0 ? "a handle" : "an overlapped handle";
        // A client can open the pipe as soon as this instance exists, so no listen call is needed
        // here.
        const HANDLE server = ::CreateNamedPipeA(kPipe, PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, 64, 64, 0, nullptr);
        const Handle device = CreateFileA(kPipe, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING, flags);
        DWORD written = 0;
        ::WriteFile(server, "hello", 5, &written, nullptr);
        unsigned char answer[64] = {};
        std::uint32_t returned = 0;
        const bool done = DeviceControl(device, kPipePeek, nullptr, 0, answer, sizeof answer, &returned);
        Check(device != kInvalidHandle && done && returned == kPeekHeaderBytes + 5 &&
                  std::memcmp(answer + kPeekHeaderBytes, "hello", 5) == 0,
              "a device-control request on " + kind + " completes before it returns, with its bytes");
        Check(CloseHandle(device), "the device handle closes");
        ::CloseHandle(server);
    }
    // A request the device completes later is waited for, also on an overlapped handle.
    const Handle listening = win32::FromSystem(::CreateNamedPipeA(
        kPipe, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED, PIPE_TYPE_BYTE, 1, 64, 64, 0, nullptr));
    // The starting value keeps a failed or missing connection visible in the check below.
    Handle client = kInvalidHandle;
    // The thread has to be started first, since the listen request blocks this one until a client
    // arrives.
    const Handle connector = CreateThread(&ConnectLater, &client, nullptr);
    std::uint32_t returned = 0;
    const bool listened = DeviceControl(listening, kPipeListen, nullptr, 0, nullptr, 0, &returned);
    // The request can complete before the other thread has stored its handle, so the client
    // variable is read after this wait and not before. The wait also keeps that variable alive for
    // as long as the thread may write to it.
    WaitForSingleObject(connector, INFINITE);
    Check(listened && client != kInvalidHandle, "a request that completes later has completed when it returns");
    CloseHandle(connector);
    CloseHandle(client);
    CloseHandle(listening);

    const Handle closed = CreateEventA(false, false);
    CloseHandle(closed);
    Check(!DeviceControl(closed, kPipePeek, nullptr, 0, nullptr, 0, &returned) && LastError() == ERROR_INVALID_HANDLE,
          "a request on a closed handle fails with ERROR_INVALID_HANDLE");
}

}  // namespace

// The scratch key and the pipe have fixed names, so two runs at the same time would disturb each
// other.
int RunChecks() {
    Events();
    ThreadsAndCriticalSections();
    MovableMemory();
    Registry();
    Shell();
    DeviceRequests();
    return failures == 0 ? 0 : 1;
}

}  // namespace quill::user

int main() { return quill::user::RunChecks(); }
