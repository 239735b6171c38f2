// The +F commands through the AT interpreter: the command table's classes,
// flags and ranges, the classes a port offers, identification, +FIT, +FLO,
// +FPR and the class-1.0 settings.
#include "modem_fixture.h"

#include <string>

namespace {

class FaxCmdTest : public ModemTest {
protected:
    void startWith(uint16_t caps) {
        isdn_.caps = caps;
        start();
        fe().at("ATE0+IU0\r"); // works the offered classes out again
    }
    // The port's answer to one command line, its text between the CR LF pairs.
    std::string cmd(const std::string& line) {
        std::string r = fe().at(line + "\r");
        run(100);
        r += fe().read();
        return r;
    }
};

std::string rsp(const std::string& text) {
    return "\r\n" + text + "\r\n\r\nOK\r\n";
}
const std::string kOk = "\r\nOK\r\n";
const std::string kError = "\r\nERROR\r\n";

TEST_F(FaxCmdTest, ClassesByCapabilityAndProtocolLock) {
    startWith(0);
    EXPECT_EQ(cmd("AT+FCLASS=?"), rsp("0"));
    EXPECT_EQ(cmd("AT+FCLASS=1"), kError);
    EXPECT_EQ(cmd("AT+FCLASS?"), rsp("0"));

    isdn_.caps = 1;
    EXPECT_EQ(cmd("AT+IU0"), kOk); // the offered set is worked out again
    EXPECT_EQ(cmd("AT+FCLASS=?"), rsp("0,1,1.0,2"));
    EXPECT_EQ(port()->fax.txMods, 0x7Eu);
    EXPECT_EQ(port()->fax.rxMods, 0x7Fu);
    // Protocol lock 2: with protocol 7 the fax classes (data stays offered),
    // with another protocol only data, and a selected fax class falls to 0.
    EXPECT_EQ(cmd("AT+IP7+IU2"), kOk);
    EXPECT_EQ(cmd("AT+FCLASS=?"), rsp("0,1,1.0,2"));
    EXPECT_EQ(cmd("AT+FCLASS=2"), kOk);
    EXPECT_EQ(cmd("AT+IP1"), kOk);
    EXPECT_EQ(cmd("AT+FCLASS=?"), rsp("0"));
    EXPECT_EQ(cmd("AT+FCLASS?"), rsp("0"));

    isdn_.caps = 3;
    EXPECT_EQ(cmd("AT+IU0"), kOk);
    EXPECT_EQ(port()->fax.txMods, 0xFE7Eu);
    EXPECT_EQ(port()->fax.rxMods, 0xFE7Fu);
}

// A port in class 2 that has had no session yet owes no result: ATH (which
// empties the transmit queue) answers one OK.
TEST_F(FaxCmdTest, ClassTwoBeforeItsFirstSessionOwesNoResult) {
    startWith(1);
    EXPECT_EQ(cmd("AT+FCLASS=2"), kOk);
    EXPECT_EQ(cmd("ATH"), kOk);
    EXPECT_EQ(cmd("AT"), kOk);
}

TEST_F(FaxCmdTest, ClassSelection) {
    startWith(1);
    EXPECT_EQ(cmd("AT+FCLASS=1.0"), kOk);
    EXPECT_EQ(cmd("AT+FCLASS=1.5"), kError);
    EXPECT_EQ(cmd("AT+FCLASS?"), rsp("1.0"));
    EXPECT_EQ(cmd("AT+FCLASS=1;+FCLASS?"), rsp("1"));
    EXPECT_EQ(cmd("AT+FCLASS=10"), kError);
    EXPECT_EQ(cmd("AT&F+FCLASS?"), rsp("0")); // a profile load clears it
}

TEST_F(FaxCmdTest, CommandTableRules) {
    startWith(1);
    struct Case {
        const char* line;
        std::string answer;
    } cases[] = {
        {"AT+FTH=3", kError},            // class 0: wrong class
        {"AT+FBUF=5", kOk},              // no handler: accepted in any class
        {"AT+FMI?", rsp("Quorlane")},    //
        {"AT+FMI", kError},              // no action form
        {"AT+FMM?", rsp("Port Driver")}, //
        {"AT+FMR?", rsp("214-305")},     //
        {"AT+FMFR?", rsp("Quorlane")},   //
        {"AT+FREV?", rsp("214-305")},    //
        {"AT+FIT=10", kError},           // the action is required
        {"AT+FIT=10,1", kOk},            //
        {"AT+FIT?", rsp("10,1")},        //
        {"AT+FIT=256,1", kError},        //
        {"AT+FIT=?", rsp("(0-255),(0,1)")},
        {"AT+FPR=8", kOk},
        {"AT+FPR?", rsp("8")},
        {"AT+FPR=?", rsp("(0,1,2,4,8,10,18)")},
        {"AT+FLO=2", kOk},
        {"AT+FLO?", rsp("2")},
        {"AT+FLO=1", kOk},
        {"AT+FLO?", rsp("1")},
        {"AT+FLO=3", kError},
        {"AT+FLO=?", rsp("(0,1,2)")},
        {"AT+FXYZ", kError},             // unknown
        {"AT+FCLASS=1", kOk},
        {"AT+FDT", kError},              // class 2 only
        {"AT+FTH=200", kError},          // range
        {"AT+FTM=3", kError},            // range
        {"AT+FTH=3;+FCLASS?", kError},   // nothing may follow +FTH
        {"AT+FTH=3", kError},            // no call
        {"AT+FTH=?", rsp("3,24,48,72,96")},
        {"AT+FRH=?", rsp("3,24,48,72,96")},
        {"AT+FTH?", rsp("3")},
        {"AT+FTS=?", rsp("0-255")},
        {"AT+FCLASS=1.0", kOk},
        {"AT+FCL=5", kOk},               // +FCLASS is found before +FCL
        {"AT+FCL?", rsp("5")},
        {"AT+FAR=1", kOk},
        {"AT+FAR=2", kError},
        {"AT+F34=15", kError},
        {"AT+F34=10,12", kOk},           // before a call: only enables V.34
        {"AT+F34?", rsp("+F34: 10,10,0,0,0")},
        {"AT+F34=?", rsp("+F34: (0-14),(0-14),(0-2),(0-14),(0-14)")},
        {"AT+FCLASS=2", kOk},
        {"AT+FBOR=1", kOk},
        {"AT+FBOR?", rsp("1")},
        {"AT+FBOR=2", kError},
        {"AT+FLID=\"\"", kOk},
        {"AT+FLID?", kError}, // set form only
        {"AT+FLID=\"123456789012345678901\"", kError},
        {"AT+FLID=\"+49 30 1234\"", kOk},
        {"AT+FCR=1", kOk},
        {"AT+FTH=3", kError},            // class 1 only
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cmd(c.line), c.answer) << c.line;
        if (std::string(c.line) == "AT+FLID=\"\"") {
            EXPECT_STREQ(port()->fax.f2.localId, "                    ");
        }
    }
    EXPECT_STREQ(port()->fax.f2.localId, "+49 30 1234");
}

TEST_F(FaxCmdTest, ClassOneDialBlock) {
    startWith(1);
    EXPECT_EQ(cmd("AT+FCLASS=1"), kOk);
    fe().write("ATD123\r");
    EXPECT_EQ(isdn_.dials, 1);
    EXPECT_EQ(isdn_.lastCall.protocol, 7);
    const uint8_t* pb = port()->at.protoBlock;
    EXPECT_EQ(pb[0], 36);
    for (int i = 1; i <= 36; ++i) EXPECT_EQ(pb[i], i == 7 ? 2 : 0) << i;
}

} // namespace
