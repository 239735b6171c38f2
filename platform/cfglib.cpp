// The configuration library stand-in: see platform/cfglib.h.
#include "platform/cfglib.h"

#include "platform/machine.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace platform {

namespace {

// Serves driver calls that arrive through a table of plain function pointers from a configuration
// held in memory. An entry finds its library through the current machine, counts the call under
// its table offset, checks the raw handle against the lists the library owns, and then reads
// through the shared helpers readValue and copyNumber. Host calls change the same lists and can
// call the registered callbacks before they return. Instances, removed variables and ended
// registrations stay allocated until the library is deleted, so handle checks compare addresses
// that cannot have been reused. The library must be installed on the machine before an entry can
// succeed.
constexpr const char* kAttachment = "cfglib";

// Compares without regard to case. The length of b is passed in because owner names from drivers
// come with a length and need no terminating NUL here.
bool sameName(const std::string& a, const char* b, size_t bLen) {
    if (a.size() != bLen) return false;
    for (size_t i = 0; i < bLen; ++i)
        if (std::tolower(uint8_t(a[i])) != std::tolower(uint8_t(b[i]))) return false;
    return true;
}

// An empty prefix matches every name, so an empty filter in eEnumVar works like a null one.
bool hasPrefix(const std::string& a, const char* prefix) {
    size_t n = std::strlen(prefix);
    return a.size() >= n && sameName(a.substr(0, n), prefix, n);
}

// Entries that get no table argument find their library this way. The result is null when no
// machine is current or it has no library installed, and callers must test for that.
Cfglib* lib() {
    Machine* m = currentMachine();
    return m ? cfglibOf(*m) : nullptr;
}

// The library of the calling machine, when `table` is its table.
Cfglib* libOf(void* table) {
    Cfglib* l = lib();
    return (l && table == l->table()) ? l : nullptr;
}

// Lowest byte first, cut to the width: 0x1234 in width 4 gives 34 12 00 00, and 0x1FF in width 1
// gives FF.
std::vector<uint8_t> numberBytes(uint64_t v, uint32_t width) {
    std::vector<uint8_t> out(width);
    for (uint32_t i = 0; i < width; ++i)
        out[i] = uint8_t(v >> (8 * i));
    return out;
}

// Copies a stored number into `width` bytes: sign-extended for signed
// values, refused when the value does not fit.
int32_t copyNumber(const Cfglib::Variable* v, void* dest, uint32_t width) {
    uint64_t value = 0;
    // At most 8 bytes are gathered, as value holds no more. Empty data gives w = 0 and reads as
    // zero.
    size_t w = std::min<size_t>(v->data.size(), 8);
    for (size_t i = 0; i < w; ++i)
        value |= uint64_t(v->data[i]) << (8 * i);
    // The sign is the top bit of the last stored byte, so it depends on the stored width: FE in
    // one byte is negative, FE 00 in two bytes is not. Testing w first keeps w - 1 from wrapping
    // on empty data.
    bool negative = v->type == kCfgTypeSigned && w && (v->data[w - 1] & 0x80);
    // Fills the bytes above the stored width with ones. A signed FE becomes FFFFFFFFFFFFFFFE, so a
    // 2-byte read gives FE FF, still -2. With w = 8 there is nothing to fill and a shift by 64
    // would be undefined.
    if (negative && w < 8) value |= ~uint64_t(0) << (8 * w);
    // A width of 8 drops no bytes, and the shifts by 8 * width below would then be undefined.
    if (width < 8) {
        uint64_t high = value >> (8 * width);
        uint64_t expect = negative ? (~uint64_t(0) >> (8 * width)) : 0;
        if (high != expect) return kCfgBufferTooSmall;
    }
    for (uint32_t i = 0; i < width; ++i)
        static_cast<uint8_t*>(dest)[i] = uint8_t(value >> (8 * i));
    return 0;
}

// Reads by the type the caller asks for, which must equal the stored type; there is no conversion
// between types. For numbers *length is the wanted width and stays as it is; for bytes and text it
// is the capacity on entry and the actual size on return.
int32_t readValue(const Cfglib::Variable* v, uint32_t type, uint32_t* length, void* dest) {
    if (!length || !dest) return kCfgIllegalParameter;
    switch (type) {
    case kCfgTypeUnsigned:
    case kCfgTypeSigned:
    case kCfgTypeNumber: {
        // A width of 8 is accepted for kCfgTypeNumber alone. The width is checked before the
        // stored type, so a bad width gives kCfgIllegalParameter even when the type is wrong too.
        bool lengthOk =
            *length == 1 || *length == 2 || *length == 4 || (type == kCfgTypeNumber && *length == 8);
        if (!lengthOk) return kCfgIllegalParameter;
        if (v->type != type) return kCfgWrongType;
        return copyNumber(v, dest, *length);
    }
    case kCfgTypeBytes:
        if (v->type != kCfgTypeBytes) return kCfgWrongType;
        // On a short buffer nothing is copied and *length tells the size needed, so a caller can
        // ask with 0, allocate and call again.
        if (v->data.size() > *length) {
            *length = uint32_t(v->data.size());
            return kCfgBufferTooSmall;
        }
        // The data pointer of an empty vector may be null, which memcpy does not allow even for
        // zero bytes.
        if (!v->data.empty()) std::memcpy(dest, v->data.data(), v->data.size());
        *length = uint32_t(v->data.size());
        return 0;
    case kCfgTypeText:
        if (v->type != kCfgTypeText) return kCfgWrongType;
        // The size needed includes the NUL, the size returned on success does not. For "abc" a
        // capacity of 3 fails and reports 4; a capacity of 4 succeeds and reports 3.
        if (v->data.size() + 1 > *length) {
            *length = uint32_t(v->data.size() + 1);
            return kCfgBufferTooSmall;
        }
        if (!v->data.empty()) std::memcpy(dest, v->data.data(), v->data.size());
        static_cast<char*>(dest)[v->data.size()] = 0;
        *length = uint32_t(v->data.size());
        return 0;
    default:
        return kCfgWrongType;
    }
}

// Returns a pointer that the instance still owns, or null for a null instance or name, so callers
// can pass on a failed lookup untested.
Cfglib::Variable* findVar(Cfglib::Instance* inst, const char* name) {
    if (!inst || !name) return nullptr;
    for (auto& v : inst->vars)
        if (sameName(v->name, name, std::strlen(name))) return v.get();
    return nullptr;
}

// ---- table entries ------------------------------------------------------------------

void eRelease(void* table) {
    // Only counts the release. The table is a member of the library and stays usable afterwards.
    if (Cfglib* l = libOf(table)) {
        l->countCall(24);
        l->releaseTable();
    }
}

int32_t eReadCfgVar(void* table, uint32_t ownerType, uint32_t ownerNumber, const char* ownerName,
                    uint32_t nameLength, const char* varName, uint32_t valueType, uint32_t* length,
                    void* dest) {
    Cfglib* l = libOf(table);
    // Calls refused here are not counted, so entryCalls shows the calls that passed the first
    // argument check.
    if (!l || !varName) return kCfgIllegalParameter;
    l->countCall(32);
    Cfglib::Instance* inst = l->lookup(ownerType, ownerNumber, ownerName, nameLength);
    // An unknown owner gives a null inst, which findVar turns into the same kCfgNotFound as an
    // unknown variable.
    Cfglib::Variable* v = findVar(inst, varName);
    if (!v) return kCfgNotFound;
    return readValue(v, valueType, length, dest);
}

void* eRegisterNotify(CfgNotifyFn callback, void* context, uint32_t kind) {
    Cfglib* l = lib();
    if (!l || !callback) return nullptr;
    l->countCall(40);
    // The handle is the address of the registration itself, which stays the same when further
    // registrations are added.
    return l->registerNotify(callback, context, kind);
}

int32_t eDeregisterNotify(void* handle) {
    Cfglib* l = lib();
    if (!l) return kCfgIllegalParameter;
    l->countCall(48);
    return l->deregisterNotify(handle);
}

int32_t eReadInstanceVar(void* table, void* instance, const char* varName, uint32_t valueType,
                         uint32_t* length, void* dest) {
    Cfglib* l = libOf(table);
    if (!l || !varName) return kCfgIllegalParameter;
    l->countCall(56);
    // The handle is compared with the known instances before the cast, so a foreign pointer is
    // never dereferenced.
    if (!l->isLiveInstance(instance)) return kCfgIllegalParameter;
    Cfglib::Variable* v = findVar(static_cast<Cfglib::Instance*>(instance), varName);
    if (!v) return kCfgNotFound;
    return readValue(v, valueType, length, dest);
}

int32_t eReadInstanceBlock(void* table, void* instance, void*, void*, void** block, uint32_t* size) {
    Cfglib* l = libOf(table);
    if (!l || !block || !size) return kCfgIllegalParameter;
    l->countCall(72);
    if (!l->isLiveInstance(instance)) return kCfgIllegalParameter;
    auto* inst = static_cast<Cfglib::Instance*>(instance);
    // hasBlock is separate from the size because a block may have been set with no bytes; that
    // succeeds with size 0.
    if (!inst->hasBlock) return kCfgNotFound;
    *block = inst->block.data();
    *size = uint32_t(inst->block.size());
    return 0;
}

// The caller passes the last result as previous and gets the next match in order of insertion, or
// null at the end. A previous that is no longer in this instance's list, such as a variable
// removed meanwhile, also ends the enumeration.
void* eEnumVar(void* table, uint32_t ownerType, uint32_t ownerNumber, const char* ownerName,
               uint32_t nameLength, void* previous, const char* filter, void*, void*) {
    Cfglib* l = libOf(table);
    if (!l) return nullptr;
    l->countCall(80);
    Cfglib::Instance* inst = l->lookup(ownerType, ownerNumber, ownerName, nameLength);
    if (!inst) return nullptr;
    bool started = previous == nullptr;
    for (auto& v : inst->vars) {
        if (!started) {
            // The previous variable itself is skipped and the search goes on with the one after
            // it, whether or not the previous one matched the filter.
            if (v.get() == previous) started = true;
            continue;
        }
        if (!filter || hasPrefix(v->name, filter)) return v.get();
    }
    return nullptr;
}

template <uint32_t Width, bool NumberType>
int32_t eReadNumber(void* variable, void* dest, uint32_t, uint32_t* length) {
    Cfglib* l = lib();
    if (!l || !dest) return kCfgIllegalParameter;
    // Derives the table offset from the template arguments, so each instantiation is counted under
    // its own slot: <2, false> counts at 112, <8, true> at 144. It must agree with the assignments
    // in fillTable.
    l->countCall(NumberType ? (Width == 1   ? 104
                               : Width == 2 ? 120
                               : Width == 4 ? 136
                                            : 144)
                            : (Width == 1   ? 96
                               : Width == 2 ? 112
                                            : 128));
    if (!l->isLiveVariable(variable)) return kCfgNotFound;
    auto* v = static_cast<Cfglib::Variable*>(variable);
    // Unlike readValue, the non-number entries take unsigned and signed values alike, and
    // copyNumber extends the sign by the stored type.
    bool typeOk =
        NumberType ? v->type == kCfgTypeNumber : (v->type == kCfgTypeUnsigned || v->type == kCfgTypeSigned);
    if (!typeOk) return kCfgWrongType;
    int32_t rc = copyNumber(v, dest, Width);
    // The length is written on success alone and may be null.
    if (rc == 0 && length) *length = Width;
    return rc;
}

int32_t eReadBytes(void* variable, void* dest, uint32_t* length, uint32_t capacity) {
    Cfglib* l = lib();
    if (!l || !dest || !length) return kCfgIllegalParameter;
    l->countCall(152);
    if (!l->isLiveVariable(variable)) return kCfgNotFound;
    // readValue uses one word for capacity and result, while this entry has two parameters, so a
    // local carries it. After kCfgWrongType the caller's length therefore holds the capacity.
    uint32_t len = capacity;
    int32_t rc = readValue(static_cast<Cfglib::Variable*>(variable), kCfgTypeBytes, &len, dest);
    *length = len;
    return rc;
}

int32_t eReadText(void* variable, char* dest, uint32_t capacity, uint32_t* length) {
    Cfglib* l = lib();
    if (!l || !dest || !length) return kCfgIllegalParameter;
    l->countCall(160);
    if (!l->isLiveVariable(variable)) return kCfgNotFound;
    uint32_t len = capacity;
    int32_t rc = readValue(static_cast<Cfglib::Variable*>(variable), kCfgTypeText, &len, dest);
    *length = len;
    return rc;
}

// The name length comes before the name and the number last, unlike the other lookups. Each
// successful call adds a handle that eReleaseInstance takes back.
void* eFindInstance(void* table, uint32_t ownerType, uint32_t nameLength, const char* name,
                    uint32_t ownerNumber) {
    Cfglib* l = libOf(table);
    if (!l) return nullptr;
    l->countCall(176);
    Cfglib::Instance* inst = l->lookup(ownerType, ownerNumber, name, nameLength);
    if (inst) ++inst->handles;
    return inst;
}

void eReleaseInstance(void* table, void* instance) {
    Cfglib* l = libOf(table);
    if (!l) return;
    l->countCall(184);
    if (!l->isLiveInstance(instance)) return;
    auto* inst = static_cast<Cfglib::Instance*>(instance);
    // Surplus releases are ignored, so the count cannot go negative. Reaching zero frees nothing;
    // the count serves openInstanceHandles.
    if (inst->handles > 0) --inst->handles;
}

int32_t eInstanceIdent(void* instance, uint32_t* kind, const char** name, uint32_t* nameLength,
                       uint32_t* number) {
    Cfglib* l = lib();
    if (!l || !kind) return kCfgIllegalParameter;
    l->countCall(192);
    if (!l->isLiveInstance(instance)) return kCfgNotFound;
    auto* inst = static_cast<Cfglib::Instance*>(instance);
    // The number is reported for named instances too; *kind tells which of the two identifies the
    // instance.
    if (number) *number = inst->number;
    if (inst->name.empty()) {
        *kind = kCfgIdentNumber;
        if (name) *name = nullptr;
        if (nameLength) *nameLength = 0;
    } else {
        *kind = kCfgIdentName;
        if (name) *name = inst->name.c_str();
        if (nameLength) *nameLength = uint32_t(inst->name.size());
    }
    return 0;
}

int32_t eFindVariable(void* variable, const char** name, uint32_t* nameLength) {
    Cfglib* l = lib();
    if (!l || !variable || !name || !nameLength) return kCfgIllegalParameter;
    l->countCall(200);
    if (!l->isLiveVariable(variable)) return kCfgNotFound;
    auto* v = static_cast<Cfglib::Variable*>(variable);
    *name = v->name.c_str();
    *nameLength = uint32_t(v->name.size());
    return 0;
}

} // namespace

