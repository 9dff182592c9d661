// Outside files and durable writes: regular files only, FIFOs never block,
// sizes bounded before reading, atomic replacement that keeps the old file on
// any failing step.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/file.h"
#include "tests/support/fifo_trap.h"

namespace fs = std::filesystem;

namespace {

// mkdtemp replaces the six X's in place, so the template must be a writable array, and it makes
// the folder with mode 0700.
struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/vor_file_test_XXXXXX";
    path = mkdtemp(tmpl);
  }
  // Owner rights come back first, because entries cannot be removed from a folder without write
  // permission, as a test may leave it. The error_code overloads keep the destructor from
  // throwing.
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path, fs::perms::owner_all, ec);
    fs::remove_all(path, ec);
  }
};

// A file that cannot be opened gives an empty string, so a match with non-empty text also shows
// that the file exists.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(PlatformFile, ReadsOnlyRegularFilesWithinTheirBound) {
  TempDir dir;
  const fs::path regular = dir.path / "a.txt";
  std::ofstream(regular) << "hello";
  const fs::path fifo = dir.path / "pipe";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directory(dir.path / "folder");
  fs::create_symlink(regular, dir.path / "link");

  struct Case {
    fs::path path;
    // The bound is inclusive: the five bytes of "hello" pass with 5 and are too large with 4.
    uint64_t bound;
    int status;
  } cases[] = {
      {regular, 5, PLAT_FILE_OK},
      {dir.path / "link", 5, PLAT_FILE_OK},
      {regular, 4, PLAT_FILE_TOO_LARGE},
      {fifo, 1 << 20, PLAT_FILE_NOT_REGULAR},  // would block a plain open
      {dir.path / "folder", 1 << 20, PLAT_FILE_NOT_REGULAR},
      {"/dev/zero", 1 << 20, PLAT_FILE_NOT_REGULAR},
      {dir.path / "missing", 1 << 20, PLAT_FILE_MISSING},
  };
  // Each path goes through both the whole-string reader and the stream opener, which must agree on
  // the status. A stream comes back only with PLAT_FILE_OK, and the caller closes it.
  for (const Case& c : cases) {
    std::string text;
    EXPECT_EQ(plat_file_read_string(c.path, c.bound, text), c.status) << c.path;
    if (c.status == PLAT_FILE_OK) {
      EXPECT_EQ(text, "hello");
    }
    int status = 99;
    FILE* f = plat_file_open_read(c.path.c_str(), c.bound, &status, nullptr);
    EXPECT_EQ(status, c.status) << c.path;
    EXPECT_EQ(f != nullptr, c.status == PLAT_FILE_OK);
    if (f) fclose(f);
  }
  EXPECT_EQ(plat_file_probe(fifo.c_str(), nullptr), PLAT_FILE_NOT_REGULAR);
  EXPECT_STREQ(plat_file_status_text(PLAT_FILE_NOT_REGULAR), "not a regular file");
}

