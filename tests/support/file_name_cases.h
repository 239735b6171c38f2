// File names as the configuration gives them, each with whether it lies
// below the driver's file directory: a name from a root, with a drive or
// stream colon, or with a ".." part lies outside it.
#pragma once

namespace telbrix_test {

struct FileNameCase {
    const char* name;
    bool inside;
};

inline constexpr FileNameCase kFileNameCases[] = {
    {"..\\..\\Windows", false}, {"vesdn\\..\\..\\x", false}, {"\\SystemRoot\\x", false},
    {"/etc", false},            {"C:\\temp", false},         {"..", false},
    {"a/../../b", false},       {"sub\\dir", true},          {"a..b", true},
    {"x..\\y.bin", true},
};

} // namespace telbrix_test
