/*
 * Keeps findings in a mutex-guarded list that any thread may append to, and echoes each to stderr
 * as it arrives.
 */
#include "platform/sim/verifier.h"

#include <cstdio>
#include <utility>

namespace quill::sim {

void Verifier::report(std::string finding) {
    // Printed first, because the move below gives the text away.
    std::fprintf(stderr, "quill sim verifier: %s\n", finding.c_str());
    std::lock_guard<std::mutex> guard(lock_);
    findings_.push_back(std::move(finding));
}

std::vector<std::string> Verifier::findings() const {
    std::lock_guard<std::mutex> guard(lock_);
    return findings_;
}

std::vector<std::string> Verifier::take() {
    std::lock_guard<std::mutex> guard(lock_);
    // Reading and emptying under one lock loses no finding reported in between.
    return std::exchange(findings_, {});
}

bool Verifier::clean() const {
    std::lock_guard<std::mutex> guard(lock_);
    return findings_.empty();
}

}  // namespace quill::sim
