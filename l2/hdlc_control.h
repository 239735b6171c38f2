// Control octets of the HDLC-family links (P/F bit clear) and the condition
// bits their link areas share.
#pragma once

#include <cstdint>

namespace l2ctl {

constexpr uint8_t kSabm = 0x2F;
constexpr uint8_t kSabme = 0x6F;
constexpr uint8_t kDisc = 0x43;
constexpr uint8_t kUa = 0x63;
constexpr uint8_t kDm = 0x0F;
constexpr uint8_t kFrmr = 0x87;
constexpr uint8_t kXid = 0xAF;
constexpr uint8_t kUi = 0x03;
constexpr uint8_t kRr = 0x01;
constexpr uint8_t kRnr = 0x05;
constexpr uint8_t kRej = 0x09;
constexpr uint8_t kPf = 0x10;

// cond_flags
constexpr uint8_t kOwnBusy = 0x01;
constexpr uint8_t kPeerBusy = 0x02;
constexpr uint8_t kSeqError = 0x04;
constexpr uint8_t kRejSent = 0x08;
constexpr uint8_t kRecovery = 0x10;

} // namespace l2ctl
