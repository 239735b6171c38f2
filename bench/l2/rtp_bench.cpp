// RTP layer 2 in packets per second:
//  - rtpDejitter/N: N RTP links (B2 code 13) on the software channel provider,
//    each with its DSP voice channel, fed the same arrival trace of 20 ms
//    A-law packets from the network model (base delay, exponential jitter that
//    reorders some); each packet goes through the link's dejitter buffer and
//    is played out to the DSP on its time reports. Each iteration is three
//    seconds of virtual time (150 packets per link); a stack holds at most
//    4 RTP links (its B-channel slots but the D channel's), so more run as
//    groups of 4, one stack after the other.
//  - rtpDejitterBare/N: the link's full receive path and play-out alone on
//    the same links, fed the same trace: the link's record with a stand-in
//    sample clock (the link's last known DSP time, set before each call, in
//    place of the DSP's clock query), no message passing and no channel
//    service. Per arrival the packet's 172 bytes are written once and made
//    into one message (msg_from_bytes); every link of the group but the last
//    gets a copy of it (msg_copy: the layer above's message, which the link
//    takes over as spandsp's caller hands over its copy of the bytes), the
//    last the message itself, through rtp_receive_packet: the header
//    checks, the reception statistics, the change checks and the dejitter
//    buffer. Every 20 ms per link rtp_dsp_time_report, and
//    rtp_next_dsp_frame until no frame is due; each frame is checked (its
//    sequence follows the last one's, its length and first byte) and counts
//    as sent (l2_drop_send_head). Each set-up of links runs ten passes of the
//    trace (1,480 arrivals), so that the links are measured in their steady
//    state as spandsp's buffers are; setting up and taking down a group (its
//    machine, stack and links) is not timed.
//  - rtpDejitterBuffer/N: as rtpDejitterBare, but only the dejitter buffer's
//    own calls, the work spandsp's playout_put and playout_get do: each link
//    gets its message (a copy, the last the message itself) and the packet's
//    record through rtp_buffer_packet, with no header checks and no
//    statistics. The record is the receive checks' record of one packet of
//    the trace, made untimed, with each arrival's sequence number and
//    timestamp put in, as spandsp's caller gets the trace's stamps without
//    parsing a packet. Time reports, play-out and the checks of each frame as
//    in rtpDejitterBare. Per packet the caller's work is thus alike on both
//    sides: one copy of the payload per link (ours with the RTP header, in
//    message chunks), one put and the frame's checks when it comes out.
//    Work per arrival rather than per link (writing the packet, the trace's
//    step) is shared by the links of a group: all N links for spandsp, at
//    most 4 for ours (a stack's links, below), so /1 bears all of it per
//    packet and /30 and /120 a quarter; our links also start afresh (their
//    first schedule) each 1,480 arrivals, spandsp's buffers once.
//  - spandspPlayout/N: spandsp's adaptive playout buffer, N of them, fed the
//    same trace (playout_put on arrival with the trace's sender and arrival
//    stamps, playout_get every 20 ms until a frame plays or none is due),
//    each frame's 160 bytes copied by the caller (malloc and memcpy) on
//    arrival and held from put to get as our links hold them, checked and
//    freed when played or dropped; spandspPlayoutRecordsOnly/N the same with
//    no bytes behind the frames. The buffers and the trace start afresh
//    (untimed) before the stamps would leave spandsp's int timestamps.
//  - rtpBuildIpv4Udp: building a packet's RTP, UDP and IPv4 headers with both
//    checksums in the link's packet buffer (no public peer).
//
// Every run checks what it measured: each link plays its packets in order
// with no packet missing except those the link counted as late (and the ones
// before the schedule started); spandsp's frames come out in order and each
// one put comes out played or dropped; every built packet's checksums hold.
#include "l2/inet_checksum.h"
#include "l2/l2proto.h"
#include "l2/rtp.h"
#include "platform/machine.h"
#include "softstack/bchan.h"
#include "softstack/entity.h"
#include "softstack/l2inst.h"
#include "softstack/os_services.h"
#include "softstack/sched.h"
#include "tests/support/dl_user.h"
#include "tests/support/dsp_voice.h"
#include "tests/support/rtp_network.h"
#include "tests/support/soft_channel.h"
#include "tests/support/soft_stack.h"

