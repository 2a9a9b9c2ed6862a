// The driver library as an in-process COM server: its base objects and class factory, its
// exports, and the registry entries its registration writes and removes.
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "asio/class_factory.h"
#include "asio/com_object.h"
#include "asio/deliverables.h"
#include "asio/driver_factory.h"
#include "asio/registration.h"
#include "platform/com/activation.h"
#include "platform/com/guid_text.h"
#include "platform/sim/machine.h"
#include "platform/sim/text.h"
#include "platform/sim/user_state.h"
#include "platform/user/registry.h"
#include "support/sim_fixture.h"

namespace quill::asio::v64 {
namespace {

using namespace com;

constexpr Guid kProbeIid = {0x5A1E0001, 0x0002, 0x0003, {4, 5, 6, 7, 8, 9, 10, 11}};
// An identifier that the probe, the factory and the library must all refuse.
constexpr Guid kForeign = {0xDEADBEEF, 0x0000, 0x0000, {0, 0, 0, 0, 0, 0, 0, 1}};

// An interface of the probe object that, like the driver's, forwards IUnknown to the owner.
class IProbe : public IUnknown {
  public:
    virtual std::int32_t QUILL_COM_CALL Answer() = 0;

  protected:
    // Protected and not virtual, so nobody can delete a probe through this interface; its lifetime
    // goes through the reference count alone.
    ~IProbe() = default;
};

// The object under test has two sets of IUnknown methods. Those of IProbe forward to the owner,
// while the non-delegating ones act on the probe's own count. Without an outer object the owner is
// the probe itself, so both sets end at the same count.
class Probe final : public IProbe, public CUnknown {
  public:
    // Shared by all probes in the process, so a test that compares it must start from zero: the
    // ComObjectTest set-up resets it, and the table test resets it again for each row.
    static inline int destroyed = 0;

    explicit Probe(IUnknown* outer) : CUnknown("probe", outer) {}
    ~Probe() override {
        ++destroyed;
        // Something the object owns lets go of a reference to it while it is destroyed.
        NonDelegatingAddRef();
        // When the destructor was started by the last release, this pair takes the count up from
        // zero and down again. The base must not begin a second destruction then, which the tests
        // see by destroyed being 1 and not more.
        NonDelegatingRelease();
    }

    HRESULT QUILL_COM_CALL QueryInterface(const Guid& iid, void** object) override {
        // Asking the owner keeps one identity for the whole object: inside an aggregate the outer
        // object decides which interfaces exist, even for an identifier the probe itself knows.
        return GetOwner()->QueryInterface(iid, object);
    }
    std::uint32_t QUILL_COM_CALL AddRef() override { return GetOwner()->AddRef(); }
    std::uint32_t QUILL_COM_CALL Release() override { return GetOwner()->Release(); }
    std::int32_t QUILL_COM_CALL Answer() override { return 42; }

    HRESULT QUILL_COM_CALL NonDelegatingQueryInterface(const Guid& iid, void** object) override {
        // A null result pointer skips this branch and reaches the base, which answers it with
        // E_POINTER.
        if (object != nullptr && iid == kProbeIid) {
            *object = static_cast<IProbe*>(this);
            NonDelegatingAddRef();
            return S_OK;
        }
        // IUnknown and every refusal are left to the base, which also clears the caller's pointer
        // when it refuses.
        return CUnknown::NonDelegatingQueryInterface(iid, object);
    }
};

// An aggregating object that only counts what its inner object forwards to it.
class Outer final : public IUnknown {
  public:
    HRESULT QUILL_COM_CALL QueryInterface(const Guid&, void** object) override {
        ++queries;
        *object = nullptr;
        // Refusing everything makes it visible that a query was forwarded: an inner object that
        // answered by itself would leave queries at 0.
        return E_NOINTERFACE;
    }
    std::uint32_t QUILL_COM_CALL AddRef() override {
        return static_cast<std::uint32_t>(++references);
    }
    std::uint32_t QUILL_COM_CALL Release() override {
        // Reaching zero deletes nothing, so an Outer can live on the stack of a test.
        return static_cast<std::uint32_t>(--references);
    }

