// The Internet checksum (one's-complement sum of 16-bit big-endian words) of
// the IPv4 header and of UDP datagrams, in both directions.
#pragma once

#include <cstddef>
#include <cstdint>

// Adds the bytes to a running 32-bit sum as big-endian words; an odd last
// byte is padded with a zero byte. Sums of consecutive pieces may be chained
// as long as every piece but the last has an even length.
uint32_t inet_sum(const uint8_t* bytes, size_t n, uint32_t sum = 0);
// Folds the carries of a running sum into 16 bits (the one's-complement sum).
uint16_t inet_fold(uint32_t sum);
// The checksum field value: the complement of the folded sum.
inline uint16_t inet_checksum(const uint8_t* bytes, size_t n, uint32_t sum = 0) {
    return uint16_t(~inet_fold(inet_sum(bytes, n, sum)));
}
