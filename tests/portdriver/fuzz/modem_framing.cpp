// libFuzzer target: the data path of a port in RNA or BTX mode with a call
// up, where the application's bytes (asynchronous PPP or RAS framing, BTX
// acknowledgements) and the channel's frames (synchronous PPP, RAS, BTX
// pages) are both outside input. The first byte picks the mode: even RNA
// with the framing setting byte 1 % 6, odd BTX. Then records of {direction,
// length, bytes}: direction bit 0 clear writes to the port, set receives
// from the channel; bit 1 lets 20 ms of virtual time pass first.
#include "port_env.h"

#include <cstdio>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static port_fuzz::Env env;
    if (size < 2) return 0;
    PortContext* p = env.open();
    const bool btx = data[0] & 1;
    char setup[32];
    if (btx)
        std::snprintf(setup, sizeof setup, "ATZ11\r");
    else
        std::snprintf(setup, sizeof setup, "ATZ9+iF%u\r", unsigned(data[1] % 6));
    port_fuzz::Env::write(p, setup);
    env.run(50);
    port_fuzz::Env::write(p, "ATD1\r");
    env.run(30);
    ChannelRecord* ch = port_fuzz::g_last;
    UpInfo up{uint8_t(btx ? 10 : 9), 0, 2048, 64000, 64000, 0, 0};
    PortUp(ch, p, &up);
    port_fuzz::Env::drain(p);
    size_t at = 2;
    while (at + 2 <= size) {
        const uint8_t dir = data[at];
        size_t n = data[at + 1];
        at += 2;
        if (dir & 0x80) n = n * 16; // long frames too
        if (n > size - at) n = size - at;
        if (dir & 2) env.run(20);
        if (dir & 1)
            Receive(ch, p, data + at, uint32_t(n), kDataN);
        else
            port_fuzz::Env::write(p, data + at, uint32_t(n));
        port_fuzz::Env::drain(p);
        at += n;
    }
    env.run(100);
    port_fuzz::Env::drain(p);
    env.close(p);
    return 0;
}