    int queries = 0;
    // Starts with the test's own reference, so a value of 1 at the end means that the forwarded
    // calls were balanced.
    int references = 1;
};

// Leaves the result code untouched, which the factory must take as success as long as an object
// comes back.
CUnknown* CreateProbe(IUnknown* outer, HRESULT*) {
    return new Probe(outer);
}
// Returns no object and reports no error either; the factory has to turn that into E_OUTOFMEMORY
// by itself.
CUnknown* CreateNothing(IUnknown*, HRESULT*) {
    return nullptr;
}
// Reports a failure and still returns an object, so the factory must both pass on the code and
// destroy the object.
CUnknown* CreateFailing(IUnknown* outer, HRESULT* result) {
    *result = E_FAIL;
    return new Probe(outer);
}

// The three templates differ only in their name and creating function, so differing results from
// the factory come from what that function returns.
constexpr FactoryTemplate kProbeClass = {u"Probe", &kProbeIid, &CreateProbe, nullptr};
constexpr FactoryTemplate kNullClass = {u"Null", &kProbeIid, &CreateNothing, nullptr};
constexpr FactoryTemplate kFailingClass = {u"Failing", &kProbeIid, &CreateFailing, nullptr};

IClassFactory* NewFactory(const FactoryTemplate* classTemplate) {
    auto* factory = new CClassFactory(classTemplate);
    // A new factory starts with a count of zero. This gives the caller the one reference it must
    // release, and that release returns 0.
    factory->AddRef();
    return factory;
}

// Checks object lifetimes against the process-wide count of live objects. The count is compared
// with its value at set-up, not with zero, so objects that live elsewhere do not disturb a test.
// Tear-down runs after the test's locals are gone, so a probe on the stack is no leak.
class ComObjectTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Probe::destroyed = 0;
        liveBefore_ = CBaseObject::LiveObjects();
    }
    void TearDown() override {
        EXPECT_EQ(CBaseObject::LiveObjects(), liveBefore_) << "an object leaked";
    }
    std::int32_t liveAbove() const { return CBaseObject::LiveObjects() - liveBefore_; }

  private:
    std::int32_t liveBefore_ = 0;
};

TEST_F(ComObjectTest, AStandAloneObjectOwnsItselfAndTheLastReleaseDestroysItOnce) {
    // The count is zero after construction although the object already counts as live; the first
    // reference is taken below.
    auto* probe = new Probe(nullptr);
    EXPECT_EQ(liveAbove(), 1);
    IUnknown* owner = probe->GetOwner();
    EXPECT_EQ(static_cast<void*>(owner),
              static_cast<void*>(static_cast<INonDelegatingUnknown*>(probe)));

    // IUnknown calls through the interface reach the object's own reference count.
    EXPECT_EQ(probe->NonDelegatingAddRef(), 1u);
    EXPECT_EQ(static_cast<IProbe*>(probe)->AddRef(), 2u);
    void* unknown = nullptr;
    ASSERT_EQ(static_cast<IProbe*>(probe)->QueryInterface(IID_IUnknown, &unknown), S_OK);
    // COM identity: a query for IUnknown gives the same address whichever interface it is asked
    // through.
    EXPECT_EQ(unknown, static_cast<void*>(owner));
    void* probeInterface = nullptr;
    ASSERT_EQ(owner->QueryInterface(kProbeIid, &probeInterface), S_OK);
    EXPECT_EQ(static_cast<IProbe*>(probeInterface)->Answer(), 42);

    // Four references are out by now: two from the AddRef calls and one from each query. They are
    // given back through different interfaces, and the count still falls 3, 2, 1, 0 because all of
    // them reach the same counter.
    EXPECT_EQ(owner->Release(), 3u);
    EXPECT_EQ(owner->Release(), 2u);
    EXPECT_EQ(static_cast<IProbe*>(probe)->Release(), 1u);
    EXPECT_EQ(Probe::destroyed, 0);
    EXPECT_EQ(probe->NonDelegatingRelease(), 0u);
    EXPECT_EQ(Probe::destroyed, 1);
}

