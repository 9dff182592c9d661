// The toolchain callbacks against stand-in packs and a local release server
// (release_server.py on 127.0.0.1): the ensure job downloading, checking the
// digest and installing into the shared cache; the refusals that leave
// nothing behind; installing from zips and pruning older packs; the
// readiness check's repairs; and the update check.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "host/setup_host.h"
#include "platform/platform.h"
#include "psx-runtime/cdrom/cdrom.h"
#include "tests/host/release_server.h"
#include "tests/host/setup_fixture.h"

namespace {

namespace fs = std::filesystem;
using setup_fixture::make_pack;
using setup_fixture::PackParts;
using setup_fixture::ReleaseServer;
using setup_fixture::run;
using setup_fixture::sha256_hex;
using setup_fixture::read_text;
using setup_fixture::write_text;
using namespace vor_setup;

// Collects what a job reports. record() is static so that it fits a plain function pointer; the
// object's address travels through the user argument. It appends, so steps must be cleared before
// a second job is measured, and a null text is kept as an empty one.
struct Progress {
  std::vector<std::pair<float, std::string>> steps;
  static void record(void* user, float fraction, const char* text) {
    static_cast<Progress*>(user)->steps.emplace_back(fraction, text ? text : "");
  }
};

// The file name requested below OMBREL_TOOLCHAIN_DOWNLOAD_URL. publish() stores the zip and its
// .sha256 under it, so it has to match the name the host asks for.
constexpr const char* kArchive = "cmake-clang-v1-linux-x64.zip";
const char* const kBelowMinimum = " (or is below OMBREL_TOOLCHAIN_MIN_VERSION)";

struct SetupPack : setup_fixture::SetupTest {
  void SetUp() override {
    // Must come first, because the paths below are built on root. g_project_root is needed by both
    // the ensure job and the readiness check, which refuse when it is empty.
    SetupTest::SetUp();
    proj = root / "proj";
    fs::create_directories(proj);
    copy_text(g_project_root, sizeof g_project_root, proj.c_str());
    // Only the path is set here. The folder appears when a test puts a pack there or the host
    // installs one, so an empty cache is the starting point.
    base = root / "home/.local/share/ombrel/toolchains/cmake-clang-v1";
  }
  // A zip of a stand-in pack of that version below top (may be empty), plus
  // extra make_zip.py arguments.
  fs::path pack_zip(const std::string& name, const char* version, const std::string& top,
                    const std::vector<std::string>& extra = {}, bool with_pack = true) {
    const fs::path tree = root / ("tree-" + name);
    // Rows reuse one name, so files left from the last tree would end up in the next zip.
    fs::remove_all(tree);
    fs::create_directories(tree);
    // Without the pack the tree stays empty and the zip holds just the extra members, which is how
    // the row with no bin/cmake is made.
    if (with_pack) {
      PackParts parts;
      parts.version = version;
      make_pack(tree, parts);
    }
    const fs::path zip = root / (name + ".zip");
    // The part after "=" is the folder inside the zip. An empty top leaves "tree=", which puts
    // bin/ and the rest at the zip's own top level.
    std::vector<std::string> args = {VOR_PYTHON3, VOR_MAKE_ZIP, zip.string(), "--tree", tree.string() + "=" + top};
    args.insert(args.end(), extra.begin(), extra.end());
    EXPECT_EQ(run(args), 0) << name;
    return zip;
  }

  // Publishes a zip with its digest (or a given digest text, or none).
  void publish(const fs::path& zip, const char* digest_text = "") {
    fs::create_directories(root / "www/dl");
    fs::copy_file(zip, root / "www/dl" / kArchive, fs::copy_options::overwrite_existing);
    // The digest of an earlier call is removed first; otherwise a row that publishes none would
    // still find one on the server.
    fs::remove(root / "www/dl" / (std::string(kArchive) + ".sha256"));
    if (!digest_text) return;
    // An empty text stands for the right digest, worked out from the zip's bytes and written as
    // sha256sum does: the hex, two blanks, the file name. Any other text is published unchanged.
    const std::string digest = *digest_text ? digest_text : sha256_hex(read_text(zip)) + "  " + kArchive + "\n";
    write_text(root / "www/dl" / (std::string(kArchive) + ".sha256"), digest);
  }

