// Management tree engine of the soft stack.
#include "softstack/mif.h"

#include <cstring>

namespace {

// Looks up, reads, writes, executes, locks and watches variables in a tree of static row tables.
// mif_find resolves a path and fills one level record per step, counting down from kMifTopLevel;
// the other entry points use these records to reach the row's value, lock marker and event chain,
// directly or through the row's handler. Watches and locks are nodes from one fixed pool, linked
// into the client's list and, for watches, into the variable's chain as well. Call mif_pool_init
// before the first watch or lock, and unlink a node before freeing it.
MifNode pool[kMifNodes];
MifNode* freeNodes = nullptr;

void* handlerCall(const MifVariable* row, void* value, MifLevel* level, int op, MifClient* client) {
    return row->pointer.handler ? row->pointer.handler(value, level, op, client) : nullptr;
}

bool isHandler(const MifVariable* row) {
    return (row->options & MIFO_HANDLER) != 0;
}

bool isLast(const MifVariable* row) {
    return (row->options & MIFO_LAST) != 0;
}

// A marker is one byte, 0 while the variable is free and the lock's value otherwise. Plain rows
// keep it in the first byte of their own reserved36, so const is cast away and the tables must lie
// in writable memory. Handler rows give the byte for the addressed instance, or null when it has
// none.
uint8_t* markerOf(const MifVariable* row, MifLevel* level, MifClient* client) {
    if (isHandler(row)) return static_cast<uint8_t*>(handlerCall(row, nullptr, level, MIF_OP_LOCK, client));
    return reinterpret_cast<uint8_t*>(const_cast<uint32_t*>(&row->reserved36));
}

MifNode** chainOf(const MifVariable* row, MifLevel* level, MifClient* client) {
    if (isHandler(row)) return static_cast<MifNode**>(handlerCall(row, nullptr, level, MIF_OP_NOTIFY, client));
    return static_cast<MifNode**>(row->reserved40);
}

const MifVariable* childOf(const MifVariable* row, MifLevel* level, MifClient* client) {
    if (isHandler(row)) return static_cast<const MifVariable*>(handlerCall(row, nullptr, level, MIF_OP_ENTER, client));
    return row->pointer.table;
}

// Compares from the top down to the given level. Names are compared as pointers, which works
// because both records were filled from the same table rows; a copied name would not match. The
// index field plays no part.
bool sameLevels(const MifLevel* a, const MifLevel* b, int level) {
    for (int i = kMifTopLevel; i >= level; --i)
        if (a[i].name != b[i].name || a[i].instance != b[i].instance) return false;
    return true;
}

MifNode* clientNode(MifClient* client, const MifLevel* levels, int level, int kind) {
    if (!client) return nullptr;
    for (MifNode* n = client->nodes; n; n = n->next_client)
        if (n->level == level && sameLevels(n->levels, levels, level) && (!kind || n->kind == kind)) return n;
    return nullptr;
}

// Value length by type; texts are bounded by the element's room.
uint32_t valueLength(const MifVariable* row, const void* value) {
    const auto* v = static_cast<const uint8_t*>(value);
    switch (row->type) {
    case MIFT_EXEC: return 0;
    case MIFT_TRACE: return 8;
    case MIFT_DIR:
    // The scan stops after kMifElementMax bytes, so an unterminated text yields a length that
    // buildElement rejects. The terminating zero is counted: "Fax" gives 4, and a null value gives
    // 1.
    case MIFT_TEXT: return v ? uint32_t(strnlen(reinterpret_cast<const char*>(v), kMifElementMax)) + 1 : 1;
    case MIFT_CTEXT:
    case MIFT_CELEM: return v ? uint32_t(v[0]) + 1 : 1;
    default: return row->type >= 0x81 ? row->size : 0;
    }
}

// Appends a level's name (and instance number) to a path; false when it does not fit.
bool appendName(char* path, uint32_t* length, const char* name, int32_t instance) {
    uint32_t n = uint32_t(std::strlen(name));
    // The 3 leaves room for two digits and the terminating zero. Nothing has been written yet, so
    // a refused name leaves path and length as they were.
    if (*length + n + 3 >= kMifElementMax) return false;
    std::memcpy(path + *length, name, n);
    *length += n;
    if (instance > 0) {
        // One digit below 10, two from there: B with 2 becomes B2, with 12 it becomes B12. Callers
        // keep instances at 99 or less.
        if (instance >= 10) path[(*length)++] = char('0' + instance / 10 % 10);
        path[(*length)++] = char('0' + instance % 10);
    }
    path[*length] = 0;
    return true;
}

// Builds the element of one variable and hands it over; 0 when it does not
// fit into 128 bytes.
uint16_t buildElement(const MifVariable* row, uint8_t status, const char* path, uint32_t pathLength,
                      const void* value, MifBuilder builder, MifClient* client) {
    static const uint8_t zeros[8] = {};
    if (row->type == MIFT_TRACE) value = zeros;
    if (row->type == MIFT_DIR && !value) value = "";
    uint32_t vlen = valueLength(row, value);
    // Eight header bytes, the path and the value must fit together. With this limit the length
    // byte below stays at 126 or less.
    if (8 + pathLength + vlen > kMifElementMax || !builder) return 0;
    uint8_t el[kMifElementMax];
    el[0] = 0x7F;
    // Counts what follows the first two bytes: a path of 6 and a value of 4 make 18 bytes, stored
    // as 16.
    el[1] = uint8_t(6 + pathLength + vlen);
    el[2] = 0x80;
    el[3] = row->type;
    el[4] = row->attributes;
    el[5] = status;
    el[6] = row->size;
    el[7] = uint8_t(pathLength);
    std::memcpy(el + 8, path, pathLength);
    return builder(el, vlen ? value : nullptr, client);
}

// Status bits: 1 for a lock held by someone else, 2 for an own watch, 4 for an own lock, which
// takes the place of bit 1. An own watch plus an own lock gives 6; without a client, bit 1 is the
// one that can be set.
uint8_t readStatus(const MifVariable* row, MifLevel* levels, int level, MifClient* client) {
    uint8_t status = 0;
    uint8_t* marker = markerOf(row, &levels[level], client);
    if ((row->attributes & MIFA_WRITE) && marker && *marker) status |= 1;
    if (!client) return status;
    // The client's nodes on this variable and, for a directory, on any
    // variable below it: their stored levels agree down to this level.
    for (MifNode* n = client->nodes; n; n = n->next_client) {
        if (n->level > level || !sameLevels(n->levels, levels, level)) continue;
        if (n->kind == MIF_NODE_EVENT) status |= 2;
        // The marker value does not name the owner, since two clients' locks can carry equal
        // values; the node in this client's list does.
        if (n->kind == MIF_NODE_LOCK && marker && n->marker == *marker) status = uint8_t((status & ~1u) | 4);
    }
    return status;
}

// One element for a row at `level` (its level record filled); skipped (0)
// when a handler reports the instance absent.
uint32_t readRow(const MifVariable* row, MifLevel* levels, int level, const char* path, uint32_t pathLength,
                 MifBuilder builder, MifClient* client) {
    const void* value = row->pointer.value;
    if (isHandler(row) && row->type != MIFT_DIR) {
        value = handlerCall(row, nullptr, &levels[level], MIF_OP_READ, client);
        if (!value) return 0;
    } else if (row->type == MIFT_DIR || row->type == MIFT_EXEC) {
        value = nullptr;
    }
    // The value is already fetched and may sit in a shared buffer while this asks the handler for
    // the lock marker, so a handler's LOCK branch must leave that buffer alone.
    uint8_t status = readStatus(row, levels, level, client);
    return buildElement(row, status, path, pathLength, value, builder, client) ? 1 : 0;
}

// Lists one directory: a subdirectory appears as an element with an empty text and is not entered,
// while a linked table is listed in place. It stops at the row marked MIFO_LAST, without which it
// would run off the array.
uint32_t readDir(const MifVariable* row, MifLevel* levels, int level, char* path, uint32_t pathLength,
                 MifBuilder builder, MifClient* client) {
    if (level < 0) return 0;
    uint32_t built = 0;
    for (; row; ++row) {
        if (row->type == MIFT_LINK) {
            levels[level] = MifLevel{row->name, -1, row->parameter.value};
            built += readDir(row->pointer.table, levels, level - 1, path, pathLength, builder, client);
        } else if (row->options & MIFO_NUMBERED) {
            int32_t count = row->parameter.count ? int32_t(*row->parameter.count) : 0;
            for (int32_t i = 1; i <= count && i <= 99; ++i) {
                uint32_t len = pathLength;
                if (!appendName(path, &len, row->name, i)) continue;
                levels[level] = MifLevel{row->name, i, uint64_t(i - 1)};
                built += readRow(row, levels, level, path, len, builder, client);
            }
        } else {
            uint32_t len = pathLength;
            if (appendName(path, &len, row->name, 0)) {
                levels[level] = MifLevel{row->name, 0, row->parameter.value};
                built += readRow(row, levels, level, path, len, builder, client);
            }
        }
        path[pathLength] = 0;
        if (isLast(row)) break;
    }
    return built;
}

MifNode* takeNode() {
    MifNode* n = freeNodes;
    if (!n) return nullptr;
    // The free list runs through next_client, so the head must move on before the node is cleared.
    freeNodes = n->next_client;
    *n = MifNode{};
    return n;
}

void rebuildPath(const MifNode* node, char* path, uint32_t* length) {
    *length = 0;
    path[0] = 0;
    for (int i = kMifTopLevel; i >= node->level; --i) {
        const MifLevel& l = node->levels[i];
        if (!l.name || l.instance < 0) continue;
        if (*length) {
            path[(*length)++] = '\\';
            path[*length] = 0;
        }
        appendName(path, length, l.name, l.instance);
    }
}

void pushClient(MifNode* node, MifClient* client) {
    node->next_client = client->nodes;
    client->nodes = node;
}

} // namespace

