// Firmware files: the driver directory, files and tar members loaded into
// memory, the single file object, dumps written back and the protocol image
// chosen for each controller. Archives and images are outside input: every
// size and offset is checked against the file before it is used.
#include "xdi/firmware.h"

#include "sys/base/dbg.h"
#include "sys/base/sys_services.h"
#include "sys/wmp/env.h"

#include <cstdio>
#include <cstring>

namespace {

// Loads firmware into memory and decides which firmware a controller gets. xdiSetProtocolLoad
// picks an archive, then an image name that depends on the archive's type, and stores both in the
// adapter; xdiLoadArchive later reads these names and takes the image from the archive or, failing
// that, from a separate file. Selection therefore has to come before loading. The directory text
// and the one file object are shared by all controllers, and no lock is taken here. Loaded blocks
// belong to the caller until given to xdiFreeFile.
constexpr char kDefaultDirectory[] = "vesdn\\";
char g_directory[kXdiDirectoryMax + 2] = "vesdn\\";

constexpr uint32_t kTarBlock = 512;
constexpr uint32_t kPathMax = 256;

bool fullPath(char (&path)[kPathMax], const char* name) {
    // snprintf returns the length it wanted to write, so a path that was cut is recognised and
    // refused.
    int n = std::snprintf(path, sizeof path, "%s%s", g_directory, name);
    return n > 0 && uint32_t(n) < sizeof path;
}

// Looks in the driver directory by opening the file and closing it at once; any failure to open
// counts as not there.
bool fileExists(const char* name) {
    char path[kPathMax];
    if (!fullPath(path, name)) return false;
    NDIS_HANDLE file = nullptr;
    uint32_t length = 0;
    if (sys_OpenFile(&file, path, 0, &length) != 0) return false;
    sys_CloseFile(file);
    return true;
}

char lower(char ch) { return (ch >= 'A' && ch <= 'Z') ? char(ch - 'A' + 'a') : ch; }

// The member name of a header (at most 100 bytes, not always terminated)
// against `member`, case-insensitive.
bool tarNameIs(const uint8_t* header, const char* member) {
    size_t i = 0;
    for (; i < 100 && header[i]; ++i) {
        if (!member[i] || lower(char(header[i])) != lower(member[i])) return false;
    }
    // The member must end where the header name ends, so a mere prefix does not match. Any
    // directory part stored in the archive belongs to the comparison.
    return member[i] == 0;
}

// Octal digits of a header field, stopping at the first non-octal character.
uint64_t tarOctal(const uint8_t* field, size_t width) {
    // "00000001750" gives 1000. A field that starts with a space gives 0; the widest field used
    // has 12 digits, or 36 bits, and cannot overflow.
    uint64_t v = 0;
    for (size_t i = 0; i < width && field[i] >= '0' && field[i] <= '7'; ++i)
        v = (v << 3) | uint64_t(field[i] - '0');
    return v;
}

// The header checksum: the byte sum with the checksum field read as spaces.
bool tarChecksumOk(const uint8_t* header) {
    // Leading spaces are allowed before the digits.
    size_t start = 148;
    while (start < 156 && header[start] == ' ')
        ++start;
    uint64_t stored = tarOctal(header + start, 156 - start);
    // The eight replaced bytes alone add 256, so a header with a blank checksum field, read as 0,
    // cannot pass.
    uint64_t sum = 0;
    for (uint32_t i = 0; i < kTarBlock; ++i)
        sum += (i >= 148 && i < 156) ? uint8_t(' ') : header[i];
    return stored == sum;
}

// The limit also keeps size + 1 from wrapping. Size 0 still yields a block, so an empty file
// differs from a failed load.
uint8_t* allocBlock(uint32_t size, const char* who, const char* name) {
    // One byte more than asked, zeroed: texts read from files always end.
    void* block = size < kSysMaxCountedBlock ? sys_AllocMem(size + 1, "xdiFile") : nullptr;
    if (!block) {
        DBG_E("%s(%s) ==> no memory (%ld)", who, name, long(size));
        return nullptr;
    }
    std::memset(block, 0, size + 1);
    return static_cast<uint8_t*>(block);
}

// g_file points to g_fileState, and both are static, so the pointer handed out by xdiOpenFile
// needs no freeing of its own. g_fileOpen guards the pair against a second open.
XdiFileState g_fileState;
XdiFile g_file;
bool g_fileOpen = false;

// Card types listed here bypass the protocol table: xdiSetProtocol gives them a fixed code and
// image name.
bool isAnalogCard(uint32_t cardType) {
    switch (cardType) {
    case 77: case 78: case 89: case 90: case 92: case 93:
        return true;
    default:
        return cardType >= 104 && cardType <= 109;
    }
}

// Maps a family code from ProtocolIdTable to the middle part of an image name; variant replaces
// name when the caller asks for a variant.
struct ImageFamily {
    int8_t code;
    const char* name;
    const char* variant;
};
// Codes are compared as bytes, so -2 is the 0xFE used in the protocol table and selects MULTI.
// 0xFF has no entry here, which is how a protocol is marked as unavailable for an archive type.
constexpr ImageFamily kImageFamilies[] = {
    {1, "ETSI", "ETSI2"}, {0, "1TR6", "1TR62"}, {3, "BELG", "BELG2"}, {2, "FRANC", "FRAN2"},
    {8, "ATEL", "ATEL2"}, {5, "NI", "NI2"},     {6, "5ESS", "5ESS2"}, {7, "JAPAN", "JAPA2"},
    {4, "SWED", "SWED2"}, {9, "US", "US2"},     {-2, "MULTI", "MULT2"},
};

const char* modelName(const IoAdapter* c) {
    return c->cardProperties.modelName ? c->cardProperties.modelName : c->Name;
}

// Cuts a text that is too long and always terminates it; size must be at least 1.
void copyText(char* dst, size_t size, const char* src) {
    size_t n = std::strlen(src);
    if (n >= size) n = size - 1;
    std::memcpy(dst, src, n);
    dst[n] = 0;
}

// Enters the chosen protocol into byte 19 of the saved configuration, hence the minimum length of
// 20. Only a 0 is replaced. The stored code carries 0x80 and so is not 0, which means a later
// protocol change leaves the byte as it is.
void adjustProtVersion(IoAdapter* c) {
    if (!c->savedConfig || c->savedConfigLength < 20) return;
    uint8_t* block = static_cast<uint8_t*>(c->savedConfig);
    if (block[19] == 0) {
        DBG_L("xdiAdjustProtVersion Cfglib %d ==> %d", int(block[19] & 0x7F), int(c->protocolCode & 0x7F));
        block[19] = uint8_t(c->protocolCode);
    } else {
        DBG_L("xdiAdjustProtVersion: Don't adjust any switchtype settings");
    }
}

} // namespace

