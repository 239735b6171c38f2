// Configuration-library client: the table obtained through the directory's
// KAdapter, references, notifications, instance identity, typed reads, the
// adapter configuration block, the short-table refusals and the environment
// rows read from the library.
#include "tests/sys/ovad_fixture.h"

#include "sys/wmp/env.h"
#include "sys/wmp/slots.h"

#include <cstring>
#include <string>
#include <vector>

using platform::Cfglib;

namespace {

// Drives the sys_Cfglib client against a simulated library and checks return codes, destinations,
// trace lines and the library's own counters. CfglibTest fills the library with two driver
// instances and one adapter and connects the directory, while each test makes its own library
// connection. Notifications land as Heard entries in g_heard, and g_answer is what the callback
// returns to the library; set-up clears both. ParseCfglibTest adds slot identities and a
// connection, so that environment rows can be read through the same client.
struct Heard {
    void* context;
    bool hadRecord;
    CfglibNotify record;
    void* instance;
    std::string variable;
    int identity;
    uint32_t number;
    std::string name;
};
std::vector<Heard> g_heard;
// Returned by every notifyCallback call. A test sets it to a distinct value, such as -2, to see
// that the client carries the answer back to the library.
int32_t g_answer = 0;

// Takes both kinds of call: a variable change arrives with a notify record, a configured instance
// without one. Names are resolved and copied inside the call, because the reference to a removed
// variable is stale as soon as its notification is over.
int32_t notifyCallback(void* context, const void* notify, void* instance, void*) {
    Heard h{};
    h.context = context;
    h.hadRecord = notify != nullptr;
    if (notify) {
        std::memcpy(&h.record, notify, sizeof h.record);
        const char* n = nullptr;
        uint32_t len = 0;
        if (sys_CfglibFindVariable(h.record.variable, &n, &len)) h.variable.assign(n, len);
    }
    h.instance = instance;
    if (instance) {
        const char* n = nullptr;
        // The result doubles as the name's length: 4 for \"WAN1\", 0 for an instance known by
        // number, whose name pointer comes back null. The copy therefore goes by length and
        // doesn't rely on a terminator.
        h.identity = sys_CfglibFindInstance(instance, &h.number, &n);
        if (n) h.name.assign(n, size_t(h.identity));
    }
    g_heard.push_back(h);
    return g_answer;
}

class CfglibTest : public ServicesTest {
  protected:
    void SetUp() override {
        ServicesTest::SetUp();
        g_heard.clear();
        g_answer = 0;
        inst_ = lib_->addInstance(CFGLIB_OWNER_DRIVER_INSTANCE, 7);
        // The values are picked for the typed reads: Small needs two bytes and Wide all eight, so
        // narrower reads must fail. The enumeration test expects the variables in the order they
        // are added here, with Label and Raw last.
        lib_->setNumber(inst_, "Logging", 3);
        lib_->setNumber(inst_, "Small", 0x1234, 2, platform::kCfgTypeUnsigned);
        lib_->setNumber(inst_, "Wide", 0x1122334455667788ull, 8);
        lib_->setText(inst_, "Label", "hello");
        lib_->setBytes(inst_, "Raw", {1, 2, 3});
        // Carries number 0 and is told apart by its name. Its Logging is 4 where the numbered
        // instance has 3, so a read that picks the wrong instance shows in the value.
        named_ = lib_->addInstance(CFGLIB_OWNER_DRIVER_INSTANCE, 0, "WAN1");
        lib_->setNumber(named_, "Logging", 4);
        adapter_ = lib_->addInstance(CFGLIB_OWNER_ADAPTER, 2);
        // Must be in place before any library connect, since the client gets the library's table
        // through the directory.
        ASSERT_EQ(sys_OvadConnect(), 1);
    }
    void TearDown() override {
        // Gives back whatever references the test still holds. Each disconnect drops one and the
        // last clears access, which ends the loop; this happens while the directory is still
        // connected.
        while (sys_Cfglib.access)
            sys_CfglibDisconnect(nullptr);
        sys_OvadDisconnect();
        ServicesTest::TearDown();
    }
    // Connects without a callback, so it takes a reference but registers nothing. Success is
    // judged by the table pointer and not by the returned handle.
    void* connect() {
        void* h = sys_CfglibConnect(nullptr, nullptr, 0);
        EXPECT_NE(sys_Cfglib.access, nullptr);
        return h;
    }
    void* variable(Cfglib::Instance* inst, const char* name) { return lib_->variable(inst, name); }

