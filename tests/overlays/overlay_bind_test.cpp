// Shard binding with shards compiled at test time by tcc and gcc: what a good
// shard registers, each refusal and its message, duplicate pairs, the
// candidate-table shortfall, shards that must not be loaded at all, the
// descriptor a loaded shard keeps, and the image warm-up.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "tests/overlays/overlay_test_support.h"

namespace {

using namespace ovtest;
using overlay::g_bind;
using overlay::g_registry;
using overlay::g_warm;

// Both addresses lie in KSEG0, while candidate chains are looked up by physical address, so the
// tests mask first: 0x80012000 & 0x1FFFFFFF = 0x00012000.
constexpr uint32_t kEntry = 0x80012000;
constexpr uint32_t kOther = 0x80013000;

// Polls every 2 ms until done() holds and gives up with false after the limit, so a stuck warm-up
// thread fails the test rather than hanging it. The condition is tested before the clock, so it
// runs at least once even with a limit of 0.
bool wait_for(const std::function<bool()>& done, double seconds = 20) {
  const uint64_t deadline = plat_mono_ms() + (uint64_t)(seconds * 1000);
  while (!done()) {
    if (plat_mono_ms() > deadline) return false;
    plat_sleep_ms(2);
  }
  return true;
}

// Eight upper-case digits without a prefix, the spelling shared by the func_ export names and the
// manifest lines; the two must match for a shard to be accepted.
std::string hex(uint32_t v) {
  char s[16];
  std::snprintf(s, sizeof s, "%08X", v);
  return s;
}

// A cache-index entry for a shard file, as the cache scan makes one.
int32_t add_cache_entry(const fs::path& so, uint32_t region, int32_t manifest_entries, uint8_t backend,
                        int32_t suppressed = 0) {
  // Value initialization zeroes the fields not set below. The index returned by cache_index_add is
  // also the slot used in the warm-up's word and handle arrays, so callers check it against the
  // slot they expect.
  overlay::OverlayCacheEntry e{};
  e.region = region;
  e.manifest_entries = manifest_entries;
  e.backend_priority = backend;
  e.shortfall_suppressed = suppressed;
  std::snprintf(e.path, sizeof e.path, "%s", so.c_str());
  return overlay::cache_index_add(e);
}

class OverlayBind : public OverlayTest {
 protected:
  // Each function is three instructions, 12 bytes: it sets v0 and returns, with a nop in the delay
  // slot. The code has to be in RAM before function_lines is called, because the manifest CRCs are
  // computed from it.
  void SetUp() override {
    OverlayTest::SetUp();
    overlay_loader_init((dir_.path() / "cache").c_str(), "GAME", 0);
    poke_code(kEntry, {addiu(2, 0, 1), jr(31), kNop});
    poke_code(kOther, {addiu(2, 0, 2), jr(31), kNop});
  }

  // "F <entry> <crc of its 12 bytes in RAM>" and its range.
  std::string function_lines(uint32_t entry, bool right_crc = true) {
    // Flipping the lowest bit gives a CRC that is sure to differ from the one in RAM, so the
    // function is well formed but stale. The C on the R line is the length in hex, 12 bytes.
    const uint32_t crc = ram_crc(entry, 12) ^ (right_crc ? 0u : 1u);
    return "F " + hex(entry) + " " + hex(crc) + "\nR " + hex(entry) + " C\n";
  }

  // Builds <dir>/<sub>.so from the source and writes <dir>/<sub>.ranges.
  fs::path shard(const std::string& sub, const ShardSource& source, const std::string& manifest,
                 const std::string& compiler = "tcc") {
    const fs::path so = dir_.path() / (sub + ".so");
    build_shard(compiler, source.text(), so);
    // replace_extension changes the path it is called on, so it works on a copy and the .so path
    // stays intact for the return value.
    fs::path ranges = so;
    write_text(ranges.replace_extension(".ranges"), manifest);
    return so;
  }

