// State digests over the real core and devices: which digests a change of
// each covered item moves (and that nothing else moves them), the present
// copy, the SPU RAM switch, the SIO layout rule, the pad/frame conversions,
// and the snapshot ring's real save and load.
#include <cstring>
#include <string>
#include <vector>

#include "netplay_test_support.h"
#include "psx-runtime/cdrom/cdrom.h"
#include "psx-runtime/core/guest_time.h"
#include "psx-runtime/core/interp.h"
#include "psx-runtime/core/memory_internal.h"
#include "psx-runtime/devices/sio.h"
#include "psx-runtime/devices/spu.h"
#include "psx-runtime/gpu/gpu.h"
#include "psx-runtime/netplay/netplay_rollback.h"
#include "psx-runtime/savestate/savestate.h"

// Checks what each state digest covers by changing one thing in the emulated machine at a time and
// naming the digests that differ afterwards. One helper takes every digest into a fixed-order
// snapshot, another turns two snapshots into a string of names, and the tests compare that string
// with the expected one. The remaining tests cover the functions around the digests: CPU copies,
// environment switches, section layouts, pad conversion and ring restore. Much of the machine
// state is global, so a change stays in place until something overwrites it, and each comparison
// needs its own fresh "before" snapshot.
extern "C" void psx_savestate_wire_runtime(void);

using namespace np_test;
using namespace vor_netplay;

