// Q.931 (and 1TR6) signalling messages: protocol discriminator, call
// reference, message type and one line per information element, with codeset
// shifts, cause texts, numbers and facility elements decoded. The message
// comes from a trace record: every element is checked against its length.
#include "tools/trace/decode/ppp/q931.h"
#include "tools/trace/decoders.h"
#include "tools/trace/text_out.h"

#include <array>
#include <cstdio>
#include <string>

namespace zorvath::q931 {

namespace {

// One row of a name table, read by lookup and by CauseTable. The key is an int because element
// keys carry the codeset above the identifier byte and go up to 0x61A here, which a byte could not
// hold.
struct Named {
    int key;
    const char* name;
};

constexpr Named kMessageTypes[] = {
    {1, "ALERT"},     {2, "CALL_PROC"},     {3, "PROGRESS"},      {5, "SETUP"},
    {7, "CONN"},      {13, "SETUP_ACK"},    {15, "CONN_ACK"},     {32, "USER_INFO"},
    {33, "SUSP_REJ"}, {34, "RESUME_REJ"},   {36, "HOLD_REQ"},     {37, "SUSP"},
    {38, "RESUME"},   {40, "HOLD_ACK"},     {45, "SUSP_ACK"},     {46, "RESUME_ACK"},
    {48, "HOLD_REJ"}, {49, "RETRIEVE_REQ"}, {51, "RETRIEVE_ACK"}, {55, "RETRIEVE_REJ"},
    {69, "DISC"},     {70, "RESTART"},      {77, "REL"},          {78, "RESTART_ACK"},
    {90, "REL_COM"},  {96, "SEGMENT"},      {98, "FACILITY"},     {100, "REGISTER"},
    {109, "GINFO"},   {110, "NOTIFY"},      {117, "STATUS_ENQ"},  {121, "CONGESTION_CTRL"},
    {123, "INFO"},    {125, "STATUS"},
};
// Pins the number of rows, so a row lost or added by accident stops the build; change the number
// together with the table.
static_assert(std::size(kMessageTypes) == 34);

// Keys are codeset * 256 + identifier, so 0x61A is identifier 0x1A in codeset 6. Identifiers with
// bit 8 set must be entered as they look after q931Print has masked them with 0xF1, or the search
// cannot find them.
constexpr Named kElements[] = {
    {0x0A1, "Sending complete"},
    {0x0A0, "MORE"},
    {0x0B0, "Congestion level"},
    {0x0D0, "Repeat indicator"},
    {0x000, "SMSG"},
    {0x004, "Bearer Capability"},
    {0x008, "Cause"},
    {0x00C, "Connected Address"},
    {0x010, "Call Identity"},
    {0x014, "Call State"},
    {0x018, "Channel Id"},
    {0x01A, "Advice of Charge"},
    {0x01C, "Facility"},
    {0x01E, "Progress Indicator"},
    {0x020, "NSF"},
    {0x027, "Notify Indicator"},
    {0x028, "Display"},
    {0x029, "Date"},
    {0x02C, "Key "},
    {0x034, "Signal"},
    {0x03A, "SPID"},
    {0x03B, "Endpoint Id"},
    {0x04C, "Connected Number"},
    {0x06C, "Calling Party Number"},
    {0x06D, "Calling Party Subaddress"},
    {0x070, "Called Party Number"},
    {0x071, "Called Party Subaddress"},
    {0x074, "Redirecting Number"},
    {0x076, "Redirection Number"},
    {0x078, "TNET"},
    {0x079, "Restart Indicator"},
    {0x07C, "LLC"},
    {0x07D, "HLC"},
    {0x07E, "User User Info"},
    {0x07F, "ESC"},
    {0x51A, "Advice of Charge"},
    {0x61A, "Advice of Charge"},
    {0x601, "Service Indicator"},
    {0x602, "Charging Info"},
    {0x603, "Date"},
    {0x607, "Called Party State"},
};
static_assert(std::size(kElements) == 41);

// Every key must stay within 0..127, because CauseTable uses it as an array index. The same holds
// for kTr6Causes.
constexpr Named kQ931Causes[] = {
    {1, "Unallocated (unassigned) number"},
    {2, "No route to specified transit network"},
    {3, "No route to destination"},
    {6, "Channel unacceptable"},
    {7, "Call awarded and being deliverd in an established channel"},
    {16, "Normal call clearing"},
    {17, "User busy"},
    {18, "No user responding"},
    {19, "No answer from user (user alerted)"},
    {21, "Call rejected"},
    {22, "Number changed"},
    {26, "Non-selected user clearing"},
    {27, "Destination out of order"},
    {28, "Invalid number format"},
    {29, "Facility rejected"},
    {30, "Response to STATUS ENQUIRY"},
    {31, "Normal, unspecified"},
    {34, "No circuit/channel available"},
    {38, "Network out of order"},
    {41, "Temporary failure"},
    {42, "Switching equipment congestion"},
    {43, "Access information discarded"},
    {44, "Requested circuit/channel not available"},
    {47, "Resources unavailable, unspecified"},
    {49, "Quality of service unavailable"},
    {50, "Requested facility not subscribed"},
    {57, "Bearer capability not authorized"},
    {58, "Bearer capability not presently available"},
    {63, "Service or option not available, unspecified"},
    {65, "Bearer capability not implemented"},
    {66, "Channel type not implemented"},
    {69, "Requested facility not implemented"},
    {70, "Only restricted digital information bearer capability is available"},
    {79, "Service or option not implemented, unspecified"},
    {81, "Invalid call reference value"},
    {82, "Identified channel does not exist"},
    {83, "A suspended call exists, but this call identity does not"},
    {84, "Call identity in use"},
    {85, "No call suspended"},
    {86, "Call having the requested call identity has been cleared"},
    {88, "Incompatible destination"},
    {91, "Invalid transit network selection"},
    {95, "Invalid message, unspecified"},
    {96, "Mandatory information element is missing"},
    {97, "Message type non-existent or not implemented"},
    {98, "Message not compatible with call state or not implemented"},
    {99, "Information element non-existent or not implemented"},
    {100, "Invalid information element contents"},
    {101, "Message not compatible with call state"},
    {102, "Recovery on timer expiry"},
    {111, "Protocol error, unspecified"},
    {127, "Internetworking, unspecified"},
};

constexpr Named kTr6Causes[] = {
    {1, "Invalid call reference"},
    {3, "Bearer service not implemented"},
    {6, "Channel unacceptable"},
    {7, "Call identity does not exist"},
    {8, "Call identity in use"},
    {10, "No channel available"},
    {16, "Requested facility not implemented"},
    {17, "Requested facility not subscribed"},
    {32, "Outgoing call barred"},
    {33, "User access busy"},
    {34, "Wrong closed user group"},
    {37, "Semipermanent connection not allowed"},
    {48, "Reverse charging not allowed at originating end"},
    {53, "Destination not obtainable"},
    {56, "Number changed"},
    {57, "Out of order"},
    {58, "No User responding"},
    {59, "User busy"},
    {61, "Incoming calls barred"},
    {62, "Call rejected"},
    {88, "Incompatible destination"},
    {89, "Network congestion"},
    {90, "Remote user initiated"},
    {112, "Local procedure error"},
    {113, "Remote procedure error"},
    {114, "Remote user suspended"},
    {115, "Remote user resumed"},
    {127, "User info discarded locally"},
};

// Searches from the first row and returns the first match. A null result is the normal answer for
// an unnamed key, and q931Print then prints the number instead.
template <size_t N> const char* lookup(const Named (&table)[N], int key) {
    for (const auto& n : table)
        if (n.key == key) return n.name;
    return nullptr;
}

// 128 cause texts: every value without a name holds its own number.
struct CauseTable {
    std::array<std::string, 128> text;
    template <size_t N> explicit CauseTable(const Named (&named)[N]) {
        // The numbers go in first and the names overwrite them, so the order of the two loops
        // matters: index 4 keeps "4", while index 16 of the Q.931 table ends as "Normal call
        // clearing".
        for (int i = 0; i < 128; ++i)
            text[size_t(i)] = std::to_string(i);
        // The key is not checked against the array size here; a row with a key above 127 would
        // write outside the array.
        for (const auto& n : named)
            text[size_t(n.key)] = n.name;
    }
};

} // namespace

// The blanks are part of the names: they pad each one to seven characters, so that the call
// reference starts in the same column for every known discriminator.
const char* pdName(int pd) {
    switch (pd) {
    case 8:
        return "Q.931  ";
    case 12:
        return "CORNET ";
    case 64:
        return "DKZE   ";
    case 65:
        return "1TR6   ";
    default:
        return nullptr;
    }
}

const char* messageTypeName(int mt) {
    return lookup(kMessageTypes, mt);
}
const char* elementName(int key) {
    return lookup(kElements, key);
}

// The table is built on the first call and lives until the program ends, so the returned pointer
// stays valid. The mask keeps the index within the 128 entries whatever the caller passes.
const char* q931CauseText(int cause) {
    static const CauseTable table(kQ931Causes);
    return table.text[size_t(cause & 0x7F)].c_str();
}

// Needs a table of its own because the numbers differ between the protocols: 17 is "User busy" in
// Q.931, but in 1TR6 that text belongs to 59.
const char* tr6CauseText(int cause) {
    static const CauseTable table(kTr6Causes);
    return table.text[size_t(cause & 0x7F)].c_str();
}

} // namespace zorvath::q931

