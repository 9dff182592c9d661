// Tests of data shards on the bare bus: the shard folder, the counters'
// JSON, a guest function recorded between enter and return (its bytes, its
// file), replayed on an equal second entry, refused on a changed read byte,
// the poison causes, and shard files that are not whole shards.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bare_bus.h"
#include "psx-runtime/core/datashard.h"

namespace fs = std::filesystem;

namespace {

// Acts out one guest function by hand on the bare bus. psx_datashard_enter refuses the first entry
// and arms a recording, body() does the function's reads, store and register changes, and
// psx_datashard_ret closes the recording into a shard. A later entry with the same key, arguments
// and read bytes is applied without running body(). Results are checked through the stats JSON,
// the shard files, guest memory and the context. The recorder and its folder are process-wide, so
// SetUp resets the one and TearDown unsets the other.
constexpr uint32_t kKey = 0x80040000;
constexpr uint32_t kRa = 0x80010008;
constexpr uint32_t kSp = 0x801FFF00;
constexpr uint32_t kIn = 0x80100000;      // the function reads two words here
constexpr uint32_t kScratch = 0x1F800010; // and one in the scratchpad
constexpr uint32_t kOutAddr = 0x80100100; // and writes one here
constexpr uint64_t kCallCycles = 3000;

std::vector<uint8_t> file_bytes(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}
// Bytes promote to int, so the top one is cast before the shift: 0xA5 << 24 does not fit a signed
// 32-bit int. The caller makes sure that four bytes exist at the offset.
uint32_t le32(const std::vector<uint8_t>& d, size_t at) {
  return d[at] | d[at + 1] << 8 | d[at + 2] << 16 | (uint32_t)d[at + 3] << 24;
}
void put32(std::vector<uint8_t>& d, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) d[at + i] = (uint8_t)(v >> (8 * i));
}

// Gives each test its own folder, named from the process id and the test name, so runs side by
// side do not see each other's shards.
class DataShardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core_test::boot_bare_bus(ctx, "datashard_test");
    // Comes after the boot, which clears the device, exec, interpreter and bus hooks and would
    // drop whatever is connected before it.
    ds_connect();
    ds_reset();
    root = fs::temp_directory_path() / ("ds_test_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root);
    psx_write_word(kIn, 0x11223344);
    psx_write_word(kIn + 4, 0x55667788);
    psx_write_word(kScratch, 0xA5A5A5A5);
    psx_write_word(kOutAddr, 0);
    set_entry();
  }
  void TearDown() override {
    ds_reset();
    // The slash makes ds_init refuse this id and leave the folder unset, so a later test cannot
    // write into the directory removed next.
    ds_init(root.string().c_str(), "unset/");
    fs::remove_all(root);
  }
  // Nearly every register gets a distinct value, so one that a replay fails to set shows up by
  // number. r4 to r7 are the arguments a shard is matched on, and r31 is where a replay must leave
  // pc.
  void set_entry() {
    for (int i = 1; i < 32; i++) ctx.r[i] = 0x100 + i;
    ctx.r[4] = 1, ctx.r[5] = 2, ctx.r[6] = 3, ctx.r[7] = 4;
    ctx.r[29] = kSp;
    ctx.r[31] = kRa;
    ctx.hi = 0x7, ctx.lo = 0x8;
  }
  // The function's body: reads, a store, new caller-saved registers, time.
  void body() {
    // The reads go through the bus, where the recorder can note them. The stored sum wraps at 32
    // bits: 0x11223344 + 0x55667788 + 0xA5A5A5A5 gives 0x0C2E5071.
    const uint32_t a = psx_read_word(kIn), b = psx_read_word(kIn + 4), s = psx_read_word(kScratch);
    psx_write_word(kOutAddr, a + b + s);
    ctx.r[2] = a ^ b;
    ctx.r[8] = s;
    ctx.hi = 0x99;
    psx_advance_cycles((uint32_t)kCallCycles);
  }
  // One recorded call: enter refuses (the function runs), then return.
  void record_call() {
    ASSERT_FALSE(psx_datashard_enter(&ctx, kKey));
    body();
    psx_datashard_ret(&ctx);
  }
  std::string stats() {
    char buf[1024];
    ds_stats_json(buf, sizeof buf);
    return buf;
  }
  fs::path shard_dir() const { return root / "G" / "datashards"; }
  std::vector<fs::path> shard_files() const {
    std::vector<fs::path> out;
    if (fs::exists(shard_dir()))
      for (const auto& e : fs::directory_iterator(shard_dir())) out.push_back(e.path());
    return out;
  }

  CPUState ctx;
  fs::path root;
};

