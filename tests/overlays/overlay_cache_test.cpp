// The shard cache: names, the folder scan into the cache index, the ABI
// preflight and its marker, the lazy manifest index, BIOS-resident preload,
// the publication check and publish protocol, lazy binding through the
// dispatcher, and the backend choice. Shards are compiled with tcc under
// umask 077 as the compile command writes them; the foreign-owner rows need
// root (CI runs as root) and fail with the reason otherwise.
#include <unistd.h>

#include <cstdlib>

#include "overlay_test_support.h"
#include "platform/file.h"
#include "psx-runtime/overlays/overlays.h"

using namespace ovtest;
using namespace overlay;

// Declared outside the anonymous namespace because inside it the name would refer to a different
// variable with internal linkage. The loader calls the hook with the path it has just checked,
// before opening the file.
extern void (*g_overlay_publish_race_hook)(const char* path);

namespace {

constexpr uint32_t kConfigHash = 0x0badf00du;
// The gc field repeats kConfigHash in hex, so the two constants must change together or the scan
// will look in another folder.
constexpr char kTag[] = "cg10_ea3d3259_gc0badf00d_f0";

// Fills in g_loader directly rather than through overlay_loader_init, so the loader stays inactive
// and a test that needs it active sets the flag itself.
class CacheTest : public OverlayTest {
 protected:
  void SetUp() override {
    OverlayTest::SetUp();
    // Must come before any file is made, so that folders and shards are created private. The
    // temporary folder already exists by then, so its mode is set explicitly on the next line.
    umask_ = umask(077);
    fs::permissions(dir_.path(), fs::perms::owner_all, fs::perm_options::replace);
    root_ = dir_.path() / "cache";
    std::snprintf(g_loader.cache_dir, sizeof g_loader.cache_dir, "%s", root_.c_str());
    std::snprintf(g_loader.game_id, sizeof g_loader.game_id, "GAME");
    g_loader.config_hash = kConfigHash;
    g_overlay_region_floor_saved_ = g_overlay_region_floor;
  }
  // Puts back what the tests change outside the fixture: the hook, the resimulation query, the
  // region floor and the process-wide umask. Left in place, they would carry over into later
  // tests.
  void TearDown() override {
    g_overlay_publish_race_hook = nullptr;
    overlay_loader_set_resimulating_query(nullptr);
    g_overlay_region_floor = g_overlay_region_floor_saved_;
    umask(umask_);
    OverlayTest::TearDown();
  }
  fs::path folder(const char* backend) const { return root_ / "GAME" / backend / "linux-x64" / kTag; }
  // The marker is named after the ABI in hex, 22 = 0x16. With it present the scan skips the
  // preflight, which lets tests use empty files as shards.
  static void mark_swept(const fs::path& f) { write_text(f / ".abi_00000016.ok", ""); }

  // A shard at folder/name whose one function writes mark into v0, with its
  // manifest for code of `words` at entry.
  void shard(const fs::path& path, uint32_t entry, const std::vector<uint32_t>& words, int abi = 22,
             uint32_t mark = 1) {
    // The code goes into RAM first and the CRC is taken from there, so the new shard matches live
    // RAM until a test pokes over it.
    poke_code(entry, words);
    const uint32_t crc = ram_crc(entry, 4 * (uint32_t)words.size());
    char fn[16];
    std::snprintf(fn, sizeof fn, "func_%08X", entry);
    ShardSource src;
    src.abi = abi;
    src.funcs = {fn};
    src.mark = mark;
    build_shard("tcc", src.text(), path);
    char manifest[96];
    // The range covers exactly the given words: three of them give a length of C.
    std::snprintf(manifest, sizeof manifest, "F %08X %08X\nR %08X %X\n", entry, crc, entry, 4 * (unsigned)words.size());
    std::string m = path.string();
    // Cuts the three characters of ".so", so the path passed in has to end with that suffix.
    write_text(m.substr(0, m.size() - 3) + ".ranges", manifest);
  }

