// The element walk against tshark's Q.931 dissector: the same element lists,
// wrapped as SETUP messages, must split into the same elements, codesets and
// lengths.
#include "softstack/entity.h"
#include "tests/support/tshark.h"

#include <regex>
#include <sstream>

namespace {

// The length counts content octets only, without the identifier and length octets. That is also
// what the walk writes into the first output byte, so the two compare directly.
struct Element {
    unsigned codeset;
    unsigned id;
    unsigned length;
};

// Elements tshark finds in each message: shifts from the verbose text, the
// identifiers and lengths of the variable-length elements from its fields.
std::vector<std::vector<Element>> tsharkElements(const std::vector<std::vector<uint8_t>>& msgs) {
    tshark::TempDir dir;
    const std::string pcap = dir.file("q931.pcap");
    tshark::writePcap(pcap, tshark::kLinkUser0, msgs);
    const std::string base = std::string("tshark -n -r ") + pcap + " " + tshark::kUser0AsQ931;
    std::istringstream verbose(tshark::run(base + " -V 2>/dev/null"));
    std::istringstream fields(tshark::run(
        base + " -T fields -E occurrence=a -E aggregator=, -e q931.information_element -e q931.information_element_len"
               " 2>/dev/null"));
    std::vector<std::vector<Element>> out;
    const std::regex shift("(Non-locking|Locking) shift to codeset ([0-7])");
    const std::regex ieLine("^        Information element: ");
    std::string line;
    int message = -1;
    unsigned locked = 0;
    int next = -1;
    std::vector<std::vector<unsigned>> codesets;
    while (std::getline(verbose, line)) {
        // Only a line that starts with "Q.931" at column zero opens a new message. Both shift
        // states are cleared there, because a locking shift holds only to the end of its own
        // message.
        if (line.rfind("Q.931", 0) == 0) {
            ++message;
            codesets.emplace_back();
            locked = 0;
            next = -1;
            continue;
        }
        std::smatch m;
        if (std::regex_search(line, m, shift)) {
            // The two pattern alternatives differ in the case of their L, so "Non-locking" can
            // never be taken for "Locking".
            unsigned cs = unsigned(std::stoi(m[2]));
            if (m[1] == "Locking")
                locked = cs;
            else
                next = int(cs);
            continue;
        }
        // The message check keeps an element line printed before the first Q.931 heading from
        // indexing with -1.
        if (message >= 0 && std::regex_search(line, ieLine)) {
            // A one-shot shift wins over the locked codeset and is used up by this element. In the
            // second list 0x95 locks codeset 5, so the first 0x28 gets 5. 0x9E then gives the
            // second 0x28 codeset 6, while the lock stays at 5.
            codesets[size_t(message)].push_back(next >= 0 ? unsigned(next) : locked);
            next = -1;
        }
    }
    // The fields output has one line per message, so line i belongs to the i-th Q.931 heading of
    // the verbose output.
    for (size_t i = 0; i < codesets.size() && std::getline(fields, line); ++i) {
        std::string ids = line.substr(0, line.find('\t'));
        std::string lens = line.substr(line.find('\t') + 1);
        std::istringstream a(ids), b(lens);
        std::string x, y;
        std::vector<Element> els;
        size_t k = 0;
        while (std::getline(a, x, ',') && std::getline(b, y, ',')) {
            // The k-th codeset from one run is paired with the k-th identifier from the other. 99
            // lies outside codesets 0 to 7 and marks an element the verbose text had no line for.
            unsigned cs = k < codesets[i].size() ? codesets[i][k] : 99;
            els.push_back({cs, unsigned(std::stoul(x)), unsigned(std::stoul(y))});
            ++k;
        }
        out.push_back(els);
    }
    return out;
}

const std::vector<std::vector<uint8_t>> kElementLists = {
    {0x04, 0x02, 0x88, 0x90, 0x18, 0x01, 0x89, 0x70, 0x03, 0x81, 0x31, 0x32},
    {0x04, 0x02, 0x88, 0x90, 0x95, 0x28, 0x02, 0x41, 0x42, 0x9E, 0x28, 0x01, 0x41},
    {0x04, 0x02, 0x88, 0x90, 0x96, 0x01, 0x02, 0x10, 0x20, 0x90, 0x6C, 0x02, 0x00, 0x31},
    {0x04, 0x02, 0x88, 0x90, 0x7F, 0x03, 0x08, 0x80, 0x91, 0x7E, 0x02, 0x04, 0x41},
};

} // namespace

TEST(ElementCrossCheck, TheWalkSplitsElementsAsTsharkDoes) {
    TSHARK_REQUIRE();
    std::vector<std::vector<uint8_t>> msgs;
    for (const auto& els : kElementLists) {
        // Only tshark's copy gets this header; the walk below is given the bare list.
        std::vector<uint8_t> m = {0x08, 0x01, 0x01, 0x05}; // Q.931, call reference 1, SETUP
        m.insert(m.end(), els.begin(), els.end());
        msgs.push_back(m);
    }
    auto ts = tsharkElements(msgs);
    // This must stop the test, since i also indexes kElementLists below.
    ASSERT_EQ(ts.size(), msgs.size());
    for (size_t i = 0; i < ts.size(); ++i) {
        SCOPED_TRACE("message " + std::to_string(i));
        const auto& els = kElementLists[i];
        // Without this, a message in which tshark found nothing would pass with no wants at all.
        ASSERT_FALSE(ts[i].empty());
        // One want per element tshark saw, in order; an escape is wanted by its
        // first content octet, found here in the list itself.
        std::vector<std::vector<uint8_t>> outs(ts[i].size(), std::vector<uint8_t>(64, 0xEE));
        std::vector<IeWant> wants;
        size_t pos = 0;
        for (size_t k = 0; k < ts[i].size(); ++k) {
            const Element& e = ts[i][k];
            // Codeset 5 with identifier 0x28 gives the key 0x528.
            uint16_t key = uint16_t(e.codeset << 8 | e.id);
            if (e.id == 0x7F) {
                while (pos < els.size() && els[pos] != 0x7F) ++pos;
                // This fails both when no 0x7F was found and when its content is cut off. In the
                // fourth list 0x7F is at index 4, so els[6], 0x08, gives the key 0x808. The scan
                // compares raw octets and stays on its match, which suits lists with at most one
                // 0x7F.
                ASSERT_LT(pos + 2, els.size());
                key = uint16_t(e.codeset << 8 | 0x800 | els[pos + 2]);
            }
            wants.push_back({key, outs[k].data(), uint16_t(outs[k].size())});
        }
        EXPECT_EQ(ent_walk_ies(els.data(), uint32_t(els.size()), uint32_t(wants.size()), wants.data()), 0);
        // An element the walk missed keeps its 0xEE fill, 238, which no length in these lists
        // equals.
        for (size_t k = 0; k < ts[i].size(); ++k)
            EXPECT_EQ(outs[k][0], ts[i][k].length) << "element " << k << " id " << ts[i][k].id << " codeset "
                                                    << ts[i][k].codeset;
    }
}