// On success counter holds the level of the found row, levels[counter] its own record and the
// higher entries its ancestors. On failure levels may be partly filled and counter is left alone.
const MifVariable* mif_find(const MifVariable* root, const char* path, MifLevel* levels, int* counter,
                            MifClient* client) {
    if (!root || !path || !levels || !counter) return nullptr;
    int level = kMifTopLevel;
    const char* p = path;
    const MifVariable* row = root;
    while (row) {
        if (row->type == MIFT_LINK) {
            levels[level] = MifLevel{row->name, -1, row->parameter.value};
            if (--level < 0) return nullptr;
            row = row->pointer.table;
            continue;
        }
        size_t n = std::strlen(row->name);
        bool match = std::strncmp(p, row->name, n) == 0;
        const char* q = p + n;
        int32_t instance = 0;
        if (match && (row->options & MIFO_NUMBERED)) {
            if (*q < '0' || *q > '9') {
                match = false;
            } else {
                instance = *q++ - '0';
                // At most two digits are read: "B12" gives 12 and is refused when the count is 2;
                // a third digit fails the separator test below.
                if (*q >= '0' && *q <= '9') instance = instance * 10 + (*q++ - '0');
                int32_t count = row->parameter.count ? int32_t(*row->parameter.count) : 0;
                if (instance < 1 || instance > count) match = false;
            }
        }
        // strncmp accepts a mere prefix, so the character after the name decides: for "Modem
        // Event" the row "Modem" meets a space and is passed over.
        if (match && *q != 0 && *q != '\\') match = false;
        if (!match) {
            if (isLast(row)) return nullptr;
            ++row;
            continue;
        }
        levels[level] = (row->options & MIFO_NUMBERED) ? MifLevel{row->name, instance, uint64_t(instance - 1)}
                                                         : MifLevel{row->name, 0, row->parameter.value};
        if (*q == 0) {
            *counter = level;
            return row;
        }
        if (row->type != MIFT_DIR) return nullptr;
        const MifVariable* child = childOf(row, &levels[level], client);
        if (!child || --level < 0) return nullptr;
        p = q + 1;
        row = child;
    }
    return nullptr;
}

