// COM activation through a library file registered as an installer and a registration
// program would: the class key names the file, the system loads it into the program, asks its
// factory, and unloads it once it says it is unused.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/com/activation.h"
#include "platform/com/guid_text.h"
#include "platform/com/server.h"
#include "platform/sim/user_state.h"
#include "platform/user/registry.h"
#include "platform/user/shell.h"
#include "user_mode_fixture.h"

namespace quill {
namespace {

using namespace com;
using testing::UserModeTest;

// GetClassObject answers for this class alone. Its text form,
// {A3F0C962-1B7D-4E85-9D2A-70C15E8B3F46}, is spelled out as a literal in the activation and GUID
// text tests, so the two must change together.
constexpr Guid kClsid = {0xA3F0C962, 0x1B7D, 0x4E85, {0x9D, 0x2A, 0x70, 0xC1, 0x5E, 0x8B, 0x3F, 0x46}};
constexpr Guid kIid = {0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}};
// Matches neither the class nor an interface of the server, so the failure table can use it both
// as an unregistered class and as an interface that is not offered.
constexpr Guid kOther = {0xDEADBEEF, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};

// A tiny in-process server of one class, in the form the system expects of a library.
struct FakeServer {
    // Static because the entry points below are plain function pointers without a context
    // argument. CanUnloadNow reads both counts.
    static inline std::atomic<int> objects{0};
    static inline std::atomic<int> locks{0};
    static inline std::vector<std::uint32_t> entryCalls;
    static inline bool refuseAttach = false;
    // Read afresh by File and Register on each call, so changing it redirects both. Reset leaves
    // it alone; a test that changes it must put it back.
    static inline const char* fileName = "QuillFake.dll";

    // Starts with no references: the first one comes from the AddRef inside QueryInterface, and
    // the Release that brings the count back to zero deletes the object and lowers the live count.
    class Object final : public IUnknown {
    public:
        Object() { ++objects; }
        virtual ~Object() { --objects; }
        HRESULT QUILL_COM_CALL QueryInterface(const Guid& iid, void** object) override {
            if (object == nullptr) return E_POINTER;
            *object = nullptr;
            // The output is already null here, so a refused interface leaves the caller no stale
            // pointer.
            if (!(iid == IID_IUnknown) && !(iid == kIid)) return E_NOINTERFACE;
            *object = this;
            AddRef();
            return S_OK;
        }
        std::uint32_t QUILL_COM_CALL AddRef() override { return ++references_; }
        std::uint32_t QUILL_COM_CALL Release() override {
            // The count is kept in a local because the member no longer exists after the delete.
            const std::uint32_t left = --references_;
            if (left == 0) delete this;
            return left;
        }

    private:
        std::atomic<std::uint32_t> references_{0};
    };

    // Factories are not counted in objects, so holding one does not stop CanUnloadNow from
    // agreeing to an unload; only LockServer does that.
    class Factory final : public IClassFactory {
    public:
        virtual ~Factory() = default;
        HRESULT QUILL_COM_CALL QueryInterface(const Guid& iid, void** object) override {
            *object = iid == IID_IUnknown || iid == IID_IClassFactory ? this : nullptr;
            if (*object == nullptr) return E_NOINTERFACE;
            AddRef();
            return S_OK;
        }
        std::uint32_t QUILL_COM_CALL AddRef() override { return ++references_; }
        std::uint32_t QUILL_COM_CALL Release() override {
            const std::uint32_t left = --references_;
            if (left == 0) delete this;
            return left;
        }
        HRESULT QUILL_COM_CALL CreateInstance(IUnknown* outer, const Guid& iid, void** object) override {
            if (outer != nullptr) return CLASS_E_NOAGGREGATION;
            auto* created = new Object;
            // On success QueryInterface has raised the count from 0 to 1 and that reference is the
            // caller's. On failure the count is still 0, so no Release could free the object and
            // it is deleted directly.
            const HRESULT result = created->QueryInterface(iid, object);
            if (Failed(result)) delete created;
            return result;
        }
        HRESULT QUILL_COM_CALL LockServer(std::int32_t lock) override {
            locks += lock != 0 ? 1 : -1;
            return S_OK;
        }

    private:
        std::uint32_t references_ = 0;
    };