Cfglib::Cfglib(Machine& machine) : machine_(machine) {
    fillTable();
}

Cfglib::~Cfglib() = default;

void Cfglib::fillTable() {
    // Clears every slot first, so reserved entries are null and earlier shortening is undone.
    table_ = CfgTable{};
    table_.size = kCfglibTableSize;
    table_.release = eRelease;
    table_.readCfgVar = eReadCfgVar;
    table_.registerNotify = eRegisterNotify;
    table_.deregisterNotify = eDeregisterNotify;
    table_.readInstanceVar = eReadInstanceVar;
    table_.readInstanceBlock = eReadInstanceBlock;
    table_.enumVar = eEnumVar;
    table_.readUnsigned1 = eReadNumber<1, false>;
    table_.readNumber1 = eReadNumber<1, true>;
    table_.readUnsigned2 = eReadNumber<2, false>;
    table_.readNumber2 = eReadNumber<2, true>;
    table_.readUnsigned4 = eReadNumber<4, false>;
    table_.readNumber4 = eReadNumber<4, true>;
    table_.readNumber8 = eReadNumber<8, true>;
    table_.readBytes = eReadBytes;
    table_.readText = eReadText;
    table_.findInstance = eFindInstance;
    table_.releaseInstance = eReleaseInstance;
    table_.instanceIdent = eInstanceIdent;
    table_.findVariable = eFindVariable;
}