// Rows are found by protocolId, not by position. The family columns hold codes of kImageFamilies,
// one column per archive type.
const XdiProtocolRow ProtocolIdTable[kXdiProtocolRows] = {
    {"ETSI", 0, 1, 1, 1, 0xFE},        {"1TR6", 1, 0, 0, 0, 0},
    {"BELG", 2, 3, 3, 1, 0xFE},        {"FRANC", 3, 2, 2, 1, 0xFE},
    {"ATEL", 4, 8, 1, 1, 0xFE},        {"NI", 5, 5, 5, 9, 0xFE},
    {"5ESS", 6, 6, 6, 9, 0xFE},        {"JAPAN", 7, 7, 7, 7, 0xFE},
    {"SWED", 8, 4, 4, 1, 0xFE},        {"US", 9, 9, 0xFF, 9, 0xFE},
    {"ITALY", 10, 10, 1, 1, 0xFE},     {"TWAN", 11, 11, 1, 1, 0xFE},
    {"AUSTR", 12, 12, 1, 1, 0xFE},     {"4ESDN", 13, 13, 0xFF, 9, 0xFE},
    {"4ESDS", 14, 14, 0xFF, 9, 0xFE},  {"4ELDS", 15, 15, 0xFF, 9, 0xFE},
    {"4EMGC", 16, 16, 0xFF, 9, 0xFE},  {"4EMGI", 17, 17, 0xFF, 9, 0xFE},
    {"HONGK", 18, 18, 1, 1, 0xFE},     {"RBSCAS", 19, 19, 0xFF, 0xFF, 0xFE},
    {"CORNETN", 20, 20, 1, 1, 0xFE},   {"QSIG", 21, 21, 1, 1, 0xFE},
    {"US_EWSD", 22, 22, 0xFF, 9, 0xFE}, {"5ESS_NI", 23, 23, 0xFF, 9, 0xFE},
    {"T1CNETN", 24, 24, 0xFF, 1, 0xFE}, {"CORNETNQ", 25, 25, 0xFF, 0xFF, 0xFE},
    {"T1CNETNQ", 26, 26, 0xFF, 0xFF, 0xFE}, {"T1QSIG", 27, 27, 0xFF, 0xFF, 0xFE},
    {"E1UNCH", 28, 28, 0xFF, 0xFF, 0xFE}, {"T1UNCH", 29, 29, 0xFF, 0xFF, 0xFE},
    {"E1CHAN", 30, 30, 0xFF, 0xFF, 0xFE}, {"T1CHAN", 31, 31, 0xFF, 0xFF, 0xFE},
    {"R2CAS", 32, 32, 0xFF, 0xFF, 0xFE}, {"VN6", 33, 33, 33, 1, 0xFE},
    {"ANALOG", 34, 34, 0xFF, 0xFF, 0xFE}, {"CORNETT", 35, 35, 1, 1, 0xFE},
    {"NZL", 36, 36, 1, 1, 0xFE},       {"SERBIA", 37, 37, 1, 1, 0xFE},
    {"L_S_E1", 38, 38, 0xFF, 0xFF, 0xFE},
};