    // Records the reason before deciding, so a refused attach is logged too. Returning 0 refuses
    // the load, and refuseAttach affects the process attach only.
    static std::int32_t QUILL_COM_CALL Entry(user::ModuleHandle instance, std::uint32_t reason, void*) {
        entryCalls.push_back(reason);
        if (reason == user::DLL_PROCESS_ATTACH) user::DisableThreadLibraryCalls(instance);
        return reason == user::DLL_PROCESS_ATTACH && refuseAttach ? 0 : 1;
    }
    static HRESULT QUILL_COM_CALL GetClassObject(const Guid& clsid, const Guid& iid, void** object) {
        if (!(clsid == kClsid)) return CLASS_E_CLASSNOTAVAILABLE;
        auto* factory = new Factory;
        // A temporary reference keeps the factory alive across QueryInterface. On success the
        // count goes 1, 2 and back to 1, which the caller owns; on failure it goes 1, 0 and
        // Release frees the factory.
        factory->AddRef();
        const HRESULT result = factory->QueryInterface(iid, object);
        factory->Release();
        return result;
    }
    // S_FALSE is a success code as well, so the answer has to be compared with S_OK and not merely
    // tested for failure.
    static HRESULT QUILL_COM_CALL CanUnloadNow() { return objects == 0 && locks == 0 ? S_OK : S_FALSE; }
    // Registers the class to the file in the system directory, as its installer's registration does.
    static HRESULT QUILL_COM_CALL Register() {
        char path[260];
        const std::uint32_t length = user::GetSystemDirectoryA(path, sizeof path);
        // The length excludes the terminating zero, so the file name is written over it, giving
        // C:\Windows\system32\QuillFake.dll.
        std::snprintf(path + length, sizeof path - length, "\\%s", fileName);
        char clsid[kGuidTextLength + 1];
        FormatGuid(kClsid, clsid);
        user::RegistryKey key = 0;
        const std::string keyPath = std::string("CLSID\\") + clsid + "\\InprocServer32";
        if (user::RegCreateKeyExA(user::HKEY_CLASSES_ROOT, keyPath.c_str(), user::KEY_ALL_ACCESS, &key, nullptr) != 0)
            return E_FAIL;
        // A null value name writes the key's default value, which holds the server's path. String
        // sizes include the terminating zero: strlen + 1 here, and 9 letters + 1 = 10 for
        // "Apartment" below.
        user::RegSetValueExA(key, nullptr, user::REG_SZ, path, static_cast<std::uint32_t>(std::strlen(path) + 1));
        user::RegSetValueExA(key, "ThreadingModel", user::REG_SZ, "Apartment", 10);
        user::RegCloseKey(key);
        return S_OK;
    }

