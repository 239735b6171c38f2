// libFuzzer target: arbitrary FPGA bit files read by fpga_parse_bitfile for
// the card type the first byte chooses. No header read may leave the bytes
// before the data start, and a file that is accepted must hold its
// bitstream inside the file.
#include "tests/support/traced_machine.h"
#include "xdi/firmware.h"
#include "xdi/fpga.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct Env : TracedMachine {
    std::string dir;
    Env() {
        char tmpl[] = "/tmp/telbrix-fpgafuzz-XXXXXX";
        if (!mkdtemp(tmpl)) std::abort();
        machine.setFileDirectory(tmpl);
        dir = std::string(tmpl) + "/vesdn";
        if (::mkdir(dir.c_str(), 0700) != 0) std::abort();
    }
    void put(const uint8_t* data, size_t size) {
        FILE* f = std::fopen((dir + "/f.bit").c_str(), "wb");
        if (!f) std::abort();
        if (size && std::fwrite(data, 1, size, f) != size) std::abort();
        std::fclose(f);
    }
    ~Env() {
        std::remove((dir + "/f.bit").c_str());
        ::rmdir(dir.c_str());
        ::rmdir(dir.substr(0, dir.size() - 6).c_str());
    }
};

constexpr uint32_t kCardTypes[] = {77, 53, 61, 88, 103, 22, 106, 55};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Env env;
    if (size < 1) return 0;
    xdiSetDriverDirectory("");
    env.put(data + 1, size - 1);
    IoAdapter a{};
    a.cardType = kCardTypes[data[0] % (sizeof kCardTypes / sizeof kCardTypes[0])];
    uint32_t length = 0, offset = 0;
    uint8_t* block = fpga_parse_bitfile(&a, "f.bit", &length, &offset);
    if (block) {
        if (length != size - 1 || offset >= length || block[offset] != 0xFF) std::abort();
        volatile uint8_t last = block[length - 1];
        (void)last;
        xdiFreeFile(block);
    }
    env.forget();
    return 0;
}
