// Cross-check against independent decoders: the same PPP frames and Q.931
// messages are written to a capture file and dissected by tshark, and the
// facility BER trees are dumped by dumpasn1; the values must agree with our
// decode. Our texts are our own, so values are compared, not texts. Each
// check skips when its tool is not installed.
#include "decode_test_util.h"
#include "tools/trace/decode/ppp/facility.h"
#include "tools/trace/decode/ppp/q931.h"
#include "tests/support/tshark.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

using namespace decode_test;

namespace {

// Feeds the same bytes to our decoder and to an outside tool, reduces both outputs to plain values
// and expects them to be equal. For PPP, ourPppValues picks values out of our text by regular
// expression, keyed by tshark field name, and each is compared with the column of that name. For
// Q.931, parsePdml and ourQ931 fill two structures that are compared member by member, and BER
// trees are compared as rows of offset, length and depth. The expressions depend on the exact
// wording and indentation of our text, so a change there has to be followed here. Each test also
// demands a minimum number of compared values.
bool onPath(const char* tool) {
    const std::string cmd = std::string("command -v ") + tool + " >/dev/null 2>&1";
    // The shell's command -v exits with 0 only if it finds the tool. Its output is thrown away, so
    // the status alone decides.
    return std::system(cmd.c_str()) == 0;
}

using tshark::run;
using tshark::TempDir;
using tshark::writePcap;

// Keeps empty fields, because the position of a field tells which column it is. An empty string
// gives no fields at all.
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::string cur;
    std::istringstream in(s);
    while (std::getline(in, cur, sep))
        out.push_back(cur);
    // getline reports no empty field after a final separator, so it is added here: "a,," gives "a"
    // and two empty fields. A tshark row whose last column is empty needs this to reach the full
    // column count.
    if (!s.empty() && s.back() == sep) out.push_back("");
    return out;
}

// Uses the comma that the tshark command sets as its aggregator, so repeated values read the same
// on both sides.
std::string join(const std::vector<std::string>& v) {
    std::string s;
    for (size_t i = 0; i < v.size(); ++i)
        s += (i ? "," : "") + v[i];
    return s;
}

// Returns the chosen group of every match in text order, or an empty list if there is none.
std::vector<std::string> matches(const std::string& text, const std::string& re, int group = 1) {
    std::vector<std::string> out;
    // The iterator keeps a pointer to the expression, so it needs a named object that outlives the
    // loop.
    const std::regex r(re);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), r); it != std::sregex_iterator(); ++it)
        out.push_back((*it)[size_t(group)].str());
    return out;
}

// Pads with zeros to the given number of digits, without the prefix: the value 10 with width 8
// gives "0x0000000a".
std::string lowerHex(unsigned long v, int width) {
    char b[32];
    std::snprintf(b, sizeof b, "0x%0*lx", width, v);
    return b;
}

// ------------------------------------------------------------------ PPP

const std::map<std::string, int> kCodeNames = {
    {"Configure-Request", 1}, {"Configure-Ack", 2},    {"Configure-Nak", 3},    {"Configure-Reject", 4},
    {"Terminate-Request", 5}, {"Terminate-Ack", 6},    {"Code-Reject", 7},      {"Protocol-Reject", 8},
    {"Echo-Request", 9},      {"Echo-Reply", 10},      {"Discard-Request", 11}, {"Reset-Request", 14},
    {"Reset-Reply", 15},      {"Authenticate-Req", 1}, {"Authenticate-Ack", 2}, {"Authenticate-Nak", 3},
    {"Challenge", 1},         {"Response", 2},         {"Success", 3},          {"Failure", 4}};