using namespace zorvath::q931;

namespace {

// Prints the contents of one element behind its name. The caller must have checked that all L
// content octets are present, as q931Print does, since nothing is checked against the message end
// here. Indexes into c start at 1, with c[0] being the length octet itself.
void printIe(TextOut& o, int pd, int key, const uint8_t* lengthOctet) {
    const int L = lengthOctet[0];
    const uint8_t* c = lengthOctet; // c[1..L]
    // " %02x" of each octet from `from` to `to`.
    auto hexOctets = [&](int from, int to) {
        for (int i = from; i <= to; ++i) {
            o.put(' ');
            o.hex2(c[i]);
        }
    };
    // Writes the octets from the given index to the end unchanged. A start beyond L gives an empty
    // pair of quotes.
    auto quoted = [&](int from) {
        o.text(" '");
        for (int i = from; i <= L; ++i)
            o.put(char(c[i]));
        o.put('\'');
    };
    auto causeText = [&](const char* text) {
        o.text(" '");
        o.put(text);
        o.put('\'');
    };
    switch (key) {
    case 0x008:
        hexOctets(1, L);
        // With contents 80 90 the first octet already has bit 8 set, so the next one gives 0x10 =
        // 16, "Normal call clearing". With 00 80 91 the search stops at the second octet and the
        // cause is 17.
        if (pd == 8) {
            // The cause value follows the first octet with bit 8 set.
            for (int i = 1; i <= L; ++i) {
                if (c[i] & 0x80) {
                    // If the octet with bit 8 set is the last one, there is no cause value to read
                    // and the hex octets stand alone.
                    if (i + 1 <= L) causeText(q931CauseText(c[i + 1] & 0x7F));
                    break;
                }
            }
        } else if (pd == 65) {
            // 1TR6 has the cause in the first octet: 0xBB gives 59, "User busy". An empty element
            // counts as cause 0, which has no name and prints as '0'.
            causeText(tr6CauseText(L ? (c[1] & 0x7F) : 0));
        }
        return;
    case 0x00C:
    case 0x06C:
    case 0x06D:
    case 0x070:
    case 0x071: {
        // Contents 21 81 31 32 split at 2 and print as " 21 81 '12'". If no octet has bit 8 set,
        // the split stays at L: everything is printed as hex and the quotes are empty.
        int split = L; // octets up to and including the first with bit 8 set
        for (int k = 1; k <= L; ++k)
            if (c[k] & 0x80) {
                split = k;
                break;
            }
        hexOctets(1, split);
        quoted(split + 1);
        return;
    }
    case 0x01C:
        hexOctets(1, L);
        if (decoderSettings().decodeFacilities) {
            // facilityDecode writes to the stream directly, so text still held in o must go out
            // first or the output would be out of order.
            o.flush();
            facilityDecode(o.stream(), lengthOctet);
        }
        return;
    case 0x02C:
    case 0x603:
        quoted(1);
        return;
    default:
        hexOctets(1, L);
        return;
    }
}

} // namespace

