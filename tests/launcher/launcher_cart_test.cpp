// The cartridge-console options on temporary folders, through a test
// cartridge profile (this program builds only the PlayStation's): the game
// file's hash check, ROM patch preparation step by step with its cache
// file, the game password record, save RAM import and clearing, the MSU-1
// patch, Transfer Pak paths and verdicts, solar sensor values, and the
// PlayStation profile, for which every option stops at its guard.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "launcher/launcher_binds.h"
#include "launcher/launcher_cart.h"
#include "launcher/launcher_other_binds.h"
#include "launcher/rom_patch.h"
#include "platform/file.h"
#include "tests/launcher/binds_test_folder.h"
#include "tests/launcher/cart_test_helpers.h"

namespace {

namespace fs = std::filesystem;
using vor_test::slurp;
using vor_test::spit;
using vor_test::sha1_text;

// The expected checksums come from the launcher's own CRC-32 function, so the tests check which
// bytes get hashed and what is done with the result, not the algorithm itself.
uint32_t crc_of(const std::string& bytes) { return launcher_crc32_compute(bytes.data(), bytes.size()); }

// Lists folders as well as files, with paths relative to dir and in whatever order the file system
// gives. Comparing two lists therefore makes sense only for the same folder, as the guard test
// does before and after each operation.
std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dir)) names.push_back(fs::relative(e.path(), dir).string());
  return names;
}

// A 1 KiB game file, an IPS patch that changes its first byte, and a
// model of the "snes" test profile that expects exactly that file.
class Cart : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = vor_test::fresh_test_folder("vor_cart_");
    rom = std::string(1024, '\0');
    // Byte 0 is 1, byte 1 is 8, byte 2 is 15. Because 7 is odd, 256 neighbouring bytes all differ
    // before the pattern repeats, so a shifted or changed byte alters the hashes. The 1,024-byte
    // size leaves no remainder of 512, so the plain file is not taken to have a copier header.
    for (size_t i = 0; i < rom.size(); i++) rom[i] = (char)(i * 7 + 1);
    patched = rom;
    patched[0] = 'Z';
    // An IPS record is a 3-byte offset, a 2-byte length and the data: here offset 0, length 1 and
    // 'Z'. The explicit length of 6 is needed because the text holds zero bytes, at which a plain
    // C string would end.
    patch = std::string("PATCH") + std::string("\0\0\0\0\x01Z", 6) + "EOF";
    rom_path = (dir / "Game.sfc").string();
    patch_path = (dir / "fix.ips").string();
    cache_dir = (dir / "cache").string();
    spit(rom_path, rom);
    spit(patch_path, patch);
    fs::create_directories(cache_dir);
    rom_sha1 = sha1_text(rom);
    // The config borrows pointers into the fixture's strings, so rom_sha1, rom_path and cache_dir
    // must not be reassigned while a model built from them is in use.
    expected_sha1[0] = rom_sha1.c_str();
    config.offer_rom_patch = 1;
    config.patch_cache_dir = cache_dir.c_str();
    config.rom_crc32 = crc_of(rom);
    config.rom_crc32_known = 1;
    config.rom_sha1 = expected_sha1;
    config.rom_sha1_count = 1;
  }
  void TearDown() override {
    // Disarms a flush failure that a test armed but did not use up, so that it cannot hit a later
    // test's writes.
    plat_file_fail_next_syncs(0);
    fs::remove_all(dir);
  }
  // Sets up the one model object again, so a reference returned by an earlier call shows the new
  // state too. The profile goes in after the init and before the game file, so that the file is
  // examined under the cartridge profile. Changes to config take effect at the next call.
  LauncherModel& build(const char* game = nullptr) {
    launcher_model_init(model.get(), nullptr, &config, nullptr);
    model->profile = &profile;
    launcher_model_set_rom(model.get(), game ? game : rom_path.c_str());
    return *model;
  }
  fs::path dir;
  std::string rom, patched, patch, rom_path, patch_path, cache_dir, rom_sha1;
  const char* expected_sha1[1] = {};
  RecompLauncherCConfig config{};
  LauncherSystemProfile profile = vor_test::test_profile("snes", 12, 2);
  std::unique_ptr<LauncherModel> model = std::make_unique<LauncherModel>();
};

