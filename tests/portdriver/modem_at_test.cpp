// The AT interpreter of a port: line assembly and echo, commands and their
// refusals, S-registers, profiles, the listing and the result codes.
#include "modem_fixture.h"

namespace {

class AtTest : public ModemTest {};

TEST_F(AtTest, LineAssemblyAndEcho) {
    start();
    FrontEnd& f = fe();
    EXPECT_EQ(f.at("AT\r"), "AT\r\r\nOK\r\n");
    EXPECT_EQ(f.at("A\r"), "A\b \b"); // the lone A is taken back, no result
    EXPECT_EQ(f.at("AT\b\r"), "AT\r\r\nOK\r\n"); // backspace at count 2 is ignored
    EXPECT_EQ(f.at("ATX5\b1\r"), "ATX5\b \b1\r\r\nOK\r\n");
    EXPECT_EQ(port()->profile.X, 1);
    EXPECT_EQ(f.at("xyz AT\r"), "AT\r\r\nOK\r\n"); // noise before the A is dropped silently
    EXPECT_EQ(f.at("AX\r"), "A\b \b");
    // Spaces go, case folds outside quotes; a quoted section keeps both.
    EXPECT_EQ(f.at("AT S0 = 1\r"), "AT S0 = 1\r\r\nOK\r\n");
    EXPECT_EQ(port()->profile.S[0], 1);
    f.at("AT+iSB\"0A 0b\"\r");
    EXPECT_STREQ(port()->at.cmdLine, "+isb\"0A 0b\"");
    EXPECT_EQ(f.at("AT\"ab\r"), "AT\"ab\r\r\nERROR\r\n"); // open quote
    EXPECT_STREQ(port()->at.cmdLine, "");
    // 63 characters with AT execute, 64 do not.
    std::string ok = "AT" + std::string(61, ' ') + "\r";
    std::string tooLong = "AT" + std::string(62, ' ') + "\r";
    EXPECT_NE(f.at(ok).find("OK"), std::string::npos);
    EXPECT_NE(f.at(tooLong).find("ERROR"), std::string::npos);
    // Backspace at 64 characters: the line was already refused at the 64th.
    std::string bs = "AT" + std::string(61, 'e') + "\b\r";
    EXPECT_NE(f.at(bs).find("OK"), std::string::npos);
}

TEST_F(AtTest, EchoAndResultFormsFollowTheLine) {
    start();
    FrontEnd& f = fe();
    EXPECT_EQ(f.at("ATE0V0\r"), "ATE0V0\r0\r"); // the same line's result is numeric
    EXPECT_EQ(f.at("AT\r"), "0\r");
    EXPECT_EQ(f.at("ATQ1\r"), "");
    EXPECT_EQ(f.at("ATQ0V1E\r"), "\r\nOK\r\n");
    EXPECT_EQ(port()->profile.E, 0);
    EXPECT_EQ(f.at("ATX\r"), "\r\nERROR\r\n");
    EXPECT_EQ(f.at("ATX5\r"), "\r\nERROR\r\n");
    // Settings before a refused command stay.
    EXPECT_EQ(f.at("ATX2Z\r"), "\r\nOK\r\n"); // ATZ reloads: echo on again
    EXPECT_EQ(f.at("ATX3&D9\r"), "ATX3&D9\r\r\nERROR\r\n");
    EXPECT_EQ(port()->profile.X, 3);
    EXPECT_EQ(f.at("ATK\r"), "ATK\r\r\nERROR\r\n");
}

TEST_F(AtTest, RepeatOfTheLastLine) {
    start("ModemID = sz:\"Test Modem\"\n");
    FrontEnd& f = fe();
    EXPECT_EQ(f.at("A/"), "A/"); // nothing stored yet: no result
    EXPECT_EQ(f.at("ATI\r"), "ATI\r\r\nTest Modem\r\n\r\nOK\r\n");
    EXPECT_EQ(f.at("A/"), "A/\r\nTest Modem\r\n\r\nOK\r\n");
}

struct ResultCase {
    const char* setup;
    int code;
    const char* text;
};

class ResultTest : public ModemTest, public testing::WithParamInterface<ResultCase> {};

TEST_P(ResultTest, CodeByQVX) {
    start();
    const ResultCase& c = GetParam();
    fe().at(std::string("AT") + c.setup + "\r");
    sysQLockAcquire(&port()->lock);
    atResult(port(), c.code);
    sysQLockRelease(&port()->lock);
    EXPECT_EQ(fe().read(), c.text);
}

INSTANTIATE_TEST_SUITE_P(Table, ResultTest,
                         testing::Values(ResultCase{"V0", 0, "0\r"}, ResultCase{"V1", 3, "\r\nNO CARRIER\r\n"},
                                         ResultCase{"Q1", 0, ""}, ResultCase{"X0", 7, "\r\nNO CARRIER\r\n"},
                                         ResultCase{"X3", 7, "\r\nBUSY\r\n"}, ResultCase{"X3", 8, "\r\nNO CARRIER\r\n"},
                                         ResultCase{"X4", 8, "\r\nNO ANSWER\r\n"},
                                         ResultCase{"X2", 6, "\r\nNO DIALTONE\r\n"},
                                         ResultCase{"X1", 6, "\r\nNO CARRIER\r\n"},
                                         ResultCase{"X0V0", 7, "3\r"}, ResultCase{"V0", 10, "10\r"},
                                         ResultCase{"", 11, ""}, ResultCase{"", -1, ""}));

TEST_F(AtTest, SRegisterRules) {
    start();
    FrontEnd& f = fe();
    f.at("ATE0\r");
    EXPECT_EQ(f.at("ATS0?\r"), "\r\n000\r\nOK\r\n");
    struct {
        const char* line;
        const char* answer;
    } cases[] = {
        {"ATS7=0\r", "ERROR"},  {"ATS11=49\r", "ERROR"}, {"ATS11=50\r", "OK"},  {"ATS134=1\r", "ERROR"},
        {"ATS134?\r", "OK"},    {"ATS3?\r", "ERROR"},    {"ATS0=256\r", "ERROR"}, {"ATS2=255\r", "OK"},
        {"ATS=\r", "ERROR"},    {"ATS\r", "ERROR"},
    };
    for (auto& c : cases) EXPECT_NE(f.at(c.line).find(c.answer), std::string::npos) << c.line;
    EXPECT_EQ(port()->profile.S[2], 255);
    EXPECT_EQ(port()->profile.S[11], 50);
}

TEST_F(AtTest, ProfilesAndFactorySettings) {
    start();
    FrontEnd& f = fe();
    f.at("AT+iA12+iO99&F9\r");
    EXPECT_EQ(port()->portMode, PM_RNA);
    EXPECT_EQ(port()->profile.E, 0);
    EXPECT_STREQ(port()->profile.answerAddr, "12"); // &F keeps the addresses
    EXPECT_EQ(f.at("AT&F0\r"), "\r\nOK\r\n"); // answered with the loaded profile
    EXPECT_EQ(port()->profile.number, 1);
    EXPECT_EQ(port()->portMode, PM_MODEM);
    EXPECT_NE(f.at("AT&F17\r").find("ERROR"), std::string::npos);
    f.at("AT+MS=v34,0\r");
    f.at("AT&F\r");
    EXPECT_EQ(port()->profile.automodeOff, 1); // kept by &F
    EXPECT_EQ(uint16_t(port()->profile.modem.modMask), 0xFF7F); // V90 under the kept automode
    f.at("ATZ13\r");
    EXPECT_EQ(port()->profile.number, 13);
    EXPECT_EQ(port()->profile.rspDelay, 25);
    EXPECT_EQ(port()->profile.ampK, 6);
    EXPECT_STREQ(port()->profile.answerAddr, ""); // ATZ clears the whole profile
    // ATZ alone reloads the current profile, profile 0 too; Z0 is profile 1.
    sysQLockAcquire(&port()->lock);
    atSetup(port(), 0);
    sysQLockRelease(&port()->lock);
    ASSERT_EQ(port()->profile.number, 0);
    EXPECT_NE(f.at("ATZ\r").find("\r\nOK\r\n"), std::string::npos);
    EXPECT_EQ(port()->profile.number, 0);
    EXPECT_EQ(port()->portMode, PM_SERIAL);
    f.at("ATZ0\r");
    EXPECT_EQ(port()->profile.number, 1);
}

// \D sets the low byte of the driver's trace mask; errors and refusals
// (0x83) stay traced whatever it gives.
TEST_F(AtTest, TraceMaskCommandKeepsTheAlwaysOnBits) {
    start();
    const uint32_t saved = dbgDriverHandle.dbgMask;
    dbgDriverHandle.dbgMask = 0x12345683;
    fe().at("ATE0\r");
    EXPECT_EQ(fe().at("AT\\D0\r"), "\r\nOK\r\n");
    EXPECT_EQ(dbgDriverHandle.dbgMask, 0x12345683u);
    fe().at("AT\\D12\r");
    EXPECT_EQ(dbgDriverHandle.dbgMask, 0x1234568Fu);
    dbgDriverHandle.dbgMask = saved;
}

TEST_F(AtTest, ExtendedCommands) {
    start();
    FrontEnd& f = fe();
    f.at("ATE0\r");
    AtProfile& pr = port()->profile;
    EXPECT_EQ(f.at("AT+MS=69\r"), "\r\nOK\r\n");
    EXPECT_STREQ(pr.modName, "69");
    EXPECT_EQ(pr.modNumber, 69);
    EXPECT_EQ(uint16_t(pr.modem.modMask), 0xFCFF);
    f.at("AT+MS=B212A\r");
    EXPECT_STREQ(pr.modName, "b212a"); // the name as given
    f.at("AT+MS=v34,0,300,33600\r");
    EXPECT_EQ(uint16_t(pr.modem.modMask), 0xFFBF);
    EXPECT_EQ(pr.automodeOff, 1);
    EXPECT_EQ(f.at("AT+MS?\r"), "\r\n+MS: v34,0,300,33600,0,0\r\n\r\nOK\r\n");
    EXPECT_NE(f.at("AT+MS=V99\r").find("ERROR"), std::string::npos);
    EXPECT_NE(f.at("AT+iP13\r").find("ERROR"), std::string::npos);
    EXPECT_NE(f.at("AT+iP12,128,100,5,4095\r").find("OK"), std::string::npos);
    EXPECT_EQ(pr.x25Window, 100);
    EXPECT_NE(f.at("AT+iP12,8,9\r").find("ERROR"), std::string::npos);
    f.at("AT+iN1/2/3\r");
    EXPECT_EQ(pr.calledOctet, 0x81);
    EXPECT_EQ(pr.callingOctets, 0x8302);
    f.at("AT+iN5/7\r");
    EXPECT_EQ(pr.callingOctets, 0x0087);
    f.at("AT+iN5\r");
    EXPECT_EQ(pr.callingOctets, 0x00FF);
    EXPECT_NE(f.at("AT#CID=4\r").find("ERROR"), std::string::npos);
    f.at("AT#CID=7\r");
    EXPECT_EQ(f.at("AT#CID=?\r"), "\r\n7\r\n\r\nOK\r\n");
    f.at("AT#CID=x\r");
    EXPECT_EQ(pr.cidMode, 255);
    EXPECT_NE(f.at("AT#XY\r").find("ERROR"), std::string::npos);
    f.at("AT+iSL\"\"\r");
    EXPECT_EQ(pr.sl[0], 0);
    EXPECT_NE(f.at("AT+iSH\"01020304\"\r").find("ERROR"), std::string::npos); // 4 bytes do not fit
    EXPECT_NE(f.at("AT+iSB\"0G\"\r").find("ERROR"), std::string::npos);
    f.at("AT+iO" + std::string(47, '1') + "\r"); // too long: an empty number
    EXPECT_STREQ(pr.ownNumber, "");
    f.at("AT+iA4711|55\r");
    EXPECT_STREQ(pr.answerAddr, "4711");
    EXPECT_STREQ(pr.answerSub, "55");
    f.at("AT+iH1\r");
    EXPECT_EQ(pr.pacing, 64000);
    f.at("AT+iY3+iZ9999\r");
    EXPECT_EQ(pr.pacing, 24000);
    EXPECT_EQ(pr.splitSize, 9999);
    EXPECT_EQ(f.at("AT$F5\r"), "\r\nERROR\r\n");
    EXPECT_EQ(f.at("AT%C3-J0$F4\r"), "\r\nOK\r\n");
    EXPECT_EQ(f.at("AT\\N9\r"), "\r\nERROR\r\n");
    EXPECT_EQ(f.at("AT\\B\r"), "\r\nNO CARRIER\r\n"); // no connection
    EXPECT_EQ(f.at("AT+A8E=?\r"), "\r\n+A8E: (0,1,3,6),(0-5),(8),(0),(4,5),(1)\r\n\r\nOK\r\n");
    EXPECT_EQ(f.at("AT+A8E=1,5,0A0B,2,\"1,2\",\"3\"\r"), "\r\nOK\r\n");
    EXPECT_EQ(f.at("AT+A8E?\r"), "\r\n+A8E: 1,5,0A0B,2,\"1,2\",\"3\"\r\n\r\nOK\r\n");
    EXPECT_EQ(f.at("AT+A8E=7\r"), "\r\nERROR\r\n");
}

TEST_F(AtTest, ListingOfTheProfile) {
    start();
    FrontEnd& f = fe();
    f.at("ATE0\r");
    std::string v = f.at("AT&V\r");
    EXPECT_EQ(v, "\r\nPROFILE --- E0 V1 Q0 X4 &D2 &G0 &K3 &Q0 \\V0 \\N3 %C3 -J1 $F0\r\n"
                 "            S0=0 S7=60 S8=2 S10=14 S11=95 S23=0 S132=56 S160=0\r\n"
                 "            +iM1 +iP1 +iU0 +iB255 +iF0 +iD0 +iG0 +iH0 +iN255/255/0\r\n"
                 "            +iS7/0 +iSB\"\" +iSL\"\" +iSH\"\" +iO'' +iA''\r\n"
                 "            +FClass=0\r\nOK\r\n");
    std::string v1 = f.at("AT&V1\r");
    size_t rows = 0;
    for (size_t at = v1.find("\r\nPROFILE "); at != std::string::npos; at = v1.find("\r\nPROFILE ", at + 1)) ++rows;
    EXPECT_EQ(rows, 16u); // the current one and built-in 1 to 15
    EXPECT_NE(v1.find("PROFILE 15: E1 V1 Q0 X4 &D2 &K3 &Q0 +iM1 +iP12 +iS9/0 +iB255"), std::string::npos);
    EXPECT_EQ(v1.find("PROFILE 16"), std::string::npos);
}

// Two ports listing at once each get their own listing. Port 0 has a
// response queued (the response delay of its last call), which its &V sends
// first; the application's receive notification then lists port 1 before
// port 0's listing has been put into port 0's receive buffer.
TEST_F(AtTest, ListingsOfTwoPortsAtOnce) {
    start("", 2);
    fe(0).at("ATE0+iO111+iD100\r");
    fe(1).at("ATE0+iO222\r");
    isdn_.dialCauses = "C";
    fe(0).at("ATD123\r");
    run(500);
    fe(0).read();
    static FrontEnd* other;
    static std::string otherGot;
    other = &fe(1);
    otherGot.clear();
    SetRCb(port(0), 1, [](PortContext*, void*, uint32_t kind, uint32_t) {
        if (kind != kNotifyRx || !other) return;
        FrontEnd* f = other;
        other = nullptr;
        otherGot = f->at("AT&V1\r");
    }, nullptr);
    fe(0).write("AT+FMI?;&V\r");
    run(500);
    std::string got = fe(0).read();
    fe(0).attach(port(0));
    ASSERT_EQ(other, nullptr);
    EXPECT_EQ(got.find("\r\nQuorlane\r\n\r\nPROFILE --- E0"), 0u) << got;
    EXPECT_NE(got.find("+iO'111'"), std::string::npos) << got;
    EXPECT_EQ(got.find("PROFILE  1:"), std::string::npos) << got;
    EXPECT_NE(otherGot.find("+iO'222'"), std::string::npos) << otherGot;
    EXPECT_NE(otherGot.find("PROFILE  1:"), std::string::npos) << otherGot;
}

TEST_F(AtTest, InitCommandsRunSilently) {
    params("[1]\nInit = sz:\"ATS0=3E0\"\n");
    start("NumPorts = sz:\"1\"\nFirstPort = sz:\"1\"\n");
    EXPECT_EQ(port()->profile.S[0], 3);
    EXPECT_EQ(port()->profile.E, 0);
    EXPECT_EQ(fe().read(), "");
}

} // namespace