void q931PrintIe(FILE* out, int pd, int key, const uint8_t* lengthOctet) {
    TextOut o(out);
    printIe(o, pd, key, lengthOctet);
}

void q931Print(FILE* out, const uint8_t* m, int length) {
    // A negative length is treated as an empty message, for which m is not read at all.
    if (length < 0) length = 0;
    // Fields past the end of a short message read as 0; the message is then
    // marked as too short.
    auto at = [&](int i) -> int { return (i >= 0 && i < length) ? m[i] : 0; };
    TextOut o(out);
    o.text("                     "); // 21 blanks
    const int pd = at(0);
    // The whole octet is used as the length. A one-octet reference is shown with its flag bit, a
    // two-octet one keeps the flag as 0x8000 (81 05 gives 8105), and for longer ones just the flag
    // is kept.
    const int crl = at(1);
    unsigned cr;
    if (crl == 1)
        cr = unsigned(at(2));
    else if (crl == 2)
        cr = unsigned((at(2) & 0x7F) << 8 | at(3)) + ((at(2) & 0x80) ? 0x8000u : 0u);
    else if (crl == 0)
        cr = 0;
    else
        cr = (at(2) & 0x80) ? 0x8000u : 0u;
    // "%sCR%02x " after the discriminator's name, else "PD(%02xCR%02x)  "
    // (four digits of the reference unless it is one octet long).
    if (const char* name = pdName(pd)) {
        o.put(name);
        o.text("CR");
        o.hex(cr, crl == 1 ? 2 : 4);
        o.put(' ');
    } else {
        o.text("PD(");
        o.hex(unsigned(pd), 2);
        o.text("CR");
        o.hex(cr, crl == 1 ? 2 : 4);
        o.text(")  ");
    }
    const int mt = at(2 + crl);
    if (const char* name = messageTypeName(mt)) {
        o.put(name);
    } else {
        o.text("MT");
        o.hex(unsigned(mt), 2);
    }
    // Tested after the header is printed, so a short message still shows what it has. The minimum
    // is discriminator, length octet, reference and type: 5 bytes for a two-octet reference.
    if (length < 3 + crl) {
        o.text(" message too short");
        return;
    }

    // active is the codeset of the current element, locked the one to return to. oneElement tells
    // the next round to keep active once before it falls back to locked.
    int active = 0, locked = 0;
    bool oneElement = false;
    for (int p = 3 + crl; p < length;) {
        o.text("\n                            "); // 28 blanks
        const int b = m[p];
        int id, size;
        if (b & 0x80) {
            // Clears bits 2 to 4, which hold a value in single-octet elements. All shifts thus
            // become 0x90 or 0x91 and are recognised by the upper half alone.
            id = b & 0xF1;
            size = 1;
        } else {
            id = b;
            size = at(p + 1) + 2; // a missing length octet counts as 0 and fails the check below
        }
        if (oneElement)
            oneElement = false;
        else
            active = locked;
        // 0x96 has bit 4 clear and locks codeset 6 for all that follows; 0x9E selects codeset 6
        // for one element, after which the locked codeset applies again.
        if ((id & 0xF0) == 0x90) {
            o.put(b & 0x08 ? "SHIFT " : "SHIFT LOCK ");
            o.hex2(uint8_t(b & 7));
            if (!(b & 0x08)) locked = b & 7;
            active = b & 7;
            oneElement = true;
        } else {
            const int key = active * 256 + id;
            if (const char* name = elementName(key)) {
                o.put(name);
            } else {
                // "%01x/%02x "
                o.hex(unsigned(active), 1);
                o.put('/');
                o.hex(unsigned(id), 2);
                o.put(' ');
            }
            // This check is what lets printIe read its L octets freely. After an error the step
            // below moves p past the end, so the loop stops.
            if (p + size > length)
                o.text("IE length error");
            else if (size > 1)
                printIe(o, pd, key, m + p + 1);
        }
        // size is at least 1, or 2 for elements with a length octet, so the loop makes progress
        // even on zero bytes.
        p += size;
    }
}