// Starts from the full table each time, so calls do not add up and a larger size brings entries
// back.
void Cfglib::setShortTable(uint32_t size) {
    fillTable();
    if (size == 0 || size >= kCfglibTableSize) return;
    // Rounds down to whole 8-byte slots and keeps at least the first, which holds the size word. A
    // size of 100 becomes 96, so readInstanceBlock and enumVar stay and readUnsigned1 at 96 is
    // cleared; a size of 3 becomes 8.
    size = std::max<uint32_t>(size, 8) & ~7u;
    // Entries at or beyond the size word are not part of an older table.
    auto* raw = reinterpret_cast<uint8_t*>(&table_);
    std::memset(raw + size, 0, kCfglibTableSize - size);
    table_.size = size;
}

// Hands out the same address every time; libOf relies on it to recognise the table.
void* Cfglib::handOutTable() {
    ++handedOut_;
    return &table_;
}

Cfglib::Instance* Cfglib::addInstance(uint32_t ownerType, uint32_t number, const std::string& name) {
    // Adding an existing instance returns it unchanged. A named one is found by name alone, so its
    // first number remains even if another is given now.
    if (Instance* i = findInstance(ownerType, number, name)) return i;
    auto inst = std::make_unique<Instance>();
    inst->ownerType = ownerType;
    inst->number = number;
    inst->name = name;
    instances_.push_back(std::move(inst));
    return instances_.back().get();
}

