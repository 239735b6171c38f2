// The layer's management variables as the tree's walk reaches them: the
// adapter and line come from the enclosing "A" and "Line" elements, the field
// from the row's parameter.
#include "proxy/tapi_mif.h"
#include "proxy_fixture.h"

#include <cstring>

namespace {

MifVariable row(const char* name, uint8_t type, uint8_t size, MifCallback f, uint64_t offset,
                uint8_t attr = 0) {
    MifVariable v{};
    v.name = name;
    v.type = type;
    v.size = size;
    v.attributes = attr;
    v.options = MIF_CALLBACK;
    v.pointer.callback = f;
    v.parameter.value = offset;
    return v;
}

const MifVariable kState = row("State", MIF_DIR, 0, nullptr, 0);
const MifVariable kA = row("A", MIF_DIR, 0, nullptr, 0);
const MifVariable kLine = row("Line", MIF_DIR, 0, nullptr, 0);
ManBlock g_block;

} // namespace

class MifTest : public ProxyTest {
  protected:
    // entry[0] the variable, then Line (when given), A and the root table's row.
    ManPathEntry* path(const MifVariable* var, int64_t adapter, int64_t line) {
        std::memset(entries_, 0, sizeof entries_);
        int i = 0;
        entries_[i].row = var;
        entries_[i++].parameter = var->parameter.value;
        if (line >= 0) {
            entries_[i].row = &kLine;
            entries_[i++].parameter = uint64_t(line);
        }
        entries_[i].row = &kA;
        entries_[i++].parameter = uint64_t(adapter);
        entries_[i].row = &kState;
        return entries_;
    }
    ManPathEntry entries_[kManMaxLevels];
};

TEST_F(MifTest, LineVariablesOfTheNamedLine) {
    openWithSaps();
    link(1)->NumTxQueued = 3;
    MifVariable v = row("TAPI CallState", MIF_HEX, 4, tapiMifLineVar, offsetof(TapiLink, CallState));
    auto* p = static_cast<uint32_t*>(tapiMifLineVar(nullptr, path(&v, kSlot, 1), MIF_READ, &g_block));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(*p, LINECALLSTATE_IDLE);
    // The TAPI link table: a text answers its address, a number its value.
    const MifVariable* t = tapiMifLinkTable;
    EXPECT_STREQ(static_cast<char*>(tapiMifLineVar(nullptr, path(&t[0], kSlot, 1), MIF_READ, &g_block)),
                 "ISDN1-1-3");
    auto* q = static_cast<uint32_t*>(tapiMifLineVar(nullptr, path(&t[8], kSlot, 1), MIF_READ, &g_block));
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(*q, 3u);
    // "ReserveLine" is writable, "lineNo" is not.
    int32_t value = 0;
    EXPECT_NE(tapiMifLineVar(&value, path(&t[10], kSlot, 1), MIF_WRITE, &g_block), nullptr);
    EXPECT_EQ(link(1)->ReserveLine, 0);
    uint16_t lineNo = 9;
    EXPECT_EQ(tapiMifLineVar(&lineNo, path(&t[1], kSlot, 1), MIF_WRITE, &g_block), nullptr);
    EXPECT_EQ(link(1)->lineNo, 1);
    // No such line or adapter: the element is absent.
    EXPECT_EQ(tapiMifLineVar(nullptr, path(&v, kSlot, 2), MIF_READ, &g_block), nullptr);
    EXPECT_EQ(tapiMifLineVar(nullptr, path(&v, 4, 0), MIF_READ, &g_block), nullptr);
    EXPECT_EQ(tapiMifLineVar(nullptr, path(&v, 40, 0), MIF_READ, &g_block), nullptr);
}

TEST_F(MifTest, WritingDisabledServicesRestartsListening) {
    openWithSaps();
    MifVariable v = row("DisabledServicesMask", MIF_HEX, 4, tapiMifServicesVar,
                        offsetof(TapiAdapter, DisabledServicesMask), MIF_WRITABLE);
    uint32_t mask = 0x40;
    size_t listens = lower().callsOf(Entry::Listen).size();
    EXPECT_NE(tapiMifServicesVar(&mask, path(&v, kSlot, -1), MIF_WRITE, &g_block), nullptr);
    EXPECT_EQ(adapter_->DisabledServicesMask, 0x40u);
    EXPECT_EQ(adapter_->serviceMask, 0x7FC7Eu);
    EXPECT_EQ(lower().callsOf(Entry::Listen).size(), listens + 4);
    auto* p = static_cast<uint32_t*>(tapiMifServicesVar(nullptr, path(&v, kSlot, -1), MIF_READ, &g_block));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(*p, 0x40u);
    // Adapter statistics and the network address.
    adapter_->stats.TotalPacketsRxOK = 12;
    MifVariable s = row("TotalPacketsRxOK", MIF_UINT, 4, tapiMifAdapterVar,
                        offsetof(TapiAdapter, stats.TotalPacketsRxOK));
    auto* n = static_cast<uint32_t*>(tapiMifAdapterVar(nullptr, path(&s, kSlot, -1), MIF_READ, &g_block));
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(*n, 12u);
    MifVariable w = row("WanAddress", MIF_BYTES, 6, tapiMifAdapterVar, offsetof(TapiAdapter, WanAddress));
    EXPECT_EQ(tapiMifAdapterVar(nullptr, path(&w, kSlot, -1), MIF_READ, &g_block), adapter_->WanAddress);
    // A field beyond the record is refused.
    MifVariable bad = row("x", MIF_UINT, 4, tapiMifAdapterVar, sizeof(TapiAdapter));
    EXPECT_EQ(tapiMifAdapterVar(nullptr, path(&bad, kSlot, -1), MIF_READ, &g_block), nullptr);
}