#include "bench/bench_check.h"
#include "bench/l2/bench_stack.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#ifdef TELBRIX_HAVE_SPANDSP
#include <spandsp/telephony.h>

#include <spandsp/playout.h>
#endif

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint64_t kSecondMs = 1000;
constexpr uint16_t kFrame = 160; // samples and A-law bytes of 20 ms

softtest::RtpNetwork::Params networkParams() {
    softtest::RtpNetwork::Params p;
    p.seed = 36;
    p.delayMs = 40;
    p.jitterMs = 4;
    return p;
}

// The arrival trace: the sequence numbers (from 0) that arrive in each
// millisecond, produced by the network model from packets sent every 20 ms.
// The model runs once, for kTraceMs, before anything is timed; a run longer
// than that replays it, each pass kTraceMs and its packets later (packets
// still in flight at the end of a pass are not replayed).
constexpr uint64_t kTraceMs = 3000;
constexpr uint32_t kTracePackets = uint32_t(kTraceMs / 20);

struct TraceTable {
    std::vector<uint32_t> seqs;  // arrivals in order
    std::vector<uint32_t> first; // index in seqs of each millisecond's first arrival; one more entry at the end
    std::vector<uint32_t> when;  // the millisecond of each arrival
    uint32_t lost = 0;           // packets sent in a pass that do not arrive in it
    TraceTable() {
        softtest::RtpNetwork net{networkParams()};
        uint32_t next = 0;
        for (uint64_t ms = 0; ms < kTraceMs; ++ms) {
            if (ms % 20 == 0) {
                Bytes tag(4);
                std::memcpy(tag.data(), &next, 4);
                ++next;
                net.send(ms, tag);
            }
            first.push_back(uint32_t(seqs.size()));
            for (auto& p : net.arrivals(ms)) {
                uint32_t k;
                std::memcpy(&k, p.data(), 4);
                seqs.push_back(k);
                when.push_back(uint32_t(ms));
            }
        }
        first.push_back(uint32_t(seqs.size()));
        std::vector<bool> seen(kTracePackets);
        for (uint32_t k : seqs)
            if (k < kTracePackets) seen[k] = true;
        lost = uint32_t(std::count(seen.begin(), seen.end(), false));
    }
};

const TraceTable& traceTable() {
    static const TraceTable t;
    return t;
}

struct Trace {
    const TraceTable& t = traceTable();
    uint64_t ms = 0;
    // The packets arriving in the next millisecond, as [begin, end) of the
    // table with the pass's offset to add to each.
    struct Step {
        const uint32_t* b;
        const uint32_t* e;
        uint32_t offset;
        struct It {
            const uint32_t* p;
            uint32_t offset;
            uint32_t operator*() const { return *p + offset; }
            It& operator++() {
                ++p;
                return *this;
            }
            bool operator!=(const It& o) const { return p != o.p; }
        };
        It begin() const { return {b, offset}; }
        It end() const { return {e, offset}; }
    };
    // The arrivals of the next 20 ms (one packet interval), walked without
    // a step per millisecond: sequence number and millisecond of each.
    struct Block {
        const TraceTable& t;
        uint32_t b, e;
        uint32_t seqOffset;
        uint64_t msOffset;
        uint32_t seq(uint32_t i) const { return t.seqs[i] + seqOffset; }
        uint64_t ms(uint32_t i) const { return t.when[i] + msOffset; }
    };
    Block block() {
        const uint64_t pass = ms / kTraceMs, at = ms % kTraceMs;
        ms += 20;
        return {t, t.first[at], t.first[at + 20], uint32_t(pass) * kTracePackets, pass * kTraceMs};
    }
    Step step() {
        const uint64_t pass = ms / kTraceMs, at = ms % kTraceMs;
        ++ms;
        return {t.seqs.data() + t.first[at], t.seqs.data() + t.first[at + 1], uint32_t(pass) * kTracePackets};
    }
};