// Our values in tshark's terms, per field name.
std::map<std::string, std::string> ourPppValues(const std::string& text) {
    // Keys are tshark field names. A field that occurs several times in a frame holds all its
    // values, joined in frame order.
    std::map<std::string, std::string> v;
    // A field without values is left out of the map, so it is not compared at all, instead of
    // being compared as an empty string.
    auto put = [&](const char* field, const std::vector<std::string>& vals) {
        if (!vals.empty()) v[field] = join(vals);
    };
    // Control packet heads of LCP, IPCP and CCP, in frame order.
    std::vector<std::string> codes, ids, lens;
    // Allows one or two blanks of indentation and an optional blank before the colon, since the
    // three-letter names are padded to the width of IPCP.
    const std::regex head(R"(\n {1,2}(LCP|IPCP|CCP) ?: id +(\d+), len +(\d+) ==> ([A-Za-z-]+))");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), head); it != std::sregex_iterator(); ++it) {
        // at() throws for a code name missing from kCodeNames, so an unknown name fails the test
        // instead of shortening the list.
        codes.push_back(std::to_string(kCodeNames.at((*it)[4].str())));
        ids.push_back((*it)[2].str());
        lens.push_back((*it)[3].str());
    }
    put("ppp.code", codes);
    put("ppp.identifier", ids);
    put("ppp.length", lens);
    // These two have code, identifier and length fields of their own in tshark, and only the first
    // head in the text is taken.
    for (const char* proto : {"PAP", "CHAP"}) {
        const std::regex r(std::string(R"(\n  )") + proto + R"( ?: id +(\d+), len +(\d+) ==> ([A-Za-z-]+))");
        std::smatch m;
        if (std::regex_search(text, m, r)) {
            // The std::string makes this a comparison of characters. Two plain literals would be
            // compared by address.
            const std::string p = proto == std::string("PAP") ? "pap" : "chap";
            v[p + ".code"] = std::to_string(kCodeNames.at(m[3].str()));
            v[p + ".identifier"] = m[1].str();
            v[p + ".length"] = m[2].str();
        }
    }
    // LCP options: type by the option's text.
    static const std::pair<const char*, int> lcpTypes[] = {{"Maximum-Receive-Unit", 1},
                                                           {"Async-CC-Map", 2},
                                                           {"Authentication-Protocol", 3},
                                                           {"Quality-Protocol", 4},
                                                           {"Magic-Number", 5},
                                                           {"Protocol-Field-Compression", 7},
                                                           {"Addr-and-Control-Field-Compression", 8},
                                                           {"Callback", 13},
                                                           {"Multilink-MRRU", 17},
                                                           {"Multilink-Short-Sequence", 18},
                                                           {"Multilink-Endpoint-Discriminator", 19},
                                                           {"BAP Link Discriminator", 23}};
    // Entries are matched as prefixes, so the runs of blanks have to be the same as in our text.
    // Two texts lead to type 2, because the compression option can be printed in either form.
    static const std::pair<const char*, int> ipcpTypes[] = {
        {"IP Address ", 3},     {"Van Jacobson", 2},     {"IP compression Protocol", 2},
        {"Primary   DNS", 129}, {"Primary   NBNS", 130}, {"Secondary DNS", 131},
        {"Secondary NBNS", 132}};
    static const std::pair<const char*, int> ccpTypes[] = {
        {"Predictor type 1", 1}, {"Predictor type 2", 2}, {"Puddle Jumper", 3}, {"Stac Electronics LZS", 17},
        {"Microsoft PPC", 18},   {"V.42bis", 20},         {"BSD LZW", 21}};
    // An option line does not name its protocol, so one table is chosen for the whole text, with
    // IPCP tried before CCP and CCP before LCP. A frame that shows options of two protocols would
    // therefore have them looked up in one table.
    const bool ipcp = text.find("IPCP:") != std::string::npos, ccp = text.find("CCP :") != std::string::npos;
    const bool lcp = text.find("LCP :") != std::string::npos;
    std::vector<std::string> types;
    // Only lines with exactly eight blanks before the dash are options.
    for (const std::string& opt : matches(text, R"(\n        - ([^\n]+))")) {
        // The tables differ in length, hence the generic parameter. The first matching prefix
        // wins. An option without an entry adds nothing, so next to known options it makes our
        // list shorter than tshark's and the comparison fails.
        auto pick = [&](const auto& table) {
            for (const auto& [prefix, type] : table)
                if (opt.rfind(prefix, 0) == 0) {
                    types.push_back(std::to_string(type));
                    return;
                }
        };
        if (ipcp)
            pick(ipcpTypes);
        else if (ccp)
            pick(ccpTypes);
        else if (lcp)
            pick(lcpTypes);
    }
    // If none of the three protocols was found, the list is empty and put drops it, whatever field
    // name is chosen here.
    put(ipcp ? "ipcp.opt.type" : (ccp ? "ccp.opt.type" : "lcp.opt.type"), types);
    put("lcp.opt.mru", matches(text, R"(Maximum-Receive-Unit (\d+))"));
    std::vector<std::string> magic;
    // Our text prints the digits in upper case, so the number is parsed and printed again in
    // tshark's lower-case form.
    for (const std::string& m : matches(text, R"(Magic-Number 0x([0-9A-F]{8}))"))
        magic.push_back(lowerHex(std::stoul(m, nullptr, 16), 8));
    put("lcp.opt.magic_number", magic);
    std::vector<std::string> accm;
    for (const std::string& m : matches(text, R"(Async-CC-Map 0x([0-9A-F]{8}))"))
        accm.push_back(lowerHex(std::stoul(m, nullptr, 16), 8));
    put("lcp.opt.asyncmap", accm);
    // Our text gives a name where tshark gives the protocol number. CHAP is matched as a prefix,
    // because more text may follow it. A name not covered here is passed on unchanged and shows up
    // as a mismatch.
    std::vector<std::string> auth;
    for (const std::string& m : matches(text, R"(Authentication-Protocol ==> (\S+))"))
        auth.push_back(m == "PAP"                ? "0xc023"
                       : m.rfind("CHAP", 0) == 0 ? "0xc223"
                       : m == "SPAP"             ? "0xc027"
                                                 : m);
    put("lcp.opt.auth_protocol", auth);
    put("lcp.opt.mrru", matches(text, R"(Multilink-MRRU (\d+))"));
    // The two dashes and the hyphen in "IP-Address" keep this LCP value apart from the IPCP
    // address, which is picked further down by "- IP Address" with a blank.
    put("lcp.opt.ip_address", matches(text, R"(-- IP-Address (\S+))"));
    std::vector<std::string> quality;
    for (const std::string& m : matches(text, R"(Quality-Protocol 0x([0-9A-F]{4}))"))
        quality.push_back(lowerHex(std::stoul(m, nullptr, 16), 4));
    put("lcp.opt.quality_protocol", quality);
    put("pap.peer_id", matches(text, R"(Peer-Id : ([^\n]*))"));
    // Our text shows asterisks in place of the password, so only the length can be compared:
    // twelve asterisks become "12".
    std::vector<std::string> pw;
    for (const std::string& m : matches(text, R"(Password: (\**))"))
        pw.push_back(std::to_string(m.size()));
    put("pap.password.length", pw);
    put("pap.message", matches(text, R"(Authenticate-(?:Ack|Nak)\n      - ([^\n]*))"));
    put("chap.name", matches(text, R"((?:Challenge|Response) - '([^']*)')"));
    put("chap.message", matches(text, R"((?:Success|Failure) - '([^']*)')"));
    put("mp.seq", matches(text, R"(ML_PPP: id +(\d+))"));
    put("ipcp.opt.ip_address", matches(text, R"(- IP Address (\S+))"));
    put("ipcp.opt.pri_dns_address", matches(text, R"(Primary   DNS  Address (\S+))"));
    put("ipcp.opt.sec_dns_address", matches(text, R"(Secondary DNS  Address (\S+))"));
    put("ipcp.opt.max_slot_id", matches(text, R"(Max-Slot-Id (\d+))"));
    put("bap.type", [&] {
        std::vector<std::string> t;
        // Names missing from this map are skipped by the count() test below, unlike those looked
        // up in kCodeNames, where at() throws.
        static const std::map<std::string, int> bap = {{"Call-Request", 1},
                                                       {"Call-Response", 2},
                                                       {"Callback-Request", 3},
                                                       {"Callback-Response", 4},
                                                       {"Call-Status-Request", 7}};
        // The shortest match that ends in -Request or -Response is taken, so letters that follow
        // it directly in the text do not become part of the name.
        for (const std::string& m :
             matches(text, R"(BAP : id +\d+, len +\d+ ==> ([A-Za-z-]+?-(?:Request|Response)))"))
            if (bap.count(m)) t.push_back(lowerHex(unsigned(bap.at(m)), 2));
        return t;
    }());
    put("bacp.magic_number", [&] {
        std::vector<std::string> t;
        for (const std::string& m : matches(text, R"(Favored Peer Magic # 0x([0-9A-F]{8}))"))
            t.push_back(lowerHex(std::stoul(m, nullptr, 16), 8));
        return t;
    }());
    put("cbcp.callback_delay", matches(text, R"(Callback delay (\d+))"));
    return v;
}

