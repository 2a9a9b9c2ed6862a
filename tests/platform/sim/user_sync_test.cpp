// User-mode events, waits, threads, critical sections and the millisecond clock, in virtual
// time.
#include <vector>

#include "platform/user/critical_section.h"
#include "platform/user/events.h"
#include "platform/user/threads.h"
#include "platform/user/time.h"
#include "user_mode_fixture.h"

namespace quill {
namespace {

using namespace user;
using testing::UserModeTest;

using UserSyncTest = UserModeTest;

// The system timer's period in milliseconds, rounded up: a time-out ends within it.
constexpr std::uint32_t kTickMs = 16;

// Each row gets a fresh event, so nothing carries over between rows. The optional SetEvent and
// ResetEvent run before two polls, and the second poll tells whether the first one used up the
// signal. For the first row, an auto-reset event created signalled gives WAIT_OBJECT_0, which
// clears it, and then WAIT_TIMEOUT. A manual-reset event gives WAIT_OBJECT_0 twice, because a wait
// leaves it as it was.
TEST_F(UserSyncTest, EventsFollowTheirResetKind) {
    struct Case {
        const char* what;
        bool manualReset, initial, set, reset;
        std::uint32_t first, second;  // two waits without time-out
    };
    for (const Case& c : {
             Case{"auto-reset releases one wait", false, true, false, false, WAIT_OBJECT_0, WAIT_TIMEOUT},
             Case{"manual-reset stays signalled", true, true, false, false, WAIT_OBJECT_0, WAIT_OBJECT_0},
             Case{"reset clears it", true, true, false, true, WAIT_TIMEOUT, WAIT_TIMEOUT},
             Case{"set signals it", false, false, true, false, WAIT_OBJECT_0, WAIT_TIMEOUT},
             Case{"created not signalled", true, false, false, false, WAIT_TIMEOUT, WAIT_TIMEOUT},
         }) {
        const Handle event = CreateEventA(c.manualReset, c.initial);
        ASSERT_NE(event, 0u) << c.what;
        if (c.set) {
            EXPECT_TRUE(SetEvent(event)) << c.what;
        }
        if (c.reset) {
            EXPECT_TRUE(ResetEvent(event)) << c.what;
        }
        // The order of the two polls matters: with auto-reset, a successful wait changes the event
        // that the next one sees.
        EXPECT_EQ(WaitForSingleObject(event, 0), c.first) << c.what;
        EXPECT_EQ(WaitForSingleObject(event, 0), c.second) << c.what;
        EXPECT_TRUE(CloseHandle(event));
    }
    EXPECT_EQ(nowMs(), 0u) << "waits without time-out let no time pass";
}

// Both events are auto-reset and start signalled, so three polls trace the choice. The first
// returns index 0 and clears that event, the second finds index 1 still signalled, and the third
// finds neither.
TEST_F(UserSyncTest, AMultiWaitEndsOnTheLowestSignalledObject) {
    const Handle first = CreateEventA(false, true);
    const Handle second = CreateEventA(false, true);
    const Handle both[] = {first, second};
    EXPECT_EQ(WaitForAnyObject(2, both, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForAnyObject(2, both, 0), WAIT_OBJECT_0 + 1) << "the first wait took only the first event";
    EXPECT_EQ(WaitForAnyObject(2, both, 0), WAIT_TIMEOUT);
    CloseHandle(first);
    CloseHandle(second);
}

// Argument block of SignalLater. The thread reads it through a pointer, so it has to outlive the
// thread; the test keeps it on its stack and waits for the thread before returning.
struct Signaller {
    Handle event;
    std::uint32_t afterMs;
};

std::uint32_t SignalLater(void* parameter) {
    auto* s = static_cast<Signaller*>(parameter);
    Sleep(s->afterMs);
    SetEvent(s->event);
    return 0;
}

// The signalling thread sleeps 40 ms, so a 10 ms wait must expire first, somewhere from 10 to 26
// ms. The endless wait that follows then ends on the second handle between 40 and 56 ms. The first
// event is never set, which proves that the returned index names the object that was signalled.
TEST_F(UserSyncTest, WaitsWithATimeOutLetVirtualTimePass) {
    const Handle idle = CreateEventA(false, false);
    const Handle late = CreateEventA(false, false);
    Signaller signaller{late, 40};
    const Handle thread = CreateThread(&SignalLater, &signaller, nullptr);
    ASSERT_NE(thread, 0u);
    const Handle both[] = {idle, late};

    EXPECT_EQ(WaitForAnyObject(2, both, 10), WAIT_TIMEOUT);
    const std::uint64_t timedOut = nowMs();
    EXPECT_GE(timedOut, 10u);
    EXPECT_LE(timedOut, 10u + kTickMs);

    // This wait starts at the time the first one ended, not at zero, yet the bounds count from
    // zero because the thread's 40 ms sleep began around then.
    EXPECT_EQ(WaitForAnyObject(2, both, INFINITE), WAIT_OBJECT_0 + 1);
    EXPECT_GE(nowMs(), 40u);
    EXPECT_LE(nowMs(), 40u + kTickMs);
    // Waiting for the thread here also keeps the signaller on this stack valid until its last use.
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0) << "the thread has ended";
    for (Handle h : {idle, late, thread}) EXPECT_TRUE(CloseHandle(h));
}

TEST_F(UserSyncTest, BadWaitsFailWithTheirError) {
    const Handle event = CreateEventA(true, true);
    const Handle unknown = 0x7770;
    // The signalled event comes first on purpose of order: a wait that took the first ready object
    // without checking the rest would return WAIT_OBJECT_0 instead of failing.
    const Handle mixed[] = {event, unknown};
    // These handles are copies of one valid handle, so the count is the sole reason for the error.
    std::vector<Handle> tooMany(MAXIMUM_WAIT_OBJECTS + 1, event);
    struct Case {
        const char* what;
        std::uint32_t count;
        const Handle* handles;
        std::uint32_t error;
    };
    for (const Case& c : {Case{"an unknown handle", 2, mixed, ERROR_INVALID_HANDLE},
                          Case{"no handles", 0, mixed, ERROR_INVALID_PARAMETER},
                          Case{"more than the maximum", MAXIMUM_WAIT_OBJECTS + 1, tooMany.data(), ERROR_INVALID_PARAMETER}}) {
        EXPECT_EQ(WaitForAnyObject(c.count, c.handles, 0), WAIT_FAILED) << c.what;
        EXPECT_EQ(LastError(), c.error) << c.what;
    }
    EXPECT_FALSE(SetEvent(unknown));
    EXPECT_EQ(LastError(), ERROR_INVALID_HANDLE);
    CloseHandle(event);
}

// Reaches the simulator's record behind a thread handle, which holds the priority as the system
// would see it. The handle must be open and name a thread, since neither the lookup nor the cast
// is checked here. The record can still be read after the thread has ended, as long as its handle
// is open.
sim::ThreadRecord* RecordOf(sim::Process& process, Handle thread) {
    return static_cast<sim::UserThread*>(process.lookup(thread).get())->record;
}

// Filled in by the thread and read by the test after its wait on the thread handle has succeeded,
// so the plain fields need no lock.
struct Worker {
    sim::Process* ranIn = nullptr;
    std::uint32_t routineEndedMs = 0;
};

// The 20 ms sleep outlasts the test's 5 ms wait, which therefore times out while the routine is
// still at work. The clock is read as the last step before returning, so that the test can compare
// it with the moment its own wait ends.
std::uint32_t RaisePriorityAndWork(void* parameter) {
    auto* w = static_cast<Worker*>(parameter);
    w->ranIn = &sim::Machine::Current().currentProcess();
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
    Sleep(20);
    w->routineEndedMs = timeGetTime();
    return 1;
}

TEST_F(UserSyncTest, AThreadRunsInItsProcessAndItsHandleIsSignalledWhenItEnds) {
    Worker worker;
    std::uint32_t id = 0;
    const Handle thread = CreateThread(&RaisePriorityAndWork, &worker, &id);
    ASSERT_NE(thread, 0u);
    EXPECT_NE(id, 0u);
    EXPECT_EQ(WaitForSingleObject(thread, 5), WAIT_TIMEOUT) << "still working";
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    // Equality, not a range: the end of a thread wakes its waiter without waiting for the next
    // timer tick.
    EXPECT_EQ(timeGetTime(), worker.routineEndedMs) << "signalled as the routine returned";
    EXPECT_EQ(worker.ranIn, &process());
    EXPECT_EQ(RecordOf(process(), thread)->priority, 15) << "time-critical";
    EXPECT_TRUE(CloseHandle(thread));
}

// Keeps a thread alive for as long as the test needs it. The parameter points to the handle
// variable itself, so that variable must stay in place until the thread has read it.
std::uint32_t WaitForRelease(void* parameter) {
    WaitForSingleObject(*static_cast<Handle*>(parameter), INFINITE);
    return 0;
}

TEST_F(UserSyncTest, PrioritiesAreRecordedAsTheSystemsAbsoluteOnes) {
    Handle release = CreateEventA(true, false);
    const Handle thread = CreateThread(&WaitForRelease, &release, nullptr);
    struct Case {
        int relative;
        std::int32_t absolute;
    };
    // The relative levels count from a normal priority of 8: LOWEST is 8 - 2 = 6 and HIGHEST 8 + 2
    // = 10. IDLE and TIME_CRITICAL are not added to 8 but go to the ends of the range, 1 and 15.
    for (const Case& c : {Case{THREAD_PRIORITY_IDLE, 1}, Case{THREAD_PRIORITY_LOWEST, 6},
                          Case{THREAD_PRIORITY_NORMAL, 8}, Case{THREAD_PRIORITY_HIGHEST, 10},
                          Case{THREAD_PRIORITY_TIME_CRITICAL, 15}}) {
        EXPECT_TRUE(SetThreadPriority(thread, c.relative)) << c.relative;
        EXPECT_EQ(RecordOf(process(), thread)->priority, c.absolute) << c.relative;
    }
    // 3 lies above THREAD_PRIORITY_HIGHEST, which is 2, and below THREAD_PRIORITY_TIME_CRITICAL,
    // which is 15, so it is no valid level.
    EXPECT_FALSE(SetThreadPriority(thread, 3));
    EXPECT_EQ(LastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(SetThreadPriority(release, THREAD_PRIORITY_NORMAL)) << "an event is no thread";
    EXPECT_EQ(LastError(), ERROR_INVALID_HANDLE);
    SetEvent(release);
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    CloseHandle(thread);
    CloseHandle(release);
}

struct Contender {
    CriticalSection section;
    bool entered = false;
    std::uint32_t enteredMs = 0;
};

// Both results are written while the section is held, so enteredMs is the time at which the thread
// got in, not the time at which it started to wait.
std::uint32_t EnterOnce(void* parameter) {
    auto* c = static_cast<Contender*>(parameter);
    EnterCriticalSection(&c->section);
    c->entered = true;
    c->enteredMs = timeGetTime();
    LeaveCriticalSection(&c->section);
    return 0;
}

TEST_F(UserSyncTest, ACriticalSectionIsReentrantAndFreeOnlyAfterTheLastLeave) {
    Contender contender;
    InitializeCriticalSection(&contender.section);
    EnterCriticalSection(&contender.section);
    EnterCriticalSection(&contender.section);  // the holder enters again
    const Handle thread = CreateThread(&EnterOnce, &contender, nullptr);
    // Sleeping lets the other thread run until it blocks on the section. Without it, entered could
    // be false just because the thread had not started.
    Sleep(20);
    EXPECT_FALSE(contender.entered);
    LeaveCriticalSection(&contender.section);
    Sleep(20);
    EXPECT_FALSE(contender.entered) << "still held once";
    const std::uint32_t freedMs = timeGetTime();
    LeaveCriticalSection(&contender.section);
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    EXPECT_TRUE(contender.entered);
    // The hand-over takes no virtual time: the waiter gets in at the same millisecond in which the
    // last leave frees the section.
    EXPECT_EQ(contender.enteredMs, freedMs);
    DeleteCriticalSection(&contender.section);
    CloseHandle(thread);
}

// The two mistakes are made in sequence on one section: a leave while nobody holds it, then a
// delete after one enter without a leave. The verifier hands back its findings in the order they
// occurred.
TEST_F(UserSyncTest, MisusedCriticalSectionsAreReported) {
    CriticalSection section;
    InitializeCriticalSection(&section);
    LeaveCriticalSection(&section);
    EnterCriticalSection(&section);
    DeleteCriticalSection(&section);
    const std::vector<std::string> findings = machine().verifier().take();
    ASSERT_EQ(findings.size(), 2u);
    EXPECT_EQ(findings[0], "LeaveCriticalSection by a thread that does not hold it");
    EXPECT_EQ(findings[1], "DeleteCriticalSection of a critical section still held");
}

TEST_F(UserSyncTest, TheMillisecondClockIsTheMachines) {
    machine().sleepForMs(1234);
    EXPECT_EQ(timeGetTime(), 1234u);
    // The periods lie below, at and above one timer tick. A sleep may run on to the next tick, so
    // Sleep(1) may take from 1 to 17 ms, but it must not end early.
    for (std::uint32_t ms : {1u, 15u, 16u, 100u}) {
        const std::uint32_t before = timeGetTime();
        Sleep(ms);
        EXPECT_GE(timeGetTime() - before, ms);
        EXPECT_LE(timeGetTime() - before, ms + kTickMs);
    }
}

}  // namespace
}  // namespace quill
