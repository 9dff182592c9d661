// BIOS resolution and verification with synthetic 512 KiB images whose last
// four bytes force their CRC-32 to that of a backend registered by the test
// (a retail one and a bundled one), and with images that match none.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "host/host_internal.h"
#include "psx-runtime/cdrom/cdrom.h"
#include "tests/cdrom/disc_fixtures.h"

namespace {

namespace fs = std::filesystem;
using disc_fixtures::Bytes;
using disc_fixtures::TempDir;
using disc_fixtures::write_file;

// Tests how the host recognises, picks and refuses BIOS images. The fixture saves the process-wide
// backend registry, empties it and writes three forged images to a temporary directory. Each test
// then registers the backends it needs and calls the host's lookup or start-up resolution, reading
// the messages from captured stderr. The registry, the host state and the files beside the test
// executable are shared, so tests reset the registry between cases and delete what they leave
// there.
constexpr uint32_t kRom = 524288;

// A 512 KiB image of pseudo-random bytes whose last four bytes are solved so
// that its CRC-32 equals crc: the CRC register is affine in those 32 bits.
Bytes image_with_crc(uint32_t seed, uint32_t crc) {
  Bytes data(kRom);
  // A xorshift generator never leaves the state zero, so the seed is scrambled and offset first.
  // Seed 1 starts from 2654435762. Different seeds give images with different bodies.
  uint32_t x = seed * 2654435761u + 1;
  for (uint8_t& b : data) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    b = (uint8_t)x;
  }
  // This is the raw register after all but the last four bytes, without the final inversion. Each
  // trial tail can continue from it instead of hashing 512 KiB again.
  const uint32_t reg = crc32_update(0xFFFFFFFFu, data.data(), kRom - 4);
  auto tail_reg = [&](uint32_t tail) {
    uint8_t t[4] = {(uint8_t)tail, (uint8_t)(tail >> 8), (uint8_t)(tail >> 16), (uint8_t)(tail >> 24)};
    return crc32_update(reg, t, 4);
  };
  // The register for a zero tail is the constant part of the affine map. XORing it out of the
  // result for a single set bit leaves what that bit alone contributes.
  const uint32_t base = tail_reg(0);
  uint32_t cols[32];
  for (int j = 0; j < 32; j++) cols[j] = tail_reg(1u << j) ^ base;
  // Gaussian elimination over GF(2): rows are output bits, columns input bits.
  uint32_t want = ~crc ^ base;
  uint64_t rows[32];  // low 32 bits: coefficients; bit 32: right-hand side
  // Row i states that the XOR of the tail bits whose column has bit i set must equal bit i of
  // want. The target is ~crc because a finished CRC-32 is the inverted register.
  for (int i = 0; i < 32; i++) {
    rows[i] = (uint64_t)((want >> i) & 1) << 32;
    for (int j = 0; j < 32; j++) rows[i] |= (uint64_t)((cols[j] >> i) & 1) << j;
  }
  for (int c = 0, r = 0; c < 32; c++, r++) {
    int p = r;
    while (p < 32 && !((rows[p] >> c) & 1)) p++;
    if (p == 32) ADD_FAILURE() << "singular CRC system";
    std::swap(rows[r], rows[p]);
    // The column is cleared above the pivot as well as below it, so no back-substitution is
    // needed. At the end row i holds only unknown i, and its bit 32 is that tail bit.
    for (int i = 0; i < 32; i++)
      if (i != r && ((rows[i] >> c) & 1)) rows[i] ^= rows[r];
  }
  uint32_t tail = 0;
  for (int i = 0; i < 32; i++) tail |= (uint32_t)((rows[i] >> 32) & 1) << i;
  std::memcpy(data.data() + kRom - 4, &tail, 4);
  return data;
}

PsxBiosImage make_image(const char* id, uint32_t crc, uint32_t bundled) {
  PsxBiosImage img{};
  img.size = kRom;
  img.crc32 = crc;
  img.image_id = id;
  img.bundled = bundled;
  return img;
}