// The position in this list is the frame number shown in failure messages. A new frame may only
// lead to names known to the tables above and to fields listed in kPppFields.
const char* const kPppFrames[] = {
    "FF 03 C0 21 01 01 00 1C 01 04 05 DC 02 06 00 0A 00 00 03 04 C0 23 05 06 12 34 56 78 07 02 08 02",
    "FF 03 C0 21 02 02 00 1C 03 05 C2 23 05 11 04 05 F4 13 07 02 C0 A8 01 02 04 08 C0 25 00 00 00 64",
    "FF 03 C0 21 03 03 00 0A 01 04 05 D4 07 02",
    "FF 03 C0 21 09 04 00 08 12 34 56 78",
    "FF 03 C0 21 06 05 00 04",
    "FF 03 C0 23 01 07 00 16 04 75 73 65 72 0C 73 65 63 72 65 74 73 65 63 72 65 74",
    "FF 03 C0 23 02 07 00 08 03 4F 4B 21",
    "FF 03 C2 23 01 01 00 13 08 11 22 33 44 55 66 77 88 73 65 72 76 65 72",
    "FF 03 C2 23 02 01 00 11 08 88 77 66 55 44 33 22 11 63 61 6C 6C",
    "FF 03 C2 23 03 01 00 0B 57 65 6C 63 6F 6D 65",
    "FF 03 80 21 01 01 00 10 03 06 C0 A8 01 01 81 06 0A 00 00 01",
    "FF 03 80 21 03 02 00 16 03 06 0A 01 02 03 81 06 0A 00 00 02 83 06 0A 00 00 03",
    "FF 03 80 21 01 03 00 0A 02 06 00 2D 0F 01",
    "FF 03 80 FD 01 01 00 0F 11 05 00 01 02 15 03 01 02 03 02",
    "FF 03 80 FD 0E 02 00 04",
    "FF 03 00 3D C0 00 00 05 C0 21 01 01 00 04",
    "FF 03 00 3D C0 00 01 07 80 21 01 01 00 0A 03 06 C0 A8 01 01",
    "FF 03 C0 2B 01 01 00 0A 01 06 11 22 33 44",
    "FF 03 C0 2D 01 07 00 0D 01 05 00 40 01 05 04 00 07",
    "FF 03 C0 29 01 01 00 0C 02 08 0A 01 31 32 33 00",
};