// The same 1,024 game bytes are presented plain, behind two kinds of header, and with one byte
// changed. Both hashes must follow the game bytes alone.
TEST_F(Cart, a_cartridge_file_is_checked_against_every_expected_hash) {
  LauncherModel& m = build();
  EXPECT_EQ(m.rom_crc32_match, 1);
  EXPECT_EQ(m.rom_sha1_match, 1);
  EXPECT_EQ(std::string(m.rom_sha1), rom_sha1);
  EXPECT_EQ(launcher_model_rom_verified(&m), 1);

  // A copier header (size mod 1024 is 512) and an iNES header are not hashed.
  const std::string copier = (dir / "copier.sfc").string();
  // 512 + 1,024 = 1,536 bytes, and 1,536 mod 1,024 is 512, so the first 512 bytes are skipped and
  // the CRC is that of rom.
  spit(copier, std::string(512, 'h') + rom);
  launcher_model_set_rom(&m, copier.c_str());
  EXPECT_EQ(m.rom_crc32_match, 1);
  const std::string ines = (dir / "game.nes").string();
  // The header is 16 bytes, the four magic bytes and 12 of filler. The file has 1,040 bytes, which
  // leaves 16 and not 512, so the copier rule does not apply and the magic must be what identifies
  // the header.
  spit(ines, std::string("NES\x1A", 4) + std::string(12, 'h') + rom);
  launcher_model_set_rom(&m, ines.c_str());
  EXPECT_EQ(m.rom_crc32_match, 1);

  // An expected SHA-1 in capitals still matches; one byte changed matches nothing.
  const std::string upper = [&] {
    std::string s = rom_sha1;
    // The cast to unsigned char is required: toupper has undefined behaviour for a negative char.
    for (char& c : s) c = (char)std::toupper((unsigned char)c);
    return s;
  }();
  // config.rom_sha1 points at this array, so replacing the entry is enough. The string upper lives
  // to the end of the test, past the last use of the pointer.
  expected_sha1[0] = upper.c_str();
  LauncherModel& again = build();
  EXPECT_EQ(again.rom_sha1_match, 1);
  std::string other = rom;
  // Byte 5 goes from 36 to 37 and the size stays the same, so only the content can make the hashes
  // differ.
  other[5] ^= 1;
  spit(rom_path, other);
  launcher_model_set_rom(&again, rom_path.c_str());
  EXPECT_EQ(again.rom_crc32_match, 0);
  EXPECT_EQ(again.rom_sha1_match, 0);
  EXPECT_EQ(launcher_model_rom_verified(&again), 0);
}