Bytes rtpPacket(uint16_t seq, uint32_t ts, uint32_t ssrc) {
    Bytes p = {0x80, 8, uint8_t(seq >> 8), uint8_t(seq), uint8_t(ts >> 24), uint8_t(ts >> 16), uint8_t(ts >> 8),
               uint8_t(ts), uint8_t(ssrc >> 24), uint8_t(ssrc >> 16), uint8_t(ssrc >> 8), uint8_t(ssrc)};
    p.resize(p.size() + kFrame, uint8_t(seq));
    return p;
}

// rtpPacket in place: the packet of `seq` in a buffer of 12 + kFrame bytes.
void fillRtpPacket(uint8_t* p, uint16_t seq, uint32_t ts, uint32_t ssrc) {
    const uint8_t h[12] = {0x80, 8, uint8_t(seq >> 8), uint8_t(seq), uint8_t(ts >> 24), uint8_t(ts >> 16),
                           uint8_t(ts >> 8), uint8_t(ts), uint8_t(ssrc >> 24), uint8_t(ssrc >> 16), uint8_t(ssrc >> 8),
                           uint8_t(ssrc)};
    std::memcpy(p, h, sizeof h);
    std::memset(p + sizeof h, uint8_t(seq), kFrame);
}

struct Link {
    uint8_t id = 0;
    std::unique_ptr<softtest::DspVoice> dsp;
    softtest::DlUser user;
    bool started = false;
    uint8_t lastSeq = 0;
    uint32_t played = 0, missing = 0;
    bool disordered = false;
};

// One stack carries at most kGroup RTP links (its B-channel slots but the
// one its D channel holds): more links run as groups of kGroup, one stack
// after the other, each group for kGroupMs of the trace from its start;
// setting up and taking down a group is not timed.
constexpr int kGroup = int(kBchSlots) - 1;
constexpr uint64_t kGroupMs = 3000;
// The bare links run ten passes of the trace per set-up, so that they are
// measured in their steady state, as spandsp's buffers, which live through
// the whole run.
constexpr uint64_t kBareGroupMs = 10 * kTraceMs;

struct GroupResult {
    bool up = false, ok = false;
    uint64_t packets = 0; // arrivals times links
    uint32_t played = 0, late = 0;
};

// The DSP's side of a bare link: a time report of the play-out position at
// the clock, and the frames that are due taken off the link (checked as
// `take` checks what the DSP played).
void bareTimeReport(L2Instance* l2, RtpContext* c, uint32_t now) {
    const uint8_t ind[5] = {8, uint8_t(now), uint8_t(now >> 8), 0, 0};
    rtp_dsp_time_report(l2, c, ind, sizeof ind);
}
void bareTakeFrames(Link& l, RtpContext* c) {
    L2Instance* l2 = l.user.l2;
    while (MsgBuf* m = rtp_next_dsp_frame(l2, c)) {
        if (rtp_is_voice_frame(m)) {
            // The frame's four bytes and its first payload byte lie in the
            // message's first chunk, read there as the DSP would.
            const uint16_t n = msg_length(m);
            const uint8_t* head = m->data + 4;
            const uint8_t seq = head[2];
            if (l.started) {
                uint8_t step = uint8_t(seq - l.lastSeq);
                if (step == 0 || step > 128) l.disordered = true;
                l.missing += step - 1u;
            }
            if (n != 4 + kFrame || head[4] != seq) l.disordered = true;
            l.started = true;
            l.lastSeq = seq;
            ++l.played;
        }
        // Sent: the channel is done with it.
        msg_set_code(m, 0);
        while (l2->send_queue.head && msg_code(l2->send_queue.head) == 0) l2_drop_send_head(l2);
    }
}

// What a run of links measures: the whole channel service, the link's
// receive path and play-out alone (bare), or the dejitter buffer's own calls
// on packets parsed beforehand (buffer).
enum class Mode { full, bare, buffer };

