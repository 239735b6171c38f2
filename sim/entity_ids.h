// How the firmware of a simulated controller numbers the entities it
// assigns. All entities share one space of 240 Ids: every Id whose low five
// bits are neither 0 (those are the entity types themselves) nor all 1
// (0x1F, 0x3F, ... 0xFF mark "no Id" and are never handed out). An entity
// gets an Id of its own type's row first (type | 1 to type | 30), so a small
// configuration sees the familiar Ids; when its row is used up it takes the
// lowest free Id of the others.
#pragma once

#include <cstdint>

namespace sim {

// True for an Id a controller may hand out.
constexpr bool entityIdUsable(unsigned id) {
    return id < 256 && (id & 0x1F) != 0 && (id & 0x1F) != 0x1F;
}

// The Id for a new entity of `type`; `taken(id)` tells an Id in use.
// 0 when all 240 are in use.
template <class Taken>
uint8_t freeEntityId(uint8_t type, Taken&& taken) {
    const unsigned row = type & 0xE0u;
    for (unsigned k = 1; k < 0x1F; ++k)
        if (!taken(static_cast<uint8_t>(row | k))) return static_cast<uint8_t>(row | k);
    for (unsigned id = 1; id < 256; ++id)
        if (entityIdUsable(id) && (id & 0xE0u) != row && !taken(static_cast<uint8_t>(id)))
            return static_cast<uint8_t>(id);
    return 0;
}

} // namespace sim