// Each case starts from a state in which preparation would succeed and then spoils one thing, so
// the status text tells which step refused. The number in a case's name is that step, and the last
// case spoils nothing.
TEST_F(Cart, rom_patch_preparation_steps) {
  const std::string missing_patch = (dir / "gone.ips").string();
  const std::string bad_patch = (dir / "bad.ips").string();
  spit(bad_patch, "NOT A PATCH");
  // The cache name adds a slash, two 40-digit hashes, a dash and ".sfc", 86 characters, to this
  // folder of more than 480. The folder is not created, so the expected status also shows that the
  // length is checked before anything is written.
  const std::string long_dir = (dir / std::string(480, 'd')).string();
  const struct {
    const char* name;
    std::function<void(LauncherModel&)> arrange;
    int result;
    const char* status;
  } cases[] = {
      {"2: an unverified game file",
       [](LauncherModel& m) { m.rom_crc32_match = 0; }, 0, "The source ROM must verify before applying a patch."},
      {"2: no SHA-1 text of the game file",
       [](LauncherModel& m) { m.rom_sha1[0] = '\0'; }, 0, "The source ROM must verify before applying a patch."},
      {"3: no cache folder",
       [](LauncherModel& m) { m.patch_cache_dir = ""; }, 0, "Patch file or cache directory is unavailable."},
      {"4: the patch cannot be read",
       [&](LauncherModel& m) { launcher_model_set_rom_patch(&m, missing_patch.c_str()); }, 0,
       "Could not read the source ROM or patch file."},
      {"5: the patch is rejected",
       [&](LauncherModel& m) { launcher_model_set_rom_patch(&m, bad_patch.c_str()); }, 0,
       "Patch rejected: wrong source, invalid data, or checksum failure."},
      {"6: another patch release",
       [](LauncherModel& m) { m.patched_sha1_expected = "0000000000000000000000000000000000000000"; }, 0,
       "This executable was built for a different patch release."},
      {"8: the cache name is too long",
       [&](LauncherModel& m) { m.patch_cache_dir = long_dir.c_str(); }, 0, "The patched-ROM cache path is too long."},
      {"9: the cache folder is missing",
       [&](LauncherModel& m) { m.patch_cache_dir = missing_patch.c_str(); }, 0,
       "Could not write the patched-ROM cache."},
      {"9: the cache file's flush fails",
       [](LauncherModel&) { plat_file_fail_next_syncs(1); }, 0, "Could not write the patched-ROM cache."},
      {"10: a folder holds the cache name",
       [&](LauncherModel&) { fs::create_directories(cache_dir + "/" + rom_sha1 + "-" + sha1_text(patch) + ".sfc/x"); },
       0, "Could not publish the patched-ROM cache."},
      {"11: prepared", [](LauncherModel&) {}, 1, "Patch prepared and checksum-verified."},
  };
  for (const auto& c : cases) {
    // Case 10 leaves a folder under the cache file's name, and a finished cache file would hide a
    // failed write, so each case gets an empty cache folder.
    fs::remove_all(cache_dir);
    fs::create_directories(cache_dir);
    LauncherModel& m = build();
    // The good patch is chosen before arrange runs, which lets a case replace it or change what
    // choosing it has set.
    launcher_model_set_rom_patch(&m, patch_path.c_str());
    c.arrange(m);
    EXPECT_EQ(launcher_model_prepare_rom_patch(&m), c.result) << c.name;
    EXPECT_STREQ(m.patch_status, c.status) << c.name;
    // No temporary file may remain, whether the step failed before, during or after the write.
    for (const std::string& f : files_in(cache_dir))
      EXPECT_EQ(f.find(".tmp"), std::string::npos) << c.name << ": " << f;
    // A failed preparation must leave play on the unpatched game file and not on a half-made copy.
    if (c.result == 0) {
      EXPECT_STREQ(launcher_model_effective_rom_path(&m), rom_path.c_str()) << c.name;
    }
  }
}

TEST_F(Cart, a_prepared_patch_is_what_play_starts) {
  LauncherModel& m = build();
  launcher_model_set_rom_patch(&m, patch_path.c_str());
  ASSERT_EQ(launcher_model_prepare_rom_patch(&m), 1);
  // The name joins the hash of the game file and the hash of the patch, so another game or another
  // patch gets a cache file of its own.
  const std::string cache = cache_dir + "/" + rom_sha1 + "-" + sha1_text(patch) + ".sfc";
  EXPECT_EQ(std::string(m.prepared_rom_path), cache);
  EXPECT_STREQ(launcher_model_effective_rom_path(&m), cache.c_str());
  EXPECT_EQ(slurp(cache), patched);
  EXPECT_EQ(std::string(m.prepared_rom_sha1), sha1_text(patched));
  EXPECT_EQ(std::string(m.settings.rom_patch_sha1), sha1_text(patched));
  EXPECT_EQ(std::string(m.settings.rom_patch_source), rom_path);
  // Eight hex digits and the terminating zero. The width in %08x keeps leading zeros: 0x1a2b
  // becomes "00001a2b".
  char crc[9];
  std::snprintf(crc, sizeof crc, "%08x", crc_of(patched));
  EXPECT_STREQ(m.settings.rom_patch_crc32, crc);

  // Preparing again replaces the cache file; turning the patch off plays the game file.
  ASSERT_EQ(launcher_model_prepare_rom_patch(&m), 1);
  // Still one entry, so the second run replaced the file under the same name and left no temporary
  // file beside it.
  EXPECT_EQ(files_in(cache_dir).size(), 1u);
  launcher_model_toggle_rom_patch(&m);
  EXPECT_EQ(m.prepared_rom_path[0], '\0');
  // With the patch off there is nothing to prepare, and that counts as success: play goes on with
  // the game file.
  EXPECT_EQ(launcher_model_prepare_rom_patch(&m), 1);
  EXPECT_STREQ(launcher_model_effective_rom_path(&m), rom_path.c_str());
  EXPECT_EQ(m.settings.rom_patch_sha1[0], '\0');

  // A new game file drops the prepared copy.
  launcher_model_toggle_rom_patch(&m);
  ASSERT_EQ(launcher_model_prepare_rom_patch(&m), 1);
  // Even the same path counts as a new game file, since its content may have changed since the
  // copy was made.
  launcher_model_set_rom(&m, rom_path.c_str());
  EXPECT_STREQ(launcher_model_effective_rom_path(&m), rom_path.c_str());
}

