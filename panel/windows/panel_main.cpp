// The panel's Windows program: a GUI program whose whole life is the panel's start-up and its
// one dialog. The command line (the ASIO driver passes some arguments) is not read.
#include "panel/panel_app.h"
#include "platform/win32/windows_api.h"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    return quill::panel::PanelMain();
}
