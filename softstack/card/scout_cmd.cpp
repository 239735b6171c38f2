// SCOUT codec command transport: the command ring that feeds the chip's
// codec window (register commands at once, coefficient blocks behind the
// block handshake), the monitor ring that carries commands to the second
// handset over the IOM monitor channel (watchdog, abort and pauses), the
// routing of a command by target, and the codec start-up sequence.
#include "softstack/card/scout.h"

#include "softstack/stimer.h"
#include "sys/base/dbg.h"

#include <initializer_list>

namespace {

constexpr uint8_t R_OFF = 0x3F, R_30 = 0x30, R_53 = 0x53, R_MOX = 0x5C, R_MOSR = 0x5D, R_MOCR = 0x5E,
                  R_MSTAT = 0x5F, R_CODEC = 0x60, R_HANDSHAKE = 0x6F, R_COEFF = 0x80, R_L1 = 0x2E;
constexpr uint8_t kMonAddress = 0xA1;
constexpr uint16_t kWatchdog = 32;
constexpr uint8_t kBlockCountdown = 5;
constexpr uint8_t kMonBusyLimit = 50;

uint8_t cmdAt(const ScoutDriver& d, uint16_t i) {
    return d.cmd_ring[i % kScoutCmdRing];
}

uint8_t monByte(ScoutDriver& d) {
    uint8_t b = d.mon_ring[d.mon_read];
    d.mon_read = uint16_t((d.mon_read + 1) % kScoutMonRing);
    --d.mon_fill;
    return b;
}

void monAppend(ScoutDriver& d, uint8_t b) {
    d.mon_ring[d.mon_write] = b;
    d.mon_write = uint16_t((d.mon_write + 1) % kScoutMonRing);
    ++d.mon_fill;
}

void scut_mon_start(ScoutDriver& d) {
    d.mon_start = d.mon_read;
    d.mon_watchdog = kWatchdog;
    scut_timer_kick(&d);
    d.mon_busy = 1;
    scut_wr(&d, R_MOX, monByte(d));
    scut_wr(&d, R_MOCR, 0x30);
    d.mon_left = monByte(d);
}

// The message ended (or was given up): the pause before the next one.
void monPause(ScoutDriver& d) {
    d.mon_service = 1;
    d.mon_pause = 3;
    scut_timer_kick(&d);
}

// Writes the coefficient block at the ring's read position and takes it
// from the ring.
void writeBlock(ScoutDriver& d) {
    uint8_t len = cmdAt(d, d.cmd_read);
    uint8_t n = uint8_t(cmdAt(d, uint16_t(d.cmd_read + 1)) & 0x0F);
    uint8_t k = uint8_t(len - 1);
    scut_wr(&d, R_HANDSHAKE, uint8_t(0x20 + n));
    uint8_t base = uint8_t(R_COEFF + 8 * n);
    for (uint8_t i = 0; i < k; ++i) scut_wr(&d, uint8_t(base + k - 1 - i), cmdAt(d, uint16_t(d.cmd_read + 2 + i)));
    scut_wr(&d, R_HANDSHAKE, n);
    d.cmd_read = uint16_t((d.cmd_read + len + 1) % kScoutCmdRing);
    d.cmd_fill = uint16_t(d.cmd_fill - (len + 1));
    d.cmd_block = 0;
}

void scut_cmd_run(ScoutDriver& d) {
    while (d.cmd_fill) {
        uint8_t len = cmdAt(d, d.cmd_read);
        uint8_t header = cmdAt(d, uint16_t(d.cmd_read + 1));
        if ((header & 0xF0) == 0x20) {
            scut_wr(&d, R_HANDSHAKE, uint8_t(0x10 + (header & 0x0F)));
            scut_timer_kick(&d);
            d.cmd_block = kBlockCountdown;
            return;
        }
        scut_wr(&d, uint8_t(R_CODEC + (header & 0x0F)), cmdAt(d, uint16_t(d.cmd_read + 2)));
        d.cmd_read = uint16_t((d.cmd_read + len + 1) % kScoutCmdRing);
        d.cmd_fill = uint16_t(d.cmd_fill - (len + 1));
    }
}

void startupSync(void* arg) {
    scut_codec_startup(static_cast<ScoutDriver*>(arg));
}

void startupExpired(uint64_t user) {
    auto* d = reinterpret_cast<ScoutDriver*>(uintptr_t(user));
    SyncWithInterrupt(nullptr, startupSync, d);
    if (d->codec_step) stimer_start_task(&d->codec_timer, 1, user, nullptr, nullptr, startupExpired);
}

} // namespace