// The extension is kept up to 12 characters including the dot. A longer one, or none, becomes
// ".rom".
TEST_F(Cart, the_cache_name_keeps_the_game_files_extension_unless_it_is_long) {
  const struct {
    const char* name;
    const char* ending;
  } cases[] = {
      {"Game.sfc", ".sfc"},
      {"Game.abcdefghijk", ".abcdefghijk"},  // 12 characters with the dot
      {"Game.abcdefghijkl", ".rom"},         // 13
      {"Game", ".rom"},
  };
  for (const auto& c : cases) {
    const std::string game = (dir / c.name).string();
    // The content is the same under each name, so the file still verifies and the hash part of the
    // cache name stays the same. Only the ending can vary.
    spit(game, rom);
    LauncherModel& m = build(game.c_str());
    launcher_model_set_rom_patch(&m, patch_path.c_str());
    ASSERT_EQ(launcher_model_prepare_rom_patch(&m), 1) << c.name << ": " << m.patch_status;
    const std::string prepared = m.prepared_rom_path;
    EXPECT_EQ(prepared.substr(prepared.size() - std::strlen(c.ending)), c.ending) << c.name;
    EXPECT_EQ(prepared.find(c.name), std::string::npos) << "the name is the hashes', not the game file's";
  }
}

TEST_F(Cart, patch_switches) {
  LauncherModel& m = build();
  // Without a chosen patch the toggle must stay off and say why.
  launcher_model_toggle_rom_patch(&m);
  EXPECT_EQ(m.settings.rom_patch_enabled, 0);
  EXPECT_STREQ(m.patch_status, "Select a patch file first.");
  launcher_model_set_rom_patch(&m, patch_path.c_str());
  // Choosing a file turns the patch on by itself and clears the earlier message. Choosing null
  // turns it off again.
  EXPECT_EQ(m.settings.rom_patch_enabled, 1);
  EXPECT_EQ(m.patch_status[0], '\0');
  launcher_model_set_rom_patch(&m, nullptr);
  EXPECT_EQ(m.settings.rom_patch_enabled, 0);
  launcher_model_set_rom_patch(&m, patch_path.c_str());
  ASSERT_EQ(launcher_model_prepare_rom_patch(&m), 1);
  launcher_model_clear_rom_patch(&m);
  EXPECT_EQ(m.settings.rom_patch_enabled, 0);
  // The OR of the first characters is 0 only if all seven strings are empty.
  EXPECT_EQ(m.settings.rom_patch[0] | m.settings.rom_patch_source[0] | m.settings.rom_patch_sha1[0] |
                m.settings.rom_patch_crc32[0] | m.prepared_rom_path[0] | m.prepared_rom_sha1[0] | m.patch_status[0],
            0);
}

// ---- Game password ---------------------------------------------------------------

class CartPassword : public Cart {
 protected:
  // The record file does not exist yet when the model is built, so the first commit has to create
  // it. The path is kept in the fixture because config only borrows the pointer.
  LauncherModel& with_record(int32_t offset, int32_t min_size = 0) {
    record = (dir / "save.dat").string();
    config.password_record_path = record.c_str();
    config.password_record_offset = offset;
    config.password_file_min_size = min_size;
    return build();
  }
  std::string record;
};

