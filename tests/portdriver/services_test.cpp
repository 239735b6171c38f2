// Kernel services of the port driver: named timers on the virtual clock, the
// lock's bug check, registry reads by ANSI name with their trace lines, and
// the text routines.
#include "portdriver/sys_srv.h"
#include "sarnel_fixture.h"

#include <cstring>
#include <ctime>

namespace {

// Exercises the kernel service routines directly and judges them by their return values and by the
// trace lines they write. The fixture attaches the debug channel with a wide mask, so a test sees
// the lock, timer and registry lines unless it narrows the mask itself. Timers run when a test
// advances the shared scheduler, and the callback reports through one global counter. The registry
// tests first load text with params, then open the Parameters key, read through that handle and
// close it.
class ServicesTest : public SarnelTest {
protected:
    void SetUp() override {
        SarnelTest::SetUp();
        vcommParamPath[0] = 0;
        dbgAttach();
        // Sets bits 0 to 30. The tests that look for Q_LOCK and T_LOCK lines depend on this wide
        // mask.
        dbgSetMask(0x7FFFFFFF);
    }
    void TearDown() override {
        dbgExit();
        SarnelTest::TearDown();
    }
    // Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value,
    // so after a failed open the test goes on with a null handle. The caller owns the handle and
    // closes it with sysRegClose.
    HANDLE openParams() {
        HANDLE k = sysRegOpen((std::string(kSarnelService) + "\\Parameters").c_str());
        EXPECT_NE(k, nullptr);
        return k;
    }
};

// The timers are initialised with a null context, so the count has to live in a global. A test
// that checks it must zero it first.
int g_runs = 0;
void countRun(void*) {
    ++g_runs;
}

TEST_F(ServicesTest, TimerRearmRunsOnceAndStopOfIdleTimerAnswersZero) {
    NamedTimer t{};
    sysTimerInit(&t, countRun, nullptr, "Dial", "com5");
    g_runs = 0;
    EXPECT_EQ(sysTimerStop(&t), 0);
    EXPECT_EQ(sysTimerRunning(&t), 0);
    // Both starts happen at the same virtual time. At 200 ms the first delay of 100 would have
    // expired had it survived, yet nothing has run; at 400 ms the second delay of 300 has passed
    // and there is exactly one run.
    sysTimerStart(&t, 100);
    sysTimerStart(&t, 300); // re-armed for the new delay
    platform::Scheduler::instance().runFor(200);
    EXPECT_EQ(g_runs, 0);
    EXPECT_EQ(sysTimerRunning(&t), 1);
    platform::Scheduler::instance().runFor(200);
    EXPECT_EQ(g_runs, 1);
    EXPECT_EQ(sysTimerRunning(&t), 0);
    // A timer that has expired counts as idle again, so stopping it answers 0 just as before the
    // first start.
    EXPECT_EQ(sysTimerStop(&t), 0);
    EXPECT_TRUE(traced("[com5] T_LOCK: +++ Dial"));
}

TEST_F(ServicesTest, LongDelaysWaitTheirTime) {
    // 255 s: the 32-bit product of ms x 10000 would wrap into the past.
    NamedTimer t{};
    sysTimerInit(&t, countRun, nullptr, "Esc", "com5");
    g_runs = 0;
    // 255000 x 10000 is 2,550,000,000, above the signed 32-bit limit of 2,147,483,647. The two
    // runs below stop at 254 s and 256 s, one on each side of the due time.
    sysTimerStart(&t, 255000);
    platform::Scheduler::instance().runFor(254000);
    EXPECT_EQ(g_runs, 0);
    platform::Scheduler::instance().runFor(2000);
    EXPECT_EQ(g_runs, 1);
    // The result is negative because NT timers take a negative due time as relative, in units of
    // 100 ns. The product, 42,949,670,000, needs more than 32 bits.
    EXPECT_EQ(sysRelativeDue(4294967u), -int64_t(4294967u) * 10000);
}

TEST_F(ServicesTest, LocalTimeSplitsTheSystemTime) {
    uint64_t now = 0;
    // The system time counts 100 ns units from 1601, so dividing by 10,000,000 gives seconds, and
    // taking off 11,644,473,600 moves the origin to 1970.
    KeQuerySystemTime(&now);
    // The C library's calendar of the same second, from 1970 on.
    time_t secs = time_t(now / 10000000 - 11644473600ull);
    struct tm ref{};
    gmtime_r(&secs, &ref);
    SysTimeFields t{};
    // Reads the clock on its own, so the comparison needs both readings to fall in the same second
    // and local time to have no offset from UTC, which is what gmtime_r returns.
    sysLocalTime(&t);
    // struct tm counts years from 1900 and months from 0, hence the two corrections; the other
    // fields compare directly.
    EXPECT_EQ(t.year, ref.tm_year + 1900);
    EXPECT_EQ(t.month, ref.tm_mon + 1);
    EXPECT_EQ(t.day, ref.tm_mday);
    EXPECT_EQ(t.hour, ref.tm_hour);
    EXPECT_EQ(t.minute, ref.tm_min);
    EXPECT_EQ(t.second, ref.tm_sec);
    EXPECT_EQ(t.weekday, ref.tm_wday);
}

TEST_F(ServicesTest, QLockTracesHoldsAndReleaseAtZeroIsBugCheck) {
    QLock l{};
    sysQLockInit(&l, "PortDriver");
    sysQLockAcquire(&l);
    EXPECT_EQ(l.holds, 1u);
    sysQLockRelease(&l);
    EXPECT_TRUE(traced("Q_LOCK: +++ PortDriver 1"));
    // The release line carries 1 as well: it reports the count it found, not the count it leaves.
    EXPECT_TRUE(traced("Q_LOCK: --- PortDriver 1"));
    // Nothing holds the lock any more. The misuse comes back as a verifier report that the test
    // can collect, and the size is asserted before reports[0] is read.
    sysQLockRelease(&l);
    auto reports = platform::verifierTake();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].find("0xC4 (0x32"), std::string::npos) << reports[0];
}

