// The kernel trace seam on the simulated machine: the ring keeps the newest lines in order,
// the threshold decides what is kept and formatted, long texts are cut safely, and code on
// several processors and threads traces at once.
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel/kernel.h"
#include "platform/kernel/trace.h"
#include "platform/sim/trace_ring.h"
#include "support/sim_fixture.h"

namespace quill {
namespace {

using namespace kernel;
using testing::SimTest;

// Checks the trace store first on rings the tests build themselves and fill through AddLine, then
// on the simulated machine's own ring, which the kernel calls Trace and QUILL_TRACE fill. Results
// are read back through snapshot(), which gives the held lines oldest first, and through total(),
// which also counts lines that newer ones have pushed out. Tests on the machine's ring that let
// Dpc routines trace must sleep before reading, so that the queued routines have run.
void AddLine(sim::TraceRing& ring, const char* format, ...) QUILL_PRINTF_FORMAT(2, 3);
// The ring takes its arguments as a va_list, so this wrapper lets tests pass them the way printf
// does. The processor is -1, as for lines traced from threads.
void AddLine(sim::TraceRing& ring, const char* format, ...) {
    std::va_list arguments;
    va_start(arguments, format);
    ring.add(0, -1, TraceLevel::Info, TraceComponent::Core, format, arguments);
    va_end(arguments);
}

std::vector<std::string> Texts(const sim::TraceRing& ring) {
    std::vector<std::string> out;
    for (const sim::TraceLine& line : ring.snapshot()) out.emplace_back(line.text);
    return out;
}

TEST(TraceRingTest, KeepsTheNewestLinesOldestFirst) {
    sim::TraceRing ring(TraceLevel::Info, 3);
    AddLine(ring, "line %d", 0);
    AddLine(ring, "line %d", 1);
    EXPECT_EQ(Texts(ring), (std::vector<std::string>{"line 0", "line 1"}));
    for (int i = 2; i < 7; ++i) AddLine(ring, "line %d", i);
    EXPECT_EQ(Texts(ring), (std::vector<std::string>{"line 4", "line 5", "line 6"}));
    EXPECT_EQ(ring.total(), 7u);
    EXPECT_EQ(ring.dropped(), 4u);
}

TEST(TraceRingTest, CutsLongTextsToTheLineAndMarksThem) {
    constexpr std::size_t kRoom = sim::kTraceLineChars - 1;  // characters besides the terminator
    struct Case {
        std::size_t length;
        bool cut;
    };
    // The lengths surround the limit: kRoom characters still fit exactly, and one more is the
    // first length that is cut.
    for (const Case c : {Case{kRoom - 1, false}, Case{kRoom, false}, Case{kRoom + 1, true}, Case{1000, true}}) {
        sim::TraceRing ring(TraceLevel::Info, 1);
        const std::string text(c.length, 'x');
        AddLine(ring, "%s", text.c_str());
        const sim::TraceLine line = ring.snapshot().at(0);
        const std::string kept(line.text);
        EXPECT_EQ(line.truncated, c.cut) << c.length;
        ASSERT_EQ(line.text[kRoom], '\0') << c.length;
        EXPECT_EQ(kept.size(), c.cut ? kRoom : c.length);
        // The dots take the place of the last three characters that fit, so a cut text is still
        // kRoom long and its mark never needs extra space.
        EXPECT_EQ(kept.substr(kept.size() - 3), c.cut ? "..." : "xxx") << c.length;
    }
}

// Where a line was traced is part of what is checked: one processor even in stress runs.
class TraceSeamTest : public SimTest {
protected:
    bool needsStrictOrder() const override { return true; }
};

TEST_F(TraceSeamTest, TheThresholdKeepsItsLevelAndMoreSevereOnes) {
    // Listed from most to least severe, so levels[i] is also the i-th line kept under a threshold.
    // The numeric values start at 1 for Error, which is why the number of kept lines equals the
    // threshold: Warning is 2 and keeps Error and Warning.
    const TraceLevel levels[] = {TraceLevel::Error, TraceLevel::Warning, TraceLevel::Info, TraceLevel::Verbose};
    for (TraceLevel threshold : levels) {
        sim::TraceRing& ring = machine().trace();
        ring.setThreshold(threshold);
        // The same ring serves all four rounds, so only the growth of total() tells how many lines
        // this round added.
        const std::uint64_t before = ring.total();
        for (TraceLevel level : levels) {
            EXPECT_EQ(TraceEnabled(level, TraceComponent::Ports), level <= threshold);
            Trace(level, TraceComponent::Ports, "dev0: %s", TraceLevelName(level));
        }
        const std::vector<sim::TraceLine> lines = ring.snapshot();
        const auto kept = static_cast<std::size_t>(ring.total() - before);
        ASSERT_EQ(kept, static_cast<std::size_t>(threshold)) << TraceLevelName(threshold);
        for (std::size_t i = 0; i < kept; ++i) {
            // Counts back from the end, because lines of earlier rounds stand in front. With 3
            // lines held and 2 kept in this round, i = 0 reads index 1.
            const sim::TraceLine& line = lines[lines.size() - kept + i];
            EXPECT_EQ(line.level, levels[i]);
            EXPECT_EQ(std::string(line.text), std::string("dev0: ") + TraceLevelName(levels[i]));
        }
    }
}

TEST_F(TraceSeamTest, ArgumentsOfALineThatIsOffAreNotEvaluated) {
    int evaluated = 0;
    // The macro has to test the threshold before it touches its arguments. A plain function call
    // would run the increment even for a line that is then thrown away.
    QUILL_TRACE(Verbose, Core, "dev0: %d", ++evaluated);
    EXPECT_EQ(evaluated, 0);
    QUILL_TRACE(Info, Core, "dev0: %d", ++evaluated);
    EXPECT_EQ(evaluated, 1);
    EXPECT_STREQ(machine().trace().snapshot().back().text, "dev0: 1");
}

void TraceFromProcessor(Dpc*, void*) { QUILL_TRACE(Error, Control, "dev1: from a processor"); }

TEST_F(TraceSeamTest, ALineSaysWhenAndWhereItWasTraced) {
    machine().sleepForMs(1234);
    QUILL_TRACE(Info, Core, "dev0: from a thread");
    Dpc dpc;
    dpc.Initialize(&TraceFromProcessor, nullptr);
    dpc.Queue();
    // Lets the queued routine run. Its line still shows 1.234000, as it runs before the clock
    // moves on.
    machine().sleepForMs(1);
    EXPECT_EQ(machine().trace().lines(),
              (std::vector<std::string>{"[     1.234000] thrd info    core: dev0: from a thread",
                                        "[     1.234000] cpu0 error   control: dev1: from a processor"}));
}

// Routines on every processor, machine threads and threads the machine did not start trace
// at once, more lines than the ring holds: every kept line is whole, and each writer's lines
// stay in the order it traced them.
class TraceConcurrencyTest : public SimTest {
protected:
    sim::MachineOptions options() const override {
        sim::MachineOptions o;
        o.processors = 4;
        o.seed = 7;
        return o;
    }
};

// Seven writers make 2800 lines. That must be at least the ring's capacity, or the check that the
// ring is full fails.
constexpr int kLinesPerWriter = 400;

void TraceMany(int writer) {
    for (int i = 0; i < kLinesPerWriter; ++i) QUILL_TRACE(Info, Streaming, "writer %d line %d", writer, i);
}

// The context pointer carries the writer's number itself, not an address; intptr_t is the step
// between int and pointer in both directions.
void TraceManyFromDpc(Dpc*, void* writer) { TraceMany(static_cast<int>(reinterpret_cast<std::intptr_t>(writer))); }

TEST_F(TraceConcurrencyTest, EveryWriterKeepsWholeLinesInItsOwnOrder) {
    // Writers 0 to 3 are Dpc routines, 4 and 5 are host threads and 6 is the test's own thread.
    constexpr int kDpcs = 4, kHostThreads = 2;
    Dpc dpcs[kDpcs];
    for (int d = 0; d < kDpcs; ++d) {
        dpcs[d].Initialize(&TraceManyFromDpc, reinterpret_cast<void*>(static_cast<std::intptr_t>(d)));
        dpcs[d].Queue();
    }
    std::vector<std::thread> hosts;
    // h is captured by value, since the loop has moved on by the time the thread reads it.
    for (int h = 0; h < kHostThreads; ++h) hosts.emplace_back([h] { TraceMany(kDpcs + h); });
    TraceMany(kDpcs + kHostThreads);
    for (std::thread& t : hosts) t.join();
    // Dpc routines cannot be joined like the host threads, so the sleep gives them time to finish
    // before the counts are read.
    machine().sleepForMs(1);

    constexpr int kWriters = kDpcs + kHostThreads + 1;
    const sim::TraceRing& ring = machine().trace();
    EXPECT_EQ(ring.total(), static_cast<std::uint64_t>(kWriters * kLinesPerWriter));
    const std::vector<sim::TraceLine> lines = ring.snapshot();
    ASSERT_EQ(lines.size(), ring.capacity());
    int lastOf[kWriters];
    for (int& last : lastOf) last = -1;
    for (const sim::TraceLine& line : lines) {
        int writer = -1, number = -1, consumed = 0;
        // %n stores how many characters were read and does not count towards the result of 2. If
        // another writer's text were mixed in behind the number, text[consumed] would not be the
        // terminator.
        ASSERT_EQ(std::sscanf(line.text, "writer %d line %d%n", &writer, &number, &consumed), 2) << line.text;
        ASSERT_EQ(line.text[consumed], '\0') << line.text;
        ASSERT_TRUE(writer >= 0 && writer < kWriters) << line.text;
        EXPECT_GT(number, lastOf[writer]) << line.text;
        lastOf[writer] = number;
        if (writer < kDpcs) EXPECT_GE(line.processor, 0) << line.text;
        else EXPECT_EQ(line.processor, -1) << line.text;
    }
}

}  // namespace
}  // namespace quill