TEST_F(ComObjectTest, TheNonDelegatingQueryAnswersOnlyIUnknownAndTheDerivedInterfaces) {
    // Lives on the stack, so its count must never be released to zero here: that would delete an
    // object not made with new.
    Probe probe(nullptr);
    // Starts as a non-null pointer so that the clearing by a refused query can be seen.
    void* object = &probe;
    EXPECT_EQ(probe.NonDelegatingQueryInterface(IID_IUnknown, nullptr), E_POINTER);
    EXPECT_EQ(probe.NonDelegatingQueryInterface(kForeign, &object), E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);
    // The qualified call bypasses the probe's override and asks the base directly.
    EXPECT_EQ(probe.CUnknown::NonDelegatingQueryInterface(kProbeIid, &object), E_NOINTERFACE)
        << "the base knows no interface but IUnknown";
    ASSERT_EQ(probe.NonDelegatingQueryInterface(IID_IUnknown, &object), S_OK);
    EXPECT_EQ(object, static_cast<void*>(static_cast<INonDelegatingUnknown*>(&probe)));
    // The successful query made the count 1 and this call makes it 2; the refused queries before
    // it must not have added anything.
    EXPECT_EQ(probe.NonDelegatingAddRef(), 2u) << "the query took a reference";
}

TEST_F(ComObjectTest, AnAggregatedObjectForwardsIUnknownToItsOuterObject) {
    Outer outer;
    auto* probe = new Probe(&outer);
    EXPECT_EQ(probe->GetOwner(), &outer);
    IProbe* inner = probe;
    inner->AddRef();
    void* object = nullptr;
    // The probe knows this identifier, yet the outer object gets the question and refuses it, so
    // the result is not looked at, only the number of queries.
    inner->QueryInterface(kProbeIid, &object);
    inner->Release();
    EXPECT_EQ(outer.references, 1);
    EXPECT_EQ(outer.queries, 1);
    // The outer object holds the inner one by its non-delegating unknown.
    EXPECT_EQ(probe->NonDelegatingAddRef(), 1u);
    EXPECT_EQ(probe->NonDelegatingRelease(), 0u);
    EXPECT_EQ(Probe::destroyed, 1);
}