// A group's run, entered and left with the timing paused: the machine and the
// stack are set up and taken down (their destructors included) untimed.
void runGroupPaused(benchmark::State& state, int links, Mode mode, GroupResult* out) {
    const bool bare = mode != Mode::full;
    platform::Machine machine("bench");
    platform::MachineScope scope(&machine);
    auto stack = bench::startL2Stack();
    if (!stack) return;
    init_bulk_buffers(uint16_t(links), 8192, 0, 0);
    rtp_dsp_caps = RtpDspCaps{0xFFFFFFFFu, RTP_DSP_CN | RTP_DSP_EVENTS};
    auto pass = [&] { stack_service(&stack->adapter, 1); };
    {
        std::vector<std::unique_ptr<Link>> all;
        bool up = true;
        for (int i = 0; i < links; ++i) {
            auto l = std::make_unique<Link>();
            l->id = CREATEID(0);
            BAssign(l->id, 16, uint8_t(i + 1), 2140, nullptr, nullptr, nullptr);
            l->dsp = std::make_unique<softtest::DspVoice>(&stack->provider, l->id);
            l->dsp->switchOn();
            all.push_back(std::move(l));
        }
        for (auto& l : all) up = l->user.attachB(l->id, 13) && up;
        pass();
        const Bytes config = {0x40, 0, 0, 0, 0, 0};
        for (auto& l : all)
            if (l->user.l2) l->user.request(DL_CONTROL, config);
        pass();
        pass();
        for (auto& l : all) {
            l->dsp->collect();
            up = up && l->user.l2 && rtp_area(l->user.l2).ctx && rtp_area(l->user.l2).ctx->configState == 2;
        }
        // The buffer's record of a packet of the trace: the receive checks'
        // record of one packet (untimed), its sequence number and timestamp
        // set to each arrival's, as spandsp's caller hands playout_put the
        // trace's stamps without parsing a packet.
        RtpRxPacket record{};
        if (up && mode == Mode::buffer) {
            uint8_t first[12 + kFrame];
            fillRtpPacket(first, 0, 0, 0x1000u);
            up = rtp_check_packet(rtp_area(all[0]->user.l2).ctx, first, uint16_t(sizeof first), &record);
        }
        out->up = up;
        if (up) {
            Trace trace;
            uint64_t arrived = 0;
            // What the DSPs played since the last look, checked and dropped.
            auto take = [&] {
                for (auto& l : all) {
                    l->dsp->collect();
                    for (auto& f : l->dsp->played) {
                        if (l->started) {
                            uint8_t step = uint8_t(f.seq - l->lastSeq);
                            if (step == 0 || step > 128) l->disordered = true;
                            l->missing += step - 1u;
                        }
                        if (f.payload.size() != kFrame || f.payload[0] != f.seq) l->disordered = true;
                        l->started = true;
                        l->lastSeq = f.seq;
                        ++l->played;
                    }
                    l->dsp->played.clear();
                    l->dsp->configs.clear();
                    l->dsp->others.clear();
                }
            };
            if (bare) {
                // No channel under the links: their clock is the stand-in's.
                take();
                std::vector<std::pair<L2Instance*, RtpContext*>> bareLinks;
                for (auto& l : all) {
                    l->user.l2->channel_key = 0;
                    bareLinks.push_back({l->user.l2, rtp_area(l->user.l2).ctx});
                }
                uint8_t packet[12 + kFrame];
                state.ResumeTiming();
                // The stand-in sample clock: a link reads the last known DSP
                // time, set to the millisecond before each call.
                for (uint64_t t = 0; t < kBareGroupMs; t += 20) {
                    const uint64_t start = trace.ms;
                    const uint32_t reportNow = uint32_t(start * 8);
                    for (auto [l2, c] : bareLinks) {
                        c->lastNow = reportNow;
                        bareTimeReport(l2, c, reportNow);
                    }
                    const Trace::Block arrivals = trace.block();
                    for (uint32_t i = arrivals.b; i < arrivals.e; ++i) {
                        const uint32_t k = arrivals.seq(i);
                        const uint32_t now = uint32_t(arrivals.ms(i) * 8);
                        // The layer above's message, built once and copied
                        // for every link but the last, which takes the
                        // message itself: one message per link, as
                        // spandsp's caller copies the bytes once per buffer.
                        fillRtpPacket(packet, uint16_t(k), k * kFrame, 0x1000u);
                        MsgBuf* m = msg_from_bytes(packet, uint16_t(sizeof packet), nullptr, 0);
                        if (!m) continue;
                        msg_set_code(m, DL_DATA);
                        const size_t last = bareLinks.size() - 1;
                        if (mode == Mode::buffer) {
                            RtpRxPacket pk = record;
                            pk.seq = uint16_t(k);
                            pk.timestamp = k * kFrame;
                            for (size_t j = 0; j < last; ++j) {
                                auto [l2, c] = bareLinks[j];
                                c->lastNow = now;
                                if (MsgBuf* own = msg_copy(m)) rtp_buffer_packet(l2, c, own, pk, now);
                            }
                            bareLinks[last].second->lastNow = now;
                            rtp_buffer_packet(bareLinks[last].first, bareLinks[last].second, m, pk, now);
                        } else {
                            for (size_t j = 0; j < last; ++j) {
                                auto [l2, c] = bareLinks[j];
                                c->lastNow = now;
                                if (MsgBuf* own = msg_copy(m)) rtp_receive_packet(l2, c, own);
                            }
                            bareLinks[last].second->lastNow = now;
                            rtp_receive_packet(bareLinks[last].first, bareLinks[last].second, m);
                        }
                        ++arrived;
                    }
                    const uint32_t playNow = uint32_t((start + 19) * 8);
                    for (size_t i = 0; i < all.size(); ++i) {
                        bareLinks[i].second->lastNow = playNow;
                        bareTakeFrames(*all[i], bareLinks[i].second);
                    }
                }
                for (size_t i = 0; i < all.size(); ++i) bareTakeFrames(*all[i], bareLinks[i].second);
                state.PauseTiming();
                for (auto& l : all) l->user.l2->channel_key = l->id;
                // What the links told the layer above (source and payload type changes).
                for (auto& l : all) {
                    l->user.take();
                    l->user.got.clear();
                }
            }
            if (!bare) state.ResumeTiming();
            for (uint64_t t = 0; t < kGroupMs && !bare; ++t) {
                const uint64_t ms = trace.ms;
                if (ms % 20 == 0)
                    for (auto& l : all) l->dsp->timeReport();
                platform::Scheduler::instance().runFor(1);
                for (uint32_t k : trace.step()) {
                    for (auto& l : all) l->user.request(DL_DATA, rtpPacket(uint16_t(k), k * kFrame, 0x1000u + l->id));
                    ++arrived;
                }
                pass();
                if (ms % 20 == 19) take();
            }
            if (!bare) {
                take();
                state.PauseTiming();
            }
            bool ok = true;
            for (auto& l : all) {
                const RtpContext* c = rtp_area(l->user.l2).ctx;
                out->late += c->lateCount;
                out->played += l->played;
                // A replayed pass lacks the packets still in flight at its end.
                const uint64_t passes = (bare ? kBareGroupMs : kGroupMs) / kTraceMs;
                if (l->disordered || l->missing > c->lateCount + traceTable().lost * passes || l->played == 0)
                    ok = false;
            }
            out->ok = ok;
            out->packets += arrived * uint64_t(links);
        }
        for (auto& l : all) {
            if (l->user.l2) l->user.release();
            l->dsp.reset();
            BRelease(l->id);
        }
    }
    rtp_dsp_caps = RtpDspCaps{};
    bench::stopL2Stack(stack.get());
}

