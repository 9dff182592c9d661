// The whole native-overlay loop on the bare machine, under umask 002: a
// routine in RAM above the floor (a loop with a load, a branch and its delay
// slot, a constant in the return's delay slot) runs in the interpreter;
// autocapture snapshots it, the compile driver runs the stand-in compile
// command (tools/compile_overlays.py, tcc) on the capture, the published
// shard is prepared and bound by the poll, and the routine then runs
// natively with the interpreter's results. A one-byte change of the
// constant makes it stale (interpreted, results follow the byte) until a
// second loop compiles the variant; the original bytes brought back run the
// first shard again.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "bench/ram_loop.h"
#include "platform/file.h"
#include "psx-runtime/core/fntrace.h"
#include "psx-runtime/overlays/overlay_capture.h"
#include "tests/overlays/overlay_test_support.h"

namespace {

constexpr uint32_t kRoutine = 0x80120000u, kData = 0x80130000u, kRet = 0x80001F00u;
const uint32_t kCode[] = {
    0x8CC80000u,  // lw    t0, 0(a2)
    0x00001021u,  // addu  v0, zero, zero
    0x00441021u,  // addu  v0, v0, a0     (loop)
    0x24A5FFFFu,  // addiu a1, a1, -1
    0x14A0FFFDu,  // bne   a1, zero, loop
    0x00481021u,  //  addu v0, v0, t0     (delay slot)
    0x03E00008u,  // jr    ra
    0x24420007u,  //  addiu v0, v0, 7     (delay slot)
};

uint64_t g_frame = 0, g_ms = 0;
uint64_t frames() { return g_frame; }
uint64_t millis() { return g_ms; }

class Pipeline : public ovtest::OverlayTest {
 protected:
  void SetUp() override {
    OverlayTest::SetUp();
    old_mask_ = umask(002);
    overlay_capture_reset();
    overlay_autocapture_reset();
    autocompile_reset();
    ram_loop::setup(ctx_);
    std::memcpy(memory_get_ram_ptr() + (kRoutine & 0x1FFFFF), kCode, sizeof kCode);
    ovtest::poke(kData, 100);
    ::chmod(dir_.path().c_str(), 0700);
    cache_ = dir_.path() / "cache";
    shards_ = cache_ / "GAME" / "tcc" / "linux-x64" / "cg10_ea3d3259_gc00000000_f0";
    captures_ = dir_.path() / "caps" / "overlay_captures.json";
    ovtest::fs::create_directories(captures_.parent_path());
    overlay_loader_init(cache_.c_str(), "GAME", 0);
    overlay_loader_install();
    ASSERT_EQ(overlay_capture_set_path(captures_.c_str()), 1);
    overlay_capture_set_enabled(1);
    fntrace_set_game_range(0x80010000u, 0);
    fntrace_mark_game_started(&ctx_);
    const uint8_t byte = 0;
    overlay_capture_on_dma(0x1F0000, 1, &byte);  // a CD-ROM load arms the capture
    const std::string script = std::string(VOR_SOURCE_DIR) + "/tools/compile_overlays.py";
    const char* argv[] = {"python3", script.c_str(), "--shard-dir", shards_.c_str(), "--runtime-include",
                          VOR_SOURCE_DIR};
    autocompile_set_cache_paths(cache_.c_str(), captures_.c_str());
    testing::internal::CaptureStdout();
    autocompile_configure(argv, 6, dir_.path().c_str());
    testing::internal::GetCapturedStdout();
    overlay_autocapture_set_clocks(frames, millis);
    overlay_autocapture_set_enabled(1);
    g_frame = 1000;
    g_ms = 100000;
  }
  void TearDown() override {
    autocompile_reset();
    overlay_autocapture_reset();
    overlay_capture_reset();
    overlay_autocapture_set_clocks(nullptr, nullptr);
    psx_irq_set_cause_ptr(nullptr);
    umask(old_mask_);
    OverlayTest::TearDown();
  }
  // One call of the routine with a0 = 3, a1 = 5, a2 = the data word: by
  // the dispatcher (native when a valid shard covers it), else interpreted.
  uint32_t call(bool* native = nullptr) {
    ctx_.r[4] = 3;
    ctx_.r[5] = 5;
    ctx_.r[6] = kData;
    ctx_.r[31] = kRet;
    ctx_.pc = 0;
    const bool ran = overlay_loader_dispatch(&ctx_, kRoutine) == 1;
    if (!ran) dirty_ram_dispatch(&ctx_, kRoutine, kRet);
    if (native) *native = ran;
    return ctx_.r[2];
  }
  uint64_t counter(int which) {
    uint64_t native = 0, interp = 0, stale = 0;
    overlay_loader_get_counters(nullptr, nullptr, nullptr, &native, &interp, &stale, nullptr, nullptr, nullptr,
                                nullptr, nullptr);
    return which == 0 ? native : which == 1 ? interp : stale;
  }
  // Interpreted calls for a frame range, then autocapture's and the poll's
  // steps until a compile run has ended and its shards are bound.
  std::string capture_and_compile() {
    for (int i = 0; i < 200; i++) call();
    overlay_autocapture_tick();  // first evaluation
    g_frame += 400;
    g_ms += 6000;
    for (int i = 0; i < 200; i++) call();
    overlay_autocapture_tick();  // the snapshot's write starts
    int32_t state = 1;
    for (int i = 0; i < 2000 && state == 1; i++) {
      overlay_autocapture_get_gates(nullptr, &state, nullptr, nullptr, nullptr, nullptr);
      plat_sleep_ms(2);
    }
    g_frame++;
    overlay_autocapture_tick();  // written: the provider starts the compile run
    EXPECT_EQ(autocompile_busy(), 1) << status();
    for (int i = 0; i < 6000 && autocompile_busy(); i++) {
      autocompile_poll_main();
      plat_sleep_ms(5);
    }
    autocompile_poll_main();
    return status();
  }
  std::string status() {
    char buf[8192];
    autocompile_status_json(buf, sizeof buf);
    return buf;
  }
  CPUState ctx_{};
  mode_t old_mask_ = 0;
  ovtest::TempDir dir_;
  ovtest::fs::path cache_, shards_, captures_;
};

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

TEST_F(Pipeline, CapturedCodeIsCompiledBoundAndRunNativelyUntilItsBytesChange) {
  // The interpreter's own result: 5 * (3 + 100) + 7.
  overlay_loader_set_native_exec(0);
  EXPECT_EQ(call(), 522u);
  overlay_loader_set_native_exec(1);

  const std::string s = capture_and_compile();
  EXPECT_TRUE(has(s, "\"shard_ok\":1,\"shard_fail\":0,")) << s;
  EXPECT_TRUE(has(s, "\"publish_prepare_count\":1,\"publish_prepare_fail\":0,")) << s;
  EXPECT_TRUE(has(s, "\"consecutive_fails\":0,")) << s;
  // The capture holds the routine's page with its entry.
  std::string text;
  ASSERT_EQ(plat_file_read_string(captures_.string(), 64u << 20, text), PLAT_FILE_OK);
  EXPECT_TRUE(has(text, "\"load_addr\": \"0x80120000\"")) << text.substr(0, 300);
  EXPECT_TRUE(has(text, "\"dispatch_entry_pcs\": [\"0x80120000\"")) << text.substr(0, 300);
  // The shard and its manifest, private to the user whatever the umask.
  const uint32_t crc = crc32_compute(kCode, sizeof kCode);
  char stem[32];
  std::snprintf(stem, sizeof stem, "00120000_%08X", crc);
  const ovtest::fs::path so = shards_ / (std::string(stem) + ".so");
  ASSERT_TRUE(ovtest::fs::exists(so)) << s;
  struct stat st{};
  ASSERT_EQ(::stat(so.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);
  std::string manifest;
  plat_file_read_string((shards_ / (std::string(stem) + ".ranges")).string(), 4096, manifest);
  char want[64];
  std::snprintf(want, sizeof want, "F 80120000 %08X\nR 80120000 20\n", crc);
  EXPECT_EQ(manifest, want);

  // Native now, with the interpreter's result; the interpreter is not used.
  const uint64_t native0 = counter(0);
  const uint64_t insns0 = g_dirty_ram_insns_run;
  bool native = false;
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(call(&native), 522u);
    EXPECT_TRUE(native) << overlay_loader_last_msg();
  }
  EXPECT_EQ(counter(0), native0 + 3);
  EXPECT_EQ(g_dirty_ram_insns_run, insns0);
  char ring[2048];
  overlay_loader_dump_native_ring(ring, sizeof ring);
  EXPECT_TRUE(has(ring, "\"addr\":\"0x00120000\"")) << ring;

  // One byte of the constant changed by a CPU store: stale, interpreted,
  // and the result follows the byte.
  psx_write_byte(kRoutine + 0x1C, 9);
  const uint64_t stale0 = counter(2);
  EXPECT_EQ(call(&native), 524u);
  EXPECT_FALSE(native);
  EXPECT_GT(counter(2), stale0);

  // The variant is captured and compiled into a shard of its own.
  const std::string s2 = capture_and_compile();
  EXPECT_TRUE(has(s2, "\"shard_ok\":1,")) << s2;
  EXPECT_EQ(call(&native), 524u);
  EXPECT_TRUE(native) << overlay_loader_last_msg();
  int so_files = 0;
  for (const auto& e : ovtest::fs::directory_iterator(shards_)) so_files += e.path().extension() == ".so";
  EXPECT_EQ(so_files, 2);

  // The original bytes back (as a reload writes them): the first shard runs.
  for (size_t i = 0; i < std::size(kCode); i++) psx_write_word(kRoutine + 4 * (uint32_t)i, kCode[i]);
  EXPECT_EQ(call(&native), 522u);
  EXPECT_TRUE(native) << overlay_loader_last_msg();
}

}  // namespace