    Cfglib::Instance* inst_ = nullptr;
    Cfglib::Instance* named_ = nullptr;
    Cfglib::Instance* adapter_ = nullptr;
};

} // namespace

TEST_F(CfglibTest, ConnectGetsTheTableThroughTheKAdapter) {
    int context = 0;
    void* h = sys_CfglibConnect(notifyCallback, &context, CFGLIB_OWNER_DRIVER_INSTANCE);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(static_cast<void*>(sys_Cfglib.access), static_cast<void*>(lib_->table()));
    EXPECT_EQ(sys_Cfglib.references, 1);
    EXPECT_EQ(sys_Cfglib.size, kCfglibAccessSize);
    EXPECT_EQ(lib_->tableHandedOut(), 1u);
    EXPECT_EQ(lib_->registrations(), 1u);
    EXPECT_EQ(ovad_->kadapterRequestCount(KADAPTER_GET_CFGLIB), 1u);
    EXPECT_TRUE(traced("sys_CfglibConnect: CfglibAccess=", 1));
    EXPECT_TRUE(traced("sys_CfglibConnect: notifyCallbackHandle=", 1));
    EXPECT_TRUE(traced("sys_CfglibConnect - References (1)", 1));
    EXPECT_FALSE(traced("Size mismatch"));

    // Disconnecting with the handle undoes both halves of the connect: the registration goes, and
    // as this was the only reference, the table is released and size falls back to 0.
    EXPECT_EQ(sys_CfglibDisconnect(h), 0);
    EXPECT_EQ(sys_Cfglib.access, nullptr);
    EXPECT_EQ(sys_Cfglib.size, 0u);
    EXPECT_EQ(lib_->registrations(), 0u);
    EXPECT_EQ(lib_->tableReleased(), 1u);
}

TEST_F(CfglibTest, TwoConnectsAndOneDisconnectKeepTheTable) {
    connect();
    connect();
    EXPECT_EQ(lib_->tableHandedOut(), 1u); // the second connect only counts
    EXPECT_EQ(sys_Cfglib.references, 2);
    // The count goes from 2 to 1 here, so the table must stay. Only the next disconnect reaches 0
    // and releases it, and a third is refused with -1 and not counted below zero.
    EXPECT_EQ(sys_CfglibDisconnect(nullptr), 0);
    EXPECT_NE(sys_Cfglib.access, nullptr);
    EXPECT_EQ(lib_->tableReleased(), 0u);
    EXPECT_EQ(sys_CfglibDisconnect(nullptr), 0);
    EXPECT_EQ(sys_Cfglib.access, nullptr);
    EXPECT_EQ(lib_->tableReleased(), 1u);
    EXPECT_TRUE(traced("sys_CfglibDisconnect - References (0)", 1));
    // Nothing is held any more.
    EXPECT_EQ(sys_CfglibDisconnect(nullptr), -1);
    EXPECT_TRUE(traced("sys_CfglibDisconnect - Cfglib access is missing!", 3));
}

TEST_F(CfglibTest, ConnectFailuresReturnNull) {
    // First failure path: the library exists but the directory refuses the request for its table.
    // The second, below, has no library at all. Both must leave the reference count at 0, as the
    // caller gets no handle to disconnect with.
    ovad_->failNextKAdapter(KADAPTER_GET_CFGLIB);
    EXPECT_EQ(sys_CfglibConnect(nullptr, nullptr, 0), nullptr);
    EXPECT_TRUE(traced("sys_CfglibConnect: KAdapter request failed!", 2));
    EXPECT_EQ(sys_Cfglib.references, 0);

    platform::uninstallCfglib(machine());
    // The pointer would otherwise name a library that is no longer installed.
    lib_ = nullptr;
    EXPECT_EQ(sys_CfglibConnect(notifyCallback, nullptr, 5), nullptr);
    EXPECT_TRUE(traced("sys_CfglibConnect: Cfglib access failed!", 2));
    EXPECT_EQ(sys_Cfglib.references, 0);
}