// ---- driver directory ----------------------------------------------------------------

void xdiSetDriverDirectory(const char* text) {
    // The default goes in first, so a refused text leaves the default directory and not the one
    // set before.
    std::strcpy(g_directory, kDefaultDirectory);
    if (!text || !*text || text[0] == '\\') return;
    size_t n = std::strlen(text);
    // Leaves room for the backslash that may be added and the closing 0; "fw" becomes "fw\".
    if (n > kXdiDirectoryMax - 1) return;
    std::memcpy(g_directory, text, n);
    g_directory[n] = 0;
    if (text[n - 1] != '\\') {
        g_directory[n] = '\\';
        g_directory[n + 1] = 0;
    }
}

// Returns the shared buffer itself, so the text changes with the next xdiSetDriverDirectory.
const char* xdiDriverDirectory() { return g_directory; }

// ---- whole files and archive members --------------------------------------------------

uint8_t* CopyFileToMemory(const char* path, uint32_t* length, uint32_t maximum) {
    // Takes the path as given, without the driver directory. A maximum of 0 means the whole file.
    // Callers must test the pointer and not the length, since an empty file returns a block with
    // length 0.
    if (!path || !length) return nullptr;
    *length = 0;
    NDIS_HANDLE file = nullptr;
    uint32_t fileLength = 0;
    if (sys_OpenFile(&file, path, 1, &fileLength) != 0) return nullptr;
    uint32_t take = (maximum && maximum < fileLength) ? maximum : fileLength;
    uint8_t* block = allocBlock(take, "CopyFileToMemory", path);
    // Nothing is read for an empty file; a short read is treated as failure and the block is given
    // back.
    if (block && take && sys_ReadFile(file, path, block, 0, take) != take) {
        xdiFreeFile(block);
        block = nullptr;
    }
    sys_CloseFile(file);
    // The length is what the block holds: a maximum cuts the file.
    if (block) *length = take;
    return block;
}

// Like CopyFileToMemory, but with the driver directory put in front of the name. A file that
// cannot be opened gives null without a log line here.
uint8_t* xdiLoadFile(const char* name, uint32_t* length, uint32_t maximum) {
    if (!name || !*name || !length) {
        DBG_E("xdiLoadFile: NULL arg");
        return nullptr;
    }
    char path[kPathMax];
    if (!fullPath(path, name)) {
        DBG_E("xdiLoadFile: name %s too long", name);
        return nullptr;
    }
    return CopyFileToMemory(path, length, maximum);
}