// The id "a..b" is refused as well, so two dots are rejected anywhere in an id and not just as a
// whole path component. The first bad id also shows that a refusal clears a folder set earlier.
TEST_F(DataShardTest, init_makes_the_folder_and_refuses_null_arguments_and_ids_that_leave_it) {
  ds_init(nullptr, "G");
  ds_init(root.string().c_str(), nullptr);
  EXPECT_FALSE(fs::exists(root / "G"));
  const fs::path deep = root / "a" / "b";
  ds_init(deep.string().c_str(), "G");
  EXPECT_TRUE(fs::is_directory(deep / "G" / "datashards")) << "every missing folder is made";
  EXPECT_EQ(std::string(ds_cache_dir()), (deep / "G" / "datashards").string());
  for (const char* id : {"x/y", "x\\y", "..", "a..b", ""}) {
    SCOPED_TRACE(id);
    ds_init(root.string().c_str(), id);
    EXPECT_STREQ(ds_cache_dir(), "") << "the folder is left unset";
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 1) << "only a/ was made";
}

TEST_F(DataShardTest, with_the_feature_off_nothing_records_and_the_stats_read_zero) {
  EXPECT_FALSE(psx_datashard_enter(&ctx, kKey));
  ds_note_read(kIn, 4);
  ds_note_mmio();
  EXPECT_EQ(stats(),
            "\"enabled\":0,\"enters\":0,\"replays\":0,\"captures_armed\":0,\"captures_ok\":0,"
            "\"captures_poisoned\":0,\"verify_fail\":0,\"shards\":0,\"bytes_replayed\":0,\"cyc_credited\":0,"
            "\"recording\":0,\"last_key\":\"0x00000000\",\"last_poison_key\":\"0x00000000\",\"poison_mmio\":0,"
            "\"poison_dma\":0,\"poison_thread\":0,\"poison_budget\":0,\"poison_stale\":0");
  // The stats are a bare member list without braces. A 10-byte buffer keeps nine characters and
  // the terminator, and the return value is the number kept.
  char small[10];
  EXPECT_EQ(ds_stats_json(small, sizeof small), 9);
  EXPECT_STREQ(small, "\"enabled\"");
}

// Layout with this call's numbers: 32 bytes of header, four argument words up to 48, then 19
// register words up to 124, of which index 1 is r2 and 17 and 18 are HI and LO. Two read ranges
// take 16 bytes and their data 12, and one written range with its data takes 12, so the file is
// 164 bytes long.
TEST_F(DataShardTest, a_recorded_call_writes_its_file_as_laid_out) {
  ds_init(root.string().c_str(), "G");
  ds_set_enabled(1);
  record_call();
  EXPECT_EQ(g_ds_recording, 0);
  const std::vector<fs::path> files = shard_files();
  ASSERT_EQ(files.size(), 1u);
  const std::vector<uint8_t> d = file_bytes(files[0]);
  ASSERT_GE(d.size(), 124u);
  EXPECT_EQ(std::string(d.begin(), d.begin() + 4), "PDS1");
  EXPECT_EQ(le32(d, 4), kKey);
  EXPECT_EQ(le32(d, 8), kCallCycles);
  EXPECT_EQ(le32(d, 12), 0u);
  EXPECT_EQ(le32(d, 16), 2u) << "read ranges: the 8 RAM bytes, the 4 scratchpad bytes";
  EXPECT_EQ(le32(d, 20), 1u);
  EXPECT_EQ(le32(d, 24), 12u);
  EXPECT_EQ(le32(d, 28), 4u);
  for (int i = 0; i < 4; i++) EXPECT_EQ(le32(d, 32 + 4 * i), (uint32_t)(i + 1));
  EXPECT_EQ(le32(d, 48 + 4 * 1), 0x11223344u ^ 0x55667788u) << "r2 at return";
  EXPECT_EQ(le32(d, 48 + 4 * 17), 0x99u) << "HI";
  EXPECT_EQ(le32(d, 48 + 4 * 18), 0x8u) << "LO";
  size_t at = 124;
  // Addresses are offsets into one tracked space: RAM first, then the scratchpad from 0x200000,
  // which turns 0x1F800010 into 0x200010. Touching reads are joined, so the two words form one
  // range of 8 bytes.
  EXPECT_EQ(le32(d, at), kIn & 0x1FFFFF);
  EXPECT_EQ(le32(d, at + 4), 8u);
  EXPECT_EQ(le32(d, at + 8), 0x200000u + 0x10u);
  EXPECT_EQ(le32(d, at + 12), 4u);
  at += 16;
  EXPECT_EQ(le32(d, at), 0x11223344u);
  EXPECT_EQ(le32(d, at + 4), 0x55667788u);
  EXPECT_EQ(le32(d, at + 8), 0xA5A5A5A5u);
  at += 12;
  EXPECT_EQ(le32(d, at), kOutAddr & 0x1FFFFF);
  EXPECT_EQ(le32(d, at + 4), 4u);
  EXPECT_EQ(le32(d, at + 8), 0x11223344u + 0x55667788u + 0xA5A5A5A5u);
  EXPECT_EQ(d.size(), at + 12);
  char name[32];
  std::snprintf(name, sizeof name, "%08X_", kKey);
  EXPECT_EQ(files[0].filename().string().rfind(name, 0), 0u);
  EXPECT_EQ(files[0].extension(), ".dss");
}

