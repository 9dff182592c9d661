// The mod runtime's start-up and plan commit: the lifecycle table
// (initialisation, re-initialisation, the netplay clear, program and disc
// hashes), the stock overlay ranges read from each kind of image, the commit
// failure table (each failure leaves the plan in force and state.toml as it
// was), the disc hashed once a path, and the sector indexes of a plan.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "mod_runtime_fixture.h"
#include "psx-runtime/cdrom/iso_reader.h"
#include "psx-runtime/mods/mod_runtime.h"
#include "psx-runtime/mods/mod_runtime_state.h"

namespace TarvelV4 {
namespace {

using namespace test;

// Drives the mod runtime's start-up, commit and netplay clear on small generated discs and
// packages. The helpers write manifests as text into a temporary mods folder; the tests then
// initialise the runtime, commit a disc path and read the outcome from state(), which lives
// outside the test objects. So a test that commits has to initialise first, and selections are
// changed between those two calls. The expected hashes and byte ranges are worked out here from
// the generated disc bytes, so a wrong sector calculation in the runtime cannot confirm itself.
const std::string kGame = "SLUS-00001";
// A raw sector has 2,352 bytes. In the Mode 2 Form 1 sectors used here the 2,048 user bytes start
// at byte 24, after sync, header and subheader, so user byte u lies at u / kUser * kRaw + 24 + u %
// kUser.
constexpr std::uint64_t kRaw = 2352, kUser = 2048;

// A feature-style package with one default-on feature "f" for the disc whose
// hash is given; `entries` are its [[patch]] and [[overlay]] tables.
std::string disc_package(const std::string& id, const std::string& disc_sha256, const std::string& entries,
                         bool enabled = true) {
  // The game id is a wildcard, so the disc hash alone decides whether the package fits.
  // OnePathHashesOnce relies on this: once the disc hashes differently, the package no longer
  // targets it.
  return "format_version = 6\nid = \"" + id + "\"\nversion = \"1.0.0\"\nname = \"" + id +
         "\"\n[[target]]\ngame_id = \"*\"\ndisc_sha256 = \"" + disc_sha256 + "\"\n" +
         feature_table("f", enabled ? "default_enabled = true\n" : "default_enabled = false\n") + entries;
}

std::string raw_patch(std::uint64_t offset, const std::string& expected, const std::string& replace,
                      const std::string& target = "disc_raw") {
  // A main_exe patch is placed by "address", a disc patch by "offset"; `expected` and `replace`
  // are hex text such as "aa bb".
  return "[[patch]]\nfeature = \"f\"\ntarget = \"" + target + "\"\n" +
         (target == "main_exe" ? "address" : "offset") + " = " + std::to_string(offset) + "\nexpected = \"" +
         expected + "\"\nreplace = \"" + replace + "\"\n";
}

std::string overlay(const std::string& target, std::uint64_t offset, const std::string& file, const Bytes& payload,
                    const std::string& expected_sha256) {
  // Two hashes with different jobs: sha256 covers the payload file, expected_sha256 the stock
  // bytes that the payload will hide. With an empty argument the second key is left out, and the
  // manifest asks for no check of the stock range.
  return "[[overlay]]\nfeature = \"f\"\ntarget = \"" + target + "\"\noffset = " + std::to_string(offset) +
         "\nfile = \"" + file + "\"\nsha256 = \"" + sha_of(payload) + "\"\n" +
         (expected_sha256.empty() ? "" : "expected_sha256 = \"" + expected_sha256 + "\"\n");
}

void install(const fs::path& mods, const std::string& id, const std::string& manifest,
             const std::map<std::string, Bytes>& files = {}) {
  // The folder name repeats the version that the manifests in this test declare, so both have to
  // change together. A file name may contain a subfolder, as "p/q.bin" does below.
  const fs::path folder = mods / "installed" / id / "1.0.0";
  write_text(folder / "manifest.toml", manifest);
  for (const auto& [name, bytes] : files) write_bytes(folder / name, bytes);
}

std::string hex_of(const Bytes& bytes, std::size_t at, std::size_t n) {
  // Nothing checks the range: at + n must not exceed the size of `bytes`.
  return hex_bytes(Bytes(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at + n)));
}

// A failure is reported but does not stop the caller, which goes on with whatever hash came back.
std::string file_sha(const fs::path& path) {
  std::string hash;
  EXPECT_TRUE(sha256_file(path, hash)) << path;
  return hash;
}

// ---- Lifecycle ------------------------------------------------------------------

// A mods root with one legacy package that writes a disc_raw byte of disc.bin.
struct Lifecycle {
  // Must stay the first member: the paths below are built from it in declaration order, and it is
  // destroyed after them.
  TempFolder dir;
  fs::path mods = dir.path() / "mods";
  fs::path disc = dir.path() / "disc.bin";
  Bytes stock = pattern(20 * kRaw);

