// The interface table as a host sees it: a host calls the driver by slot number, so each
// slot must hold the operation the published order puts there.
#include "asio/asio_contract.h"

#include <gtest/gtest.h>

#include <string>

namespace quill::asio {
namespace {

// Stands in for a driver: an operation only stores its own name and returns a fixed value, so the
// name left in called tells which function a slot led to.
class RecordingDriver final : public IASIO {
public:
    // Holds the latest call only; the test clears it before each slot so that an earlier name
    // cannot pass for a new one.
    std::string called;

    HRESULT QueryInterface(const Guid&, void**) override { return Note("QueryInterface", 0); }
    ULONG AddRef() override { return Note("AddRef", 0u); }
    ULONG Release() override { return Note("Release", 0u); }
    ASIOBool init(void*) override { return Note("init", ASIOTrue); }
    // The methods returning void use Note for the recording and drop its result.
    void getDriverName(char*) override { Note("getDriverName", 0); }
    ASIOLong getDriverVersion() override { return Note("getDriverVersion", 1); }
    void getErrorMessage(char*) override { Note("getErrorMessage", 0); }
    ASIOError start() override { return Note("start", ASE_OK); }
    ASIOError stop() override { return Note("stop", ASE_OK); }
    ASIOError getChannels(ASIOLong*, ASIOLong*) override { return Note("getChannels", ASE_OK); }
    ASIOError getLatencies(ASIOLong*, ASIOLong*) override { return Note("getLatencies", ASE_OK); }
    ASIOError getBufferSize(ASIOLong*, ASIOLong*, ASIOLong*, ASIOLong*) override {
        return Note("getBufferSize", ASE_OK);
    }
    ASIOError canSampleRate(ASIOSampleRate) override { return Note("canSampleRate", ASE_OK); }
    ASIOError getSampleRate(ASIOSampleRate*) override { return Note("getSampleRate", ASE_OK); }
    ASIOError setSampleRate(ASIOSampleRate) override { return Note("setSampleRate", ASE_OK); }
    ASIOError getClockSources(ASIOClockSource*, ASIOLong*) override {
        return Note("getClockSources", ASE_OK);
    }
    ASIOError setClockSource(ASIOLong) override { return Note("setClockSource", ASE_OK); }
    ASIOError getSamplePosition(ASIOSamples*, ASIOTimeStamp*) override {
        return Note("getSamplePosition", ASE_OK);
    }
    ASIOError getChannelInfo(ASIOChannelInfo*) override { return Note("getChannelInfo", ASE_OK); }
    ASIOError createBuffers(ASIOBufferInfo*, ASIOLong, ASIOLong, ASIOCallbacks*) override {
        return Note("createBuffers", ASE_OK);
    }
    ASIOError disposeBuffers() override { return Note("disposeBuffers", ASE_OK); }
    ASIOError controlPanel() override { return Note("controlPanel", ASE_OK); }
    ASIOError future(ASIOLong, void*) override { return Note("future", ASE_OK); }
    ASIOError outputReady() override { return Note("outputReady", ASE_OK); }

private:
    // A template so that one helper can hand back the different result types of the interface; T
    // is deduced from the value passed in.
    template <typename T>
    T Note(const char* name, T result) {
        called = name;
        return result;
    }
};

// The position in this array is the slot number: start is slot 7 and outputReady is slot 23. Keep
// the order fixed, because hosts built against it call by position and a reordering would send
// them to another operation.
constexpr const char* kPublishedOrder[] = {"QueryInterface",
                                           "AddRef",
                                           "Release",
                                           "init",
                                           "getDriverName",
                                           "getDriverVersion",
                                           "getErrorMessage",
                                           "start",
                                           "stop",
                                           "getChannels",
                                           "getLatencies",
                                           "getBufferSize",
                                           "canSampleRate",
                                           "getSampleRate",
                                           "setSampleRate",
                                           "getClockSources",
                                           "setClockSource",
                                           "getSamplePosition",
                                           "getChannelInfo",
                                           "createBuffers",
                                           "disposeBuffers",
                                           "controlPanel",
                                           "future",
                                           "outputReady"};

// Compares the declaration order of IASIO with the published one. Inserting a virtual function in
// the interface shifts the slots after it, and a virtual destructor would take up slots as well.
TEST(IasioTable, EachSlotHoldsItsPublishedOperation) {
#if defined(__linux__)
    RecordingDriver driver;
    // Converted to the interface pointer first, because the table to be examined is the one a host
    // reaches through IASIO.
    IASIO* const host = &driver;
    // What a host does: read the table through the object's first word and call slot n. No
    // operation of the recording driver looks at its arguments, so none are passed.
    using Slot = void (*)(IASIO*);
    // The object begins with a pointer to its function table. The cast views the object as that
    // pointer, and the dereference loads the address of slot 0.
    const Slot* const table = *reinterpret_cast<const Slot* const*>(host);
    // The loop runs over the 24 published names, slots 0 to 23; the table itself carries no length
    // that could be read.
    for (std::size_t slot = 0; slot < std::size(kPublishedOrder); ++slot) {
        // Adds the slot number to a failure message, which otherwise would show just two names.
        SCOPED_TRACE(slot);
        driver.called.clear();
        // The object is passed explicitly since it is the hidden first argument of a member
        // function; Note needs it to reach called.
        table[slot](host);
        EXPECT_EQ(driver.called, kPublishedOrder[slot]);
    }
#else
    // Reported as skipped rather than passed, so a build for another platform does not appear to
    // have checked the order.
    GTEST_SKIP() << "reads the interface table the way this build's ABI lays it out";
#endif
}

}  // namespace
}  // namespace quill::asio