const PsxBiosImage kRetailImage = make_image("SCPH1001", 0x37157331u, 0);
const PsxBiosImage kBundledImage = make_image("OPENBIOS", 0x1234ABCDu, 1);
// Only the image description is filled in. Tests compare backends by address, so &kRetail itself
// is the expected result of a match.
const PsxBiosBackend kRetail = {&kRetailImage, nullptr, nullptr, nullptr, 0};
const PsxBiosBackend kBundled = {&kBundledImage, nullptr, nullptr, nullptr, 0};

struct BiosFixture : testing::Test {
  void SetUp() override {
    // The whole array is copied, not just the used entries, because registering after the count is
    // set to 0 may overwrite slots that held real backends.
    std::memcpy(saved, psx_bios_registry, sizeof saved);
    saved_count = psx_bios_registry_count;
    psx_bios_registry_count = 0;
    // The reset has to come before the assignments to the host state, or it would wipe them.
    vor_host::host_state_reset();
    vor_host::host_state().headless = true;
    write_file(dir / "retail.bin", image_with_crc(1, kRetailImage.crc32));
    write_file(dir / "bundled.bin", image_with_crc(2, kBundledImage.crc32));
    write_file(dir / "other.bin", image_with_crc(3, 0xDEADBEEFu));
    vor_host::host_state().bundled_bios_rel = (dir / "bundled.bin").string();
  }
  void TearDown() override {
    std::memcpy(psx_bios_registry, saved, sizeof saved);
    psx_bios_registry_count = saved_count;
    // Resolution leaves this pointing at the chosen backend, so it is cleared to keep a test's
    // choice from reaching the next test.
    psx_bios_active = nullptr;
  }
  // Adds to the registry without emptying it. A second call in the same test therefore extends the
  // first, and a test that wants a fresh list must set the count to 0 itself.
  void use(std::initializer_list<const PsxBiosBackend*> backends) {
    for (const PsxBiosBackend* b : backends) psx_bios_register(b);
  }
  // Runs start-up resolution with stderr captured. err is overwritten on each call and must not be
  // null.
  std::string resolve(const vor_host::StartupValues& v, std::string* err) {
    testing::internal::CaptureStderr();
    std::string chosen = vor_host::resolve_bios_at_startup(v);
    *err = testing::internal::GetCapturedStderr();
    return chosen;
  }
  const PsxBiosBackend* saved[PSX_BIOS_REGISTRY_MAX];
  uint32_t saved_count = 0;
  TempDir dir;
};

TEST_F(BiosFixture, forced_images_match_their_backend_by_size_and_crc) {
  use({&kBundled, &kRetail});
  uint32_t crc = 0;
  uint64_t length = 0;
  EXPECT_EQ(vor_host::bios_backend_for_file((dir / "retail.bin").string(), &crc, &length), &kRetail);
  EXPECT_EQ(crc, 0x37157331u);
  EXPECT_EQ(length, kRom);
  EXPECT_EQ(vor_host::bios_backend_for_file((dir / "bundled.bin").string(), nullptr, nullptr), &kBundled);
  // A file that matches no backend still reports its checksum and length, which the mismatch
  // message needs.
  EXPECT_EQ(vor_host::bios_backend_for_file((dir / "other.bin").string(), &crc, &length), nullptr);
  EXPECT_EQ(crc, 0xDEADBEEFu);
  // One byte short: same CRC register would need the size to match too.
  Bytes short_image = image_with_crc(1, kRetailImage.crc32);
  short_image.pop_back();
  write_file(dir / "short.bin", short_image);
  EXPECT_EQ(vor_host::bios_backend_for_file((dir / "short.bin").string(), nullptr, &length), nullptr);
  EXPECT_EQ(length, kRom - 1);
  EXPECT_EQ(vor_host::bios_backend_for_file((dir / "missing.bin").string(), nullptr, nullptr), nullptr);
}