// Sets both the order of the -e options and the meaning of the columns that come back. Each field
// that ourPppValues can produce has to be listed, or the test stops at the column check.
const char* const kPppFields[] = {"ppp.code",
                                  "ppp.identifier",
                                  "ppp.length",
                                  "lcp.opt.type",
                                  "lcp.opt.mru",
                                  "lcp.opt.magic_number",
                                  "lcp.opt.asyncmap",
                                  "lcp.opt.auth_protocol",
                                  "lcp.opt.mrru",
                                  "lcp.opt.ip_address",
                                  "lcp.opt.quality_protocol",
                                  "pap.code",
                                  "pap.identifier",
                                  "pap.length",
                                  "pap.peer_id",
                                  "pap.password.length",
                                  "pap.message",
                                  "chap.code",
                                  "chap.identifier",
                                  "chap.length",
                                  "chap.name",
                                  "chap.message",
                                  "mp.seq",
                                  "ipcp.opt.type",
                                  "ipcp.opt.ip_address",
                                  "ipcp.opt.pri_dns_address",
                                  "ipcp.opt.sec_dns_address",
                                  "ipcp.opt.max_slot_id",
                                  "ccp.opt.type",
                                  "bap.type",
                                  "bacp.magic_number",
                                  "cbcp.callback_delay"};