// The record starts with the 8-byte tag including its zero, then a byte of 1, then 12 digits. At
// offset 0 the new save still comes out at 2,048 bytes, more than the record needs.
TEST_F(CartPassword, twelve_digits_one_to_eight_are_written_in_order) {
  LauncherModel& m = with_record(0);
  // Spaces, dashes, tabs and the line end are dropped, which leaves the 12 digits 123456781234.
  launcher_model_password_commit(&m, " 1234-5678\t1234\r\n");
  const std::string save = slurp(record);
  ASSERT_EQ(save.size(), 2048u);
  EXPECT_EQ(save.substr(0, 8), std::string("QVDPASS\0", 8));
  EXPECT_EQ(save[8], 1);
  // The digits are stored as the values 1 to 8, not as characters. The 8 is written \x08 because
  // \8 is no octal escape.
  EXPECT_EQ(save.substr(9, 12), std::string("\1\2\3\4\5\6\7\x08\1\2\3\4", 12));
  EXPECT_STREQ(m.password_display, "1234-5678-1234");

  // In turn: 11 digits, 13 digits, a 0, a 9, letters as separators, and 13 digits split by spaces.
  const char* refused[] = {"1234-5678-123", "1234-5678-12340", "1234-5678-1230", "1234-5678-1239", "1234a5678b1234",
                           "8765 4321 8765 4"};
  for (const char* text : refused) {
    launcher_model_password_commit(&m, text);
    // A refused text must touch neither the file nor the shown password, so both still hold the
    // first commit.
    EXPECT_EQ(slurp(record), save) << text;
    EXPECT_STREQ(m.password_display, "1234-5678-1234") << text;
  }
}

TEST_F(CartPassword, the_save_grows_to_the_record_and_keeps_its_other_bytes) {
  LauncherModel& m = with_record(4000);
  launcher_model_password_commit(&m, "8888-8888-8888");
  std::string save = slurp(record);
  // 4,000 bytes before the record and 22 for the record itself. The gap in front is filled with
  // zeros.
  ASSERT_EQ(save.size(), 4022u);
  EXPECT_EQ(save.substr(0, 4000), std::string(4000, '\0'));
  EXPECT_STREQ(m.password_display, "8888-8888-8888");

  // An existing larger save: only the 22 record bytes change.
  std::string big(8192, 'k');
  spit(record, big);
  // Without separators the same 12 digits are accepted, and the display groups them in fours.
  launcher_model_password_commit(&m, "123412341234");
  save = slurp(record);
  ASSERT_EQ(save.size(), 8192u);
  EXPECT_EQ(save.substr(0, 4000), big.substr(0, 4000));
  EXPECT_EQ(save.substr(4022), big.substr(4022));
  EXPECT_STREQ(m.password_display, "1234-1234-1234");
}

TEST_F(CartPassword, a_failed_write_leaves_the_save_byte_for_byte) {
  LauncherModel& m = with_record(16);
  std::string before(3000, '\0');
  // Multiplying by 31 makes neighbouring bytes differ, so a shifted or partly written save would
  // show.
  for (size_t i = 0; i < before.size(); i++) before[i] = (char)(i * 31);
  spit(record, before);
  // The record at offset 16 fits inside the 3,000 bytes, so the failed flush is the only thing
  // that can stop this commit. The display stays empty because no password was stored.
  plat_file_fail_next_syncs(1);
  launcher_model_password_commit(&m, "1111-2222-3333");
  EXPECT_EQ(slurp(record), before);
  EXPECT_FALSE(fs::exists(record + ".tmp"));
  EXPECT_STREQ(m.password_display, "");
}

// No record path is set here, so the rule of 12 digits from 1 to 8 does not apply. The text is
// written as it is, with a line end added.
TEST_F(CartPassword, without_a_record_file_the_text_file_holds_the_password) {
  const std::string text_file = (dir / "password.txt").string();
  config.password_text_path = text_file.c_str();
  LauncherModel& m = build();
  launcher_model_password_commit(&m, "ANY TEXT 09");
  EXPECT_EQ(slurp(text_file), "ANY TEXT 09\n");
  EXPECT_STREQ(m.password_display, "ANY TEXT 09");
}

// ---- Save RAM, MSU-1, Transfer Pak, solar ------------------------------------------