  // is_empty() throws if the folder is missing, so this also requires that root/tmp itself is
  // still there after a job.
  bool tmp_is_empty() const { return fs::is_empty(root / "tmp"); }
  // True as well when base does not exist, which is the normal result of a refusal before anything
  // was installed.
  bool no_staging() const { return !fs::exists(base / ".staging-host"); }

  fs::path proj, base;
};

// ---- Ensure --------------------------------------------------------------------------

TEST_F(SetupPack, ensure_downloads_checks_and_installs_then_is_ready) {
  ReleaseServer server(root / "www", root / "server.log");
  ASSERT_TRUE(server.usable());
  setenv("OMBREL_TOOLCHAIN_DOWNLOAD_URL", server.url("/dl").c_str(), 1);
  char error[256] = "x";

  // Mode 0 never downloads.
  EXPECT_EQ(host_ensure_toolchain_with_progress(0, nullptr, error, sizeof error, nullptr, nullptr), 0);
  EXPECT_STREQ(error,
               "No portable toolchain found. Enable automatic download, pick a cmake-clang-v1 zip, or set "
               "OMBREL_TOOLCHAIN_DIR.");
  // An empty request log shows that mode 0 did not even ask the server, which the error text alone
  // would not prove.
  EXPECT_EQ(server.log(), "");

  publish(pack_zip("pack", "1.0.15", "cmake-clang-v1-1.0.15"));
  Progress progress;
  ASSERT_EQ(host_ensure_toolchain_with_progress(1, nullptr, error, sizeof error, Progress::record, &progress), 1)
      << error;
  const std::vector<std::pair<float, std::string>> want = {
      {0.02f, "Checking for an existing portable toolchain\xE2\x80\xA6"},
      {0.03f, "Repairing broken toolchain cache if needed\xE2\x80\xA6"},
      {0.05f, "Downloading latest portable cmake/clang\xE2\x80\xA6"},
      {0.1f, "Downloading portable cmake/clang\xE2\x80\xA6"},
      {0.45f, "Extracting portable cmake/clang\xE2\x80\xA6"},
      {0.7f, "Installing into shared toolchain cache\xE2\x80\xA6"},
      {0.85f, "Activating toolchain\xE2\x80\xA6"},
      {0.92f, "Removing older toolchain installs\xE2\x80\xA6"},
  };
  // Order, fractions and texts are compared exactly, so an added, dropped or moved step fails
  // here. The check and repair of an existing pack come before the download, and pruning comes
  // last.
  EXPECT_EQ(progress.steps, want);

  const fs::path installed = base / "1.0.15";
  EXPECT_TRUE(fs::is_regular_file(installed / "bin/cmake"));
  EXPECT_NE(fs::status(installed / "bin/cmake").permissions() & fs::perms::owner_exec, fs::perms::none);
  // Both links name the version folder directly; the project's link does not go through "latest".
  // A later change of "latest" alone therefore does not move the project to another pack.
  EXPECT_EQ(fs::read_symlink(base / "latest"), installed);
  EXPECT_EQ(fs::read_symlink(proj / "toolchain"), installed);
  // proj/toolchain is a link, so this file really lies in the installed pack.
  EXPECT_EQ(read_text(proj / "toolchain/.tarvel-bin"), (installed / "bin").string() + "\n");
  EXPECT_EQ(std::string(g_cli_toolchain_bin), (installed / "bin").string());
  EXPECT_TRUE(no_staging());
  EXPECT_TRUE(tmp_is_empty());
  EXPECT_EQ(host_toolchain_is_ready(), 1);
  EXPECT_EQ(host_toolchain_repair_note(), nullptr);

  // Mode 2 with a usable pack still downloads and installs.
  const std::string before = server.log();
  // record() appends, so without this the first two entries would still be those of the first job.
  progress.steps.clear();
  ASSERT_EQ(host_ensure_toolchain_with_progress(2, nullptr, error, sizeof error, Progress::record, &progress), 1)
      << error;
  // Cutting off the earlier log leaves the requests of this job only: the archive first, then its
  // digest, and nothing else.
  EXPECT_EQ(server.log().substr(before.size()),
            std::string("GET /dl/") + kArchive + "\nGET /dl/" + kArchive + ".sha256\n");
  ASSERT_GE(progress.steps.size(), 2u);
  EXPECT_EQ(progress.steps[0].second, "Preparing toolchain update\xE2\x80\xA6");
  EXPECT_EQ(progress.steps[1].second, "Downloading toolchain update\xE2\x80\xA6");
  // The same version was installed over itself, so the folder must have been replaced and not just
  // removed.
  EXPECT_TRUE(fs::is_regular_file(installed / "bin/cmake"));

  // Without a project nothing is tried.
  g_project_root[0] = '\0';
  EXPECT_EQ(host_ensure_toolchain_with_progress(1, nullptr, error, sizeof error, nullptr, nullptr), 0);
  EXPECT_STREQ(error, "Project root is not available.");
}

TEST_F(SetupPack, refused_downloads_and_archives_leave_nothing_behind) {
  ReleaseServer server(root / "www", root / "server.log");
  ASSERT_TRUE(server.usable());
  setenv("OMBREL_TOOLCHAIN_DOWNLOAD_URL", server.url("/dl").c_str(), 1);
  const struct {
    const char* name;
    std::vector<std::string> extra;  // make_zip.py members besides the pack
    // False leaves the pack out of the zip, so that extra supplies everything in it.
    bool with_pack;
    const char* digest;  // "": the right one, null: none published; only with publish
    bool publish;        // false: the zip is picked directly (mode 0)
    bool unpublished;    // nothing at the download address
    const char* error;
  } rows[] = {
      {"wrong digest", {}, true, "0000000000000000000000000000000000000000000000000000000000000000  x\n", true, false,
       "Toolchain download could not be verified."},
      {"digest not hex", {}, true, "not a digest\n", true, false, "Toolchain download could not be verified."},
      {"no digest", {}, true, nullptr, true, false, "Toolchain download could not be verified."},
      {"404", {}, true, "", true, true, "Toolchain download failed (curl exit 22). Check network / curl."},
      {"dot-dot member", {"--file", "../x=escaped"}, true, "", false, false,
       "Toolchain zip holds an unsafe path: ../x."},
      {"absolute member", {"--file", "/abs/x=escaped"}, true, "", false, false,
       "Toolchain zip holds an unsafe path: /abs/x."},
      {"link out and a file through it", {"--link", "top/lnk=../../out", "--file", "top/lnk/evil=escaped"}, true, "",
       false, false, "Toolchain zip holds an unsafe path: top/lnk."},
      {"no cmake", {"--file", "top/bin/clang=x"}, false, "", true, false, "Toolchain zip missing bin/cmake."},
  };
  for (const auto& row : rows) {
    const fs::path zip = pack_zip("row", "1.0.15", "top", row.extra, row.with_pack);
    char error[256] = "";
    int ok;
    if (row.publish) {
      publish(zip, row.digest);
      // Only the archive is taken away and its digest stays, so the failure comes from the archive
      // request. curl gives exit code 22 for an HTTP error status when told to fail on one.
      if (row.unpublished) fs::remove(root / "www/dl" / kArchive);
      ok = host_ensure_toolchain_with_progress(1, nullptr, error, sizeof error, nullptr, nullptr);
    } else {
      ok = host_ensure_toolchain_with_progress(0, zip.c_str(), error, sizeof error, nullptr, nullptr);
    }
    EXPECT_EQ(ok, 0) << row.name;
    EXPECT_STREQ(error, row.error) << row.name;
    EXPECT_TRUE(no_staging()) << row.name;
    EXPECT_TRUE(tmp_is_empty()) << row.name;
    // The folder is absent even for rows whose zip holds a complete 1.0.15 pack: one bad member or
    // a failed digest refuses the whole zip.
    EXPECT_FALSE(fs::exists(base / "1.0.15")) << row.name << ": nothing is installed";
    // Places where an escaping member could land: in root, beside it, or in the folder above the
    // pack cache. "out" is what the link row aims at.
    for (const char* outside : {"x", "abs", "out", "../x", "home/.local/share/ombrel/toolchains/x"})
      EXPECT_FALSE(fs::exists(root / outside)) << row.name << ": " << outside;
    // An absolute member would ignore the extraction folder altogether, so the real path is looked
    // at as well.
    EXPECT_FALSE(fs::exists(fs::path("/abs/x"))) << row.name;
  }
}

// ---- Install from a zip and pruning ---------------------------------------------------

TEST_F(SetupPack, zips_install_into_their_version_folder_and_prune_older_packs) {
  const struct {
    const char* name;
    const char* version;
    const char* top;     // the pack's folder inside the zip
    // The folder name comes from the pack's version, made fit for a path: "1.0.15 beta" becomes
    // 1.0.15_beta. "latest" would clash with the link of that name and ".." would leave the cache,
    // so both become offline, as does a pack without a version.
    const char* folder;  // where it is installed
  } rows[] = {
      {"single top folder", "1.0.15", "cmake-clang-v1", "1.0.15"},
      {"pack at the top", "1.0.15", "", "1.0.15"},
      {"two folders deep", "1.0.15", "outer/inner", "1.0.15"},
      {"version with a blank", "1.0.15 beta", "top", "1.0.15_beta"},
      {"version latest", "latest", "top", "offline"},
      {"version dot-dot", "..", "top", "offline"},
      {"no description file", nullptr, "top", "offline"},
  };
  for (const auto& row : rows) {
    // Each row starts from the same cache: two visible packs, one in a dot folder, a folder
    // without a pack, and "latest" naming 1.0.14. The zip's version alone then decides what
    // survives.
    fs::remove_all(base);
    PackParts old;
    make_pack(base / "1.0.14", old);
    make_pack(base / "offline", old);
    make_pack(base / ".keep", old);
    fs::create_directories(base / "notes");
    fs::create_directory_symlink(base / "1.0.14", base / "latest");
    const fs::path zip = pack_zip("row", row.version, row.top);
    char error[256] = "";
    ASSERT_TRUE(host_install_toolchain_from_zip(zip.c_str(), nullptr, nullptr, error, sizeof error))
        << row.name << ": " << error;
    const fs::path dest = base / row.folder;
    EXPECT_TRUE(fs::is_regular_file(dest / "bin/cmake")) << row.name;
    // "latest" named 1.0.14 before, so this proves that the link was moved to the new pack before
    // or while the old one was pruned.
    EXPECT_EQ(fs::read_symlink(base / "latest"), dest) << row.name;
    EXPECT_EQ(fs::exists(base / "1.0.14"), std::string(row.folder) == "1.0.14") << row.name;
    // The offline pack made above is pruned like any other unless it is the destination, in which
    // case the new pack takes its place.
    EXPECT_EQ(fs::exists(base / "offline"), std::string(row.folder) == "offline") << row.name;
    EXPECT_TRUE(fs::exists(base / ".keep/bin/cmake")) << row.name << ": dot folders are left alone";
    EXPECT_TRUE(fs::is_directory(base / "notes")) << row.name << ": a folder without a pack stays";
    // For the version ".." the path base / ".." is this very folder, so replacing or pruning by
    // the raw version would have hit it.
    EXPECT_TRUE(fs::exists(root / "home/.local/share/ombrel/toolchains")) << row.name;
    EXPECT_TRUE(no_staging()) << row.name;
    EXPECT_TRUE(tmp_is_empty()) << row.name;
  }

  // A user's own cache base, taken as it is: only packs are pruned there.
  const fs::path mine = root / "ombrel-cache";
  // The variable names the version folders' parent itself: the pack lands in mine/1.0.15, with no
  // cmake-clang-v1 level between.
  setenv("OMBREL_TOOLCHAIN_CACHE", mine.c_str(), 1);
  make_pack(mine / "1.0.14");
  write_text(mine / "photos/cat.jpg", "meow");
  char error[256] = "";
  ASSERT_TRUE(host_install_toolchain_from_zip(pack_zip("mine", "1.0.15", "top").c_str(), nullptr, nullptr, error,
                                              sizeof error))
      << error;
  EXPECT_TRUE(fs::exists(mine / "1.0.15/bin/cmake"));
  EXPECT_FALSE(fs::exists(mine / "1.0.14"));
  // The photos folder holds no pack, so pruning must pass over it even though it sits beside the
  // packs.
  EXPECT_EQ(read_text(mine / "photos/cat.jpg"), "meow");

  // A zip that is not found, and one bsdtar cannot read.
  EXPECT_FALSE(host_install_toolchain_from_zip((root / "absent.zip").c_str(), nullptr, nullptr, error, sizeof error));
  EXPECT_EQ(std::string(error), "Toolchain zip not found: " + (root / "absent.zip").string());
  write_text(root / "junk.zip", "not a zip at all");
  EXPECT_FALSE(host_install_toolchain_from_zip((root / "junk.zip").c_str(), nullptr, nullptr, error, sizeof error));
  // Only the start of the message is compared, since the exit code in it is the extracting
  // program's own.
  EXPECT_EQ(std::string(error).rfind("Failed to extract toolchain zip (tar exit ", 0), 0u) << error;
}

TEST_F(SetupPack, listing_check_rows) {
  // Lines in the style of a verbose tar listing. The first character gives the type: in a "-" line
  // the arrow is just part of the name, in an "l" line it leads to the target. A target is
  // followed from the link's folder, so pack/lib/a -> ../bin/x ends in pack/bin/x, while pack/lnk
  // -> ../../out climbs out of the archive. A line that cannot be parsed is refused.
  const struct {
    const char* line;
    bool safe;
  } rows[] = {
      {"-rwxr-xr-x  0 0      0          10 Jan  1  1980 pack/bin/cmake", true},
      {"drwxr-xr-x  0 0      0           0 Jan  1  1980 pack/bin/", true},
      {"-rw-r--r--  0 0      0           1 Jan  1  1980 pack/a file -> x", true},
      {"lrwxrwxrwx  0 0      0           0 Jan  1  1980 pack/bin/lld -> ld.lld", true},
      {"lrwxrwxrwx  0 0      0           0 Jan  1  1980 pack/lib/a -> ../bin/x", true},
      {"lrwxrwxrwx  0 0      0           0 Jan  1  1980 pack/lnk -> ../../out", false},
      {"lrwxrwxrwx  0 0      0           0 Jan  1  1980 pack/lnk -> /etc", false},
      {"lrwxrwxrwx  0 0      0           0 Jan  1  1980 top -> ..", false},
      {"hrw-r--r--  0 0      0           0 Jan  1  1980 pack/h link to ../x", false},
      {"-rw-r--r--  0 0      0           1 Jan  1  1980 pack/../../x", false},
      {"-rw-r--r--  0 0      0           1 Jan  1  1980 /x", false},
      {"crw-r--r--  0 0      0         1,3 Jan  1  1980 pack/null", false},
      {"garbage", false},
  };
  for (const auto& row : rows) EXPECT_EQ(archive_listing_is_safe(row.line, nullptr), row.safe) << row.line;
  // Going up out of a folder that is itself a link cannot be judged by name.
  EXPECT_FALSE(archive_listing_is_safe("lrwxrwxrwx  0 0 0 0 Jan  1  1980 p/a -> b\n"
                                       "lrwxrwxrwx  0 0 0 0 Jan  1  1980 p/c -> a/..\n",
                                       nullptr));
}

// ---- Readiness and repair ---------------------------------------------------------------

TEST_F(SetupPack, readiness_quarantines_only_the_hosts_own_broken_packs) {
  PackParts broken;
  // The pack's clang fails while its cmake is left working, so the pack looks installed and only
  // the compile check finds it broken.
  broken.clang_exit = 1;
  broken.version = "1.0.15";
  const char* const kRedownload =
      "Portable toolchain is installed but cannot compile/link (path or library error). Redownload the latest pack.";

  // In a cache base: renamed to .broken, and not found again.
  make_pack(base / "1.0.15", broken);
  // The quarantine name is already taken. The rename has to replace the older folder, which the
  // checks below confirm: its file is gone and no .broken.broken appears.
  write_text(base / "1.0.15.broken/old", "older quarantine");
  EXPECT_EQ(host_toolchain_is_ready(), 0);
  EXPECT_FALSE(fs::exists(base / "1.0.15"));
  EXPECT_TRUE(fs::is_regular_file(base / "1.0.15.broken/bin/cmake"));
  EXPECT_FALSE(fs::exists(base / "1.0.15.broken/old"));
  EXPECT_FALSE(fs::exists(base / "1.0.15.broken.broken"));
  EXPECT_STREQ(host_toolchain_repair_note(), kRedownload);
  // The path of the rejected pack must not stay behind in the global, or later steps could still
  // use it.
  EXPECT_STREQ(g_toolchain_bin, "");

  // Named by the player's variable: left untouched.
  fs::remove_all(base);
  const fs::path mine = root / "mine";
  make_pack(mine, broken);
  setenv("OMBREL_TOOLCHAIN_DIR", mine.c_str(), 1);
  // Records the pack's entries before the check, to look each one up afterwards. ran.log is left
  // out, so the test makes no demand on it.
  std::vector<fs::path> before;
  for (const auto& e : fs::recursive_directory_iterator(mine))
    if (e.path().filename() != "ran.log") before.push_back(e.path());
  EXPECT_EQ(host_toolchain_is_ready(), 0);
  for (const auto& p : before) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_FALSE(fs::exists(root / "mine.broken"));
  EXPECT_STREQ(host_toolchain_repair_note(), kRedownload);
  unsetenv("OMBREL_TOOLCHAIN_DIR");

  // A broken "latest" link: removed as a link, the folder it named is kept.
  fs::create_directories(base);
  // The link leads to the same broken pack outside the cache, and the variable is unset by now, so
  // the cache entry is the only way to it.
  fs::create_directory_symlink(mine, base / "latest");
  EXPECT_EQ(host_toolchain_is_ready(), 0);
  // symlink_status looks at the link itself. Plain exists() follows it and would also report false
  // for a link left dangling.
  EXPECT_FALSE(fs::exists(fs::symlink_status(base / "latest")));
  for (const auto& p : before) EXPECT_TRUE(fs::exists(p)) << p;
  // This note differs from the one above because here the host removed its own cache entry.
  EXPECT_STREQ(host_toolchain_repair_note(),
               "Removed a broken portable toolchain cache (compiler/linker failed a smoke test). Download the latest "
               "pack to continue.");

  // A healthy pack is ready and the note is cleared.
  make_pack(base / "1.0.15");
  EXPECT_EQ(host_toolchain_is_ready(), 1);
  EXPECT_EQ(host_toolchain_repair_note(), nullptr);
  g_project_root[0] = '\0';
  EXPECT_EQ(host_toolchain_is_ready(), 0);
}

TEST_F(SetupPack, a_zip_that_installs_but_cannot_run_names_the_minimum) {
  char error[256] = "";
  const fs::path zip = pack_zip("old", "1.0.13", "top");
  // The copy itself succeeds, but 1.0.13 is below the minimum in force, so the job still returns 0
  // and the message says both.
  EXPECT_EQ(host_ensure_toolchain_with_progress(0, zip.c_str(), error, sizeof error, nullptr, nullptr), 0);
  EXPECT_EQ(std::string(error), std::string("Toolchain zip installed but cmake will not run") + kBelowMinimum +
                                    ". Check that the zip keeps the files' execute permissions, or set "
                                    "OMBREL_TOOLCHAIN_DIR to a pack whose bin/cmake passes --version.");
  // "off" lifts the minimum. The same zip now succeeds, which shows that the version was the only
  // obstacle.
  setenv("OMBREL_TOOLCHAIN_MIN_VERSION", "off", 1);
  EXPECT_EQ(host_ensure_toolchain_with_progress(0, zip.c_str(), error, sizeof error, nullptr, nullptr), 1) << error;
}

TEST_F(SetupPack, legacy_cache_and_store_mirror_packs_are_adopted) {
  const fs::path local = root / "local";
  setenv("LOCALAPPDATA", local.c_str(), 1);
  // The legacy cache's pack is linked into the shared "latest" entry.
  make_pack(local / "tarvel/toolchains/cmake-clang-v1/latest");
  migrate_legacy_tarvel_toolchain();
  const fs::path shared = local / "ombrel/toolchains/cmake-clang-v1/latest";
  // read_symlink throws on anything but a link, so this also shows that the pack was linked and
  // not copied. The legacy folder therefore has to stay where it is.
  EXPECT_EQ(fs::read_symlink(shared), local / "tarvel/toolchains/cmake-clang-v1/latest");
  EXPECT_EQ(host_toolchain_is_ready(), 1);

  // A pack left in a Store Python package's cache, one level down.
  fs::remove_all(local);
  const fs::path mirror =
      local / "Packages/PythonSoftwareFoundation.Python.3.12_x/LocalCache/Local/ombrel/toolchains/cmake-clang-v1/offline";
  make_pack(mirror / "1.0.14");
  // The first half left host state behind, so it is reset, and the project root is filled in again
  // for the link made below.
  setup_host_reset();
  copy_text(g_project_root, sizeof g_project_root, proj.c_str());
  ASSERT_TRUE(harvest_store_python_toolchain(true));
  // The pack lies in offline/1.0.14 and not in offline itself, so the search has to go one folder
  // deeper and link the inner one.
  EXPECT_EQ(fs::read_symlink(shared), mirror / "1.0.14");
  // Here the path runs through the "latest" link, unlike after an install, where it names the
  // version folder.
  EXPECT_EQ(std::string(g_cli_toolchain_bin), (shared / "bin").string());
  EXPECT_EQ(fs::read_symlink(proj / "toolchain"), shared);
}

// ---- Update check --------------------------------------------------------------------

TEST_F(SetupPack, update_check) {
  ReleaseServer server(root / "www", root / "server.log");
  ASSERT_TRUE(server.usable());
  write_text(root / "www/api/latest", "{\"name\": \"x\", \"tag_name\": \"v1.0.16\"}");
  write_text(root / "www/api/untagged", "{\"name\": \"x\"}");
  // Stands for a releases page that redirects to the newest tag. The page it leads to says only
  // "release page", so v1.0.16 can be learned from the final address alone.
  write_text(root / "www/releases/latest.redirect", server.url("/releases/tag/v1.0.16"));
  write_text(root / "www/releases/tag/v1.0.16", "release page");
  const struct {
    const char* name;
    const char* installed;
    const char* endpoint;  // path on the server, or null for none
    const char* page;
    // A leading "v" does not count in the comparison: 1.0.16 against v1.0.16 is equal and gives 0,
    // while v1.0.14 against v1.0.16 gives 1.
    int offered;
    const char* latest;
  } rows[] = {
      {"newer tag", "v1.0.14", "/api/latest", nullptr, 1, "v1.0.16"},
      {"equal", "1.0.16", "/api/latest", nullptr, 0, "v1.0.16"},
      {"no tag_name: the page's redirect", "1.0.14", "/api/untagged", "/releases/latest", 1, "v1.0.16"},
      {"endpoint missing: the page's redirect", "1.0.14", "/api/none", "/releases/latest", 1, "v1.0.16"},
      {"nothing answers", "1.0.14", "/api/none", "/releases/none", 0, ""},
      {"no places set", "1.0.14", nullptr, nullptr, 0, ""},
  };
  for (const auto& row : rows) {
    fs::remove_all(root / "pack");
    PackParts parts;
    parts.version = row.installed;
    make_pack(root / "pack", parts);
    setenv("OMBREL_TOOLCHAIN_DIR", (root / "pack").c_str(), 1);
    // Both places are cleared first, so that a row with a null entry does not use the one set by
    // the row before.
    unsetenv("OMBREL_TOOLCHAIN_RELEASE_API");
    unsetenv("OMBREL_TOOLCHAIN_RELEASE_PAGE");
    if (row.endpoint) setenv("OMBREL_TOOLCHAIN_RELEASE_API", server.url(row.endpoint).c_str(), 1);
    if (row.page) setenv("OMBREL_TOOLCHAIN_RELEASE_PAGE", server.url(row.page).c_str(), 1);
    // Filled with "x" so that the rows expecting an empty latest prove that the buffer was
    // written, not just left alone.
    char current[64] = "x", latest[64] = "x";
    EXPECT_EQ(host_toolchain_update_available(current, sizeof current, latest, sizeof latest), row.offered)
        << row.name;
    // The installed version is reported as the pack states it, with its "v" if it has one, even
    // when nothing answers.
    EXPECT_STREQ(current, row.installed) << row.name;
    EXPECT_STREQ(latest, row.latest) << row.name;
    EXPECT_TRUE(tmp_is_empty()) << row.name;
  }
  // A small latest buffer gets the tag cut.
  setenv("OMBREL_TOOLCHAIN_RELEASE_API", server.url("/api/latest").c_str(), 1);
  // Four bytes hold "v1." and the terminator. The same pack and server bring an offer with the
  // 64-byte buffer at the end of this test, but with the cut tag there is none.
  char current[64], latest[4];
  EXPECT_EQ(host_toolchain_update_available(current, sizeof current, latest, sizeof latest), 0);
  EXPECT_STREQ(latest, "v1.");

  // Skipping asks nobody.
  const std::string before = server.log();
  setenv("OMBREL_TOOLCHAIN_SKIP_UPDATE", "1", 1);
  char big[64];
  EXPECT_EQ(host_toolchain_update_available(current, sizeof current, big, sizeof big), 0);
  EXPECT_EQ(server.log(), before);
  // The value counts, not just the presence of the variable: "0" leaves the check on.
  setenv("OMBREL_TOOLCHAIN_SKIP_UPDATE", "0", 1);
  EXPECT_EQ(host_toolchain_update_available(current, sizeof current, big, sizeof big), 1);
}

TEST_F(SetupPack, a_silent_release_server_gives_no_offer_within_the_transfer_cap) {
  ReleaseServer silent(root / "www", root / "server.log", true);
  ASSERT_TRUE(silent.usable());
  make_pack(root / "pack");
  setenv("OMBREL_TOOLCHAIN_DIR", (root / "pack").c_str(), 1);
  setenv("OMBREL_TOOLCHAIN_RELEASE_API", silent.url("/api/latest").c_str(), 1);
  char current[64], latest[64];
  // steady_clock is not moved by changes to the system time, which could otherwise spoil the
  // limits below.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(host_toolchain_update_available(current, sizeof current, latest, sizeof latest), 0);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The lower limit shows that the check really waited for an answer and did not fail at once; the
  // upper one shows that a silent server holds the caller up for a bounded time.
  EXPECT_GE(seconds, 14.0);
  EXPECT_LT(seconds, 17.5);
  // The request did arrive, so the time was spent waiting for a reply and not on a failed
  // connection.
  EXPECT_NE(silent.log().find("GET /api/latest"), std::string::npos);
}

// ---- Plain http only on the loopback -----------------------------------------------------

TEST_F(SetupPack, downloads_need_https_outside_the_loopback) {
  const struct {
    const char* url;
    bool loopback;
  } rows[] = {
      {"http://127.0.0.1:8080/dl", true},       {"http://127.1.2.3/x", true},
      {"http://localhost/x", true},             {"http://[::1]:9/x", true},
      {"https://example.com/x", false},         {"http://127.0.0.1@example.com/x", false},
      {"http://127.0.0.1.example.com/x", false}, {"http://[::ffff:127.0.0.1]:9/x", false},
      {"", false},
  };
  for (const auto& row : rows) EXPECT_EQ(url_is_loopback(row.url), row.loopback) << row.url;

  // The same server reached through an address that is not written as the
  // loopback: curl refuses plain http before anything is sent.
  ReleaseServer server(root / "www", root / "server.log");
  ASSERT_TRUE(server.usable());
  // A correct archive and digest are in place, so a missing or bad file cannot be the reason for
  // the failure.
  publish(pack_zip("pack", "1.0.15", "top"));
  const std::string mapped = "http://[::ffff:127.0.0.1]:" + server.url("").substr(server.url("").rfind(':') + 1) + "/dl";
  setenv("OMBREL_TOOLCHAIN_DOWNLOAD_URL", mapped.c_str(), 1);
  char error[256] = "";
  EXPECT_EQ(host_ensure_toolchain_with_progress(1, nullptr, error, sizeof error, nullptr, nullptr), 0);
  EXPECT_EQ(std::string(error).rfind("Toolchain download failed (curl exit ", 0), 0u) << error;
  // An empty log shows that the request was stopped on this side and not answered with an error by
  // the server.
  EXPECT_EQ(server.log(), "");
  EXPECT_TRUE(tmp_is_empty());
}

}  // namespace