TEST(CrossCheck, PppFramesAgreeWithTshark) {
    TSHARK_REQUIRE();
    TempDir dir;
    std::vector<Bytes> frames;
    for (const char* f : kPppFrames)
        frames.push_back(hex(f));
    const std::string pcap = dir.file("ppp.pcap");
    // The link type written to the file makes tshark dissect the bytes as PPP.
    writePcap(pcap, tshark::kLinkPpp, frames);
    // With -T fields tshark prints one line per frame, separated by tabs. occurrence=a asks for
    // all values of a repeated field, and -n turns name resolution off.
    std::string cmd = "tshark -n -r " + pcap + " -T fields -E separator=/t -E occurrence=a -E aggregator=,";
    for (const char* f : kPppFields)
        cmd += std::string(" -e ") + f;
    const std::vector<std::string> rows = split(run(cmd + " 2>/dev/null"), '\n');
    // The output ends in a newline, for which split adds an empty last row, so there may be more
    // rows than frames.
    ASSERT_GE(rows.size(), frames.size());

    int compared = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        const std::vector<std::string> cols = split(rows[i], '\t');
        ASSERT_EQ(cols.size(), std::size(kPppFields)) << rows[i];
        const std::string text = pppTextOf(frames[i]);
        const auto ours = ourPppValues(text);
        // The loop below runs over our values only. Without this check, a frame from which nothing
        // was picked would pass without a comparison.
        EXPECT_FALSE(ours.empty()) << "frame " << i << ": nothing decoded\n" << text;
        for (const auto& [field, value] : ours) {
            // A name of its own: clang before 16 captures no structured binding.
            const std::string& name = field;
            // Gives the column number of the field. A name that is not in the list gives the
            // list's length, which the next check refuses.
            const size_t col = size_t(std::find_if(std::begin(kPppFields), std::end(kPppFields),
                                                   [&](const char* f) { return name == f; }) -
                                      std::begin(kPppFields));
            ASSERT_LT(col, cols.size()) << field;
            EXPECT_EQ(value, cols[col]) << "frame " << i << " field " << field << "\n" << text;
            ++compared;
        }
    }
    // An expression that no longer fits our text removes its field without a mismatch. This
    // minimum notices when many are lost that way.
    EXPECT_GE(compared, 60);
}

// ---------------------------------------------------------------- Q.931

struct TsharkQ931 {
    // Kept as the strings that tshark shows. The test converts each with the base it needs.
    std::string disc, crLen, crFlag, cr, type;
    std::vector<std::pair<int, int>> elements; // (codeset, identifier) of every variable-length element
    // Local and global operation values come from two different tshark fields and are joined only
    // in the test.
    std::vector<std::string> causes, invokeIds, localOps, globalOps;
};

std::string attr(const std::string& line, const char* name) {
    // The leading blank makes the key match a whole attribute name, so a search for name does not
    // stop at showname.
    const std::string key = std::string(" ") + name + "=\"";
    const size_t a = line.find(key);
    // A missing attribute and an empty one both give an empty string.
    if (a == std::string::npos) return "";
    const size_t b = line.find('"', a + key.size());
    return line.substr(a + key.size(), b - a - key.size());
}

// Reads line by line without an XML parser, which relies on tshark writing each field tag on a
// line of its own. While reading, it follows the codeset shifts, because the identifier of an
// element has a meaning only within its codeset.
std::vector<TsharkQ931> parsePdml(const std::string& pdml) {
    std::vector<TsharkQ931> out;
    // locked is the codeset in force until the next locking shift, and active is the one for the
    // next element. The flag one is set from a shift until the element that follows it.
    int active = 0, locked = 0;
    bool one = false;
    std::istringstream in(pdml);
    for (std::string line; std::getline(in, line);) {
        if (line.find("<packet>") != std::string::npos) {
            out.emplace_back();
            // A shift lasts no longer than its message, so each packet starts again in codeset 0.
            active = locked = 0;
            one = false;
            continue;
        }
        // Skips anything before the first packet, where there is no entry to fill yet.
        if (out.empty() || line.find("<field ") == std::string::npos) continue;
        TsharkQ931& m = out.back();
        const std::string name = attr(line, "name"), show = attr(line, "show");
        if (name == "q931.disc") m.disc = show;
        if (name == "q931.call_ref_len") m.crLen = show;
        if (name == "q931.call_ref_flag") m.crFlag = show;
        if (name == "q931.call_ref") {
            m.cr = show;
            // stoul stops at a colon, so "12:34" has to become "1234" to be read as a single
            // number.
            m.cr.erase(std::remove(m.cr.begin(), m.cr.end(), ':'), m.cr.end());
        }
        if (name == "q931.message_type") m.type = show;
        if (name == "q931.cause_value") m.causes.push_back(show);
        if (name == "q932.ros.present") m.invokeIds.push_back(show);
        // Keeps the part before the first blank, or the whole string if there is none.
        if (name == "q932.ros.local") m.localOps.push_back(show.substr(0, show.find(' ')));
        if (name == "q932.ros.global") m.globalOps.push_back(show.substr(0, show.find(' ')));
        if (name == "q931.locking_codeset") {
            const int raw = int(std::stoul(attr(line, "value"), nullptr, 16));
            // Bit 0x08 marks a shift for one element, and the low three bits are the codeset. 0x96
            // has the bit clear and locks codeset 6, while 0x9E selects codeset 6 for the next
            // element only.
            if (!(raw & 0x08)) locked = raw & 7;
            active = raw & 7;
            one = true;
        }
        if (name == "q931.information_element" || name == "q932.ie.type") {
            // The first element after a shift uses the shifted codeset, and later ones fall back
            // to the locked codeset. After a locking shift both are the same.
            if (one)
                one = false;
            else
                active = locked;
            // Base 0 accepts decimal as well as a 0x prefix.
            m.elements.emplace_back(active, int(std::stoul(show, nullptr, 0)));
        }
    }
    return out;
}

