// Behavioural model of the T.30 procedures of two connected B channels whose
// users run fax class 2 (the adapter runs T.30): side 0 sends, side 1
// receives. The configuration blocks of the two channels are their
// capabilities: the sender is told the receiver's (0x82) when the call is
// up; the sender's block (its DCS) gives the receiver DCS (0x81) and
// training good (0x82) with the sender's station id and the sender the
// negotiated parameters (0x82). The SFF document header, page headers and
// line records go across; a page header after page data ends the page:
// MPS, EOM or EOP (0x84, 0x85, 0x83) to the receiver; the receiver's next
// block (its answer to the post-page message) gives the sender page
// confirmed (3) with page-status bits (and back to phase B (1) after EOM).
// The receiving side writes a document of its own for each one it receives:
// after EOM the next document's data reaches the receiver behind a document
// header, whether or not the sender wrote one. Page data waits until the
// receiver has sent its block for the page.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace sim {

class T30EnginePair {
public:
    using Deliver = std::function<void(int side, uint16_t type, const std::vector<uint8_t>& data)>;
    explicit T30EnginePair(Deliver deliver) : deliver_(std::move(deliver)) {}

    // The configuration block (36 bytes) each channel was assigned with.
    void configure(int side, std::span<const uint8_t> block);
    // Both channels are connected: the sender learns the receiver's capabilities.
    void start();
    // A message of the user of `side`: N_EDATA (9) configuration blocks, N_DATA (8) SFF data.
    void request(int side, uint16_t type, std::span<const uint8_t> data);

    // Bit rate of the session (the sender's speed code): the page data's pace.
    uint32_t bitRate() const;

    uint32_t pages() const { return pages_; }
    const std::vector<std::string>& log() const { return log_; }

private:
    std::vector<uint8_t> indication(uint8_t code, const std::vector<uint8_t>& block, uint8_t pageStatus = 0) const;
    void forward(std::vector<uint8_t> data);
    void flush();

    Deliver deliver_;
    std::vector<uint8_t> block_[2];
    bool receiverReady_ = false;
    bool pageStarted_ = false;
    bool receiverDocOpen_ = false; // the receiver has been given this document's header
    bool confirmPending_ = false; // the page's confirmation waits for the receiver's next block
    uint8_t lastPostPage_ = 0;
    std::vector<std::vector<uint8_t>> held_;
    uint32_t pages_ = 0;
    std::vector<std::string> log_;
};

} // namespace sim