// Steps from header to header until the member is found, reading only headers on the way. archive
// is a complete path; xdiLoadArchive builds it.
uint8_t* CopyTarToMemory(const char* archive, const char* member, uint32_t* length, uint32_t maximum) {
    if (!archive || !member || !*member || !length) return nullptr;
    *length = 0;
    NDIS_HANDLE file = nullptr;
    uint32_t size = 0;
    if (sys_OpenFile(&file, archive, 1, &size) != 0) return nullptr;
    uint8_t* result = nullptr;
    uint64_t offset = 0;
    uint8_t header[kTarBlock];
    bool logged = false;
    // A tar archive ends with two zero blocks, so no header is looked for in the last 1024 bytes.
    // The size test keeps the subtraction from wrapping, and the limit guarantees that dataStart
    // below stays inside the archive.
    while (size >= 1024 && offset < uint64_t(size) - 1024) {
        if (sys_ReadFile(file, archive, header, uint32_t(offset), kTarBlock) != kTarBlock) break;
        uint64_t memberSize = tarOctal(header + 124, 12);
        // An empty name marks the end of the archive. A size of 0 ends the walk as well, so a
        // wanted member has to come before any zero-sized entry.
        if (header[0] == 0 || memberSize == 0) break;
        if (!tarChecksumOk(header)) {
            DBG_E("ReadTar: bad header checksum at %lu in '%s'", (unsigned long)offset, archive);
            break;
        }
        // A member running past the archive ends the walk.
        uint64_t dataStart = offset + kTarBlock;
        if (memberSize > uint64_t(size) - dataStart) {
            DBG_E("ReadTar: member at %lu runs past the end of '%s'", (unsigned long)offset, archive);
            break;
        }
        // The name may fill its 100 bytes without a closing 0, hence the precision.
        DBG_L("ReadTar: File %.100s length %ld", reinterpret_cast<const char*>(header), long(memberSize));
        if (tarNameIs(header, member)) {
            // The member was checked to lie inside the archive, whose size has 32 bits, so the
            // cast loses nothing.
            uint32_t take = (maximum && maximum <= memberSize) ? maximum : uint32_t(memberSize);
            uint8_t* block = allocBlock(take, "CopyTarToMemory", member);
            if (block && take && sys_ReadFile(file, archive, block, uint32_t(dataStart), take) != take) {
                xdiFreeFile(block);
                block = nullptr;
            }
            if (block) {
                *length = take; // what the block holds, not more
                result = block;
            }
            // The member was found even if loading it failed, so the "not found" message is left
            // out.
            logged = true;
            break;
        }
        // Data is padded to whole blocks: 1000 bytes take up 1024, which puts the next header 1536
        // bytes after this one.
        offset = dataStart + ((memberSize + kTarBlock - 1) / kTarBlock) * kTarBlock;
    }
    if (!result && !logged) DBG_L("File '%s' not found in archive '%s'", member, archive);
    sys_CloseFile(file);
    return result;
}

// firmwareFile names the image both as archive member and as separate file. The archive is tried
// first; if it is not set, cannot be read or lacks the member, the file in the driver directory is
// used.
uint8_t* xdiLoadArchive(IoAdapter* c, uint32_t* length, uint32_t maximum) {
    if (!c || !c->firmwareFile[0]) {
        DBG_E("xdiLoadArchive: No Protocol FileName !");
        return nullptr;
    }
    if (c->protocolFile[0]) {
        char path[kPathMax];
        if (fullPath(path, c->protocolFile)) {
            uint8_t* block = CopyTarToMemory(path, c->firmwareFile, length, maximum);
            if (block) return block;
        }
    }
    return xdiLoadFile(c->firmwareFile, length, maximum);
}

// Takes the path as given. Success is reported by returning block itself, which stays the
// caller's; null means nothing or not everything was written, and a partly written file is left in
// place.
void* CopyMemoryToFile(const char* name, uint32_t length, void* block) {
    if (!name || !block || !length) return nullptr;
    if (std::strlen(name) >= kPathMax) {
        DBG_E("CopyMemoryToFile - FileName %s to long", name);
        return nullptr;
    }
    NDIS_HANDLE file = nullptr;
    if (sys_OpenFileForWrite(&file, name, 1, length) != 0) return nullptr;
    uint32_t written = sys_WriteFile(file, name, block, 0, length);
    sys_CloseFile(file);
    if (written != length) {
        DBG_E("Don't write all data to %s", name);
        return nullptr;
    }
    return block;
}

// Accepts null. Only the local copy of the pointer is passed on, so callers have to clear their
// own.
void xdiFreeFile(void* block) {
    if (block) sys_FreeMem(&block, "xdiFile");
}

// ---- file object ------------------------------------------------------------------------

