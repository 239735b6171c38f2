// Management interface: the IDI_DRIVER descriptor in the directory, the
// synchronous requests, entity slots, reads, writes and executes through a
// management client, the element checks, combined answers, receive buffers
// and the value helpers. The interface runs on its soft DPC, so every
// exchange goes through the scheduler as on a machine.
#include "tests/sys/ovad_fixture.h"

#include "platform/ovad_mgmt_client.h"
#include "sys/wmp/wmp.h"

#include <cstring>
#include <string>
#include <vector>

using platform::MgmtClient;

namespace {

// The miniport that hosts the management interface: the frame's slot named
// as host, as the service connection places it.
constexpr uint32_t kHostSlot = kWmpMaxAdapters - 1;
void hostOn(NDIS_HANDLE mp) {
    wmpAdapters[kHostSlot].mpHandle = mp;
    ServiceAdapter.managementHost = mp ? int32_t(kHostSlot) : -1;
}

} // namespace

namespace {

// ---- a small tree --------------------------------------------------------------------------

struct Record {
    uint32_t logging;
    uint32_t readOnly;
    uint8_t flag;
    char label[16];
};
Record g_rec;
uint32_t g_version = 0x115;
char g_build[16] = "1.0-test";
uint32_t g_loggingChange = 1;
int g_executed = 0;
uint32_t g_aCount = 3;
bool g_aPresent[3] = {true, false, true};
uint32_t g_portCount = 2;
uint32_t g_portValue[2] = {10, 20};
uint32_t g_textCount = 4;
uint32_t g_index;
int g_lastDirMode = -1;
uint8_t g_struct[24];
uint8_t g_bytes[8];
std::string g_longText(100, 'x');

MifPointer val(void* p) {
    MifPointer m{};
    m.value = p;
    return m;
}
MifPointer tab(const MifVariable* t) {
    MifPointer m{};
    m.table = t;
    return m;
}
MifPointer cb(MifCallback c) {
    MifPointer m{};
    m.callback = c;
    return m;
}
MifParameter num(uint64_t v) {
    MifParameter p{};
    p.value = v;
    return p;
}
MifParameter cnt(const uint32_t* c) {
    MifParameter p{};
    p.count = c;
    return p;
}
MifVariable row(const char* name, uint8_t type, uint8_t attr, uint8_t opt, uint8_t size, MifPointer p,
                MifParameter param = num(0), uint32_t change = 0) {
    MifVariable r{};
    r.name = name;
    r.type = type;
    r.attributes = attr;
    r.options = opt;
    r.size = size;
    r.pointer = p;
    r.parameter = param;
    r.change = change;
    return r;
}

void* loggingCb(void* data, ManPathEntry* e, int mode, ManBlock* b) {
    switch (mode) {
    case MIF_READ:
        return man_ReadValue(b, &g_rec, uint32_t(e->parameter), e->row);
    case MIF_WRITE:
        man_WriteValue(b, data, &g_rec, uint32_t(e->parameter), e->row);
        return nullptr;
    case MIF_CHANGE_WORD:
        return &g_loggingChange;
    default:
        return nullptr;
    }
}

void* resetCb(void*, ManPathEntry*, int mode, ManBlock*) {
    if (mode == MIF_EXECUTE) ++g_executed;
    return nullptr;
}

// "A\A<n>\Index" shows the index of the enclosing level.
void* indexCb(void*, ManPathEntry* e, int mode, ManBlock*) {
    if (mode != MIF_READ) return nullptr;
    g_index = uint32_t(e[1].parameter);
    return &g_index;
}
const MifVariable kATable[] = {
    row("Index", MIF_UINT, 0, MIF_CALLBACK | MIF_LAST, 4, cb(indexCb)),
};
void* aDirCb(void*, ManPathEntry* e, int mode, ManBlock*) {
    if (mode == MIF_READ) return g_aPresent[e->parameter] ? const_cast<MifVariable*>(kATable) : nullptr;
    if (mode == MIF_DIRECTORY) return const_cast<MifVariable*>(kATable);
    return nullptr;
}

void* portCb(void*, ManPathEntry* e, int mode, ManBlock*) {
    return mode == MIF_READ ? &g_portValue[e->parameter] : nullptr;
}

void* textCb(void*, ManPathEntry*, int mode, ManBlock*) {
    return mode == MIF_READ ? const_cast<char*>(g_longText.c_str()) : nullptr;
}

const MifVariable kMode7Table[] = {
    row("Inner", MIF_UINT, 0, MIF_LAST, 4, val(&g_version)),
};
void* mode7Cb(void*, ManPathEntry*, int mode, ManBlock*) {
    g_lastDirMode = mode;
    return const_cast<MifVariable*>(kMode7Table);
}

const MifVariable kConfig[] = {
    row("Logging", MIF_HEX, MIF_WRITABLE, MIF_CALLBACK, 4, cb(loggingCb), num(offsetof(Record, logging))),
    row("Label", MIF_TEXT, MIF_WRITABLE, 0, 16, val(g_rec.label)),
    row("ReadOnly", MIF_UINT, 0, 0, 4, val(&g_rec.readOnly)),
    row("Flag", MIF_BOOL, MIF_WRITABLE, 0, 1, val(&g_rec.flag), num(0), 1),
    row("Struct", MIF_STRUCT, MIF_WRITABLE, 0, 24, val(g_struct)),
    row("Bytes", MIF_BYTES, MIF_WRITABLE, 0, 8, val(g_bytes)),
    row("Reset", MIF_FUNCTION, 0, MIF_CALLBACK, 0, cb(resetCb)),
    row("NoValue", MIF_UINT, MIF_WRITABLE, MIF_LAST, 4, val(nullptr)),
};

const MifVariable kBig[] = {
    row("T", MIF_TEXT, 0, MIF_CALLBACK | MIF_ARRAY_FROM0 | MIF_LAST, 110, cb(textCb), cnt(&g_textCount)),
};

// Eight nested directories "D": one more than a walk may enter.
extern const MifVariable kDeep[];
const MifVariable kDeep[] = {
    row("D", MIF_DIR, 0, 0, 0, tab(kDeep)),
    row("Leaf", MIF_UINT, 0, MIF_LAST, 4, val(&g_version)),
};

const MifVariable kRoot2[] = {
    row("Big", MIF_DIR, 0, 0, 0, tab(kBig)),
    row("Deep", MIF_DIR, 0, 0, 0, tab(kDeep)),
    row("Mode7", MIF_DIR, 0, MIF_CALLBACK | MIF_DIR_MODE7 | MIF_LAST, 0, cb(mode7Cb)),
};

const MifVariable kRoot[] = {
    row("MIF Version", MIF_HEX, 0, 0, 4, val(&g_version)),
    row("Build", MIF_TEXT, 0, 0, 16, val(g_build)),
    row("Config", MIF_DIR, 0, 0, 0, tab(kConfig)),
    row("A", MIF_DIR, 0, MIF_CALLBACK | MIF_ARRAY_FROM0, 0, cb(aDirCb), cnt(&g_aCount)),
    row("Port", MIF_UINT, 0, MIF_CALLBACK | MIF_ARRAY_FROM1, 4, cb(portCb), cnt(&g_portCount)),
    row("==============", MIF_SEPARATOR, 0, 0, 0, val(nullptr)),
    row("", MIF_CONTINUE, 0, 0, 0, tab(kRoot2)),
};

std::vector<std::string> paths(const std::vector<MgmtClient::Element>& els) {
    std::vector<std::string> out;
    for (auto& e : els)
        out.push_back(e.path);
    return out;
}

class DrvManTest : public ServicesTest {
  protected:
    void SetUp() override {
        ServicesTest::SetUp();
        std::memset(&g_rec, 0, sizeof g_rec);
        g_rec.logging = 0x40187;
        g_rec.readOnly = 5;
        std::strcpy(g_rec.label, "old");
        g_executed = 0;
        g_loggingChange = 1;
        g_textCount = 4;
        g_lastDirMode = -1;
        adapter_ = machine().createMiniportAdapter("\\Registry\\Machine\\Test\\Adapter0", nullptr);
        hostOn(adapter_);
        man_DriverTree = kRoot;
        ASSERT_EQ(sys_OvadConnect(), 1);
    }
    void TearDown() override {
        man_Stop();
        sys_OvadDisconnect();
        hostOn(nullptr);
        machine().destroyMiniportAdapter(adapter_);
        ServicesTest::TearDown();
    }
    // Starts the interface and gives back a client that found it.
    void start(MgmtClient& c) {
        ASSERT_EQ(man_Start(MAN_DRIVER_ID_TELBRIX), 0);
        ASSERT_TRUE(c.find("Telbrix"));
    }

