#include "tools/quillsim/report.h"

#include <cstdio>

namespace quill::tools {

int FinishRun(const Checks& checks) {
    for (const std::string& what : checks.failed()) std::fprintf(stderr, "check failed: %s\n", what.c_str());
    return checks.passed() ? 0 : 1;
}

}  // namespace quill::tools