Cfglib::Instance* Cfglib::findInstance(uint32_t ownerType, uint32_t number, const std::string& name) {
    return lookup(ownerType, number, name.empty() ? nullptr : name.c_str(), uint32_t(name.size()));
}

Cfglib::Instance* Cfglib::lookup(uint32_t ownerType, uint32_t ownerNumber, const char* name,
                                 uint32_t nameLength) {
    for (auto& i : instances_) {
        if (i->ownerType != ownerType) continue;
        // A name with a length decides alone and the number is ignored. Without one, only unnamed
        // instances are matched by number, so a named instance cannot be found through its number.
        if (name && nameLength) {
            if (sameName(i->name, name, nameLength)) return i.get();
        } else if (i->name.empty() && i->number == ownerNumber) {
            return i.get();
        }
    }
    return nullptr;
}

Cfglib::Variable* Cfglib::variable(Instance* inst, const std::string& name) {
    return findVar(inst, name.c_str());
}

// An existing variable is overwritten in place: handles to it stay valid, its type may change, and
// its name keeps the spelling it was created with.
Cfglib::Variable* Cfglib::put(Instance* inst, const std::string& name, uint32_t type,
                              std::vector<uint8_t> data) {
    if (!inst) return nullptr;
    Variable* v = findVar(inst, name.c_str());
    if (!v) {
        inst->vars.push_back(std::make_unique<Variable>());
        v = inst->vars.back().get();
        v->name = name;
    }
    v->type = type;
    v->data = std::move(data);
    return v;
}

