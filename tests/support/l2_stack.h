// The soft stack's configuration for layer-2 tests, fuzz targets and
// benchmarks before softStackStart: the protocols of l2/ in the attach table,
// no D-channel layer 3 of its own, fresh layer-3 and network-layer settings.
#pragma once

#include "l2/l2proto.h"
#include "l3/l3.h"
#include "nl/nl.h"
#include "softstack/l2inst.h"

#include <cstring>

namespace softtest {

inline void configureL2Stack() {
    std::memset(l2_attach_table, 0, sizeof l2_attach_table);
    l2_install_protocols();
    stack_config = StackConfig{};
    stack_config.dchannel_disabled = 1;
    l3_line_config = L3LineConfig{};
    nl_bindings = NlBindingTable{};
}

} // namespace softtest