TEST_F(CfglibTest, RefusedRegistrationGivesItsReferenceBack) {
    // A table too short for the registration entry: the caller gets NULL and
    // never disconnects, so the reference must not stay behind.
    lib_->setShortTable(40);
    // The registration entry sits at offset 40 and a table of 40 bytes ends just there. The trace
    // shows the test that failed, offset < size: 40 < 40 is false, so an entry starting at the
    // very end is out of reach.
    EXPECT_EQ(sys_CfglibConnect(notifyCallback, nullptr, 5), nullptr);
    EXPECT_TRUE(traced("sys_CfglibConnect: 40 < 40", 2));
    EXPECT_EQ(sys_Cfglib.references, 0);
    EXPECT_EQ(sys_Cfglib.access, nullptr);
    EXPECT_EQ(lib_->tableReleased(), 1u);
}

TEST_F(CfglibTest, EveryEntryRefusesWithoutATable) {
    uint32_t v = 0, len = 4, n = 0;
    const char* s = nullptr;
    void* block = nullptr;
    EXPECT_EQ(sys_CfglibReadCfgVar(5, 7, nullptr, "Logging", 2, &v, &len), -1);
    EXPECT_EQ(sys_CfglibReadVar(variable(inst_, "Logging"), 2, &v, &len), -1);
    EXPECT_EQ(sys_CfglibReadInstanceCfgVar(inst_, "Logging", 2, &v, &len), -1);
    EXPECT_EQ(sys_CfglibFindInstance(inst_, &n, &s), -1);
    // The calls that answer with a pointer report failure as null, the others as -1. The untouched
    // v at the end shows that no value was written on any of these paths.
    EXPECT_EQ(sys_CfglibFindVariable(variable(inst_, "Logging"), &s, &n), nullptr);
    EXPECT_EQ(sys_CfglibEnumVar(5, 7, nullptr, nullptr, nullptr, 2, &v, &len), nullptr);
    EXPECT_EQ(sys_CfglibGetAdapterCfg(2, 2, nullptr, nullptr, &block, &n), -1);
    for (const char* fn :
         {"sys_CfglibReadCfgVar", "sys_CfglibReadVar", "sys_CfglibReadInstanceCfgVar",
          "sys_CfglibFindInstance", "sys_CfglibFindVariable", "sys_CfglibEnumVar", "sys_CfglibGetAdapterCfg"})
        EXPECT_TRUE(traced(std::string(fn) + " - Cfglib access is missing!", 3)) << fn;
    EXPECT_EQ(v, 0u);
}

TEST_F(CfglibTest, TypedReadsOfAnInstance) {
    connect();
    uint32_t v = 0, len = 4;
    // The type argument is 2 for a number, 3 for bytes and 4 for text. The length goes in as the
    // room at the destination and comes out as the size read, which is why len is set again before
    // the reads that follow.
    EXPECT_EQ(sys_CfglibReadCfgVar(5, 7, nullptr, "Logging", 2, &v, &len), 0);
    EXPECT_EQ(v, 3u);
    EXPECT_EQ(len, 4u);
    // The named instance is found by its name, not its number.
    len = 4;
    EXPECT_EQ(sys_CfglibReadCfgVar(5, 0, "WAN1", "Logging", 2, &v, &len), 0);
    EXPECT_EQ(v, 4u);
    // A text: as a byte string it is the wrong type, as a text it reads.
    char text[16] = {};
    len = sizeof text;
    EXPECT_EQ(sys_CfglibReadCfgVar(5, 7, nullptr, "Label", 3, text, &len), -3);
    len = sizeof text;
    EXPECT_EQ(sys_CfglibReadCfgVar(5, 7, nullptr, "Label", 4, text, &len), 0);
    EXPECT_STREQ(text, "hello");
    // Too small a destination is refused and left alone.
    char small[4] = {'x', 'x', 'x', 0};
    len = sizeof small;
    // \"hello\" has five characters and cannot fit in four bytes, so the answer is -2. That
    // differs from -3 for a wrong type and -1 for a variable that does not exist.
    EXPECT_EQ(sys_CfglibReadCfgVar(5, 7, nullptr, "Label", 4, small, &len), -2);
    EXPECT_STREQ(small, "xxx");
    len = 4;
    EXPECT_EQ(sys_CfglibReadCfgVar(5, 7, nullptr, "Missing", 2, &v, &len), -1);
    // Through an instance handle.
    len = 4;
    EXPECT_EQ(sys_CfglibReadInstanceCfgVar(inst_, "Logging", 2, &v, &len), 0);
    EXPECT_EQ(v, 3u);
    EXPECT_EQ(sys_CfglibReadInstanceCfgVar(nullptr, "Logging", 2, &v, &len), -1);
    EXPECT_TRUE(traced("sys_CfglibReadInstanceCfgVar - empty instance handle!", 3));
}