uint32_t mif_read(const MifVariable* root, const char* path, MifBuilder builder, MifClient* client,
                  MifLevel* levels, int* counter) {
    char text[kMifElementMax + 4];
    uint32_t length = 0;
    const MifVariable* dir = root;
    int level = kMifTopLevel;
    text[0] = 0;
    if (path && *path) {
        const MifVariable* row = mif_find(root, path, levels, counter, client);
        if (!row) return 0;
        length = uint32_t(strnlen(path, kMifElementMax));
        if (length >= kMifElementMax) return 0;
        std::memcpy(text, path, length);
        text[length] = 0;
        if (row->type != MIFT_DIR) return readRow(row, levels, *counter, text, length, builder, client);
        // A directory is answered with its rows rather than with itself; they lie one level below
        // and their paths need the separator.
        dir = childOf(row, &levels[*counter], client);
        level = *counter - 1;
        text[length++] = '\\';
        text[length] = 0;
    }
    return readDir(dir, levels, level, text, length, builder, client);
}

uint32_t mif_write(const MifVariable* root, const char* path, const uint8_t* value, uint32_t given,
                   MifClient* client, MifLevel* levels, int* counter) {
    const MifVariable* row = mif_find(root, path, levels, counter, client);
    if (!row || !value || !(row->attributes & MIFA_WRITE)) return 0;
    uint32_t length;
    switch (row->type) {
    case MIFT_TEXT: length = uint32_t(strnlen(reinterpret_cast<const char*>(value), given)) + 1; break;
    case MIFT_CTEXT:
    case MIFT_CELEM:
        length = uint32_t(value[0]) + 1;
        if (length > given) return 0;
        break;
    default:
        if (row->type < 0x81) return 0;
        if (given > row->size) return 0;
        length = row->size;
        break;
    }
    if (length > row->size) return 0;
    MifLevel* level = &levels[*counter];
    uint8_t* marker = markerOf(row, level, client);
    // A locked variable can be written just by the lock's holder: the client must own a lock node
    // here with the same value.
    if (marker && *marker) {
        MifNode* n = clientNode(client, levels, *counter, MIF_NODE_LOCK);
        if (!n || n->marker != *marker) return 0;
    }
    // A handler either names the place to copy to or stores the value itself and returns null.
    // Null is therefore no error, and the length is reported in both cases.
    void* dst = isHandler(row) ? handlerCall(row, const_cast<uint8_t*>(value), level, MIF_OP_WRITE, client)
                               : row->pointer.value;
    if (dst) std::memcpy(dst, value, length);
    return length;
}

