// Temporary working folders and JSON reading for the diagnostics tests.
#include "diag_test_support.h"

#include <dirent.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

// Gives a test its own fresh folder as the current directory and reads back the files left there.
// SetUp notes the old directory before moving into the new one, because TearDown goes back by that
// path before deleting the folder. The helpers open relative names, so during a test they look
// inside that folder.
void TempCwd::SetUp() {
  char cwd[PATH_MAX];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  old_ = cwd;
  char tmpl[] = "/tmp/vor_diag_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  dir_ = tmpl;
  ASSERT_EQ(chdir(dir_.c_str()), 0);
}

void TempCwd::TearDown() {
  ASSERT_EQ(chdir(old_.c_str()), 0);
  if (std::getenv("VOR_DIAG_KEEP")) {  // leaves the files for a look by hand
    std::fprintf(stderr, "kept %s\n", dir_.c_str());
    return;
  }
  std::string cmd = "rm -rf '" + dir_ + "'";
  (void)!std::system(cmd.c_str());
}

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool file_exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

nlohmann::json read_json(const std::string& path) {
  const std::string text = read_text(path);
  // With exceptions off, bad text yields a discarded value. A missing file reads as empty text and
  // fails the same way.
  auto j = nlohmann::json::parse(text, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << path << " does not parse:\n" << text.substr(0, 2000);
  return j;
}

std::vector<std::string> files_with_prefix(const std::string& prefix) {
  std::vector<std::string> out;
  if (DIR* d = opendir(".")) {
    // Names come in readdir's order, unsorted.
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name.rfind(prefix, 0) == 0) out.push_back(name);
    }
    closedir(d);
  }
  return out;
}