TEST_F(ComObjectTest, TheFactoryAnswersItsInterfacesAndCountsItsReferences) {
    IClassFactory* factory = NewFactory(&kProbeClass);
    EXPECT_EQ(factory->QueryInterface(IID_IClassFactory, nullptr), E_POINTER);
    // Each successful query adds a reference, and giving it back must return the count to the 1
    // held by this test.
    for (const Guid& iid : {IID_IUnknown, IID_IClassFactory}) {
        void* object = nullptr;
        ASSERT_EQ(factory->QueryInterface(iid, &object), S_OK);
        EXPECT_EQ(object, static_cast<void*>(factory));
        EXPECT_EQ(factory->Release(), 1u);
    }
    void* object = factory;
    EXPECT_EQ(factory->QueryInterface(kForeign, &object), E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(factory->AddRef(), 2u);
    EXPECT_EQ(factory->Release(), 1u);
    EXPECT_EQ(factory->Release(), 0u);
}

TEST_F(ComObjectTest, CreateInstanceHandsOutTheAskedInterfaceOrNothing) {
    Outer outer;
    struct Case {
        const char* what;
        const FactoryTemplate* classTemplate;
        IUnknown* outer;
        Guid iid;
        HRESULT result;
        // An interface the object lacks shows only after the object is made, hence 1. Aggregation
        // with anything but IUnknown is refused before an object is made, hence 0.
        int destroyed;  // objects made and destroyed again
    };
    const Case cases[] = {
        {"the class's interface", &kProbeClass, nullptr, kProbeIid, S_OK, 0},
        {"IUnknown", &kProbeClass, nullptr, IID_IUnknown, S_OK, 0},
        {"an interface the object lacks", &kProbeClass, nullptr, kForeign, E_NOINTERFACE, 1},
        {"aggregated, IUnknown", &kProbeClass, &outer, IID_IUnknown, S_OK, 0},
        {"aggregated, another interface", &kProbeClass, &outer, kProbeIid, E_NOINTERFACE, 0},
        {"no memory", &kNullClass, nullptr, kProbeIid, E_OUTOFMEMORY, 0},
        {"construction failed", &kFailingClass, nullptr, kProbeIid, E_FAIL, 1},
    };
    for (const Case& c : cases) {
        // The fixture resets this once per test, not per row, so every row must start its own
        // count.
        Probe::destroyed = 0;
        IClassFactory* factory = NewFactory(c.classTemplate);
        // Any non-null address will do; a failed call must replace it with null.
        void* object = &outer;
        EXPECT_EQ(factory->CreateInstance(c.outer, c.iid, &object), c.result) << c.what;
        // A null result pointer comes before every other outcome, and must be refused before an
        // object is made: a second probe would show in the destroyed count or the live count.
        EXPECT_EQ(factory->CreateInstance(c.outer, c.iid, nullptr), E_POINTER) << c.what;
        // The factory goes first, so the checks below also show that a created object does not
        // depend on its factory.
        factory->Release();
        EXPECT_EQ(Probe::destroyed, c.destroyed) << c.what;
        if (Failed(c.result)) {
            EXPECT_EQ(object, nullptr) << c.what;
            EXPECT_EQ(liveAbove(), 0) << c.what;
            continue;
        }
        // The one reference the caller got is the object's only one, also when aggregated:
        // the outer object holds the inner one by its non-delegating unknown.
        ASSERT_NE(object, nullptr) << c.what;
        EXPECT_EQ(liveAbove(), 1) << c.what;
        // The pointer is either the probe's own interface or its non-delegating unknown. Both can
        // be called through the three methods of IUnknown, and both count on the probe itself.
        auto* unknown = static_cast<IUnknown*>(object);
        EXPECT_EQ(unknown->AddRef(), 2u) << c.what;
        EXPECT_EQ(unknown->Release(), 1u) << c.what;
        EXPECT_EQ(unknown->Release(), 0u) << c.what;
        EXPECT_EQ(Probe::destroyed, 1) << c.what;
        // Creating and releasing the inner object must leave no reference on the outer one.
        EXPECT_EQ(outer.references, 1) << c.what;
    }
}

// A machine with the driver library installed in both bitnesses.
class ComServerTest : public testing::SimTest {
  protected:
    void SetUp() override {
        SimTest::SetUp();
        // Each bitness has its own build of the exports, installed under its own path, so a test
        // can tell which of the two a call reached.
        for (bool is32Bit : {false, true}) {
            const ServerExports& exports = is32Bit ? v32::Exports() : v64::Exports();
            machine().modules().install({Library(is32Bit), is32Bit, exports.entryPoint,
                                         exports.getClassObject, exports.canUnloadNow,
                                         exports.registerServer, exports.unregisterServer});
        }
        host64_ = &machine().createProcess("host", false);
        host32_ = &machine().createProcess("host32", true);
    }

    static std::string Library(bool is32Bit) {
        return is32Bit ? "C:\\Windows\\system32\\Quillasio32.dll"
                       : "C:\\Windows\\system32\\Quillasio64.dll";
    }
    sim::Process& host(bool is32Bit) { return is32Bit ? *host32_ : *host64_; }
    // Runs in the process of the library's own bitness, because that decides which view of the
    // registry the entries go to.
    HRESULT registerServer(bool is32Bit) {
        return machine().modules().registerServer(host(is32Bit), Library(is32Bit));
    }
    HRESULT unregisterServer(bool is32Bit) {
        return machine().modules().unregisterServer(host(is32Bit), Library(is32Bit));
    }

    // Writes root\path's value as the program of that bitness would.
    void seed(bool is32Bit, user::RegistryKey root, const std::string& path, const char* name,
              const std::string& text, std::uint32_t type = user::REG_SZ) {
        // Registry calls act for the process in scope, so a 32-bit host would write to the
        // WOW6432Node part.
        sim::ProcessScope scope(host(is32Bit));
        user::RegistryKey key = 0;
        // A failed assertion leaves only this helper, not the test that called it.
        ASSERT_EQ(user::RegCreateKeyExA(root, path.c_str(), user::KEY_ALL_ACCESS, &key, nullptr),
                  0u)
            << path;
        // Text is stored with its terminating null and any other type without it: the 64-bit
        // library's path has 35 characters, so 36 bytes as REG_SZ and 35 as REG_BINARY.
        const auto bytes = static_cast<std::uint32_t>(text.size() + (type == user::REG_SZ ? 1 : 0));
        ASSERT_EQ(user::RegSetValueExA(key, name, type, text.c_str(), bytes), 0u) << path;
        user::RegCloseKey(key);
    }

    // Every key of the machine as "path", and every value as "path|name=text" ("@" names the
    // default value; a terminated REG_SZ shows as its text, anything else by type and size).
    std::set<std::string> registry() {
        std::set<std::string> lines;
        for (const sim::Registry::KeyDump& key : machine().registry().dump()) {
            // The key gets a line of its own, so a key left behind without values still shows up
            // as a difference.
            lines.insert(key.path);
            for (const sim::RegistryValue& value : key.values) {
                std::string text;
                const std::vector<std::uint8_t>& data = value.data;
                // Text is held as two-byte units, so it must have an even size and end in two zero
                // bytes.
                const bool terminated = data.size() >= 2 && data.size() % 2 == 0 &&
                                        data[data.size() - 1] == 0 && data[data.size() - 2] == 0;
                if (value.type == sim::REG_SZ && terminated) {
                    // Takes the low byte of each unit, which is the whole character for ASCII
                    // text, and stops before the terminator: "1" is 4 bytes and gives one pass.
                    for (std::size_t i = 0; i + 2 < data.size(); i += 2)
                        text += static_cast<char>(data[i]);
                } else {
                    text = "<type " + std::to_string(value.type) + ", " +
                           std::to_string(data.size()) + " bytes>";
                }
                lines.insert(key.path + "|" + (value.name.empty() ? "@" : sim::ToUtf8(value.name)) +
                             "=" + text);
            }
        }
        return lines;
    }
    // What after has that before lacks.
    static std::set<std::string> Added(const std::set<std::string>& before,
                                       const std::set<std::string>& after) {
        // A changed value counts as added, since its text is part of the line. The old line then
        // shows up when the arguments are swapped, so the tests compare in both directions to rule
        // out losses.
        std::set<std::string> added;
        for (const std::string& line : after)
            if (before.count(line) == 0) added.insert(line);
        return added;
    }
    // The lines below a key, the key included.
    static std::set<std::string> Below(const std::set<std::string>& lines, const std::string& key) {
        // The separator after the key keeps out siblings whose names merely begin the same: a key
        // QZ-7K2 is not below QZ-7K. The comparison is case-sensitive.
        std::set<std::string> below;
        for (const std::string& line : lines)
            if (line == key || line.rfind(key + "\\", 0) == 0 || line.rfind(key + "|", 0) == 0)
                below.insert(line);
        return below;
    }

    // For the 32-bit view, WOW6432Node comes after Classes here but directly after SOFTWARE in the
    // ASIO key.
    static std::string ClassKey(bool is32Bit) {
        return std::string("\\Registry\\Machine\\SOFTWARE\\Classes\\") +
               (is32Bit ? "WOW6432Node\\" : "") + "CLSID\\{A3F0C962-1B7D-4e85-9D2A-70C15E8B3F46}";
    }
    static std::string AsioKey(bool is32Bit) {
        return std::string("\\Registry\\Machine\\SOFTWARE\\") + (is32Bit ? "WOW6432Node\\" : "") +
               "ASIO";
    }
    // The class registration and the ASIO entry of one bitness.
    static std::set<std::string> ClassEntries(bool is32Bit) {
        const std::string key = ClassKey(is32Bit);
        return {key, key + "|@=QZ-7K", key + "\\InprocServer32",
                key + "\\InprocServer32|@=" + Library(is32Bit),
                key + "\\InprocServer32|ThreadingModel=Apartment"};
    }
    static std::set<std::string> AsioEntries(bool is32Bit) {
        const std::string key = AsioKey(is32Bit) + "\\QZ-7K";
        return {key, key + "|CLSID={A3F0C962-1B7D-4e85-9D2A-70C15E8B3F46}",
                key + "|Description=QZ-7K"};
    }
    static std::set<std::string> Registration(bool is32Bit) {
        std::set<std::string> all = ClassEntries(is32Bit);
        all.merge(AsioEntries(is32Bit));
        // The driver list's own key is added here and not in AsioEntries, because removing the
        // driver leaves that key in place.
        all.insert(AsioKey(is32Bit));
        return all;
    }

  private:
    sim::Process* host64_ = nullptr;
    sim::Process* host32_ = nullptr;
};

TEST_F(ComServerTest, RegistrationWritesExactlyTheClassAndTheAsioEntryOfItsBitness) {
    struct Case {
        const char* what;
        bool is32Bit;
        int times;
    };
    for (const Case& c : {Case{"64-bit", false, 1}, Case{"64-bit, twice", false, 2},
                          Case{"32-bit", true, 1}, Case{"32-bit, twice", true, 2}}) {
        // All rows share one machine, and the first row of a bitness leaves its ASIO key behind.
        // Filtering the expected lines by this snapshot too lets the second row pass, where that
        // key is no longer new.
        const std::set<std::string> before = registry();
        for (int i = 0; i < c.times; ++i) EXPECT_EQ(registerServer(c.is32Bit), S_OK) << c.what;
        EXPECT_EQ(Added(before, registry()), Added(before, Registration(c.is32Bit))) << c.what;
        EXPECT_EQ(unregisterServer(c.is32Bit), S_OK) << c.what;
        // The ASIO driver list itself stays.
        EXPECT_EQ(Added(before, registry()), Added(before, {AsioKey(c.is32Bit)})) << c.what;
        EXPECT_TRUE(Added(registry(), before).empty()) << c.what;
    }
}

TEST_F(ComServerTest, AnOldRegistrationOfThisLibraryIsReplacedWhole) {
    // Taken before the seeding, so any old entry that survives the registration shows up as an
    // extra line in the final comparison.
    const std::set<std::string> before = registry();
    // Our own path in other letter case, with entries of an older version below both keys.
    const std::string classKey = "CLSID\\{a3f0c962-1b7d-4e85-9d2a-70c15e8b3f46}";
    seed(false, user::HKEY_CLASSES_ROOT, classKey + "\\InprocServer32", nullptr,
         "c:\\WINDOWS\\System32\\quillasio64.DLL");
    seed(false, user::HKEY_CLASSES_ROOT, classKey + "\\InprocServer32", "ThreadingModel", "Both");
    seed(false, user::HKEY_CLASSES_ROOT, classKey, "Stale", "1");
    // Two levels deep, so deleting the class key must work through nested keys.
    seed(false, user::HKEY_CLASSES_ROOT, classKey + "\\ProgID\\Deeper", nullptr, "old");
    seed(false, user::HKEY_LOCAL_MACHINE, "SOFTWARE\\ASIO\\QZ-7K", "CLSID",
         "{00000000-0000-0000-0000-000000000000}");
    seed(false, user::HKEY_LOCAL_MACHINE, "SOFTWARE\\ASIO\\QZ-7K\\Old", "Stale", "1");

    EXPECT_EQ(registerServer(false), S_OK);
    EXPECT_EQ(Added(before, registry()), Registration(false));
}

TEST_F(ComServerTest, AClassRegisteredToAnotherServerIsLeftAloneButTheAsioEntryIsRewritten) {
    const std::string classKey = "CLSID\\{A3F0C962-1B7D-4e85-9D2A-70C15E8B3F46}";
    struct Case {
        const char* what;
        std::optional<std::string> server;  // none: the server key has no default value
        std::uint32_t type;
    };
    // In each row the server value is not this library's path as readable text, so the class must
    // count as somebody else's. The long path has 20 + 360 = 380 characters.
    const Case cases[] = {
        {"another path", "D:\\Audio\\Quillasio64.dll", user::REG_SZ},
        {"the 32-bit library's path", "C:\\Windows\\system32\\Quillasio32.dll", user::REG_SZ},
        {"our path, but not as text", "C:\\Windows\\system32\\Quillasio64.dll", user::REG_BINARY},
        {"a path too long to compare", "C:\\Windows\\system32\\" + std::string(360, 'x'),
         user::REG_SZ},
        {"no server value", std::nullopt, user::REG_SZ},
    };
    for (const Case& c : cases) {
        const std::set<std::string> before = registry();
        const std::string serverKey = classKey + "\\InprocServer32";
        // Without a server path, the threading model alone creates the key, so the key exists
        // while its default value does not.
        if (c.server)
            seed(false, user::HKEY_CLASSES_ROOT, serverKey, nullptr, *c.server, c.type);
        else
            seed(false, user::HKEY_CLASSES_ROOT, serverKey, "ThreadingModel", "Both");
        // This entry must survive the registration, while the two extra ones below the ASIO entry
        // must be gone after it.
        seed(false, user::HKEY_CLASSES_ROOT, classKey, "Stale", "1");
        seed(false, user::HKEY_LOCAL_MACHINE, "SOFTWARE\\ASIO\\QZ-7K", "Extra", "1");
        seed(false, user::HKEY_LOCAL_MACHINE, "SOFTWARE\\ASIO\\QZ-7K\\Old", "Stale", "1");
        const std::set<std::string> seeded = registry();

        EXPECT_EQ(registerServer(false), S_OK) << c.what;
        const std::set<std::string> after = registry();
        // Comparing whole sets catches both directions: nothing under the foreign class may be
        // added, changed or removed.
        EXPECT_EQ(Below(after, ClassKey(false)), Below(seeded, ClassKey(false))) << c.what;
        EXPECT_EQ(Below(after, AsioKey(false) + "\\QZ-7K"), AsioEntries(false)) << c.what;

        // Unregistering removes the class whatever server it names.
        EXPECT_EQ(unregisterServer(false), S_OK) << c.what;
        EXPECT_EQ(Added(before, registry()), Added(before, {AsioKey(false)})) << c.what;
        EXPECT_TRUE(Added(registry(), before).empty()) << c.what;
    }
}

// Missing keys are no error for the removal, and it must not create the ASIO driver list on the
// way.
TEST_F(ComServerTest, UnregisteringWithNothingRegisteredChangesNothing) {
    const std::set<std::string> before = registry();
    for (bool is32Bit : {false, true}) EXPECT_EQ(unregisterServer(is32Bit), S_OK);
    EXPECT_EQ(registry(), before);
}

TEST_F(ComServerTest, TheClassObjectIsAFactoryOfTheDriverClassOnly) {
    const ServerExports& exports = Exports();
    struct Case {
        const char* what;
        Guid classId, iid;
        HRESULT result;
    };
    // The interface is judged before the class: with both foreign the answer is E_NOINTERFACE, not
    // CLASS_E_CLASSNOTAVAILABLE.
    const Case cases[] = {
        {"foreign class", kForeign, IID_IClassFactory, CLASS_E_CLASSNOTAVAILABLE},
        {"foreign interface", kDriverClassId, kForeign, E_NOINTERFACE},
        {"the driver class as interface", kDriverClassId, kDriverClassId, E_NOINTERFACE},
        {"foreign class and interface", kForeign, kForeign, E_NOINTERFACE},
        {"IClassFactory", kDriverClassId, IID_IClassFactory, S_OK},
        {"IUnknown", kDriverClassId, IID_IUnknown, S_OK},
    };
    for (const Case& c : cases) {
        int untouched = 0;
        // A recognizable address tells a pointer left as it was from one set to null, which a null
        // start value could not.
        void* object = &untouched;
        EXPECT_EQ(exports.getClassObject(c.classId, c.iid, &object), c.result) << c.what;
        EXPECT_EQ(exports.getClassObject(c.classId, c.iid, nullptr), E_POINTER) << c.what;
        if (Failed(c.result)) {
            // A refused interface leaves the caller's pointer as it was.
            EXPECT_EQ(object, c.result == E_NOINTERFACE ? &untouched : nullptr) << c.what;
            continue;
        }
        auto* factory = static_cast<IClassFactory*>(object);
        // Aggregation hands out only the non-delegating unknown, also of the driver.
        Outer outer;
        void* driver = &untouched;
        // The driver's class identifier also serves as its interface identifier. Asking for it
        // while aggregating must fail, though the same request without an outer object succeeds.
        EXPECT_EQ(factory->CreateInstance(&outer, kDriverClassId, &driver), E_NOINTERFACE)
            << c.what;
        EXPECT_EQ(driver, nullptr) << c.what;
        EXPECT_EQ(factory->Release(), 0u) << c.what << ": the caller held the only reference";
    }
}

TEST_F(ComServerTest, TheLibraryCanUnloadOnlyWithoutObjectsAndServerLocks) {
    const ServerExports& exports = Exports();
    EXPECT_EQ(exports.canUnloadNow(), S_OK);

    auto* probe = new Probe(nullptr);
    probe->NonDelegatingAddRef();
    // S_FALSE is a success code in COM, so the exact value is compared; a test for failure would
    // not tell the two answers apart.
    EXPECT_EQ(exports.canUnloadNow(), S_FALSE);
    probe->NonDelegatingRelease();
    EXPECT_EQ(exports.canUnloadNow(), S_OK);

    void* object = nullptr;
    ASSERT_EQ(exports.getClassObject(kDriverClassId, IID_IClassFactory, &object), S_OK);
    auto* factory = static_cast<IClassFactory*>(object);
    EXPECT_EQ(factory->LockServer(1), S_OK);
    EXPECT_EQ(factory->LockServer(1), S_OK);
    factory->Release();
    // The locks belong to the class and not to the factory that took them, so both outlast its
    // release and keep the library loaded without any object.
    EXPECT_EQ(CClassFactory::ServerLocks(), 2);
    EXPECT_EQ(exports.canUnloadNow(), S_FALSE);
    // Any factory of the module undoes a lock.
    ASSERT_EQ(exports.getClassObject(kDriverClassId, IID_IClassFactory, &object), S_OK);
    factory = static_cast<IClassFactory*>(object);
    EXPECT_EQ(factory->LockServer(0), S_OK);
    // One of the two locks is still held.
    EXPECT_EQ(exports.canUnloadNow(), S_FALSE);
    EXPECT_EQ(factory->LockServer(0), S_OK);
    // The factory is still held at this point, so a factory alone does not keep the library
    // loaded; only objects and locks do.
    EXPECT_EQ(exports.canUnloadNow(), S_OK);
    factory->Release();
}

TEST_F(ComServerTest, LoadingTheLibraryTurnsOffThreadNotifications) {
    sim::ProcessScope scope(host(false));
    sim::LoadedModules& loaded = host(false).user().modules();
    sim::ModuleFile file;
    ASSERT_EQ(loaded.load(machine().modules(), false, Library(false), false, &file), 0u);
    // Nothing but the load has run so far, so the library turned the notifications off while it
    // was being loaded.
    EXPECT_TRUE(loaded.threadCallsDisabled(Library(false)));
    loaded.unload(Library(false));
    EXPECT_FALSE(loaded.isLoaded(Library(false)));
}

// The identifier exists as text for the registry and as a binary value for the class object. If
// the two differed, the registration would name a class that the library refuses to create.
TEST(RegistrationTextTest, TheWrittenClassIdentifierNamesTheDriverClass) {
    Guid parsed{};
    ASSERT_TRUE(ParseGuid(kDriverClassIdText, &parsed));
    EXPECT_TRUE(parsed == kDriverClassId);
}

TEST_F(ComServerTest, AHostCreatesTheDriverThroughTheRegistrationAndItsLibraryStaysWhileItLives) {
    for (bool is32Bit : {false, true}) {
        ASSERT_EQ(registerServer(is32Bit), S_OK);
        // The activation reads the registry as this process does, so each host finds the library
        // of its own bitness.
        sim::ProcessScope scope(host(is32Bit));
        void* driver = nullptr;
        ASSERT_EQ(CoCreateInstance(kDriverClassId, nullptr, CLSCTX_INPROC_SERVER, kDriverClassId, &driver), S_OK);
        ASSERT_NE(driver, nullptr);
        const ServerExports& exports = is32Bit ? v32::Exports() : v64::Exports();
        EXPECT_EQ(exports.canUnloadNow(), S_FALSE) << "the host holds the driver";
        // COM asks each loaded library whether it can go and frees those that agree. The driver is
        // still alive, so this call must leave the library in place.
        CoFreeUnusedLibraries();
        EXPECT_TRUE(host(is32Bit).user().modules().isLoaded(Library(is32Bit)));
        static_cast<IUnknown*>(driver)->Release();
        EXPECT_EQ(exports.canUnloadNow(), S_OK);
        // The same call now unloads the library, because the release above ended the only object.
        CoFreeUnusedLibraries();
        EXPECT_FALSE(host(is32Bit).user().modules().isLoaded(Library(is32Bit)));
        const std::vector<sim::ComActivation> activations = machine().modules().activations();
        ASSERT_FALSE(activations.empty());
        // The log belongs to the machine and still holds the 64-bit activation on the second pass,
        // so only the last entry is compared.
        EXPECT_EQ(activations.back().server, Library(is32Bit));
        EXPECT_EQ(activations.back().threadingModel, "Apartment");
    }
}

}  // namespace
}  // namespace quill::asio::v64