TEST_F(Cart, save_ram_is_backed_up_before_it_is_replaced_or_cleared) {
  const std::string save = (dir / "game.srm").string(), chosen = (dir / "other.srm").string();
  config.sram_path = save.c_str();
  LauncherModel& m = build();
  spit(save, "old save");
  spit(chosen, "new save");
  launcher_model_import_sram(&m, chosen.c_str());
  EXPECT_EQ(slurp(save), "new save");
  EXPECT_EQ(slurp(save + ".bak"), "old save");
  launcher_model_clear_sram(&m);
  EXPECT_FALSE(fs::exists(save));
  // Only one backup is kept: clearing replaces "old save" with the save that was imported after
  // it.
  EXPECT_EQ(slurp(save + ".bak"), "new save");
  launcher_model_import_sram(&m, chosen.c_str());  // no save to keep
  EXPECT_EQ(slurp(save), "new save");

  // A backup that cannot be written stops both: the save stays.
  fs::remove(save + ".bak");
  // A folder with something in it cannot be replaced by a file, so the backup fails while the save
  // itself is still writable.
  fs::create_directories(save + ".bak/x");
  spit(save, "keep me");
  launcher_model_import_sram(&m, chosen.c_str());
  EXPECT_EQ(slurp(save), "keep me");
  launcher_model_clear_sram(&m);
  EXPECT_EQ(slurp(save), "keep me");
}

// The patch goes into a new file with ".msu1" before the extension, so Game.sfc gives
// Game.msu1.sfc, and the model then plays that copy.
TEST_F(Cart, the_msu1_patch_is_offered_once_and_writes_a_copy_beside_the_game) {
  config.offer_msu1 = 1;
  config.msu1_patch_path = patch_path.c_str();
  LauncherModel& m = build();
  EXPECT_EQ(m.msu1_patch_pending, 1);
  testing::internal::CaptureStderr();
  launcher_model_apply_msu1_patch(&m);
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string copy = (dir / "Game.msu1.sfc").string();
  EXPECT_NE(err.find("launcher: wrote MSU-1 patched ROM: " + copy), std::string::npos) << err;
  EXPECT_EQ(slurp(copy), patched);
  EXPECT_EQ(std::string(m.rom_path), copy);
  EXPECT_EQ(m.msu1_patch_answered, 1);
  EXPECT_EQ(m.msu1_patch_pending, 0);

  // A file that does not match, or an offer skipped, is not offered again.
  LauncherModel& skipped = build();
  // The offer comes back for a newly built model because the first patching left the original game
  // file as it was.
  ASSERT_EQ(skipped.msu1_patch_pending, 1);
  launcher_model_skip_msu1_patch(&skipped);
  launcher_model_set_rom(&skipped, rom_path.c_str());
  EXPECT_EQ(skipped.msu1_patch_pending, 0);
  // The copy's first byte is 'Z', so it no longer matches the expected hashes and cannot be
  // patched a second time.
  LauncherModel& other = build(copy.c_str());
  EXPECT_EQ(other.msu1_patch_pending, 0);

  // A patch that does not apply says so and writes nothing.
  const std::string bad = (dir / "bad.ips").string();
  // The file ends two bytes into the first record's 3-byte offset and has no EOF mark.
  spit(bad, std::string("PATCH\0\0", 7));
  config.msu1_patch_path = bad.c_str();
  LauncherModel& failing = build();
  // The copy from the first part must go, or the check below would find it and fail.
  fs::remove(copy);
  testing::internal::CaptureStderr();
  launcher_model_apply_msu1_patch(&failing);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("launcher: IPS patch failed (" + bad + ")"), std::string::npos);
  EXPECT_FALSE(fs::exists(copy));
  // The offer stays open after a failure, so the player can still try again or skip.
  EXPECT_EQ(failing.msu1_patch_pending, 1);
}

struct TpakCalls {
  std::vector<std::pair<std::string, std::string>> calls;
  int answer = 1;
};
// The verify callback has no argument for the test's own data, so it reaches the current record
// through this pointer. It is valid only while the test that set it runs.
TpakCalls* s_tpak = nullptr;
// Writes 0x5A into the verdict even when the answer is 0, so the test can tell whether the model
// clears a refused verdict. A null save is recorded as "(none)", because a std::string cannot be
// made from null.
int fake_tpak(const char* cartridge, const char* save, RecompLauncherCTpakVerdict* out) {
  s_tpak->calls.emplace_back(cartridge, save ? save : "(none)");
  out->bytes[0] = 0x5A;
  return s_tpak->answer;
}

