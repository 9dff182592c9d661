// Native overlays end to end: the runtime-code test program copies a routine
// into high RAM, calls it, rewrites it and calls it again. With a tcc-built
// shard of that routine in the overlay cache, the first call runs natively
// (bound lazily from the cache) and gives what the interpreter would; the
// rewritten routine no longer matches the shard and is interpreted.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "mailbox.h"
#include "psx-runtime/overlays/overlays.h"
#include "tests/e2e/harness.h"
#include "tests/overlays/overlay_test_support.h"

namespace {

constexpr uint32_t kRoutine = 0x80180000u;  // the program's high-RAM buffer
// u32 f(a, b) = (a << 4) + b, as the program's blob holds it.
const uint32_t kBlob[] = {0x00041100u, 0x00451021u, 0x03E00008u, 0x00000000u};

uint32_t mailbox(int i) { return vor_e2e::read_word(MAILBOX_ADDR + 4u * (uint32_t)i); }

TEST(E2E_overlay_runtime_code, TheCachedShardRunsTheRoutineUntilTheProgramRewritesIt) {
  ovtest::TempDir dir;
  const mode_t old_mask = umask(077);
  ::chmod(dir.path().c_str(), 0700);
  const ovtest::fs::path root = dir.path() / "cache";
  const ovtest::fs::path folder = root / "GAME" / "tcc" / "linux-x64" / "cg10_ea3d3259_gc00000000_f0";
  const uint32_t crc = crc32_compute(reinterpret_cast<const uint8_t*>(kBlob), sizeof kBlob);
  char name[32];
  std::snprintf(name, sizeof name, "00180000_%08X.so", crc);
  ovtest::ShardSource src;
  // The generated form: the result in v0, then the return address as the
  // context's hand-off pc (word 32).
  src.extra = "void func_80180000(uint32_t *r) { r[2] = (r[4] << 4) + r[5]; r[32] = r[31]; }\n";
  ovtest::build_shard("tcc", src.text(), folder / name);
  char manifest[64];
  std::snprintf(manifest, sizeof manifest, "F %08X %08X\nR %08X 10\n", kRoutine, crc, kRoutine);
  ovtest::write_text(folder / (std::string(name, 17) + ".ranges"), manifest);
  umask(old_mask);

  overlay_loader_init(root.c_str(), "GAME", 0);
  vor_e2e::HarnessOptions o;
  o.bios_path = VOR_E2E_BIOS;
  o.exe_path = VOR_E2E_EXE;
  o.after_code_reset = overlay_loader_install;
  vor_e2e::run(o);

  EXPECT_EQ(mailbox(2), (uint32_t)MB_DONE);
  EXPECT_EQ(mailbox(4), 0u) << "checks failed, mask " << mailbox(6);
  EXPECT_EQ(mailbox(MB_RESULTS + 0), 53u);
  EXPECT_EQ(mailbox(MB_RESULTS + 1), 773u);
  uint64_t native = 0, stale = 0;
  overlay_loader_get_counters(nullptr, nullptr, nullptr, &native, nullptr, &stale, nullptr, nullptr, nullptr,
                              nullptr, nullptr);
  EXPECT_EQ(native, 1u) << overlay_loader_last_msg();
  EXPECT_EQ(stale, 1u);
  char ring[1024];
  overlay_loader_dump_native_ring(ring, sizeof ring);
  char want[96];
  std::snprintf(want, sizeof want, "\"recent\":[{\"addr\":\"0x00180000\",\"crc\":\"0x%08X\"", crc);
  EXPECT_NE(std::string(ring).find(want), std::string::npos) << ring;
  EXPECT_NE(std::string(ring).find("\"returned\":1}]"), std::string::npos) << ring;
}

}  // namespace
