// Readable, stable names for table-driven cases: the case's description with every
// character that a test name cannot carry replaced.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace quill::testing {

struct NameFromWhat {
    template <typename Param>
    std::string operator()(const ::testing::TestParamInfo<Param>& caseInfo) const {
        std::string name;
        for (const char c : std::string(caseInfo.param.what)) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return name;
    }
};

}  // namespace quill::testing