XdiFile* xdiOpenFile(const char* name) {
    // A second open is refused until OsCloseFile, because it would replace the data under the
    // first user.
    if (g_fileOpen) {
        DBG_E("XDI: handle only one open file at a time");
        return nullptr;
    }
    uint32_t length = 0;
    uint8_t* data = xdiLoadFile(name, &length, 0);
    if (!data) return nullptr;
    g_fileState = XdiFileState{data, length, 0};
    // No segment writer is set here; writeSegment has to be filled in before xdiReadDownloadTable
    // meets an image for its card type.
    g_file = XdiFile{&g_fileState, length, xdiFileRead, xdiFileSeek, nullptr, nullptr};
    g_fileOpen = true;
    return &g_file;
}

// Returns fewer bytes than asked near the end and 0 at the end or for missing arguments, so
// callers must compare the count.
int32_t xdiFileRead(XdiFile* f, void* buffer, uint32_t length) {
    if (!f || !f->state || !buffer) return 0;
    XdiFileState* s = f->state;
    // Reading and seeking both keep position at or below size, so this cannot wrap.
    uint32_t left = s->size - s->position;
    uint32_t n = length < left ? length : left;
    // The count is returned as a signed number and must not turn negative.
    if (n > 0x7FFFFFFF) n = 0x7FFFFFFF;
    std::memcpy(buffer, s->data + s->position, n);
    s->position += n;
    return int32_t(n);
}

int32_t xdiFileSeek(XdiFile* f, int32_t offset, int whence) {
    if (!f || !f->state) return -1;
    XdiFileState* s = f->state;
    int64_t pos;
    switch (whence) {
    case 0: pos = offset; break;
    case 1: pos = int64_t(s->position) + offset; break;
    case 2: pos = int64_t(s->position) - offset; break;
    default: return -1;
    }
    // The end itself is a valid position. A refused seek leaves the old position, and the 64-bit
    // sum keeps large offsets from overflowing.
    if (pos < 0 || pos > int64_t(s->size)) return -1;
    s->position = uint32_t(pos);
    return 0;
}

void OsCloseFile(XdiFile* f) {
    // Any pointer other than the open object is ignored, so closing twice does no harm.
    if (f != &g_file || !g_fileOpen) return;
    xdiFreeFile(g_fileState.data);
    g_fileState = XdiFileState{};
    g_file = XdiFile{};
    g_fileOpen = false;
}

// ---- protocol selection ------------------------------------------------------------------

int xdiTryArchive(IoAdapter* c, uint32_t type, const char* letter, const char* tag) {
    if (!c || !tag) return 0;
    char name[sizeof c->protocolFile];
    // Letter "m" and tag "am" give "te_protm.am". The adapter is changed only when that file
    // exists, so a failed try leaves the previous choice.
    int n = std::snprintf(name, sizeof name, "te_prot%s.%s", letter ? letter : "", tag);
    if (n <= 0 || uint32_t(n) >= sizeof name || !fileExists(name)) return 0;
    copyText(c->protocolFile, sizeof c->protocolFile, name);
    c->archiveType = type;
    return 1;
}

// Tries type 3, then 2, then 1, and the first file present wins. If there is none, both fields are
// cleared, which makes xdiLoadArchive look for a separate file.
int xdiSetArchive(IoAdapter* c, const char* tag) {
    if (!c || !tag) return 0;
    if (xdiTryArchive(c, 3, "m", tag) || xdiTryArchive(c, 2, "u", tag) || xdiTryArchive(c, 1, nullptr, tag))
        return 1;
    DBG_E("xdiSetArchive: cannot find firmware archive (*.%s) on %s (%ste_prot.%s)!", tag, g_directory, g_directory, tag);
    c->archiveType = 0;
    c->protocolFile[0] = 0;
    return 0;
}

