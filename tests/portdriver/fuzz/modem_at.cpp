// libFuzzer target: command lines as an application writes them to a port
// (outside input) into the AT interpreter. The first byte picks the profile
// the port is reset to, the second the state the port is in when the lines
// come: command, dialling with a semicolon, or the escape from an online
// call. The rest is written in pieces (a 0xFF byte ends a piece), with some
// virtual time after each so that the response, dial and ring timers run.
#include "port_env.h"

#include <cstdio>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static port_fuzz::Env env;
    if (size < 2) return 0;
    PortContext* p = env.open();
    char reset[16];
    const unsigned profile = data[0] % 17;
    if (profile)
        std::snprintf(reset, sizeof reset, "ATZ%u\r", profile);
    else
        std::snprintf(reset, sizeof reset, "ATZ\r");
    port_fuzz::Env::write(p, reset);
    env.run(50);
    switch (data[1] % 3) {
    case 1: // dialling, staying in command state
        port_fuzz::Env::write(p, "ATD123;\r");
        break;
    case 2: { // online, then back to command by the escape sequence
        port_fuzz::Env::write(p, "ATD123\r");
        env.run(30);
        UpInfo up{1, 0, 2048, 64000, 64000, 0, 0};
        if (port_fuzz::g_last) PortUp(port_fuzz::g_last, p, &up);
        env.run(1100);
        port_fuzz::Env::write(p, "+++");
        env.run(1100);
        break;
    }
    default: break;
    }
    port_fuzz::Env::drain(p);
    size_t at = 2;
    while (at < size) {
        size_t end = at;
        while (end < size && data[end] != 0xFF) ++end;
        port_fuzz::Env::write(p, data + at, uint32_t(end - at));
        env.run(25);
        port_fuzz::Env::drain(p);
        at = end + 1;
    }
    env.run(300);
    port_fuzz::Env::drain(p);
    env.close(p);
    return 0;
}