// No shard folder is set here, so the replay comes from the shard held in memory.
TEST_F(DataShardTest, an_equal_second_entry_is_applied_as_running_the_function_would) {
  ds_set_enabled(1);
  const uint64_t t0 = psx_get_cycle_count();
  record_call();
  const uint64_t ran = psx_get_cycle_count() - t0;
  CPUState after = ctx;
  const uint32_t out = psx_read_word(kOutAddr);

  // Clears the output and the registers the body changed; otherwise the comparisons below would
  // pass on what the first run left behind.
  psx_write_word(kOutAddr, 0);
  set_entry();
  const uint64_t t1 = psx_get_cycle_count();
  ASSERT_TRUE(psx_datashard_enter(&ctx, kKey));
  EXPECT_EQ(ctx.pc, kRa);
  EXPECT_EQ(psx_get_cycle_count() - t1, ran);
  EXPECT_EQ(psx_read_word(kOutAddr), out);
  for (int i = 1; i < 32; i++) EXPECT_EQ(ctx.r[i], after.r[i]) << "r" << i;
  EXPECT_EQ(ctx.hi, after.hi);
  EXPECT_EQ(ctx.lo, after.lo);
  EXPECT_NE(stats().find("\"replays\":1"), std::string::npos) << stats();
  EXPECT_NE(stats().find("\"bytes_replayed\":4,\"cyc_credited\":3000"), std::string::npos) << stats();

  // One changed read byte: the shard is refused and a new recording armed.
  psx_write_byte(kIn + 5, 0x00);
  // The byte just cleared belongs to the second input word. Key and arguments still match, so the
  // shard is found, fails its byte check and counts as a verify failure.
  set_entry();
  EXPECT_FALSE(psx_datashard_enter(&ctx, kKey));
  EXPECT_EQ(g_ds_recording, 1);
  EXPECT_NE(stats().find("\"verify_fail\":1"), std::string::npos) << stats();
  // Other arguments: no candidate at all.
  body();
  psx_datashard_ret(&ctx);
  set_entry();
  ctx.r[7] = 5;
  EXPECT_FALSE(psx_datashard_enter(&ctx, kKey));
  // A different r7 finds no shard to check, so the count stays at 1. The comma in the pattern
  // keeps 1 from matching 10 or more.
  EXPECT_NE(stats().find("\"verify_fail\":1,"), std::string::npos);
}

TEST_F(DataShardTest, each_poison_cause_is_counted_and_leaves_no_shard) {
  ds_set_enabled(1);
  struct Cause {
    const char* member;
    void (*poison)(CPUState& ctx);
  };
  // One way to spoil a recording per row, named after its counter: a device register read, a DMA
  // write, a thread switch, touching more than the budget allows, and entering the same key again
  // before the return.
  const Cause causes[] = {
      {"poison_mmio", [](CPUState&) { (void)psx_read_word(0x1F801070); }},
      {"poison_dma", [](CPUState&) { ds_note_dma_write(); }},
      {"poison_thread", [](CPUState&) { ds_note_thread_switch(0x100, 0x1C0); }},
      {"poison_budget",
       [](CPUState&) {
         // Covers the whole tracked space, mapping an offset back to a guest address: below
         // 0x200000 it is RAM, and 0x200000 becomes 0x1F800000, the start of the scratchpad.
         for (uint32_t a = 0; a < DS_TRACKED_BYTES; a += 4) ds_note_read(a < 0x200000 ? 0x80000000 + a : 0x1F600000 + a, 4);
         for (uint32_t a = 0; a < DS_TRACKED_BYTES; a += 4) ds_note_write(a < 0x200000 ? 0x80000000 + a : 0x1F600000 + a, 4);
       }},
      {"poison_stale", [](CPUState& c) { EXPECT_FALSE(psx_datashard_enter(&c, kKey)); }},
  };
  uint32_t n = 0;
  for (const Cause& c : causes) {
    SCOPED_TRACE(c.member);
    set_entry();
    ASSERT_FALSE(psx_datashard_enter(&ctx, kKey));
    c.poison(ctx);
    body();
    psx_datashard_ret(&ctx);
    n++;
    EXPECT_NE(stats().find(std::string("\"") + c.member + "\":1"), std::string::npos) << stats();
    EXPECT_NE(stats().find("\"captures_poisoned\":" + std::to_string(n)), std::string::npos) << stats();
  }
  EXPECT_NE(stats().find("\"shards\":0"), std::string::npos);
  EXPECT_NE(stats().find("\"last_poison_key\":\"0x80040000\""), std::string::npos);
  // A nested call of another function on the same context changes nothing.
  set_entry();
  ASSERT_FALSE(psx_datashard_enter(&ctx, kKey));
  // Another key during a recording is refused without poisoning it, so the outer call still ends
  // as a good capture.
  EXPECT_FALSE(psx_datashard_enter(&ctx, kKey + 0x100));
  body();
  psx_datashard_ret(&ctx);
  EXPECT_NE(stats().find("\"captures_ok\":1"), std::string::npos) << stats();
}

