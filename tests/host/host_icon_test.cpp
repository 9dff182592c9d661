// The window icon's candidates under a base folder: assets/ beside it, the
// folder itself, then ../assets (a build tree), and nothing when none exists.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "host/host_video_internal.h"

namespace {

namespace fs = std::filesystem;
using namespace vor_host;

void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "png";
}

TEST(HostIcon, candidates_are_tried_in_order_under_the_base_folder) {
  const fs::path root = fs::temp_directory_path() / ("vor_icon_" + std::to_string(::getpid()));
  fs::remove_all(root);
  const fs::path exe_dir = root / "build" / "host";
  fs::create_directories(exe_dir);
  EXPECT_EQ(window_icon_path_under(exe_dir.string()), "") << "no candidate: the launcher gets an empty path";
  touch(root / "build" / "assets" / "tarvel.png");
  EXPECT_EQ(fs::path(window_icon_path_under(exe_dir.string())),
            exe_dir / ".." / "assets" / "tarvel.png");
  touch(exe_dir / "tarvel.png");
  EXPECT_EQ(fs::path(window_icon_path_under(exe_dir.string())), exe_dir / "tarvel.png");
  touch(exe_dir / "assets" / "tarvel.png");
  EXPECT_EQ(fs::path(window_icon_path_under(exe_dir.string())), exe_dir / "assets" / "tarvel.png");
  // A folder by that name is no icon.
  fs::remove(exe_dir / "assets" / "tarvel.png");
  fs::create_directories(exe_dir / "assets" / "tarvel.png");
  EXPECT_EQ(fs::path(window_icon_path_under(exe_dir.string())), exe_dir / "tarvel.png");
  fs::remove_all(root);
}

}  // namespace
