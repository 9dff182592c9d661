// Dynamic libraries of the platform layer: the checked load of shared objects
// from outside the program (what is refused, that the file checked is the
// file loaded, the descriptor kept while its object stays loaded), and the
// walk of exported names. The objects are compiled here by tcc.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace {

namespace fs = std::filesystem;

class LibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    dir_ = fs::temp_directory_path() / ("library-test-" + std::to_string(random()) + std::to_string(random()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Compiles C source into <dir>/<name>.so, private to its owner.
  fs::path build(const std::string& name, const std::string& source) {
    const fs::path src = dir_ / (name + ".c"), so = dir_ / (name + ".so");
    std::ofstream(src) << source;
    const std::string out = so.string(), in = src.string();
    const char* argv[] = {"tcc", "-shared", "-o", out.c_str(), in.c_str(), nullptr};
    const mode_t old = umask(077);
    int exit_code = -1;
    char output[2048] = "";
    const int rc = plat_run_capture(argv, nullptr, 60000, &exit_code, output, sizeof output);
    umask(old);
    EXPECT_TRUE(rc == 1 && exit_code == 0) << output;
    return so;
  }

  fs::path dir_;
};

int which(PlatLibrary* lib) {
  auto fn = reinterpret_cast<int (*)(void)>(plat_library_symbol(lib, "which"));
  return fn ? fn() : -1;
}

TEST_F(LibraryTest, TrustedLoadRefusesFilesItCannotTrust) {
  const fs::path good = build("good", "int which(void) { return 1; }\n");
  const fs::path writable = dir_ / "writable.so", link = dir_ / "link.so", fifo = dir_ / "fifo.so";
  fs::copy_file(good, writable);
  chmod(writable.c_str(), 0722);
  fs::create_symlink(good, link);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    fs::path path;
    const char* reason;
  } cases[] = {
      {writable, "writable by group or others (mode 722)"},
      {link, "a symbolic link"},
      {fifo, "not a regular file"},
      {dir_, "not a regular file"},
      {dir_ / "missing.so", "No such file or directory"},
  };
  for (const auto& c : cases) {
    char err[256] = "";
    EXPECT_EQ(plat_library_open_trusted(c.path.c_str(), err, sizeof err), nullptr) << c.path;
    EXPECT_STREQ(err, c.reason) << c.path;
  }
  char err[256] = "";
  std::ofstream(dir_ / "text.so") << "not an object";
  chmod((dir_ / "text.so").c_str(), 0600);
  EXPECT_EQ(plat_library_open_trusted((dir_ / "text.so").c_str(), err, sizeof err), nullptr);
  EXPECT_NE(std::string(err).find("/proc/self/fd/"), std::string::npos) << err;  // the loader's own text

  PlatLibrary* lib = plat_library_open_trusted(good.c_str(), err, sizeof err);
  ASSERT_NE(lib, nullptr) << err;
  EXPECT_EQ(which(lib), 1);
  plat_library_close(lib);

  struct rlimit lim;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  EXPECT_EQ(lim.rlim_cur, lim.rlim_max);
}

// glibc knows a loaded object by every name it was loaded or met under; a
// descriptor closed while its object stays loaded would hand the next file
// the old object.
TEST_F(LibraryTest, EachObjectRunsItsOwnCodeWhileDescriptorsComeAndGo) {
  const fs::path a = build("a", "int which(void) { return 10; }\n");
  const fs::path b = build("b", "int which(void) { return 20; }\n");
  const fs::path c = build("c", "int which(void) { return 30; }\n");
  char err[256] = "";
  PlatLibrary* first = plat_library_open_trusted(a.c_str(), err, sizeof err);
  ASSERT_NE(first, nullptr) << err;
  PlatLibrary* again = plat_library_open_trusted(a.c_str(), err, sizeof err);  // meets the loaded object
  ASSERT_NE(again, nullptr) << err;
  EXPECT_EQ(which(again), 10);
  plat_library_close(again);  // the object stays loaded
  PlatLibrary* other = plat_library_open_trusted(b.c_str(), err, sizeof err);
  ASSERT_NE(other, nullptr) << err;
  EXPECT_EQ(which(other), 20);
  plat_library_close(other);  // unloaded: its descriptor may be reused
  PlatLibrary* third = plat_library_open_trusted(c.c_str(), err, sizeof err);
  ASSERT_NE(third, nullptr) << err;
  EXPECT_EQ(which(third), 30);
  EXPECT_EQ(which(first), 10);
  plat_library_close(third);
  plat_library_close(first);
}

TEST_F(LibraryTest, ExportsAreWalkedInByteOrder) {
  const fs::path so = build("names",
                            "#include <stdio.h>\n"
                            "static int hidden(void) { return 0; }\n"
                            "int func_B(void) { return hidden(); }\n"
                            "int func_A(void) { return 1; }\n"
                            "int alpha;\n"
                            "int Zeta(void) { FILE *f = fopen(\"/nonexistent\", \"r\"); return f != 0; }\n");
  char err[256] = "";
  for (const bool trusted : {true, false}) {
    PlatLibrary* lib = trusted ? plat_library_open_trusted(so.c_str(), err, sizeof err)
                               : plat_library_open(so.c_str(), err, sizeof err);
    ASSERT_NE(lib, nullptr) << err;
    std::vector<std::string> names;
    const int n = plat_library_each_export(
        lib, [](void* user, const char* name) { return static_cast<std::vector<std::string>*>(user)->push_back(name), 0; },
        &names);
    EXPECT_EQ(n, (int)names.size());
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    std::vector<std::string> ours;
    for (const std::string& name : names)
      if (name == "Zeta" || name == "alpha" || name == "func_A" || name == "func_B" || name == "hidden" ||
          name == "fopen")
        ours.push_back(name);
    EXPECT_EQ(ours, (std::vector<std::string>{"Zeta", "alpha", "func_A", "func_B"}));
    // A non-zero answer stops the walk.
    int seen = 0;
    EXPECT_EQ(plat_library_each_export(
                  lib, [](void* user, const char*) { return ++*static_cast<int*>(user) == 2 ? 1 : 0; }, &seen),
              2);
    plat_library_close(lib);
  }
  EXPECT_EQ(plat_library_each_export(nullptr, [](void*, const char*) { return 0; }, nullptr), -1);
}

}  // namespace
