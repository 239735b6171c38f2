// The trace formatter writes what vsnprintf writes, or leaves the format to it.
#include "platform/quick_format.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <string>

namespace {

struct Both {
    std::string quick, libc;
    int quickN = 0, libcN = 0;
};

Both format(size_t cap, const char* fmt, ...) {
    char a[512], b[512];
    Both r;
    va_list args, again;
    va_start(args, fmt);
    va_copy(again, args);
    r.quickN = platform::formatText(a, cap, fmt, args);
    r.libcN = std::vsnprintf(b, cap, fmt, again);
    va_end(again);
    va_end(args);
    r.quick.assign(a, size_t(r.quickN < 0 ? 0 : std::min<int>(r.quickN, int(cap) - 1)));
    r.libc.assign(b, size_t(r.libcN < 0 ? 0 : std::min<int>(r.libcN, int(cap) - 1)));
    return r;
}

#define SAME(cap, ...)                                                                                       \
    do {                                                                                                     \
        Both r = format(cap, __VA_ARGS__);                                                                   \
        EXPECT_EQ(r.quick, r.libc) << #__VA_ARGS__;                                                          \
        EXPECT_EQ(r.quickN, r.libcN) << #__VA_ARGS__;                                                        \
    } while (0)

TEST(QuickFormat, WritesWhatVsnprintfWrites) {
    SAME(256, ">A%d Id=0x%x Req=0x%x", 0, 0x41, 0x81);
    SAME(256, "%5d|%-5d|%05d|%-05d|%d", -42, -42, -42, 42, INT_MIN);
    SAME(256, "%u %x %X %08lx %llu %lld", 4000000000u, 0xdeadbeefu, 0xabcu, 0x12345678ul, ULLONG_MAX, LLONG_MIN);
    SAME(256, "%hhx %hx %hhd %hd %zu %zd", 0x1ff, 0x1ffff, 200, 40000, size_t(77), ptrdiff_t(-3));
    SAME(256, "[%s] [%10s] [%-10s] [%.3s] [%.*s] [%*d] [%-*d]", "abc", "abc", "abc", "abcdef", 2, "xyz", 6, 5, -6, 5);
    SAME(256, "%c%c%5c%-3c| 100%% %%d", 'a', 'b', 'c', 'd');
    SAME(256, "trailing %");
    SAME(256, "%02x:%02x:%02x", 1, 0xab, 0x100);
    SAME(256, "");
    // Left to vsnprintf, same result.
    SAME(256, "%+d % d %#x %.3d %p %5.2f %s", 5, 5, 255, 7, static_cast<void*>(nullptr), 3.14159, static_cast<const char*>(nullptr));
    // Cut short at the buffer's end.
    SAME(8, "%s and %d", "a long text", 12345);
    SAME(1, "%d", 123);
}

TEST(QuickFormat, LeavesWhatItDoesNotKnow) {
    char out[64];
    auto quick = [&](const char* fmt, ...) {
        va_list args;
        va_start(args, fmt);
        int n = platform::quickFormat(out, sizeof out, fmt, args);
        va_end(args);
        return n;
    };
    EXPECT_EQ(quick("%f", 1.0), -1);
    EXPECT_EQ(quick("%p", static_cast<void*>(out)), -1);
    EXPECT_EQ(quick("%s", static_cast<const char*>(nullptr)), -1);
    EXPECT_EQ(quick("%.2d", 3), -1);
    EXPECT_EQ(quick("%100s", "x"), -1); // does not fit
    EXPECT_EQ(quick("Id=0x%x", 0x41), 7);
    EXPECT_STREQ(out, "Id=0x41");
}

} // namespace