void scut_codec_cmd(ScoutDriver* d, uint8_t target, const uint8_t* cmd) {
    if (!d->codec_assigned || !cmd || !cmd[0]) return;
    uint8_t len = cmd[0];
    uint8_t header = cmd[1];
    switch (target) {
    case 0:
        if ((header & 0xF0) == 0x10 || (header & 0xF0) == 0x20) scut_cmd_put(d, cmd);
        break;
    case 1: {
        uint8_t bytes[16];
        if (len > sizeof bytes) return;
        for (uint8_t i = 0; i < len; ++i) bytes[i] = cmd[1 + i];
        bool high = d->kind == 35 || !d->codec_pc || d->codec_pc->bchannel != 1;
        bytes[0] = uint8_t(high ? header | 0x40 : header & ~0x40);
        scut_mon_put(d, kMonAddress, bytes, len);
        break;
    }
    case 2:
        scut_mon_put(d, kMonAddress, cmd + 1, len);
        break;
    default:
        break;
    }
}

void scut_cmd_put(ScoutDriver* d, const uint8_t* cmd) {
    uint8_t len = cmd[0];
    if (d->cmd_fill + len + 1 > kScoutCmdRing) {
        dbgMaintEntry("CODEC: TXBUF OVERFLOW(%d)!", int(kScoutCmdRing));
        return;
    }
    for (uint16_t i = 0; i <= len; ++i) {
        d->cmd_ring[d->cmd_write] = cmd[i];
        d->cmd_write = uint16_t((d->cmd_write + 1) % kScoutCmdRing);
    }
    d->cmd_fill = uint16_t(d->cmd_fill + len + 1);
    if (!d->cmd_block) scut_cmd_run(*d);
}

void scut_mon_put(ScoutDriver* d, uint8_t address, const uint8_t* bytes, uint8_t n) {
    if (d->mon_fill + n + 3 > kScoutMonRing) return;
    monAppend(*d, address);
    if (d->variant == 3) {
        monAppend(*d, uint8_t(n + 1));
        monAppend(*d, 0x00);
    } else {
        monAppend(*d, n);
    }
    for (uint8_t i = 0; i < n; ++i) monAppend(*d, bytes[i]);
    if (!d->mon_busy) scut_mon_start(*d);
}

void scut_mon_regwrite(ScoutDriver* d, uint8_t reg, uint8_t value) {
    if (d->mon_fill + 6 > kScoutMonRing) return;
    for (uint8_t b : {kMonAddress, uint8_t(0x03), uint8_t(0x40), reg, value}) monAppend(*d, b);
    if (!d->mon_busy) scut_mon_start(*d);
}

bool hdl_cqueue_read(ScoutDriver* d) {
    if (!d->cmd_block) return false;
    if (scut_rd(d, R_HANDSHAKE) & 0x10) {
        if (d->cmd_block > 1) {
            --d->cmd_block;
            return true;
        }
        d->errors |= kScoutErrDspBusy;
    }
    writeBlock(*d);
    scut_cmd_run(*d);
    return d->cmd_block != 0;
}