    platform::MiniportAdapter* adapter_ = nullptr;
};

} // namespace

TEST_F(DrvManTest, StartRegistersTheDriverDescriptor) {
    ASSERT_EQ(man_Start(MAN_DRIVER_ID_TELBRIX), 0);
    EXPECT_EQ(man_Block.started, 1u);
    EXPECT_EQ(man_Block.driverId, 1002u);
    EXPECT_STREQ(man_Block.dpc.name, "kdrvmd");
    EXPECT_EQ(man_Block.dpc.timer.miniport, static_cast<NDIS_HANDLE>(adapter_));
    auto list = ovad_->entries();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].type, IDI_DRIVER);
    EXPECT_EQ(list[1].channels, 0);
    EXPECT_EQ(list[1].features, 128);
    EXPECT_EQ(reinterpret_cast<void*>(list[1].request), reinterpret_cast<void*>(man_Request));
    // The driver's own directory notification heard the new driver by name.
    EXPECT_TRUE(traced("sys_OvadNotifyCallback - New IDI_DRIVER adapter Telbrix with request=", 4));
    EXPECT_EQ(man_Start(MAN_DRIVER_ID_TELBRIX), -1);

    man_Stop();
    EXPECT_EQ(man_Block.started, 0u);
    EXPECT_EQ(ovad_->entries().size(), 1u);
    EXPECT_TRUE(traced("vesk_os_add_adapter_descriptor - remove req=(", 1));
    man_Stop(); // a second stop does nothing
    EXPECT_EQ(ovad_->requestCount(OVAD_DEREG), 1u);
}

TEST_F(DrvManTest, StartWithoutAHostingAdapterFails) {
    hostOn(nullptr);
    EXPECT_EQ(man_Start(MAN_DRIVER_ID_TELBRIX), -1);
    EXPECT_EQ(man_Block.started, 0u);
    EXPECT_EQ(man_Block.lock.flags & SYS_LOCK_INITIALIZED, 0u);
    EXPECT_EQ(ovad_->entries().size(), 1u);
}

