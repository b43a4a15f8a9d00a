/*
 * Gives each test a new folder under /tmp and points TOVEL_DATA_DIR at it, so code that asks for
 * the data directory works there; path(), write() and read() then prepare and check files.
 */
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

// A fresh data directory per test, removed afterwards.
class TempDataDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tovel-test-XXXXXX";
    dir_ = mkdtemp(tmpl);
    setenv("TOVEL_DATA_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    // The error code overload keeps a failed removal from throwing out of TearDown.
    std::filesystem::remove_all(dir_, ec);
    unsetenv("TOVEL_DATA_DIR");
  }
  std::filesystem::path path(const std::string& name) const { return dir_ / name; }
  static void write(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  // A file that cannot be opened reads as an empty string.
  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::filesystem::path dir_;
};