int mif_execute(const MifVariable* root, const char* path, MifClient* client, void* argument, MifLevel* levels,
                int* counter) {
    const MifVariable* row = mif_find(root, path, levels, counter, client);
    if (!row || row->type != MIFT_EXEC) return 0;
    handlerCall(row, argument, &levels[*counter], MIF_OP_EXECUTE, client);
    return 1;
}

int mif_event(const MifVariable* root, const char* path, MifBuilder builder, MifBuilder traceBuilder, void* context,
              MifClient* client, MifLevel* levels, int* counter, MifNode** outNode, int on) {
    if (outNode) *outNode = nullptr;
    if (!client) return 0;
    const MifVariable* row = mif_find(root, path, levels, counter, client);
    if (!row) return 0;
    int level = *counter;
    if (!on) {
        MifNode* n = clientNode(client, levels, level, 0);
        if (!n) return 0;
        mif_node_unlink(n, &client->nodes);
        mif_node_free(n);
        return 1;
    }
    if (!(row->attributes & MIFA_EVENTS)) return 0;
    MifNode** head = chainOf(row, &levels[level], client);
    if (!head) return 0;
    MifNode* first = clientNode(client, levels, level, 0);
    if (first && first->kind == MIF_NODE_EVENT) return 0;
    MifNode* n = takeNode();
    if (!n) return 0;
    n->kind = MIF_NODE_EVENT;
    n->marker = uint8_t(levels[level].instance);
    n->row = row;
    n->client = client;
    n->builder = row->type == MIFT_TRACE ? traceBuilder : builder;
    n->context = context;
    // The level array belongs to the caller and may be filled anew by the next lookup, so the node
    // keeps a copy; it later serves to rebuild the path and to address the handler.
    std::memcpy(n->levels, levels, sizeof n->levels);
    n->level = level;
    pushClient(n, client);
    n->next_chain = *head;
    *head = n;
    if (outNode) *outNode = n;
    // Sends the current value right away, so the watcher starts from a known state. A failure to
    // send does not undo the watch.
    mif_send_node(n);
    return 1;
}