// The client turns type and length into one table entry: a type 2 read of 1, 2, 4 or 8 bytes goes
// to offset 104, 120, 136 or 144, while bytes and text have one entry each, 152 and 160.
TEST_F(CfglibTest, ReadVarChoosesTheEntryByTypeAndLength) {
    connect();
    struct Case {
        const char* var;
        int type;
        uint32_t length;
        int rc;
        size_t entry; // the entry that must have been called, 0: none
    };
    // A -2 means the value is too wide: 0x1234 does not fit one byte, nor Wide four. Length 3 and
    // type 5 are refused by the client itself, hence entry 0. Label read as a number also gives
    // -3, but there the answer comes from the library's entry 136.
    const Case cases[] = {
        {"Logging", 2, 4, 0, 136}, {"Logging", 2, 1, 0, 104}, {"Logging", 2, 2, 0, 120},
        {"Wide", 2, 8, 0, 144},    {"Wide", 2, 4, -2, 136},   {"Small", 0, 2, 0, 112},
        {"Small", 0, 4, 0, 128},   {"Small", 1, 1, -2, 96},   {"Raw", 3, 8, 0, 152},
        {"Label", 4, 8, 0, 160},   {"Logging", 2, 3, -4, 0},  {"Small", 0, 8, -4, 0},
        {"Logging", 5, 4, -3, 0},  {"Logging", -1, 4, -3, 0}, {"Label", 2, 4, -3, 136},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.var) + " type " + std::to_string(c.type) + " len " +
                     std::to_string(c.length));
        uint8_t dest[16] = {};
        uint32_t len = c.length;
        uint32_t before = c.entry ? lib_->entryCalls(c.entry) : 0;
        uint32_t total = 0;
        // Sums the nine read entries at offsets 96 to 160, eight bytes apart. For a case that
        // should be refused early, the sum must be the same after the call, whichever entry might
        // have been chosen by mistake.
        for (size_t off = 96; off <= 160; off += 8)
            total += lib_->entryCalls(off);
        EXPECT_EQ(sys_CfglibReadVar(variable(inst_, c.var), c.type, dest, &len), c.rc);
        if (c.entry) {
            // The return code alone does not tell who refused, as -3 can come from the client or
            // from the library. The counter proves that the expected entry was really called.
            EXPECT_EQ(lib_->entryCalls(c.entry), before + 1);
        } else {
            uint32_t after = 0;
            for (size_t off = 96; off <= 160; off += 8)
                after += lib_->entryCalls(off);
            EXPECT_EQ(after, total) << "the library must not be called";
        }
    }
    uint32_t v = 0, len = 4;
    ASSERT_EQ(sys_CfglibReadVar(variable(inst_, "Logging"), 2, &v, &len), 0);
    EXPECT_EQ(v, 3u);
    EXPECT_TRUE(traced("sys_CfglibReadVar - illegal value length 3", 3));
    EXPECT_TRUE(traced("sys_CfglibReadVar - unsupported Type (5)", 3));
}

TEST_F(CfglibTest, ShortTableIsUsedOnlyAsFarAsItReaches) {
    // The table ends at 184 of its full 216 bytes. Connecting still succeeds, with a trace of the
    // mismatch, and each call then checks whether the entries it needs lie below that end.
    lib_->setShortTable(184);
    connect();
    EXPECT_EQ(sys_Cfglib.size, 184u);
    EXPECT_TRUE(traced("sys_CfglibConnect - Size mismatch (184,216) incompatible interface", 3));

    uint32_t n = 0;
    const char* s = nullptr;
    EXPECT_EQ(sys_CfglibFindInstance(inst_, &n, &s), -1);
    EXPECT_TRUE(traced("sys_CfglibFindInstance: 192 < 184", 2));
    EXPECT_EQ(sys_CfglibFindVariable(variable(inst_, "Logging"), &s, &n), nullptr);
    EXPECT_TRUE(traced("sys_CfglibFindVariable: 200 < 184", 2));
    // Both lookups, at offsets 192 and 200, must be refused before the call, since reading those
    // entries would go past the end of the table.
    EXPECT_EQ(lib_->entryCalls(192) + lib_->entryCalls(200), 0u);

    // The entries below 184 work.
    uint32_t v = 0, len = 4;
    EXPECT_EQ(sys_CfglibReadCfgVar(5, 7, nullptr, "Logging", 2, &v, &len), 0);
    EXPECT_EQ(v, 3u);
    char text[16];
    len = sizeof text;
    EXPECT_EQ(sys_CfglibReadVar(variable(inst_, "Label"), 4, text, &len), 0);
    EXPECT_STREQ(text, "hello");

    // The block read needs entry 184 to give its handle back: refused before
    // any handle is taken.
    lib_->setBlock(adapter_, {9, 8, 7});
    void* block = nullptr;
    uint32_t size = 0;
    EXPECT_EQ(sys_CfglibGetAdapterCfg(2, 2, nullptr, nullptr, &block, &size), -4);
    EXPECT_TRUE(traced("sys_CfglibGetAdapterCfg: 184 < 184", 2));
    EXPECT_EQ(lib_->openInstanceHandles(), 0);
    EXPECT_EQ(block, nullptr);
}