  TempDir dir_;
  fs::path root_;
  mode_t umask_ = 0;
  uint32_t g_overlay_region_floor_saved_ = 0;
};

// Run as MIPS code this returns 7 in v0, while the compiled shard writes its mark there. The value
// therefore shows which of the two was executed.
const std::vector<uint32_t> kReturn = {addiu(2, 0, 7), jr(31), kNop};

// Hex digits may be in either case, but the separators, the field width of eight and the
// lower-case suffix are strict. A third field is checked for form and not returned.
TEST(CacheNames, OnlyTwoOrThreeHexFieldsWithSharedObjectSuffixParse) {
  struct Row {
    const char* name;
    int ok;
    uint32_t region, crc;
  } rows[] = {
      {"00010000_1A2B3C4D.so", 1, 0x00010000, 0x1A2B3C4D},
      {"0001abcd_deadbeef.so", 1, 0x0001ABCD, 0xDEADBEEF},
      {"00010000_1A2B3C4D_00000001.so", 1, 0x00010000, 0x1A2B3C4D},
      {"00010000_1a2b3c4d_FFFFffff.so", 1, 0x00010000, 0x1A2B3C4D},
      {"00010000-1A2B3C4D.so", 0, 0, 0},
      {"00010000_1A2B3C4D.so.", 0, 0, 0},
      {"000100000_1A2B3C4D.so", 0, 0, 0},
      {"0001000_1A2B3C4D.so", 0, 0, 0},
      {"0001000G_1A2B3C4D.so", 0, 0, 0},
      {"00010000_1A2B3C4D.SO", 0, 0, 0},
      {"00010000_1A2B3C4D.dll", 0, 0, 0},
      {"00010000_1A2B3C4D-00000001.so", 0, 0, 0},
      {"00010000_1A2B3C4D_0000000x.so", 0, 0, 0},
      {"", 0, 0, 0},
  };
  for (const Row& r : rows) {
    // Start values that match no row, so a refused name can be seen to leave both outputs
    // untouched.
    uint32_t region = 0x55, crc = 0x66;
    EXPECT_EQ(psx_overlay_cache_name_parse(r.name, &region, &crc), r.ok) << r.name;
    EXPECT_EQ(region, r.ok ? r.region : 0x55u) << r.name;
    EXPECT_EQ(crc, r.ok ? r.crc : 0x66u) << r.name;
  }
  // Both outputs are optional; a caller may ask only whether the name is valid.
  EXPECT_EQ(psx_overlay_cache_name_parse("00010000_1A2B3C4D.so", nullptr, nullptr), 1);
}

// Of the five names in the gcc folder only the first two parse: the others have no hex fields, a
// CRC that is too short, or another suffix. With the one tcc file that makes three entries.
TEST_F(CacheTest, ScanIndexesEachShardFileOnceAndMakesItsFoldersPrivate) {
  const fs::path gcc = folder("gcc"), tcc = folder("tcc");
  mark_swept(gcc);
  mark_swept(tcc);
  for (const char* n : {"00010000_00000001.so", "00020000_00000002_00000000.so", "notashard.so", "00030000_3.so",
                        "00040000_00000004.dll"})
    write_text(gcc / n, "");
  write_text(tcc / "00010000_00000009.so", "");
  // Scanning twice shows that a rescan does not add the same files again.
  scan_cache_dir();
  scan_cache_dir();
  ASSERT_EQ(g_cache.count, 3);
  EXPECT_EQ(g_cache.entries[0].path, (gcc / "00010000_00000001.so").string());
  // gcc shards get priority 2 and tcc shards 1, and the gcc folder comes first in the index.
  EXPECT_EQ(g_cache.entries[0].backend_priority, 2);
  EXPECT_EQ(g_cache.entries[1].region_crc, 2u);
  EXPECT_EQ(g_cache.entries[2].backend_priority, 1);
  EXPECT_EQ(g_cache.entries[2].region_crc, 9u);
  EXPECT_NE(g_cache.entries[0].write_time, 0u);
  // The folders the scan made are private to this user.
  EXPECT_EQ(fs::status(root_).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(gcc).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(CacheTest, InventoryIsPrintedOnlyWhenAskedFor) {
  const fs::path gcc = folder("gcc");
  mark_swept(gcc);
  write_text(gcc / "00010000_00000001.so", "");
  write_text(gcc / "00010000_00000001.resident", "tarvel bios resident shard v1");
  // The value "0" must count as off, not merely as set. The shard has no manifest, so the
  // inventory line reports functions=0.
  for (const char* value : {"0", "1"}) {
    setenv("PSX_OVERLAY_CACHE_INVENTORY", value, 1);
    testing::internal::CaptureStderr();
    scan_cache_dir();
    const std::string out = testing::internal::GetCapturedStderr();
    if (value[0] == '0')
      EXPECT_EQ(out, "");
    else
      EXPECT_EQ(out,
                "overlay cache scan: 1 shared library file(s) indexed [arch=linux-x64]\n"
                "  [0] 00010000_00000001.so (region=0x00010000, functions=0, BIOS-resident)\n");
  }
  // The environment belongs to the whole process, so a leftover value would make later scans print
  // too.
  unsetenv("PSX_OVERLAY_CACHE_INVENTORY");
}

TEST_F(CacheTest, TheIndexHoldsAtMost4096FilesAndSaysSo) {
  const fs::path gcc = folder("gcc");
  mark_swept(gcc);
  for (uint32_t i = 0; i < 4097; i++) {
    char name[32];
    // Zero-padded hex sorts in numeric order, so the last of the 4097 names is 4096 << 12 =
    // 0x01000000, and that is the one which must be left out.
    std::snprintf(name, sizeof name, "%08X_00000000.so", i << 12);
    // The temporary stream creates the empty file and closes it at once, so the loop does not pile
    // up open descriptors.
    std::ofstream(gcc / name);
  }
  scan_cache_dir();
  EXPECT_EQ(g_cache.count, 4096);
  EXPECT_NE(std::string(overlay_loader_last_msg()).find("CACHE INDEX FULL (4096)"), std::string::npos)
      << overlay_loader_last_msg();
  EXPECT_EQ(cache_index_find((gcc / "01000000_00000000.so").c_str()), -1);  // the last name in order
}

// The other folder differs from the expected tag only in its gc field. Its shard must not be
// indexed, but the message names both tags so that the mismatch can be seen.
TEST_F(CacheTest, ShardsOnlyUnderAnotherTagAreReportedWithBothTags) {
  const fs::path other = root_ / "GAME" / "tcc" / "linux-x64" / "cg10_ea3d3259_gc00000000_f0";
  write_text(other / "00010000_00000001.so", "");
  scan_cache_dir();
  EXPECT_EQ(g_cache.count, 0);
  const std::string msg = overlay_loader_last_msg();
  EXPECT_NE(msg.find(std::string("tcc/") + kTag), std::string::npos) << msg;
  EXPECT_NE(msg.find("tcc/cg10_ea3d3259_gc00000000_f0"), std::string::npos) << msg;
}

// No folder is marked beforehand here, so the scan really examines the shards. The current folder
// earns its marker; the stale one does not, and its shard stays out of the index but on disk.
TEST_F(CacheTest, PreflightMarksAFolderOfCurrentShardsAndKeepsStaleOnesOnDisk) {
  const fs::path good = folder("gcc") / "00010000_00000001.so", stale = folder("tcc") / "00010000_00000002.so";
  shard(good, 0x80010000u, kReturn, 22);
  shard(stale, 0x80010000u, kReturn, 21);
  scan_cache_dir();
  EXPECT_TRUE(fs::exists(folder("gcc") / ".abi_00000016.ok"));
  EXPECT_FALSE(fs::exists(folder("tcc") / ".abi_00000016.ok"));
  EXPECT_NE(std::string(overlay_loader_last_msg()).find("abi preflight: rejected 1 stale DLL(s), kept 0 in"),
            std::string::npos)
      << overlay_loader_last_msg();
  ASSERT_EQ(g_cache.count, 1);
  EXPECT_EQ(g_cache.entries[0].path, good.string());
  EXPECT_TRUE(fs::exists(stale));
  // The sweep runs again at the next scan until the folder passes.
  loader_log("-");
  // The last message was overwritten just before, so finding the rejection again proves that this
  // scan repeated the sweep.
  scan_cache_dir();
  EXPECT_NE(std::string(overlay_loader_last_msg()).find("rejected 1"), std::string::npos);
}

// Pages are 4 KB of physical RAM. The range at 801FF800 ends exactly at 80200000 and touches only
// page 511; the one at 80100F00 runs to 80101100 and so touches pages 0x100 and 0x101.
TEST_F(CacheTest, LazyIndexLinksEachRecordToItsPagesAndEntryBits) {
  const fs::path f = folder("gcc");
  mark_swept(f);
  write_text(f / "00100000_00000001.so", "");
  write_text(f / "00100000_00000001.ranges",
             "F 801FF800 22222222\nR 801FF800 800\nF 80100F00 11111111\nR 80100F00 200\nR 80100000 10\n");
  write_text(f / "00110000_00000002.so", "");  // no manifest: indexed, takes no part in lookups
  scan_cache_dir();
  ASSERT_EQ(g_cache.count, 2);
  EXPECT_EQ(g_cache.entries[0].manifest_entries, 2);
  EXPECT_EQ(g_cache.entries[0].indexed_entries, 2);
  EXPECT_EQ(g_cache.entries[1].has_manifest, 0);
  EXPECT_EQ(overlay_loader_lazy_manifest_count(), 2);
  EXPECT_TRUE(exact_entry_test(0x00100F00u));
  EXPECT_TRUE(exact_entry_test(0x001FF800u));
  EXPECT_FALSE(exact_entry_test(0x00100000u));  // a range start, not an entry
  EXPECT_EQ(overlay_loader_is_candidate(0x80100F00u), 0);  // the loader is not active
  // The same address gave 0 a moment ago: the index alone is not enough, the loader must be active
  // as well.
  g_loader.active = 1;
  EXPECT_EQ(overlay_loader_is_candidate(0x80100F00u), 1);
  EXPECT_EQ(overlay_loader_is_candidate(0x80100F02u), 0);
  // Each page a record's ranges touch is linked once: 0x100 (two ranges),
  // 0x101 and 511.
  std::vector<std::pair<uint32_t, uint32_t>> links;
  // Walks the linked list of each page in page order, so the result can be compared directly with
  // the expected pairs.
  for (uint32_t page = 0; page < kRamPages; page++)
    for (int32_t l = g_lazy.page_head[page]; l >= 0; l = g_lazy.links[l].next)
      links.emplace_back(page, g_lazy.rec[g_lazy.links[l].rec].man.entry);
  const std::vector<std::pair<uint32_t, uint32_t>> want = {
      {0x100, 0x80100F00u}, {0x101, 0x80100F00u}, {511, 0x801FF800u}};
  EXPECT_EQ(links, want);
  // A rescan rebuilds the index from nothing.
  scan_cache_dir();
  EXPECT_EQ(overlay_loader_lazy_manifest_count(), 2);
  // Had the rescan appended to the old index, there would be 4 records and 6 links instead of 2
  // and 3.
  EXPECT_EQ(g_lazy.link_count, 3);
}

// Both shards match RAM at first, but only one has a .resident file beside it. The preload must
// take that one and leave the other alone.
TEST_F(CacheTest, ResidentShardsWithWholeManifestsArePreloaded) {
  const fs::path f = folder("gcc");
  shard(f / "00010000_00000001.so", 0x80010000u, kReturn);
  // The explicit length keeps the two leading zero bytes, which a plain string literal would end
  // at. The marker text must be recognized although it does not start the file.
  write_text(f / "00010000_00000001.resident", std::string("\0\0", 2) + "tarvel bios resident shard v1\n");
  shard(f / "00020000_00000002.so", 0x80020000u, kReturn);
  scan_cache_dir();
  ASSERT_EQ(g_cache.count, 2);
  EXPECT_EQ(g_cache.entries[0].bios_resident, 1);
  EXPECT_EQ(g_cache.entries[1].bios_resident, 0);
  EXPECT_EQ(overlay_loader_has_cached_crc(0x00010000u, 1), 1);
  EXPECT_EQ(overlay_loader_has_cached_crc(0x00010000u, 2), 0);
  // Overwrites the first instruction, so the CRC in the manifest no longer matches RAM. The shard
  // is still in the index, yet it must not be reported as usable.
  poke(0x80020000u, kNop);  // the second shard's code changed in RAM
  EXPECT_EQ(overlay_loader_has_cached_crc(0x00020000u, 2), 0);
  load_bios_resident_shards();
  EXPECT_TRUE(loaded_path_contains(g_cache.entries[0].path));
  EXPECT_FALSE(loaded_path_contains(g_cache.entries[1].path));
  EXPECT_STREQ(overlay_loader_last_msg(), "preloaded 1 exact-guarded BIOS resident shard(s), 1 candidates");
}

// Establishes first that a private, well-named file is accepted; each row after that breaks one
// condition.
TEST_F(CacheTest, PublicationCheckAcceptsOnlyPrivateCacheFilesInsideTheRoot) {
  const fs::path f = folder("tcc");
  fs::create_directories(f);
  fs::permissions(root_, fs::perms::owner_all, fs::perm_options::replace);
  const fs::path good = f / "00010000_00000001.so";
  write_text(good, "x");
  g_loader.active = 1;
  char canonical[kPathSize] = "";
  ASSERT_EQ(published_path_valid(good.c_str(), canonical), 1) << overlay_loader_last_msg();
  EXPECT_EQ(std::string(canonical), fs::canonical(good).string());

  const fs::path outside = dir_.path() / "00010000_00000001.so";
  write_text(outside, "x");
  write_text(f / "notacache.so", "x");
  // The link has a valid cache name and sits in the right folder, so only resolving it reveals
  // that the file lies outside the root.
  fs::create_symlink(outside, f / "00010000_00000002.so");
  write_text(f / "00010000_00000003.so", "x");
  // The umask strips this bit at creation, so it has to be added afterwards.
  fs::permissions(f / "00010000_00000003.so", fs::perms::group_write, fs::perm_options::add);
  const fs::path open_folder = f / "sub";
  write_text(open_folder / "00010000_00000004.so", "x");
  // The file inside stays private; the folder alone must be enough for a refusal.
  fs::permissions(open_folder, fs::perms::others_write, fs::perm_options::add);
  // In the '..' row five steps up from the tag folder lead past linux-x64, tcc, GAME and cache to
  // the temporary folder, where the file named there does exist. The refusal is thus about its
  // place, not about a missing file.
  struct Row {
    std::string path;
    const char* why;
  } rows[] = {
      {outside.string(), "outside the root"},
      {(f / "notacache.so").string(), "not a cache name"},
      {(f / "00010000_00000002.so").string(), "link leaving the root"},
      {(f / ".." / ".." / ".." / ".." / ".." / "00010000_00000001.so").string(), "'..' leaving the root"},
      {(f / "00010000_00000003.so").string(), "group-writable file"},
      {(open_folder / "00010000_00000004.so").string(), "folder writable by others"},
      {(f / "00010000_00000001.SO").string(), "path differing in case"},
      {(root_ / "game" / "tcc" / "linux-x64" / kTag / "00010000_00000001.so").string(), "folder differing in case"},
      {"", "empty"},
  };
  for (const Row& r : rows) EXPECT_EQ(published_path_valid(r.path.c_str(), nullptr), 0) << r.why;
  // ".." that stays inside the root is fine.
  EXPECT_EQ(published_path_valid((f / ".." / kTag / "00010000_00000001.so").c_str(), nullptr), 1);
  // An inactive loader accepts nothing, not even the file that passed above.
  g_loader.active = 0;
  EXPECT_EQ(published_path_valid(good.c_str(), nullptr), 0);
}

// Covers ownership twice: first the file itself belongs to someone else, then the file is our own
// but its folder is not.
TEST_F(CacheTest, PublicationRefusesFilesOwnedByAnotherUser) {
  ASSERT_EQ(geteuid(), 0u) << "needs root to give a file to another user";
  const fs::path f = folder("tcc");
  write_text(f / "00010000_00000001.so", "x");
  write_text(f / "theirs" / "00010000_00000002.so", "x");
  g_loader.active = 1;
  ASSERT_EQ(chown((f / "00010000_00000001.so").c_str(), 12345, 12345), 0);
  ASSERT_EQ(chown((f / "theirs").c_str(), 12345, 12345), 0);
  EXPECT_EQ(published_path_valid((f / "00010000_00000001.so").c_str(), nullptr), 0);
  EXPECT_EQ(published_path_valid((f / "theirs" / "00010000_00000002.so").c_str(), nullptr), 0);
}

// Publishing has two steps: prepare checks and opens the file, commit binds it. Each commit here
// gets a freshly prepared shard, and none is used again afterwards.
TEST_F(CacheTest, PublishedShardIsBoundOnCommitUnlessResimulatingOrSwapped) {
  const fs::path f = folder("tcc");
  const fs::path path = f / "00010000_00000001.so";
  shard(path, 0x80010000u, kReturn);
  g_loader.active = 1;

  // Resimulating: refused, nothing bound.
  overlay_loader_set_resimulating_query([] { return 1; });
  // Preparing is allowed while resimulating; only the commit is refused.
  OverlayPreparedShard* p = overlay_loader_prepare_published(path.c_str());
  ASSERT_NE(p, nullptr) << overlay_loader_last_msg();
  EXPECT_EQ(overlay_loader_commit_published(p), 0);
  EXPECT_EQ(g_registry.count, 0);
  overlay_loader_set_resimulating_query(nullptr);

  p = overlay_loader_prepare_published(path.c_str());
  ASSERT_NE(p, nullptr);
  // The same path succeeds now, so the refused commit left nothing behind that blocks it.
  EXPECT_EQ(overlay_loader_commit_published(p), 1);
  EXPECT_EQ(g_registry.count, 1);
  // Already bound: refused.
  p = overlay_loader_prepare_published(path.c_str());
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(overlay_loader_commit_published(p), 0);

  // Replaced by a link to a file outside between the check and the open.
  const fs::path second = f / "00020000_00000002.so";
  shard(second, 0x80020000u, kReturn);
  // A true copy of a good shard, so the refusal below cannot be put down to the content of the
  // file.
  fs::copy_file(second, dir_.path() / "elsewhere.so");
  g_overlay_publish_race_hook = [](const char* checked) {
    // Six steps up from the checked file: tag, linux-x64, tcc, GAME, cache and the temporary
    // folder. The path is derived from the argument because the hook is a plain function pointer
    // and its lambda cannot capture anything.
    const fs::path target = fs::path(checked).parent_path().parent_path().parent_path().parent_path().parent_path()
                                .parent_path() / "elsewhere.so";
    fs::remove(checked);
    fs::create_symlink(target, checked);
  };
  EXPECT_EQ(overlay_loader_prepare_published(second.c_str()), nullptr);
  EXPECT_NE(std::string(overlay_loader_last_msg()).find("publication rejected"), std::string::npos);
  // Discarding null has to be accepted as a call with no effect.
  overlay_loader_discard_prepared(nullptr);
}

// Two shards with different marks: one binds at its first dispatch, the other fails to bind and
// must be left alone from then on.
TEST_F(CacheTest, DispatchBindsAShardLazilyAndNeverRetriesOneThatFailed) {
  g_overlay_region_floor = 0x00100000u;
  const fs::path f = folder("tcc");
  shard(f / "00100000_00000001.so", 0x80100000u, kReturn, 22, 41);
  shard(folder("gcc") / "00110000_00000002.so", 0x80110000u, kReturn, 22, 42);
  // Both shards are current at this point, so both folders pass the sweep and both files are
  // indexed.
  scan_cache_dir();
  // The gcc folder's shard is made stale after the sweep: binding refuses it.
  shard(folder("gcc") / "00110000_00000002.so", 0x80110000u, kReturn, 21, 42);
  ASSERT_EQ(g_cache.count, 2);
  g_loader.active = 1;
  CPUState ctx{};
  EXPECT_EQ(overlay_loader_dispatch(&ctx, 0x80100000u), 1) << overlay_loader_last_msg();
  // 41 is the shard's mark; 7 would be the value set by the code in RAM.
  EXPECT_EQ(ctx.r[2], 41u);
  int32_t shard_found = 0;
  uint32_t regions[4] = {};
  int32_t copied = 0;
  // Outputs that are not wanted are passed as null. The region list has room for 4 and copied
  // tells how many were filled in; the region is the physical address from the file name.
  overlay_loader_get_status(nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, regions, 4, &copied, nullptr,
                            &shard_found);
  EXPECT_EQ(shard_found, 1);
  ASSERT_EQ(copied, 1);
  EXPECT_EQ(regions[0], 0x00100000u);

  // 0 means that no native code ran, since the ABI was found to be wrong only when the shard was
  // bound.
  EXPECT_EQ(overlay_loader_dispatch(&ctx, 0x80110000u), 0);
  const int32_t stale = cache_index_find((folder("gcc") / "00110000_00000002.so").c_str());
  ASSERT_GE(stale, 0);
  EXPECT_EQ(g_cache.entries[stale].load_failed, 1);
  loader_log("-");
  // A rescan and a code write are both events after which the loader might look at its shards
  // afresh, so the failure has to survive the two of them.
  overlay_loader_rescan();
  overlay_loader_note_code_write();
  EXPECT_EQ(overlay_loader_dispatch(&ctx, 0x80110000u), 0);
  EXPECT_EQ(g_cache.entries[stale].load_failed, 1);
  // The message was cleared before the rescan; a second attempt would have put the mismatch text
  // back.
  EXPECT_EQ(std::string(overlay_loader_last_msg()).find("ABI/flavor mismatch"), std::string::npos);
}

// Results are 1 for gcc and 3 for tcc. A recognized environment value beats the wish; an empty or
// unknown one falls back to it. Only auto looks at the toolchain, so an explicit gcc stays 1 even
// when none is available.
TEST(CacheBackend, ResolutionFollowsTheWishTheEnvironmentAndTheToolchain) {
  struct Row {
    const char* env;
    const char* wanted;
    int gcc;
    int32_t result;
  } rows[] = {
      {nullptr, nullptr, 1, 1},      {nullptr, nullptr, 0, 3},       {nullptr, "auto", 0, 3},
      {nullptr, "gcc", 0, 1},        {nullptr, "tcc", 1, 3},         {nullptr, "auto-no-gcc", 1, 3},
      {"auto", "gcc", 0, 3},         {"auto", nullptr, 1, 1},        {"gcc", "tcc", 0, 1},
      {"auto-no-gcc", "gcc", 1, 3},  {"other", "tcc", 1, 3},         {"", "gcc", 0, 1},
  };
  for (const Row& r : rows) {
    // Rows without a value must remove the variable, or the setting of the previous row or of the
    // caller's shell would decide the result.
    if (r.env)
      setenv("PSX_OVERLAY_BACKEND", r.env, 1);
    else
      unsetenv("PSX_OVERLAY_BACKEND");
    EXPECT_EQ(overlay_backend_resolve(r.wanted, r.gcc), r.result) << (r.env ? r.env : "-") << " " << (r.wanted ? r.wanted : "-");
    // The active backend is the one resolved last, so this must be checked inside the loop.
    EXPECT_EQ(overlay_backend_active(), r.result);
  }
  unsetenv("PSX_OVERLAY_BACKEND");
  EXPECT_STREQ(overlay_backend_name(1), "gcc");
  EXPECT_STREQ(overlay_backend_name(2), "auto");
  EXPECT_STREQ(overlay_backend_name(3), "tcc");
  EXPECT_STREQ(overlay_backend_name(4), "auto-no-gcc");
  EXPECT_STREQ(overlay_backend_name(9), "auto");
}

}  // namespace
