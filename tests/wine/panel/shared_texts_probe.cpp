// The panel's texts from the shared registry key, read on the system itself (under Wine), as
// the panel shows them:
//   shared_texts_probe OUT     writes into OUT, in UTF-8, one fact a line (tab-separated):
//     readme <path> <exists 0|1>
//     version <line>
//     copyright <line>
// Exit code 0, or 1 when OUT cannot be written, 2 for bad arguments.
#include <cstdio>
#include <optional>
#include <string>

#include "panel/panel_app.h"
#include "panel/shared_texts.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: shared_texts_probe OUT\n");
        return 2;
    }
    quill::panel::RegisterPanelStrings();
    const std::string readme = quill::panel::ReadmePath();
    const bool readmeExists = quill::panel::ReadmeExists();
    const std::string version = quill::panel::VersionLine();
    const std::string copyright = quill::panel::CopyrightLine().value_or("");
    FILE* out = std::fopen(argv[1], "wb");
    if (out == nullptr) return 1;
    std::fprintf(out, "readme\t%s\t%d\nversion\t%s\ncopyright\t%s\n", readme.c_str(), readmeExists ? 1 : 0,
                 version.c_str(), copyright.c_str());
    return std::fclose(out) == 0 ? 0 : 1;
}