TEST_F(CfglibTest, InstanceIdentityByNumberAndByName) {
    connect();
    uint32_t number = 99;
    const char* name = "x";
    // Both outputs start with values the answer must replace: 99 becomes 7, and the name becomes
    // null because this instance is known by number. A result of 0 is thus a success without a
    // name, and -1 the failure.
    EXPECT_EQ(sys_CfglibFindInstance(inst_, &number, &name), 0);
    EXPECT_EQ(number, 7u);
    EXPECT_EQ(name, nullptr);
    EXPECT_EQ(sys_CfglibFindInstance(named_, &number, &name), 4);
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(std::string(name, 4), "WAN1");
    // A handle the library does not know.
    int bogus = 0;
    EXPECT_EQ(sys_CfglibFindInstance(&bogus, &number, &name), -1);
    EXPECT_TRUE(traced("sys_CfglibFindInstance - vesk_cfg_lib_get_instance_ident_proc failed", 3));
}

TEST_F(CfglibTest, FindVariableAnswersItsNameOrTheError) {
    connect();
    const char* name = nullptr;
    uint32_t len = 0;
    void* ref = variable(inst_, "Label");
    const char* found = sys_CfglibFindVariable(ref, &name, &len);
    ASSERT_NE(found, nullptr);
    // The same pointer comes back as the result and through the output argument. The name is
    // compared with its length, so the test does not depend on a terminator.
    EXPECT_EQ(found, name);
    EXPECT_EQ(std::string(found, len), "Label");
    EXPECT_EQ(len, 5u);
    // A removed variable's reference is stale after its notification.
    lib_->removeVariable(inst_, "Label");
    EXPECT_EQ(sys_CfglibFindVariable(ref, &name, &len), nullptr);
    EXPECT_TRUE(traced("sys_CfglibFindVariable - Cfglib vaiable not found", 3));
    // A null reference is refused as an illegal parameter, with a different trace from the one for
    // a stale reference, although both return null.
    EXPECT_EQ(sys_CfglibFindVariable(nullptr, &name, &len), nullptr);
    EXPECT_TRUE(traced("sys_CfglibFindVariable - Cfglib illegal parameter", 3));
}

TEST_F(CfglibTest, EnumerationReadsEachVariable) {
    connect();
    std::vector<std::string> seen;
    void* prev = nullptr;
    // Each pass hands in the variable found last, starting from null, and ends when null comes
    // back. The bound of 10 is twice the five variables, so an enumeration that never moves on
    // fails the comparison below and does not hang.
    for (int guard = 0; guard < 10; ++guard) {
        uint32_t v = 0, len = 4;
        void* next = sys_CfglibEnumVar(5, 7, nullptr, prev, nullptr, 2, &v, &len);
        if (!next) break;
        const char* n = nullptr;
        uint32_t nl = 0;
        ASSERT_NE(sys_CfglibFindVariable(next, &n, &nl), nullptr);
        seen.push_back(std::string(n, nl) + "=" + std::to_string(len));
        prev = next;
    }
    // Numbers read as type 2 with length 4; the others fail their read but
    // are still handed back, with length 0.
    EXPECT_EQ(seen, (std::vector<std::string>{"Logging=4", "Small=0", "Wide=0", "Label=0", "Raw=0"}));
    // One trace for each variable except Logging: Small, Wide, Label and Raw all fail a four-byte
    // read as type 2. A failed read must not end the enumeration.
    EXPECT_EQ(countTraced("sys_CfglibEnumVar: ReadVar failed (", 3), 4);
    // A filter on the name.
    uint32_t v = 0, len = 4;
    void* only = sys_CfglibEnumVar(5, 7, nullptr, nullptr, "Wi", 2, &v, &len);
    // Wide does not fit the four bytes offered, yet its reference is returned, as in the loop
    // above. Going on from it with the same filter finds nothing more.
    EXPECT_EQ(only, variable(inst_, "Wide"));
    EXPECT_EQ(sys_CfglibEnumVar(5, 7, nullptr, only, "Wi", 2, &v, &len), nullptr);
}

