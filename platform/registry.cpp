// The registry of a machine: a tree of keys with typed values, loaded from the
// text fixtures that tests and lab scenarios share.
#include "platform/internal.h"
#include "platform/machine.h"

#include <cctype>
#include <cstring>
#include <fstream>
#include <sstream>

namespace platform {

namespace {


// Either slash separates, and empty parts are dropped, so leading, trailing and doubled separators
// don't count: \A\\B/ gives A and B. An empty path gives no parts, which openKey answers with the
// root.
std::vector<std::string> splitPath(const std::string& path) {
    std::vector<std::string> parts;
    std::string cur;
    for (char c : path) {
        if (c == '\\' || c == '/') {
            if (!cur.empty()) parts.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) parts.push_back(cur);
    return parts;
}

std::string trim(const std::string& s) {
    // The range [b, e) shrinks from both ends; for an all-blank string b meets e and the result is
    // empty.
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

// Parses a quoted string at s[pos] ('"' expected); advances pos past it.
bool parseQuoted(const std::string& s, size_t& pos, std::string& out) {
    if (pos >= s.size() || s[pos] != '"') return false;
    ++pos;
    out.clear();
    while (pos < s.size()) {
        char c = s[pos++];
        // pos now stands just past the closing quote, so the caller can check what follows the
        // string.
        if (c == '"') return true;
        if (c == '\\') {
            if (pos >= s.size()) return false;
            char n = s[pos++];
            switch (n) {
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case '0': out += '\0'; break;
            // Other escaped characters stand for themselves, which is how a quote or a backslash
            // gets into a string. A path needs doubled backslashes: a single one before t would
            // become a tab.
            default: out += n; break;
            }
        } else {
            out += c;
        }
    }
    // The text ended without a closing quote. pos and out have already changed, so the caller has
    // to give the line up.
    return false;
}

bool parseNumber(const std::string& t, uint32_t& v) {
    std::string s = trim(t);
    if (s.empty()) return false;
    try {
        size_t used = 0;
        // Base 0 goes by the prefix: "0x10" is 16, "010" is 8 and "10" is 10. used tells how far
        // the number went, so "12abc" is refused below.
        unsigned long long n = std::stoull(s, &used, 0);
        if (used != s.size() || n > 0xFFFFFFFFull) return false;
        v = uint32_t(n);
        return true;
    } catch (...) {
        // stoull throws when there are no digits or the number overflows; v keeps its old value on
        // every failure.
        return false;
    }
}

} // namespace

Registry::Registry() : root_(std::make_unique<Key>()) {}

// Names match without regard to ASCII case because the map is keyed by the lowered name, while the
// key itself keeps the spelling it was created with. The parent owns the new key; callers get a
// plain pointer.
Registry::Key* Registry::subKey(Key* key, const std::string& name, bool create) {
    if (!key) return nullptr;
    std::string k = lowerAscii(name);
    auto it = key->subkeys.find(k);
    if (it != key->subkeys.end()) return it->second.get();
    if (!create) return nullptr;
    auto nk = std::make_unique<Key>();
    nk->name = name;
    // Taken before the move below, which leaves nk null.
    Key* raw = nk.get();
    key->subkeys[k] = std::move(nk);
    return raw;
}

// Walks down from the root one part at a time. With create, missing levels are made on the way;
// without it, the first missing level ends the walk and the tree is unchanged.
Registry::Key* Registry::openKey(const std::string& path, bool create) {
    Key* k = root_.get();
    for (auto& part : splitPath(path)) {
        k = subKey(k, part, create);
        if (!k) return nullptr;
    }
    return k;
}

// The result points into the key's own storage, so it must not be used once deleteValue has
// removed that value.
const RegValue* Registry::value(Key* key, const std::string& name) const {
    if (!key) return nullptr;
    auto it = key->values.find(lowerAscii(name));
    return it == key->values.end() ? nullptr : &it->second;
}

void Registry::setValue(Key* key, const std::string& name, const RegValue& v) {
    if (!key) return;
    // Both maps use the same lowered name and must change together: one holds the data, the other
    // the spelling last used to set it.
    key->values[lowerAscii(name)] = v;
    key->valueNames[lowerAscii(name)] = name;
}

bool Registry::deleteValue(Key* key, const std::string& name) {
    if (!key) return false;
    key->valueNames.erase(lowerAscii(name));
    return key->values.erase(lowerAscii(name)) != 0;
}

// Lines take effect as they are read, and a failure undoes nothing: values from the lines before
// it stay. Values ahead of the first [key] line go to base, which is created even for an empty
// text.
bool Registry::loadText(const std::string& text, const std::string& base, std::string* error) {
    std::istringstream in(text);
    std::string line;
    int lineNo = 0;
    Key* key = openKey(base, true);
    auto fail = [&](const std::string& why) {
        if (error) *error = "line " + std::to_string(lineNo) + ": " + why;
        return false;
    };
    while (std::getline(in, line)) {
        ++lineNo;
        std::string t = trim(line);
        // Comments count only at the start of a line; a ';' after a value is part of its data.
        if (t.empty() || t[0] == ';' || t[0] == '#') continue;
        if (t[0] == '[') {
            if (t.back() != ']') return fail("unterminated key");
            std::string path = trim(t.substr(1, t.size() - 2));
            // A leading backslash makes the path absolute. Otherwise it hangs below base, not
            // below the previous section: [A] followed by [B] opens base\A, then base\B.
            key = (!path.empty() && path[0] == '\\') ? openKey(path, true) : openKey(base + "\\" + path, true);
            continue;
        }
        // The first '=' splits the line, so data may contain more of them but a name can't, even
        // in quotes.
        size_t eq = t.find('=');
        if (eq == std::string::npos) return fail("expected Name = type:value");
        std::string name = trim(t.substr(0, eq));
        if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
        if (name.empty()) return fail("empty value name");
        std::string rest = trim(t.substr(eq + 1));
        size_t colon = rest.find(':');
        if (colon == std::string::npos) return fail("missing value type");
        std::string type = lowerAscii(trim(rest.substr(0, colon)));
        std::string data = trim(rest.substr(colon + 1));
        RegValue v;
        if (type == "dword") {
            v.type = RegType::Dword;
            if (!parseNumber(data, v.dword)) return fail("bad dword '" + data + "'");
        } else if (type == "sz" || type == "expand_sz") {
            v.type = type == "sz" ? RegType::Sz : RegType::ExpandSz;
            size_t pos = 0;
            // Only blanks may follow the closing quote.
            if (!parseQuoted(data, pos, v.text) || trim(data.substr(pos)) != "") return fail("bad string");
        } else if (type == "multi_sz") {
            v.type = RegType::MultiSz;
            size_t pos = 0;
            // Empty data gives an empty list, and a comma after the last string is accepted
            // because pos then reaches the end.
            while (pos < data.size()) {
                std::string s;
                if (!parseQuoted(data, pos, s)) return fail("bad string list");
                v.multi.push_back(s);
                while (pos < data.size() && std::isspace(static_cast<unsigned char>(data[pos]))) ++pos;
                if (pos < data.size()) {
                    if (data[pos] != ',') return fail("expected ',' in string list");
                    ++pos;
                    while (pos < data.size() && std::isspace(static_cast<unsigned char>(data[pos]))) ++pos;
                }
            }
        } else if (type == "hex") {
            v.type = RegType::Binary;
            std::string byte;
            std::istringstream bs(data);
            while (std::getline(bs, byte, ',')) {
                byte = trim(byte);
                if (byte.empty()) continue;
                uint32_t b;
                // The prefix makes parseNumber read hex: "ff" gives 255, "1ff" gives 511 and is
                // refused. An item with its own 0x fails too, as parsing stops at the second x.
                if (!parseNumber("0x" + byte, b) || b > 0xFF) return fail("bad byte '" + byte + "'");
                v.bytes.push_back(uint8_t(b));
            }
        } else {
            return fail("unknown value type '" + type + "'");
        }
        // Reached only when the whole line parsed; a repeated name replaces the earlier value.
        setValue(key, name, v);
    }
    return true;
}

bool Registry::loadFile(const std::string& path, const std::string& base, std::string* error) {
    std::ifstream f(path);
    if (!f) {
        if (error) *error = "cannot open " + path;
        return false;
    }
    std::stringstream ss;
    ss << f.rdbuf();
    return loadText(ss.str(), base, error);
}

} // namespace platform

// ---- the kernel's registry calls ---------------------------------------------------------

using namespace platform;

namespace {

// The machine of a registry call made by driver code: passive level and an
// absolute path are required.
Machine* registryCaller(const char* fn, uint32_t relativeTo, const char* path) {
    if (!requirePassive(fn)) return nullptr;
    Machine* m = currentMachine();
    if (!m) {
        verifierFail("registry", "%s outside any machine", fn);
        return nullptr;
    }
    if (relativeTo != RTL_REGISTRY_ABSOLUTE || !path) {
        verifierFail("registry", "%s with relative-to %u (only absolute paths are served)", fn, relativeTo);
        return nullptr;
    }
    return m;
}

} // namespace

extern "C" {

NTSTATUS RtlCheckRegistryKey(uint32_t relativeTo, const char* path) {
    Machine* m = registryCaller("RtlCheckRegistryKey", relativeTo, path);
    if (!m) return STATUS_INVALID_PARAMETER;
    // Opened without create, so asking about a key never makes it.
    return m->registry().openKey(path, false) ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}

NTSTATUS RtlWriteRegistryValue(uint32_t relativeTo, const char* path, const char* valueName, uint32_t valueType,
                               const void* valueData, uint32_t valueLength) {
    Machine* m = registryCaller("RtlWriteRegistryValue", relativeTo, path);
    // Null data passes only with length 0, which for REG_SZ stores an empty string.
    if (!m || !valueName || (!valueData && valueLength)) return STATUS_INVALID_PARAMETER;
    RegValue v;
    if (valueType == REG_SZ) {
        v.type = RegType::Sz;
        const auto* w = static_cast<const uint8_t*>(valueData);
        // Joins two bytes, low one first, into each UTF-16 unit: 0x41 0x00 gives 'A'. An odd last
        // byte is ignored, and the text ends at a zero unit or at the length, so no terminator is
        // needed.
        for (uint32_t i = 0; i + 1 < valueLength; i += 2) {
            const char16_t c = char16_t(w[i] | w[i + 1] << 8);
            if (!c) break;
            v.text += c < 0x80 ? char(c) : '?';
        }
    } else if (valueType == REG_DWORD && valueLength == 4) {
        v.type = RegType::Dword;
        std::memcpy(&v.dword, valueData, 4);
    } else {
        return STATUS_INVALID_PARAMETER;
    }
    std::string p = path;
    while (!p.empty() && p.back() == '\\') p.pop_back();
    const size_t cut = p.rfind('\\');
    // The path needs a parent below the root: \A is refused, \A\B is not.
    if (cut == std::string::npos || cut == 0) return STATUS_INVALID_PARAMETER;
    Registry& r = m->registry();
    Registry::Key* key = r.openKey(p, false);
    if (!key) {
        // Only the last level may be created. For \A\B\C, \A\B must exist already, and C is then
        // made under it.
        Registry::Key* parent = r.openKey(p.substr(0, cut), false);
        if (!parent) return STATUS_OBJECT_NAME_NOT_FOUND;
        key = r.subKey(parent, p.substr(cut + 1), true);
    }
    if (!key) return STATUS_UNSUCCESSFUL;
    r.setValue(key, valueName, v);
    return STATUS_SUCCESS;
}

} // extern "C"
