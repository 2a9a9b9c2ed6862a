// The IRQL contracts the machine checks: a function entered above the level it allows is a
// verifier finding that names the function, the level it ran at and the level allowed.
#include <string>
#include <vector>

#include "driver/settings/settings_store.h"
#include "platform/kernel/contracts.h"
#include "platform/sim/irql_state.h"
#include "tests/driver/driver_fixture.h"

namespace quill {
namespace {

using namespace kernel;
using testing::DriverTest;

void PagedRoutine() { QUILL_PAGED_CODE(); }

struct ContractCase {
    const char* function;
    void (*call)();
    Irql level;
    const char* finding;  // nullptr: the call keeps the contract
};

const ContractCase kCases[] = {
    // The settings store reads the registry: PASSIVE_LEVEL only.
    {"ReadSelectedRate", [] { (void)driver::ReadSelectedRate(0); }, PASSIVE_LEVEL, nullptr},
    {"ReadSelectedRate", [] { (void)driver::ReadSelectedRate(0); }, APC_LEVEL,
     "runs at APC_LEVEL, allowed at most PASSIVE_LEVEL"},
    {"ReadSelectedRate", [] { (void)driver::ReadSelectedRate(0); }, DISPATCH_LEVEL,
     "runs at DISPATCH_LEVEL, allowed at most PASSIVE_LEVEL"},
    // Paged code runs up to APC_LEVEL.
    {"PagedRoutine", &PagedRoutine, PASSIVE_LEVEL, nullptr},
    {"PagedRoutine", &PagedRoutine, APC_LEVEL, nullptr},
    {"PagedRoutine", &PagedRoutine, DISPATCH_LEVEL, "runs at DISPATCH_LEVEL, allowed at most APC_LEVEL"},
};

using IrqlContractTest = DriverTest;

TEST_F(IrqlContractTest, ACallAboveTheAllowedLevelIsAFindingThatNamesTheFunction) {
    ASSERT_TRUE(machine().verifier().clean());
    for (const ContractCase& c : kCases) {
        {
            sim::IrqlScope raised(c.level);
            c.call();
        }
        const std::vector<std::string> findings = machine().verifier().take();
        const std::string where = std::string(c.function) + " at level " + std::to_string(c.level);
        if (c.finding == nullptr) {
            EXPECT_TRUE(findings.empty()) << where << ": " << (findings.empty() ? "" : findings[0]);
            continue;
        }
        ASSERT_EQ(findings.size(), 1u) << where;
        EXPECT_NE(findings[0].find(c.function), std::string::npos) << findings[0];
        EXPECT_NE(findings[0].find(c.finding), std::string::npos) << findings[0];
    }
}

}  // namespace
}  // namespace quill