// Each change of cartridge or save asks the host again with both current paths. A 0 answer clears
// the verdict, although the callback has filled it.
TEST_F(Cart, transfer_pak_paths_are_verified_by_the_host) {
  TpakCalls calls;
  s_tpak = &calls;
  config.tpak_controller_count = 2;
  config.tpak_verify = fake_tpak;
  LauncherModel& m = build();
  launcher_model_set_tpak_rom(&m, 1, "/carts/red.gb");
  EXPECT_EQ(m.settings.tpak_enabled[1], 1);
  ASSERT_EQ(calls.calls.size(), 1u);
  EXPECT_EQ(calls.calls[0].second, "(none)");
  EXPECT_EQ(m.tpak_verdict_valid[1], 1);
  EXPECT_EQ(m.tpak_verdict[1].bytes[0], 0x5A);
  launcher_model_set_tpak_save(&m, 1, "/carts/red.sav");
  EXPECT_EQ(calls.calls.back(), std::make_pair(std::string("/carts/red.gb"), std::string("/carts/red.sav")));
  calls.answer = 0;
  launcher_model_set_tpak_save(&m, 1, "/carts/other.sav");
  EXPECT_EQ(m.tpak_verdict_valid[1], 0);
  EXPECT_EQ(m.tpak_verdict[1].bytes[0], 0);

  // Off (-1) with a cartridge reads as disabled and toggles on; automatic (0) is on with one.
  m.settings.tpak_enabled[1] = -1;
  EXPECT_EQ(launcher_model_tpak_enabled(&m, 1), 0);
  launcher_model_toggle_tpak(&m, 1);
  EXPECT_EQ(m.settings.tpak_enabled[1], 1);
  m.settings.tpak_enabled[1] = 0;
  EXPECT_EQ(launcher_model_tpak_enabled(&m, 1), 1);
  // Toggling automatic must store -1 and not 0, since 0 would still read as on while a cartridge
  // is set.
  launcher_model_toggle_tpak(&m, 1);
  EXPECT_EQ(m.settings.tpak_enabled[1], -1);
  launcher_model_clear_tpak(&m, 1);
  EXPECT_EQ(m.settings.tpak_rom[1][0] | m.settings.tpak_save[1][0], 0);
  EXPECT_EQ(launcher_model_tpak_enabled(&m, 1), 0);

  // Controller 2 is past the host's count.
  const size_t before = calls.calls.size();
  launcher_model_set_tpak_rom(&m, 2, "/carts/blue.gb");
  EXPECT_EQ(m.settings.tpak_rom[2][0], '\0');
  EXPECT_EQ(calls.calls.size(), before);
  s_tpak = nullptr;
}

TEST_F(Cart, solar_values_are_trimmed_and_clamped) {
  config.offer_solar = 1;
  LauncherModel& m = build();
  launcher_model_set_solar_zip(&m, " \t12345-67890123456 ");
  // The trimmed text has 17 characters and the first 15 are kept.
  EXPECT_STREQ(m.settings.solar_zip, "12345-678901234");
  launcher_model_set_solar_country(&m, "\tUnited Kingdom");
  // Seven characters are kept. Trimming comes before the cut, so the space that ends up last
  // stays.
  EXPECT_STREQ(m.settings.solar_country, "United ");
  launcher_model_set_solar_zip(&m, nullptr);
  EXPECT_STREQ(m.settings.solar_zip, "");
  const struct {
    int step, sun;
    int want_step, want_sun;
  } cases[] = {{-1, 299, 0, 300}, {4, 700, 4, 700}, {9, 1201, 8, 1200}};
  for (const auto& c : cases) {
    launcher_model_set_solar_manual_step(&m, c.step);
    launcher_model_set_solar_full_sun(&m, c.sun);
    EXPECT_EQ(m.settings.solar_manual_step, c.want_step);
    EXPECT_EQ(m.settings.solar_full_sun, c.want_sun);
  }
  launcher_model_set_solar_source(&m, 7);
  EXPECT_EQ(m.settings.solar_source, 1);
}

// ---- The PlayStation profile ---------------------------------------------------------

