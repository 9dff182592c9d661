// The project tree R of the setup end-to-end tests, below the build folder:
// the demo's game.toml, disc, BIOS and seeds as shipped beside the player
// (with the program itself when a test runs it there), the SDK as tarvel/
// (its entry logs its argv), the OpenBIOS backend translated into
// tarvel/generated at set-up, an empty generated/, and the build's player
// kit as the project build's export; and a toolchain pack for the local
// release server whose cmake, clang, ld.lld and python3 log their command
// lines and hand over to the build's own tools. Also the /proc look-ups the
// tests use to find the players the rebuild helper starts, and the wall
// clock the SDK's log is read against.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/host/release_server.h"
#include "tests/host/setup_fixture.h"
#include "tests/launcher/support/player_copy.h"

namespace setup_fixture {

constexpr const char* kPackArchive = "cmake-clang-v1-linux-x64.zip";
constexpr const char* kPlayerExe = "Varoth_Orvane_Recompiled";

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

inline bool contains(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// A wrapper that logs "<name> <args>" to log and runs the real tool.
inline void write_wrapper(const fs::path& path, const std::string& name, const fs::path& log, const std::string& tool) {
  write_script(path, "printf '%s\\n' \"" + name + " $*\" >> '" + log.string() + "'\nexec '" + tool + "' \"$@\"");
}

// Wall-clock nanoseconds, the clock of the SDK entry's log lines.
inline int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The first process whose pid `matches`, or 0.
template <typename Match>
int first_process(Match matches) {
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int pid = std::atoi(name.c_str());
    if (matches(pid)) return pid;
  }
  return 0;
}

// The process running program (by /proc/PID/exe), or 0.
inline int find_process(const fs::path& program) {
  return first_process([&](int pid) {
    std::error_code ec;
    const fs::path exe = fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe", ec);
    return !ec && exe == program;
  });
}

// A process's command line, its arguments joined by blanks.
inline std::string command_line(int pid) {
  std::string text = read_text(fs::path("/proc") / std::to_string(pid) / "cmdline");
  for (char& c : text)
    if (c == '\0') c = ' ';
  if (!text.empty()) text.pop_back();
  return text;
}

// The first process whose command line contains `what`, or 0.
inline int find_process_running(const std::string& what) {
  return first_process([&](int pid) { return contains(command_line(pid), what); });
}

struct SetupTreeTest : SetupTest {
  fs::path r, build_dir, pack_log, sdk_log;

  // R as the player ships it (with_program: the whole player folder, the
  // program included), plus the SDK and its translated BIOS.
  void make_tree(bool with_program = false) {
    r = root / "R";
    build_dir = r / "build-release";
    fs::create_directories(r);
    const fs::path player = VOR_PLAYER_FOLDER;
    if (with_program)
      vor_test::copy_player_folder(r);
    else
      for (const char* item : {"game.toml", ".gitignore", "DEMO.EXE", "disc", "bios", "demo_entries.txt"})
        fs::copy(player / item, r / item, fs::copy_options::recursive);
    fs::create_directories(r / "generated");
    fs::create_directories(r / "tarvel");
    fs::copy(fs::path(VOR_SDK_DIR) / "codegen", r / "tarvel/codegen", fs::copy_options::recursive);
    fs::copy(fs::path(VOR_SDK_DIR) / "tools", r / "tarvel/tools", fs::copy_options::recursive);
    fs::remove_all(r / "tarvel/codegen/__pycache__");
    // The SDK's entry, logging every command line before it runs.
    sdk_log = r / "tarvel/sdk_argv.log";
    write_text(r / "tarvel/tarvel_cli.py",
               "import os, sys, time\n"
               "with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), 'sdk_argv.log'), 'a') as f:\n"
               "    f.write('%d %s\\n' % (time.time_ns(), ' '.join(sys.argv[1:])))\n"
               "sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))\n"
               "from codegen.cli import main\n"
               "sys.exit(main())\n");
    ASSERT_EQ(run({VOR_PYTHON3, (r / "tarvel/tarvel_cli.py").string(), "translate", "--kind", "bios", "--input",
                   (r / "bios/openbios.bin").string(), "--prefix", "OpenBIOS", "--side", VOR_GUEST_BIOS_ENTRIES,
                   "--out-dir", (r / "tarvel/generated").string()}),
              0);
    fs::remove(sdk_log);
    ASSERT_TRUE(fs::exists(r / "tarvel/generated/OpenBIOS_dispatch.c"));
    // The project build's export of its player libraries.
    fs::create_directories(build_dir);
    fs::create_directory_symlink(VOR_PLAYER_KIT, build_dir / "player_kit");
  }

  // The pack's zip and digest under www/dl.
  void publish_pack() {
    pack_log = root / "pack.log";
    const fs::path tree = root / "pack";
    write_wrapper(tree / "bin/cmake", "cmake", pack_log, VOR_BUILD_CMAKE);
    write_wrapper(tree / "bin/clang", "clang", pack_log, VOR_BUILD_C_COMPILER);
    write_wrapper(tree / "bin/ld.lld", "ld.lld", pack_log, VOR_BUILD_LINKER);
    write_wrapper(tree / "python/bin/python3", "python3", pack_log, VOR_PYTHON3);
    write_text(tree / "ombrel-toolchain.json", "{\"version\": \"1.0.15\"}\n");
    const fs::path zip = root / "pack.zip";
    ASSERT_EQ(run({VOR_PYTHON3, VOR_MAKE_ZIP, zip.string(), "--tree", tree.string() + "=cmake-clang-v1-1.0.15"}), 0);
    fs::create_directories(root / "www/dl");
    fs::copy_file(zip, root / "www/dl" / kPackArchive);
    write_text(root / "www/dl" / (std::string(kPackArchive) + ".sha256"),
               sha256_hex(read_text(zip)) + "  " + kPackArchive + "\n");
  }

  // The environment both tests give the first process: the pack's server,
  // no update check, R as the project, two build jobs.
  void point_setup_at(const ReleaseServer& server) {
    setenv("OMBREL_TOOLCHAIN_DOWNLOAD_URL", server.url("/dl").c_str(), 1);
    setenv("OMBREL_TOOLCHAIN_SKIP_UPDATE", "1", 1);
    setenv("VAROTHORVANERECOMP_PROJECT_ROOT", r.c_str(), 1);
    setenv("TARVEL_BUILD_JOBS", "2", 1);
  }

  // The SDK's log after the whole flow: generate, then ensure-toolchain
  // (after `gone_ns`, when the first process's pid was gone), then rebuild
  // with exactly the plain flags; nothing else.
  void expect_sdk_calls(int64_t gone_ns) {
    const std::vector<std::string> sdk = lines_of(read_text(sdk_log));
    ASSERT_EQ(sdk.size(), 3u) << read_text(sdk_log);
    EXPECT_TRUE(contains(sdk[0], " generate --project-root " + r.string())) << sdk[0];
    const auto after = [](const std::string& line) { return line.substr(line.find(' ') + 1); };
    EXPECT_GT(std::strtoll(sdk[1].c_str(), nullptr, 10), gone_ns) << "the helper ran while the first process lived";
    EXPECT_EQ(after(sdk[1]), "ensure-toolchain --project-root " + r.string());
    EXPECT_EQ(after(sdk[2]), "rebuild --project-root " + r.string() + " --config " + (r / "game.toml").string() +
                                 " --build-dir " + build_dir.string() + " --target psx-runtime --exe-basename " +
                                 kPlayerExe + " --no-pgo --prune-after build-intermediates");
  }
};

}  // namespace setup_fixture
