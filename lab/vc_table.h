// The runner's table of the call each VC belongs to and which end it is,
// looked up for every frame sent and received.
#pragma once

#include "platform/address_table.h"
#include "platform/tapi_proxy.h"

#include <cstddef>

namespace lab {

// A VC keeps the first call it was given.
template <class Call> class VcTable {
  public:
    struct Entry {
        const platform::CoVc* vc = nullptr;
        Call* call = nullptr;
        int end = 0;
    };
    size_t size() const { return table_.size(); }
    const Entry* find(const platform::CoVc* vc) const { return table_.find(vc); }
    void add(const platform::CoVc* vc, Call* call, int end) {
        if (vc && !table_.contains(vc)) table_.put(vc, {vc, call, end});
    }
    void erase(const platform::CoVc* vc) { table_.erase(vc); }

  private:
    platform::AddressTable<const platform::CoVc, Entry> table_;
};

} // namespace lab
