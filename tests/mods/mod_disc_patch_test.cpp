// The active plan's disc writes and overlays on the sectors the drive reads,
// on synthetic 2,352-byte sectors (Mode 2 Form 1 unless a case says
// otherwise) and their 2,048 user-data bytes: user writes in user and raw
// reads, raw writes, Form 2 and Mode 1 sectors, overlays across a sector
// boundary, a failing guard (named, nothing of it applied, every later read
// stock) and the reads left as they are.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "psx-runtime/mods/mod_runtime.h"
#include "psx-runtime/mods/mod_runtime_state.h"

namespace TarvelV4 {
namespace {

using Bytes = std::vector<std::uint8_t>;
// Patch offsets are built as sector size times LBA plus position. That product is 32-bit, and the
// largest one here, 2,048 * 40 + 300 = 82,220, fits easily before it is widened.
constexpr std::uint32_t kRaw = 2352, kUser = 2048;

// The stock raw sector: sync, header (mode in byte 15), subheader (submode in
// byte 18), then bytes that differ by LBA and position.
Bytes raw_sector(std::uint32_t lba, std::uint8_t mode = 2, std::uint8_t submode = 0x08) {
  Bytes b(kRaw);
  // Starts after the 12 sync bytes. The factors make neighbouring bytes and neighbouring sectors
  // differ, so a patch that lands in the wrong place shows. Mode and subheader bytes are set
  // afterwards because this loop covers them too.
  for (std::uint32_t i = 12; i < kRaw; i++) b[i] = static_cast<std::uint8_t>(lba * 7 + i * 13);
  for (int i = 1; i < 11; i++) b[i] = 0xFF;
  b[15] = mode;
  // The subheader is stored twice, in bytes 16 to 19 and 20 to 23, so the submode goes into both
  // copies.
  b[16] = b[20] = 0;
  b[18] = b[22] = submode;
  return b;
}
// User data begins after 12 sync, 4 header and 8 subheader bytes, so user byte 100 is raw byte
// 124.
Bytes user_sector(std::uint32_t lba) {
  const Bytes raw = raw_sector(lba);
  return Bytes(raw.begin() + 24, raw.begin() + 24 + kUser);
}
// The caller must keep at + n within the vector, as nothing here checks it.
Bytes slice(const Bytes& b, std::size_t at, std::size_t n) { return Bytes(b.begin() + at, b.begin() + at + n); }

// The offset counts in the target's own sector size: 2,048 bytes per LBA for disc_user and 2,352
// for disc_raw. The expected bytes are the guard that the sector must match before the replacement
// is applied.
ModResolution::Write disc_write(ModPatchTarget target, std::uint64_t offset, Bytes expected, Bytes replace) {
  ModResolution::Write w;
  w.target = target;
  w.address = offset;
  w.expected = std::move(expected);
  w.replace = std::move(replace);
  return w;
}

// Unlike a write, an overlay carries no expected bytes, so it has no guard that could fail.
ModResolution::Overlay disc_overlay(ModPatchTarget target, std::uint64_t offset, Bytes payload) {
  ModResolution::Overlay o;
  o.target = target;
  o.offset = offset;
  o.payload = std::move(payload);
  return o;
}

const Bytes kNew = {0xC0, 0xFF, 0xEE, 0x00};

class ModDiscPatch : public ::testing::Test {
 protected:
  // The runtime state is shared by the whole process, so it is reset here to keep one test's plan
  // out of the next.
  void TearDown() override { state() = RuntimeMods(); }
  // The runtime after a commit of these writes and overlays, patches enabled.
  static void arm(std::vector<ModResolution::Write> writes, std::vector<ModResolution::Overlay> overlays = {}) {
    // Starting from a fresh state also clears a failed guard and old indexes, which lets a test
    // arm more than once. The sector indexes come from the writes and overlays, so they are
    // rebuilt after both have been moved in.
    RuntimeMods& s = state();
    s = RuntimeMods();
    s.initialized = true;
    s.active.ok = true;
    s.active.fingerprint = "d1sc";
    s.active.writes = std::move(writes);
    s.active.overlays = std::move(overlays);
    rebuild_sector_indexes(s);
    mod_runtime_enable_disc_patches();
  }
  // Takes the sector by value, so the caller's stock copy stays intact for comparison. The second
  // argument of the patch call is 1 for a raw read and 0 for a user read.
  static Bytes read_raw(std::uint32_t lba, Bytes b) {
    mod_runtime_patch_disc_sector(lba, 1, b.data(), kRaw);
    return b;
  }
  static Bytes read_user(std::uint32_t lba, Bytes b) {
    mod_runtime_patch_disc_sector(lba, 0, b.data(), kUser);
    return b;
  }
};

TEST_F(ModDiscPatch, UserWriteAppearsInUserAndRawReads) {
  const Bytes stock_user = user_sector(20);
  arm({disc_write(ModPatchTarget::disc_user, kUser * 20 + 100, slice(stock_user, 100, 4), kNew)});
  const Bytes user = read_user(20, stock_user);
  EXPECT_EQ(slice(user, 100, 4), kNew);
  EXPECT_EQ(slice(user, 0, 100), slice(stock_user, 0, 100));
  EXPECT_EQ(slice(user, 104, kUser - 104), slice(stock_user, 104, kUser - 104));
  Bytes raw = raw_sector(20);
  const Bytes stock_raw = raw;
  raw = read_raw(20, raw);
  EXPECT_EQ(slice(raw, 124, 4), kNew);
  // Cutting the four patched bytes out of both copies leaves 2,348 bytes that must be identical.
  raw.erase(raw.begin() + 124, raw.begin() + 128);
  Bytes rest = stock_raw;
  rest.erase(rest.begin() + 124, rest.begin() + 128);
  EXPECT_EQ(raw, rest) << "the header and error-correction bytes stay as read";
  EXPECT_EQ(read_user(21, user_sector(21)), user_sector(21));
}

TEST_F(ModDiscPatch, SectorsWithoutForm1UserDataGetTheRawPatchesOnly) {
  struct Case {
    const char* name;
    std::uint8_t mode, submode;
  } cases[] = {{"mode_2_form_2", 2, 0x28}, {"mode_1", 1, 0x08}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes stock = raw_sector(20, c.mode, c.submode);
    // The expected bytes of the user write are taken from the sector itself at raw byte 124, so
    // its guard would match there. It is skipped because of the sector's mode and form, which is
    // why the guard flag must stay clear below.
    arm({disc_write(ModPatchTarget::disc_user, kUser * 20 + 100, slice(stock, 124, 4), kNew),
         disc_write(ModPatchTarget::disc_raw, kRaw * 20 + 600, slice(stock, 600, 2), {0x5A, 0xA5})});
    Bytes expected = stock;
    expected[600] = 0x5A;
    expected[601] = 0xA5;
    EXPECT_EQ(read_raw(20, stock), expected);
    EXPECT_FALSE(state().disc_guard_failed);
  }
}

TEST_F(ModDiscPatch, RawWriteIsNotSeenByUserReads) {
  const Bytes stock = raw_sector(7);
  // Raw bytes 16 to 19 lie before the user data and cannot appear in a user read. LBA 8 is read as
  // well because the offset 2,352 * 7 + 16 = 16,480, if wrongly divided by 2,048, would land there
  // at byte 96.
  arm({disc_write(ModPatchTarget::disc_raw, kRaw * 7 + 16, slice(stock, 16, 4), kNew)});
  const Bytes raw = read_raw(7, stock);
  EXPECT_EQ(slice(raw, 16, 4), kNew);
  EXPECT_EQ(slice(raw, 20, kRaw - 20), slice(stock, 20, kRaw - 20));
  for (std::uint32_t lba : {7u, 8u}) EXPECT_EQ(read_user(lba, user_sector(lba)), user_sector(lba)) << lba;
}

TEST_F(ModDiscPatch, OverlayAcrossASectorBoundary) {
  Bytes payload(kUser);
  // The pattern repeats every 64 bytes. Sector 30 takes 1,048 payload bytes, so sector 31 must go
  // on with index 1,048, value 0x98; restarting at the payload's beginning would give 0x80.
  for (std::size_t i = 0; i < payload.size(); i++) payload[i] = static_cast<std::uint8_t>(0x80 | (i & 0x3F));
  const std::uint64_t offset = kUser * 30 + 1000;
  arm({}, {disc_overlay(ModPatchTarget::disc_user, offset, payload)});
  const Bytes thirty = read_user(30, user_sector(30));
  EXPECT_EQ(slice(thirty, 0, 1000), slice(user_sector(30), 0, 1000));
  EXPECT_EQ(slice(thirty, 1000, kUser - 1000), slice(payload, 0, kUser - 1000));
  // The second part is read raw, where user bytes 0 to 999 are raw bytes 24 to 1,023.
  const Bytes thirty_one = read_raw(31, raw_sector(31));
  EXPECT_EQ(slice(thirty_one, 24, 1000), slice(payload, kUser - 1000, 1000));
  EXPECT_EQ(slice(thirty_one, 1024, kRaw - 1024), slice(raw_sector(31), 1024, kRaw - 1024));
  EXPECT_EQ(read_user(32, user_sector(32)), user_sector(32));
}

TEST_F(ModDiscPatch, OverlaysOverwriteWritesAndLaterOverlaysEarlierOnes) {
  const Bytes stock = user_sector(5);
  // The write fills bytes 10 to 13 with C0 FF EE 00, the first overlay puts 1 into 12 to 14, and
  // the second puts 2 into 13. Byte 15 lies beyond them all and stays stock.
  arm({disc_write(ModPatchTarget::disc_user, kUser * 5 + 10, slice(stock, 10, 4), kNew)},
      {disc_overlay(ModPatchTarget::disc_user, kUser * 5 + 12, {1, 1, 1}),
       disc_overlay(ModPatchTarget::disc_user, kUser * 5 + 13, {2})});
  EXPECT_EQ(slice(read_user(5, stock), 10, 6), (Bytes{0xC0, 0xFF, 1, 2, 1, stock[15]}));
}

TEST_F(ModDiscPatch, FailingGuardIsNamedAndSwitchesEveryPatchOff) {
  const Bytes stock20 = user_sector(20), stock40 = user_sector(40);
  // Flipping one bit guarantees a mismatch whatever the stock byte is.
  const Bytes wrong = {static_cast<std::uint8_t>(stock40[300] ^ 1)};
  // Sector 40 has one write whose guard matches, at byte 8, and one whose guard fails, at byte
  // 300. The matching one must not take effect either, so a sector is patched as a whole or left
  // alone.
  arm({disc_write(ModPatchTarget::disc_user, kUser * 20 + 100, slice(stock20, 100, 4), kNew),
       disc_write(ModPatchTarget::disc_user, kUser * 40 + 8, slice(stock40, 8, 2), {0, 0}),
       disc_write(ModPatchTarget::disc_user, kUser * 40 + 300, wrong, {9})});
  EXPECT_EQ(slice(read_user(20, stock20), 100, 4), kNew);
  testing::internal::CaptureStderr();
  const Bytes forty = read_user(40, stock40);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "tarvel: disc mod plan d1sc rejected at LBA 40+300 (expected-byte guard failed; disc overlay disabled)\n");
  EXPECT_EQ(forty, stock40) << "neither write of the sector is applied";
  EXPECT_TRUE(state().disc_guard_failed);
  // A second capture, so that any message from the reads after the failure would be noticed.
  testing::internal::CaptureStderr();
  EXPECT_EQ(read_user(20, stock20), stock20) << "a sector patched before reads stock now";
  EXPECT_EQ(read_raw(20, raw_sector(20)), raw_sector(20));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "reported once";
}

TEST_F(ModDiscPatch, ReadsLeftAsTheyAre) {
  const Bytes stock = user_sector(20);
  const ModResolution::Write write = disc_write(ModPatchTarget::disc_user, kUser * 20 + 100, slice(stock, 100, 4), kNew);
  arm({write});
  Bytes b = stock;
  // A null buffer and a zero length must both return without touching memory, even though the plan
  // has a write for this sector.
  mod_runtime_patch_disc_sector(20, 0, nullptr, kUser);
  mod_runtime_patch_disc_sector(20, 0, b.data(), 0);
  EXPECT_EQ(b, stock);
  arm({write});
  state().disc_patches_enabled = false;  // before the host enables them
  EXPECT_EQ(read_user(20, stock), stock);
  // Arming again turns the patches back on, so this part tests the initialized flag alone.
  arm({write});
  state().initialized = false;
  EXPECT_EQ(read_user(20, stock), stock);
}

}  // namespace
}  // namespace TarvelV4
