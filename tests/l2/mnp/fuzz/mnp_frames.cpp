// libFuzzer target: octets from the modem through the start-stop deframer;
// every frame it returns (and the input taken as one octet-framed frame) goes
// through the LR parse and the frame fields. No read may leave the frame.
#include "l2/mnp.h"
#include "sys/base/dbg.h"
#include "tests/l2/v42bis/fuzz/format_line.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

void dispatch(const uint8_t* f, uint16_t n) {
    // A copy of exactly the frame's length, so that ASan sees any read past it.
    std::vector<uint8_t> frame(f, f + n);
    MnpOffers local{3, 15, 256, 3, 1, true};
    MnpNegotiated neg{};
    if (mnp_lr_parse(frame.data(), n, &local, &neg)) {
        if (neg.k < 1 || neg.k > 31 || neg.n401 < 64 || neg.n401 > 256 || neg.mode > 3) std::abort();
    }
    for (bool fixed : {false, true}) {
        MnpFrame fields{};
        if (!mnp_frame_fields(frame.data(), n, fixed, &fields)) continue;
        uint32_t sum = 0;
        for (uint16_t i = 0; i < fields.data_length; ++i) sum += fields.data[i];
        if (fields.data && fields.data + fields.data_length > frame.data() + n) std::abort();
        (void)sum;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    dbgMaintEntry = fuzzFormatLine;
    if (size > 0xFFFF) return 0;
    dispatch(data, uint16_t(size));
    MnpDeframer d{};
    mnp_deframer_reset(&d);
    for (size_t i = 0; i < size; ++i) {
        uint16_t n = mnp_deframe(&d, data[i]);
        if (n > kMnpMaxFrame) std::abort();
        if (n) dispatch(d.frame, n);
    }
    return 0;
}