TEST(PlatformFile, AtomicWriteReplacesOrKeepsTheOldFile) {
  TempDir dir;
  const fs::path target = dir.path / "settings.toml";
  std::ofstream(target) << "old";
  ASSERT_TRUE(plat_file_write_string(target, "new"));
  EXPECT_EQ(slurp(target), "new");
  // The temporary file is the target's name plus ".tmp", and the rename must have used it up.
  EXPECT_FALSE(fs::exists(target.string() + ".tmp"));

  // A failing flush before the rename keeps the old contents, leaves no
  // temporary file and names the step.
  plat_file_fail_next_syncs(1);
  std::string err;
  EXPECT_FALSE(plat_file_write_string(target, "lost", &err));
  EXPECT_NE(err.find("cannot flush"), std::string::npos) << err;
  EXPECT_EQ(slurp(target), "new");
  EXPECT_FALSE(fs::exists(target.string() + ".tmp"));

  // A folder that cannot be written to: the temporary file cannot be made.
  if (geteuid() != 0) {
    // The owner can still list and enter the folder but not add entries. The target's own mode is
    // unchanged, so the failure comes from creating the temporary file beside it.
    fs::permissions(dir.path, fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_FALSE(plat_file_write_string(target, "denied", &err));
    EXPECT_NE(err.find("cannot create"), std::string::npos) << err;
    fs::permissions(dir.path, fs::perms::owner_all);
    EXPECT_EQ(slurp(target), "new");
  }
}

// The order matters for callers that write the stream themselves: sync while it is open, close it,
// then rename it over the target. Renaming before the sync could leave the new name on data that
// has not reached the disk.
TEST(PlatformFile, StreamedWritersSyncThenCommit) {
  TempDir dir;
  const fs::path tmp = dir.path / "slot.pst.tmp";
  const fs::path target = dir.path / "slot.pst";
  FILE* f = fopen(tmp.c_str(), "wb");
  ASSERT_TRUE(f);
  fputs("image", f);
  EXPECT_EQ(plat_file_sync(f), 0);
  fclose(f);
  EXPECT_EQ(plat_file_commit(tmp.c_str(), target.c_str()), 0);
  EXPECT_EQ(slurp(target), "image");

  f = fopen(tmp.c_str(), "wb");
  ASSERT_TRUE(f);
  plat_file_fail_next_syncs(1);
  EXPECT_EQ(plat_file_sync(f), -1);
  fclose(f);
  // Clears the injected failure count, so that none is left over for later tests in this process.
  plat_file_fail_next_syncs(0);
}

// Writers never block on or write through what stands at their temporary
// name: a FIFO, a folder or a link there is refused and left as it was.
TEST(PlatformFile, WritersRefuseWhatIsNoRegularFile) {
  TempDir dir;
  const fs::path target = dir.path / "state.toml";
  // The trap stands at the very name plat_file_write_string takes for its temporary file, so the
  // write has to meet it.
  test_support::FifoTrap fifo(target.string() + ".tmp");
  ASSERT_TRUE(fifo.made());
  std::string err;
  EXPECT_FALSE(plat_file_write_string(target, "new", &err));
  fifo.disarm();
  EXPECT_FALSE(fifo.tripped()) << "the write waited on the FIFO";
  EXPECT_NE(err.find("not a regular file"), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(target));

  const fs::path elsewhere = dir.path / "elsewhere";
  std::ofstream(elsewhere) << "keep";
  fs::create_symlink(elsewhere, dir.path / "link.tmp");
  fs::create_directory(dir.path / "folder.tmp");
  // The link leads to a regular file, so a check that followed it would pass. Writers judge the
  // link itself, while the readers above accept a link to a regular file.
  for (const char* name : {"link.tmp", "folder.tmp"}) {
    int status = 0;
    EXPECT_EQ(plat_file_open_write((dir.path / name).c_str(), &status), nullptr) << name;
    EXPECT_EQ(status, PLAT_FILE_NOT_REGULAR) << name;
  }
  // Opening through the link for writing would have truncated this file, even with nothing written
  // afterwards.
  EXPECT_EQ(slurp(elsewhere), "keep");

  int status = 99;
  FILE* f = plat_file_open_write((dir.path / "fresh").c_str(), &status);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(status, PLAT_FILE_OK);
  fputs("x", f);
  fclose(f);
  EXPECT_EQ(slurp(dir.path / "fresh"), "x");
}

// A file marked read-only is not writable even for the superuser.
TEST(PlatformFile, ReadOnlyFilesAreNotWritable) {
  TempDir dir;
  const fs::path card = dir.path / "card1.mcd";
  std::ofstream(card) << "x";
  EXPECT_EQ(plat_file_writable(card.c_str()), 1);
  fs::permissions(card, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  EXPECT_EQ(plat_file_writable(card.c_str()), 0);
  // A missing path and a folder also answer 0, although the owner may create files in that folder.
  EXPECT_EQ(plat_file_writable((dir.path / "missing").c_str()), 0);
  EXPECT_EQ(plat_file_writable(dir.path.c_str()), 0);
}

}  // namespace

namespace {

// Two processes replacing one file at once: every write succeeds and the
// file is always one of the two whole texts.
TEST(PlatformFile, AtomicWritesFromTwoProcessesKeepApart) {
  TempDir dir;
  const fs::path target = dir.path / "settings.toml";
  // Both processes run the loop below on the same target. Each fills its text with its own letter,
  // so a mixed or shortened result matches neither.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  const std::string mine(4096, child == 0 ? 'c' : 'p');
  int failures = 0;
  for (int i = 0; i < 300; i++) {
    std::string err;
    if (!plat_file_write_string(target, mine, &err)) failures++;
  }
  // The child reports through its exit code, since test failures recorded in its copy of memory
  // would be lost. _exit also skips the TempDir destructor, which would delete the folder under
  // the parent, and keeps the child from running the remaining tests.
  if (child == 0) _exit(failures == 0 ? 0 : 1);
  int status = 0;
  // Only after the child has ended are the final text and the absence of a temporary file stable.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(failures, 0);
  const std::string text = slurp(target);
  EXPECT_TRUE(text == std::string(4096, 'c') || text == std::string(4096, 'p'));
  EXPECT_FALSE(fs::exists(target.string() + ".tmp"));
}

TEST(PlatformFolders, ListingsAreSortedAndStopWhenAsked) {
  TempDir dir;
  for (const char* n : {"b", "a", "c"}) std::ofstream(dir.path / n);
  std::string seen;
  auto collect = [](void* user, const char* name) {
    *static_cast<std::string*>(user) += name;
    return name[0] == 'b' ? 1 : 0;
  };
  // Made as b, a, c but visited as a, b: the callback answers 1 at b, so c is never seen. The
  // count of 2 includes the entry that stopped the walk.
  EXPECT_EQ(plat_dir_each(dir.path.c_str(), collect, &seen), 2);
  EXPECT_EQ(seen, "ab");
  EXPECT_EQ(plat_dir_each((dir.path / "none").c_str(), collect, &seen), -1);
}

TEST(PlatformFolders, MadeFoldersArePrivateAndCanonicalPathsResolveLinks) {
  TempDir dir;
  const fs::path deep = dir.path / "x" / "y";
  ASSERT_EQ(plat_dir_make_private(deep.c_str()), 0);
  // The parent made on the way must be private too, not just the last folder.
  EXPECT_EQ(fs::status(dir.path / "x").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(deep).permissions() & fs::perms::all, fs::perms::owner_all);
  fs::create_directory_symlink(deep, dir.path / "link");
  char out[4096];
  // The link is resolved before "..": link gives x/y, ".." gives x, and y gives x/y again.
  // Cancelling "link/.." as text would give a y directly in the temporary folder, which does not
  // exist.
  ASSERT_EQ(plat_path_canonical((dir.path / "link" / ".." / "y").c_str(), out, sizeof out), 1);
  EXPECT_EQ(std::string(out), fs::canonical(deep).string());
  char tiny[4];
  EXPECT_EQ(plat_path_canonical(deep.c_str(), tiny, sizeof tiny), 0);
  EXPECT_EQ(plat_path_canonical((dir.path / "none").c_str(), out, sizeof out), 0);
}

TEST(PlatformFolders, TemporaryFoldersAreNewPrivateAndInTmpdir) {
  TempDir dir;
  const char* old = getenv("TMPDIR");
  // Copied before setenv, which may invalidate the pointer from getenv. Afterwards old only tells
  // an unset variable from an empty one.
  const std::string saved = old ? old : "";
  setenv("TMPDIR", dir.path.c_str(), 1);
  char a[512], b[512], tiny[8];
  ASSERT_EQ(plat_dir_make_temp("probe-", a, sizeof a), 0);
  ASSERT_EQ(plat_dir_make_temp("probe-", b, sizeof b), 0);
  EXPECT_NE(std::string(a), std::string(b));
  EXPECT_EQ(fs::path(a).parent_path(), dir.path);
  EXPECT_EQ(fs::path(a).filename().string().rfind("probe-", 0), 0u);
  EXPECT_EQ(fs::status(a).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(plat_dir_make_temp("probe-", tiny, sizeof tiny), -1);
  if (old)
    setenv("TMPDIR", saved.c_str(), 1);
  else
    unsetenv("TMPDIR");
}

TEST(PlatformFolders, PrivateBelowChecksEveryFolderFromTheRootDown) {
  TempDir dir;
  // Modes are set outright, because a umask such as 002 would leave new folders group-writable and
  // fail the first check.
  fs::permissions(dir.path, fs::perms::owner_all, fs::perm_options::replace);
  const fs::path root = fs::canonical(dir.path);
  fs::create_directories(root / "a" / "b");
  fs::permissions(root / "a", fs::perms::owner_all, fs::perm_options::replace);
  fs::permissions(root / "a" / "b", fs::perms::owner_all, fs::perm_options::replace);
  const fs::path file = root / "a" / "b" / "f";
  std::ofstream(file) << "x";
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  char reason[512];
  EXPECT_EQ(plat_path_private_below(root.c_str(), file.c_str(), reason, sizeof reason), 1) << reason;
  // Only a folder in the middle changes; the file stays at 0600, so the refusal must come from
  // checking its parents.
  fs::permissions(root / "a", fs::perms::group_write, fs::perm_options::add);
  EXPECT_EQ(plat_path_private_below(root.c_str(), file.c_str(), reason, sizeof reason), 0);
  EXPECT_NE(std::string(reason).find("writable by group or others"), std::string::npos) << reason;
  // The folder is put right first, so the next refusal is due to the file's own mode.
  fs::permissions(root / "a", fs::perms::group_write, fs::perm_options::remove);
  fs::permissions(file, fs::perms::others_write, fs::perm_options::add);
  EXPECT_EQ(plat_path_private_below(root.c_str(), file.c_str(), reason, sizeof reason), 0);
  // Outside the root, or the root's name as a prefix of another folder.
  EXPECT_EQ(plat_path_private_below((root / "a" / "b" / "c").c_str(), file.c_str(), reason, sizeof reason), 0);
  EXPECT_EQ(plat_path_private_below((root.string() + "/a/b/f").c_str(), (root.string() + "/a/b/fx").c_str(), nullptr, 0),
            0);
  // Zero is the answer for a file that is missing, so an existing one must give another value.
  EXPECT_NE(plat_file_mtime_ns(file.c_str()), 0u);
  EXPECT_EQ(plat_file_mtime_ns((root / "none").c_str()), 0u);
}

}  // namespace
