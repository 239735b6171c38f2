// Indication decoder: the lines it traces for elements that only inform
// (progress, signal, user-user information, number type and plan, modem
// type of a bearer capability).
#include "ial/ial_decode.h"
#include "ial/idi_binding.h"
#include "platform/qalvern.h"
#include "sys/base/dbg.h"
#include "tests/ial/ial_fixture.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

// No layer instance or controller is opened here: the decoder is called directly and judged by the
// text it leaves in the trace store of the fixture's machine.
class IalDecodeTraceTest : public IalFixture {
protected:
    // Lines traced since the store held `from` records.
    std::vector<std::string> lines(size_t from) {
        // Records are only appended to the store during a test, so a count taken before a decode
        // is the index of the first line which that decode adds. With `from` equal to the current
        // count the result is empty.
        std::vector<std::string> out;
        const auto recs = machine().qalvern()->records();
        for (size_t i = from; i < recs.size(); ++i) out.push_back(recs[i].text());
        return out;
    }
};

// One element and what its decode must trace. `data` is the raw element as it arrives: element
// code, length of the contents, then the contents. The length byte counts neither itself nor the
// code, so {SIG, 1, 0x00} is three bytes long.
struct Case {
    const char* name;
    uint32_t ind;
    std::vector<uint8_t> data;
    std::vector<const char*> expected; // in this order among the traced lines
};

