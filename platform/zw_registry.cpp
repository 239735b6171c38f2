// Kernel registry calls over the machine's registry.
#include "platform/zw_registry.h"

#include "platform/internal.h"
#include "platform/serial_devices.h"

#include <cstring>
#include <map>
#include <set>
#include <string>

using namespace platform;

namespace {

// Lets driver code open, list, read, write and close keys of the current machine's registry
// through kernel-style calls. An open or create narrows the UTF-16 path to ASCII, looks the key up
// and returns a heap-allocated handle, which is also entered in a set kept per machine. The later
// calls turn the handle back into its key through that set and then work on the machine's
// registry. Values change form on the way: the registry keeps typed values, the callers see raw
// bytes with texts in UTF-16. ZwClose ends a handle, and openRegistryHandles counts those still in
// the set.
constexpr uint32_t kKeyHandleMagic = 0x4b455948; // 'KEYH'

// Holds a bare pointer to the key and takes no reference on it. The object belongs to whoever
// opened the key until ZwClose deletes it.
struct KeyHandle {
    uint32_t magic;
    Machine* machine;
    Registry::Key* key;
};

std::map<const Machine*, std::set<KeyHandle*>>& handles() {
    static std::map<const Machine*, std::set<KeyHandle*>> h;
    return h;
}

// Null for a null handle, a wrong magic or a handle missing from its machine's set; the calls
// below turn that into STATUS_INVALID_HANDLE. The magic is tested first because the machine
// pointer behind it picks the set.
KeyHandle* handleOf(HANDLE h) {
    auto* k = static_cast<KeyHandle*>(h);
    if (!k || k->magic != kKeyHandleMagic) return nullptr;
    auto& set = handles()[k->machine];
    return set.count(k) ? k : nullptr;
}

// A counted wide name as ASCII; false for a character outside ASCII.
bool narrow(const UNICODE_STRING* s, std::string& out) {
    // An empty name succeeds with an empty text, so openByPath has to refuse it itself. After a
    // false return `out` may hold the characters before the bad one.
    out.clear();
    if (!s) return false;
    size_t n = s->Length / 2;
    for (size_t i = 0; i < n; ++i) {
        char16_t c = s->Buffer[i];
        if (c > 0x7F) return false;
        out += char(c);
    }
    return true;
}

std::u16string widen(const std::string& s) {
    std::u16string w;
    // The loop variable is unsigned so that a byte above 0x7F is not sign-extended: 0xE9 becomes
    // 0x00E9, not 0xFFE9.
    for (unsigned char c : s) w += char16_t(c);
    return w;
}

// The bytes of a value as the kernel stores them (texts in UTF-16 with terminators).
std::string valueBytes(const RegValue& v) {
    std::string b;
    // Adds one text with its two-byte terminator: "AB" becomes 41 00 42 00 00 00, six bytes.
    auto addText = [&b](const std::string& t) {
        for (unsigned char c : t) {
            b += char(c);
            b += '\0';
        }
        b += '\0';
        b += '\0';
    };
    switch (v.type) {
    case RegType::Sz:
    case RegType::ExpandSz: addText(v.text); break;
    case RegType::MultiSz:
        for (auto& t : v.multi) addText(t);
        // One more empty text closes the list: "A" and "B" take 4 + 4 + 2 = 10 bytes, and an empty
        // list takes 2.
        b += '\0';
        b += '\0';
        break;
    case RegType::Dword: b.assign(reinterpret_cast<const char*>(&v.dword), 4); break;
    case RegType::Binary: b.assign(v.bytes.begin(), v.bytes.end()); break;
    case RegType::None: break;
    }
    return b;
}

// A value from kernel bytes.
RegValue fromBytes(uint32_t type, const uint8_t* data, uint32_t size) {
    RegValue v;
    // Reads one text and leaves `pos` behind its terminator, so that the multi-text case can go on
    // from there. A missing terminator ends the text at the end of the data, an odd last byte is
    // ignored, and a character outside ASCII becomes '?'.
    auto textAt = [&](uint32_t& pos) {
        std::string t;
        while (pos + 1 < size) {
            char16_t c = char16_t(data[pos] | (data[pos + 1] << 8));
            pos += 2;
            if (!c) break;
            t += c > 0x7F ? '?' : char(c);
        }
        return t;
    };
    uint32_t pos = 0;
    switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
        v.type = type == REG_SZ ? RegType::Sz : RegType::ExpandSz;
        v.text = textAt(pos);
        break;
    case REG_MULTI_SZ:
        v.type = RegType::MultiSz;
        while (pos + 1 < size) {
            std::string t = textAt(pos);
            // The empty text is the list's end mark, so whatever follows it is not stored.
            if (t.empty()) break;
            v.multi.push_back(t);
        }
        break;
    case REG_DWORD:
        // A DWORD of another size cannot fill the number, so it falls through and keeps its bytes
        // as Binary. The types without a case of their own end there too and read back as Binary.
        if (size == 4) {
            v.type = RegType::Dword;
            std::memcpy(&v.dword, data, 4);
            break;
        }
        [[fallthrough]];
    default:
        v.type = RegType::Binary;
        v.bytes.assign(data, data + size);
        break;
    }
    return v;
}

