// Faults of the code under test that the simulated machine observed: leaks at unload,
// requests left uncompleted, waits at DISPATCH_LEVEL, bad frees. Tests expect none.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace quill::sim {

class Verifier {
public:
    void report(std::string finding);
    std::vector<std::string> findings() const;
    // Returns and forgets the findings, for tests that provoke one on purpose.
    std::vector<std::string> take();
    bool clean() const;

private:
    mutable std::mutex lock_;
    std::vector<std::string> findings_;
};

}  // namespace quill::sim