int mif_lock(const MifVariable* root, const char* path, MifClient* client, MifLevel* levels, int* counter) {
    if (!client) return 0;
    const MifVariable* row = mif_find(root, path, levels, counter, client);
    if (!row || !(row->attributes & MIFA_WRITE)) return 0;
    int level = *counter;
    uint8_t* marker = markerOf(row, &levels[level], client);
    if (!marker || *marker) return 0;
    // The node is taken before the marker is set, so an empty pool leaves the variable unlocked.
    MifNode* n = takeNode();
    if (!n) return 0;
    int32_t above = level < kMifTopLevel ? levels[level + 1].instance : 0;
    n->kind = MIF_NODE_LOCK;
    // The value is the parent's instance plus one, so it is never 0, which would mean free: below
    // SPID-3 it is 4, below an unnumbered directory 1.
    n->marker = uint8_t((above > 0 ? above : 0) + 1);
    n->row = row;
    n->client = client;
    std::memcpy(n->levels, levels, sizeof n->levels);
    n->level = level;
    *marker = n->marker;
    pushClient(n, client);
    return 1;
}

int mif_unlock(const MifVariable* root, const char* path, MifClient* client, MifLevel* levels, int* counter) {
    if (!client) return 0;
    const MifVariable* row = mif_find(root, path, levels, counter, client);
    if (!row || !(row->attributes & MIFA_WRITE)) return 0;
    // Requires a lock node of this client, so another client's lock cannot be released by path.
    // Unlinking clears the marker.
    MifNode* n = clientNode(client, levels, *counter, MIF_NODE_LOCK);
    if (!n) return 0;
    mif_node_unlink(n, &client->nodes);
    mif_node_free(n);
    return 1;
}

