// libFuzzer target: the fax data path of a port with a call up, where the
// application's bytes (DLE-framed frames and page data, T.4 bit streams, AT
// commands in command mode) and the adapter's indications (DSP data and
// control indications, T.30 events, SFF records) are both outside input.
// The first byte picks the class (% 3: 1, 1.0, 2), with bit 2 an answered
// call instead of a dialled one, and with bit 3 V.34 fax in class 1.0. Then records of {direction,
// length, bytes}: direction bit 0 clear writes to the port, set receives
// from the channel (bit 2: as N_EDATA, else N_DATA); bit 1 lets 20 ms of
// virtual time pass first, bit 3 a minute.
#include "port_env.h"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static port_fuzz::Env env;
    if (size < 1) return 0;
    PortContext* p = env.open();
    static const char* const kClasses[] = {"1", "1.0", "2"};
    char setup[48] = "ATZ\r";
    port_fuzz::Env::write(p, setup);
    env.run(50);
    std::strcpy(setup, "ATE0+IU0+FCLASS=");
    std::strcat(setup, kClasses[data[0] % 3]);
    if (data[0] % 3 == 1 && (data[0] & 8)) std::strcat(setup, ";+F34=14,1,2");
    std::strcat(setup, "\r");
    port_fuzz::Env::write(p, setup);
    env.run(50);
    ChannelRecord* ch = nullptr;
    if (data[0] & 4) {
        CallParms call{};
        std::strcpy(call.number, "1");
        call.service = 2;
        call.protocol = 7;
        call.speedCode = 255;
        ch = port_fuzz::channel(7);
        if (ring(ch, &call) != p) {
            env.close(p);
            return 0;
        }
        port_fuzz::Env::write(p, "ATA\r");
    } else {
        port_fuzz::Env::write(p, "ATD1\r");
        ch = port_fuzz::g_last;
    }
    env.run(30);
    UpInfo up{1, 0, 2048, 64000, 64000, 0, 0};
    PortUp(ch, p, &up);
    port_fuzz::Env::drain(p);
    size_t at = 1;
    while (at + 2 <= size) {
        const uint8_t dir = data[at];
        size_t n = data[at + 1];
        at += 2;
        if (dir & 0x80) n = n * 16; // long writes and indications too
        if (n > size - at) n = size - at;
        if (dir & 2) env.run(20);
        if (dir & 8) env.run(60000);
        if (dir & 1)
            Receive(ch, p, data + at, uint32_t(n), (dir & 4) ? 9 : 8);
        else
            port_fuzz::Env::write(p, data + at, uint32_t(n));
        port_fuzz::Env::drain(p);
        at += n;
    }
    env.run(100);
    port_fuzz::Env::drain(p);
    PortDown(ch, p, 0x10, 0);
    port_fuzz::Env::drain(p);
    env.close(p);
    return 0;
}