TEST_F(ServicesTest, TheAlwaysMaskKeepsErrorsButNoLockTraffic) {
    dbgSetMask(0);
    // A requested mask of 0 still leaves 0x83, that is bits 0, 1 and 7. The type mismatch below is
    // traced under these bits, while the lock and timer lines are not.
    EXPECT_EQ(dbgDriverHandle.dbgMask, 0x83u);
    QLock l{};
    sysQLockInit(&l, "Quiet");
    sysQLockAcquire(&l);
    sysQLockRelease(&l);
    NamedTimer t{};
    sysTimerInit(&t, countRun, nullptr, "Rsp", "com5");
    sysTimerStop(&t);
    EXPECT_EQ(countLines("Q_LOCK"), 0u);
    EXPECT_EQ(countLines("T_LOCK"), 0u);
    params("Bin = hex:01,02,03,04\n");
    HANDLE k = openParams();
    uint32_t v = 0;
    RegGetDword(k, "Bin", &v);
    sysRegClose(k);
    EXPECT_TRUE(traced("RegGetVal: Bin ==> type mismatch (0x4 != 0x3)"));
    EXPECT_EQ(countLines("RegOpen: ZwOpenKey"), 0u); // bit 3 is off
}

TEST_F(ServicesTest, AtoiTakesDigitsOnly) {
    // The answer -1 can only mean refusal, since a minus sign is not a digit. 2147483647 is the
    // largest value accepted. 4294967298 is 2^32 + 2 and would come out as 2 if the sum were
    // allowed to wrap in 32 bits.
    struct Case {
        const char* text;
        int32_t value;
    } cases[] = {{"", -1},          {"12a", -1},         {"a1", -1},         {" 7", -1},
                 {"007", 7},        {"0", 0},            {"2147483647", INT32_MAX},
                 {"2147483648", -1}, {"4294967298", -1}, {"99999999999999999999", -1}};
    for (auto& c : cases) EXPECT_EQ(sysAtoi(c.text), c.value) << c.text;
}

TEST_F(ServicesTest, TextRoutines) {
    EXPECT_EQ(sysStrICmp("COM5", "com5"), 0);
    // The answer 1 means only "different" here: "5" sorts before "6", yet the result is not
    // negative. sysMemCmp below behaves the same way, whereas sysStrCmp gives -1 for a smaller
    // first string.
    EXPECT_EQ(sysStrICmp("COM5", "com6"), 1);
    EXPECT_EQ(sysStrICmp("\xC4", "\xE4"), 1); // only A to Z fold
    EXPECT_EQ(sysStrNICmp("COMx", "coma", 3), 0);
    EXPECT_EQ(sysStrCmp("a", "b"), -1);
    // 0x90 is 144 as an unsigned byte and sorts after "a" (97); as a signed char it would be
    // negative and sort before it.
    EXPECT_EQ(sysStrCmp("\x90", "a"), 1); // unsigned bytes
    EXPECT_EQ(sysStrPbrk("", "ab"), nullptr);
    EXPECT_EQ(sysMemCmp("ab", "ac", 2), 1);
    char buf[4];
    // The size includes the terminator, so a buffer of 4 keeps three characters.
    sysStrLowerZ(buf, "ABCDE", sizeof buf);
    EXPECT_STREQ(buf, "abc");
}

