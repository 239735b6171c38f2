// Cross-checks against an outside program or library (tshark, dumpasn1,
// libcapi20, ...): on a developer's machine a missing peer skips the test;
// in CI (CI=true) it fails it, so that a check cannot silently stop running.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace testpeer {

inline bool inCi() {
    const char* ci = std::getenv("CI");
    return ci && std::strcmp(ci, "true") == 0;
}

// True when `tool` is found on the search path.
inline bool onPath(const char* tool) {
    const std::string cmd = std::string("command -v ") + tool + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

} // namespace testpeer

// Leaves the test when `available` is false: a failure under CI=true, a skip
// elsewhere. `what` names the peer and where it comes from.
#define TELBRIX_REQUIRE_PEER(available, what)                                                            \
    do {                                                                                                 \
        if (!(available)) {                                                                              \
            if (testpeer::inCi()) GTEST_FAIL() << what << " is missing (CI=true: cross-checks must run)"; \
            GTEST_SKIP() << what << " is missing";                                                       \
        }                                                                                                \
    } while (0)
