// Shared fixture of the setup host tests: a private folder under the build
// tree (never TMPDIR), the environment the setup host reads pointed into it
// (or cleared), PATH and the working folder restored afterwards, and small
// writers for files, executable stand-in scripts and stand-in toolchain packs.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "host/setup_host.h"

namespace setup_fixture {

namespace fs = std::filesystem;

// Every variable the setup host reads, cleared before each test.
inline const char* const kSetupVariables[] = {
    "HOME", "XDG_DATA_HOME", "LOCALAPPDATA", "OMBREL_TOOLCHAIN_CACHE", "OMBREL_DATA_HOME", "OMBREL_PYTHON", "PYTHON",
    "OMBREL_TOOLCHAIN_DIR", "TARVEL_TOOLCHAIN_DIR", "TOOLCHAIN_DIR", "WEK_TOOLCHAIN_DIR",
    "OMBREL_TOOLCHAIN_MIN_VERSION", "CMAKE", "CMAKE_PREFIX_PATH", "ZLIB_ROOT", "TARVEL_PROJECT_ROOT",
    "TARVEL_BUILD_DIR", "TARVEL_FORCE_SETUP", "VAROTHORVANERECOMP_PROJECT_ROOT", "VAROTHORVANERECOMP_BUILD_DIR",
    "VAROTHORVANERECOMP_FORCE_SETUP", "TMPDIR", "OMBREL_TOOLCHAIN_DOWNLOAD_URL", "OMBREL_TOOLCHAIN_RELEASE_API",
    "OMBREL_TOOLCHAIN_RELEASE_PAGE", "OMBREL_TOOLCHAIN_ARCHIVE", "OMBREL_TOOLCHAIN_SKIP_UPDATE"};

struct SetupTest : testing::Test {
  void SetUp() override {
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    root = fs::path(VOR_SETUP_FIXTURES) / (std::string(info->test_suite_name()) + "." + info->name());
    fs::remove_all(root);
    fs::create_directories(root / "home");
    fs::create_directories(root / "tmp");
    const char* path = std::getenv("PATH");
    saved_path = path ? path : "";
    saved_cwd = fs::current_path();
    for (const char* v : kSetupVariables) unsetenv(v);
    setenv("HOME", (root / "home").c_str(), 1);
    setenv("XDG_DATA_HOME", (root / "home/.local/share").c_str(), 1);
    setenv("TMPDIR", (root / "tmp").c_str(), 1);
    vor_setup::setup_host_reset();
  }
  void TearDown() override {
    fs::current_path(saved_cwd);
    setenv("PATH", saved_path.c_str(), 1);
    for (const char* v : kSetupVariables) unsetenv(v);
    vor_setup::setup_host_reset();
  }

  fs::path root;
  std::string saved_path;
  fs::path saved_cwd;
};

inline std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

inline void write_script(const fs::path& p, const std::string& body) {
  write_text(p, "#!/bin/sh\n" + body + "\n");
  fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

// A stand-in toolchain pack: cmake answers --version, clang hands everything
// to the build's C compiler (so the probe really compiles and links), a
// linker file, and the description file with its version.
struct PackParts {
  bool cmake = true, clang = true, linker = true;
  int clang_exit = -1;  // >= 0: clang exits with it instead of compiling
  const char* version = "1.0.14";
};

inline void make_pack(const fs::path& pack, const PackParts& parts = {}) {
  const fs::path bin = pack / "bin";
  fs::create_directories(bin);
  // Every run leaves its program's name in bin/ran.log.
  if (parts.cmake) write_script(bin / "cmake", "echo cmake >> \"$(dirname \"$0\")/ran.log\"\nexit 0");
  if (parts.clang) {
    const std::string ran = "echo clang >> \"$(dirname \"$0\")/ran.log\"\n";
    write_script(bin / "clang", parts.clang_exit >= 0 ? ran + "exit " + std::to_string(parts.clang_exit)
                                                      : ran + "exec \"" VOR_BUILD_C_COMPILER "\" \"$@\"");
  }
  if (parts.linker) write_script(bin / "ld.lld", "exit 0");
  if (parts.version) write_text(pack / "ombrel-toolchain.json", std::string("{\"version\": \"") + parts.version + "\"}\n");
}

// Runs a program to its end; its exit code (-1 when it did not start).
inline int run(const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  int code = -1;
  return vor_setup::run_cmdline_wait(argv.data(), &code) ? code : -1;
}

}  // namespace setup_fixture