bool hdl_mqueue_read(ScoutDriver* d) {
    if (!d->mon_service) return false;
    switch (d->mon_pause) {
    case 0:
        if (scut_rd(d, R_MSTAT) & 0x04) {
            if (++d->mon_busy_count >= kMonBusyLimit) {
                d->errors |= kScoutErrMonBusy;
                d->mon_busy_count = 0;
                d->mon_pause = 3;
            }
            return true;
        }
        d->mon_busy_count = 0;
        d->mon_pause = 18;
        return true;
    case 3:
        scut_wr(d, R_OFF, 0x10);
        d->mon_pause = 2;
        return true;
    case 2:
        scut_wr(d, R_OFF, 0x00);
        d->mon_pause = 1;
        return true;
    case 1:
        scut_wr(d, R_53, d->variant == 3 ? 0xC0 : 0x41);
        d->mon_pause = 0;
        return true;
    case 10:
        d->mon_service = 0;
        d->mon_pause = 0;
        if (d->mon_fill) {
            scut_mon_start(*d);
            return true;
        }
        d->mon_busy = 0;
        return false;
    default:
        if (d->mon_pause > 10) {
            --d->mon_pause;
            return true;
        }
        d->mon_pause = 10; // an unknown state ends the pause
        return true;
    }
}

bool scut_mon_watchdog(ScoutDriver* d) {
    if (!d->mon_watchdog) return false;
    if (--d->mon_watchdog) return true;
    // A byte was never taken: the message goes again from its start.
    d->errors |= kScoutErrWatchdog;
    uint16_t sent = uint16_t((d->mon_read + kScoutMonRing - d->mon_start) % kScoutMonRing);
    d->mon_fill = uint16_t(d->mon_fill + sent);
    d->mon_read = d->mon_start;
    d->mon_left = 0;
    d->mon_service = 1;
    d->mon_pause = 3;
    return true;
}

void scut_mon_status(ScoutDriver* d) {
    uint8_t st = scut_rd(d, R_MOSR);
    // A status while no message is out (late or stray) is read and let go:
    // taken as the end of a message it would start a pause whose end starts
    // the ring again in the middle of the message sent meanwhile.
    if (!d->mon_busy) return;
    if (st & 0x10) {
        scut_wr(d, R_MOCR, 0x00);
        d->mon_watchdog = 0;
        d->mon_read = uint16_t((d->mon_read + d->mon_left) % kScoutMonRing);
        d->mon_fill = uint16_t(d->mon_fill - d->mon_left);
        d->mon_left = 0;
        monPause(*d);
    } else if (st & 0x20) {
        d->mon_watchdog = 0;
        if (d->mon_left) {
            scut_wr(d, R_MOX, monByte(*d));
            --d->mon_left;
            // The next byte waits for its acknowledgement under the watchdog
            // as the first did: a monitor that stops taking bytes in the
            // middle of a message gets it again from its start, instead of
            // holding the ring (and every message behind it) for good.
            d->mon_watchdog = kWatchdog;
            scut_timer_kick(d);
        } else {
            scut_wr(d, R_MOCR, 0x00);
            d->mon_service = 1;
            if (d->variant != 3) d->mon_pause = 3;
            scut_timer_kick(d);
        }
    }
}

void scut_codec_startup_arm(ScoutDriver* d) {
    stimer_start_task(&d->codec_timer, 10, uint64_t(uintptr_t(d)), nullptr, nullptr, startupExpired);
}

void scut_codec_startup(ScoutDriver* d) {
    PassiveHw* hw = d->hw;
    switch (d->codec_step) {
    case 255:
        scut_wr(d, R_30, uint8_t(scut_rd(d, R_30) | 0x80));
        WriteAuxReg(hw, 1, uint8_t(ReadAuxReg(hw, 1) | 0x30));
        break;
    case 254:
    case 247:
        scut_wr(d, R_OFF, 0x10);
        break;
    case 253:
    case 246:
        scut_wr(d, R_OFF, 0x00);
        break;
    case 252:
    case 245:
        scut_wr(d, R_53, 0xC0);
        break;
    case 251:
        scut_mon_regwrite(d, R_30, 0x80);
        break;
    case 250:
        // Waits until the monitor message is out.
        if (d->mon_fill || d->mon_left || (d->mon_busy && !d->mon_service)) return;
        break;
    case 248:
        WriteAuxReg(hw, 1, uint8_t((ReadAuxReg(hw, 1) & ~0x20) | 0x10));
        scut_wr(d, R_30, uint8_t(scut_rd(d, R_30) & ~0x80));
        break;
    case 244:
        scut_wr(d, R_L1, 0x01);
        d->codec_step = 0;
        return;
    default:
        break;
    }
    if (d->codec_step > 0) --d->codec_step;
}