TEST_F(BiosFixture, accepted_images_list_only_retail_backends) {
  use({&kBundled});
  EXPECT_EQ(vor_host::bios_accepted_images(), "(this build ships its own BIOS)");
  // Both backends are now registered, yet only the retail one is named. Its size is printed as
  // 524288 / 1024 = 512 KB.
  use({&kRetail});
  EXPECT_EQ(vor_host::bios_accepted_images(), "SCPH1001 (512 KB)");
}

// Called at the end of startup_resolution_cases rather than as a test of its own, since both
// depend on the same bios.cfg. It deletes that file before returning.
void check_sidecars_and_remembered_bios(BiosFixture& f) {
  // bios.cfg lies beside the test executable, as it lies beside the player.
  const std::string cfg = vor_host::sidecar_cfg_path(nullptr, "bios.cfg");
  const struct {
    const char* text;
  } cases[] = {{"/x/y.bin\n"}, {"/x/y.bin\r\n"}, {"/x/y.bin\n\n\n"}, {"/x/y.bin"}, {"/x/y.bin\r\nsecond\n"}};
  for (const auto& c : cases) {
    // Only the first line counts, with its CR and LF cut off. A missing final newline does no
    // harm.
    write_file(cfg, std::string(c.text));
    EXPECT_EQ(vor_host::read_cached_path(nullptr, "bios.cfg"), "/x/y.bin") << c.text;
  }
  vor_host::write_cached_path(nullptr, "bios.cfg", "/a b/c.bin");
  EXPECT_EQ(disc_fixtures::read_file(cfg), Bytes({'/', 'a', ' ', 'b', '/', 'c', '.', 'b', 'i', 'n', '\n'}));
  fs::remove(cfg);
  EXPECT_EQ(vor_host::read_cached_path(nullptr, "bios.cfg"), "");

  // A remembered file that was deleted is passed over without a message.
  psx_bios_registry_count = 0;
  f.use({&kRetail});
  vor_host::write_cached_path(nullptr, "bios.cfg", (f.dir / "deleted.bin").string());
  std::string err;
  // With the remembered file gone, resolution goes on to the picker, which cannot prompt in
  // headless mode, so nothing is chosen.
  EXPECT_EQ(f.resolve(vor_host::StartupValues{}, &err), "");
  EXPECT_EQ(err.find("Mismatch"), std::string::npos);
  EXPECT_NE(err.find("cannot prompt"), std::string::npos);
  // A remembered file that matches is chosen.
  vor_host::write_cached_path(nullptr, "bios.cfg", (f.dir / "retail.bin").string());
  EXPECT_EQ(fs::path(f.resolve(vor_host::StartupValues{}, &err)).filename(), "retail.bin");
  fs::remove(cfg);
}