void dejitter(benchmark::State& state, Mode mode) {
    const int links = int(state.range(0));
    uint64_t packets = 0, played = 0, late = 0;
    // The timing stays paused from one group's timed part to the next, over
    // the end of an iteration too, and runs again only for the end of the
    // last: each group costs one pause and one resume (each a read of the
    // thread's CPU clock, some of which the timed part bears), as spandsp's
    // buffers pause for none.
    benchmark::IterationCount begun = 0;
    for (auto _ : state) {
        if (begun++ == 0) state.PauseTiming();
        bool ok = true;
        for (int done = 0; done < links && ok; done += kGroup) {
            GroupResult r;
            runGroupPaused(state, std::min(kGroup, links - done), mode, &r);
            if (!r.up) {
                bench::fail(state, "the links did not come up");
                ok = false;
            } else if (!r.ok) {
                bench::fail(state, "packets lost or out of order");
                ok = false;
            }
            packets += r.packets;
            played += r.played;
            late += r.late;
        }
        // A failed run stops with the timing as it is.
        if (!ok) break;
        if (begun == state.max_iterations) state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(packets));
    state.counters["played"] = double(played);
    state.counters["late"] = double(late);
}
void rtpDejitter(benchmark::State& state) {
    dejitter(state, Mode::full);
}
void rtpDejitterBare(benchmark::State& state) {
    dejitter(state, Mode::bare);
}
void rtpDejitterBuffer(benchmark::State& state) {
    dejitter(state, Mode::buffer);
}
BENCHMARK(rtpDejitter)->Arg(1)->Arg(30)->Arg(120)->Unit(benchmark::kMillisecond);
BENCHMARK(rtpDejitterBare)->Arg(1)->Arg(30)->Arg(120)->Unit(benchmark::kMillisecond);
BENCHMARK(rtpDejitterBuffer)->Arg(1)->Arg(30)->Arg(120)->Unit(benchmark::kMillisecond);