TEST_F(CfglibTest, AdapterConfigurationBlockIsCopiedAndTheHandleReleased) {
    connect();
    void* block = nullptr;
    uint32_t size = 0;
    // Three different refusals come before the successful read: an owner type that has no such
    // block gives -4, an unknown adapter number gives -1, and a known adapter without a block
    // passes on the library's own -1.
    EXPECT_EQ(sys_CfglibGetAdapterCfg(5, 7, nullptr, nullptr, &block, &size), -4);
    EXPECT_TRUE(traced("sys_CfglibGetAdapterCfg - Not valid for owner (5)", 3));
    EXPECT_EQ(sys_CfglibGetAdapterCfg(2, 3, nullptr, nullptr, &block, &size), -1);
    EXPECT_TRUE(traced("sys_CfglibGetAdapterCfg - Can't get instance handle!", 3));

    // No block yet: the library's error is passed on, and the instance
    // handle still goes back.
    EXPECT_EQ(sys_CfglibGetAdapterCfg(2, 2, nullptr, nullptr, &block, &size), -1);
    EXPECT_TRUE(traced("sys_CfglibGetAdapterCfg - Can't get adapter configuration!(-1)", 3));
    EXPECT_EQ(lib_->openInstanceHandles(), 0);
    EXPECT_EQ(block, nullptr);

    std::vector<uint8_t> data(300);
    // Stepping by 7 gives neighbouring bytes different values, wrapping at 256: index 36 holds 252
    // and index 37 holds 3. A shifted or truncated copy would fail the comparison.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i * 7);
    lib_->setBlock(adapter_, data);
    ASSERT_EQ(sys_CfglibGetAdapterCfg(2, 2, nullptr, nullptr, &block, &size), 0);
    EXPECT_EQ(lib_->openInstanceHandles(), 0);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(size, 300u);
    EXPECT_EQ(std::memcmp(block, data.data(), data.size()), 0);
    // The block must be the caller's own copy and not the library's storage. The caller therefore
    // frees it with sys_FreeMem, which also sets the pointer to null.
    EXPECT_NE(block, static_cast<void*>(lib_->findInstance(2, 2, "")->block.data()));
    sys_FreeMem(&block, "test");
    EXPECT_EQ(block, nullptr);
}

TEST_F(CfglibTest, InstanceBlockThroughAHeldHandle) {
    connect();
    void* block = nullptr;
    uint32_t size = 0;
    EXPECT_EQ(sys_CfglibGetInstanceAdapterCfg(2, nullptr, nullptr, &block, &size), -1);
    EXPECT_TRUE(traced("sys_CfglibGetInstanceAdapterCfg - empty instance handle!", 3));
    // The owner is checked even though a valid handle is given: 5 is refused with -4, while 11 is
    // accepted below for the same instance.
    EXPECT_EQ(sys_CfglibGetInstanceAdapterCfg(5, adapter_, nullptr, &block, &size), -4);
    EXPECT_TRUE(traced("sys_CfglibGetInstanceAdapterCfg - Not valid for owner (5)", 3));
    lib_->setBlock(adapter_, {1, 2, 3, 4});
    ASSERT_EQ(sys_CfglibGetInstanceAdapterCfg(11, adapter_, nullptr, &block, &size), 0);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(static_cast<uint8_t*>(block)[3], 4);
    sys_FreeMem(&block, "test");
}

