// What the translation tests share: a project root in a temporary folder
// with its translations folder, table files written into it, the module
// and guest RAM from their start-up state, and the switches unset.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "psx-runtime/core/memory_internal.h"
#include "psx-runtime/text_xlate/text_xlate.h"
#include "psx-runtime/text_xlate/text_xlate_internal.h"

namespace xlate_test {

namespace fs = std::filesystem;

inline std::string hex_of(const std::string& bytes) {
  static const char* kDigits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

class XlateTest : public testing::Test {
 protected:
  fs::path root = fs::temp_directory_path() / ("xlate_" + std::to_string(std::random_device{}()));
  fs::path tables = root / "translations";

  void SetUp() override {
    for (const char* name : {"PSX_LANG", "PSX_XLATE_CAPTURE", "PSX_XLATE_ALLOW_NUL", "PSX_XLATE_LE"}) unsetenv(name);
    fs::create_directories(tables);
    text_xlate_reset();
    memory_reset();
  }
  void TearDown() override {
    text_xlate_reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  void write(const std::string& name, const std::string& text) {
    std::ofstream(tables / name, std::ios::binary) << text;
  }
  // Loads the tables for lang; returns what the module printed.
  std::string init(const char* lang) {
    testing::internal::CaptureStderr();
    text_xlate_init(root.c_str(), lang);
    return testing::internal::GetCapturedStderr();
  }
  std::string json(const char* request = "stats") {
    char buf[65536];
    const int32_t n = text_xlate_debug_json(request, buf, sizeof buf);
    EXPECT_LT(n, (int32_t)sizeof buf);
    return buf;
  }
  static text_xlate::State& st() { return text_xlate::state(); }
  static uint8_t* ram() { return memory_get_ram_ptr(); }
  static void poke(uint32_t addr, const std::string& bytes) {
    for (size_t i = 0; i < bytes.size(); i++) ram()[(addr + i) & 0x1FFFFF] = (uint8_t)bytes[i];
  }
  static std::string peek(uint32_t addr, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; i++) out += (char)ram()[(addr + i) & 0x1FFFFF];
    return out;
  }
};

}  // namespace xlate_test
