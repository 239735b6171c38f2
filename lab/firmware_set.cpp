#include "lab/firmware_set.h"

#include "sim/bitfile_gen.h"
#include "sim/firmware_gen.h"
#include "sys/wmp/cardtype.h"

#include <filesystem>
#include <fstream>

namespace lab {

namespace {

constexpr const char* kFirmwareFolder = "vesdn";
constexpr const char* kDspFile = "dspdload.bin";
// The multi-protocol archive ("m") serves every switch type with one image
// (and its variant).
constexpr const char* kImages[] = {"MULTI", "MULT2"};
constexpr uint32_t kImageLength = 0x3000;
constexpr uint16_t kDspBit = 3;

// A board family's archive: its tag, and the card address its protocol
// image is linked for (the image's end address places the DSP code behind
// it); a family whose image lies below each controller's interface area
// (card address 0x1000 of its slot) has a smaller image and names the DSP
// code's place itself.
struct Family {
    const char* tag;
    uint32_t imageAddress;
    uint32_t imageLength = kImageLength;
    uint32_t endAddress = 0; // 0: right behind the image
};
constexpr uint32_t kSlotImageLength = 0x800;
constexpr uint32_t kSlotDspEnd = 0xA0100001; // behind every controller's slot
constexpr uint32_t kMultiPriDspEnd = 0x80100001; // behind the multi-PRI slots
constexpr Family kFamilies[] = {
    {"SM", 0},           // port-I/O BRI: the image at card address 0
    {"PM", 0xA0011000},  // PRI: at RAM 0x11000 of the card processor's map
    {"PM2", 0xA0011000}, // PRI revision 2
    {"AM", 0xA0000000, kSlotImageLength, kSlotDspEnd},  // analog
    {"QM", 0xA0000000, kSlotImageLength, kSlotDspEnd},  // 4BRI, first generation
    {"2QM", 0xA0000000, kSlotImageLength, kSlotDspEnd}, // 4BRI, second generation
    {"QPM", 0x80000000, kSlotImageLength, kMultiPriDspEnd}, // multi-PRI
    {"PM3", 0x80000000, kSlotImageLength, 0x80100001},   // PRI rev.3: DSP code behind the interface area
};

// The FPGA files the analog and 4BRI families load by default: one Xilinx
// bit file around the lab's bitstream under every name.
constexpr const char* kFpgaFiles[] = {"vsap8.bit",   "vsap2.bit",   "vap2pe1.bit",  "vap8pe1.bit",
                                      "vs4bri.bit",  "vs4bri2.bit", "vsbri2m.bit",  "vsbri2f.bit",
                                      "v4bripe1.bit", "vbripe1.bit", "vspri331.bit", "vsprie31.bit"};
constexpr uint32_t kFpgaBodyBytes = 200;

sim::Bytes fpgaBitstream() { return sim::makeOldBitstream(kFpgaBodyBytes); }

// The multi-PRI boards' FPGA files (the board takes the whole file) and their
// DSP image (one file for every controller).
constexpr const char* kMultiPriFpgaFiles[] = {"vs2pri100.bit", "vs4pri100.bit", "vs4pe100.bit"};
constexpr const char* kMultiPriDspFile = "bfdload.bin";
constexpr uint32_t kMultiPriDspBytes = 0x400;

sim::Bytes multiPriFpgaFile() { return sim::makeHeadedBitstream("Lab multi-PRI FPGA", fpgaBitstream()); }

bool put(const std::filesystem::path& path, const sim::Bytes& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return bool(f);
}

} // namespace

bool writeFirmwareSet(const std::string& directory) {
    const std::filesystem::path folder = std::filesystem::path(directory) / kFirmwareFolder;
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    for (const Family& fam : kFamilies) {
        std::vector<sim::TarMember> members;
        for (const char* name : kImages) {
            sim::Bytes image =
                sim::makeProtocolImage(fam.imageLength, std::string("Lab ") + name + " protocol code [F#1]");
            const uint32_t end = fam.endAddress ? fam.endAddress : fam.imageAddress + fam.imageLength + 1;
            for (int i = 0; i < 4; ++i) image[124 + size_t(i)] = uint8_t(end >> (8 * i));
            // No log ring in the slot families' images until the card names one.
            if (fam.endAddress)
                for (int i = 0; i < 4; ++i) image[0x70 + size_t(i)] = 0xFF;
            members.push_back({std::string("TE_") + name + "." + fam.tag, std::move(image)});
        }
        if (!put(folder / (std::string("te_protm.") + fam.tag), sim::makeTar(members))) return false;
    }
    sim::DspCombi combi;
    for (uint32_t t = 0; t < kCardTypeCount; ++t) {
        const uint8_t family = CardPropertiesTable[t].cardFamily;
        if (family == CARD_FAMILY_ACTIVE || family == CARD_FAMILY_ACTIVE_FIRST)
            combi.cardTypes.push_back({uint16_t(t), kDspBit});
    }
    for (int i = 0; i < 2; ++i) {
        sim::DspImage d;
        d.cardBits = {kDspBit};
        d.values[0] = uint16_t(0x200 + i);
        d.name = "lab dsp " + std::to_string(i);
        d.data[0] = sim::Bytes(size_t(64 + i), uint8_t(0x50 + i));
        combi.images.push_back(d);
    }
    if (!put(folder / kDspFile, sim::makeDspCombi(combi))) return false;
    sim::XilinxBitFile bit;
    bit.date = "2007/05/01";
    bit.bitstream = fpgaBitstream();
    const sim::Bytes bitFile = sim::makeXilinxBitFile(bit);
    for (const char* name : kFpgaFiles)
        if (!put(folder / name, bitFile)) return false;
    for (const char* name : kMultiPriFpgaFiles)
        if (!put(folder / name, multiPriFpgaFile())) return false;
    sim::Bytes dsp(kMultiPriDspBytes);
    for (uint32_t i = 0; i < kMultiPriDspBytes; ++i) dsp[i] = uint8_t(i * 7 + 1);
    if (!put(folder / kMultiPriDspFile, dsp)) return false;
    return true;
}

uint32_t labFpgaBitstreamBytes() { return uint32_t(fpgaBitstream().size()); }

uint32_t labMultiPriFpgaBytes() { return uint32_t(multiPriFpgaFile().size()); }

} // namespace lab
