// libFuzzer target: what a modem peer sends during V.42 detection and in the
// LAPM data phase. The input goes through the detection character counter of
// both roles and, as one frame, through the data-phase classification; the
// information of an accepted frame lies within the frame.
#include "l2/v42_detect.h"
#include "l2/v42_frames.h"
#include "sys/base/dbg.h"
#include "tests/l2/v42bis/fuzz/format_line.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    dbgMaintEntry = fuzzFormatLine;
    if (size > 0xFFFF) return 0;
    std::vector<uint8_t> frame(data, data + size); // exactly the frame: ASan sees any read past it
    for (bool originator : {false, true}) {
        V42DetectRx d;
        v42_detect_reset(&d);
        for (uint8_t c : frame) {
            V42DetectEvent e = v42_detect_char(&d, originator, c);
            if (e == V42DetectEvent::AdpRecognised && !originator) std::abort();
            if (e == V42DetectEvent::OdpRecognised && originator) std::abort();
        }
        for (uint16_t maxFrame : {uint16_t(16), uint16_t(2140)}) {
            V42RxFrame r = v42_classify(frame.data(), uint16_t(size), originator, 128, maxFrame);
            if (r.info && r.info + r.info_length > frame.data() + size) std::abort();
            if (r.kind == V42RxKind::I && r.info_length > 128) std::abort();
            if (r.kind == V42RxKind::Frmr && r.reasons == 0) std::abort();
        }
    }
    if (size >= 4) {
        V42NrCheck c = v42_nr_check(data[0], data[1], data[2], data[3] & 0x7F);
        if (c.valid && c.ack_to > 127) std::abort();
    }
    return 0;
}
