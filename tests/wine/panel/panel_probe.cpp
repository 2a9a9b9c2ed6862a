// Looks at the running panel from outside, as another program on the same desktop would:
//   panel_probe read OUT        waits for the panel's dialog and writes what it shows into OUT
//   panel_probe minimize OUT    minimizes the panel's dialog, then writes as read does
//   panel_probe press ID OUT    clicks the dialog's button ID and waits until the dialog closes
// OUT is UTF-8 text, one fact per line (tab-separated; texts escape \n, \t and \\):
//   windows <n>                       visible dialogs of Quillpanel.exe processes
//   caption <text>                    (GetWindowText)
//   rect <x> <y> <width> <height>     the dialog in screen pixels
//   iconic <0|1>, foreground <0|1>
//   control <id> <enabled> <visible> <text>   every control, text by GetDlgItemText
// Exit code 0, or 1 when the dialog did not appear (or close) in time, 2 for bad arguments.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace {

constexpr DWORD kWaitMs = 30000;
constexpr DWORD kPollMs = 100;
constexpr std::wstring_view kPanelProgram = L"quillpanel.exe";

std::string Utf8(std::wstring_view text) {
    if (text.empty()) return {};
    const int length = static_cast<int>(text.size());
    const int needed = WideCharToMultiByte(CP_UTF8, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(needed > 0 ? needed : 0), '\0');
    if (needed > 0) WideCharToMultiByte(CP_UTF8, 0, text.data(), length, out.data(), needed, nullptr, nullptr);
    return out;
}

std::string Escaped(std::wstring_view text) {
    std::string out;
    for (char c : Utf8(text)) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\t')
            out += "\\t";
        else
            out += c;
    }
    return out;
}

bool IsPanelProcess(DWORD processId) {
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId);
    if (process == nullptr) return false;
    wchar_t path[MAX_PATH] = {};
    DWORD size = MAX_PATH;
    const bool named = QueryFullProcessImageNameW(process, 0, path, &size) != FALSE;
    CloseHandle(process);
    if (!named) return false;
    std::wstring name(path, size);
    name = name.substr(name.find_last_of(L"\\/") + 1);
    for (wchar_t& c : name) c = static_cast<wchar_t>(towlower(c));
    return name == kPanelProgram;
}

// The visible dialogs (window class #32770) of panel processes, topmost first.
BOOL CALLBACK CollectPanelDialog(HWND window, LPARAM found) {
    wchar_t className[16] = {};
    GetClassNameW(window, className, 16);
    DWORD processId = 0;
    GetWindowThreadProcessId(window, &processId);
    if (std::wstring_view(className) == L"#32770" && IsWindowVisible(window) && IsPanelProcess(processId))
        reinterpret_cast<std::vector<HWND>*>(found)->push_back(window);
    return TRUE;
}

std::vector<HWND> PanelDialogs() {
    std::vector<HWND> dialogs;
    EnumWindows(CollectPanelDialog, reinterpret_cast<LPARAM>(&dialogs));
    return dialogs;
}

HWND WaitForPanel() {
    for (DWORD waited = 0; waited < kWaitMs; waited += kPollMs) {
        const std::vector<HWND> dialogs = PanelDialogs();
        if (!dialogs.empty()) return dialogs.front();
        Sleep(kPollMs);
    }
    return nullptr;
}

BOOL CALLBACK CollectControl(HWND window, LPARAM found) {
    reinterpret_cast<std::vector<HWND>*>(found)->push_back(window);
    return TRUE;
}

bool Write(const char* path, HWND dialog) {
    FILE* out = std::fopen(path, "wb");
    if (out == nullptr) return false;
    std::fprintf(out, "windows\t%zu\n", PanelDialogs().size());
    wchar_t text[1024] = {};
    GetWindowTextW(dialog, text, 1024);
    std::fprintf(out, "caption\t%s\n", Escaped(text).c_str());
    RECT r{};
    GetWindowRect(dialog, &r);
    std::fprintf(out, "rect\t%ld\t%ld\t%ld\t%ld\n", r.left, r.top, r.right - r.left, r.bottom - r.top);
    std::fprintf(out, "iconic\t%d\n", IsIconic(dialog) ? 1 : 0);
    std::fprintf(out, "foreground\t%d\n", GetForegroundWindow() == dialog ? 1 : 0);
    std::vector<HWND> controls;
    EnumChildWindows(dialog, CollectControl, reinterpret_cast<LPARAM>(&controls));
    for (HWND control : controls) {
        if (GetParent(control) != dialog) continue;  // parts of a control
        const int id = GetDlgCtrlID(control);
        text[0] = L'\0';
        // Asks the panel itself (WM_GETTEXT), which another process's GetWindowText would not.
        if (GetDlgItem(dialog, id) == control) GetDlgItemTextW(dialog, id, text, 1024);
        std::fprintf(out, "control\t%d\t%d\t%d\t%s\n", id, IsWindowEnabled(control) ? 1 : 0,
                     IsWindowVisible(control) ? 1 : 0, Escaped(text).c_str());
    }
    return std::fclose(out) == 0;
}

int Read(const char* out) {
    HWND dialog = WaitForPanel();
    return dialog != nullptr && Write(out, dialog) ? 0 : 1;
}

int Minimize(const char* out) {
    HWND dialog = WaitForPanel();
    if (dialog == nullptr) return 1;
    ShowWindow(dialog, SW_MINIMIZE);
    for (DWORD waited = 0; !IsIconic(dialog) && waited < kWaitMs; waited += kPollMs) Sleep(kPollMs);
    return Write(out, dialog) ? 0 : 1;
}

int Press(int id, const char* out) {
    HWND dialog = WaitForPanel();
    if (dialog == nullptr) return 1;
    HWND button = GetDlgItem(dialog, id);
    if (button == nullptr) return 1;
    // Posted: the click may end the dialog, and with it the panel.
    PostMessageW(button, BM_CLICK, 0, 0);
    DWORD waited = 0;
    for (; IsWindow(dialog) && waited < kWaitMs; waited += kPollMs) Sleep(kPollMs);
    FILE* file = std::fopen(out, "wb");
    if (file == nullptr) return 1;
    std::fprintf(file, "closed\t%d\n", IsWindow(dialog) ? 0 : 1);
    std::fclose(file);
    return IsWindow(dialog) ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view command = argc > 1 ? argv[1] : "";
    if (command == "read" && argc == 3) return Read(argv[2]);
    if (command == "minimize" && argc == 3) return Minimize(argv[2]);
    if (command == "press" && argc == 4) return Press(std::atoi(argv[2]), argv[3]);
    std::fprintf(stderr, "usage: panel_probe read OUT | minimize OUT | press ID OUT\n");
    return 2;
}
