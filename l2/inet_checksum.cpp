/*
 * Sums the words of the Internet checksum and folds their carries.
 */
#include "l2/inet_checksum.h"

uint32_t inet_sum(const uint8_t* bytes, size_t n, uint32_t sum) {
    size_t i = 0;
    for (; i + 1 < n; i += 2) {
        sum += uint32_t(bytes[i]) << 8 | bytes[i + 1];
        // Folding once bit 31 is set keeps later additions from overflowing.
        if (sum & 0x80000000u) sum = (sum & 0xFFFF) + (sum >> 16);
    }
    if (i < n) sum += uint32_t(bytes[i]) << 8;
    return sum;
}

uint16_t inet_fold(uint32_t sum) {
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return uint16_t(sum);
}