  TempDir dir_;
};

// Runs the whole check once for each compiler. Counts, dll indices and the loader generation are
// compared with absolute values, so the state is reset and initialized again at the start of each
// pass.
TEST_F(OverlayBind, GoodShardRegistersItsCandidatesWithStatesFromLiveRam) {
  for (const std::string compiler : {"tcc", "gcc"}) {
    overlay::reset_all();
    overlay_loader_init((dir_.path() / "cache").c_str(), "GAME", 0);
    ShardSource src;
    src.funcs = {"func_" + hex(kEntry), "func_" + hex(kOther)};
    src.mark = 0x5A;
    const fs::path so =
        shard(compiler + "/good", src, function_lines(kEntry) + function_lines(kOther, false), compiler);

    // Both functions register although the CRC of the second is wrong: a mismatch with RAM makes a
    // candidate stale and does not refuse the shard. That is why two candidates are returned but
    // valid_count below is 1.
    ASSERT_EQ(overlay::load_one_dll(so.c_str(), nullptr), 2) << overlay_loader_last_msg();
    EXPECT_EQ(std::string(overlay_loader_last_msg()), "loaded " + so.string() + " -> 2 candidates (0 no-manifest)");
    ASSERT_EQ(g_registry.count, 2);
    const int32_t entry_ci = overlay::cand_chain_head(kEntry & 0x1FFFFFFF);
    const int32_t other_ci = overlay::cand_chain_head(kOther & 0x1FFFFFFF);
    ASSERT_GE(entry_ci, 0);
    ASSERT_GE(other_ci, 0);
    EXPECT_EQ(g_registry.cand[entry_ci].state, overlay::kCandValid);
    EXPECT_EQ(g_registry.cand[other_ci].state, overlay::kCandStale);
    EXPECT_EQ(g_registry.valid_count, 1);
    EXPECT_EQ(g_registry.cand[entry_ci].flavor, compiler == "gcc" ? 2 : 1);
    EXPECT_EQ(g_registry.cand[entry_ci].dll, 0u);
    EXPECT_EQ(g_bind.dll_count, 1);
    EXPECT_NE(g_bind.dll_flush[0], nullptr);
    EXPECT_TRUE(overlay::loaded_path_contains(so.c_str()));
    // The generation is 1 after init, and one successful load raises it to 2.
    EXPECT_EQ(overlay::g_loader.lazy_loader_gen, 2u);

    // The shard's code got the callback table and lays it out as the runtime does.
    CPUState ctx{};
    // Calls the compiled function directly. It leaves its mark in r2 and the callback table
    // pointer it was given in r4 (low half) and r5 (high half), which are joined below to compare
    // with the runtime's own pointer.
    g_registry.cand[entry_ci].fn(&ctx);
    EXPECT_EQ(ctx.r[2], 0x5Au);
    const uint64_t table = (uint64_t)ctx.r[5] << 32 | ctx.r[4];
    EXPECT_EQ(table, (uint64_t)(uintptr_t)overlay_loader_callbacks());
    EXPECT_EQ(ctx.r[6], 44u * 8u) << compiler;
    EXPECT_EQ(ctx.r[7], 43u * 8u) << compiler;
  }
}

// All cases run against one loader without a reset between them, so anything a refused shard left
// behind would also show up in the counts of the cases after it.
TEST_F(OverlayBind, RefusedShardsKeepTheirFileAndSayWhy) {
  const std::string base = function_lines(kEntry);
  const std::string func = "func_" + hex(kEntry);
  struct Case {
    const char* name;
    ShardSource src;
    std::string manifest;
    std::string message;  // %s: the shard's path
  };
  std::vector<Case> cases;
  {
    // The default ABI is 22, printed as 0x16, and 21 prints as 0x15. The three escaped bytes are a
    // UTF-8 dash; the space after them matters, since a hex digit there would be read as part of
    // the last escape.
    Case c{"ABI 21", {}, base, "ABI/flavor mismatch in %s: dll=0x15 runtime=0x16 \xE2\x80\x94 rejecting without pathname deletion"};
    c.src.abi = 21;
    cases.push_back(c);
  }
  {
    // A pair id must be present on both sides or on neither. Here the manifest has one and the
    // shard does not export any; the next case is the reverse.
    Case c{"pair line, no pair export", {}, "P 5\n" + base,
           "DLL/manifest pair mismatch in %s -- rejecting without deleting (publication may be in progress)"};
    cases.push_back(c);
  }
  {
    // The message is copied into c before push_back can reallocate the vector, so reading it from
    // cases.back() does not leave a dangling reference.
    Case c{"pair export, no pair line", {}, base, cases.back().message};
    c.src.pair = true;
    c.src.pair_id = 5;
    cases.push_back(c);
  }
  {
    // Both sides have an id, but 5 in the manifest does not equal 6 in the export, which gives the
    // same refusal as a missing id.
    Case c{"pair ids differ", {}, "P 5\n" + base, cases.back().message};
    c.src.pair = true;
    c.src.pair_id = 6;
    cases.push_back(c);
  }
  {
    Case c{"no overlay_init", {}, base, "no overlay_init in %s"};
    c.src.init = false;
    cases.push_back(c);
  }
  {
    // The manifest lists two functions while the shard exports only kEntry. The matching one must
    // not be registered on its own: the whole shard is refused.
    Case c{"a manifest function without export", {}, base + function_lines(kOther),
           "manifest/export mismatch in %s: missing func_" + hex(kOther) + " -- rejecting whole DLL"};
    cases.push_back(c);
  }
  {
    Case c{"no cycle flush", {}, base, "no ABI-v11 cycle flush export in %s"};
    c.src.flush = false;
    cases.push_back(c);
  }
  int n = 0;
  for (Case& c : cases) {
    // Cases that name no functions export the one function their base manifest lists, so the fault
    // each case sets up is the only thing wrong with its shard.
    if (c.src.funcs.empty()) c.src.funcs = {func};
    const fs::path so = shard("tcc/refused" + std::to_string(n++), c.src, c.manifest);
    EXPECT_EQ(overlay::load_one_dll(so.c_str(), nullptr), 0) << c.name;
    std::string expected = c.message;
    // Every message has to contain %s once: find would otherwise return npos, and replace throws
    // out_of_range for that position.
    expected.replace(expected.find("%s"), 2, so.string());
    EXPECT_EQ(std::string(overlay_loader_last_msg()), expected) << c.name;
    EXPECT_TRUE(fs::exists(so)) << c.name;
    EXPECT_EQ(g_registry.count, 0) << c.name;
    EXPECT_FALSE(overlay::loaded_path_contains(so.c_str())) << c.name;
  }
  EXPECT_EQ(g_bind.dll_count, 0);
  // The generation still has its value from init, so a refusal does not advance it.
  EXPECT_EQ(overlay::g_loader.lazy_loader_gen, 1u);

  // Without a manifest nothing is loaded.
  const fs::path lone = dir_.path() / "tcc" / "lone.so";
  // Calls build_shard directly because the fixture's shard() would write a .ranges file too.
  build_shard("tcc", ShardSource{}.text(), lone);
  EXPECT_EQ(overlay::load_one_dll(lone.c_str(), nullptr), 0);
  EXPECT_EQ(std::string(overlay_loader_last_msg()),
            "no/empty manifest " + (dir_.path() / "tcc" / "lone.ranges").string() + " \xE2\x80\x94 DLL left to interpreter");
}

// Two files with the same pair id, content and manifest. The first binds normally; the second adds
// no candidates but is still recorded as loaded.
TEST_F(OverlayBind, IdenticalPairBindsAsAnAlias) {
  ShardSource src;
  src.funcs = {"func_" + hex(kEntry)};
  src.pair = true;
  src.pair_id = 0x77;
  const std::string manifest = "# tarvel overlay provenance hosted-v1\nP 77\n" + function_lines(kEntry);
  const fs::path first = shard("tcc/a/shard", src, manifest);
  const fs::path second = shard("tcc/b/shard", src, manifest);
  ASSERT_EQ(overlay::load_one_dll(first.c_str(), nullptr), 1) << overlay_loader_last_msg();
  // -1 tells an alias apart from 0, which means refused.
  EXPECT_EQ(overlay::load_one_dll(second.c_str(), nullptr), -1);
  EXPECT_EQ(std::string(overlay_loader_last_msg()),
            "validated duplicate overlay pair in " + second.string() + " -- reusing canonical candidate bundle");
  EXPECT_EQ(g_registry.count, 1);
  EXPECT_EQ(g_bind.pair_aliases, 1u);
  EXPECT_EQ(g_bind.dll_count, 1);
  EXPECT_TRUE(overlay::loaded_path_contains(second.c_str()));
  // The alias advances the generation like a real load: 1 after init, 2 after the first shard, 3
  // after the second.
  EXPECT_EQ(overlay::g_loader.lazy_loader_gen, 3u);

  // An unknown provenance never makes a pair: the same shard binds again.
  const std::string unknown = "# tarvel overlay provenance nobody-v1\nP 77\n" + function_lines(kEntry);
  const fs::path third = shard("tcc/c/shard", src, unknown);
  const fs::path fourth = shard("tcc/d/shard", src, unknown);
  // The P line still agrees with the exported id, so neither shard is refused as a mismatch. Both
  // bind as separate shards with a candidate each, and the alias count stays at 1.
  EXPECT_EQ(overlay::load_one_dll(third.c_str(), nullptr), 1);
  EXPECT_EQ(overlay::load_one_dll(fourth.c_str(), nullptr), 1);
  EXPECT_EQ(g_bind.pair_aliases, 1u);
}

TEST_F(OverlayBind, ExportNamedWithAPhysicalAddressHasNoManifest) {
  ShardSource src;
  // Three of these four exports have no manifest line, yet the count expected below is 1, so two
  // of the names must be passed over without failing the load.
  src.funcs = {"func_" + hex(kEntry), "func_0001ABCD", "func_00000000", "func_1234"};
  const fs::path so = shard("tcc/phys", src, function_lines(kEntry));
  ASSERT_EQ(overlay::load_one_dll(so.c_str(), nullptr), 1);
  EXPECT_EQ(g_bind.no_manifest, 1);
  EXPECT_EQ(std::string(overlay_loader_last_msg()), "loaded " + so.string() + " -> 1 candidates (1 no-manifest)");
}

// The table holds 32768 candidates. With 32760 filled, 8 slots remain and the shard needs 10, so
// it is refused whole and the 8 free slots stay empty.
TEST_F(OverlayBind, ShortfallRefusesShardsThatDoNotFit) {
  ShardSource src;
  std::string manifest;
  for (uint32_t i = 0; i < 10; i++) {
    // Entries are 0x10 apart and each range is 0x10 long, so the ten ranges touch but do not
    // overlap.
    const uint32_t entry = 0x80020000 + 0x10 * i;
    src.funcs.push_back("func_" + hex(entry));
    manifest += "F " + hex(entry) + " 0\nR " + hex(entry) + " 10\n";
  }
  const fs::path so = shard("tcc/ten", src, manifest);
  fill_candidates(32760);

  EXPECT_EQ(overlay::load_one_dll(so.c_str(), nullptr), 0);
  EXPECT_EQ(std::string(overlay_loader_last_msg()),
            "*** CANDIDATE TABLE SHORTFALL (32768): rejecting complete " + so.string() +
                " pair (10 manifest candidates); native coverage is falling back to the interpreter");
  // Overflow counts the candidates turned away, not the shards: 10 here, and 20 after the second
  // refusal below.
  EXPECT_EQ(g_registry.overflow, 10u);
  EXPECT_EQ(g_registry.count, 32760);

  // The same shard as a cache entry is suppressed before it is loaded.
  ASSERT_EQ(add_cache_entry(so, 0x20000, 10, 1), 0);
  EXPECT_EQ(overlay::load_one_dll(so.c_str(), nullptr), 0);
  EXPECT_EQ(std::string(overlay_loader_last_msg()),
            "*** CANDIDATE TABLE SHORTFALL (32768): suppressing " + so.string() +
                " (10 manifest candidates, 8 slots remain); native coverage is falling back to the interpreter");
  EXPECT_EQ(overlay::g_cache.entries[0].shortfall_suppressed, 1);
  EXPECT_EQ(g_registry.overflow, 20u);
  EXPECT_EQ(overlay::cache_entry_suppress_for_shortfall(0, 1), 1);  // stays suppressed
}

// Two shards export the same function; each candidate must run its own
// shard's code, also when the first was mapped by the warm-up beforehand.
TEST_F(OverlayBind, SecondShardRunsItsOwnCode) {
  for (const bool warm : {false, true}) {
    overlay::reset_all();
    overlay_loader_init((dir_.path() / "cache").c_str(), "GAME", 0);
    // The tag gives each pass its own files, so the second pass does not load a path that the
    // first pass already had mapped.
    const std::string tag = warm ? "warm" : "cold";
    ShardSource a, b;
    a.funcs = b.funcs = {"func_" + hex(kEntry)};
    a.mark = 0xA;
    b.mark = 0xB;
    const fs::path first = shard("tcc/" + tag + "/first", a, function_lines(kEntry));
    const fs::path second = shard("tcc/" + tag + "/second", b, function_lines(kEntry));
    if (warm) {
      ASSERT_EQ(add_cache_entry(first, 0x10000, 1, 1), 0);
      // An earliest start of 0 has already passed, so the warm-up can begin at once.
      g_warm.earliest_ms = 0;
      overlay::image_warm_start();
      // The mapped state is final only once the queue count has dropped to 0; reading the word
      // earlier could still find it queued.
      ASSERT_TRUE(wait_for([] { return g_warm.queued.load() == 0; }));
      ASSERT_EQ(g_warm.word[0].load(), overlay::kWarmMapped);
      // The order is take over, bind, release. Taking over makes the main thread the owner of the
      // slot before it loads the same file.
      overlay::image_warm_take_over(0);
    }
    ASSERT_EQ(overlay::load_one_dll(first.c_str(), nullptr), 1) << overlay_loader_last_msg();
    if (warm) {
      // Releasing gives up only the warm-up's handle. The candidates are called further down, so
      // the mapping must be kept alive by the load itself.
      overlay::image_warm_release(0);
      EXPECT_EQ(g_warm.word[0].load(), overlay::kWarmIdle);
      EXPECT_EQ(g_warm.handle[0].load(), nullptr);
    }
    ASSERT_EQ(overlay::load_one_dll(second.c_str(), nullptr), 1) << overlay_loader_last_msg();
    ASSERT_EQ(g_registry.count, 2);
    for (int32_t ci = 0; ci < 2; ci++) {
      CPUState ctx{};
      g_registry.cand[ci].fn(&ctx);
      // Picks the expected mark by the candidate's dll index rather than its position, so the test
      // does not depend on the order of registration. Index 0 is the shard loaded first, with mark
      // 0xA.
      EXPECT_EQ(ctx.r[2], g_registry.cand[ci].dll == 0 ? 0xAu : 0xBu) << tag << " candidate " << ci;
    }
    EXPECT_NE(g_registry.cand[0].dll, g_registry.cand[1].dll);
  }
}

// Constructors run inside the dynamic load, before any export can be looked at. The marker file
// written by this one therefore shows whether a refusal came before the load or after it.
TEST_F(OverlayBind, UntrustedShardFilesAreRefusedBeforeLoading) {
  const fs::path marker = dir_.path() / "constructor-ran";
  ShardSource src;
  src.funcs = {"func_" + hex(kEntry)};
  src.extra = "#include <stdio.h>\n__attribute__((constructor)) static void on_load(void) {\n"
              "  FILE *f = fopen(\"" + marker.string() + "\", \"w\"); if (f) fclose(f);\n}\n";
  const fs::path built = shard("gcc/built", src, function_lines(kEntry), "gcc");

  // Each case spoils its own copy, which leaves the built shard intact as the source and as the
  // link target. The copy gets a matching manifest so that it is not turned down for lacking one.
  auto copy = [&](const std::string& name) {
    const fs::path so = dir_.path() / "gcc" / (name + ".so");
    fs::copy_file(built, so);
    fs::path ranges = so;
    write_text(ranges.replace_extension(".ranges"), function_lines(kEntry));
    return so;
  };
  // The two mode rows each set a single extra write bit, 0020 for the group and 0002 for others,
  // so each bit is tested on its own.
  const struct {
    const char* name;
    std::function<void(const fs::path&)> spoil;
    const char* reason;
  } cases[] = {
      {"group_writable", [](const fs::path& p) { chmod(p.c_str(), 0720); }, "writable by group or others (mode 720)"},
      {"other_writable", [](const fs::path& p) { chmod(p.c_str(), 0702); }, "writable by group or others (mode 702)"},
      {"another_user", [](const fs::path& p) { ASSERT_EQ(chown(p.c_str(), 12345, 0), 0) << "giving a file away needs root"; },
       "owned by another user (uid 12345)"},
      {"link",
       [&](const fs::path& p) {
         // The copy has to go first, because create_symlink fails when the path exists. The target
         // is a private file of the same user, so the link itself is the only reason to refuse.
         fs::remove(p);
         fs::create_symlink(built, p);
       },
       "a symbolic link"},
  };
  for (const auto& c : cases) {
    const fs::path so = copy(c.name);
    c.spoil(so);
    EXPECT_EQ(overlay::load_one_dll(so.c_str(), nullptr), 0) << c.name;
    EXPECT_EQ(std::string(overlay_loader_last_msg()), "LoadLibrary(" + so.string() + ") failed: " + c.reason)
        << c.name;
    EXPECT_FALSE(fs::exists(marker)) << c.name << ": the constructor ran";
    // symlink_status does not follow links, so for the link case this checks that the link itself
    // was left in place.
    EXPECT_TRUE(fs::exists(fs::symlink_status(so))) << c.name;
  }
  // The same file, private to its owner, loads (and its constructor runs).
  const fs::path good = copy("good");
  // Has to come last: once this constructor has run, the marker exists and the checks in the loop
  // could no longer pass.
  EXPECT_EQ(overlay::load_one_dll(good.c_str(), nullptr), 1) << overlay_loader_last_msg();
  EXPECT_TRUE(fs::exists(marker));
}

// Three files steer the two threads: the constructor creates entered and then waits for go, which
// holds the warm-up thread inside the load, and the destructor creates unloaded.
TEST_F(OverlayBind, WarmUpImageTakenOverByTheMainThreadIsUnloaded) {
  const fs::path entered = dir_.path() / "entered", go = dir_.path() / "go", unloaded = dir_.path() / "unloaded";
  ShardSource src;
  src.funcs = {"func_" + hex(kEntry)};
  // The constructor waits at most 4000 * 5 ms = 20 s for go, so a test that fails early does not
  // leave the warm-up thread blocked for good.
  src.extra = "#include <stdio.h>\n#include <unistd.h>\n"
              "static void touch(const char *p) { FILE *f = fopen(p, \"w\"); if (f) fclose(f); }\n"
              "__attribute__((constructor)) static void on_load(void) {\n  touch(\"" + entered.string() + "\");\n"
              "  for (int i = 0; i < 4000 && access(\"" + go.string() + "\", F_OK) != 0; i++) usleep(5000);\n}\n"
              "__attribute__((destructor)) static void on_unload(void) { touch(\"" + unloaded.string() + "\"); }\n";
  const fs::path so = shard("gcc/slow", src, function_lines(kEntry), "gcc");
  ASSERT_EQ(add_cache_entry(so, 0x10000, 1, 2), 0);
  g_warm.earliest_ms = 0;
  overlay::image_warm_start();
  // No race here: the load cannot finish before go exists, so the word cannot have moved on to
  // mapped.
  EXPECT_EQ(g_warm.word[0].load(), overlay::kWarmQueued);

  // The warm-up thread is inside the load when the main thread takes over.
  ASSERT_TRUE(wait_for([&] { return fs::exists(entered); }));
  overlay::image_warm_take_over(0);
  EXPECT_EQ(g_warm.word[0].load(), overlay::kWarmTaken);
  // Written only after the take-over. Earlier, the load could finish first and the image would
  // simply be mapped, which is not the case under test.
  write_text(go, "");
  ASSERT_TRUE(wait_for([] { return g_warm.queued.load() == 0; }));
  // The warm-up thread finds the slot taken once its load returns, so it closes the image itself
  // and sets the word back to idle. The unloaded file proves that the destructor ran.
  EXPECT_EQ(g_warm.word[0].load(), overlay::kWarmIdle);
  EXPECT_EQ(g_warm.handle[0].load(), nullptr);
  EXPECT_EQ(g_warm.mapped.load(), 0);
  EXPECT_TRUE(fs::exists(unloaded));
}

// Only shards with 1 to 8 manifest entries in region 0x10000 that are not suppressed are tried.
// The rows cover both edges of the size (0 and 9), another region, a suppressed entry and a
// missing file.
TEST_F(OverlayBind, WarmUpMapsOnlySmallShardsOfTheFirstRegion) {
  const fs::path so = shard("tcc/small", ShardSource{}, function_lines(kEntry));
  const struct {
    uint32_t region;
    int32_t manifest_entries;
    int32_t suppressed;
    bool file;
    int32_t word;
  } cases[] = {
      {0x10000, 1, 0, true, overlay::kWarmMapped}, {0x10000, 8, 0, true, overlay::kWarmMapped},
      {0x10000, 9, 0, true, overlay::kWarmIdle},   {0x10000, 0, 0, true, overlay::kWarmIdle},
      {0x20000, 1, 0, true, overlay::kWarmIdle},   {0x10000, 1, 1, true, overlay::kWarmIdle},
      {0x10000, 2, 0, false, overlay::kWarmFailed},
  };
  const int32_t n = (int32_t)(sizeof cases / sizeof cases[0]);
  for (int32_t i = 0; i < n; i++) {
    const fs::path copy = dir_.path() / ("small" + std::to_string(i) + ".so");
    // The rows expected to stay idle do have a file, so idle means the shard was not tried; a
    // shard that was tried and could not be opened ends as failed.
    if (cases[i].file) fs::copy_file(so, copy);
    // The cache index must equal the row number, since word[i] is compared with row i below.
    ASSERT_EQ(add_cache_entry(copy, cases[i].region, cases[i].manifest_entries, 1, cases[i].suppressed), i);
  }
  g_warm.disabled = 1;
  // A start while disabled must queue nothing and must not use up the start either, because the
  // same call has to work below once the switch is cleared.
  overlay::image_warm_start();
  EXPECT_EQ(g_warm.word[0].load(), overlay::kWarmIdle);  // switched off
  EXPECT_EQ(g_warm.queued.load(), 0);
  g_warm.disabled = 0;
  g_warm.earliest_ms = 0;
  overlay::image_warm_start();
  ASSERT_TRUE(wait_for([] { return g_warm.queued.load() == 0; }));
  for (int32_t i = 0; i < n; i++) EXPECT_EQ(g_warm.word[i].load(), cases[i].word) << i;
  // Only rows 0 and 1 are mapped; the failed row does not count.
  EXPECT_EQ(g_warm.mapped.load(), 2);
  for (int32_t i = 0; i < 2; i++) {
    overlay::image_warm_release(i);
    EXPECT_EQ(g_warm.word[i].load(), overlay::kWarmIdle);
    EXPECT_EQ(g_warm.handle[i].load(), nullptr);
  }
}

}  // namespace
