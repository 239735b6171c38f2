/*
 * Relays fax messages between two sides through deliver_ and answers configuration blocks with
 * indications built from them. request() sorts by type: a block from side 1 marks the receiver
 * ready, confirms a pending page and releases held data, while a block from side 0 sets off the
 * training indications. Page data from side 0 goes through forward(), which queues it in held_
 * until receiverReady_ is set. Both blocks belong in place through configure() before start(),
 * which reports side 1's block to side 0.
 */
#include "sim/t30_engine.h"

#include "nl/fax.h"

#include <algorithm>

namespace sim {

namespace {
constexpr uint16_t kTypeData = 8;
constexpr uint16_t kTypeEData = 9;
constexpr uint8_t kPageGood = 0x02; // page-status bits 1-2: 1, the page was received well
} // namespace

void T30EnginePair::configure(int side, std::span<const uint8_t> block) {
    // Any side number is reduced to 0 or 1; the resize cuts a longer block and fills a shorter one
    // with zeros.
    block_[side & 1].assign(block.begin(), block.end());
    block_[side & 1].resize(kFaxConfigSize);
}

// An event indication carries the parameters where the block has them; the
// option bits (error correction) move to byte 9.
std::vector<uint8_t> T30EnginePair::indication(uint8_t code, const std::vector<uint8_t>& block,
                                               uint8_t pageStatus) const {
    std::vector<uint8_t> d(block);
    d.resize(kFaxConfigSize);
    d[kT30Code] = code;
    // Read from the source block rather than d, whose byte 7 may already have been overwritten
    // above; a block of seven bytes or fewer gives 0.
    d[kT30Options] = uint8_t(block.size() > 7 ? block[7] & 0x06 : 0);
    d[kT30PageStatus] = pageStatus;
    return d;
}

// Speed codes 1..6 are 2400..14400 bit/s; none or another gives 9600.
uint32_t T30EnginePair::bitRate() const {
    const uint8_t speed = block_[0].size() > 1 ? block_[0][1] : 0;
    return speed >= 1 && speed <= 6 ? 2400u * speed : 9600u;
}

void T30EnginePair::start() {
    log_.push_back("capabilities of the receiver to the sender");
    deliver_(0, kTypeEData, indication(kT30TrainOk, block_[1]));
}

void T30EnginePair::forward(std::vector<uint8_t> data) {
    if (!receiverReady_) {
        held_.push_back(std::move(data));
        return;
    }
    deliver_(1, kTypeData, data);
}

void T30EnginePair::flush() {
    // The queue is moved out before delivery, so data held again by a nested call goes into a
    // fresh held_ and not into the list being walked.
    auto held = std::move(held_);
    held_.clear();
    for (auto& d : held) deliver_(1, kTypeData, d);
}

void T30EnginePair::request(int side, uint16_t type, std::span<const uint8_t> data) {
    side &= 1;
    if (type == kTypeEData) {
        if (data.size() < kFaxConfigSize) {
            log_.push_back("short configuration block ignored");
            return;
        }
        block_[side].assign(data.begin(), data.begin() + kFaxConfigSize);
        if (side == 1) {
            receiverReady_ = true;
            // The receiver's block after a page is its answer (MCF): the
            // sender learns the page was confirmed.
            if (confirmPending_) {
                // Cleared before delivering, so a request made from within the callback cannot
                // confirm the same page twice.
                confirmPending_ = false;
                deliver_(0, kTypeEData, indication(kT30PageConfirmed, block_[0], kPageGood));
                if (lastPostPage_ == kT30Eom) deliver_(0, kTypeEData, indication(kT30BackToPhaseB, block_[0]));
            }
            // Comes after the confirmation, so the sender hears of the finished page before the
            // receiver gets the data queued for the next one.
            flush();
            return;
        }
        log_.push_back("DCS and training");
        deliver_(1, kTypeEData, indication(kT30Dcs, block_[0]));
        deliver_(1, kTypeEData, indication(kT30TrainOk, block_[0]));
        deliver_(0, kTypeEData, indication(kT30TrainOk, block_[0]));
        return;
    }
    if (type != kTypeData || side != 0 || data.empty()) {
        log_.push_back("message ignored");
        return;
    }
    // A page header of its own after page data ends the page.
    bool header = data.size() == kSffPageHeaderSize && data[0] == kSffPageHeader;
    if (header && pageStarted_) {
        pageStarted_ = false;
        // From here forward() queues data until side 1 sends its next block. The header that
        // closed the page is used up here and not passed on.
        receiverReady_ = false;
        ++pages_;
        uint8_t code = data[1] == 0 ? kT30Eop : data[2] == 255 ? kT30Eom : kT30Mps;
        log_.push_back(code == kT30Eop ? "EOP" : code == kT30Eom ? "EOM" : "MPS");
        deliver_(1, kTypeEData, indication(code, block_[0], kPageGood));
        confirmPending_ = true;
        lastPostPage_ = code;
        if (code != kT30Mps) receiverDocOpen_ = false;
        return;
    }
    pageStarted_ = true;
    // Both header and data go through forward(), so their order holds even when they are queued.
    if (!receiverDocOpen_) {
        receiverDocOpen_ = true;
        static constexpr uint8_t kSfff[4] = {'S', 'f', 'f', 'f'};
        if (data.size() < kSffDocHeaderSize || !std::equal(kSfff, kSfff + 4, data.begin())) {
            std::vector<uint8_t> header(kSffDocHeaderSize, 0);
            std::copy(kSfff, kSfff + 4, header.begin());
            header[4] = 1;
            header[10] = kSffDocHeaderSize;
            forward(std::move(header));
        }
    }
    forward(std::vector<uint8_t>(data.begin(), data.end()));
}

} // namespace sim