  Lifecycle() {
    write_bytes(disc, stock);
    // The patch sits at byte 3 * 2352 + 5 = 7061, in raw sector 3. Its expected byte is taken from
    // the generated disc, so it matches whatever pattern() produces.
    install(mods, "w", legacy_manifest("w", "1.0.0") + raw_patch(3 * kRaw + 5, hex_of(stock, 3 * kRaw + 5, 1), "ee"));
  }
  // Without an `error` argument the call must also leave the message empty. A case that expects a
  // failure passes its own string and checks the text itself.
  bool init(std::string* error = nullptr, std::uint32_t entry = 0x80010000u) {
    std::string local;
    const bool ok = mod_runtime_initialize(mods, kGame, entry, dir.path() / "game.exe", error ? error : &local);
    if (!error) {
      EXPECT_EQ(local, "");
    }
    return ok;
  }
  // Changes the selections in memory only, so it belongs after init(); a later commit is what
  // writes them to state.toml.
  void enable() { state().manager.selections["w"].enabled = true; }
};

// Every case starts by initialising the runtime itself, because state() is not part of Lifecycle
// and may still hold what the case before it left there.
struct LifecycleCase {
  std::string name;
  std::function<void(Lifecycle&)> run;
};

std::vector<LifecycleCase> lifecycle_cases() {
  return {
      {"failing_scan_leaves_the_runtime_uninitialised_and_a_commit_returns_true",
       [](Lifecycle& t) {
         // A plain file under the name of the bundled folder cannot be listed as a folder, which
         // makes the package scan fail.
         write_text(t.mods / "bundled", "a file where the folder belongs");
         std::string error;
         EXPECT_FALSE(t.init(&error));
         // Position 0 means that the message starts with this text; what follows it may depend on
         // the platform.
         EXPECT_EQ(error.rfind("cannot scan packages: ", 0), 0u) << error;
         EXPECT_FALSE(state().initialized);
         std::string untouched = "untouched";
         // A runtime that is not initialised has no mods to apply, so the commit counts as a
         // success and does not even write to the error string.
         EXPECT_TRUE(mod_runtime_commit(t.disc, &untouched));
         EXPECT_EQ(untouched, "untouched");
         EXPECT_TRUE(mod_runtime_effective_disc_path().empty());
         EXPECT_TRUE(state().hashed_disc_path.empty()) << "nothing was resolved";
       }},
      {"broken_state_file_fails_the_same_way",
       [](Lifecycle& t) {
         write_text(t.mods / "state.toml", "[[[ not toml");
         std::string error;
         EXPECT_FALSE(t.init(&error));
         EXPECT_FALSE(error.empty());
         // The parser's wording is left open; what matters is that the caller and last_error get
         // the same message.
         EXPECT_EQ(error, state().last_error);
         EXPECT_FALSE(state().initialized);
       }},
      {"unhashable_program_images_give_an_empty_hash_and_no_error",
       [](Lifecycle& t) {
         // Opening a FIFO for reading blocks while nobody writes to it, so a runtime that simply
         // opened this path would hang the test.
         make_fifo(t.dir.path() / "pipe.exe");
         write_text(t.dir.path() / "some.exe", "PS-X EXE");
         // A sparse 3 GB file is no PS-X EXE (at most 2 KiB + 2 MiB): it is
         // not read at all, so the start-up does not hash gigabytes.
         {
           std::ofstream huge(t.dir.path() / "huge.exe", std::ios::binary);
           // Seeking to 3 GiB and writing one byte gives the file its length without writing the
           // bytes before it. The inner scope closes the stream, so the full length is in place
           // before the loop starts.
           huge.seekp(3ll << 30);
           huge.put('x');
         }
         // No path, a missing file, a FIFO and an oversized file all have to end alike: start-up
         // succeeds, the hash is empty and the error string keeps its old text.
         for (const fs::path& image :
              {fs::path(), t.dir.path() / "none.exe", t.dir.path() / "pipe.exe", t.dir.path() / "huge.exe"}) {
           SCOPED_TRACE(image.string());
           std::string error = "untouched";
           ASSERT_TRUE(mod_runtime_initialize(t.mods, kGame, 0, image, &error));
           EXPECT_EQ(error, "untouched");
           EXPECT_TRUE(state().initialized);
           EXPECT_EQ(state().exe_sha256, "");
           EXPECT_EQ(state().last_error, "");
         }
         // The counterpart to the loop: a small regular file is hashed, so the empty results above
         // do not come from a runtime that never hashes.
         ASSERT_TRUE(mod_runtime_initialize(t.mods, kGame, 0, t.dir.path() / "some.exe"));
         EXPECT_EQ(state().exe_sha256, fingerprint_text("PS-X EXE"));
       }},
      {"reinitialising_drops_the_plan_indexes_and_flags",
       [](Lifecycle& t) {
         ASSERT_TRUE(t.init());
         t.enable();
         ASSERT_TRUE(mod_runtime_commit(t.disc));
         ASSERT_TRUE(state().active.ok);
         // Makes sure there is a plan to drop; otherwise the checks for emptiness below would
         // prove nothing.
         ASSERT_EQ(state().raw_write_index.size(), 1u);
         // Set by hand for the same reason: the flags have to be true before the second
         // initialisation is seen to clear them.
         state().boot_decided = state().disc_patches_enabled = state().disc_guard_failed = true;
         state().last_error = "old";
         ASSERT_TRUE(t.init(nullptr, 0x80020000u));
         RuntimeMods& s = state();
         EXPECT_FALSE(s.active.ok);
         EXPECT_TRUE(s.active.writes.empty());
         EXPECT_TRUE(s.active.fingerprint.empty());
         EXPECT_TRUE(s.preview.writes.empty());
         EXPECT_TRUE(s.raw_write_index.empty());
         EXPECT_FALSE(s.boot_decided || s.disc_patches_enabled || s.disc_guard_failed);
         EXPECT_TRUE(s.hashed_disc_path.empty());
         EXPECT_TRUE(s.disc_sha256.empty());
         EXPECT_EQ(s.last_error, "");
         // The new entry address 0x80020000 is taken over too, without its segment bits.
         EXPECT_EQ(s.entry_pc, 0x00020000u);
         // The selections come back from state.toml, which the commit saved.
         EXPECT_TRUE(s.manager.feature_enabled("w", "legacy"));
       }},
      {"netplay_clear_before_initialisation_returns_true_silently",
       [](Lifecycle& t) {
         // This initialisation has to fail so that the clear meets an uninitialised runtime,
         // whatever earlier cases did.
         write_text(t.mods / "bundled", "x");
         std::string init_error;
         ASSERT_FALSE(t.init(&init_error));
         std::string error = "stale";
         // Captured output has to be fetched again before another capture starts, so each
         // CaptureStdout is paired with one GetCapturedStdout.
         testing::internal::CaptureStdout();
         EXPECT_TRUE(mod_runtime_clear_for_netplay(&error));
         EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
         // Unlike a commit on an uninitialised runtime, the clear empties the caller's error
         // string.
         EXPECT_EQ(error, "");
         EXPECT_TRUE(mod_runtime_clear_for_netplay(nullptr));
       }},
      {"netplay_clear_after_initialisation_drops_the_plan_and_says_so_every_time",
       [](Lifecycle& t) {
         ASSERT_TRUE(t.init());
         t.enable();
         ASSERT_TRUE(mod_runtime_commit(t.disc));
         const std::string fingerprint = mod_runtime_fingerprint();
         ASSERT_FALSE(fingerprint.empty());
         // Kept to show that the clear works in memory only and does not touch the player's saved
         // choices.
         const std::string saved = read_text(t.mods / "state.toml");
         state().disc_patches_enabled = state().disc_guard_failed = state().boot_decided = true;
         std::string error = "stale";
         testing::internal::CaptureStdout();
         EXPECT_TRUE(mod_runtime_clear_for_netplay(&error));
         // The second clear finds nothing left to drop, yet it must succeed and print its line
         // again.
         EXPECT_TRUE(mod_runtime_clear_for_netplay(&error));
         EXPECT_EQ(testing::internal::GetCapturedStdout(),
                   "tarvel: mods cleared for netplay (vanilla session)\n"
                   "tarvel: mods cleared for netplay (vanilla session)\n");
         EXPECT_EQ(error, "");
         RuntimeMods& s = state();
         EXPECT_FALSE(s.active.ok);
         EXPECT_TRUE(s.preview.writes.empty());
         EXPECT_TRUE(s.raw_write_index.empty());
         EXPECT_FALSE(s.disc_patches_enabled || s.disc_guard_failed || s.boot_decided);
         EXPECT_TRUE(mod_runtime_fingerprint().empty());
         // The runtime stays initialised, which is what lets the commit below build the plan again
         // without another start-up.
         EXPECT_TRUE(s.initialized);
         EXPECT_EQ(read_text(t.mods / "state.toml"), saved);
         // A later commit restores the plan from the unchanged selections.
         ASSERT_TRUE(mod_runtime_commit(t.disc));
         // The same disc and the same selections must give the same fingerprint, so it can be
         // compared across a clear.
         EXPECT_EQ(mod_runtime_fingerprint(), fingerprint);
         EXPECT_EQ(s.raw_write_index.size(), 1u);
       }},
      {"entry_pc_is_kept_as_its_physical_address",
       [](Lifecycle& t) {
         // The top three address bits only choose the MIPS segment. Without them 0x80010000 and
         // 0xA0010000 both become 0x00010000, and 0xBFC00000 becomes 0x1FC00000; an address that
         // is already physical does not change.
         for (const auto& [given, kept] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{
                  {0x80010000u, 0x00010000u}, {0xA0010000u, 0x00010000u}, {0x00010000u, 0x00010000u},
                  {0xBFC00000u, 0x1FC00000u}}) {
           ASSERT_TRUE(t.init(nullptr, given));
           EXPECT_EQ(state().entry_pc, kept) << std::hex << given;
         }
       }},
  };
}

TEST(ModRuntimeLifecycle, Table) {
  for (const LifecycleCase& c : lifecycle_cases()) {
    SCOPED_TRACE(c.name);
    // A new folder for each case keeps leftovers, such as the file named "bundled", from spoiling
    // the next one.
    Lifecycle t;
    c.run(t);
  }
}

// A cue sheet hashes as its data-track file alone (also when its .bin is
// named); a CHD as every raw sector the reader delivers.
TEST(ModRuntimeHash, CueAsItsDataTrackAndChdOverRawSectors) {
  TempFolder dir;
  // Wraps 30 blocks of 2,048 user bytes into 30 raw sectors, the form in which a data track is
  // stored in a .bin file.
  const Bytes data = disc_fixtures::raw_from_cooked(pattern(30 * kUser));
  const fs::path cue = disc_fixtures::write_two_track_set(dir.path(), data, 300);
  EXPECT_EQ(file_sha(cue), sha_of(data));
  EXPECT_EQ(file_sha(dir.path() / "game (Track 1).bin"), sha_of(data));

  // (chdman 0.251 writes CHDs it cannot read itself for some small data
  // tracks, 30 or 40 sectors of this kind among them; 100 are fine.)
  const Bytes chd_data = disc_fixtures::raw_from_cooked(pattern(100 * kUser));
  const fs::path single = dir.path() / "single.cue";
  write_bytes(dir.path() / "single.bin", chd_data);
  write_text(single, "FILE \"single.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n");
  std::string error;
  ASSERT_TRUE(make_chd_beside(single, "single.chd", &error)) << error;
  PS1::ISOReader reader;
  ASSERT_TRUE(reader.Open((dir.path() / "single.chd").string()));
  // Checked before the hash: with a wrong sector count the hashes would differ without showing
  // why.
  ASSERT_EQ(reader.GetSectorCount(), 100u);
  EXPECT_EQ(file_sha(dir.path() / "single.chd"), sha_of(chd_data));

  // The old value has to be replaced by an empty string on failure, so that a caller cannot take a
  // hash left from an earlier image for this one.
  std::string hash = "stale";
  write_text(dir.path() / "broken.chd", "not a CHD");
  // A file named .chd that does not decode is an error; its plain bytes are not hashed instead.
  EXPECT_FALSE(sha256_file(dir.path() / "broken.chd", hash, &error));
  EXPECT_EQ(error, "cannot decode image fingerprint: " + (dir.path() / "broken.chd").string());
  EXPECT_EQ(hash, "");
  make_fifo(dir.path() / "pipe.bin");
  EXPECT_FALSE(sha256_file(dir.path() / "pipe.bin", hash, &error));
  EXPECT_EQ(error, "cannot fingerprint image: " + (dir.path() / "pipe.bin").string());
  // No path is not a failure: the result is true with an empty hash, as for the empty program
  // image in the lifecycle table.
  EXPECT_TRUE(sha256_file({}, hash, &error));
  EXPECT_EQ(hash, "");
}

// ---- Stock overlay ranges ---------------------------------------------------------

struct RangeCase {
  std::string name;
  std::string image;  // "raw.bin", "cooked.iso", "game.cue" or "game.chd"
  ModPatchTarget target;
  std::uint64_t offset;
  std::uint64_t size;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reads;  // (file position, bytes); empty: fails
  std::string error;  // with a failure; "@" stands for the image's folder
};

TEST(ModRuntimeStockRange, ReadsTheBytesTheGameReads) {
  TempFolder dir;
  const fs::path at = dir.path();
  const Bytes raw = pattern(8 * kRaw, 3);  // a multiple of 2,352: raw sectors
  // 17,384 bytes are no multiple of 2,352, so this image reads as plain 2,048-byte sectors. The
  // 1,000 bytes after the eighth sector let a range end inside a partial sector.
  const Bytes cooked = pattern(8 * kUser + 1000, 5);
  write_bytes(at / "raw.bin", raw);
  write_bytes(at / "cooked.iso", cooked);
  // The indented, lower-case "file" checks that neither leading blanks nor letter case hide the
  // entry.
  write_text(at / "game.cue", "  file \"raw.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n");
  write_text(at / "nofile.cue", "REM nothing\n  TRACK 01 MODE2/2352\n");
  make_fifo(at / "pipe.bin");
  const Bytes chd_data = disc_fixtures::raw_from_cooked(pattern(8 * kUser, 9));
  write_bytes(at / "chd.bin", chd_data);
  write_text(at / "chd.cue", "FILE \"chd.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n");
  std::string tool_error;
  ASSERT_TRUE(make_chd_beside(at / "chd.cue", "game.chd", &tool_error)) << tool_error;

  using T = ModPatchTarget;
  // In the first row user byte 2000 lies in sector 0 at 24 + 2000 = 2024, with 48 bytes left
  // there. Sector 1 gives all its 2,048 from 2352 + 24 = 2376, and sector 2 the remaining 2,000
  // from 4704 + 24 = 4728. The limit rows come in pairs: 16384 + 1000 ends exactly with the cooked
  // file and 1001 goes past it; on the raw image 7 * 2048 + 48 + 2000 ends exactly with sector 7,
  // and 2001 does not.
  const std::vector<RangeCase> cases = {
      {"user_range_on_a_raw_bin_skips_headers_and_error_correction", "raw.bin", T::disc_user, 2000, 4096,
       {{2024, 48}, {2376, 2048}, {4728, 2000}}, ""},
      {"raw_range_on_a_raw_bin_is_the_file", "raw.bin", T::disc_raw, 100, 5000, {{100, 5000}}, ""},
      {"user_range_on_a_cooked_image_is_the_file", "cooked.iso", T::disc_user, 2000, 3000, {{2000, 3000}}, ""},
      {"range_ending_at_the_end_of_the_file_passes", "cooked.iso", T::disc_user, 8 * kUser, 1000,
       {{8 * kUser, 1000}}, ""},
      {"one_byte_more_fails", "cooked.iso", T::disc_user, 8 * kUser, 1001, {},
       "overlay expected range exceeds stock image"},
      {"user_range_ending_with_the_last_raw_sector_passes", "raw.bin", T::disc_user, 7 * kUser + 48, 2000,
       {{7 * kRaw + 24 + 48, 2000}}, ""},
      {"user_range_past_the_last_raw_sector_fails", "raw.bin", T::disc_user, 7 * kUser + 48, 2001, {},
       "overlay expected range exceeds stock image"},
      {"range_starting_beyond_the_end_fails", "raw.bin", T::disc_raw, 9 * kRaw, 1, {},
       "overlay expected range exceeds stock image"},
      {"cue_sheet_reads_its_first_file", "game.cue", T::disc_user, 2000, 100, {{2024, 48}, {2376, 52}}, ""},
      {"cue_sheet_without_a_file_fails", "nofile.cue", T::disc_user, 0, 4, {},
       "disc CUE has no source file: @/nofile.cue"},
      {"fifo_as_the_disc_fails_without_blocking", "pipe.bin", T::disc_raw, 0, 4, {},
       "cannot open stock image range: @/pipe.bin"},
      {"missing_image_fails", "none.bin", T::disc_raw, 0, 4, {}, "cannot open stock image range: @/none.bin"},
      {"chd_beyond_its_last_sector_fails", "game.chd", T::disc_user, 8 * kUser - 10, 11, {},
       "overlay expected range exceeds stock CHD"},
      {"broken_chd_fails", "cooked.chd", T::disc_user, 0, 4, {}, "cannot open stock CHD range: @/cooked.chd"},
  };
  write_text(at / "cooked.chd", "not a CHD");
  for (const RangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    ModResolution::Overlay o;
    o.target = c.target;
    o.offset = c.offset;
    // Only the length of the payload matters here: it is the length of the stock range to hash.
    // The zero bytes themselves must not enter the result.
    o.payload.assign(c.size, 0);
    std::string hash, error;
    const bool read = stock_range_sha256(at / c.image, o, hash, error);
    if (c.reads.empty()) {
      EXPECT_FALSE(read);
      std::string expected = c.error;
      // The temporary folder is known only at run time, so the table writes "@" and the real path
      // is put in here.
      if (const std::size_t a = expected.find('@'); a != std::string::npos) expected.replace(a, 1, at.string());
      EXPECT_EQ(error, expected);
      continue;
    }
    ASSERT_TRUE(read) << error;
    // game.cue names raw.bin, so it shares those bytes. The CHD rows of the table expect failures
    // and do not get this far.
    const Bytes& file = c.image == "cooked.iso" ? cooked : raw;
    Bytes expected_bytes;
    for (const auto& [position, n] : c.reads) {
      expected_bytes.insert(expected_bytes.end(), file.begin() + static_cast<long>(position),
                            file.begin() + static_cast<long>(position + n));
    }
    // Guards the table itself: the pieces of a row have to add up to its size, as 48 + 2048 + 2000
    // = 4096 do.
    ASSERT_EQ(expected_bytes.size(), c.size);
    EXPECT_EQ(hash, sha_of(expected_bytes));
  }

  // A CHD's user bytes are those of its Form 1 sectors, its raw bytes the sectors.
  ModResolution::Overlay o;
  o.target = T::disc_user;
  // User byte 2048 + 2000 is byte 2000 of sector 1. The range of 100 bytes takes the last 48 there
  // and the first 52 of sector 2, skipping what lies between them.
  o.offset = kUser + 2000;
  o.payload.assign(100, 0);
  std::string hash, error;
  ASSERT_TRUE(stock_range_sha256(at / "game.chd", o, hash, error)) << error;
  Bytes expected(chd_data.begin() + kRaw + 24 + 2000, chd_data.begin() + kRaw + 24 + 2048);
  expected.insert(expected.end(), chd_data.begin() + 2 * kRaw + 24, chd_data.begin() + 2 * kRaw + 24 + 52);
  EXPECT_EQ(hash, sha_of(expected));
  o.target = T::disc_raw;
  // Seven bytes before the end of raw sector 2, so 7 bytes come from that sector and 93 from
  // sector 3. Raw ranges run on without a gap.
  o.offset = 3 * kRaw - 7;
  ASSERT_TRUE(stock_range_sha256(at / "game.chd", o, hash, error)) << error;
  EXPECT_EQ(hash, sha_of(chd_data, 3 * kRaw - 7, 100));
}

// ---- Commit failures ----------------------------------------------------------------

// The baseline plan: package "base" writes a raw byte of the stock disc and
// lays a checked overlay over user bytes; a failing commit must leave it.
struct CommitBed {
  TempFolder dir;
  fs::path mods = dir.path() / "mods";
  fs::path disc;
  Bytes data = disc_fixtures::raw_from_cooked(pattern(12 * kUser, 11));
  std::string disc_sha;