TEST_F(DrvManTest, SynchronousRequestsAreAnsweredAtOnce) {
    MgmtClient c(machine());
    start(c);
    std::vector<uint8_t> b = c.syncRequest(IDI_SYNC_REQ_NAME);
    EXPECT_STREQ(reinterpret_cast<const char*>(b.data() + 2), "Telbrix");
    uint32_t v32;
    uint16_t v16;
    b = c.syncRequest(IDI_SYNC_REQ_SERIAL);
    std::memcpy(&v32, b.data() + 2, 4);
    EXPECT_EQ(v32, 202u);
    b = c.syncRequest(5);
    std::memcpy(&v16, b.data() + 2, 2);
    EXPECT_EQ(v16, 128u);
    b = c.syncRequest(IDI_SYNC_REQ_ADAPTER_NUMBERS);
    std::memcpy(&v32, b.data() + 2, 4);
    EXPECT_EQ(v32, 1002u);
    std::memcpy(&v32, b.data() + 6, 4);
    EXPECT_EQ(v32, 0u);
    std::memcpy(&v32, b.data() + 10, 4);
    EXPECT_EQ(v32, 0u);
    // Other codes are left unanswered.
    b = c.syncRequest(IDI_SYNC_REQ_CARD_TYPE);
    std::vector<uint8_t> untouched(80, 0);
    untouched[1] = IDI_SYNC_REQ_CARD_TYPE;
    EXPECT_EQ(b, untouched);
    // A name too long for the answer field is cut within it.
    std::string longName(40, 'L');
    man_DriverName = longName.c_str();
    b = c.syncRequest(IDI_SYNC_REQ_NAME);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data() + 2)),
              std::string(IDI_SYNC_NAME_MAX - 1, 'L'));
    EXPECT_EQ(b[2 + IDI_SYNC_NAME_MAX], 0);
}

TEST_F(DrvManTest, ClientAssignsReadsWritesExecutesAndRemoves) {
    MgmtClient c(machine());
    start(c);
    ASSERT_EQ(c.assign(), ASSIGN_OK);
    EXPECT_EQ(c.id(), 2);

    // The root listing: each row once, arrays per present index, the
    // continuation's rows in place.
    ASSERT_EQ(c.read(""), OK);
    ASSERT_EQ(c.indications().size(), 1u);
    EXPECT_EQ(c.indications()[0].code, MAN_INFO_IND);
    EXPECT_EQ(paths(c.elements()),
              (std::vector<std::string>{"MIF Version", "Build", "Config", "A0", "A2", "Port1", "Port2",
                                        "==============", "Big", "Deep", "Mode7"}));
    auto els = c.elements();
    EXPECT_EQ(els[0].type, MIF_HEX);
    EXPECT_EQ(els[0].number(), 0x115u);
    EXPECT_EQ(els[1].text(), "1.0-test");
    EXPECT_EQ(els[5].number(), 10u);
    EXPECT_EQ(els[6].number(), 20u);

    // One variable, through its callback, with its change word as status.
    ASSERT_EQ(c.read("Config\\Logging"), OK);
    els = c.elements();
    ASSERT_EQ(els.size(), 1u);
    EXPECT_EQ(els[0].path, "Config\\Logging");
    EXPECT_EQ(els[0].type, 0x83);
    EXPECT_EQ(els[0].attributes, MIF_WRITABLE);
    EXPECT_EQ(els[0].status, 1);
    EXPECT_EQ(els[0].size, 4);
    EXPECT_EQ(els[0].number(), 0x40187u);

    // Writes: a writable text, a number through its callback; a read-only
    // variable is refused.
    ASSERT_EQ(c.write("Config\\Label", {'n', 'e', 'w', 0}), OK);
    EXPECT_STREQ(g_rec.label, "new");
    ASSERT_EQ(c.write("Config\\Logging", {0x07, 0x13, 0xF3, 0x0F}), OK);
    EXPECT_EQ(g_rec.logging, 0x0FF31307u);
    EXPECT_EQ(c.write("Config\\ReadOnly", {1, 0, 0, 0}), WRONG_COMMAND);
    EXPECT_EQ(g_rec.readOnly, 5u);

    ASSERT_EQ(c.execute("Config\\Reset"), OK);
    EXPECT_EQ(g_executed, 1);

    ASSERT_EQ(c.remove(), OK);
    EXPECT_EQ(man_Block.slots[0].entity, nullptr);
    EXPECT_EQ(man_Block.slots[1].entity, nullptr);
}

TEST_F(DrvManTest, DirectoryListingsNameTheirRows) {
    MgmtClient c(machine());
    start(c);
    ASSERT_EQ(c.assign(), ASSIGN_OK);
    ASSERT_EQ(c.read("Config"), OK);
    EXPECT_EQ(
        paths(c.elements()),
        (std::vector<std::string>{"Config\\Logging", "Config\\Label", "Config\\ReadOnly", "Config\\Flag",
                                  "Config\\Struct", "Config\\Bytes", "Config\\Reset", "Config\\NoValue"}));
    auto els = c.elements();
    EXPECT_EQ(els[3].status, 1);                         // writable with a change word
    EXPECT_EQ(els[2].status, 0);                         // read-only
    EXPECT_EQ(els[4].value, std::vector<uint8_t>(8, 0)); // a structure shows 8 zero bytes
    EXPECT_TRUE(els[6].value.empty());                   // a function has no value

    // A variable below an array entry sees the entry's index.
    ASSERT_EQ(c.read("A2\\Index"), OK);
    ASSERT_EQ(c.elements().size(), 1u);
    EXPECT_EQ(c.elements()[0].number(), 2u);
    ASSERT_EQ(c.read("A2"), OK);
    EXPECT_EQ(paths(c.elements()), (std::vector<std::string>{"A2\\Index"}));
    // Absent entries and out-of-range indexes name nothing.
    struct Case {
        const char* path;
        int rc;
    };
    for (Case k :
         {Case{"A1", WRONG_COMMAND}, Case{"A3", WRONG_COMMAND}, Case{"Port0", WRONG_COMMAND},
          Case{"Port2", OK}, Case{"Port3", WRONG_COMMAND}, Case{"Config\\", WRONG_COMMAND},
          Case{"Nothing", WRONG_COMMAND}, Case{"Build\\X", WRONG_COMMAND}, Case{"A", WRONG_COMMAND}}) {
        SCOPED_TRACE(k.path);
        EXPECT_EQ(c.read(k.path), k.rc);
    }
    // A directory whose callback is entered with mode 7.
    ASSERT_EQ(c.read("Mode7"), OK);
    EXPECT_EQ(g_lastDirMode, MIF_DIRECTORY_ALT);
    EXPECT_EQ(paths(c.elements()), (std::vector<std::string>{"Mode7\\Inner"}));
    // Seven levels at most.
    EXPECT_EQ(c.read("Deep\\D\\D\\D\\D\\D\\Leaf"), OK);
    EXPECT_EQ(c.read("Deep\\D\\D\\D\\D\\D\\D\\Leaf"), WRONG_COMMAND);
}

