// A launcher shot compared with its golden in tests/launcher/goldens: each
// channel within 2 on all but 0.1 % of the pixels. A failure copies the
// actual shot to build/tests/launcher/golden_failures; VOR_UPDATE_GOLDENS=1
// rewrites the golden instead.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "launcher/launcher_shell.h"

namespace vor_test {

inline void expect_matches_golden(const std::filesystem::path& shot, const std::string& name) {
  namespace fs = std::filesystem;
  const fs::path golden = fs::path(VOR_SOURCE_DIR) / "tests/launcher/goldens" / (name + ".png");
  const char* update = std::getenv("VOR_UPDATE_GOLDENS");
  if (update && std::string(update) == "1") {
    fs::create_directories(golden.parent_path());
    fs::copy_file(shot, golden, fs::copy_options::overwrite_existing);
    std::printf("golden rewritten: %s\n", golden.c_str());
    return;
  }
  int aw = 0, ah = 0, ew = 0, eh = 0;
  unsigned char* actual = launcher_image_load_rgba(shot.c_str(), &aw, &ah);
  unsigned char* expected = launcher_image_load_rgba(golden.c_str(), &ew, &eh);
  if (!actual || !expected || aw != ew || ah != eh) {
    ADD_FAILURE() << name << ": shot " << (actual ? "read" : "missing") << " " << aw << "x" << ah << ", golden "
                  << (expected ? "read" : "missing (VOR_UPDATE_GOLDENS=1 writes it)") << " " << ew << "x" << eh;
  } else {
    size_t off = 0;
    for (size_t i = 0; i < (size_t)aw * ah; i++) {
      int worst = 0;
      for (int c = 0; c < 3; c++) worst = std::max(worst, std::abs(actual[i * 4 + c] - expected[i * 4 + c]));
      off += worst > 2;
    }
    const size_t allowed = (size_t)aw * ah / 1000;
    if (off > allowed) {
      const fs::path fail = fs::path(VOR_BINARY_DIR) / "tests/launcher/golden_failures";
      fs::create_directories(fail);
      fs::copy_file(shot, fail / (name + ".actual.png"), fs::copy_options::overwrite_existing);
      ADD_FAILURE() << name << ": " << off << " pixels differ by more than 2 (allowed " << allowed << "); see "
                    << fail;
    }
  }
  launcher_image_free(actual);
  launcher_image_free(expected);
}

}  // namespace vor_test
