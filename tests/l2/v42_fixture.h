// Fixture of the V.42 tests over two modem channels: the soft stack of the
// layer-2 tests with a 64 KB bulk buffer per instance, the modem records
// and log lines captured, the DSP line between the two resources closed
// after each test, and the end check that timers and message chunks came
// back.
#pragma once

#include "tests/l2/l2_fixture.h"
#include "tests/l2/v42bis/v42bis_support.h"
#include "tests/support/dsp_channel.h"
#include "tests/support/modem_recorder.h"

#include <functional>

class V42ModemTest : public L2ProtoTest {
  protected:
    void SetUp() override {
        L2ProtoTest::SetUp();
        init_bulk_buffers(2, 65536, 0, 0);
        softtest::clearModemInfoCalls();
        dbgMaintEntry = v42test::captureLine;
        v42test::logLines().clear();
    }
    void TearDown() override {
        softtest::dspLineClose(&line_);
        L2ProtoTest::TearDown();
    }
    // Runs 20 ms at a time until `done` or `ticks` steps passed.
    void until(const std::function<bool()>& done, int ticks = 3000) {
        for (int i = 0; i < ticks && !done(); ++i) settle(20);
    }
    static Bytes joined(const std::vector<Bytes>& parts) {
        Bytes out;
        for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    }
    // Both ends released: every timer node and message chunk is back.
    void finish() {
        settle(200);
        x_.release();
        y_.release();
        BRelease(a_);
        BRelease(b_);
        EXPECT_EQ(stimer_free_nodes(), timersAtStart_);
        EXPECT_EQ(msg_free_count(), freeAtStart_);
    }

    softtest::DspLine line_;
    softtest::DlUser x_, y_; // the originator (B2 10) and the answerer (B2 9)
    uint8_t a_ = 0, b_ = 0;
};
