// The setup host's helpers: path composition and bounds, one-line files,
// the two child-program runners with tiny scripts, Python discovery with
// stand-in interpreters on a private PATH, and the portable toolchain
// (versions, cache bases, pack search, activation, health with stand-in
// packs whose clang really compiles and links the probe).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/setup_host.h"
#include "platform/platform.h"
#include "tests/host/setup_fixture.h"

namespace {

namespace fs = std::filesystem;
using setup_fixture::make_pack;
using setup_fixture::PackParts;
using setup_fixture::write_script;
using setup_fixture::read_text;
using setup_fixture::write_text;
using namespace vor_setup;

// Runs the setup helpers on real files, child processes and environment variables, mostly under
// the folder that the fixture offers as root. Tables pair inputs with expected answers, and one
// row's leftovers are cleared before the next where they could change the result. The helpers pass
// state through globals such as g_project_root, g_python and g_toolchain_bin and through the
// environment, so the tests set these before a call and read them after it. In the toolchain tests
// the order counts: a pack is made, a variable points at it, and activation publishes it before
// cmake or readiness is asked for.
std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// ---- Paths --------------------------------------------------------------------------

struct SetupPaths : setup_fixture::SetupTest {};

TEST_F(SetupPaths, join_and_parent_follow_the_separator_rules) {
  // A separator goes in only when the folder is non-empty and does not already end in one, so "/"
  // and "z" give "/z" and an empty folder gives the bare name.
  const struct {
    const char *dir, *name, *joined;
  } joins[] = {{"/x/y", "z", "/x/y/z"}, {"/x/y/", "z", "/x/y/z"}, {"", "z", "z"}, {"/", "z", "/z"}};
  for (const auto& c : joins) {
    char out[64];
    ASSERT_TRUE(join_path(out, sizeof out, c.dir, c.name)) << c.dir;
    EXPECT_STREQ(out, c.joined);
  }
  char small[6];
  EXPECT_FALSE(join_path(small, sizeof small, "/ab", "cd"));  // 6 characters do not fit in 6
  // A refused join leaves an empty string, not a cut path that a caller could open by mistake.
  EXPECT_STREQ(small, "");
  // "/a/cd" is five characters and fills the six bytes exactly with its terminator, so this and
  // the refused call above pin the bound from both sides.
  EXPECT_TRUE(join_path(small, sizeof small, "/a", "cd"));
  char empty[8];
  EXPECT_FALSE(join_path(empty, sizeof empty, "", ""));

  // Trailing separators go first, then the last name, then the separators before it: "/a/b//"
  // becomes "/a/b" and then "/a". A bare name answers "." and the root is its own parent.
  const struct {
    const char *path, *parent;
  } parents[] = {{"file", "."}, {"/a/b//", "/a"}, {"/a//b", "/a"}, {"///", "/"}, {"/a", "/"}, {"a/b", "a"}};
  for (const auto& c : parents) {
    char out[64];
    ASSERT_TRUE(parent_dir(c.path, out, sizeof out)) << c.path;
    EXPECT_STREQ(out, c.parent) << c.path;
  }
  char tiny[3];
  // The parent "/abc" needs five bytes with its terminator, so three must be refused; a shortened
  // "/a" would name a different folder.
  EXPECT_FALSE(parent_dir("/abc/d", tiny, sizeof tiny));
}

TEST_F(SetupPaths, under_dir_needs_a_separator_boundary_and_matching_case) {
  // A shared prefix is not enough: "/x/yz" starts with "/x/y", but the next character is no
  // separator. A folder counts as under itself. "/x/y/../q" is refused although its text starts
  // with "/x/y/", because it leads to "/x/q". An empty string on either side answers false.
  const struct {
    const char *path, *dir;
    bool under;
  } cases[] = {{"/x/yz", "/x/y", false}, {"/x/Y/z", "/x/y", false}, {"/x/y/z", "/x/y", true},
               {"/x/y", "/x/y", true},   {"/x/y/z", "/x/y/", true}, {"/x/y/../q", "/x/y", false},
               {"/x/y/z", "/", true},    {"", "/x", false},          {"/x", "", false}};
  for (const auto& c : cases) EXPECT_EQ(path_is_under_dir(c.path, c.dir), c.under) << c.path << " in " << c.dir;
}

TEST_F(SetupPaths, mkdir_makes_every_level_and_accepts_what_exists) {
  const fs::path deep = root / "a/b/c";
  EXPECT_TRUE(mkdir_p(deep.c_str()));
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_TRUE(mkdir_p(deep.c_str()));  // already there
  EXPECT_TRUE(mkdir_p("/"));
  // One name of 1400 characters is far beyond the 255 bytes that common filesystems allow, so the
  // call has to report failure and not claim that the folder exists.
  EXPECT_FALSE(mkdir_p(std::string(1400, 'a').c_str()));
  EXPECT_FALSE(mkdir_p(""));
}

TEST_F(SetupPaths, one_line_files_are_written_whole_and_read_without_blocking) {
  const fs::path exe = root / "build/game";
  fs::create_directories(root / "build");
  // Only the folder part of the program's path matters: build/game is never created, yet the file
  // lands beside it in build. The value is written raw, so the blank in it needs no quoting.
  write_sidecar_near_exe(exe.c_str(), "disc.cfg", "disc/a b.cue");
  EXPECT_EQ(read_text(root / "build/disc.cfg"), "disc/a b.cue\n");
  char line[64];
  ASSERT_TRUE(read_first_line((root / "build/disc.cfg").c_str(), line, sizeof line));
  EXPECT_STREQ(line, "disc/a b.cue");
  // An empty value means no setting, and the file from the write above is deleted instead of being
  // left with a blank line.
  write_sidecar_near_exe(exe.c_str(), "disc.cfg", "");
  EXPECT_FALSE(fs::exists(root / "build/disc.cfg"));

  // Only the end of the line is trimmed: the blank, tab and carriage return after the path go,
  // while the two leading blanks stay part of the value.
  write_text(root / "pointer", "  /some/bin \t\r\nsecond\n");
  ASSERT_TRUE(read_first_line((root / "pointer").c_str(), line, sizeof line));
  EXPECT_STREQ(line, "  /some/bin");

  // A FIFO at such a path answers at once: nothing read, and the write
  // replaces it instead of waiting for a reader.
  const fs::path fifo = root / "bios.cfg";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The clock covers both the read and the write. A plain open of a FIFO waits for the other end,
  // and no process here ever opens it, so a blocking open in either helper would hang the test.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(read_first_line(fifo.c_str(), line, sizeof line));
  write_line_file(fifo.c_str(), "/bios/scph1001.bin");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  EXPECT_TRUE(fs::is_regular_file(fifo));
  EXPECT_EQ(read_text(fifo), "/bios/scph1001.bin\n");
  // An empty value never removes a folder.
  fs::create_directories(root / "folder.cfg");
  // The folder is empty on purpose: on POSIX, C's remove() deletes an empty directory as well as a
  // file, so the helper has to tell the two apart before deleting.
  write_line_file((root / "folder.cfg").c_str(), "");
  EXPECT_TRUE(fs::is_directory(root / "folder.cfg"));
}

TEST_F(SetupPaths, absolutize_tries_the_name_then_the_root_then_the_build) {
  write_text(root / "proj/bios/a.bin", "a");
  write_text(root / "proj/build/b.bin", "b");
  write_text(root / "cwd/c.bin", "c");
  // The working directory belongs to the whole process and is the first place a relative name is
  // looked up. Each plain file exists in one place only, so the answer shows which candidate
  // matched: b.bin is in neither cwd nor proj and is found beside the program.
  fs::current_path(root / "cwd");
  copy_text(g_project_root, sizeof g_project_root, (root / "proj").c_str());
  copy_text(g_exe_path, sizeof g_exe_path, (root / "proj/build/game").c_str());
  const struct {
    const char* name;
    fs::path expect;
  } cases[] = {{"c.bin", root / "cwd/c.bin"},
               {"bios/a.bin", root / "proj/bios/a.bin"},
               {"b.bin", root / "proj/build/b.bin"},
               {"./../cwd/c.bin", root / "cwd/c.bin"},
               {"missing.bin", ""},
               {"", ""}};
  // An empty expected path stands for two things at once: the call returns false, and the output
  // is emptied. The "./../cwd/c.bin" row also shows that dot segments are resolved in the answer.
  for (const auto& c : cases) {
    char out[kPathCap];
    EXPECT_EQ(absolutize_existing_file(out, sizeof out, c.name), !c.expect.empty()) << c.name;
    EXPECT_EQ(std::string(out), c.expect.string()) << c.name;
  }
  char out[kPathCap];
  // Gluing this name onto the build folder would find proj/build/b.bin, so a false answer shows
  // that a leading separator stops the search.
  EXPECT_FALSE(absolutize_existing_file(out, sizeof out, "/b.bin"));  // absolute: no other candidates
}

TEST_F(SetupPaths, trees_keep_links_and_modes_and_removal_never_follows_links) {
  write_text(root / "outside/keep.txt", "keep");
  write_script(root / "src/bin/tool", "exit 0");
  // The link leads out of the tree to a folder with a file in it. Following it would turn the link
  // into a real folder when copying, and would delete keep.txt when removing.
  fs::create_directory_symlink(root / "outside", root / "src/link");
  ASSERT_TRUE(copy_tree((root / "src").c_str(), (root / "copy").c_str(), false));
  EXPECT_TRUE(fs::is_symlink(root / "copy/link"));
  EXPECT_NE(fs::status(root / "copy/bin/tool").permissions() & fs::perms::owner_exec, fs::perms::none);
  remove_tree((root / "copy").c_str());
  EXPECT_FALSE(fs::exists(root / "copy"));
  EXPECT_TRUE(fs::exists(root / "outside/keep.txt"));

  // With true as the last argument the source is gone afterwards, so this is a move; the earlier
  // call passed false and left src in place for this one.
  ASSERT_TRUE(copy_tree((root / "src").c_str(), (root / "moved").c_str(), true));
  EXPECT_FALSE(fs::exists(root / "src"));
  EXPECT_TRUE(fs::exists(root / "moved/bin/tool"));

  ASSERT_TRUE(make_dir_link((root / "junction").c_str(), (root / "moved").c_str()));
  EXPECT_TRUE(fs::is_symlink(root / "junction"));
  // Here the link itself is the argument, not an entry inside a tree. It has to be unlinked
  // without being entered, or the tool in moved would be lost.
  remove_tree((root / "junction").c_str());
  EXPECT_TRUE(fs::exists(root / "moved/bin/tool"));
  // POSIX symlink() accepts a target that does not exist, so refusing a dangling link takes a
  // check of the target before the link is made.
  EXPECT_FALSE(make_dir_link((root / "j2").c_str(), (root / "nothing").c_str()));
}

// ---- Child programs ----------------------------------------------------------------

struct SetupRunners : setup_fixture::SetupTest {};

TEST_F(SetupRunners, first_line_capture) {
  // Success means a non-empty first line. A blank first line fails even though text follows it, a
  // last line without a newline still counts, a carriage return before the newline is dropped, and
  // stderr is not mixed into the answer.
  const struct {
    const char* body;
    bool ok;
    const char* line;
  } cases[] = {
      {"printf 'a\\r\\nb\\n'", true, "a"},
      {"exit 0", false, ""},
      {"printf 'no newline at the end'", true, "no newline at the end"},
      {"echo to-stderr >&2; echo out", true, "out"},
      {"printf '\\n'; echo later", false, ""},
  };
  for (const auto& c : cases) {
    write_script(root / "probe", c.body);
    const std::string probe = (root / "probe").string();
    const char* argv[] = {probe.c_str(), nullptr};
    char out[kPathCap];
    EXPECT_EQ(capture_cmd_first_line(argv, out, sizeof out), c.ok) << c.body;
    EXPECT_STREQ(out, c.line) << c.body;
  }
  // A long line keeps its first kPathCap - 1 characters.
  write_script(root / "probe", "head -c 5000 /dev/zero | tr '\\0' x; echo");
  const std::string probe = (root / "probe").string();
  const char* argv[] = {probe.c_str(), nullptr};
  char out[kPathCap];
  ASSERT_TRUE(capture_cmd_first_line(argv, out, sizeof out));
  // The script prints 5000 characters, so this holds only while kPathCap is at most 5001; a larger
  // cap would need a longer line. Cutting the line is not a failure, as the call still returns
  // true.
  EXPECT_EQ(std::strlen(out), kPathCap - 1);
  const char* missing[] = {"/nonexistent/program", nullptr};
  EXPECT_FALSE(capture_cmd_first_line(missing, out, sizeof out));
}

TEST_F(SetupRunners, a_probe_that_never_ends_is_killed_by_its_bound) {
  // Both scripts record their process id first. The first then becomes sleep through exec, which
  // keeps that id, and prints nothing. The second prints a line and stays alive as a shell waiting
  // for sleep.
  for (const char* body : {"echo $$ > \"$0.pid\"; exec sleep 1000", "echo $$ > \"$0.pid\"; echo first; sleep 1000"}) {
    write_script(root / "hang", body);
    // Without this, the id read below could come from the previous script if the new one never got
    // as far as writing its own.
    fs::remove(root / "hang.pid");
    const std::string hang = (root / "hang").string();
    const char* argv[] = {hang.c_str(), nullptr};
    char out[kPathCap];
    const auto t0 = std::chrono::steady_clock::now();
    const bool ok = capture_cmd_first_line(argv, out, sizeof out);
    const auto took = std::chrono::steady_clock::now() - t0;
    // Only the second script contains "first", and its line must survive the kill: running out of
    // time after a line has arrived still counts as success.
    EXPECT_EQ(ok, std::strstr(body, "first") != nullptr);
    // The lower limit applies to both scripts, so the runner keeps waiting for the program to end
    // even once it has its line. The two rounds together take at least 15 seconds.
    EXPECT_GE(took, std::chrono::milliseconds(7500));
    EXPECT_LT(took, std::chrono::milliseconds(9500));
    const std::string pid = read_text(root / "hang.pid");
    ASSERT_FALSE(pid.empty());
    // Linux keeps /proc/<id> for a killed child until its parent has waited for it, so the runner
    // must both kill and reap the process. The id file ends in a newline, which is cut off before
    // the lookup.
    EXPECT_FALSE(fs::exists("/proc/" + pid.substr(0, pid.find('\n')))) << "the probe still runs";
  }
}

TEST_F(SetupRunners, arguments_arrive_unchanged_and_exit_codes_come_back) {
  write_script(root / "echo_args", "for a in \"$@\"; do printf '[%s]' \"$a\"; done; echo");
  const std::string prog = (root / "echo_args").string();
  // Each argument would change if a shell or a joined command line came between: the blank would
  // split, $HOME and `id` would expand, the semicolon would end the command and the empty one
  // would vanish. The brackets in the output make the last visible as [].
  const char* argv[] = {prog.c_str(), "two words", "\"quoted\"", "$HOME", "`id`", "a;b", "", nullptr};
  char out[kPathCap];
  ASSERT_TRUE(capture_cmd_first_line(argv, out, sizeof out));
  EXPECT_STREQ(out, "[two words][\"quoted\"][$HOME][`id`][a;b][]");

  write_script(root / "exit7", "exit 7");
  const std::string exit7 = (root / "exit7").string();
  const char* run[] = {exit7.c_str(), nullptr};
  int code = 0;
  // The return value says whether the program could be run, not whether it succeeded: exit code 7
  // still gives true and arrives through the second argument, while a missing program gives false.
  ASSERT_TRUE(run_cmdline_wait(run, &code));
  EXPECT_EQ(code, 7);
  const char* missing[] = {"/nonexistent/program", nullptr};
  EXPECT_FALSE(run_cmdline_wait(missing, &code));
}

TEST_F(SetupRunners, the_path_probe_finds_executable_files_only) {
  write_script(root / "p1/tool", "exit 0");
  write_text(root / "p2/plain", "not executable");
  fs::create_directories(root / "p2/dir");
  // p2 comes first but has no tool, so the search must move on to p1. The plain file and the
  // folder both sit in p2 to be rejected; a folder normally has its execute bits set, so a
  // permission test alone would accept it.
  setenv("PATH", ((root / "p2").string() + ":" + (root / "p1").string()).c_str(), 1);
  char found[kPathCap];
  ASSERT_TRUE(search_path_probe("tool", found, sizeof found));
  EXPECT_EQ(std::string(found), (root / "p1/tool").string());
  // The output buffer may be left out when only the yes or no is wanted.
  EXPECT_FALSE(search_path_probe("plain"));
  EXPECT_FALSE(search_path_probe("dir"));
  EXPECT_FALSE(search_path_probe("absent"));
}

// ---- Python ----------------------------------------------------------------------------

struct SetupPython : setup_fixture::SetupTest {
  void SetUp() override {
    SetupTest::SetUp();
    fs::create_directories(root / "path");
    setenv("PATH", (root / "path").c_str(), 1);  // only the stand-ins
  }
};

TEST_F(SetupPython, the_store_test_and_the_pack_folder_rules) {
  // Either folder name, WindowsApps or the PythonSoftwareFoundation package, marks a Store path. A
  // null path is allowed and answers false, like an empty one.
  const struct {
    const char* path;
    bool store;
  } paths[] = {{"/u/AppData/Local/Microsoft/WindowsApps/python.exe", true},
               {"/x/PythonSoftwareFoundation.Python.3.11/python", true},
               {"/usr/bin/python3", false},
               {"", false},
               {nullptr, false}};
  for (const auto& c : paths) EXPECT_EQ(python_path_is_store(c.path), c.store) << (c.path ? c.path : "null");

  // Only bin/python3 in a pack's python folder.
  write_script(root / "pack/python/bin/python3", "exit 0");
  char out[kToolCap];
  ASSERT_TRUE(python_exe_under_py_root((root / "pack/python").c_str(), out, sizeof out));
  EXPECT_EQ(std::string(out), (root / "pack/python/bin/python3").string());
  // Below a Store package path the top-level names are refused, bin/ is not.
  const fs::path store = root / "PythonSoftwareFoundation.Python.3/python";
  write_script(store / "python", "exit 0");
  write_script(store / "python3", "exit 0");
  write_script(store / "bin/python", "exit 0");
  // No bin/python3 exists in this folder, so the answer also shows that bin/python is accepted in
  // its place.
  ASSERT_TRUE(python_exe_under_py_root(store.c_str(), out, sizeof out));
  EXPECT_EQ(std::string(out), (store / "bin/python").string());
  EXPECT_FALSE(python_exe_under_py_root((root / "none").c_str(), out, sizeof out));
}

TEST_F(SetupPython, discovery_order) {
  const fs::path real = root / "real/bin/python3";
  write_script(real, "exit 0");
  write_script(root / "store/WindowsApps/python.exe", "exit 0");
  // A path that py or python prints is used only if it exists and is no Store path. In the fourth
  // row py prints a Store path, so python is asked and its answer is taken. When py prints a
  // missing path and nothing else is there, the bare name "py" is the answer.
  const struct {
    const char* name;
    const char* ombrel_python;  // relative to root
    const char* py_prints;      // null: no py launcher
    const char* python_prints;  // null: no python
    bool python3_on_path;
    bool ok;
    std::string expect;
  } cases[] = {
      {"ombrel python wins", "real/bin/python3", nullptr, nullptr, true, true, real.string()},
      {"store path ignored", "store/WindowsApps/python.exe", nullptr, nullptr, true, true, "python3"},
      {"folder ignored", "real/bin", nullptr, nullptr, true, true, "python3"},
      {"py printing a store path is skipped", nullptr, "/u/WindowsApps/python.exe", real.c_str(), false, true,
       real.string()},
      {"py printing a missing path is skipped", nullptr, "/no/such/python", nullptr, false, true, "py"},
      {"only python3", nullptr, nullptr, nullptr, true, true, "python3"},
      {"none", nullptr, nullptr, nullptr, false, false, "kept"},
  };
  for (const auto& c : cases) {
    fs::remove_all(root / "path");
    fs::create_directories(root / "path");
    unsetenv("OMBREL_PYTHON");
    if (c.ombrel_python) setenv("OMBREL_PYTHON", (root / c.ombrel_python).c_str(), 1);
    if (c.py_prints) write_script(root / "path/py", std::string("echo '") + c.py_prints + "'");
    if (c.python_prints) write_script(root / "path/python", std::string("echo '") + c.python_prints + "'");
    if (c.python3_on_path) write_script(root / "path/python3", "exit 0");
    // The marker shows that a failed search leaves g_python alone: the last row finds nothing and
    // must still read "kept".
    copy_text(g_python, sizeof g_python, "kept");
    EXPECT_EQ(find_python(), c.ok) << c.name;
    EXPECT_EQ(std::string(g_python), c.expect) << c.name;
  }
}

TEST_F(SetupPython, the_packs_own_interpreter) {
  make_pack(root / "pack");
  write_script(root / "pack/python/bin/python3", "exit 0");
  // This python3 is a rival on PATH: the bare name "python3" would be the answer if the pack's
  // interpreter were not tried before it.
  write_script(root / "path/python3", "exit 0");
  setenv("OMBREL_TOOLCHAIN_DIR", (root / "pack").c_str(), 1);
  ASSERT_TRUE(find_python());
  EXPECT_EQ(std::string(g_python), (root / "pack/python/bin/python3").string());
}

// ---- Toolchain ----------------------------------------------------------------------------

struct SetupToolchain : setup_fixture::SetupTest {};

TEST_F(SetupToolchain, versions_and_the_minimum) {
  const struct {
    const char *a, *b;
    int order;
  } compares[] = {{"1.0.14", "1.0.14", 0}, {"1.0", "1.0.14", -1},   {"1.0.14.0", "1.0.14", 1}, {"v1.2.0", "1.2", 1},
                  {"1.1.9", "1.2", -1},    {"V2", "1.99", 1},       {"1.10", "1.9", 1},        {"1.0-rc1", "1.0", 0},
                  {"1..2", "1", 0},        {"version", "0", -1},    {"", "", 0}};
  for (const auto& c : compares) {
    const int r = compare_versions(c.a, c.b);
    // Only the sign of the result is part of the contract, so any negative number becomes -1 and
    // any positive one 1 before comparing.
    EXPECT_EQ((r > 0) - (r < 0), c.order) << c.a << " vs " << c.b;
  }

  // With the variable unset a default applies, which 1.0.14 meets and 1.0 does not. "OFF", "0" and
  // "None" switch the check off, and then even a pack without a description file passes; with the
  // check on, a missing or empty version fails.
  const struct {
    const char* pack_version;  // null: no description file
    const char* minimum;       // null: unset
    bool meets;
  } minimums[] = {{"1.0.14", nullptr, true}, {"1.0", nullptr, false},  {"1.0.14.0", nullptr, true},
                  {nullptr, nullptr, false}, {nullptr, "OFF", true},   {nullptr, "0", true},
                  {nullptr, "None", true},   {"1.1.9", "1.2", false},  {"v1.2.0", "1.2", true},
                  {"", nullptr, false}};
  for (const auto& c : minimums) {
    const fs::path pack = root / "pack";
    fs::remove_all(pack);
    PackParts parts;
    parts.version = c.pack_version;
    make_pack(pack, parts);
    if (c.minimum)
      setenv("OMBREL_TOOLCHAIN_MIN_VERSION", c.minimum, 1);
    else
      unsetenv("OMBREL_TOOLCHAIN_MIN_VERSION");
    EXPECT_EQ(pack_meets_min_version(pack.c_str()), c.meets)
        << (c.pack_version ? c.pack_version : "none") << " / " << (c.minimum ? c.minimum : "default");
  }
}

TEST_F(SetupToolchain, cache_bases_in_order_without_duplicates) {
  const std::string home = (root / "home").string();
  // The value is spelled exactly like the tarvel folder that the data home would yield later, so
  // that the later one is dropped and the count stays at three.
  setenv("OMBREL_TOOLCHAIN_CACHE", (home + "/.local/share/tarvel/toolchains/cmake-clang-v1").c_str(), 1);
  setenv("OMBREL_DATA_HOME", (root / "data").c_str(), 1);
  char bases[kMaxCacheBases][kToolCap];
  const int n = collect_toolchain_cache_bases(bases);
  const std::vector<std::string> expect = {
      home + "/.local/share/tarvel/toolchains/cmake-clang-v1",  // the cache variable, as it is
      (root / "data/toolchains/cmake-clang-v1").string(),
      home + "/.local/share/ombrel/toolchains/cmake-clang-v1",  // XDG_DATA_HOME; its tarvel one is a duplicate
  };
  ASSERT_EQ(n, (int)expect.size());
  for (int i = 0; i < n; i++) EXPECT_EQ(bases[i], expect[i]) << i;
  // The preferred base is the first holding "ombrel".
  char latest[kToolCap];
  // The third base is preferred although it comes last, because the first two do not contain
  // "ombrel". This relies on the path of the test root not containing that word either.
  ASSERT_TRUE(shared_toolchain_latest_dir(latest, sizeof latest));
  EXPECT_EQ(std::string(latest), expect[2] + "/latest");

  for (const char* v : setup_fixture::kSetupVariables) unsetenv(v);
  EXPECT_EQ(collect_toolchain_cache_bases(bases), 0);
  EXPECT_FALSE(shared_toolchain_latest_dir(latest, sizeof latest));
  setenv("OMBREL_TOOLCHAIN_CACHE", (root / "plain").c_str(), 1);
  ASSERT_TRUE(shared_toolchain_latest_dir(latest, sizeof latest));  // no "ombrel": the first
  EXPECT_EQ(std::string(latest), (root / "plain/latest").string());
}

TEST_F(SetupToolchain, the_pack_search_takes_the_first_place_that_holds_a_pack) {
  const fs::path cache = root / "home/.local/share/ombrel/toolchains/cmake-clang-v1";
  copy_text(g_project_root, sizeof g_project_root, (root / "proj").c_str());
  // Every place, from the last to the first; each row removes the winner.
  const struct {
    const char* name;
    fs::path pack;  // the pack root made for the row
    fs::path bin;   // what the search answers
  } places[] = {
      {"generator's bin", root / "cli", root / "cli/bin"},
      {"OMBREL_TOOLCHAIN_DIR", root / "v1", root / "v1/bin"},
      {"TARVEL_TOOLCHAIN_DIR", root / "v2/sub", root / "v2/sub/bin"},
      {"TOOLCHAIN_DIR", root / "v3", root / "v3/bin"},
      {"WEK_TOOLCHAIN_DIR", root / "v4", root / "v4/bin"},
      {"pointer file", root / "pointed", root / "pointed/bin"},
      {"project toolchain", root / "proj/toolchain", root / "proj/toolchain/bin"},
      {"latest", cache / "latest", cache / "latest/bin"},
      {"offline", cache / "offline", cache / "offline/bin"},
      {"base", cache / "1.0.14", cache / "1.0.14/bin"},
  };
  // All the packs exist before the first search, so each answer is decided by the order of the
  // places and not by what happens to be there.
  for (const auto& p : places) make_pack(p.pack);
  copy_text(g_cli_toolchain_bin, sizeof g_cli_toolchain_bin, (root / "cli/bin").c_str());
  setenv("OMBREL_TOOLCHAIN_DIR", (root / "v1").c_str(), 1);
  // The pack lies one level deeper, in v2/sub, so the variable may also name a folder that wraps
  // the pack.
  setenv("TARVEL_TOOLCHAIN_DIR", (root / "v2").c_str(), 1);  // pack/sub/bin
  setenv("TOOLCHAIN_DIR", (root / "v3").c_str(), 1);
  setenv("WEK_TOOLCHAIN_DIR", (root / "v4").c_str(), 1);
  // The pointer holds a bin folder, not a pack root, and its trailing blank and carriage return
  // must be trimmed. It sits inside proj/toolchain, which is itself a later place in the list.
  write_text(root / "proj/toolchain/.tarvel-bin", (root / "pointed/bin").string() + " \r\n");
  for (const auto& p : places) {
    char bin[kToolCap];
    ASSERT_TRUE(resolve_toolchain_bin(bin, sizeof bin)) << p.name;
    EXPECT_EQ(std::string(bin), p.bin.string()) << p.name;
    // Losing cmake alone is enough for a place to stop counting as a pack. The variables and the
    // pointer file stay set, so a stale one must let the search go on instead of ending it.
    fs::remove_all(p.bin / "cmake");
  }
  char bin[kToolCap];
  EXPECT_FALSE(resolve_toolchain_bin(bin, sizeof bin));

  char pack[kToolCap];
  make_pack(root / "wrapped/inner");
  ASSERT_TRUE(unwrap_toolchain_pack_root((root / "wrapped").c_str(), pack, sizeof pack));
  EXPECT_EQ(std::string(pack), (root / "wrapped/inner").string());
  // A folder whose name starts with a dot is not taken as the wrapped pack, even though the same
  // contents in "inner" were accepted above.
  make_pack(root / "hidden/.staging-host");
  EXPECT_FALSE(unwrap_toolchain_pack_root((root / "hidden").c_str(), pack, sizeof pack));
}

TEST_F(SetupToolchain, latest_leaf) {
  // Trailing separators and one final bin are dropped, then the last name must be exactly
  // "latest": "/c/latest/x/bin" leaves x and fails.
  const struct {
    const char* path;
    bool leaf;
  } cases[] = {{"/c/latest/bin", true}, {"/c/latest/", true},  {"/c/latest", true},   {"/c/latest2", false},
               {"/c/latest/bin/", true}, {"/c/bin", false},    {"latest", true},      {"/c/latest/x/bin", false},
               {"/c/xlatest/bin", false}, {"", false}};
  for (const auto& c : cases) EXPECT_EQ(path_is_toolchain_latest_leaf(c.path), c.leaf) << c.path;
}

TEST_F(SetupToolchain, activation_prepends_and_announces_the_pack) {
  const fs::path pack = root / "pack";
  make_pack(pack);
  write_script(pack / "python/bin/python3", "exit 0");
  setenv("OMBREL_TOOLCHAIN_DIR", pack.c_str(), 1);
  setenv("PATH", "/usr/bin:/bin", 1);
  setenv("CMAKE_PREFIX_PATH", "/opt/other", 1);
  const std::string bin = (pack / "bin").string(), py = (pack / "python/bin").string();

  activate_toolchain_path();
  EXPECT_EQ(std::string(g_toolchain_bin), bin);
  // The pack's Python folder goes in front of its bin, and both go before what PATH held, so the
  // pack's tools win over the system's.
  EXPECT_EQ(env_or_empty("PATH"), py + ":" + bin + ":/usr/bin:/bin");
  EXPECT_EQ(env_or_empty("OMBREL_PYTHON"), (pack / "python/bin/python3").string());
  EXPECT_EQ(env_or_empty("OMBREL_TOOLCHAIN_DIR"), pack.string());
  EXPECT_EQ(env_or_empty("ZLIB_ROOT"), pack.string());
  EXPECT_EQ(env_or_empty("CMAKE_PREFIX_PATH"), pack.string() + ":/opt/other");

  activate_toolchain_path();
  // A second activation puts the two folders in front of PATH once more, while CMAKE_PREFIX_PATH,
  // which already starts with the pack, does not grow.
  EXPECT_EQ(env_or_empty("PATH"), py + ":" + bin + ":" + py + ":" + bin + ":/usr/bin:/bin");
  EXPECT_EQ(env_or_empty("CMAKE_PREFIX_PATH"), pack.string() + ":/opt/other");

  ASSERT_TRUE(find_cmake());
  EXPECT_EQ(std::string(g_cmake), bin + "/cmake");

  // Nothing found: nothing else changes.
  unsetenv("OMBREL_TOOLCHAIN_DIR");
  unsetenv("CMAKE_PREFIX_PATH");
  setenv("PATH", "/usr/bin:/bin", 1);
  activate_toolchain_path();
  // g_toolchain_bin still held the pack from the calls above, so the empty string shows that a
  // search without a result clears it.
  EXPECT_STREQ(g_toolchain_bin, "");
  EXPECT_EQ(env_or_empty("PATH"), "/usr/bin:/bin");
  EXPECT_EQ(env_or_empty("CMAKE_PREFIX_PATH"), "");
}

TEST_F(SetupToolchain, health_runs_the_tools_and_links_a_probe) {
  // The first three values in parts leave out cmake, clang or the linker when false, and the
  // fourth makes clang fail. A missing tool is noticed before anything runs, hence the empty logs;
  // a failing clang ends the check after its first run, so the second never happens.
  const struct {
    const char* name;
    PackParts parts;
    bool healthy;
    const char* ran;  // the programs run, in order
  } cases[] = {
      {"good", {}, true, "cmake\nclang\nclang\n"},
      {"clang fails", {true, true, true, 1}, false, "cmake\nclang\n"},
      {"no linker", {true, true, false}, false, ""},
      {"no cmake", {false, true, true}, false, ""},
      {"no clang", {true, false, true}, false, ""},
  };
  for (const auto& c : cases) {
    const fs::path pack = root / "pack";
    fs::remove_all(pack);
    make_pack(pack, c.parts);
    // The listing is taken before the check so that a file removed from the pack would show up
    // afterwards; new files such as ran.log are not objected to.
    std::vector<fs::path> before;
    for (const auto& e : fs::recursive_directory_iterator(pack)) before.push_back(e.path());
    EXPECT_EQ(toolchain_bin_is_healthy((pack / "bin").c_str()), c.healthy) << c.name;
    EXPECT_EQ(read_text(pack / "bin/ran.log"), c.ran) << c.name;
    for (const auto& p : before) EXPECT_TRUE(fs::exists(p)) << c.name << ": " << p;
    EXPECT_TRUE(fs::is_empty(root / "tmp")) << c.name << ": the probe folder is left behind";
  }

  // Ready: cmake found and run, the pack new enough, the bin healthy.
  const fs::path pack = root / "ready";
  make_pack(pack);
  setenv("OMBREL_TOOLCHAIN_DIR", pack.c_str(), 1);
  activate_toolchain_path();
  EXPECT_TRUE(host_portable_cmake_ready());
  // Only the version information goes; cmake and the bin folder are untouched. The answer turns
  // false because a pack without a version does not meet the default minimum.
  fs::remove(pack / "ombrel-toolchain.json");
  EXPECT_FALSE(host_portable_cmake_ready());
}

TEST_F(SetupToolchain, installing_a_pack_makes_it_active_and_writes_the_pointer) {
  const fs::path proj = root / "proj";
  fs::create_directories(proj);
  copy_text(g_project_root, sizeof g_project_root, proj.c_str());
  make_pack(root / "unpacked/cmake-clang-1.0.14");
  // The folder passed in only wraps the pack, and what gets recorded is the inner one. The call
  // also creates proj/toolchain for the pointer file, since the test made only proj.
  ASSERT_TRUE(activate_installed_pack_root((root / "unpacked").c_str()));
  const std::string bin = (root / "unpacked/cmake-clang-1.0.14/bin").string();
  EXPECT_EQ(std::string(g_cli_toolchain_bin), bin);
  EXPECT_EQ(read_text(proj / "toolchain/.tarvel-bin"), bin + "\n");
  EXPECT_EQ(env_or_empty("TARVEL_TOOLCHAIN_DIR"), (root / "unpacked/cmake-clang-1.0.14").string());
  EXPECT_EQ(std::string(g_toolchain_bin), bin);

  // A link to the pack; an existing pack at the link is kept as it is.
  const fs::path link = root / "cache/latest";
  ASSERT_TRUE(junction_dir(link.c_str(), (root / "unpacked/cmake-clang-1.0.14").c_str()));
  EXPECT_TRUE(fs::is_symlink(link));
  make_pack(root / "other");
  // True means that a pack can be reached at the link, not that the link leads to the folder just
  // passed: it still points at the first pack.
  ASSERT_TRUE(junction_dir(link.c_str(), (root / "other").c_str()));
  EXPECT_EQ(fs::read_symlink(link), root / "unpacked/cmake-clang-1.0.14");
  EXPECT_FALSE(junction_dir((root / "cache/x").c_str(), (root / "absent").c_str()));
}

}  // namespace
