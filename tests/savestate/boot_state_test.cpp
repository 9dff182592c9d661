// The state image against stub devices: save, load and save again give the
// same bytes; damaged images are refused with the machine left exactly as it
// was; unknown and optional sections; compression rules; the VRAM mirror;
// file saves that keep the previous file when they cannot finish.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "psx-runtime/savestate/savestate.h"
#include "tests/savestate/stub_machine.h"

namespace {

namespace fs = std::filesystem;

// Both values go into the image header (BIOS at byte 8, entry PC at byte 12), and a load must be
// given the same pair or it is refused.
constexpr uint32_t kBios = 0x1234ABCDu, kEntry = 0x80010000u;

// Copies the saver's malloc buffer into a vector and frees it, so the tests never own the raw
// pointer. The check is an EXPECT because ASSERT cannot be used in a function that returns a
// value; a failed save that writes neither output gives an empty vector.
std::vector<uint8_t> save(const CPUState& cpu, bool raw) {
  uint8_t* out = nullptr;
  size_t n = 0;
  const int ok = raw ? boot_state_save_buffer_raw(&cpu, kBios, kEntry, &out, &n)
                     : boot_state_save_buffer(&cpu, kBios, kEntry, &out, &n);
  EXPECT_EQ(ok, 1);
  std::vector<uint8_t> v(out, out + n);
  std::free(out);
  return v;
}

// Each test starts from reset savestate state, no hooks and freshly installed stub devices. The
// machine is taken away again at the end, so nothing later can reach the stubs through the loader.
class BootState : public ::testing::Test {
 protected:
  void SetUp() override {
    psx_savestate_reset();
    psx_savestate_set_hooks(nullptr);
    stub::install();
  }
  void TearDown() override { boot_state_set_machine(nullptr); }
};

TEST_F(BootState, SaveLoadSaveAgainGivesTheSameBytesCompressedAndRaw) {
  CPUState cpu_a;
  stub::fill_cpu(cpu_a, 1);
  stub::fill(1);
  const std::vector<uint8_t> machine_a = stub::snapshot();
  // The second pass saves from the machine as the first load left it. That works without refilling
  // because the snapshot check has just compared it with machine_a.
  for (bool raw : {false, true}) {
    SCOPED_TRACE(raw ? "raw" : "compressed");
    const std::vector<uint8_t> image = save(cpu_a, raw);
    // A different state is put in place before the load, so a load that skipped a device would
    // show up in the snapshot comparison.
    stub::fill(2, 7);
    CPUState cpu;
    stub::fill_cpu(cpu, 2);
    ASSERT_EQ(boot_state_load_buffer(image.data(), image.size(), kBios, kEntry, &cpu), 1);
    EXPECT_EQ(stub::snapshot(), machine_a);
    // Only the leading BOOT_STATE_CPU_WORDS 32-bit words are compared, not the whole struct. The
    // refusal test compares all of it, because there nothing at all may be written.
    EXPECT_EQ(std::memcmp(&cpu, &cpu_a, BOOT_STATE_CPU_WORDS * 4), 0);
    EXPECT_EQ(save(cpu, raw), image);
  }
  EXPECT_GT(stub::machine().canonicalized, 0) << "the GTE forms are re-derived after the CPU words";
  EXPECT_GT(stub::machine().overlay_invalidations, 0);
}

TEST_F(BootState, CompressedImagesStoreShortSectionsRawAndLongOnesCompressed) {
  CPUState cpu;
  stub::fill_cpu(cpu, 3);
  stub::fill(3);
  const stub::Image img = stub::split(save(cpu, false));
  ASSERT_EQ(img.sections.size(), (size_t)BOOT_STATE_SECTION_COUNT);
  // File order is not numeric order: 14 comes after 16, and 17 is last. The test that drops the
  // extras with pop_back depends on 17 staying at the end.
  const uint32_t order[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 15, 16, 14, 17};
  for (size_t i = 0; i < img.sections.size(); i++) EXPECT_EQ(img.sections[i].id, order[i]) << i;
  for (const stub::Section& s : img.sections) {
    // These five are stored as they are even in a compressed image, which is why other tests can
    // resize sections 4, 5 and 14 without touching their flags.
    const bool short_section = s.id == 4 || s.id == 5 || s.id == 6 || s.id == 12 || s.id == 14;
    EXPECT_EQ(s.flags, short_section ? 0u : 1u) << "section " << s.id;
  }
  for (const stub::Section& s : stub::split(save(cpu, true)).sections) EXPECT_EQ(s.flags, 0u) << s.id;
}

TEST_F(BootState, HeaderReasonsComeInOrderJoinedByCommas) {
  CPUState cpu;
  stub::fill_cpu(cpu, 4);
  std::vector<uint8_t> image = save(cpu, false);
  char reason[256];
  // The header is 36 bytes, so 35 is the longest input that is too short. At exactly 36 the check
  // passes, since it looks at the header only; the same 36 bytes are refused by a load, as the
  // "header alone" row shows.
  EXPECT_EQ(boot_state_check_buffer(image.data(), 35, kBios, kEntry, reason, sizeof reason), 0);
  EXPECT_STREQ(reason, "missing_or_truncated");
  EXPECT_EQ(boot_state_check_buffer(image.data(), 36, kBios, kEntry, reason, sizeof reason), 1);
  EXPECT_STREQ(reason, "");
  // Byte 4 is the low byte of the little-endian version word. The BIOS mismatch is made from the
  // caller's side instead, by asking for kBios + 1, so the image's own value is the first one
  // printed.
  image[4] = 8;
  EXPECT_EQ(boot_state_check_buffer(image.data(), image.size(), kBios + 1, kEntry, reason, sizeof reason), 0);
  EXPECT_STREQ(reason, "version=8(want 7..7),bios=1234ABCD(want 1234ABCE)");
  // Twelve bytes hold eleven characters and the terminator, which cuts the text right after
  // "version=8(w".
  char tiny[12];
  EXPECT_EQ(boot_state_check_buffer(image.data(), image.size(), kBios + 1, kEntry, tiny, sizeof tiny), 0);
  EXPECT_EQ(std::string(tiny), std::string("version=8(w")) << "a reason that does not fit is cut";
}

// One damaged image per row; each is refused and leaves machine and CPU as
// they were (the image holds another state than the machine's).
struct Damage {
  const char* name;
  std::function<void(std::vector<uint8_t>&)> damage;
  // Id of the section whose stub reader is told to refuse; 0 refuses none, as the ids start at 1.
  int refuse_section = 0;
  int only = 0;  // 1: compressed image only, 2: raw image only
};

// Takes the image apart into sections, lets the callback change them and puts it together again,
// so a row can damage one section without working out byte offsets.
void edit(std::vector<uint8_t>& bytes, const std::function<void(stub::Image&)>& f) {
  stub::Image img = stub::split(bytes);
  f(img);
  bytes = stub::join(img);
}

TEST_F(BootState, DamagedImagesAreRefusedWithTheMachineUnchanged) {
  const std::vector<Damage> table = {
      {"short header", [](std::vector<uint8_t>& b) { b.resize(35); }},
      {"header alone", [](std::vector<uint8_t>& b) { b.resize(36); }},
      {"no sections counted", [](std::vector<uint8_t>& b) { std::memset(b.data() + 28, 0, 4); }},
      {"version and BIOS", [](std::vector<uint8_t>& b) { b[4] = 6, b[8] ^= 1; }},
      {"entry PC", [](std::vector<uint8_t>& b) { b[12] ^= 4; }},
      {"flags 2", [](std::vector<uint8_t>& b) { edit(b, [](stub::Image& i) { i.sections[1].flags = 2; }); }},
      {"inflate length", [](std::vector<uint8_t>& b) {
         // Limited to compressed images: there the payload begins with the length to inflate to,
         // while in a raw image the same byte is plain section data.
         edit(b, [](stub::Image& i) { i.sections[stub::find(i, 2)].payload[0] ^= 1; });
       }, 0, 1},
      {"corrupt stream", [](std::vector<uint8_t>& b) {
         edit(b, [](stub::Image& i) { i.sections[stub::find(i, 8)].payload.resize(40); });
       }, 0, 1},
      {"missing section 14", [](std::vector<uint8_t>& b) {
         // Id 40 is one the loader skips as unknown, so the number of sections still agrees with
         // the header and only the absence of 14 is left to refuse.
         edit(b, [](stub::Image& i) { i.sections[stub::find(i, 14)].id = 40; });
       }},
      {"missing section 9", [](std::vector<uint8_t>& b) {
         edit(b, [](stub::Image& i) { i.sections.erase(i.sections.begin() + stub::find(i, 9)); });
       }},
      {"scratchpad of the wrong size", [](std::vector<uint8_t>& b) {
         edit(b, [](stub::Image& i) {
           // The flag is cleared so the 1,000 bytes are taken as raw data. Left at 1, they would
           // be refused as a bad stream and the check against the scratchpad's 1,024 bytes would
           // not be reached.
           stub::Section& s = i.sections[stub::find(i, 3)];
           s.flags = 0;
           s.payload.assign(1000, 0);
         });
       }},
      {"timers of the wrong size", [](std::vector<uint8_t>& b) {
         edit(b, [](stub::Image& i) { i.sections[stub::find(i, 5)].payload.resize(44); });
       }},
      {"payload beyond the end", [](std::vector<uint8_t>& b) { b.resize(b.size() - 1); }},
      {"extras framing", [](std::vector<uint8_t>& b) {
         // Raw images only, because the flipped bit has to land in the framing of the first part;
         // in a compressed image it would hit the compressed payload instead.
         edit(b, [](stub::Image& i) { i.sections[stub::find(i, 17)].payload[0] ^= 0x40; });
       }, 0, 2},
      {"timers reader refuses (after the interrupts)", [](std::vector<uint8_t>&) {}, BOOT_STATE_SEC_TIMERS},
      {"SIO reader refuses", [](std::vector<uint8_t>&) {}, BOOT_STATE_SEC_SIO},
      {"MDEC reader refuses (after RAM and VRAM)", [](std::vector<uint8_t>&) {}, BOOT_STATE_SEC_MDEC},
      {"extras reader refuses", [](std::vector<uint8_t>&) {}, BOOT_STATE_SEC_DEVICE_EXTRAS},
  };
  CPUState cpu_b;
  stub::fill_cpu(cpu_b, 11);
  stub::fill(11);
  const std::vector<uint8_t> compressed = save(cpu_b, false), raw = save(cpu_b, true);
  for (const Damage& row : table) {
    // Every row runs on both images unless it is limited to one, and works on a copy, so the
    // damage does not carry over to the next row.
    for (const std::vector<uint8_t>* base : {&compressed, &raw}) {
      if ((row.only == 1 && base == &raw) || (row.only == 2 && base == &compressed)) continue;
      SCOPED_TRACE(std::string(row.name) + (base == &raw ? " (raw)" : " (compressed)"));
      std::vector<uint8_t> image = *base;
      row.damage(image);
      stub::fill(12, 3);
      CPUState cpu;
      stub::fill_cpu(cpu, 12);
      const CPUState cpu_before = cpu;
      const std::vector<uint8_t> before = stub::snapshot();
      // Set after the snapshot and cleared right after the load. In rows that leave the bytes
      // alone this is the only reason to refuse, and whatever was applied before the refusing
      // reader ran has to be put back.
      stub::machine().refuse_section = row.refuse_section;
      EXPECT_EQ(boot_state_load_buffer(image.data(), image.size(), kBios, kEntry, &cpu), 0);
      stub::machine().refuse_section = 0;
      EXPECT_TRUE(stub::snapshot() == before) << "machine changed";
      EXPECT_EQ(std::memcmp(&cpu, &cpu_before, sizeof cpu), 0) << "CPU context changed";
    }
  }
}

TEST_F(BootState, UnknownSectionsAreSkippedAndOptionalOnesMayBeAbsent) {
  CPUState cpu_a;
  stub::fill_cpu(cpu_a, 21);
  stub::fill(21);
  const std::vector<uint8_t> machine_a = stub::snapshot();
  const std::vector<uint8_t> image = save(cpu_a, false);

  std::vector<uint8_t> with_unknown = image;
  edit(with_unknown, [](stub::Image& i) {
    // The second index counts the first insertion: 40 lands between sections 5 and 6, then 20
    // between 8 and 9. One has 300 bytes to step over and the other none, and the known sections
    // after both must still be found.
    i.sections.insert(i.sections.begin() + 5, stub::Section{40, 0, std::vector<uint8_t>(300, 0xEE)});
    i.sections.insert(i.sections.begin() + 9, stub::Section{20, 0, {}});
  });
  stub::fill(22);
  CPUState cpu;
  ASSERT_EQ(boot_state_load_buffer(with_unknown.data(), with_unknown.size(), kBios, kEntry, &cpu), 1);
  EXPECT_EQ(stub::snapshot(), machine_a);

  // Without the instruction cache: it keeps what it held.
  std::vector<uint8_t> no_icache = image;
  edit(no_icache, [](stub::Image& i) { i.sections.erase(i.sections.begin() + stub::find(i, 16)); });
  stub::fill(23);
  // Taken after the refill, so it is the machine's own value and not the one the image was saved
  // with.
  const uint32_t icache0 = stub::machine().icache[0];
  ASSERT_EQ(boot_state_load_buffer(no_icache.data(), no_icache.size(), kBios, kEntry, &cpu), 1);
  EXPECT_EQ(stub::machine().icache[0], icache0);

  // An image from before the device extras: the ring and drive extras start empty.
  std::vector<uint8_t> old = image;
  edit(old, [](stub::Image& i) { i.sections.pop_back(); });
  // Writes the section count at byte 28 as a little-endian 16, one less than a full image, to
  // match the removed extras.
  std::memset(old.data() + 28, 0, 4);
  old[28] = 16;
  stub::fill(24, 50);
  ASSERT_EQ(boot_state_load_buffer(old.data(), old.size(), kBios, kEntry, &cpu), 1);
  // Unlike the instruction cache, which is kept when absent, missing extras are cleared: the
  // refilled ring, drive and timing values must not survive the load.
  EXPECT_EQ(stub::machine().cd_ring, std::vector<uint8_t>(4, 0));
  EXPECT_EQ(stub::machine().cdrom_extra, std::vector<uint8_t>(36, 0));
  EXPECT_EQ(stub::machine().device_timing, std::vector<uint8_t>(8, 0));
  // The stub snapshot begins with RAM, so its first BOOT_STATE_RAM_BYTES are the RAM that was
  // saved.
  EXPECT_EQ(stub::machine().ram, std::vector<uint8_t>(machine_a.begin(), machine_a.begin() + BOOT_STATE_RAM_BYTES));

  // Bytes after the last counted section are ignored.
  std::vector<uint8_t> trailing = image;
  trailing.insert(trailing.end(), 100, 0xAB);
  EXPECT_EQ(boot_state_load_buffer(trailing.data(), trailing.size(), kBios, kEntry, &cpu), 1);
}

TEST_F(BootState, ShortInterruptSectionLoadsWithZeroCyclesSinceVblank) {
  CPUState cpu;
  stub::fill_cpu(cpu, 31);
  stub::fill(31);
  std::vector<uint8_t> expected = stub::machine().interrupts;  // i_stat, i_mask, then 0 cycles
  std::fill(expected.begin() + 8, expected.end(), 0);
  std::vector<uint8_t> image = save(cpu, true);
  // Eight bytes keep i_stat and i_mask and drop the cycle count. The device must still receive a
  // section of full length, with zeros from byte 8 on.
  edit(image, [](stub::Image& i) { i.sections[stub::find(i, 4)].payload.resize(8); });
  stub::fill(32);
  ASSERT_EQ(boot_state_load_buffer(image.data(), image.size(), kBios, kEntry, &cpu), 1);
  EXPECT_EQ(stub::machine().interrupts, expected);
}

// Extras that end after the drive part (images from before the device
// timing): the ring and drive parts load, the devices are not behind.
TEST_F(BootState, ExtrasWithoutTheDeviceTimingLoadWithTheDevicesNotBehind) {
  CPUState cpu;
  stub::fill_cpu(cpu, 33);
  stub::fill(33);
  const std::vector<uint8_t> ring = stub::machine().cd_ring, drive = stub::machine().cdrom_extra;
  // Saved raw because the edit cuts the extras payload itself; in a compressed image section 17 is
  // a compressed stream and could not be cut at a part boundary.
  std::vector<uint8_t> image = save(cpu, true);
  edit(image, [](stub::Image& i) {
    std::vector<uint8_t>& p = i.sections[stub::find(i, BOOT_STATE_SEC_DEVICE_EXTRAS)].payload;
    // The last part takes 12 bytes, 4 of framing and 8 of device timing, so the cut falls exactly
    // between two parts.
    p.resize(p.size() - 12);
  });
  stub::fill(34, 7);
  ASSERT_EQ(boot_state_load_buffer(image.data(), image.size(), kBios, kEntry, &cpu), 1);
  EXPECT_EQ(stub::machine().cd_ring, ring);
  EXPECT_EQ(stub::machine().cdrom_extra, drive);
  EXPECT_EQ(stub::machine().device_timing, std::vector<uint8_t>(8, 0));

  // A third part that overruns the section is framing damage.
  std::vector<uint8_t> overrun = save(cpu, true);
  edit(overrun, [](stub::Image& i) {
    std::vector<uint8_t>& p = i.sections[stub::find(i, BOOT_STATE_SEC_DEVICE_EXTRAS)].payload;
    // One byte less leaves the third part announcing 8 bytes with only 7 present, which must
    // refuse the whole image rather than count as absent timing.
    p.resize(p.size() - 1);
  });
  stub::fill(35);
  const std::vector<uint8_t> before = stub::snapshot();
  EXPECT_EQ(boot_state_load_buffer(overrun.data(), overrun.size(), kBios, kEntry, &cpu), 0);
  EXPECT_TRUE(stub::snapshot() == before) << "machine changed";
}

TEST_F(BootState, RawSavesWithDirtyTrackingCopyOnlyTheRowsWritten) {
  CPUState cpu;
  stub::fill_cpu(cpu, 41);
  stub::fill(41);
  stub::machine().tracking = true;
  const std::vector<uint8_t> first = save(cpu, true);
  EXPECT_EQ(boot_state_last_vram_incremental(), 0) << "first save after start-up fills the mirror";
  save(cpu, true);
  EXPECT_EQ(boot_state_last_vram_incremental(), 1);
  EXPECT_EQ(boot_state_last_vram_dirty_rows(), 0u);
  // A row written since the last save reaches the image.
  stub::machine().vram[7 * 1024 + 3] ^= 0x5555;
  // A VRAM row is 1,024 pixels, so index 7 * 1024 + 3 is row 7, column 3, and bit 7 of the first
  // mask word marks that row. The direct write above does not set the bit; without it the save
  // would keep the mirror's old pixel.
  stub::machine().dirty_mask[0] |= 1ull << 7;
  const std::vector<uint8_t> third = save(cpu, true);
  EXPECT_EQ(boot_state_last_vram_dirty_rows(), 1u);
  const stub::Image img = stub::split(third);
  uint16_t px;
  // Pixels are 16 bits wide, so this one sits at byte 14,342 of the raw section.
  std::memcpy(&px, img.sections[stub::find(img, 8)].payload.data() + (7 * 1024 + 3) * 2, 2);
  EXPECT_EQ(px, stub::machine().vram[7 * 1024 + 3]);
  boot_state_vram_mirror_reset();
  save(cpu, true);
  EXPECT_EQ(boot_state_last_vram_incremental(), 0);
  // A full copy reports 0 rows, so this count means something only when the save was incremental.
  EXPECT_EQ(boot_state_last_vram_dirty_rows(), 0u);
}

struct TempDir {
  // The random suffix keeps runs at the same time out of each other's folder.
  fs::path path = fs::temp_directory_path() / ("boot_state_" + std::to_string(std::random_device{}()));
  TempDir() { fs::create_directories(path); }
  ~TempDir() {
    std::error_code ec;
    // The error_code form is used because a throwing cleanup in a destructor would end the test
    // program.
    fs::remove_all(path, ec);
  }
};

std::vector<uint8_t> read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

TEST_F(BootState, FileSaveLoadsBackAndAFailedSaveKeepsThePreviousFile) {
  TempDir dir;
  const fs::path file = dir.path / "state.pst";
  CPUState cpu_a;
  stub::fill_cpu(cpu_a, 51);
  stub::fill(51);
  const std::vector<uint8_t> machine_a = stub::snapshot();
  ASSERT_EQ(boot_state_save(&cpu_a, kBios, kEntry, file.c_str()), 1);
  EXPECT_FALSE(fs::exists(dir.path / "state.pst.tmp"));
  const std::vector<uint8_t> kept = read_file(file);
  // The temporary name is taken by a folder: the save cannot be written.
  fs::create_directory(dir.path / "state.pst.tmp");
  // The machine now differs from the saved file, so a save that got through would change the
  // file's bytes and the state loaded from it below.
  stub::fill(52);
  EXPECT_EQ(boot_state_save(&cpu_a, kBios, kEntry, file.c_str()), 0);
  EXPECT_EQ(read_file(file), kept);
  CPUState cpu;
  ASSERT_EQ(boot_state_load(file.c_str(), kBios, kEntry, &cpu), 1);
  EXPECT_EQ(stub::snapshot(), machine_a);
  EXPECT_EQ(boot_state_load((dir.path / "absent.pst").c_str(), kBios, kEntry, &cpu), 0);
  EXPECT_EQ(boot_state_load(nullptr, kBios, kEntry, &cpu), 0);
}

}  // namespace