TEST_F(DrvManTest, ThirdAssignIsRefusedByTheSoftDpc) {
    MgmtClient a(machine()), b(machine()), c(machine());
    start(a);
    ASSERT_TRUE(b.find());
    ASSERT_TRUE(c.find());
    ASSERT_EQ(a.assign(), ASSIGN_OK);
    ASSERT_EQ(b.assign(), ASSIGN_OK);
    EXPECT_EQ(a.id(), 2);
    EXPECT_EQ(b.id(), 3);
    EXPECT_EQ(c.assign(), MAN_ASSIGN_REFUSED);
    EXPECT_TRUE(traced("M-REQ all Id in use, assign failed", 3));
    // An entity that already carries an Id is told the resources are out.
    c.entity().Id = 0x05;
    EXPECT_EQ(c.send(MgmtClient::kRead, MgmtClient::element("Build")), OUT_OF_RESOURCES);
    // The assigned two still work.
    EXPECT_EQ(a.read("Build"), OK);
    EXPECT_EQ(b.read("Build"), OK);
}

TEST_F(DrvManTest, EveryAssignRefusedBeforeTheSoftDpcRunsIsAnswered) {
    MgmtClient a(machine()), b(machine()), c(machine()), d(machine()), f(machine());
    start(a);
    ASSERT_TRUE(b.find());
    ASSERT_TRUE(c.find());
    ASSERT_TRUE(d.find());
    ASSERT_TRUE(f.find());
    ASSERT_EQ(a.assign(), ASSIGN_OK);
    ASSERT_EQ(b.assign(), ASSIGN_OK);
    // Three more clients assign before the soft DPC runs; one of them sends
    // its assign twice. Each is answered, once.
    for (MgmtClient* x : {&c, &d, &f})
        x->entity().Id = 0xE0;
    c.post(MgmtClient::kAssign, {});
    d.post(MgmtClient::kAssign, {});
    f.post(MgmtClient::kAssign, {});
    d.post(MgmtClient::kAssign, {});
    EXPECT_EQ(c.waitRc(), MAN_ASSIGN_REFUSED);
    EXPECT_EQ(d.waitRc(), MAN_ASSIGN_REFUSED);
    EXPECT_EQ(f.waitRc(), MAN_ASSIGN_REFUSED);
    platform::Scheduler::instance().runFor(10);
    EXPECT_EQ(c.callbacks(), 1u);
    EXPECT_EQ(d.callbacks(), 1u);
    EXPECT_EQ(f.callbacks(), 1u);
    EXPECT_EQ(a.read("Build"), OK);
}

TEST_F(DrvManTest, NewIdIsNeverALiveOne) {
    MgmtClient a(machine()), b(machine()), c(machine());
    start(a);
    ASSERT_TRUE(b.find());
    ASSERT_TRUE(c.find());
    // Remove and re-assign alone: the same Id again.
    ASSERT_EQ(a.assign(), ASSIGN_OK);
    EXPECT_EQ(a.id(), 2);
    ASSERT_EQ(a.remove(), OK);
    ASSERT_EQ(a.assign(), ASSIGN_OK);
    EXPECT_EQ(a.id(), 2);
    // Two live entities; the older goes and a new one comes: it must not get
    // the Id of the one still assigned.
    ASSERT_EQ(b.assign(), ASSIGN_OK);
    EXPECT_EQ(b.id(), 3);
    ASSERT_EQ(a.remove(), OK);
    ASSERT_EQ(c.assign(), ASSIGN_OK);
    EXPECT_NE(c.id(), b.id());
    EXPECT_EQ(c.id(), 2);
}

TEST_F(DrvManTest, IllegalAssignsAndSecondRequests) {
    MgmtClient a(machine()), s(machine()), n(machine());
    start(a);
    ASSERT_TRUE(s.find());
    ASSERT_TRUE(n.find());
    // A signalling assign is dropped without an answer.
    s.entity().Id = IDI_TYPE_SIG;
    s.post(MgmtClient::kAssign, {});
    EXPECT_TRUE(traced("M-REQ: ignore illegal sig request", 2));
    EXPECT_EQ(s.waitRc(), -1);
    EXPECT_EQ(man_Block.slots[0].entity, nullptr);
    EXPECT_EQ(man_Block.slots[1].entity, nullptr);
    // A network-layer type is refused.
    EXPECT_EQ(n.assign(false, IDI_TYPE_NET), MAN_ASSIGN_REFUSED);
    EXPECT_TRUE(traced("M-ASSIGN failed Id:20, Req:01", 3));
    EXPECT_EQ(man_Block.slots[1].entity, nullptr);

    // A second request while the first is pending is dropped; one answer.
    ASSERT_EQ(a.assign(), ASSIGN_OK);
    uint32_t before = a.callbacks();
    a.post(MgmtClient::kExecute, MgmtClient::element("Config\\Reset"));
    a.post(MgmtClient::kExecute, MgmtClient::element("Config\\Reset"));
    EXPECT_TRUE(traced("M-REQ: ignore request e:", 2));
    EXPECT_EQ(a.waitRc(), OK);
    platform::Scheduler::instance().runFor(10);
    EXPECT_EQ(g_executed, 1);
    EXPECT_EQ(a.callbacks(), before + 1);
    // Unknown request codes are answered WRONG_COMMAND.
    EXPECT_EQ(a.send(9, {}), WRONG_COMMAND);
}

