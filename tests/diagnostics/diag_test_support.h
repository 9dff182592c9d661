// Shared by the diagnostics tests: a temporary working folder per test (the
// diagnostics write into the current directory) and JSON file reading.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "gtest/gtest.h"

class TempCwd : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::string dir_;
  std::string old_;
};

std::string read_text(const std::string& path);
bool file_exists(const std::string& path);
// Parses a JSON file; fails the test (and returns null) when it does not parse.
nlohmann::json read_json(const std::string& path);
// Names in the current folder that start with prefix.
std::vector<std::string> files_with_prefix(const std::string& prefix);