#ifdef TELBRIX_HAVE_SPANDSP
// spandsp's buffer keeps the caller's pointer to a frame's bytes: with
// `payload` the caller holds each packet's 160 bytes from put until the frame
// comes out (a copy on arrival, freed when played or dropped), the work our
// links do in their own queues; without, only the frame records move.
// spandsp's stamps are timestamp_t (int): the sender's k * 160 and the
// arrival's ms * 8 stay below 2^30, half the range, leaving room for the
// buffer's own sums of a stamp and a delay.
constexpr uint64_t kStampLimitMs = (uint64_t(1) << 30) / 8;

void spandspPlayout(benchmark::State& state, bool payload) {
    const int links = int(state.range(0));
    std::vector<playout_state_t*> bufs;
    for (int i = 0; i < links; ++i) bufs.push_back(playout_init(2 * kFrame, 200 * 8));
    std::vector<int> last(size_t(links), -1);
    Trace trace;
    uint64_t arrived = 0, played = 0, dropped = 0, put = 0;
    bool disordered = false;
    uint8_t packet[12 + kFrame];
    auto release = [&](void* data, uint32_t stamp) {
        if (!payload) return;
        if (!data || *static_cast<uint8_t*>(data) != uint8_t(stamp / kFrame)) disordered = true;
        std::free(data);
    };
    // Frames still queued when the buffers start afresh, and at the end.
    uint64_t queued = 0;
    auto drain = [&] {
        for (auto* b : bufs) {
            while (playout_frame_t* f = playout_get_unconditional(b)) {
                release(f->data, uint32_t(f->sender_stamp));
                ++queued;
            }
            playout_free(b);
        }
    };
    for (auto _ : state) {
        if (trace.ms + kSecondMs > kStampLimitMs) {
            // The next second's stamps would leave timestamp_t's range: the
            // buffers and the trace start afresh (untimed), as each set-up
            // of our links starts its trace afresh.
            state.PauseTiming();
            drain();
            for (auto*& b : bufs) b = playout_init(2 * kFrame, 200 * 8);
            std::fill(last.begin(), last.end(), -1);
            trace.ms = 0;
            state.ResumeTiming();
        }
        for (uint64_t t = 0; t < kSecondMs; t += 20) {
            const Trace::Block arrivals = trace.block();
            const uint64_t getMs = trace.ms; // the end of the 20 ms
            for (uint32_t j = arrivals.b; j < arrivals.e; ++j) {
                const uint32_t k = arrivals.seq(j);
                const uint64_t ms = arrivals.ms(j);
                fillRtpPacket(packet, uint16_t(k), k * kFrame, 0x1000u);
                for (auto* b : bufs) {
                    void* data = nullptr;
                    if (payload) {
                        data = std::malloc(kFrame);
                        if (data) std::memcpy(data, packet + 12, kFrame);
                    }
                    if (playout_put(b, data, PLAYOUT_TYPE_SPEECH, kFrame, timestamp_t(k * kFrame),
                                    timestamp_t(ms * 8)) != PLAYOUT_OK) {
                        release(data, k * kFrame);
                        disordered = true;
                    }
                    ++put;
                }
                ++arrived;
            }
            {
                // Play-out at the end of the 20 ms.
                for (size_t i = 0; i < bufs.size(); ++i) {
                    playout_frame_t f;
                    for (;;) {
                        int r = playout_get(bufs[i], &f, timestamp_t(getMs * 8));
                        if (r == PLAYOUT_DROP) {
                            release(f.data, uint32_t(f.sender_stamp));
                            ++dropped;
                            continue;
                        }
                        if (r != PLAYOUT_OK) break;
                        if (f.sender_stamp <= last[i]) disordered = true;
                        last[i] = f.sender_stamp;
                        release(f.data, uint32_t(f.sender_stamp));
                        ++played;
                        break;
                    }
                }
            }
        }
    }
    drain();
    if (disordered || played + dropped + queued != put) bench::fail(state, "frames lost or out of order");
    state.SetItemsProcessed(int64_t(arrived) * links);
    state.counters["played"] = double(played);
    state.counters["late"] = double(dropped);
}
void spandspPlayoutFn(benchmark::State& state) {
    spandspPlayout(state, true);
}
void spandspPlayoutRecordsOnly(benchmark::State& state) {
    spandspPlayout(state, false);
}
BENCHMARK(spandspPlayoutFn)->Name("spandspPlayout")->Arg(1)->Arg(30)->Arg(120)->Unit(benchmark::kMillisecond);
BENCHMARK(spandspPlayoutRecordsOnly)->Arg(1)->Arg(30)->Arg(120)->Unit(benchmark::kMillisecond);
#endif