namespace {

// The order is shared by three places: the name table, the initialiser list in all(), and the
// expected strings, since moved() lists names in this order. A new digest must take the same
// position in each, with kCount kept last because it sizes the arrays.
enum Digest { kCpu, kClocks, kTimers, kRam, kDirty, kCore, kAv, kSpu, kAux, kSpad, kSio, kBaseline, kMaster, kCount };
const char* const kNames[kCount] = {"cpu", "clocks", "timers", "ram", "dirty", "core", "av",
                                    "spu", "aux",    "spad",   "sio", "baseline", "master"};

struct All {
  uint32_t v[kCount];
};
// The first six values come from one core-parts call, where "core" is the combined value. The
// others are separate calls, and of those only master also takes the CPU.
All all(const CPUState& cpu) {
  NetplayCoreDigestParts p;
  netplay_core_digest_parts(&cpu, &p);
  return All{{p.cpu, p.clocks, p.timers, p.ram, p.dirty, p.combined, netplay_av_digest(), netplay_spu_digest(),
              netplay_aux_digest(), netplay_spad_digest(), netplay_sio_digest(), netplay_baseline_ext_digest(),
              netplay_master_digest(&cpu)}};
}
// Gives the differing names separated by single spaces, or an empty string when nothing differs. A
// flipped SPU RAM byte, for example, gives "spu aux baseline"; the same names in another order
// would fail the comparison.
std::string moved(const All& a, const All& b) {
  std::string s;
  for (int i = 0; i < kCount; i++)
    if (a.v[i] != b.v[i]) s += std::string(s.empty() ? "" : " ") + kNames[i];
  return s;
}

class NetplayDigests : public NetplayTest {
 protected:
  // The savestate hooks are wired after the base set-up because the section and ring tests go
  // through the real savestate code. Forgetting the environment keeps a switch read by an earlier
  // test from deciding what is hashed here.
  void SetUp() override {
    NetplayTest::SetUp();
    psx_savestate_wire_runtime();
    np_digest_forget_env();
  }
  void TearDown() override {
    np_digest_forget_env();
    NetplayTest::TearDown();
  }
};

// An empty expected string is a claim too: cop0 register 8 and muldiv_ready_cycle must stay
// outside every digest.
TEST_F(NetplayDigests, a_change_in_each_covered_item_moves_exactly_its_digests) {
  CPUState cpu{};
  const std::string core = "cpu core master", clocks = "clocks core master";
  const struct {
    const char* what;
    void (*change)(CPUState&);
    std::string want;
  } rows[] = {
      {"gpr", [](CPUState& c) { c.r[5] ^= 0x100; }, core},
      {"hi", [](CPUState& c) { c.hi ^= 1; }, core},
      {"status", [](CPUState& c) { c.cop0[12] ^= 1; }, core},
      {"epc", [](CPUState& c) { c.cop0[14] ^= 4; }, core},
      {"cop0 8", [](CPUState& c) { c.cop0[8] ^= 1; }, ""},
      {"gte ctrl", [](CPUState& c) { c.gte_ctrl[31] ^= 1; }, core},
      {"behind the gte", [](CPUState& c) { c.muldiv_ready_cycle += 7; }, ""},
      {"i_mask", [](CPUState&) { i_mask ^= 1; }, clocks},
      {"icache tag", [](CPUState&) { g_psx_icache_tv[7] ^= 1; }, clocks},
      {"ram", [](CPUState&) { memory_get_ram_ptr()[0x1234] ^= 1; }, "ram core master"},
      {"dirty page", [](CPUState&) {
         // Copies the whole bitmap so that a single bit, bit 3 of word 3, differs when it is
         // written back.
         uint32_t words[16] = {};
         for (uint32_t i = 0; i < dirty_ram_get_bitmap_word_count() && i < 16; i++) words[i] = dirty_ram_get_bitmap_word(i);
         words[3] ^= 8;
         dirty_ram_set_bitmap_words(words, dirty_ram_get_bitmap_word_count());
       },
       "dirty core master"},
      {"timer target", [](CPUState&) { timers_write(0x1F801118, 0x1234); }, "timers core master"},
      {"vram", [](CPUState&) { gpu_get_vram()[5000] ^= 1; }, "av"},
      {"spu ram", [](CPUState&) { spu_get_ram_ptr()[0x4000] ^= 1; }, "spu aux baseline"},
      {"scratchpad", [](CPUState&) { memory_get_scratchpad_ptr()[100] ^= 1; }, "spad baseline"},
  };
  // Changes pile up from row to row, which is harmless because "before" is taken again each time.
  // Taking the digests twice with no change first shows that computing them does not itself
  // disturb the machine.
  for (const auto& row : rows) {
    const All before = all(cpu);
    EXPECT_EQ(moved(before, all(cpu)), "") << "unchanged machine, " << row.what;
    row.change(cpu);
    EXPECT_EQ(moved(before, all(cpu)), row.want) << row.what;
  }
  // Device sections: one byte flipped in the section as written, read back.
  const BootStateMachine* m = boot_state_machine();
  const struct {
    const char* what;
    const BootStateSectionIo* io;
    uint32_t offset;
    std::string want;
  } sections[] = {
      {"gpu", &m->gpu, 8, "av"},           {"spu", &m->spu, 2, "spu aux baseline"},
      {"cdrom", &m->cdrom, 1, "baseline master"}, {"dma", &m->dma, 0, "baseline"},
      {"mdec", &m->mdec, 70, "aux baseline"}, {"sio", &m->sio, 2, "sio baseline"},
  };
  // The section is written out before "before" is taken, so the flipped byte is the only intended
  // difference once the section is read back. The read must accept the altered bytes, or the
  // comparison would say nothing.
  for (const auto& sec : sections) {
    std::vector<uint8_t> bytes(sec.io->bytes());
    sec.io->write(bytes.data());
    const All before = all(cpu);
    bytes[sec.offset] ^= 1;
    ASSERT_TRUE(sec.io->read(bytes.data(), (uint32_t)bytes.size())) << sec.what;
    EXPECT_EQ(moved(before, all(cpu)), sec.want) << sec.what;
  }
}

TEST_F(NetplayDigests, a_pc_only_difference_vanishes_in_the_present_copy_and_null_cpus_give_zero) {
  CPUState a{}, b{};
  a.pc = 0x80010000;
  b.pc = 0x80020000;
  EXPECT_NE(netplay_core_digest(&a), netplay_core_digest(&b));
  CPUState ca, cb;
  psx_netplay_rb_cpu_for_present_digest(&ca, &a);
  psx_netplay_rb_cpu_for_present_digest(&cb, &b);
  EXPECT_EQ(netplay_core_digest(&ca), netplay_core_digest(&cb));
  EXPECT_EQ(ca.pc, 0u);
  EXPECT_EQ(netplay_core_digest(nullptr), 0u);
  EXPECT_EQ(netplay_master_digest(nullptr), 0u);
  // The parts start out non-zero, so the zeros below prove that a null CPU overwrites the struct
  // rather than leaving it untouched.
  NetplayCoreDigestParts p{1, 2, 3, 4, 5, 6};
  netplay_core_digest_parts(nullptr, &p);
  EXPECT_EQ(p.combined, 0u);
  EXPECT_EQ(p.cpu, 0u);
}

TEST_F(NetplayDigests, spu_ram_leaves_the_spu_and_aux_digests_only_for_exactly_one) {
  // "10" and "1x" catch a looser test of the switch: a prefix match would accept both, and atoi
  // would read "1x" as 1. The setting is forgotten on each pass so that the new value is read.
  for (const char* v : {"1", "10", "1x", ""}) {
    np_digest_forget_env();
    env()["PSX_RB_SPU_DIG_REGS_ONLY"] = v;
    std::string out;
    uint32_t spu0 = 0, aux0 = 0;
    out = captured([&] {
      spu0 = netplay_spu_digest();
      aux0 = netplay_aux_digest();
    });
    // Flipped after both digests were taken. They may stay equal only if SPU RAM is left out of
    // them, and the notice must be printed in exactly that case.
    spu_get_ram_ptr()[0x100] ^= 0x55;
    const bool same = netplay_spu_digest() == spu0 && netplay_aux_digest() == aux0;
    EXPECT_EQ(same, std::string(v) == "1") << v;
    EXPECT_EQ(out.find("REGS-ONLY") != std::string::npos, std::string(v) == "1") << out;
  }
}

TEST_F(NetplayDigests, sio_part_ends_that_disagree_with_the_section_give_zero_parts_and_a_whole_digest) {
  uint8_t section[40];
  for (int i = 0; i < 40; i++) section[i] = (uint8_t)(i * 7);
  // Each entry is the end offset of one part, so the tail is bytes 30 to 39 and the digest covers
  // the first 30 bytes.
  const uint32_t good[5] = {10, 20, 25, 30, 40};
  NetplaySioDigestParts p;
  np_sio_parts_of(section, 40, good, &p);
  EXPECT_NE(p.registers, 0u);
  EXPECT_NE(p.tail, 0u);
  EXPECT_EQ(np_sio_digest_of(section, 40, good), crc32_compute(section, 30));  // tail left out
  // This layout ends at 38 although the section has 40 bytes; the next one steps backwards from 26
  // to 25. Either way the split cannot be relied on, so no part gets a digest.
  const uint32_t short_total[5] = {10, 20, 25, 30, 38};
  const uint32_t unordered[5] = {10, 26, 25, 30, 40};
  for (const uint32_t* ends : {short_total, unordered}) {
    np_sio_parts_of(section, 40, ends, &p);
    EXPECT_EQ(p.registers | p.pads | p.card | p.transfer | p.tail, 0u);
  }
  // With an unusable layout the tail cannot be located, so the digest falls back to all 40 bytes
  // instead of 30.
  EXPECT_EQ(np_sio_digest_of(section, 40, short_total), crc32_compute(section, 40));
  // The real section has the layout it reports.
  EXPECT_NE(netplay_sio_digest_parts(&p), 0u);
  EXPECT_EQ(netplay_sio_digest_parts(nullptr), sio_snapshot_bytes());
}

TEST_F(NetplayDigests, pads_and_frames_carry_the_first_two_axes_as_signed_sticks) {
  // An axis is centred on 0x80: 0xC0 gives 192 - 128 = 64 and 0x20 gives 32 - 128 = -96. The frame
  // has no place for the last two axes, so 0x11 and 0x22 come back as 0x80.
  const PsxNetPad analog{0xFFBF, {0xC0, 0x20, 0x11, 0x22}, 1, 1};
  RbeInputFrame f;
  netplay_ih_pad_to_frame(&analog, 9, 1, &f);
  EXPECT_EQ(f.stick_x, 64);
  EXPECT_EQ(f.stick_y, -96);
  EXPECT_EQ(f.tick, 9u);
  EXPECT_EQ(f.predicted, 1);
  EXPECT_EQ(f.analog, 1);
  PsxNetPad back;
  netplay_ih_frame_to_pad(&f, &back);
  EXPECT_EQ(back.axes[0], 0xC0);
  EXPECT_EQ(back.axes[1], 0x20);
  EXPECT_EQ(back.axes[2], 0x80);
  EXPECT_EQ(back.axes[3], 0x80);
  // These lie 23 either side of the centre (105 - 128 and 151 - 128), inside the dead zone, so
  // both sticks read 0.
  const PsxNetPad dead{0xFFFF, {105, 151, 0x80, 0x80}, 1, 1};
  netplay_ih_pad_to_frame(&dead, 0, 0, &f);
  EXPECT_EQ(f.stick_x, 0);
  EXPECT_EQ(f.stick_y, 0);
  // The axes are at their extremes, but the pad is not analog, so they must be ignored.
  const PsxNetPad digital{0xFFFE, {0xFF, 0x00, 0x80, 0x80}, 0, 1};
  netplay_ih_pad_to_frame(&digital, 0, 0, &f);
  EXPECT_EQ(f.stick_x, 0);
  EXPECT_EQ(f.stick_y, 0);
  netplay_ih_pad_to_frame(nullptr, 3, 0, &f);
  EXPECT_EQ(f.buttons, 0xFFFF);
  EXPECT_EQ(f.valid, 1);
  // A frame marked invalid must turn into the neutral pad: no buttons held, axes centred, digital
  // and valid.
  f.valid = 0;
  netplay_ih_frame_to_pad(&f, &back);
  const PsxNetPad neutral{0xFFFF, {0x80, 0x80, 0x80, 0x80}, 0, 1};
  EXPECT_EQ(std::memcmp(&back, &neutral, sizeof back), 0);
}

TEST_F(NetplayDigests, a_ring_save_and_load_bring_every_digest_back) {
  RbeSnapRing* ring = rbe_snap_ring_create(40);
  CPUState cpu{};
  cpu.r[4] = 0x1234;
  cpu.pc = 0x80010000;
  memory_get_ram_ptr()[0x8000] = 0x5A;
  ASSERT_EQ(netplay_snap_ring_save(ring, 300, &cpu, 0x11, 0x80010000), 1);
  ASSERT_EQ(netplay_snap_ring_save(ring, 300, &cpu, 0x11, 0x80010000), 1);  // the same tick again: one entry
  EXPECT_EQ(rbe_snap_ring_count(ring), 1u);
  // The machine as the image restores it (the loader canonicalises).
  ASSERT_NE(netplay_snap_ring_load(ring, 300, &cpu, 0x11, 0x80010000), 0);
  // Taken after a load, not after the save, because loading may itself normalise state; digests of
  // the machine before it might never be matched again.
  const All saved = all(cpu);
  CPUState later = cpu;
  later.r[4] = 0x9999;
  memory_get_ram_ptr()[0x8000] = 0xA5;
  spu_get_ram_ptr()[0x222] ^= 1;
  memory_get_scratchpad_ptr()[9] ^= 1;
  // Guards the final comparison: if these changes moved no digest, a load that did nothing would
  // pass as well.
  EXPECT_NE(moved(saved, all(later)), "");
  EXPECT_EQ(netplay_snap_ring_load(ring, 301, &later, 0x11, 0x80010000), 0);  // no such tick
  EXPECT_EQ(netplay_snap_ring_load(ring, 300, &later, 0x22, 0x80010000), 0);  // another BIOS: refused
  EXPECT_EQ(memory_get_ram_ptr()[0x8000], 0xA5);                              // and nothing applied
  ASSERT_NE(netplay_snap_ring_load(ring, 300, &later, 0x11, 0x80010000), 0);
  EXPECT_EQ(moved(saved, all(later)), "");
  EXPECT_EQ(rbe_snap_ring_count(ring), 1u);  // the image stays
  rbe_snap_ring_destroy(ring);
}

}  // namespace