NTSTATUS openByPath(HANDLE* out, const UNICODE_STRING* path, bool create, uint32_t* disposition) {
    if (!out) return STATUS_INVALID_PARAMETER;
    *out = nullptr;
    Machine* m = current().machine;
    std::string p;
    if (!m || !narrow(path, p) || p.empty()) return STATUS_INVALID_PARAMETER;
    // Looked up without creating first, since after the creating call below a new key and an old
    // one look the same. `disposition` is written on success alone.
    bool existed = m->registry().openKey(p, false) != nullptr;
    Registry::Key* k = m->registry().openKey(p, create);
    if (!k) return STATUS_OBJECT_NAME_NOT_FOUND;
    if (disposition) *disposition = existed ? 2 : 1; // REG_OPENED_EXISTING_KEY / REG_CREATED_NEW_KEY
    auto* h = new KeyHandle{kKeyHandleMagic, m, k};
    handles()[m].insert(h);
    *out = h;
    return STATUS_SUCCESS;
}

} // namespace

extern "C" {

NTSTATUS RtlAnsiStringToUnicodeString(UNICODE_STRING* dst, const ANSI_STRING* src, int allocate) {
    if (!dst || !src || allocate) return STATUS_INVALID_PARAMETER;
    // Computed in size_t so that a long text cannot wrap: a Length of 40000 needs 80000 bytes,
    // more than a 16-bit MaximumLength can offer, and is refused.
    size_t need = size_t(src->Length) * 2;
    if (need > dst->MaximumLength) return STATUS_BUFFER_OVERFLOW;
    for (size_t i = 0; i < src->Length; ++i) {
        unsigned char c = static_cast<unsigned char>(src->Buffer[i]);
        if (c > 0x7F) return STATUS_UNSUCCESSFUL;
        dst->Buffer[i] = char16_t(c);
    }
    dst->Length = uint16_t(need);
    // The terminator is optional: three characters need 6 bytes, fit a buffer of exactly 6 without
    // one, and get one from 8 bytes on. Length does not count it.
    if (need + 2 <= dst->MaximumLength) dst->Buffer[src->Length] = 0;
    return STATUS_SUCCESS;
}

NTSTATUS RtlUnicodeStringToAnsiString(ANSI_STRING* dst, const UNICODE_STRING* src, int allocate) {
    if (!dst || !src || allocate) return STATUS_INVALID_PARAMETER;
    size_t n = src->Length / 2;
    // Equal is enough, as the terminator is written only when a byte is left over. A character
    // outside ASCII fails halfway, with Length still unchanged.
    if (n > dst->MaximumLength) return STATUS_BUFFER_OVERFLOW;
    for (size_t i = 0; i < n; ++i) {
        if (src->Buffer[i] > 0x7F) return STATUS_UNSUCCESSFUL;
        dst->Buffer[i] = char(src->Buffer[i]);
    }
    dst->Length = uint16_t(n);
    if (n < dst->MaximumLength) dst->Buffer[n] = 0;
    return STATUS_SUCCESS;
}

NTSTATUS ZwOpenKey(HANDLE* key, uint32_t, const UNICODE_STRING* path) {
    if (!requirePassive("ZwOpenKey")) return STATUS_UNSUCCESSFUL;
    return openByPath(key, path, false, nullptr);
}

NTSTATUS ZwCreateKey(HANDLE* key, uint32_t, const UNICODE_STRING* path, uint32_t* disposition) {
    if (!requirePassive("ZwCreateKey")) return STATUS_UNSUCCESSFUL;
    // A status from takeFailure is returned before openByPath runs, so neither the registry nor
    // the caller's outputs are touched.
    if (NTSTATUS st = takeFailure("ZwCreateKey")) return st;
    return openByPath(key, path, true, disposition);
}

NTSTATUS ZwEnumerateKey(HANDLE key, uint32_t index, uint32_t infoClass, void* info, uint32_t length,
                        uint32_t* resultLength) {
    if (!requirePassive("ZwEnumerateKey")) return STATUS_UNSUCCESSFUL;
    KeyHandle* h = handleOf(key);
    if (!h) return STATUS_INVALID_HANDLE;
    if (infoClass != KeyBasicInformation || !resultLength) return STATUS_INVALID_PARAMETER;
    // The index is a position in the present order of the subkeys, so adding or removing keys
    // between two calls can shift what an index means.
    if (index >= h->key->subkeys.size()) return STATUS_NO_MORE_ENTRIES;
    auto it = h->key->subkeys.begin();
    std::advance(it, index);
    // The key's own name is preferred; the name it is filed under serves when that is empty.
    std::u16string name = widen(it->second->name.empty() ? it->first : it->second->name);
    constexpr uint32_t fixed = offsetof(KEY_BASIC_INFORMATION, Name);
    uint32_t need = fixed + uint32_t(name.size() * 2);
    *resultLength = need;
    // The needed length is already stored, so a caller can ask with a small buffer and come back
    // with a large enough one. Below the fixed part nothing is written to `info`.
    if (length < fixed) return STATUS_BUFFER_TOO_SMALL;
    auto* bi = static_cast<KEY_BASIC_INFORMATION*>(info);
    bi->LastWriteTime = 0;
    bi->TitleIndex = 0;
    bi->NameLength = uint32_t(name.size() * 2);
    uint32_t room = length - fixed;
    // Copies what fits, while NameLength tells the full size. A name of four characters needs 16 +
    // 8 = 24 bytes; with a length of 20, four bytes are copied and the result is
    // STATUS_BUFFER_OVERFLOW.
    std::memcpy(reinterpret_cast<uint8_t*>(info) + fixed, name.data(), std::min<uint32_t>(room, bi->NameLength));
    return need > length ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

NTSTATUS ZwQueryValueKey(HANDLE key, const UNICODE_STRING* name, uint32_t infoClass, void* info, uint32_t length,
                         uint32_t* resultLength) {
    if (!requirePassive("ZwQueryValueKey")) return STATUS_UNSUCCESSFUL;
    KeyHandle* h = handleOf(key);
    if (!h) return STATUS_INVALID_HANDLE;
    std::string n;
    if (infoClass != KeyValuePartialInformation || !resultLength || !narrow(name, n))
        return STATUS_INVALID_PARAMETER;
    const RegValue* v = h->machine->registry().value(h->key, n);
    if (!v) return STATUS_OBJECT_NAME_NOT_FOUND;
    std::string data = valueBytes(*v);
    constexpr uint32_t fixed = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
    uint32_t need = fixed + uint32_t(data.size());
    *resultLength = need;
    if (length < fixed) return STATUS_BUFFER_TOO_SMALL;
    auto* pi = static_cast<KEY_VALUE_PARTIAL_INFORMATION*>(info);
    pi->TitleIndex = 0;
    // The enumerator's number goes out unmapped, so callers can compare it with the REG_ constants
    // only where RegType carries the same numbers.
    pi->Type = uint32_t(v->type);
    pi->DataLength = uint32_t(data.size());
    // The same partial copy as for key names: a DWORD needs 12 + 4 = 16 bytes, and a length of 14
    // gets two of its bytes with DataLength still 4.
    std::memcpy(reinterpret_cast<uint8_t*>(info) + fixed, data.data(), std::min<size_t>(length - fixed, data.size()));
    return need > length ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

NTSTATUS ZwSetValueKey(HANDLE key, const UNICODE_STRING* name, uint32_t, uint32_t type, const void* data,
                       uint32_t size) {
    if (!requirePassive("ZwSetValueKey")) return STATUS_UNSUCCESSFUL;
    KeyHandle* h = handleOf(key);
    if (!h) return STATUS_INVALID_HANDLE;
    std::string n;
    if (!narrow(name, n) || (size && !data)) return STATUS_INVALID_PARAMETER;
    // Asked after the handle and the parameters are checked, so a bad call does not get this far.
    // The stored value stays as it was.
    if (NTSTATUS st = takeFailure("ZwSetValueKey")) return st;
    h->machine->registry().setValue(h->key, n, fromBytes(type, static_cast<const uint8_t*>(data), size));
    return STATUS_SUCCESS;
}

NTSTATUS ZwDeleteValueKey(HANDLE key, const UNICODE_STRING* name) {
    if (!requirePassive("ZwDeleteValueKey")) return STATUS_UNSUCCESSFUL;
    KeyHandle* h = handleOf(key);
    if (!h) return STATUS_INVALID_HANDLE;
    std::string n;
    if (!narrow(name, n)) return STATUS_INVALID_PARAMETER;
    return h->machine->registry().deleteValue(h->key, n) ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}

NTSTATUS ZwClose(HANDLE key) {
    KeyHandle* h = handleOf(key);
    if (!h) {
        // A null handle is reported here as well, not just a foreign or closed one.
        verifierFail("registry", "ZwClose of a handle that is not an open key");
        return STATUS_INVALID_HANDLE;
    }
    handles()[h->machine].erase(h);
    h->magic = 0;
    delete h;
    return STATUS_SUCCESS;
}

} // extern "C"

namespace platform {
size_t openRegistryHandles(const Machine& m) {
    // Uses find, as indexing would add an empty set for a machine that has opened nothing.
    auto it = handles().find(&m);
    return it == handles().end() ? 0 : it->second.size();
}
} // namespace platform
