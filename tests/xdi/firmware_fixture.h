// Fixture of the firmware-file tests: a machine whose driver file directory
// holds the default firmware folder "vesdn", filled by the tests.
#pragma once

#include "sim/firmware_gen.h"
#include "tests/sys/sys_fixture.h"
#include "xdi/firmware.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

// A temporary file directory of a machine with its "vesdn" folder.
struct DriverDirectory {
    std::filesystem::path root;
    void create(platform::Machine& m, const std::string& tag) {
        root = std::filesystem::temp_directory_path() /
               ("telbrix-" + tag + "-" + std::to_string(::getpid()) + "-" +
                testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(root / "vesdn");
        m.setFileDirectory(root.string());
    }
    void remove() {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    std::filesystem::path folder() const { return root / "vesdn"; }
    void put(const std::string& name, const sim::Bytes& bytes) const {
        std::ofstream f(folder() / name, std::ios::binary);
        f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    sim::Bytes get(const std::string& name) const {
        std::ifstream f(folder() / name, std::ios::binary);
        return sim::Bytes(std::istreambuf_iterator<char>(f), {});
    }
    // A file of the directory itself (a card's memory dump): the file
    // services write into existing files only, so it is made beforehand with
    // `length` zero bytes.
    void prepareFile(const std::string& name, size_t length) const {
        std::ofstream f(root / name, std::ios::binary);
        f.write(std::string(length, '\0').data(), std::streamsize(length));
    }
    sim::Bytes readFile(const std::string& name) const {
        std::ifstream f(root / name, std::ios::binary);
        return sim::Bytes(std::istreambuf_iterator<char>(f), {});
    }
};

class FirmwareTest : public SysTest {
  protected:
    void SetUp() override {
        SysTest::SetUp();
        dir_.create(machine(), "fw");
        root_ = dir_.root;
        xdiSetDriverDirectory(nullptr);
    }
    void TearDown() override {
        dir_.remove();
        SysTest::TearDown();
    }
    void put(const std::string& name, const sim::Bytes& bytes) { dir_.put(name, bytes); }
    sim::Bytes get(const std::string& name) { return dir_.get(name); }
    DriverDirectory dir_;
    std::filesystem::path root_;
};
