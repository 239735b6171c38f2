// Table-driven CRC-16 of the reflected form (HDLC FCS-16 and its relatives):
// one constexpr table per polynomial, built at compile time, shared by every
// framer and protocol that checks such a sum.
//   Crc16<0x8408>  the FCS-16 of HDLC and RFC 1662 (x^16 + x^12 + x^5 + 1)
#pragma once

#include <cstddef>
#include <cstdint>

template <uint16_t ReflectedPoly> struct Crc16 {
    struct Table {
        uint16_t t[256];
        constexpr Table() : t{} {
            for (int i = 0; i < 256; ++i) {
                uint16_t v = uint16_t(i);
                for (int b = 0; b < 8; ++b) v = (v & 1) ? uint16_t((v >> 1) ^ ReflectedPoly) : uint16_t(v >> 1);
                t[i] = v;
            }
        }
    };
    static constexpr Table kTable{};

    // One byte into the running sum.
    static constexpr uint16_t step(uint16_t crc, uint8_t byte) {
        return uint16_t((crc >> 8) ^ kTable.t[(crc ^ byte) & 0xFF]);
    }
    static constexpr uint16_t update(uint16_t crc, const uint8_t* data, size_t length) {
        for (size_t i = 0; i < length; ++i) crc = step(crc, data[i]);
        return crc;
    }
};

// The HDLC frame check sequence.
using Fcs16 = Crc16<0x8408>;

// The most-significant-bit-first form of a CRC-16 (no reflection).
//   Crc16Msb<0x1021>  the RAS framing sum of the port driver (initial 0)
template <uint16_t Poly> struct Crc16Msb {
    struct Table {
        uint16_t t[256];
        constexpr Table() : t{} {
            for (int i = 0; i < 256; ++i) {
                uint16_t v = uint16_t(i << 8);
                for (int b = 0; b < 8; ++b) v = (v & 0x8000) ? uint16_t((v << 1) ^ Poly) : uint16_t(v << 1);
                t[i] = v;
            }
        }
    };
    static constexpr Table kTable{};

    static constexpr uint16_t step(uint16_t crc, uint8_t byte) {
        return uint16_t((crc << 8) ^ kTable.t[((crc >> 8) ^ byte) & 0xFF]);
    }
    static constexpr uint16_t update(uint16_t crc, const uint8_t* data, size_t length) {
        for (size_t i = 0; i < length; ++i) crc = step(crc, data[i]);
        return crc;
    }
};

// The frame check of MNP start-stop frames, CRC-16/ARC (x^16 + x^15 + x^2 + 1,
// initial value 0, no final inversion).
using Crc16Arc = Crc16<0xA001>;