struct OurQ931 {
    int crl = 0;
    // Holds the call reference as printed, with the flag still in its top bit. The test separates
    // the two.
    unsigned cr = 0;
    // Stays -1 if no message type name fits, which then differs from any type tshark reports.
    int type = -1;
    std::vector<std::pair<int, int>> elements;
    std::vector<std::string> causes, invokeIds, ops, oids;
};

// Searches backwards from text to number. If two causes had the same text, the lower number would
// be returned.
int causeValueOf(const std::string& text) {
    for (int i = 0; i < 128; ++i)
        if (text == zorvath::q931::q931CauseText(i)) return i;
    return -1;
}

OurQ931 ourQ931(const Bytes& msg, const std::string& out) {
    OurQ931 o;
    std::smatch m;
    // Without this line in the text the first group is empty and stoul below throws, which fails
    // the test.
    std::regex_search(out, m, std::regex(R"(CR([0-9a-f]+) (\w+))"));
    // The length of the call reference is taken from the message itself, the only use made of its
    // bytes here.
    o.crl = msg[1];
    o.cr = unsigned(std::stoul(m[1].str(), nullptr, 16));
    // The decoder offers only number to name, so all 256 types are tried. Numbers without a name
    // give a null pointer and are skipped.
    for (int t = 0; t < 256; ++t)
        if (const char* n = zorvath::q931::messageTypeName(t); n && m[2].str() == n) o.type = t;
    // Element lines: track the codeset from our own shift lines and map names back.
    int active = 0, locked = 0;
    bool one = false;
    // Element lines are indented by 28 blanks. Deeper lines match as well, but their text then
    // starts with a blank, by which they are dropped below.
    for (const std::string& line : matches(out, R"(\n {28}([^\n]*))")) {
        if (line.rfind("SHIFT", 0) == 0) {
            // The last two characters of a shift line are the codeset in hex. A line that starts
            // with "SHIFT LOCK" also changes the codeset to return to.
            const int cs = std::stoi(line.substr(line.size() - 2), nullptr, 16);
            if (line.rfind("SHIFT LOCK", 0) == 0) locked = cs;
            active = cs;
            one = true;
            continue;
        }
        if (line.rfind(" ", 0) == 0) continue; // facility lines
        if (one)
            one = false;
        else
            active = locked;
        // Names are looked up by codeset times 256 plus identifier, so identifier 1 in codeset 6
        // is 1537. The lowest identifier whose name begins the line is taken. Single-byte
        // elements, which have the top bit set, are outside this range.
        for (int id = 0; id < 0x80; ++id)
            if (const char* n = zorvath::q931::elementName(active * 256 + id); n && line.rfind(n, 0) == 0) {
                o.elements.emplace_back(active, id);
                break;
            }
        // Takes what follows the first quote. The closing quote is still on it and is cut off
        // where the cause is looked up.
        const std::string q = line.find('\'') != std::string::npos ? line.substr(line.find('\'') + 1) : "";
        if (line.rfind("Cause", 0) == 0 && !q.empty())
            o.causes.push_back(std::to_string(causeValueOf(q.substr(0, q.size() - 1))));
    }
    // Our text prints the identifier in hex and tshark in decimal, so 0x0a becomes "10".
    for (const std::string& id : matches(out, R"(InvokeID 0x([0-9a-f]+))"))
        o.invokeIds.push_back(std::to_string(std::stoul(id, nullptr, 16)));
    // The .* takes as much as it can, so the last number in parentheses on the line is the one
    // captured.
    o.ops = matches(out, R"(OP .*\((\d+)\))");
    // Turns a run such as (1)(3)(12) into "1.3.12", the form in which tshark shows an object
    // identifier.
    for (std::string oid : matches(out, R"(\n {30}OI ((?:\(\d+\))+))")) {
        std::string dotted;
        for (const std::string& arc : matches(oid, R"(\((\d+)\))"))
            dotted += (dotted.empty() ? "" : ".") + arc;
        o.oids.push_back(dotted);
    }
    return o;
}