// 28 bytes of IPv4 and UDP headers for the template: 127.0.0.1:5004 to
// 127.0.0.2:5006, identification 1, TTL 64.
const Bytes kIpUdp = {0x45, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x40, 0x11, 0x00, 0x00, 0x7F, 0x00,
                      0x00, 0x01, 0x7F, 0x00, 0x00, 0x02, 0x13, 0x8C, 0x13, 0x8E, 0x00, 0x00, 0x00, 0x00};

void rtpBuildIpv4Udp(benchmark::State& state) {
    platform::Machine machine("bench");
    platform::MachineScope scope(&machine);
    auto stack = bench::startL2Stack();
    if (!stack) {
        bench::fail(state, "the stack did not start");
        return;
    }
    {
        auto ctx = std::make_unique<RtpContext>();
        // Encapsulation 2 (IPv4 and UDP) both ways, headers at offset 0.
        Bytes nlc = {0, 2, 0, 2, 0, 0, 0, 0, 0, uint8_t(kIpUdp.size())};
        nlc.insert(nlc.end(), kIpUdp.begin(), kIpUdp.end());
        nlc[0] = uint8_t(nlc.size() - 1);
        rtp_parse_dlc(ctx.get(), nullptr);
        rtp_parse_nlc(ctx.get(), nlc.data());
        rtp_init_context(ctx.get());
        const Bytes config = {0x40, 0, 0, 0, 0, 0};
        rtp_configure(ctx.get(), config.data(), uint16_t(config.size()));
        Bytes data(kFrame);
        for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + 1);
        constexpr int kBatch = 1000;
        bool ok = ctx->txEncap == 2;
        for (auto _ : state) {
            if (!ok) break;
            uint16_t h = 0;
            for (int i = 0; i < kBatch; ++i) {
                data[0] = uint8_t(i);
                h = rtp_build_headers(ctx.get(), data.data(), 8, kFrame);
                ctx->txTimestamp += kFrame;
                benchmark::DoNotOptimize(ctx->packetBuffer);
            }
            // The last packet of the batch: both checksums hold.
            const uint8_t* p = ctx->packetBuffer;
            const uint16_t udpLen = uint16_t(p[24] << 8 | p[25]);
            uint32_t pseudo = inet_sum(p + 12, 8) + 17 + udpLen;
            uint32_t sum = inet_sum(p + 20, size_t(h) - 20, pseudo);
            ok = h == 40 && udpLen == h - 20 + kFrame && inet_fold(inet_sum(p, 20)) == 0xFFFF &&
                 inet_fold(sum + inet_fold(inet_sum(data.data(), kFrame))) == 0xFFFF;
        }
        if (!ok) bench::fail(state, "a built packet's checksums do not hold");
        state.SetItemsProcessed(int64_t(state.iterations()) * kBatch);
    }
    bench::stopL2Stack(stack.get());
}
BENCHMARK(rtpBuildIpv4Udp);

} // namespace

int main(int argc, char** argv) {
    return bench::runAll(argc, argv);
}