TEST_F(ServicesTest, RegistryReadsKeepToTheirBuffers) {
    params("Ten = sz:\"0123456789\"\n"
           "Bin = hex:01,02,03,04\n"
           "Wide = hex:01,02,03,04,05\n"
           "Num = dword:0x1234\n"
           "List = multi_sz:\"a\",\"bc\"\n");
    HANDLE k = openParams();
    char buf[64];
    // A REG_SZ of 22 bytes (10 characters and the terminator) needs 12 bytes.
    EXPECT_EQ(RegGetVal(k, "Ten", REG_SZ, buf, 11, 1), -1);
    EXPECT_TRUE(traced("RegGetVal: Ten ==> value too long (11 < 12)"));
    // The result is the number of characters without the terminator.
    EXPECT_EQ(RegGetVal(k, "Ten", REG_SZ, buf, 12, 1), 10);
    EXPECT_STREQ(buf, "0123456789");
    // The last argument decides how a missing value is answered: 0 when it is 0, and -1 when it is
    // 1.
    EXPECT_EQ(RegGetVal(k, "Missing", REG_SZ, buf, 12, 0), 0);
    EXPECT_EQ(RegGetVal(k, "Missing", REG_SZ, buf, 12, 1), -1);

    // A marker value, to show that a missing value leaves the caller's default in place.
    uint32_t v = 77;
    EXPECT_EQ(RegGetDword(k, "Missing", &v), 0);
    EXPECT_EQ(v, 77u);
    EXPECT_EQ(RegGetDword(k, "Bin", &v), 0);
    EXPECT_TRUE(traced("RegGetVal: Bin ==> type mismatch (0x4 != 0x3)"));
    // Success returns the size of the value in bytes, so 0 remains free for "nothing read".
    EXPECT_EQ(RegGetDword(k, "Num", &v), 4);
    EXPECT_EQ(v, 0x1234u);
    EXPECT_TRUE(traced("RegGetVal: Num --> 0x00001234"));

    // A DWORD read as a string counts as nothing read, and the buffer ends up holding an empty
    // string.
    EXPECT_EQ(RegGetString(k, "Num", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "");
    int n = RegGetMultiString(k, "List", buf, sizeof buf);
    ASSERT_GT(n, 0);
    // The strings lie one after another with a zero between them, so the comparison takes a fixed
    // 4 bytes; a C string comparison would stop after "a".
    EXPECT_EQ(std::string(buf, 4), std::string("a\0bc", 4));
    sysRegClose(k);
}

TEST_F(ServicesTest, RegEnumEndsSilentlyAndRefusesNamesThatDoNotFit) {
    params("[0]\n[12]\n[1234]\n");
    HANDLE k = openParams();
    char name[4];
    // Success returns the length of the name, -2 marks a name that does not fit, and -1 marks the
    // end of the list, so a loop can tell the last two apart.
    EXPECT_EQ(RegEnum(k, 0, name, sizeof name), 1);
    EXPECT_STREQ(name, "0");
    EXPECT_EQ(RegEnum(k, 1, name, sizeof name), 2);
    EXPECT_EQ(RegEnum(k, 2, name, sizeof name), -2); // "1234" and its terminator need 5
    // Counted after the refused name, so that only a line written by the call at the end of the
    // list would change it.
    size_t before = lines().size();
    EXPECT_EQ(RegEnum(k, 3, name, sizeof name), -1);
    EXPECT_EQ(lines().size(), before);
    sysRegClose(k);
    // A path that does not convert (more than 159 characters) opens nothing.
    EXPECT_EQ(sysRegOpen(std::string(200, 'x').c_str()), nullptr);
    EXPECT_TRUE(traced("sysRegOpen: failure by ANSI -> UNICODE"));
}

TEST_F(ServicesTest, PoolBlocksAreTaggedAndZeroed) {
    void* block = nullptr;
    auto* p = static_cast<uint8_t*>(sysAlloc(64, &block));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(block, p);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(p[i], 0);
    // The new address comes back through block. From here on p must not be used, as it may point
    // to the released block.
    sysRealloc(128, &block);
    ASSERT_NE(block, nullptr);
    sysFree(block);
    // Zero blocks shows that the reallocation gave back the first block and sysFree the second.
    EXPECT_EQ(machine().poolBlocks(), 0u);
}

} // namespace