uint16_t mif_send_node(MifNode* node) {
    if (!node || !node->row || !node->builder) return 0;
    const MifVariable* row = node->row;
    MifLevel* level = &node->levels[node->level];
    MifClient* client = node->client;
    if (row->type == MIFT_TRACE) {
        const auto* desc = static_cast<const MifTraceDesc*>(isHandler(row) ? handlerCall(row, nullptr, level,
                                                                                          MIF_OP_READ, client)
                                                                           : row->pointer.value);
        if (!desc) return 0;
        uint32_t length = desc->length < kMifTraceMax ? desc->length : kMifTraceMax;
        switch (desc->type) {
        case 1: case 2: case 3: case 4: case 5: case 8: case 12: case 13:
            // For these record types the client's limit applies, with 2 bytes on top; a limit of
            // 30 cuts at 32. Other types are bounded by kMifTraceMax alone.
            if (client && length > uint32_t(client->max_log_length) + 2) length = uint32_t(client->max_log_length) + 2;
            break;
        default: break;
        }
        if (!desc->record) length = 0;
        // Header layout: four bytes of desc->value, the length with its low byte first, then type
        // and channel. A length of 300 is stored as 44, 1.
        uint8_t header[8];
        std::memcpy(header, &desc->value, 4);
        header[4] = uint8_t(length);
        header[5] = uint8_t(length >> 8);
        header[6] = desc->type;
        header[7] = desc->channel;
        return node->builder(header, desc->record, client);
    }
    char path[kMifElementMax + 4];
    uint32_t pathLength = 0;
    rebuildPath(node, path, &pathLength);
    const void* value = isHandler(row) ? handlerCall(row, nullptr, level, MIF_OP_READ, client) : row->pointer.value;
    if (!value && row->type != MIFT_EXEC) return 0;
    uint8_t* marker = markerOf(row, level, client);
    if ((row->attributes & MIFA_WRITE) && !marker) return 0;
    uint8_t status = 2;
    if (marker && *marker) {
        status = 3;
        MifNode* own = clientNode(client, node->levels, node->level, MIF_NODE_LOCK);
        if (own && own->marker == *marker) status = 6;
    }
    return buildElement(row, status, path, pathLength, value, node->builder, client);
}

uint16_t mif_text_element(MifClient* client, MifBuilder builder, const char* path, const char* text) {
    uint32_t pathLength = uint32_t(strnlen(path, kMifElementMax));
    uint32_t textLength = uint32_t(strnlen(text, kMifElementMax));
    if (8 + pathLength + textLength + 1 > kMifElementMax || !builder) return 0;
    uint8_t el[kMifElementMax];
    el[0] = 0x7F;
    el[1] = uint8_t(6 + pathLength + textLength + 1);
    el[2] = 0x80;
    el[3] = MIFT_TEXT;
    el[4] = 0;
    el[5] = 0;
    // The size byte leaves out the terminating zero, which the length byte above includes: path 4
    // and text 3 give 14 there and 3 here.
    el[6] = uint8_t(textLength);
    el[7] = uint8_t(pathLength);
    std::memcpy(el + 8, path, pathLength);
    return builder(el, text, client);
}

void mif_pool_init() {
    freeNodes = nullptr;
    // Runs from the end so that the list starts with pool[0]. Nodes still held by clients or
    // chains are taken back without being unlinked, so those lists must be reset as well.
    for (uint32_t i = kMifNodes; i-- > 0;) {
        pool[i] = MifNode{};
        pool[i].next_client = freeNodes;
        freeNodes = &pool[i];
    }
}

// Wipes the node, including the links that lists may still follow, so mif_node_unlink has to come
// first; freeing a node twice would make the free list loop.
void mif_node_free(MifNode* node) {
    if (!node) return;
    *node = MifNode{};
    node->next_client = freeNodes;
    freeNodes = node;
}

// Takes the node out of the client's list and then undoes its effect on the variable: a watch
// leaves its chain, a lock clears the marker. The row and levels must still be intact, because
// they lead to the chain or marker.
void mif_node_unlink(MifNode* node, MifNode** clientList) {
    if (!node) return;
    for (MifNode** p = clientList; p && *p; p = &(*p)->next_client) {
        if (*p == node) {
            *p = node->next_client;
            break;
        }
    }
    node->next_client = nullptr;
    MifLevel* level = &node->levels[node->level];
    if (node->kind == MIF_NODE_EVENT && node->row) {
        if (MifNode** head = chainOf(node->row, level, node->client)) {
            for (MifNode** p = head; *p; p = &(*p)->next_chain) {
                if (*p == node) {
                    *p = node->next_chain;
                    break;
                }
            }
        }
    } else if (node->kind == MIF_NODE_LOCK && node->row) {
        if (uint8_t* marker = markerOf(node->row, level, node->client)) *marker = 0;
    }
    node->next_chain = nullptr;
}

uint32_t mif_pool_free() {
    uint32_t n = 0;
    for (MifNode* p = freeNodes; p; p = p->next_client) ++n;
    return n;
}