int xdiSetProtocol(IoAdapter* c, const char* tag, uint32_t variant) {
    if (!c || !tag) return 0;
    if (isAnalogCard(c->cardType)) {
        // 0xA2 is 34, the number of the ANALOG row, with 0x80 set. The tag and the archive type
        // play no part for these cards.
        c->protocolCode = 0xA2;
        copyText(c->protocolName, sizeof c->protocolName, "ANALOG");
        copyText(c->firmwareFile, sizeof c->firmwareFile, "TE_MULTI.AM");
    } else {
        DBG_L("xdiSetProtocol: %s - protocol_id %d, archive type %d", modelName(c), int(c->protocolId),
              int(c->archiveType));
        const XdiProtocolRow* row = nullptr;
        for (const auto& r : ProtocolIdTable)
            if (r.protocolId == c->protocolId) row = &r;
        if (!row) {
            DBG_E("%s: bad protocol id %d", modelName(c), int(c->protocolId));
            return 0;
        }
        // The archive type has to be settled before this. Any type other than 2 or 3, including 0
        // for no archive, uses family1.
        uint8_t code = c->archiveType == 2 ? row->family2 : c->archiveType == 3 ? row->family3 : row->family1;
        const ImageFamily* family = nullptr;
        for (const auto& fam : kImageFamilies)
            if (uint8_t(fam.code) == code) family = &fam;
        if (!family) {
            DBG_E("%s: protocol %s not supported", modelName(c), row->name);
            return 0;
        }
        // Family ETSI with tag "am" gives "TE_ETSI.am", or "TE_ETSI2.am" when variant is not 0.
        // The name is built locally first, so a failure leaves the adapter's earlier selection
        // intact.
        char image[sizeof c->firmwareFile];
        int n = std::snprintf(image, sizeof image, "TE_%s.%s", variant ? family->variant : family->name, tag);
        if (n <= 0 || uint32_t(n) >= sizeof image) {
            DBG_E("%s: image name TE_%s.%s too long", modelName(c), family->name, tag);
            return 0;
        }
        copyText(c->firmwareFile, sizeof c->firmwareFile, image);
        copyText(c->protocolName, sizeof c->protocolName, row->name);
        c->protocolCode = uint32_t(row->code) | 0x80;
    }
    DBG_L("xdiSetProtocol: %s (prot %d) - %s firmware '%s' archive '%s'", modelName(c),
          int(c->protocolCode & 0x7F), c->protocolName, c->firmwareFile, c->protocolFile);
    // Has to follow the assignment of protocolCode, which it copies into the saved configuration.
    adjustProtVersion(c);
    return 1;
}

// The result 1 says only that the parameters were usable; whether an archive or image was found
// shows in the adapter's fields and the log.
int xdiSetProtocolLoad(IoAdapter* c, uint32_t variant) {
    if (!c || !c->familyTag) {
        DBG_E("xdiSetProtocolLoad: illegal parameter");
        return 0;
    }
    IoAdapter* m = c->masterAdapter;
    // A controller follows its master's archive, replacing its own, once the master has one. The
    // master should therefore be set up first.
    if (m && m != c && m->protocolFile[0]) {
        copyText(c->protocolFile, sizeof c->protocolFile, m->protocolFile);
        c->archiveType = m->archiveType;
    }
    if (!c->protocolFile[0]) {
        // A name with a known type is kept without looking for the file again; a name with type 0
        // is checked, and its type worked out from the name.
        xdiSetArchive(c, c->familyTag);
    } else if (c->archiveType == 0) {
        if (!fileExists(c->protocolFile)) {
            xdiSetArchive(c, c->familyTag);
        } else {
            const char* dot = std::strchr(c->protocolFile, '.');
            if (!dot) {
                DBG_E("xdiSetProtocolLoad: Bad filename %s", c->protocolFile);
                c->archiveType = 0;
            } else {
                // The character before the first dot decides: "te_protm.am" gives 3, while
                // "te_prot.am" ends in 't' and gives 1.
                char letter = dot > c->protocolFile ? lower(dot[-1]) : 0;
                c->archiveType = letter == 'm' ? 3 : letter == 'u' ? 2 : 1;
            }
        }
    }
    xdiSetProtocol(c, c->familyTag, variant);
    return 1;
}

// Runs the selection again and compares the image name before and after: 1 when it changed, 0 when
// it stayed the same, -1 without an adapter. Nothing is loaded here, and a change of archive alone
// is not reported.
int xdiChangeProtocolLoad(IoAdapter* c) {
    if (!c) {
        DBG_E("xdiChangeProtocolLoad - IoAdapter is missing!");
        return -1;
    }
    char before[sizeof c->firmwareFile];
    std::memcpy(before, c->firmwareFile, sizeof before);
    xdiSetProtocolLoad(c, c->codeVariant);
    return std::strncmp(before, c->firmwareFile, sizeof before) != 0 ? 1 : 0;
}
