// The settings panel's program: one instance at a time, which shows the settings dialog when
// an interface is connected and the no-device dialog otherwise, and ends when that closes.
#pragma once

namespace quill::panel {

// The single-instance mutex: our reverse-domain prefix and the program file name.
inline constexpr const char* kPanelMutexName = "org.quill.Quillpanel.exe";

// Registers the panel's string tables with the platform; done once before any string loads.
void RegisterPanelStrings();

// The program's start. Command-line arguments (the ASIO driver passes some) are not read.
// A second panel only brings the running one's window to the front. Returns 0.
int PanelMain();

}  // namespace quill::panel