  // The kinds build on each other: the CHD is made from the cue sheet, and the cue sheet names
  // disc.bin. `disc` ends up as the image that the commit is given.
  explicit CommitBed(const std::string& kind) {
    write_bytes(dir.path() / "disc.bin", data);
    disc = dir.path() / "disc.bin";
    if (kind != "bin") {
      write_text(dir.path() / "disc.cue", "FILE \"disc.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n");
      disc = dir.path() / "disc.cue";
    }
    if (kind == "chd") {
      std::string error;
      EXPECT_TRUE(make_chd_beside(disc, "disc.chd", &error)) << error;
      disc = dir.path() / "disc.chd";
    }
    // Has to follow the choice of `disc`, because the manifest must carry the hash of the very
    // image that is committed.
    disc_sha = file_sha(disc);
    const Bytes payload = pattern(3000, 1);
    // The patch is in raw sector 2; the overlay covers user bytes 10340 to 13339, which are in
    // sectors 5 and 6. Its stock hash makes every commit read the disc again, and so a spoiled
    // image is noticed later.
    install(mods, "base", disc_package("base", disc_sha,
                                       raw_patch(2 * kRaw + 30, hex_of(data, 2 * kRaw + 30, 2), "aa bb") +
                                           overlay("disc_user", 5 * kUser + 100, "o.bin", payload,
                                                   stock_sha(5 * kUser + 100, 3000))),
            {{"o.bin", payload}});
  }
  // The stock user bytes of a range, as the game reads them.
  std::string stock_sha(std::uint64_t user, std::uint64_t size) const {
    Bytes bytes;
    // User byte 10340 is byte 100 of sector 5, so it is found at 5 * 2352 + 24 + 100 = 11884 in
    // the raw data.
    for (std::uint64_t u = user; u < user + size; u++) bytes.push_back(data[u / kUser * kRaw + 24 + u % kUser]);
    return sha_of(bytes);
  }
  void enable(const std::string& id) {
    ModFeatureSelection& f = state().manager.selections[id].features["f"];
    // Both flags are needed: enabled_set marks an explicit choice, which then counts in place of
    // the manifest default. The "extra" packages below are off by default.
    f.enabled = f.enabled_set = true;
  }
};

// The expected error is a function because some messages contain a path that exists only once the
// bed is built.
struct FailureCase {
  std::string name;
  std::string kind;  // the stock image: "bin", "cue" or "chd"
  std::function<void(CommitBed&)> spoil;  // after the baseline commit
  std::function<std::string(const CommitBed&)> error;
};

TEST(ModRuntimeCommit, EachFailureLeavesThePreviousPlan) {
  // The baseline commit has already hashed the disc under its path, and the failing commit names
  // the same path. A replaced disc is therefore found by the stock range check, not by a hash that
  // no longer fits.
  const std::vector<FailureCase> cases = {
      {"resolution_errors_join_with_one_line_feed", "bin",
       [](CommitBed& b) {
         for (const std::string id : {"x", "y"}) {
           install(b.mods, id, "format_version = 5\nid = \"" + id + "\"\nversion = \"1.0.0\"\nname = \"" + id +
                                   "\"\n[[target]]\ngame_id = \"OTHER-1\"\n");
         }
         // The new manifests are on disk only; the manager learns of them through another scan.
         ASSERT_TRUE(state().manager.scan());
         state().manager.selections["x"].enabled = state().manager.selections["y"].enabled = true;
       },
       [](const CommitBed&) {
         return std::string("package does not target this game/image: x\n"
                            "package does not target this game/image: y");
       }},
      {"stock_bytes_differ_even_with_an_older_failure_kept", "bin",
       [](CommitBed& b) {
         // The payload hash is right and the stock hash is that of eight bytes of value 2, so only
         // the check against the disc can fail.
         install(b.mods, "extra",
                 disc_package("extra", b.disc_sha, overlay("disc_user", 100, "p/q.bin", Bytes(8, 1), sha_of(Bytes(8, 2))),
                              false),
                 {{"p/q.bin", Bytes(8, 1)}});
         ASSERT_TRUE(state().manager.scan());
         b.enable("extra");
         // An earlier message must neither hide the new failure nor remain in its place.
         state().last_error = "an older failure";
       },
       [](const CommitBed&) { return std::string("extra/p/q.bin: stock overlay range checksum failed"); }},
      {"range_beyond_the_end_of_the_data_file", "bin",
       [](CommitBed& b) {
         // The range starts 4 bytes before the end of the 12 sectors and is 5 bytes long, so it
         // goes one byte too far.
         install(b.mods, "extra",
                 disc_package("extra", b.disc_sha, overlay("disc_user", 12 * kUser - 4, "q.bin", Bytes(5, 1),
                                                           sha_of(Bytes(5, 2))),
                              false),
                 {{"q.bin", Bytes(5, 1)}});
         ASSERT_TRUE(state().manager.scan());
         b.enable("extra");
       },
       [](const CommitBed&) { return std::string("overlay expected range exceeds stock image"); }},
      {"data_file_replaced_by_a_fifo", "bin",
       [](CommitBed& b) {
         fs::remove(b.disc);
         make_fifo(b.disc);
       },
       [](const CommitBed& b) { return "cannot open stock image range: " + b.disc.string(); }},
      {"cue_sheet_without_file", "cue",
       [](CommitBed& b) { write_text(b.disc, "TRACK 01 MODE2/2352\nFILE \"unclosed.bin BINARY\n"); },
       [](const CommitBed& b) { return "disc CUE has no source file: " + b.disc.string(); }},
      {"cue_sheet_replaced_by_a_fifo", "cue",
       [](CommitBed& b) {
         fs::remove(b.disc);
         make_fifo(b.disc);
       },
       [](const CommitBed& b) { return "cannot open disc CUE: " + b.disc.string(); }},
      {"chd_that_no_longer_opens", "chd", [](CommitBed& b) { write_text(b.disc, "not a CHD any more"); },
       [](const CommitBed& b) { return "cannot open stock CHD range: " + b.disc.string(); }},
      {"range_beyond_the_last_chd_sector", "chd",
       [](CommitBed& b) {
         // Offset 12 * 2352 is the first byte after the last sector, so no part of this range
         // exists.
         install(b.mods, "extra",
                 disc_package("extra", b.disc_sha, overlay("disc_raw", 12 * kRaw, "q.bin", Bytes(5, 1),
                                                           sha_of(Bytes(5, 2))),
                              false),
                 {{"q.bin", Bytes(5, 1)}});
         ASSERT_TRUE(state().manager.scan());
         b.enable("extra");
       },
       [](const CommitBed&) { return std::string("overlay expected range exceeds stock CHD"); }},
      {"derived_disc_step_fails", "bin",
       [](CommitBed& b) {
         // The declared patch hash of 64 letters "a" does not match the three zero bytes of
         // d.vcdiff, so the step stops at its checksum.
         install(b.mods, "dd", derived_disc_manifest("dd", "d.vcdiff", std::string(64, 'a'), 10, std::string(64, 'b')),
                 {{"d.vcdiff", Bytes(3, 0)}});
         ASSERT_TRUE(state().manager.scan());
         state().manager.selections["dd"].enabled = true;
       },
       [](const CommitBed&) { return std::string("dd: derived-disc patch checksum failed"); }},
      {"state_file_cannot_be_saved", "bin",
       [](CommitBed& b) {
         fs::remove(b.mods / "state.toml");
         // A folder with something in it cannot be written as a file, nor removed by a plain
         // delete.
         fs::create_directories(b.mods / "state.toml" / "in-the-way");
       },
       [](const CommitBed&) {
         // The message may depend on the system, so it is taken from a direct call to save_state,
         // which has to fail as well.
         std::string error;
         EXPECT_FALSE(state().manager.save_state(&error));
         return error;
       }},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    CommitBed bed(c.kind);
    ASSERT_TRUE(mod_runtime_initialize(bed.mods, kGame, 0x80010000u, {}));
    std::string error;
    ASSERT_TRUE(mod_runtime_commit(bed.disc, &error)) << error;
    RuntimeMods& s = state();
    ASSERT_EQ(s.active.writes.size(), 1u);
    // Copies, not references: `s` is the live state and would show a changed plan on both sides of
    // the comparison.
    const std::string fingerprint = s.active.fingerprint;
    const ModSectorIndex raw_writes = s.raw_write_index, user_overlays = s.user_overlay_index;
    const std::string saved = read_text(bed.mods / "state.toml");
    s.boot_decided = true;

    c.spoil(bed);
    // Has to come after spoil(), since one case gets its text by trying to save into the spoiled
    // folder.
    const std::string expected = c.error(bed);
    ASSERT_FALSE(expected.empty());
    error = "untouched";
    EXPECT_FALSE(mod_runtime_commit(bed.disc, &error));
    EXPECT_EQ(error, expected);
    EXPECT_EQ(s.last_error, expected);
    EXPECT_EQ(s.active.fingerprint, fingerprint);
    EXPECT_TRUE(s.active.ok);
    EXPECT_EQ(s.raw_write_index, raw_writes);
    EXPECT_EQ(s.user_overlay_index, user_overlays);
    EXPECT_TRUE(s.effective_disc_path.empty());
    EXPECT_TRUE(s.boot_decided) << "the boot decision of the plan in force stays";
    // In that case state.toml is now a folder, so there is no saved text to compare.
    if (c.name != "state_file_cannot_be_saved") {
      EXPECT_EQ(read_text(bed.mods / "state.toml"), saved);
    }
    if (c.name == "resolution_errors_join_with_one_line_feed") {
      // The preview holds the failed resolution with both errors, while `active` still holds the
      // plan in force.
      EXPECT_FALSE(s.preview.ok);
      EXPECT_EQ(s.preview.errors.size(), 2u);
    }
  }
}

// The disc is hashed again only when the commit names another path.
TEST(ModRuntimeCommit, OnePathHashesOnce) {
  CommitBed bed("bin");
  ASSERT_TRUE(mod_runtime_initialize(bed.mods, kGame, 0, {}));
  std::string error;
  ASSERT_TRUE(mod_runtime_commit(bed.disc, &error)) << error;
  EXPECT_EQ(state().disc_sha256, bed.disc_sha);
  EXPECT_EQ(state().hashed_disc_path, bed.disc);
  // Changed bytes outside every checked range: the old hash still stands.
  Bytes changed = bed.data;
  // Sector 11 lies outside the patch in sector 2 and the overlay in sectors 5 and 6, and flipping
  // the bits is sure to change the byte.
  changed[11 * kRaw + 100] ^= 0xFF;
  write_bytes(bed.disc, changed);
  ASSERT_TRUE(mod_runtime_commit(bed.disc, &error)) << error;
  EXPECT_EQ(state().disc_sha256, bed.disc_sha);
  // Another spelling of the path hashes again, and the package no longer fits.
  const fs::path other = bed.dir.path() / "." / "disc.bin";
  EXPECT_FALSE(mod_runtime_commit(other, &error));
  EXPECT_EQ(error, "package does not target this game/image: base");
  // The remembered path and hash move on even though the commit failed; they describe the disc
  // last looked at, not the plan in force.
  EXPECT_EQ(state().hashed_disc_path, other);
  EXPECT_EQ(state().disc_sha256, sha_of(changed));
}

// Writes are listed under the sector they start in, in write order; an
// overlay under every sector it covers; boot-executable writes nowhere.
TEST(ModRuntimeCommit, SectorIndexRows) {
  TempFolder dir;
  const fs::path mods = dir.path() / "mods";
  const Bytes data = pattern(40 * kRaw, 13);
  write_bytes(dir.path() / "disc.bin", data);
  const std::string disc_sha = sha_of(data);
  // From user byte 2000 of sector 3, the 2,148 bytes fill 48 there, 2,048 in sector 4 and 52 in
  // sector 5. From raw byte 2000 of sector 10, the 400 bytes fill 352 there and 48 in sector 11.
  const Bytes user_payload = pattern(2048 + 100, 2), raw_payload = pattern(400, 4);
  install(mods, "p",
          disc_package("p", disc_sha,
                       raw_patch(0x80010000u, "00 00", "11 11", "main_exe") +
                           raw_patch(7 * kRaw + 16, hex_of(data, 7 * kRaw + 16, 4), "01 02 03 04") +
                           raw_patch(7 * kRaw + 100, hex_of(data, 7 * kRaw + 100, 1), "05") +
                           raw_patch(20 * kUser + 100, "00", "06", "disc_user") +
                           overlay("disc_user", 3 * kUser + 2000, "u.bin", user_payload, "") +
                           overlay("disc_raw", 10 * kRaw + 2000, "r.bin", raw_payload, "")),
          {{"u.bin", user_payload}, {"r.bin", raw_payload}});
  ASSERT_TRUE(mod_runtime_initialize(mods, kGame, 0, {}));
  std::string error;
  ASSERT_TRUE(mod_runtime_commit(dir.path() / "disc.bin", &error)) << error;
  const RuntimeMods& s = state();
  ASSERT_EQ(s.active.writes.size(), 4u);
  // Each index entry named by the write or overlay it points at.
  const auto writes = [&](const ModSectorIndex& index) {
    // Positions in the index mean little in a failure message, so they are turned into addresses.
    // at() throws if a position points outside the plan.
    std::map<std::uint32_t, std::vector<std::uint64_t>> out;
    for (const auto& [lba, positions] : index)
      for (std::uint64_t p : positions) out[lba].push_back(s.active.writes.at(p).address);
    return out;
  };
  const auto overlays = [&](const ModSectorIndex& index) {
    std::map<std::uint32_t, std::vector<std::uint64_t>> out;
    for (const auto& [lba, positions] : index)
      for (std::uint64_t p : positions) out[lba].push_back(s.active.overlays.at(p).offset);
    return out;
  };
  using Rows = std::map<std::uint32_t, std::vector<std::uint64_t>>;
  // Two writes in sector 7 share one row in manifest order. Comparing whole maps also shows that
  // the main_exe write was not filed under some sector worked out from its address.
  EXPECT_EQ(writes(s.raw_write_index), (Rows{{7, {7 * kRaw + 16, 7 * kRaw + 100}}}));
  EXPECT_EQ(writes(s.user_write_index), (Rows{{20, {20 * kUser + 100}}}));
  EXPECT_EQ(overlays(s.user_overlay_index),
            (Rows{{3, {3 * kUser + 2000}}, {4, {3 * kUser + 2000}}, {5, {3 * kUser + 2000}}}));
  EXPECT_EQ(overlays(s.raw_overlay_index), (Rows{{10, {10 * kRaw + 2000}}, {11, {10 * kRaw + 2000}}}));
  EXPECT_FALSE(s.boot_decided);
  EXPECT_EQ(s.last_error, "");
}

}  // namespace
}  // namespace TarvelV4
