// A board's PCI configuration space as the system's lspci reads it back
// (-F): the text form of a hex dump of the PCI listing.
#pragma once

#include "platform/machine.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

// The configuration space in the text form of a hex dump of the system's PCI
// listing ("bus:device.function" line, then 16 bytes a line), which lspci
// reads back with -F.
inline std::string configDump(const platform::PciFunction& pci, const char* slot) {
    std::string out = std::string(slot) + " ISDN controller\n";
    char line[8];
    for (int row = 0; row < 256; row += 16) {
        std::snprintf(line, sizeof line, "%02x:", row);
        out += line;
        for (int i = 0; i < 16; ++i) {
            std::snprintf(line, sizeof line, " %02x", pci.config[row + i]);
            out += line;
        }
        out += "\n";
    }
    return out;
}

inline bool lspciPresent() { return std::system("lspci --version >/dev/null 2>&1") == 0; }

// What `lspci -F <dump> -vvnn` prints for the configuration space; `status`
// gets lspci's exit status (-1 when it could not run).
inline std::string lspciDecode(const platform::PciFunction& pci, const char* slot, int* status) {
    char path[] = "/tmp/xdi_pci_dumpXXXXXX";
    int fd = mkstemp(path);
    *status = -1;
    if (fd < 0) return {};
    close(fd);
    std::ofstream(path) << configDump(pci, slot);
    std::string cmd = std::string("lspci -F ") + path + " -vvnn 2>/dev/null";
    std::string text;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[512];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
        *status = pclose(p);
    }
    std::remove(path);
    return text;
}