// As with the PPP frames, the position is the message number in failure messages.
const char* const kQ931Messages[] = {
    "08 01 81 05 A1 04 03 80 90 A3 18 01 89 70 04 81 31 32 33 6C 05 01 83 34 35 36 7D 02 91 81",
    "08 01 01 45 08 02 80 90",
    "08 02 80 05 4D 08 02 82 91 1E 02 82 88",
    "08 01 81 5A 08 02 80 9F",
    "08 01 81 05 04 02 88 90 96 02 01 00 01 01 00 90 08 02 80 90",
    "08 01 81 05 04 02 88 90 9E 02 01 00 18 01 89 28 02 41 42",
    "08 01 81 7B 2C 03 2A 33 23 1C 09 91 A1 06 02 01 05 02 01 07",
    "08 01 81 62 1C 0E 91 A1 0B 02 01 01 02 01 07 30 03 80 01 05",
    "08 02 00 05 62 1C 10 91 A1 0D 02 01 02 06 06 04 00 82 71 01 04 05 00",
    "08 01 81 62 1C 0F 91 A1 0C 02 01 03 06 07 2B 0C 02 88 52 B6 6D",
    "08 01 81 62 1C 0E 91 A2 0B 02 01 04 30 06 02 02 01 2C 05 00",
    "08 01 81 7D 14 01 0A 08 02 81 E6",
};

TEST(CrossCheck, Q931MessagesAgreeWithTshark) {
    TSHARK_REQUIRE();
    TempDir dir;
    std::vector<Bytes> msgs;
    for (const char* m : kQ931Messages)
        msgs.push_back(hex(m));
    const std::string pcap = dir.file("q931.pcap");
    writePcap(pcap, tshark::kLinkUser0, msgs);
    // The capture uses a link type reserved for private use, and the -o option tells tshark to
    // hand it to the Q.931 dissector. PDML keeps the fields in message order, which parsePdml
    // needs to relate shifts to the elements after them.
    const std::string cmd =
        "tshark -n -r " + pcap +
        " -o 'uat:user_dlts:\"User 0 (DLT=147)\",\"q931\",\"0\",\"\",\"0\",\"\"' -T pdml 2>/dev/null";
    const std::vector<TsharkQ931> ts = parsePdml(run(cmd));
    // The results are paired by index, so a missing or additional packet would compare the wrong
    // messages.
    ASSERT_EQ(ts.size(), msgs.size());

    // This setting is shared by all uses of the decoder, so it is switched on for the loop and off
    // after it.
    decoderSettings().decodeFacilities = true;
    int compared = 0;
    for (size_t i = 0; i < msgs.size(); ++i) {
        const std::string out = q931Out(msgs[i]);
        const OurQ931 o = ourQ931(msgs[i], out);
        const TsharkQ931& t = ts[i];
        SCOPED_TRACE("message " + std::to_string(i) + "\n" + out);
        EXPECT_EQ(std::stoul(t.disc, nullptr, 16), msgs[i][0]);
        EXPECT_EQ(std::stoi(t.crLen), o.crl);
        // The flag is the top bit of the first call reference byte. With one byte, 0x81 means flag
        // 1 and reference 1; with two bytes the flag is 0x8000.
        const unsigned flagBit = o.crl == 1 ? 0x80u : 0x8000u;
        EXPECT_EQ(std::stoul(t.crFlag), (o.cr & flagBit) ? 1u : 0u);
        EXPECT_EQ(std::stoul(t.cr, nullptr, 16), o.cr & ~flagBit);
        EXPECT_EQ(int(std::stoul(t.type, nullptr, 16)), o.type);
        EXPECT_EQ(o.elements, t.elements);
        EXPECT_EQ(o.causes, t.causes);
        EXPECT_EQ(o.invokeIds, t.invokeIds);
        // Our list mixes both kinds of operation, and a global one is present with its last number
        // only. The same list is built here, local ones first, so "1.3.12" adds "12".
        std::vector<std::string> tsOps = t.localOps;
        for (const std::string& g : t.globalOps)
            tsOps.push_back(g.substr(g.rfind('.') + 1));
        EXPECT_EQ(o.ops, tsOps);
        EXPECT_EQ(o.oids, t.globalOps);
        // Two empty lists are equal, so the list sizes are counted to notice elements or
        // operations lost on both sides.
        compared += 6 + int(o.elements.size() + o.causes.size() + o.invokeIds.size() + o.ops.size());
    }
    decoderSettings().decodeFacilities = false;
    EXPECT_GE(compared, 100);
}