TEST_F(DataShardTest, shard_files_that_are_not_whole_shards_of_the_key_are_skipped) {
  // A good file first, recorded in another folder, then damaged copies.
  const fs::path source = root / "src";
  ds_init(source.string().c_str(), "G");
  ds_set_enabled(1);
  record_call();
  const std::vector<uint8_t> good = file_bytes(source / "G" / "datashards" / fs::directory_iterator(source / "G" / "datashards")->path().filename());
  ASSERT_GT(good.size(), 124u);

  struct Damage {
    const char* name;
    void (*apply)(std::vector<uint8_t>& d);
    bool loads;
  };
  // Offsets follow the layout test. 0x40000000 ranges of 8 bytes wrap to 0 in 32 bits. Address
  // 0x2003FE plus length 8 ends at 0x200406, past the scratchpad's end at 0x200400. Length
  // 0xFFFFFFF8 wraps when added to its address. A first length of 4 makes the ranges cover 8 bytes
  // while the header still says 12.
  const Damage cases[] = {
      {"whole", [](std::vector<uint8_t>&) {}, true},
      {"bad magic", [](std::vector<uint8_t>& d) { d[0] = 'Q'; }, false},
      {"other key", [](std::vector<uint8_t>& d) { put32(d, 4, kKey + 4); }, false},
      {"truncated", [](std::vector<uint8_t>& d) { d.resize(d.size() - 1); }, false},
      {"header only", [](std::vector<uint8_t>& d) { d.resize(100); }, false},
      {"counts too large", [](std::vector<uint8_t>& d) { put32(d, 16, 0x40000000u); }, false},
      {"counts overflow the size", [](std::vector<uint8_t>& d) { put32(d, 24, 0xFFFFFFF0u); }, false},
      {"range outside the tracked space", [](std::vector<uint8_t>& d) { put32(d, 124, 0x2003FEu); }, false},
      {"range wrapping", [](std::vector<uint8_t>& d) { put32(d, 128, 0xFFFFFFF8u); }, false},
      {"lengths disagree with the data", [](std::vector<uint8_t>& d) { put32(d, 128, 4); }, false},
  };
  for (const Damage& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the shards held in memory, so that the only possible source is the file written below.
    ds_reset();
    const fs::path here = root / c.name;
    ds_init(here.string().c_str(), "G");
    std::vector<uint8_t> d = good;
    c.apply(d);
    char name[32];
    // The second half of the name is made up. The whole copy loads anyway, so a file is found by
    // its key prefix.
    std::snprintf(name, sizeof name, "%08X_00000000.dss", kKey);
    std::ofstream(here / "G" / "datashards" / name, std::ios::binary).write((const char*)d.data(), (std::streamsize)d.size());
    ds_set_enabled(1);
    psx_write_word(kOutAddr, 0);
    set_entry();
    EXPECT_EQ(psx_datashard_enter(&ctx, kKey), c.loads);
    EXPECT_NE(stats().find(c.loads ? "\"shards\":1" : "\"shards\":0"), std::string::npos) << stats();
    if (!c.loads) {
      EXPECT_EQ(psx_read_word(kOutAddr), 0u) << "nothing written";
    }
    // A refused entry leaves a recording armed; it is finished here so that the next case does not
    // begin in the middle of one.
    if (g_ds_recording) {
      body();
      psx_datashard_ret(&ctx);
    }
  }
}

}  // namespace
