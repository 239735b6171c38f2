// libFuzzer target: the indication decoder as the layer calls it for what a
// controller sends. The first input byte picks the indication and whether a
// line (with its card entry) is given, the rest is the element list, held in
// a buffer of exactly its size so that any read past it is caught. Traces are
// on, so every element's text is formatted too.
#include "ial/ial.h"
#include "ial/ial_decode.h"
#include "ial/idi_binding.h"
#include "tests/support/traced_machine.h"

#include <cstdint>
#include <cstring>
#include <memory>

namespace {

const uint32_t kIndications[] = {ISDN_IND_CALL_CONF, ISDN_IND_CALL_IND, ISDN_IND_HANGUP,  ISDN_IND_INDICATE,
                                 ISDN_IND_INFO,      ISDN_IND_CHARGEFAC, ISDN_IND_N_DISC, ISDN_IND_CALL_ALERT};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static TracedMachine env;
    if (size < 1) return 0;
    const uint32_t ind = kIndications[data[0] % (sizeof kIndications / sizeof kIndications[0])];
    const bool withLine = data[0] & 0x80;
    std::unique_ptr<uint8_t[]> elements(new uint8_t[size - 1 ? size - 1 : 1]);
    if (size > 1) std::memcpy(elements.get(), data + 1, size - 1);

    static IAL_CONTEXT adapter{};
    static HwCardInfo card{};
    static iLnk line{};
    line.adapter = &adapter;
    line.card = &card;
    line.lineId = 0xFFFFFFFFu; // no line of the layer: calls through it are refused
    IsdnEvent ev{};
    IalIndication rec{nullptr, ind, 0, uint32_t(size - 1), size > 1 ? elements.get() : nullptr};
    idiIndConvert(&rec, &ev, withLine ? &line : nullptr);
    env.forget();
    return 0;
}