TEST_F(CfglibTest, NotificationsReachTheRegisteredCallback) {
    int context = 0;
    void* h = sys_CfglibConnect(notifyCallback, &context, CFGLIB_OWNER_DRIVER_INSTANCE);
    ASSERT_NE(h, nullptr);
    // Another owner type's registration hears nothing of driver instances.
    void* other = sys_CfglibConnect(notifyCallback, nullptr, CFGLIB_OWNER_ADAPTER);
    ASSERT_NE(other, nullptr);

    // The final true asks for a notification, which the set-up calls leave out. The result list
    // has one element for each callback called, so a size of 1 shows that the adapter registration
    // was passed over.
    auto results = lib_->setNumber(inst_, "Logging", 4, 4, platform::kCfgTypeNumber, true);
    ASSERT_EQ(results.size(), 1u);
    ASSERT_EQ(g_heard.size(), 1u);
    EXPECT_EQ(g_heard[0].context, &context);
    EXPECT_TRUE(g_heard[0].hadRecord);
    EXPECT_EQ(g_heard[0].record.kind, CFGLIB_NOTIFY_CHANGED);
    EXPECT_EQ(g_heard[0].record.identity, 0u);
    EXPECT_EQ(g_heard[0].record.number, 7u);
    EXPECT_EQ(g_heard[0].variable, "Logging");

    // From here the callback refuses, and the -2 must come back in the library's result for this
    // removal. The record names the instance as WAN1, where the change before gave number 7.
    g_answer = -2;
    results = lib_->removeVariable(named_, "Logging");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].result, -2);
    EXPECT_EQ(g_heard[1].record.kind, CFGLIB_NOTIFY_REMOVED);
    EXPECT_EQ(std::string(g_heard[1].record.name, g_heard[1].record.nameLength), "WAN1");
    EXPECT_EQ(g_heard[1].variable, "Logging"); // still readable during the call

    g_answer = 0;
    // Configuring an instance sends the instance handle and no record, so Heard is filled through
    // the other branch of the callback: identity 4 is the length of \"WAN1\".
    lib_->configureInstance(named_);
    ASSERT_EQ(g_heard.size(), 3u);
    EXPECT_FALSE(g_heard[2].hadRecord);
    EXPECT_EQ(g_heard[2].instance, static_cast<void*>(named_));
    EXPECT_EQ(g_heard[2].identity, 4);
    EXPECT_EQ(g_heard[2].name, "WAN1");

    EXPECT_EQ(sys_CfglibDisconnect(other), 0);
    EXPECT_EQ(sys_CfglibDisconnect(h), 0);
    EXPECT_EQ(lib_->registrations(), 0u);
    // The change asks for a notification again, but both registrations are gone, so the count
    // stays at 3.
    lib_->setNumber(inst_, "Logging", 5, 4, platform::kCfgTypeNumber, true);
    EXPECT_EQ(g_heard.size(), 3u);
}

// ---- environment rows from the library --------------------------------------------------

namespace {

class ParseCfglibTest : public CfglibTest {
  protected:
    void SetUp() override {
        CfglibTest::SetUp();
        // Ties the environment slots to library instances: slot 0 goes by number 7, slot 1 has
        // number 0 and goes by its name. The row reads below pass only the slot index.
        wmpAdapters[0].InstanceNo = 7;
        wmpAdapters[1].InstanceNo = 0;
        std::strcpy(wmpAdapters[1].InstanceName, "WAN1");
        lib_->setText(inst_, "InstallDir", "C:\\Telbrix\\Files");
        // A list of texts, each with its terminator, closed by one more zero: \"12\", \"3\" and
        // the end make six bytes.
        lib_->setBytes(inst_, "Numbers", {'1', '2', 0, '3', 0, 0});
        connect();
    }
};

} // namespace