// One test: the sidecar beside the test executable is shared by the cases.
TEST_F(BiosFixture, startup_resolution_cases) {
  std::error_code ec;
  // A bios.cfg left by an earlier run would supply a remembered BIOS and change the cases without
  // --bios. The error code overload keeps a missing file from throwing.
  fs::remove(vor_host::sidecar_cfg_path(nullptr, "bios.cfg"), ec);
  struct Case {
    const char* name;
    std::vector<const PsxBiosBackend*> registry;
    bool openbios_allowed;
    std::string bios_arg;  // empty: not given
    std::string expect;    // file leaf chosen, empty: none
    std::vector<std::string> messages;
    std::vector<std::string> absent;
  };
  // The accepted list names only retail images, so this text also fits the case where the bundled
  // backend is registered too.
  const std::string mismatch = "BIOS Mismatch: That BIOS (524288 bytes, CRC32 DEADBEEF) is not an image this build "
                               "was compiled from.\n\nThis build accepts: SCPH1001 (512 KB)";
  const Case cases[] = {
      {"retail --bios that matches", {&kRetail}, false, "retail.bin", "retail.bin", {}, {"Mismatch"}},
      {"mismatching --bios without the built-in BIOS", {&kRetail}, false, "other.bin", "",
       {mismatch, "tarvel: no BIOS selected; exiting.\n"}, {}},
      {"mismatching --bios falls back to the built-in image", {&kBundled, &kRetail}, true, "other.bin", "bundled.bin",
       {mismatch}, {"no BIOS selected"}},
      {"built-in allowed and nothing selectable: --bios is not read", {&kBundled}, true, "other.bin", "bundled.bin",
       {}, {"Mismatch"}},
      {"selectable backend, no --bios, headless: the picker cannot prompt", {&kRetail}, false, "", "",
       {"tarvel: headless — cannot prompt for", "Supply it on the command line:  --bios <path>",
        "tarvel: no BIOS selected; exiting.\n"},
       {}},
      {"no backend at all: the setup host box", {}, false, "", "",
       {"Setup host — finish Generate & rebuild: This executable is the first-run setup host",
        "tarvel: no BIOS selected; exiting.\n"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp runs once for the whole table, so each case has to empty the registry itself.
    psx_bios_registry_count = 0;
    for (const PsxBiosBackend* b : c.registry) psx_bios_register(b);
    vor_host::host_state().openbios_allowed = c.openbios_allowed;
    vor_host::StartupValues v;
    if (!c.bios_arg.empty()) {
      v.bios_path = (dir / c.bios_arg).string();
      v.bios_given = v.bios_word_taken = true;
    }
    std::string err;
    const std::string chosen = resolve(v, &err);
    EXPECT_EQ(chosen.empty() ? "" : fs::path(chosen).filename().string(), c.expect);
    for (const std::string& m : c.messages) EXPECT_NE(err.find(m), std::string::npos) << m << "\n---\n" << err;
    for (const std::string& m : c.absent) EXPECT_EQ(err.find(m), std::string::npos) << m << "\n---\n" << err;
    if (!c.expect.empty()) {
      EXPECT_NE(psx_bios_active, nullptr);
    }
  }
  check_sidecars_and_remembered_bios(*this);
}

TEST_F(BiosFixture, bundled_image_that_does_not_match_shows_its_box) {
  use({&kBundled});
  // Replaces the fixture's good path with an image of the right size but CRC DEADBEEF, so only the
  // checksum can cause the refusal.
  vor_host::host_state().bundled_bios_rel = (dir / "other.bin").string();
  std::string err;
  EXPECT_EQ(resolve(vor_host::StartupValues{}, &err), "");
  EXPECT_NE(err.find("Bundled BIOS Missing: This build ships its own BIOS (OPENBIOS), but the bundled image is "
                     "missing or does not match."),
            std::string::npos)
      << err;
}

// A retail image beside the executable (here: beside the test program) is
// found in its bios/ folder when the registry accepts it, or by the SCPH-1001
// CRC-32 when the build has no registry at all; the bundled image never.
TEST_F(BiosFixture, retail_image_near_the_executable) {
  const fs::path near = fs::path(vor_host::exe_dir_from_argv(nullptr)) / "bios" / "SCPH1001.BIN";
  std::error_code ec;
  // This file lies outside the temporary directory, so it is removed by hand both here and at the
  // end.
  fs::remove(near, ec);
  EXPECT_EQ(vor_host::discover_retail_bios_near(nullptr), "");
  write_file(near, image_with_crc(1, kRetailImage.crc32));
  const struct {
    const char* name;
    std::vector<const PsxBiosBackend*> registry;
    bool found;
  } cases[] = {{"retail backend", {&kRetail}, true}, {"no registry", {}, true}, {"bundled only", {&kBundled}, false}};
  // The file stays the same through all cases and only the registry changes, so the outcome
  // depends on the registry alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    psx_bios_registry_count = 0;
    for (const PsxBiosBackend* b : c.registry) psx_bios_register(b);
    const std::string found = vor_host::discover_retail_bios_near(nullptr);
    EXPECT_EQ(found, c.found ? fs::weakly_canonical(near).string() : "");
  }
  // The name and size are still right but the CRC is not, so the file is refused even without a
  // registry.
  write_file(near, image_with_crc(4, 0x0BADF00Du));
  psx_bios_registry_count = 0;
  EXPECT_EQ(vor_host::discover_retail_bios_near(nullptr), "");
  fs::remove(near, ec);
}

}  // namespace