    // The path does not depend on the bitness, so File(true) and File(false) name the same file
    // and either will do where only the path is needed.
    static sim::ModuleFile File(bool is32Bit) {
        return {std::string(sim::UserShell::kSystemDirectory) + "\\" + fileName, is32Bit, &Entry, &GetClassObject,
                &CanUnloadNow, &Register, nullptr};
    }
    static void Reset() {
        objects = 0;
        locks = 0;
        entryCalls.clear();
        refuseAttach = false;
    }
};

class ComTest : public UserModeTest {
protected:
    void SetUp() override {
        UserModeTest::SetUp();
        // Must come before the registration, whose own load and unload the first test expects to
        // find in entryCalls.
        FakeServer::Reset();
        // The file has to be installed before it can be registered, since registration runs the
        // library's own Register.
        machine().modules().install(FakeServer::File(is32Bit()));
        ASSERT_EQ(machine().modules().registerServer(process(), FakeServer::File(is32Bit()).path), S_OK);
    }
    bool loaded() { return process().user().modules().isLoaded(FakeServer::File(is32Bit()).path); }
    // The caller owns the one reference returned. A failed activation is only recorded as an
    // expectation, so callers check for null before using the result.
    IUnknown* create() {
        void* object = nullptr;
        EXPECT_EQ(CoCreateInstance(kClsid, nullptr, CLSCTX_INPROC_SERVER, kIid, &object), S_OK);
        return static_cast<IUnknown*>(object);
    }
};

TEST_F(ComTest, AnObjectComesFromTheRegisteredLibraryWhichStaysUntilItIsUnused) {
    EXPECT_EQ(FakeServer::entryCalls, (std::vector<std::uint32_t>{user::DLL_PROCESS_ATTACH, user::DLL_PROCESS_DETACH}))
        << "registration loaded and unloaded the library";
    EXPECT_FALSE(loaded());

    IUnknown* object = create();
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(FakeServer::objects, 1);
    EXPECT_TRUE(loaded());
    // Entry switches thread notifications off during the attach, which is what this observes.
    EXPECT_TRUE(process().user().modules().threadCallsDisabled(FakeServer::File(false).path));
    const std::vector<sim::ComActivation> activations = machine().modules().activations();
    ASSERT_EQ(activations.size(), 1u);
    EXPECT_EQ(activations[0].clsid, "{A3F0C962-1B7D-4E85-9D2A-70C15E8B3F46}");
    EXPECT_EQ(activations[0].server, "C:\\Windows\\system32\\QuillFake.dll");
    EXPECT_EQ(activations[0].threadingModel, "Apartment");
    EXPECT_EQ(activations[0].result, S_OK);

    CoFreeUnusedLibraries();
    EXPECT_TRUE(loaded()) << "an object is alive";
    object->Release();
    EXPECT_EQ(FakeServer::objects, 0);
    CoFreeUnusedLibraries();
    EXPECT_FALSE(loaded());
    // Attach and detach from the registration in SetUp, then attach from create and detach from
    // the second CoFreeUnusedLibraries.
    EXPECT_EQ(FakeServer::entryCalls.size(), 4u);
    EXPECT_EQ(FakeServer::entryCalls.back(), user::DLL_PROCESS_DETACH);
}

TEST_F(ComTest, ALockedServerStaysLoaded) {
    void* object = nullptr;
    // Fetched directly from the fake, so this loads nothing; the library is loaded by create
    // below. The lock count is static, so a lock taken through this factory still counts for the
    // loaded library.
    ASSERT_EQ(FakeServer::GetClassObject(kClsid, IID_IClassFactory, &object), S_OK);
    auto* factory = static_cast<IClassFactory*>(object);
    IUnknown* instance = create();
    ASSERT_NE(instance, nullptr);
    // With the object count back at 0, the lock taken next is the only thing that can keep the
    // library loaded.
    instance->Release();
    factory->LockServer(1);
    CoFreeUnusedLibraries();
    EXPECT_TRUE(loaded());
    factory->LockServer(0);
    factory->Release();
    CoFreeUnusedLibraries();
    EXPECT_FALSE(loaded());
}

TEST_F(ComTest, FailedActivationsAnswerAsTheSystemDoes) {
    struct Case {
        const char* what;
        void (*arrange)(sim::Machine&);
        Guid clsid, iid;
        std::uint32_t context;
        HRESULT result;
    };
    const Case cases[] = {
        {"class not registered", [](sim::Machine&) {}, kOther, kIid, CLSCTX_INPROC_SERVER, REGDB_E_CLASSNOTREG},
        {"no in-process context", [](sim::Machine&) {}, kClsid, kIid, 0x4, REGDB_E_CLASSNOTREG},
        {"interface not offered", [](sim::Machine&) {}, kClsid, kOther, CLSCTX_INPROC_SERVER, E_NOINTERFACE},
        {"library file missing",
         [](sim::Machine& m) { m.modules().uninstall(FakeServer::File(false).path, false); }, kClsid, kIid,
         CLSCTX_INPROC_SERVER, MakeHresult(0x8007007E)},
        {"only a 32-bit file of that name",
         [](sim::Machine& m) {
             // Both files share one path, so the 64-bit one is removed first to leave only the
             // file of the wrong bitness.
             m.modules().uninstall(FakeServer::File(false).path, false);
             m.modules().install(FakeServer::File(true));
         },
         kClsid, kIid, CLSCTX_INPROC_SERVER, MakeHresult(0x8007007E)},
        {"library without class objects",
         [](sim::Machine& m) {
             // A changed copy installed at the same path stands in for the normal file; the class
             // stays registered, so the failure comes from the library itself.
             sim::ModuleFile file = FakeServer::File(false);
             file.getClassObject = nullptr;
             m.modules().install(file);
         },
         kClsid, kIid, CLSCTX_INPROC_SERVER, CO_E_ERRORINDLL},
        {"library refuses to load", [](sim::Machine&) { FakeServer::refuseAttach = true; }, kClsid, kIid,
         CLSCTX_INPROC_SERVER, HresultFromWin32(user::ERROR_DLL_INIT_FAILED)},
    };
    for (const Case& c : cases) {
        // Each arrange step alters shared state, so the normal file and a willing attach are
        // restored before every case. The registration from SetUp is left in place throughout.
        machine().modules().install(FakeServer::File(false));
        FakeServer::refuseAttach = false;
        c.arrange(machine());
        // A non-null start value proves that a failed activation writes null rather than leaving
        // the pointer as it was.
        void* object = reinterpret_cast<void*>(1);
        EXPECT_EQ(CoCreateInstance(c.clsid, nullptr, c.context, c.iid, &object), c.result) << c.what;
        EXPECT_EQ(object, nullptr) << c.what;
        EXPECT_EQ(FakeServer::objects, 0) << c.what;
        // Some cases fail only after the library was loaded, such as the interface that is not
        // offered, so unused libraries are freed before the check.
        CoFreeUnusedLibraries();
        EXPECT_FALSE(loaded()) << c.what;
    }
    EXPECT_EQ(CoCreateInstance(kClsid, nullptr, CLSCTX_INPROC_SERVER, kIid, nullptr), E_INVALIDARG);
}

class Com32BitTest : public ComTest {
protected:
    // ComTest consults this whenever it builds the file, so the whole set-up and the inherited
    // helpers switch to 32-bit.
    bool is32Bit() const override { return true; }
};

TEST_F(Com32BitTest, A32BitProgramActivatesTheClassOfItsOwnView) {
    // The same class registered by a 64-bit program to another file.
    sim::Process& host64 = machine().createProcess("host64", false);
    // Has to stay changed until registerServer returns, because Register reads the name when it
    // runs.
    FakeServer::fileName = "QuillFake64.dll";
    machine().modules().install(FakeServer::File(false));
    EXPECT_EQ(machine().modules().registerServer(host64, FakeServer::File(false).path), S_OK);
    // Restored before create, and for later tests, since the name is static and outlives this one.
    FakeServer::fileName = "QuillFake.dll";

    IUnknown* object = create();
    ASSERT_NE(object, nullptr);
    object->Release();
    {
        // Makes host64 the calling process until the block ends, so the activation and the freeing
        // of its library both happen there.
        sim::ProcessScope scope(host64);
        object = create();
        ASSERT_NE(object, nullptr);
        object->Release();
        CoFreeUnusedLibraries();
    }
    const std::vector<sim::ComActivation> activations = machine().modules().activations();
    ASSERT_EQ(activations.size(), 2u);
    // Activations are listed in call order: the fixture's process first, then host64. Both see the
    // same directory text, so only the file name tells the two registrations apart.
    EXPECT_EQ(activations[0].server, "C:\\Windows\\system32\\QuillFake.dll");
    EXPECT_EQ(activations[1].server, "C:\\Windows\\system32\\QuillFake64.dll");
    CoFreeUnusedLibraries();
}

TEST(GuidTextTest, GuidsReadBackAsTheyWereWritten) {
    char text[kGuidTextLength + 1];
    FormatGuid(kClsid, text);
    EXPECT_STREQ(text, "{A3F0C962-1B7D-4E85-9D2A-70C15E8B3F46}");
    Guid parsed{};
    // Parsing accepts lower-case digits although FormatGuid writes upper case.
    EXPECT_TRUE(ParseGuid("{a3f0c962-1b7d-4e85-9d2a-70c15e8b3f46}", &parsed));
    EXPECT_TRUE(parsed == kClsid);
    for (const char* bad : {"", "A3F0C962-1B7D-4E85-9D2A-70C15E8B3F46", "{A3F0C962-1B7D-4E85-9D2A-70C15E8B3F4}",
                            "{A3F0C962-1B7D-4E85-9D2A-70C15E8B3F4G}", "{A3F0C962-1B7D+4E85-9D2A-70C15E8B3F46}",
                            "{A3F0C962-1B7D-4E85-9D2A-70C15E8B3F46}x"}) {
        // Starts from a different valid GUID, so a parser that stored some fields before finding
        // the error would be caught.
        Guid untouched = kIid;
        EXPECT_FALSE(ParseGuid(bad, &untouched)) << bad;
        EXPECT_TRUE(untouched == kIid) << bad;
    }
}

}  // namespace
}  // namespace quill
