// CAPI 2.0 headers and parameter boundaries as our decoder reads them, checked
// against Debian's libcapi20 disassembling the same messages: message names,
// ApplID, message number, Controller/PLCI/NCCI, words and dwords by value, and
// every structure by the position of its length field (B protocol and
// additional info down to their parts).
#include "xlog_test_util.h"
#include "tests/support/peer.h"

#include <gtest/gtest.h>

#ifdef XLOG_TESTS_WITH_LIBCAPI20
#include <capiutils.h>
#endif

#include <algorithm>
#include <cstring>

using namespace xlogtest;

namespace {

#ifdef XLOG_TESTS_WITH_LIBCAPI20

// One parameter of a message: how libcapi20 holds it.
struct Field {
    // The kind selects the comparison in crossCheck and the letter in the walk format. Only w, d
    // and s name a member of _cmsg below; the other kinds have their members fixed in crossCheck.
    char kind; // A address, w word, d dword, s struct, B B protocol, I additional info, r not compared
    _cword _cmsg::*word = nullptr;
    _cdword _cmsg::*dword = nullptr;
    _cstruct _cmsg::*cstr = nullptr;
};
// These helpers fill Field by position, so the order of its members must stay kind, word, dword,
// structure; each skips the pointers in front of its own with nullptr.
Field A() { return {'A'}; }
Field W(_cword _cmsg::*m) { return {'w', m}; }
Field D(_cdword _cmsg::*m) { return {'d', nullptr, m}; }
Field S(_cstruct _cmsg::*m) { return {'s', nullptr, nullptr, m}; }
Field B() { return {'B'}; }
Field I() { return {'I'}; }
Field R() { return {'r'}; }

struct Case {
    const char* what;
    // The two-byte total length is left out because our walker does not want it; crossCheck puts
    // it in front for libcapi20.
    Bytes msg; // from the ApplID on
    // One entry per parameter, in message order, since the index also selects the walked
    // parameter.
    std::vector<Field> fields;
};

// Our structure at `content` (walked from `ours`) must start where libcapi20's
// length field is, in the message `full` (which has the total length first).
void expectStructAt(const uint8_t* full, const Bytes& ours, const CapiParam& p, const uint8_t* theirs,
                    const std::string& what) {
    // A null pointer means libcapi20 found no such structure. The assertion leaves only this
    // helper, so the caller goes on with its other parameters.
    ASSERT_NE(theirs, nullptr) << what;
    long theirOff = long(theirs - full);
    // Our offsets count from the ApplID, theirs from the total length two bytes earlier, hence the
    // 2.
    long ourContent = long(p.ptr - ours.data()) + 2;
    // A first byte of 0xFF announces a 16-bit length, so the content starts three bytes on instead
    // of one. For the long NCPI the marker is at offset 12 of the full message and the content at
    // 15; ours is at 13, plus 2.
    if (full[theirOff] == 0xFF)
        EXPECT_EQ(theirOff + 3, ourContent) << what;
    else
        EXPECT_EQ(theirOff + 1, ourContent) << what;
    // The length is read in the same two forms, low byte first: 300 is stored as 2C 01 and gives
    // 0x2C | 1 << 8.
    EXPECT_EQ(theirs[0] == 0xFF ? unsigned(theirs[1] | theirs[2] << 8) : unsigned(theirs[0]), p.length) << what;
}

void crossCheck(const Case& c) {
    SCOPED_TRACE(c.what);
    // The total length counts its own two bytes, so a message of 12 bytes gets the value 14.
    Bytes full = cat({le16(unsigned(c.msg.size() + 2)), c.msg});
    Bytes padded = full;
    padded.resize(full.size() + 256, 0); // libcapi20 reads a little past a short message
    _cmsg cm;
    std::memset(&cm, 0, sizeof cm);
    // The structure members compared below are pointers into this buffer, so padded must neither
    // be resized nor go out of scope before the last comparison.
    capi_message2cmsg(&cm, padded.data());

    // Header.
    EXPECT_EQ(cm.ApplId, capiRd16(c.msg.data()));
    // The fixed part is ApplID at 0, command at 2, subcommand at 3 and message number at 4; the
    // parameters start at 6.
    EXPECT_EQ(cm.Command, c.msg[2]);
    EXPECT_EQ(cm.Subcommand, c.msg[3]);
    EXPECT_EQ(cm.Messagenumber, capiRd16(c.msg.data() + 4));
    std::string ours = parse(c.msg);
    // The name is compared only when libcapi20 has one for this command and subcommand.
    if (const char* name = capi_cmd2str(cm.Command, cm.Subcommand)) {
        std::string theirs = name;
        // Cuts our name out of its 24-character column and brings it to the library's spelling:
        // trailing blanks go, and the blank before the subcommand becomes an underscore, so
        // "CONNECT_B3 IND" turns into "CONNECT_B3_IND".
        std::string head = ours.substr(8, 24); // behind "  ---\n  "
        head.erase(head.find_last_not_of(' ') + 1);
        std::replace(head.begin(), head.end(), ' ', '_');
        EXPECT_EQ(head, theirs);
    }
    char ids[80];
    std::snprintf(ids, sizeof ids, "AppID 0x%04x MsgNr 0x%04x", cm.ApplId, cm.Messagenumber);
    EXPECT_NE(ours.find(ids), std::string::npos) << ours;

    // Parameters.
    std::string format;
    // Maps the field kinds to the walker's letters. The address is a plain dword, and B protocol
    // and additional info are structures at this level, so CONNECT_REQ becomes "dw" followed by
    // nine times "s".
    for (const Field& f : c.fields) format += f.kind == 'A' || f.kind == 'd' ? 'd' : f.kind == 'w' ? 'w' : f.kind == 'r' ? 'r' : 's';
    CapiParam p[kCapiMaxParams];
    // An assertion, because after a failed walk the entries of p cannot be relied on in the
    // comparisons.
    ASSERT_TRUE(capiWalkParams(c.msg.data() + 6, uint32_t(c.msg.size() - 6), format.c_str(), p));
    const uint8_t* base = padded.data();
    for (size_t i = 0; i < c.fields.size(); ++i) {
        const Field& f = c.fields[i];
        std::string what = std::string(c.what) + ", parameter " + std::to_string(i + 1);
        switch (f.kind) {
        case 'A': EXPECT_EQ(cm.adr.adrController, capiDword(p[i])) << what; break;
        case 'd': EXPECT_EQ(cm.*f.dword, capiDword(p[i])) << what; break;
        case 'w': EXPECT_EQ(cm.*f.word, capiWord(p[i])) << what; break;
        case 's': expectStructAt(base, c.msg, p[i], cm.*f.cstr, what); break;
        case 'B': {
            // An empty structure has no parts to compare, and the checks below expect the library
            // to have broken it into members.
            if (!p[i].length) break;
            ASSERT_EQ(cm.BProtocol, CAPI_COMPOSE) << what;
            CapiParam q[kCapiMaxParams];
            // The inner walk yields pointers that still lie in c.msg, so expectStructAt can turn
            // them into offsets just like the outer ones.
            ASSERT_TRUE(capiWalkParams(p[i].ptr, p[i].length, "wwwsssr", q)) << what;
            EXPECT_EQ(cm.B1protocol, capiWord(q[0])) << what;
            EXPECT_EQ(cm.B2protocol, capiWord(q[1])) << what;
            EXPECT_EQ(cm.B3protocol, capiWord(q[2])) << what;
            expectStructAt(base, c.msg, q[3], cm.B1configuration, what + " B1 configuration");
            expectStructAt(base, c.msg, q[4], cm.B2configuration, what + " B2 configuration");
            expectStructAt(base, c.msg, q[5], cm.B3configuration, what + " B3 configuration");
            // The global configuration is optional: the "r" at the end of the format takes what is
            // left, and only a non-empty rest is walked as one more structure.
            if (q[6].length) {
                CapiParam g[kCapiMaxParams];
                ASSERT_TRUE(capiWalkParams(q[6].ptr, q[6].length, "s", g));
                expectStructAt(base, c.msg, g[0], cm.Globalconfiguration, what + " global configuration");
            }
            break;
        }
        case 'I': {
            // CONNECT_RESP takes this way out, as its additional info is empty.
            if (!p[i].length) break;
            ASSERT_EQ(cm.AdditionalInfo, CAPI_COMPOSE) << what;
            CapiParam q[kCapiMaxParams];
            // Same scheme as the B protocol: four fixed structures, then a rest that holds sending
            // complete when the message carries it.
            ASSERT_TRUE(capiWalkParams(p[i].ptr, p[i].length, "ssssr", q)) << what;
            expectStructAt(base, c.msg, q[0], cm.BChannelinformation, what + " B channel information");
            expectStructAt(base, c.msg, q[1], cm.Keypadfacility, what + " keypad facility");
            expectStructAt(base, c.msg, q[2], cm.Useruserdata, what + " user-user data");
            expectStructAt(base, c.msg, q[3], cm.Facilitydataarray, what + " facility data array");
            if (q[4].length) {
                CapiParam s[kCapiMaxParams];
                ASSERT_TRUE(capiWalkParams(q[4].ptr, q[4].length, "s", s));
                expectStructAt(base, c.msg, s[0], cm.SendingComplete, what + " sending complete");
            }
            break;
        }
        default: break;
        }
    }
}

// Ends with the optional global configuration, so the three bytes left after the B3 configuration
// exercise the branch for q[6]. The empty B2 configuration checks that a zero-length structure
// still has the right position.
Bytes faxBProtocol() {
    return cat({le16(4), le16(4), le16(4), cstruct(cat({le16(9600), le16(0), le16(0), le16(0)})), cstruct({}),
                cstruct(cat({le16(1), le16(0), cstruct(str("+49 30 1234")), cstruct(str("Test"))})), cstruct(le16(1))});
}

// Five structures, the third empty and the last one the optional sending complete, so a wrong step
// over any of them shifts the positions of those behind it.
Bytes addInfo() {
    return cat({cstruct({0x04, 0x00, 0x18, 0x01, 0x89}), cstruct({'*', '3'}), cstruct({}), cstruct({0x1C, 0x02, 0x91, 0x81}),
                cstruct(le16(1))});
}

TEST(CapiCrossCheck, HeadersAndParameterBoundariesAgreeWithLibcapi20) {
    // The parameters of each message and its field list must agree one to one in order and type; a
    // mismatch shows up as a failed walk or as an offset that differs.
    const Case cases[] = {
        {"LISTEN_REQ", capiMsg(1, 0x05, 0x80, 1, cat({le32(1), le32(0x41), le32(0x20010), le32(0), cstruct({0x01, 0x80, '1'}), cstruct({})})),
         {A(), D(&_cmsg::InfoMask), D(&_cmsg::CIPmask), D(&_cmsg::CIPmask2), S(&_cmsg::CallingPartyNumber),
          S(&_cmsg::CallingPartySubaddress)}},
        {"LISTEN_CONF", capiMsg(1, 0x05, 0x81, 1, cat({le32(1), le16(0)})), {A(), W(&_cmsg::Info)}},
        {"CONNECT_REQ", capiMsg(2, 0x02, 0x80, 2,
                                cat({le32(1), le16(17), cstruct(cat({{0x81}, str("40555")})), cstruct({0x01, 0x80, '3'}),
                                     cstruct({}), cstruct({0x80, 0x50}), cstruct(faxBProtocol()), cstruct({0x88, 0x90}),
                                     cstruct({}), cstruct({0x91, 0x84}), cstruct(addInfo())})),
         {A(), W(&_cmsg::CIPValue), S(&_cmsg::CalledPartyNumber), S(&_cmsg::CallingPartyNumber),
          S(&_cmsg::CalledPartySubaddress), S(&_cmsg::CallingPartySubaddress), B(), S(&_cmsg::BC), S(&_cmsg::LLC),
          S(&_cmsg::HLC), I()}},
        {"CONNECT_CONF", capiMsg(2, 0x02, 0x81, 2, cat({le32(0x101), le16(0)})), {A(), W(&_cmsg::Info)}},
        {"CONNECT_IND", capiMsg(2, 0x02, 0x82, 0x4711,
                                cat({le32(0x201), le16(16), cstruct({0x81, '2'}), cstruct({0x21, 0x83, '0', '3', '0'}),
                                     cstruct({}), cstruct({}), cstruct({0x80, 0x90, 0xA3}), cstruct({}), cstruct({}),
                                     cstruct(addInfo())})),
         {A(), W(&_cmsg::CIPValue), S(&_cmsg::CalledPartyNumber), S(&_cmsg::CallingPartyNumber),
          S(&_cmsg::CalledPartySubaddress), S(&_cmsg::CallingPartySubaddress), S(&_cmsg::BC), S(&_cmsg::LLC),
          S(&_cmsg::HLC), I()}},
        {"CONNECT_RESP", capiMsg(2, 0x02, 0x83, 0x4711,
                                 cat({le32(0x201), le16(0), cstruct(faxBProtocol()), cstruct({0x01, 0x80, '2'}), cstruct({}),
                                      cstruct({}), cstruct({})})),
         {A(), W(&_cmsg::Reject), B(), S(&_cmsg::ConnectedNumber), S(&_cmsg::ConnectedSubaddress), S(&_cmsg::LLC), I()}},
        {"CONNECT_ACTIVE_IND", capiMsg(2, 0x03, 0x82, 3, cat({le32(0x101), cstruct({0x01, 0x80, '5'}), cstruct({}), cstruct({0x88})})),
         {A(), S(&_cmsg::ConnectedNumber), S(&_cmsg::ConnectedSubaddress), S(&_cmsg::LLC)}},
        {"SELECT_B_PROTOCOL_REQ", capiMsg(2, 0x41, 0x80, 4, cat({le32(0x101), cstruct(faxBProtocol())})), {A(), B()}},
        {"CONNECT_B3_IND with a long NCPI",
         capiMsg(2, 0x82, 0x82, 5, cat({le32(0x10101), {0xFF}, le16(300), Bytes(300, 0x55)})), {A(), S(&_cmsg::NCPI)}},
        {"CONNECT_B3_RESP", capiMsg(2, 0x82, 0x83, 5, cat({le32(0x10101), le16(0), cstruct({1, 2, 3})})),
         {A(), W(&_cmsg::Reject), S(&_cmsg::NCPI)}},
        {"DATA_B3_REQ", capiMsg(2, 0x86, 0x80, 6, cat({le32(0x10101), le32(0x12345678), le16(100), le16(1), le16(4)})),
         {A(), D(&_cmsg::Data32), W(&_cmsg::DataLength), W(&_cmsg::DataHandle), W(&_cmsg::Flags)}},
        {"DATA_B3_CONF", capiMsg(2, 0x86, 0x81, 6, cat({le32(0x10101), le16(1), le16(0)})),
         {A(), W(&_cmsg::DataHandle), W(&_cmsg::Info)}},
        {"DISCONNECT_B3_IND", capiMsg(2, 0x84, 0x82, 7, cat({le32(0x10101), le16(0x3301), cstruct({})})),
         {A(), W(&_cmsg::Reason_B3), S(&_cmsg::NCPI)}},
        {"DISCONNECT_IND", capiMsg(2, 0x04, 0x82, 8, cat({le32(0x101), le16(0x3490)})), {A(), W(&_cmsg::Reason)}},
        {"ALERT_REQ", capiMsg(2, 0x01, 0x80, 9, cat({le32(0x101), cstruct(addInfo())})), {A(), I()}},
        {"INFO_IND", capiMsg(2, 0x08, 0x82, 10, cat({le32(0x101), le16(0x4000), cstruct({5, 0, 0, 0})})),
         {A(), W(&_cmsg::InfoNumber), S(&_cmsg::InfoElement)}},
        {"INFO_REQ", capiMsg(2, 0x08, 0x80, 11, cat({le32(0x101), cstruct({0x81, '9'}), cstruct(addInfo())})),
         {A(), S(&_cmsg::CalledPartyNumber), I()}},
        {"FACILITY_REQ", capiMsg(2, 0x80, 0x80, 12, cat({le32(1), le16(3), cstruct(cat({le16(1), cstruct(le32(0x1F))}))})),
         {A(), W(&_cmsg::FacilitySelector), S(&_cmsg::FacilityRequestParameter)}},
        {"FACILITY_CONF", capiMsg(2, 0x80, 0x81, 12, cat({le32(1), le16(0), le16(3), cstruct(cat({le16(1), cstruct(le16(0))}))})),
         {A(), W(&_cmsg::Info), W(&_cmsg::FacilitySelector), S(&_cmsg::FacilityConfirmationParameter)}},
        {"FACILITY_IND", capiMsg(2, 0x80, 0x82, 13, cat({le32(0x101), le16(1), cstruct(str("123"))})),
         {A(), W(&_cmsg::FacilitySelector), S(&_cmsg::FacilityIndicationParameter)}},
        {"RESET_B3_REQ", capiMsg(2, 0x87, 0x80, 14, cat({le32(0x10101), cstruct({})})), {A(), S(&_cmsg::NCPI)}},
        {"MANUFACTURER_IND", capiMsg(2, 0xFF, 0x82, 15, cat({le32(1), le32(0x5645), {0xDE, 0xAD, 0xBE, 0xEF}})),
         {A(), D(&_cmsg::ManuID), R()}},
    };
    for (const auto& c : cases) crossCheck(c);
}

#else

// Keeps the suite and test name the same in builds without the library, where the macro gets false
// and the name of the package that would provide it.
TEST(CapiCrossCheck, HeadersAndParameterBoundariesAgreeWithLibcapi20) {
    TELBRIX_REQUIRE_PEER(false, "libcapi20 (Debian package libcapi20-dev)");
}

#endif

} // namespace
