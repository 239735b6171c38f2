#include "lab/firmware_set.h"

#include "lab/lab_board.h"
#include "sim/firmware_gen.h"
#include "sys/wmp/cardtype.h"

#include <filesystem>
#include <fstream>

namespace lab {

namespace {

// The multi-protocol archive ("m") serves every switch type with one image
// (and its variant).
constexpr const char* kImages[] = {"MULTI", "MULT2"};
constexpr uint32_t kImageLength = 0x3000;
constexpr uint16_t kDspBit = 3;

bool put(const std::filesystem::path& path, const sim::Bytes& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return bool(f);
}

} // namespace

bool writeFirmwareSet(const std::string& directory) {
    const std::filesystem::path folder = std::filesystem::path(directory) / kLabFirmwareFolder;
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    std::vector<sim::TarMember> members;
    for (const char* name : kImages) {
        sim::Bytes image = sim::makeProtocolImage(kImageLength, std::string("Lab ") + name + " protocol code [F#1]");
        // The image's end address: the DSP code goes behind it.
        const uint32_t end = kLabImageAt + kImageLength + 1;
        for (int i = 0; i < 4; ++i) image[124 + size_t(i)] = uint8_t(end >> (8 * i));
        members.push_back({std::string("TE_") + name + "." + kLabFamilyTag, std::move(image)});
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
    return put(folder / (std::string("te_protm.") + kLabFamilyTag), sim::makeTar(members)) &&
           put(folder / kLabDspFile, sim::makeDspCombi(combi));
}

} // namespace lab