// A removal without answer (UREMOVE) frees the slot at once and is never
// answered, also when it overtakes a request still pending: its user may
// free the entity when the request function returns. Both slots are free
// again for two new clients.
TEST_F(DrvManTest, RemovalWithoutAnswerFreesTheSlot) {
    MgmtClient a(machine()), b(machine()), c(machine()), d(machine());
    start(a);
    for (MgmtClient* m : {&b, &c, &d})
        ASSERT_TRUE(m->find());
    ASSERT_EQ(a.assign(), ASSIGN_OK);
    ASSERT_EQ(b.assign(), ASSIGN_OK);
    uint32_t beforeA = a.callbacks(), beforeB = b.callbacks();
    a.uremove();
    b.post(MgmtClient::kRead, MgmtClient::element("MIF Version"));
    b.uremove();
    platform::Scheduler::instance().runFor(10);
    EXPECT_EQ(a.callbacks(), beforeA);
    EXPECT_EQ(b.callbacks(), beforeB);
    EXPECT_EQ(man_Block.slots[0].entity, nullptr);
    EXPECT_EQ(man_Block.slots[1].entity, nullptr);
    EXPECT_EQ(man_Block.idCounter, 0);
    // An assign not yet answered counted no Id.
    c.post(MgmtClient::kAssign, {});
    c.uremove();
    platform::Scheduler::instance().runFor(10);
    EXPECT_EQ(man_Block.idCounter, 0);
    EXPECT_EQ(c.assign(), ASSIGN_OK);
    EXPECT_EQ(d.assign(), ASSIGN_OK);
    EXPECT_EQ(c.read("MIF Version"), OK);
    EXPECT_EQ(d.remove(), OK);
}

TEST_F(DrvManTest, MalformedElementsAreRefused) {
    MgmtClient c(machine());
    start(c);
    ASSERT_EQ(c.assign(), ASSIGN_OK);
    auto el = [](uint8_t L, uint8_t vs, uint8_t ps, size_t body) {
        std::vector<uint8_t> e = {0x7F, L, 0x80, 0, 0, 0, vs, ps};
        e.resize(8 + body, 'B');
        return e;
    };
    struct Case {
        const char* what;
        std::vector<uint8_t> data;
    };
    std::vector<uint8_t> preceded = {0x96, 0x04, 0x02, 0x88, 0x90};
    auto good = MgmtClient::element("Build");
    preceded.insert(preceded.end(), good.begin(), good.end());
    const Case bad[] = {
        {"L below 6", el(5, 0, 0, 0)},
        {"L of 128", el(128, 0, 122, 122)},
        {"L disagrees with the lengths", el(12, 1, 4, 6)},
        {"value of 122 bytes", el(128, 122, 0, 122)},
        {"element cut short", el(20, 0, 14, 5)},
        {"no management element", {0x04, 0x02, 0x88, 0x90}},
        {"escape without the management code", {0x7F, 0x06, 0x81, 0, 0, 0, 0, 0}},
        {"no data", {}},
    };
    for (const Case& k : bad) {
        SCOPED_TRACE(k.what);
        clearRecords();
        EXPECT_EQ(c.send(MgmtClient::kRead, k.data), WRONG_COMMAND);
        EXPECT_TRUE(traced("MIF: got illegal info element(", 3));
        EXPECT_TRUE(c.indications().empty());
    }
    EXPECT_TRUE(traced("PS=0x81,VS=0x7a)!"));
    // Other elements before the management element are passed over.
    EXPECT_EQ(c.send(MgmtClient::kRead, preceded), OK);
    EXPECT_EQ(c.elements().size(), 1u);
    // Data beyond 270 bytes is cut and traced; the element inside still counts.
    std::vector<uint8_t> padded = MgmtClient::element("Build");
    padded.resize(300, 0x88);
    EXPECT_EQ(c.send(MgmtClient::kRead, padded), OK);
    EXPECT_TRUE(traced("descriptor too long drv_man.cpp at", 3));
}