TEST_F(ParseCfglibTest, NumbersTextsAndListsReadFromTheInstance) {
    uint32_t logging = 1;
    // Only the part after the backslash is looked up as a variable, so this row reads Logging. On
    // success the row's length field receives the size of the value.
    EnvEntry row{"VendorSpecific\\Logging", ENV_TYPE_ULONG, 0, &logging, 4, 0};
    EXPECT_EQ(sys_ParseCfglib(0, &row), 0);
    EXPECT_EQ(logging, 3u);
    EXPECT_EQ(row.length, 4u);
    // The named instance of slot 1.
    EXPECT_EQ(sys_ParseCfglib(1, &row), 0);
    EXPECT_EQ(logging, 4u);

    char dir[32];
    std::memset(dir, 'z', sizeof dir);
    EnvEntry text{"InstallDir", ENV_TYPE_STRING, 0, dir, sizeof dir, 0};
    EXPECT_EQ(sys_ParseCfglib(0, &text), 0);
    EXPECT_STREQ(dir, "C:\\Telbrix\\Files");
    // The 16 characters are counted without the terminator, which lands at index 16. Index 20
    // still holds the fill, so the rest of the 32-byte buffer was not cleared.
    EXPECT_EQ(text.length, 16u);
    EXPECT_EQ(dir[20], 'z'); // nothing written beyond the text

    uint8_t list[16] = {};
    EnvEntry multi{"Numbers", ENV_TYPE_MULTI_STRING, 0, list, sizeof list, 0};
    EXPECT_EQ(sys_ParseCfglib(0, &multi), 0);
    EXPECT_EQ(multi.length, 6u);
    // The zero is written as \\000 because an octal escape takes up to three digits; a shorter \\0
    // followed by 03 would be read as a single character.
    EXPECT_EQ(std::memcmp(list, "12\0003\0\0", 6), 0);
}

TEST_F(ParseCfglibTest, RefusalsLeaveTheDestination) {
    uint32_t keep = 0x55;
    // One refused row with the trace it must leave and that trace's class. The codes in the texts
    // are the client's results printed as unsigned: 0xffffffff is -1, 0xfffffffe is -2 and
    // 0xfffffffd is -3.
    struct Case {
        EnvEntry row;
        const char* trace;
        int classNo;
    };
    uint16_t shortDest = 7;
    char small[8] = "default";
    char list[8] = "a\0b\0";
    Case cases[] = {
        {{"VendorSpecific\\Missing", ENV_TYPE_ULONG, 0, &keep, 4, 0},
         "sys_ParseCfglib - read of (ULONG) 'VendorSpecific\\Missing'/'Missing' failed (0xffffffff)",
         25},
        {{"Logging", ENV_TYPE_ULONG, 0, &shortDest, 2, 0},
         "sys_ParseCfglib - maxLength 2 != sizeof(ULONG)",
         2},
        {{"Logging", 3, 0, &keep, 4, 0}, "sys_ParseCfglib - unsupported regType 0x3 !!", 3},
        {{"InstallDir", ENV_TYPE_STRING, 0, small, sizeof small, 0},
         "sys_ParseCfglib - read of (STRING) 'InstallDir'/'InstallDir' failed (0xfffffffe)",
         25},
        {{"Logging", ENV_TYPE_BINARY, 0, &keep, 4, 0},
         "sys_ParseCfglib - read of (Binary) 'Logging'/'Logging' failed (0xfffffffd)",
         25},
        {{"Logging", ENV_TYPE_MULTI_STRING, 0, list, sizeof list, 0},
         "sys_ParseCfglib - read of (MULTI_STRING) 'Logging'/'Logging' failed (0xfffffffd)",
         25},
        {{"Raw", ENV_TYPE_ULONG, 0, nullptr, 4, 0}, "sys_ParseCfglib - invalid var or addr ptr !!", 2},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.trace);
        // Whatever the inner code was, the caller sees -1. The destinations were preset so that
        // the checks after the loop can show that a refused row keeps its default.
        EXPECT_EQ(sys_ParseCfglib(0, &c.row), -1);
        EXPECT_TRUE(traced(c.trace, c.classNo));
    }
    EXPECT_EQ(keep, 0x55u);
    EXPECT_EQ(shortDest, 7);
    EXPECT_STREQ(small, "default");
    EXPECT_EQ(std::memcmp(list, "a\0b\0\0", 6), 0);
    EXPECT_EQ(sys_ParseCfglib(0, nullptr), -1);
}

TEST_F(ParseCfglibTest, WithoutTheLibraryNothingIsRead) {
    // Drops the reference taken in set-up. The slot and the row are still valid, so the refusal
    // can only come from the missing table, and logging keeps its preset 1.
    while (sys_Cfglib.access)
        sys_CfglibDisconnect(nullptr);
    uint32_t logging = 1;
    EnvEntry row{"VendorSpecific\\Logging", ENV_TYPE_ULONG, 0, &logging, 4, 0};
    EXPECT_EQ(sys_ParseCfglib(0, &row), -1);
    EXPECT_EQ(logging, 1u);
    EXPECT_TRUE(traced("sys_CfglibReadCfgVar - Cfglib access is missing!", 3));
}