std::vector<Cfglib::NotifyResult> Cfglib::setNumber(Instance* inst, const std::string& name, uint64_t value,
                                                    uint32_t width, uint32_t type, bool notify) {
    // Any other width is stored as 4 bytes, so width 3 behaves like 4.
    if (width != 1 && width != 2 && width != 4 && width != 8) width = 4;
    Variable* v = put(inst, name, type, numberBytes(value, width));
    // A null instance makes put return null, and testing v keeps notifyVariable from dereferencing
    // it. The callbacks run even when the new value equals the old one.
    return notify && v ? notifyVariable(inst, v, kCfgNotifyChanged) : std::vector<NotifyResult>{};
}

std::vector<Cfglib::NotifyResult> Cfglib::setText(Instance* inst, const std::string& name,
                                                  const std::string& text, bool notify) {
    Variable* v = put(inst, name, kCfgTypeText, std::vector<uint8_t>(text.begin(), text.end()));
    return notify && v ? notifyVariable(inst, v, kCfgNotifyChanged) : std::vector<NotifyResult>{};
}

std::vector<Cfglib::NotifyResult> Cfglib::setBytes(Instance* inst, const std::string& name,
                                                   const std::vector<uint8_t>& bytes, bool notify) {
    Variable* v = put(inst, name, kCfgTypeBytes, bytes);
    return notify && v ? notifyVariable(inst, v, kCfgNotifyChanged) : std::vector<NotifyResult>{};
}

std::vector<Cfglib::NotifyResult> Cfglib::removeVariable(Instance* inst, const std::string& name,
                                                         bool notify) {
    if (!inst) return {};
    auto it = std::find_if(inst->vars.begin(), inst->vars.end(), [&](const std::unique_ptr<Variable>& v) {
        return sameName(v->name, name.c_str(), name.size());
    });
    if (it == inst->vars.end()) return {};
    // Ownership must be taken out before the erase, which would otherwise destroy the variable.
    std::unique_ptr<Variable> gone = std::move(*it);
    inst->vars.erase(it);
    // The reference stays valid while the registrations are told.
    removed_.push_back(std::move(gone));
    Variable* v = removed_.back().get();
    std::vector<NotifyResult> out;
    if (notify) out = notifyVariable(inst, v, kCfgNotifyRemoved);
    // Set after the callbacks, so they can still read the variable through the table. From here on
    // its handle gets kCfgNotFound.
    v->live = false;
    return out;
}

// Replaces the whole block and tells no one; configureInstance is the separate step that calls the
// registrations.
void Cfglib::setBlock(Instance* inst, const std::vector<uint8_t>& block) {
    if (!inst) return;
    inst->block = block;
    inst->hasBlock = true;
}