TEST_F(DrvManTest, WriteLengthsByType) {
    MgmtClient c(machine());
    start(c);
    ASSERT_EQ(c.assign(), ASSIGN_OK);
    struct Case {
        const char* path;
        std::vector<uint8_t> value;
        int rc;
    };
    std::vector<uint8_t> longText(16, 'a');
    longText.push_back(0);
    std::vector<uint8_t> st(24, 0);
    st[4] = 16; // 16 + 8 = 24 bytes fit
    std::vector<uint8_t> bigSt(8, 0);
    bigSt[4] = 17;
    const Case cases[] = {
        {"Config\\Label", {'f', 'i', 't', 0}, OK},
        {"Config\\Label", longText, WRONG_COMMAND}, // 17 bytes into 16
        {"Config\\Flag", {1}, OK},
        {"Config\\Struct", st, OK},
        {"Config\\Struct", bigSt, WRONG_COMMAND},
        {"Config\\Bytes", {7, 1, 2, 3, 4, 5, 6, 7}, OK},
        {"Config\\Bytes", {8, 1, 2, 3, 4, 5, 6, 7, 8}, WRONG_COMMAND},
        {"Config\\NoValue", {1, 2, 3, 4}, WRONG_COMMAND},
        {"Config\\Missing", {1}, WRONG_COMMAND},
        {"", {1}, WRONG_COMMAND},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.path);
        EXPECT_EQ(c.write(k.path, k.value), k.rc);
    }
    EXPECT_STREQ(g_rec.label, "fit");
    EXPECT_EQ(g_rec.flag, 1);
    EXPECT_EQ(g_bytes[0], 7);
    EXPECT_EQ(g_bytes[7], 7);
    // Executing anything but a function row is refused.
    EXPECT_EQ(c.execute("Config\\Label"), WRONG_COMMAND);
    EXPECT_EQ(c.execute("Config\\Gone"), WRONG_COMMAND);
    EXPECT_EQ(g_executed, 0);
}

// A callback that does not take the value of a write refuses it: the client
// hears WRONG_COMMAND and the pointer the callback gave back gets no copy.
uint32_t g_checked;
void* checkedCb(void* data, ManPathEntry*, int mode, ManBlock* b) {
    if (mode == MIF_READ) return &g_checked;
    if (mode != MIF_WRITE) return nullptr;
    uint32_t v;
    std::memcpy(&v, data, sizeof v);
    if (v > 10) man_RefuseWrite(b);
    return &g_checked;
}
const MifVariable kCheckedRoot[] = {
    row("Checked", MIF_UINT, MIF_WRITABLE, MIF_CALLBACK | MIF_LAST, 4, cb(checkedCb)),
};

TEST_F(DrvManTest, WriteRefusedByItsCallback) {
    man_DriverTree = kCheckedRoot;
    g_checked = 1;
    MgmtClient c(machine());
    start(c);
    ASSERT_EQ(c.assign(), ASSIGN_OK);
    EXPECT_EQ(c.write("Checked", {11, 0, 0, 0}), WRONG_COMMAND);
    EXPECT_EQ(g_checked, 1u);
    EXPECT_EQ(c.write("Checked", {7, 0, 0, 0}), OK);
    EXPECT_EQ(g_checked, 7u);
    // A refusal holds for its own request only.
    EXPECT_EQ(c.write("Checked", {12, 0, 0, 0}), WRONG_COMMAND);
    EXPECT_EQ(c.write("Checked", {9, 0, 0, 0}), OK);
    EXPECT_EQ(g_checked, 9u);
}

TEST_F(DrvManTest, CombinedAnswersCountTheirBuffers) {
    MgmtClient c(machine());
    start(c);
    ASSERT_EQ(c.assign(true), ASSIGN_OK);
    EXPECT_EQ(man_Block.slots[1].combined, 1u);
    c.offerReceiveBuffers(1, 2200);
    // About 17 elements of 118 bytes fill one buffer.
    g_textCount = 40;
    ASSERT_EQ(c.read("Big"), OK);
    auto inds = c.indications();
    ASSERT_EQ(inds.size(), 4u); // "ind_count" and three buffers
    auto first = MgmtClient::parse(inds[0].data);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].path, "ind_count");
    EXPECT_EQ(first[0].type, MIF_UINT);
    EXPECT_EQ(first[0].attributes, 4);
    EXPECT_EQ(first[0].size, 1);
    EXPECT_EQ(first[0].number(), 3u);
    size_t n = 0;
    for (size_t i = 1; i < inds.size(); ++i) {
        n += MgmtClient::parse(inds[i].data).size();
        EXPECT_EQ(inds[i].data.size(), inds[i].length);
        EXPECT_EQ(inds[i].data.back(), 0); // each buffer ends with a 0 byte
    }
    EXPECT_EQ(n, 40u);
    auto els = c.elements();
    EXPECT_EQ(els[1].path, "Big\\T0");
    EXPECT_EQ(els[1].text(), g_longText);

    // Beyond eight buffers elements are dropped with a trace.
    g_textCount = 200;
    ASSERT_EQ(c.read("Big"), OK);
    EXPECT_EQ(c.indications().size(), 9u);
    EXPECT_EQ(MgmtClient::parse(c.indications()[0].data)[0].number(), 8u);
    EXPECT_TRUE(traced("I.E. ignored due to buffer overflow", 2));
}

TEST_F(DrvManTest, WithoutCombinedAnswersOneBufferIsSent) {
    MgmtClient c(machine());
    start(c);
    ASSERT_EQ(c.assign(), ASSIGN_OK);
    g_textCount = 40;
    // The look-ahead holds only 270 bytes of the buffer: take it into
    // receive buffers, each filled only as far as it reaches.
    c.offerReceiveBuffers(2, 1000);
    ASSERT_EQ(c.read("Big"), OK);
    ASSERT_EQ(c.indications().size(), 1u);
    const auto& ind = c.indications()[0];
    EXPECT_GT(ind.length, 2000);
    EXPECT_EQ(ind.lookAheadState, IDI_RSTATE_MORE);
    EXPECT_TRUE(ind.copied);
    EXPECT_EQ(ind.data.size(), 2000u); // two buffers of 1000 bytes, no more
    EXPECT_TRUE(traced("I.E. ignored due to buffer overflow", 2));
    EXPECT_TRUE(traced("M-IND: receive buffers of e:", 3));
}

