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

class FirmwareTest : public SysTest {
  protected:
    void SetUp() override {
        SysTest::SetUp();
        root_ = std::filesystem::temp_directory_path() /
                ("telbrix-fw-" + std::to_string(::getpid()) + "-" +
                 testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(root_ / "vesdn");
        machine().setFileDirectory(root_.string());
        xdiSetDriverDirectory(nullptr);
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
        SysTest::TearDown();
    }
    void put(const std::string& name, const sim::Bytes& bytes) {
        std::ofstream f(root_ / "vesdn" / name, std::ios::binary);
        f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    sim::Bytes get(const std::string& name) {
        std::ifstream f(root_ / "vesdn" / name, std::ios::binary);
        return sim::Bytes(std::istreambuf_iterator<char>(f), {});
    }
    std::filesystem::path root_;
};