// ----------------------------------------------------------------- BER

TEST(CrossCheck, BerTreesAgreeWithDumpasn1) {
    if (!onPath("dumpasn1")) GTEST_SKIP() << "dumpasn1 not installed";
    const char* const blobs[] = {
        "A1 0B 02 01 01 02 01 07 30 03 80 01 05",
        "A1 80 02 01 01 02 01 07 30 80 80 01 05 00 00 00 00",
        "A1 1B 02 01 01 02 01 3D 30 13 30 11 A1 0F 81 03 45 55 52 A2 08 81 03 00 12 34 82 01 03",
        "AA 10 80 01 01 A1 03 02 01 05 82 01 00 A3 03 02 01 06",
        "30 81 85 04 81 82" /* long-form lengths */,
        "A1 14 02 01 01 02 01 55 30 0C 82 03 05 A0 C0 06 05 2B 0C 02 01 07",
    };
    TempDir dir;
    int compared = 0;
    for (const char* b : blobs) {
        Bytes ber = hex(b);
        if (ber.size() == 6) { // 0x85-byte SEQUENCE holding a 0x82-byte OCTET STRING
            // 0x82 is 130, so the blob grows to 136 bytes. It is recognised by its size alone, and
            // any other blob of six bytes would be filled up too.
            ber.resize(6 + 0x82, 0x41);
        }
        const std::string path = dir.file("blob.ber");
        {
            // The inner block closes the stream, so that all bytes are in the file before dumpasn1
            // opens it. Each blob overwrites the one before.
            std::ofstream f(path, std::ios::binary);
            f.write(reinterpret_cast<const char*>(ber.data()), std::streamsize(ber.size()));
        }
        const std::string dump = run("dumpasn1 -e -z " + path + " 2>/dev/null");
        // "offset length: <2 blanks per level>TYPE"
        std::vector<std::tuple<int, std::string, int>> theirs;
        // One blank after the colon belongs to the format and the rest are the indentation, so
        // four more blanks mean level 2. Lines without an offset and a length, such as closing
        // braces, do not match.
        const std::regex line(R"(^\s*(\d+)\s+(\d+|NDEF): ( *)\S)");
        std::istringstream in(dump);
        for (std::string l; std::getline(in, l);) {
            std::smatch m;
            if (std::regex_search(l, m, line))
                theirs.emplace_back(std::stoi(m[1].str()), m[2].str(), int(m[3].str().size() / 2));
        }
        zorvath::fac::FacTable t;
        // A result of 0 means that the blob was parsed. The rows point into ber, which therefore
        // has to stay unchanged while they are read.
        ASSERT_EQ(zorvath::fac::facParse(ber.data(), int(ber.size()), t), 0) << b;
        std::vector<std::tuple<int, std::string, int>> ours;
        for (int i = 0; i < t.count(); ++i) {
            const auto& r = t.rows[i];
            // A length byte of 0x80 stands for the indefinite form, which dumpasn1 prints as NDEF.
            // Reading it at tag[1] relies on the one-byte tags used in these blobs.
            const bool indefinite = r.tag[1] == 0x80;
            ours.emplace_back(int(r.tag - ber.data()), indefinite ? "NDEF" : std::to_string(r.contentLength),
                              r.depth);
        }
        // The order of the rows counts as well, so both sides have to list each element before its
        // contents.
        EXPECT_EQ(ours, theirs) << b << "\n" << dump;
        compared += int(ours.size());
    }
    EXPECT_GE(compared, 30);
}

} // namespace