TEST(CartGuards, the_playstation_profile_stops_every_option_at_its_guard) {
  const fs::path dir = vor_test::fresh_test_folder("vor_cart_guard_");
  const std::string chosen = (dir / "chosen.srm").string();
  const std::string patch = (dir / "fix.ips").string();
  vor_test::spit(chosen, "save");
  vor_test::spit(patch, std::string("PATCH\0\0\0\0\x01ZEOF", 14));
  RecompLauncherCConfig c{};
  // The title is what selects the built-in PlayStation profile. The two assertions below confirm
  // it, since under another profile the options might act.
  c.system_title = "PLAYSTATION";
  auto model = std::make_unique<LauncherModel>();
  launcher_model_init(model.get(), nullptr, &c, nullptr);
  LauncherModel& m = *model;
  ASSERT_NE(m.profile, nullptr);
  ASSERT_STREQ(m.profile->id, "psx");
  const fs::path here = fs::current_path();
  fs::current_path(dir);  // files without a path would land here
  launcher_binds_load(&m, (dir / "config.ini").c_str(), (dir / "keybinds.ini").c_str());
  // Taken after the bindings are loaded, so that files made by loading are not blamed on the first
  // operation.
  const std::vector<std::string> files_before = files_in(dir);

  const struct {
    const char* name;
    std::function<void()> op;
  } ops[] = {
      {"set_tpak_rom", [&] { launcher_model_set_tpak_rom(&m, 0, chosen.c_str()); }},
      {"set_tpak_save", [&] { launcher_model_set_tpak_save(&m, 0, chosen.c_str()); }},
      {"clear_tpak", [&] { launcher_model_clear_tpak(&m, 0); }},
      {"toggle_tpak", [&] { launcher_model_toggle_tpak(&m, 0); }},
      {"import_sram", [&] { launcher_model_import_sram(&m, chosen.c_str()); }},
      {"clear_sram", [&] { launcher_model_clear_sram(&m); }},
      {"toggle_msu1", [&] { launcher_model_toggle_msu1(&m); }},
      {"apply_msu1_patch", [&] { launcher_model_apply_msu1_patch(&m); }},
      {"skip_msu1_patch", [&] { launcher_model_skip_msu1_patch(&m); }},
      {"set_solar_zip", [&] { launcher_model_set_solar_zip(&m, "12345"); }},
      {"set_solar_country", [&] { launcher_model_set_solar_country(&m, "JP"); }},
      {"set_solar_source", [&] { launcher_model_set_solar_source(&m, 1); }},
      {"set_solar_manual_step", [&] { launcher_model_set_solar_manual_step(&m, 8); }},
      {"set_solar_full_sun", [&] { launcher_model_set_solar_full_sun(&m, 1200); }},
      {"toggle_hdpack", [&] { launcher_model_toggle_hdpack(&m); }},
      {"toggle_zapper_mouse", [&] { launcher_model_toggle_zapper_mouse(&m); }},
      {"toggle_zapper_crosshair", [&] { launcher_model_toggle_zapper_crosshair(&m); }},
      {"password_commit", [&] { launcher_model_password_commit(&m, "1234-5678-1234"); }},
      {"set_rom_patch", [&] { launcher_model_set_rom_patch(&m, patch.c_str()); }},
      {"toggle_rom_patch", [&] { launcher_model_toggle_rom_patch(&m); }},
      {"prepare_rom_patch", [&] { EXPECT_EQ(launcher_model_prepare_rom_patch(&m), 1); }},
      {"set_field", [&] { launcher_binds_set_field(&m, 1, 0, 0, 1, 4); }},
      {"set_camera", [&] { launcher_binds_set_camera(&m, 0, 4); }},
      {"reset_camera", [&] { launcher_binds_reset_camera(&m); }},
      {"save_snes_gamepad", [&] { launcher_binds_save_snes_gamepad(&m, 1); }},
      {"delete_snes_gamepad", [&] { launcher_binds_delete_snes_gamepad(&m, 1); }},
  };
  std::vector<unsigned char> before(sizeof m);
  for (const auto& o : ops) {
    // A fresh snapshot before each operation ties a change to the operation that made it.
    // Comparing raw bytes also covers fields that no test names.
    std::memcpy(before.data(), &m, sizeof m);
    o.op();
    EXPECT_EQ(std::memcmp(before.data(), &m, sizeof m), 0) << o.name << " changed the model";
    EXPECT_EQ(files_in(dir), files_before) << o.name << " wrote a file";
  }
  EXPECT_EQ(launcher_binds_wants_pad_capture(&m, 1), 0);
  // The working folder belongs to the whole process, so it is put back before the test folder is
  // deleted.
  fs::current_path(here);
  launcher_binds_load(nullptr, nullptr, nullptr);
  rui_psx_binds_module_reset();
  rui_pad_binds_module_reset();
  fs::remove_all(dir);
}

}  // namespace