TEST_F(IalDecodeTraceTest, InformativeElementsAreTraced) {
    // The octets follow Q.931, where the top bit marks the last octet of a group. In the called
    // number 0x21, 0xA3 that bit is clear in 0x21, so 0xA3 still belongs to the header: 0x21 gives
    // type 2 (national) and plan 1 (E.164), 0xA3 gives presentation 1 (restricted) and screening 3
    // (network provided). The calling number's 0x91 has the bit set, so its digits start right
    // after it. Signal values 64 to 71 map to alerting patterns 0 to 7.
    const Case cases[] = {
        {"signal dial tone", ISDN_IND_INFO, {SIG, 1, 0x00}, {"- SIG (Signal) ==> Dial tone on"}},
        {"signal busy", ISDN_IND_INFO, {SIG, 1, 0x04}, {"- SIG (Signal) ==> Busy tone on"}},
        {"signal preemption", ISDN_IND_INFO, {SIG, 1, 0x09}, {"- SIG (Signal) ==> Preemption tone on"}},
        {"signal tones off", ISDN_IND_INFO, {SIG, 1, 63}, {"- SIG (Signal) ==> Tones off"}},
        {"signal alerting pattern 0", ISDN_IND_INFO, {SIG, 1, 64}, {"- SIG (Signal) ==> Alerting on - pattern 0"}},
        {"signal alerting pattern 7", ISDN_IND_INFO, {SIG, 1, 71}, {"- SIG (Signal) ==> Alerting on - pattern 7"}},
        {"signal alerting off", ISDN_IND_INFO, {SIG, 1, 79}, {"- SIG (Signal) ==> Alerting off"}},
        {"signal unknown", ISDN_IND_INFO, {SIG, 1, 0x20}, {"- Signal 0x20 not specified within Q.931"}},
        {"progress in-band",
         ISDN_IND_INFO,
         {PR_IND, 2, 0x82, 0x88},
         {"- PR_IND (PRogress INDicator)", "  -- coding standard 0", "  -- location public network serving the local user",
          "  -- description in-band information now available"}},
        {"progress not end-to-end",
         ISDN_IND_INFO,
         {PR_IND, 2, 0x84, 0x81},
         {"- PR_IND (PRogress INDicator)", "  -- location public network serving the remote user",
          "  -- description call is not end-to-end ISDN"}},
        {"user-user IA5",
         ISDN_IND_INFO,
         {UUI, 4, 0x04, 'a', 'b', 'c'},
         {"- UserUserInfo - len 4", "  -- protocol discriminator 0x04", "  -- \"abc\""}},
        {"user-user other discriminator",
         ISDN_IND_INFO,
         {UUI, 2, 0x00, 0x55},
         {"- UserUserInfo - len 2", "  -- protocol discriminator 0x00"}},
        {"called number national, restricted",
         ISDN_IND_INDICATE,
         {CPN, 5, 0x21, 0xA3, '1', '2', '3'},
         {"- CPN - '123'", "  -- National number", "  -- numbering plan E.164", "  -- presentation restricted",
          "  -- screening network provided"}},
        {"calling number international",
         ISDN_IND_INDICATE,
         {OAD, 4, 0x91, '4', '9', '1'},
         {"- OAD - '491'", "  -- International number", "  -- numbering plan E.164"}},
        {"number subscriber private",
         ISDN_IND_INDICATE,
         {CPN, 2, 0xC9, '7'},
         {"- CPN - '7'", "  -- Subscriber number", "  -- numbering plan private"}},
        {"number abbreviated X.121",
         ISDN_IND_INDICATE,
         {CPN, 2, 0xE3, '7'},
         {"  -- Abbreviated number", "  -- numbering plan X.121"}},
        {"number network F.69", ISDN_IND_INDICATE, {CPN, 2, 0xB4, '7'},
         {"  -- Network specific number", "  -- numbering plan F.69"}},
        {"number unknown national plan", ISDN_IND_INDICATE, {CPN, 2, 0x88, '7'},
         {"  -- Unknown number type", "  -- numbering plan national"}},
        {"modem type V.34",
         ISDN_IND_INDICATE,
         {BC, 7, 0x90, 0x90, 0x21, 0x48, 0x00, 0x00, 0x8E},
         {"  -- V.110 ==> GSM", "  -- modem type V.34"}},
        {"modem type V.21",
         ISDN_IND_INDICATE,
         {BC, 7, 0x90, 0x90, 0x21, 0x48, 0x00, 0x00, 0x81},
         {"  -- modem type V.21"}},
        {"modem type V.32", ISDN_IND_INDICATE, {BC, 7, 0x90, 0x90, 0x21, 0x48, 0x00, 0x00, 0x8C},
         {"  -- modem type V.32"}},
        {"modem type unknown", ISDN_IND_INDICATE, {BC, 7, 0x90, 0x90, 0x21, 0x48, 0x00, 0x00, 0xB0},
         {"  -- modem type 0x30"}},
    };
    for (const Case& c : cases) {
        // Taken before the decode, so lines of earlier cases cannot satisfy this one.
        const size_t before = machine().qalvern()->records().size();
        // The case is const, so the record points to a writable copy that lives until the decode
        // is done.
        std::vector<uint8_t> data = c.data;
        IsdnEvent ev{};
        // The record's size covers the whole element with its code and length bytes, not just the
        // contents.
        IalIndication rec{nullptr, c.ind, 0, static_cast<uint32_t>(data.size()), data.data()};
        idiIndConvert(&rec, &ev, nullptr);
        const std::vector<std::string> got = lines(before);
        // The search position is shared by all expected lines of a case and moves only forward,
        // which is what enforces their order. Other lines may stand between the matches.
        size_t at = 0;
        for (const char* want : c.expected) {
            bool found = false;
            for (; at < got.size(); ++at)
                if (got[at].find(want) != std::string::npos) {
                    found = true;
                    // Stepping past the match keeps one traced line from satisfying two
                    // expectations.
                    ++at;
                    break;
                }
            // The failure message shows everything the decode traced, since a miss may mean a
            // wrong order as well as an absent line.
            std::string all;
            for (auto& l : got) all += l + "\n";
            EXPECT_TRUE(found) << c.name << ": missing \"" << want << "\" in order in\n" << all;
            // A miss has used up all the traced lines, so each later expectation would fail too.
            // Leaving here gives one failure per case, and the next case still runs.
            if (!found) break;
        }
    }
}

} // namespace
