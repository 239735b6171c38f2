// libFuzzer target: arbitrary firmware files from the driver directory. The
// first byte modulo 4 chooses the reader: 0, the rest is a tar archive
// searched for a protocol image; 1, a DSP combifile walked for card type 45
// with a writer into bounded card memory; 2, a protocol image identified and
// placed into card memory; 3, card memory left by a trapped card, dumped.
// Nothing may read or write outside the file or the card memory, and every
// walk must end with a block, a text or a refusal.
#include "tests/support/traced_machine.h"
#include "xdi/board_load.h"

#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

uint8_t g_card[0x4000];
uint32_t g_next;

int32_t writeSegment(XdiFile* f, uint32_t length, uint32_t* address) {
    if (length > sizeof g_card - g_next) return -1;
    if (f->read(f, g_card + g_next, length) != int32_t(length)) return -1;
    *address = g_next;
    g_next += length;
    return 0;
}

struct Env : TracedMachine {
    std::string dir;
    Env() {
        char tmpl[] = "/tmp/telbrix-fwfuzz-XXXXXX";
        if (!mkdtemp(tmpl)) std::abort();
        machine.setFileDirectory(tmpl);
        dir = std::string(tmpl) + "/vesdn";
        if (::mkdir(dir.c_str(), 0700) != 0) std::abort();
    }
    void put(const char* name, const uint8_t* data, size_t size) {
        FILE* f = std::fopen((dir + "/" + name).c_str(), "wb");
        if (!f) std::abort();
        if (size && std::fwrite(data, 1, size, f) != size) std::abort();
        std::fclose(f);
    }
    ~Env() {
        std::remove((dir + "/te_prot.PM").c_str());
        std::remove((dir + "/dsp.cmb").c_str());
        ::rmdir(dir.c_str());
        ::rmdir(dir.substr(0, dir.size() - 6).c_str());
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Env env;
    if (size < 1) return 0;
    xdiSetDriverDirectory("");
    const uint8_t mode = data[0] & 3;
    if (mode == 2 || mode == 3) {
        IoAdapter a{};
        std::strcpy(a.Name, "fuzz");
        a.memoryLength = sizeof g_card;
        std::vector<uint8_t> bytes(data + 1, data + size);
        if (mode == 2) {
            xdiIdentifyProtocol(&a, bytes.data(), uint32_t(bytes.size()));
            XdiImagePlacement p{g_card, 0x100, 16, 0x1000, 0x800, 1, 45, false};
            (void)xdiPlaceProtocol(&a, p, bytes.data(), uint32_t(bytes.size()), "TE_FUZZ.PM");
        } else {
            std::memset(g_card, 0, sizeof g_card);
            if (!bytes.empty()) std::memcpy(g_card, bytes.data(), std::min(bytes.size(), sizeof g_card));
            xdiCommonTrapDump(&a, g_card, 0, (data[0] & 4) != 0);
        }
    } else if (mode == 0) {
        env.put("te_prot.PM", data + 1, size - 1);
        uint32_t length = 0;
        uint8_t* block = CopyTarToMemory("vesdn\\te_prot.PM", "TE_ETSI.PM", &length, 0);
        if (block && length) {
            volatile uint8_t last = block[length - 1];
            (void)last;
        }
        xdiFreeFile(block);
    } else {
        env.put("dsp.cmb", data + 1, size - 1);
        XdiFile* f = xdiOpenFile("dsp.cmb");
        if (f) {
            f->writeSegment = writeSegment;
            g_next = 0;
            XdiDownloadRow rows[8];
            uint32_t count = 8;
            (void)xdiReadDownloadTable(f, 45, &count, rows);
            OsCloseFile(f);
        }
    }
    env.forget();
    return 0;
}