TEST_F(DrvManTest, ShortAnswersFitTheLookAhead) {
    MgmtClient c(machine());
    start(c);
    ASSERT_EQ(c.assign(), ASSIGN_OK);
    ASSERT_EQ(c.read("Build"), OK);
    ASSERT_EQ(c.indications().size(), 1u);
    EXPECT_EQ(c.indications()[0].lookAheadState, IDI_RSTATE_COMPLETE);
    EXPECT_FALSE(c.indications()[0].copied);
    // A client that is not ready loses the indication; the request still ends OK.
    c.answerRnr(1);
    c.offerReceiveBuffers(1, 500);
    ASSERT_EQ(c.read("Build"), OK);
    ASSERT_EQ(c.indications().size(), 1u);
    EXPECT_FALSE(c.indications()[0].copied);
}

TEST_F(DrvManTest, ReadAndWriteValueByType) {
    struct Case {
        uint8_t type;
        uint8_t size;
        uint32_t stored;
        bool readable;
        uint32_t read;
    };
    const Case cases[] = {
        {MIF_INT, 1, 0xFFFFFF80u, true, 0x80},
        {MIF_UINT, 2, 0x12345678u, true, 0x5678},
        {MIF_HEX, 4, 0x12345678u, true, 0x12345678u},
        {MIF_BITS, 3, 0x00ABCDEFu, true, 0xABCDEF},
        {MIF_BOOL, 4, 0x100u, true, 1},
        {MIF_BOOL, 2, 0u, true, 0},
        {MIF_BOOL, 3, 1u, false, 0},
        {MIF_HEX, 5, 1u, false, 0},
        {MIF_TEXT, 4, 1u, false, 0},
        {MIF_DIR, 0, 1u, false, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(int(k.type) * 100 + k.size);
        MifVariable r = row("V", k.type, MIF_WRITABLE, 0, k.size, val(nullptr));
        uint8_t rec[16] = {};
        std::memcpy(rec + 4, &k.stored, 4);
        void* p = man_ReadValue(&man_Block, rec, 4, &r);
        EXPECT_EQ(p != nullptr, k.readable);
        if (p) {
            EXPECT_EQ(p, static_cast<void*>(&man_Block.scratch));
            EXPECT_EQ(man_Block.scratch, k.read);
        }
        uint8_t out[16];
        std::memset(out, 0xEE, sizeof out);
        uint32_t value = 0x0A0B0C0D;
        man_WriteValue(&man_Block, &value, out, 4, &r);
        size_t written = 0;
        if (k.type == MIF_INT || k.type == MIF_UINT || k.type == MIF_HEX || k.type == MIF_BITS)
            written = k.size <= 4 ? k.size : 0;
        if (k.type == MIF_BOOL && (k.size == 1 || k.size == 2 || k.size == 4)) written = k.size;
        for (size_t i = 0; i < sizeof out; ++i) {
            bool inside = i >= 4 && i < 4 + written;
            EXPECT_EQ(out[i], inside ? reinterpret_cast<uint8_t*>(&value)[i - 4] : 0xEE) << i;
        }
    }
    EXPECT_TRUE(traced("Read of type 01 not supported", 2));
}

// The whole path in one run: the directory with its KAdapter and one adapter,
// the library's table through request 16 with typed reads, the short table's
// refusals, and the management interface served to a client.
TEST_F(DrvManTest, DirectoryLibraryAndManagementTogether) {
    // The fixture connected to a directory that lists only its KAdapter;
    // start over with an adapter listed as well.
    sys_OvadDisconnect();
    auto adapterFn = [](ENTITY*) {};
    platform::OvadEntry adapter{};
    adapter.type = 2;
    adapter.channels = 2;
    adapter.features = 0x10;
    adapter.request = reinterpret_cast<platform::OvadRequestFn>(+adapterFn);
    ASSERT_TRUE(ovad_->addEntry(adapter));
    ASSERT_EQ(ovad_->entries().size(), 2u);
    ASSERT_EQ(sys_OvadConnect(), 1);
    EXPECT_EQ(ovad_->notificationRegistrations(), 1u);

    auto* inst = lib_->addInstance(CFGLIB_OWNER_DRIVER_INSTANCE, 1);
    lib_->setNumber(inst, "NoAnswerTimeout", 30);
    lib_->setText(inst, "Label", "ISDN line 1");
    ASSERT_EQ(sys_CfglibConnect(nullptr, nullptr, 0), nullptr);
    ASSERT_NE(sys_Cfglib.access, nullptr);
    uint32_t timeout = 0, len = 4;
    EXPECT_EQ(sys_CfglibReadCfgVar(5, 1, nullptr, "NoAnswerTimeout", 2, &timeout, &len), 0);
    EXPECT_EQ(timeout, 30u);
    char label[32];
    len = sizeof label;
    EXPECT_EQ(sys_CfglibReadCfgVar(5, 1, nullptr, "Label", 4, label, &len), 0);
    EXPECT_STREQ(label, "ISDN line 1");
    EXPECT_EQ(sys_CfglibDisconnect(nullptr), 0);

    // An older library: the entries below 184 still work.
    lib_->setShortTable(184);
    ASSERT_EQ(sys_CfglibConnect(nullptr, nullptr, 0), nullptr);
    uint32_t number = 0;
    const char* name = nullptr;
    EXPECT_EQ(sys_CfglibFindInstance(inst, &number, &name), -1);
    EXPECT_TRUE(traced("sys_CfglibFindInstance: 192 < 184", 2));
    len = 4;
    EXPECT_EQ(sys_CfglibReadCfgVar(5, 1, nullptr, "NoAnswerTimeout", 2, &timeout, &len), 0);
    EXPECT_EQ(sys_CfglibDisconnect(nullptr), 0);

    // The management interface on its descriptor.
    MgmtClient c(machine()), second(machine()), third(machine());
    start(c);
    ASSERT_TRUE(second.find("Telbrix"));
    ASSERT_TRUE(third.find("Telbrix"));
    ASSERT_EQ(c.assign(), ASSIGN_OK);
    ASSERT_EQ(c.read(""), OK);
    EXPECT_EQ(c.elements().front().path, "MIF Version");
    ASSERT_EQ(c.read("Config\\Logging"), OK);
    EXPECT_EQ(c.elements().at(0).number(), 0x40187u);
    EXPECT_EQ(c.write("Config\\Flag", {1}), OK);
    EXPECT_EQ(c.write("Config\\ReadOnly", {9, 0, 0, 0}), WRONG_COMMAND);
    EXPECT_EQ(c.execute("Config\\Reset"), OK);
    ASSERT_EQ(second.assign(), ASSIGN_OK);
    EXPECT_EQ(third.assign(), MAN_ASSIGN_REFUSED);
    EXPECT_EQ(c.remove(), OK);
    EXPECT_EQ(second.remove(), OK);
    EXPECT_EQ(g_rec.flag, 1);
    EXPECT_EQ(g_executed, 1);
    EXPECT_TRUE(ovad_->removeEntry(adapter.request));
}

// The lock and soft-ISR operations the interface runs on.
TEST_F(DrvManTest, LockAndSoftIsrOperations) {
    EXPECT_EQ(vesk_os_lock_init(nullptr, "man_req"), -1);
    vesk_os_lock_free(nullptr, "man_req"); // ignored
    SysLock lock{};
    EXPECT_EQ(vesk_os_lock_init(&lock, "man_req"), 0);
    EXPECT_EQ(lock.flags, SYS_LOCK_INITIALIZED);
    vesk_os_lock_enter(&lock, nullptr, "man_req");
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    EXPECT_NE(lock.flags & SYS_LOCK_ACQUIRED, 0u);
    vesk_os_lock_leave(&lock, nullptr, "man_req");
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    vesk_os_lock_free(&lock, "man_req");
    EXPECT_EQ(lock.flags & SYS_LOCK_INITIALIZED, 0u);

    struct Ran {
        int count = 0;
        void* context = nullptr;
    } ran;
    auto routine = [](VeskDpc*, void* ctx) {
        auto* r = static_cast<Ran*>(ctx);
        ++r->count;
        r->context = ctx;
    };
    // A record of another name has no adapter to run on here.
    VeskDpc other{};
    std::memcpy(other.name, "data_dp", 8);
    EXPECT_EQ(vesk_os_dpc_init(&other, routine, &ran), -1);
    EXPECT_EQ(vesk_os_dpc_cancel(&other), 0); // never set up
    // The management record runs on the hosting adapter's handle, keeps its
    // name, and runs once per schedule however often it was armed.
    VeskDpc dpc{};
    std::memcpy(dpc.name, "kdrvmd", 7);
    hostOn(nullptr);
    EXPECT_EQ(vesk_os_dpc_init(&dpc, routine, &ran), -1);
    hostOn(adapter_);
    ASSERT_EQ(vesk_os_dpc_init(&dpc, routine, &ran), 0);
    EXPECT_STREQ(dpc.name, "kdrvmd");
    EXPECT_EQ(dpc.timer.miniport, static_cast<NDIS_HANDLE>(adapter_));
    EXPECT_EQ(dpc.direct, 0u);
    EXPECT_EQ(vesk_os_schedule_soft_isr(&dpc), 1);
    EXPECT_EQ(vesk_os_schedule_soft_isr(&dpc), 1);
    platform::Scheduler::instance().runFor(1);
    EXPECT_EQ(ran.count, 1);
    EXPECT_EQ(ran.context, &ran);
    EXPECT_EQ(vesk_os_schedule_soft_isr(&dpc), 1);
    EXPECT_EQ(vesk_os_dpc_cancel(&dpc), 1);
    platform::Scheduler::instance().runFor(1);
    EXPECT_EQ(ran.count, 1);
    // A direct record is never armed.
    dpc.direct = 1;
    EXPECT_EQ(vesk_os_schedule_soft_isr(&dpc), 0);
    vesk_os_dpc_stop(&dpc);
}

// A client that still holds the request function after the interface was
// stopped (its removal crosses the directory's notice, or it removes its
// entity on that notice) is not served: no lock of the stopped interface is
// taken and no deferred call is armed on a miniport that may be gone.
TEST_F(DrvManTest, StoppedInterfaceServesNoRequest) {
    MgmtClient a(machine()), b(machine());
    start(a);
    ASSERT_TRUE(b.find());
    ASSERT_EQ(a.assign(), ASSIGN_OK);
    man_Stop();
    clearRecords();
    uint32_t before = a.callbacks();
    a.post(MgmtClient::kRemove, {});
    b.entity().Id = 0xE0;
    b.post(MgmtClient::kAssign, {});
    EXPECT_EQ(sys_TimerActive(&man_Block.dpc.timer), 0);
    EXPECT_FALSE(traced("structure not initialized"));
    EXPECT_TRUE(traced("M-REQ: management stopped", 3));
    EXPECT_EQ(a.waitRc(50), -1);
    EXPECT_EQ(b.waitRc(50), -1);
    EXPECT_EQ(a.callbacks(), before);
    // Synchronous requests are still answered from the entity block.
    EXPECT_EQ(b.syncRequest(IDI_SYNC_REQ_SERIAL)[IDI_SYNC_SERIAL_OFS], 202);
}
