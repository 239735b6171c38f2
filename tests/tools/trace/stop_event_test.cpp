// The named stop event shared by the running instances.
#include "tools/trace/win_standin.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

namespace fs = std::filesystem;

namespace {

class StopEventTest : public testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("zorvath-stop-" + std::to_string(getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        const char* old = std::getenv("XDG_RUNTIME_DIR");
        if (old) saved_ = old, hadSaved_ = true;
        setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
        eventPath_ = dir_ / ("OSTAV_MAINT_ZORVATH_STOOP." + std::to_string(getuid()));
    }
    void TearDown() override {
        if (hadSaved_)
            setenv("XDG_RUNTIME_DIR", saved_.c_str(), 1);
        else
            unsetenv("XDG_RUNTIME_DIR");
        fs::remove_all(dir_);
    }
    std::string readText(const fs::path& p) {
        std::ifstream f(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
    fs::path dir_, eventPath_;
    std::string saved_;
    bool hadSaved_ = false;
};

} // namespace

// The event's file lies in a directory that others may write (/tmp): a link put
// in its place is not followed, so no file it points to is written.
TEST_F(StopEventTest, ALinkInPlaceOfTheEventIsNotFollowed) {
    const fs::path victim = dir_ / "victim";
    std::ofstream(victim) << "keep";
    fs::create_symlink(victim, eventPath_);
    StopEvent* ev = createStopEvent("OSTAV_MAINT_ZORVATH_STOOP");
    if (ev) {
        setStopEvent(ev);
        closeStopEvent(ev);
    }
    EXPECT_EQ(ev, nullptr); // the run then has no stop event
    EXPECT_EQ(readText(victim), "keep");
}