std::vector<Cfglib::NotifyResult> Cfglib::notifyVariable(Instance* inst, Variable* v, uint32_t kind) {
    CfgNotifyRecord rec{};
    rec.kind = kind;
    // The record uses 0 and 1 here, not the identity kinds 3 and 4 that eInstanceIdent reports.
    rec.identity = inst->name.empty() ? 0 : 1;
    rec.name = inst->name.empty() ? nullptr : inst->name.c_str();
    rec.nameLength = uint32_t(inst->name.size());
    rec.number = inst->number;
    rec.variable = v;
    std::vector<NotifyResult> out;
    // Works on a snapshot because a callback may register more and so reallocate regs_.
    // Registrations added during the round are not called in it.
    std::vector<Registration*> regs;
    for (auto& r : regs_)
        if (r->live && r->kind == inst->ownerType) regs.push_back(r.get());
    for (Registration* r : regs) {
        // An earlier callback in this round may have ended this registration.
        if (!r->live) continue;
        // Enters the machine with the image stored at registration, at the current IRQL, and holds
        // that until the callback has returned.
        MachineScope scope(&machine_, r->image, KeGetCurrentIrql());
        // Each callback gets its own copy, so one cannot alter what the next one sees.
        CfgNotifyRecord copy = rec;
        out.push_back(NotifyResult{r->context, r->callback(r->context, &copy, nullptr, nullptr)});
    }
    return out;
}

// Uses the same callbacks as notifyVariable with the arguments the other way round: the record is
// null and the instance is set, which is how a driver tells the two apart. No handle is counted
// for the instance passed.
std::vector<Cfglib::NotifyResult> Cfglib::configureInstance(Instance* inst) {
    std::vector<NotifyResult> out;
    if (!inst) return out;
    std::vector<Registration*> regs;
    for (auto& r : regs_)
        if (r->live && r->kind == inst->ownerType) regs.push_back(r.get());
    for (Registration* r : regs) {
        if (!r->live) continue;
        MachineScope scope(&machine_, r->image, KeGetCurrentIrql());
        out.push_back(NotifyResult{r->context, r->callback(r->context, nullptr, inst, nullptr)});
    }
    return out;
}

Cfglib::Registration* Cfglib::registerNotify(CfgNotifyFn cb, void* ctx, uint32_t kind) {
    // Remembers the image current at registration, which the later callbacks run under.
    regs_.push_back(std::make_unique<Registration>(Registration{cb, ctx, kind, current().image, true}));
    return regs_.back().get();
}

int32_t Cfglib::deregisterNotify(void* handle) {
    for (auto& r : regs_)
        if (r.get() == handle && r->live) {
            // Marks the entry instead of erasing it, because a notification round may hold
            // pointers to it. A second call with the same handle gives kCfgNotFound.
            r->live = false;
            return 0;
        }
    return kCfgNotFound;
}

bool Cfglib::isLiveVariable(const void* p) const {
    if (!p) return false;
    for (auto& i : instances_)
        for (auto& v : i->vars)
            if (v.get() == p) return true;
    // A removed variable still counts as live while its removal is being notified. Keeping the
    // object also stops a new variable from getting the same address and making an old handle look
    // valid.
    for (auto& v : removed_)
        if (v.get() == p) return v->live;
    return false;
}

bool Cfglib::isLiveInstance(const void* p) const {
    if (!p) return false;
    for (auto& i : instances_)
        if (i.get() == p) return true;
    return false;
}

int Cfglib::openInstanceHandles() const {
    int n = 0;
    for (auto& i : instances_)
        n += i->handles;
    return n;
}

size_t Cfglib::registrations() const {
    size_t n = 0;
    for (auto& r : regs_)
        n += r->live ? 1 : 0;
    return n;
}

uint32_t Cfglib::entryCalls(size_t offset) const {
    // Uses find because operator[] would insert an entry and is not available in a const method.
    auto it = calls_.find(offset);
    return it == calls_.end() ? 0 : it->second;
}

Cfglib* installCfglib(Machine& m) {
    // Installing twice returns the existing library with its configuration intact.
    if (Cfglib* l = cfglibOf(m)) return l;
    auto* l = new Cfglib(m);
    m.attachments()[kAttachment] = l;
    return l;
}

void uninstallCfglib(Machine& m) {
    Cfglib* l = cfglibOf(m);
    if (!l) return;
    // The attachment holds a plain pointer, so it is removed before the delete to keep cfglibOf
    // from returning a freed library. The delete also ends all handles and the table drivers may
    // hold.
    m.attachments().erase(kAttachment);
    delete l;
}

Cfglib* cfglibOf(Machine& m) {
    auto it = m.attachments().find(kAttachment);
    return it == m.attachments().end() ? nullptr : static_cast<Cfglib*>(it->second);
}

} // namespace platform
