// The determinism self-check over a toy machine: a few words of state that
// each frame folds the pad into, taken and loaded as whole images, with a
// frame split at the interrupt check so a load resumes mid-frame as the
// emulated machine does. The host's frame order is the player's: frame
// half, check (poll), frame half, pads (mash or sample, note), finish_frame,
// flush_load.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "psx-runtime/cdrom/cdrom_drive.h"
#include "psx-runtime/netplay/netplay.h"
#include "psx-runtime/netplay/netplay_selfcheck.h"
#include "psx-runtime/overlays/overlays.h"
#include "tests/cdrom/disc_fixtures.h"

namespace {

using namespace vor_netplay;

// The one address frame() passes to the poll, and the one the CPU starts at, so a snap's log line
// shows it as pc=0x80010000.
constexpr uint32_t kSafePc = 0x80010000u;

// Everything a load takes back. ToyMachine's switches, wall and resume_mid stay outside it on
// purpose, so that a rewind leaves them as they are.
struct Toy {
  uint32_t ram[16];
  uint16_t pad;
  uint64_t cycles, host_frame;
  uint32_t csv;
};

// One save image: a flat copy of the state and the registers. It must stay trivially copyable,
// since save_image puts it in malloc memory and load_image reads it back from raw bytes.
struct Image {
  Toy toy;
  CPUState cpu;
};

// The toy state with the knobs that tests turn. Most of the int fields are the answers the port
// gives to the self-check's questions, so a test changes a condition by setting a field between
// frames.
struct ToyMachine {
  Toy t{};
  CPUState cpu{};
  int hle = 1, netplay = 0, started = 1, depth24 = 0, pending = 0, exact = 1, idle_on = 1, frozen = 0;
  int fail_save = 0;
  // Host time written into guest RAM once a frame: a planted nondeterminism.
  int plant = 0;
  // Counts up in place of a host clock. No load rewinds it, so a replayed frame gets another value
  // than the recorded one did.
  uint64_t wall = 0;
  // Set by resume_at and cleared by the next frame(), which then leaves out the first half and the
  // poll.
  bool resume_mid = false;
  ScMachinePort port{};
};

ToyMachine* M(void* u) { return static_cast<ToyMachine*>(u); }

// Each word folds in only its own old value, the pad and its index. With ram[0] = 1 and the pad at
// 0xFFFF, the first half gives 1103515245 + 65535 + 0 = 1103580780. The multiplier is odd, so two
// different values of a word never become equal under the same pad. The pad is sampled after the
// second half, so it first shows in RAM in the next frame.
void half_frame(ToyMachine& m, int half) {
  for (int w = 0; w < 16; w++) m.t.ram[w] = m.t.ram[w] * 1103515245u + m.t.pad + static_cast<uint32_t>(w + half);
  m.cpu.r[2] = m.t.ram[0];
  m.t.cycles += 1000;
  m.t.csv = half ? 0 : 500;
  // The plant overwrites ram[5] alone. r[2] is a copy of ram[0], so a planted run differs in RAM
  // and not in the CPU registers.
  if (half && m.plant) m.t.ram[5] = static_cast<uint32_t>(++m.wall);
}

// Builds the port from captureless lambdas that find their machine through the user pointer. The
// port therefore holds a raw pointer to m and must not be used after m is gone.
ScMachinePort make_port(ToyMachine* m) {
  ScMachinePort p{};
  p.user = m;
  p.hle_scheduler = [](void* u) { return M(u)->hle; };
  p.netplay_active = [](void* u) { return M(u)->netplay; };
  p.game_started = [](void* u) { return M(u)->started; };
  p.depth24 = [](void* u) { return M(u)->depth24; };
  p.savestate_pending = [](void* u) { return M(u)->pending; };
  // Gives back the earlier setting as well as clearing it, so a test can tell from idle_on whether
  // the self-check got as far as forcing it off.
  p.idle_skip_force_off = [](void* u) {
    const int was = M(u)->idle_on;
    M(u)->idle_on = 0;
    return was;
  };
  p.set_load_freeze = [](void* u, int on) { M(u)->frozen = on; };
  p.load_frozen = [](void* u) { return M(u)->frozen; };
  // The RAM digest is a rolling sum in which order counts, so two swapped words change it.
  // host_frame and csv go into no digest, which means a difference in them alone is not a
  // mismatch.
  p.capture = [](void* u, const CPUState* cpu, ScDigests* out) {
    const Toy& t = M(u)->t;
    std::memset(out, 0, sizeof *out);
    for (uint32_t w : t.ram) out->core.ram = out->core.ram * 31 + w;
    out->core.cpu = cpu->r[2] ^ cpu->pc;
    out->core.clocks = static_cast<uint32_t>(t.cycles);
    out->sio.pads = t.pad;
  };
  // The buffer passes to the caller through out, and the toy keeps no pointer to it. With
  // fail_save set it returns 0 before allocating and leaves out and len untouched.
  p.save_image = [](void* u, const CPUState* image, uint32_t, uint32_t, uint8_t** out, size_t* len) {
    if (M(u)->fail_save) return 0;
    auto* img = static_cast<Image*>(std::malloc(sizeof(Image)));
    img->toy = M(u)->t;
    img->cpu = *image;
    *out = reinterpret_cast<uint8_t*>(img);
    *len = sizeof(Image);
    return 1;
  };
  p.load_image = [](void* u, const uint8_t* image, size_t len, CPUState* cpu, uint32_t, uint32_t) {
    if (len != sizeof(Image)) return 0;
    const auto* img = reinterpret_cast<const Image*>(image);
    // The host's frame number is carried over the load, because only restore_timing may set it.
    // Any image of another size is refused before the state is touched.
    const uint64_t host_frame = M(u)->t.host_frame;
    M(u)->t = img->toy;
    M(u)->t.host_frame = host_frame;
    *cpu = img->cpu;
    return 1;
  };
  p.restore_timing = [](void* u, CPUState*, uint32_t csv, uint64_t host_frame) {
    M(u)->t.csv = csv;
    M(u)->t.host_frame = host_frame;
  };
  p.cycles_since_vblank = [](void* u) { return M(u)->t.csv; };
  p.cycle_count = [](void* u) { return M(u)->t.cycles; };
  p.host_frame = [](void* u) { return M(u)->t.host_frame; };
  // Only slot 0 drives the toy; pads for other slots are dropped.
  p.apply_pad = [](void* u, int slot, const ScPad* pad) {
    if (slot == 0) M(u)->t.pad = pad->buttons;
  };
  p.resume_site_pc = [](void*) { return 0u; };
  // Tests clear exact to take away the safe point, which keeps an open window from saving.
  p.resume_exact_at = [](void* u, uint32_t) { return M(u)->exact; };
  p.last_check_pc = [](void*) { return 0u; };
  p.compiled_resume_pc = [](void*) { return 0u; };
  p.top_level_resume_clear = [](void*) {};
  // Nothing jumps here as it would on the emulated machine. The flag makes the next frame() start
  // after the check, the point where the image was taken, and without it the first half would run
  // twice on a loaded state.
  p.resume_at = [](void* u, uint32_t) {
    M(u)->resume_mid = true;
    return 1;
  };
  p.log_vblank_ctx = [](void*, const char*) {};
  // The same empty record each time, so the toy itself never adds a difference in ambient state.
  p.ambient = [](void*, ScAmbient* out) { *out = ScAmbient{}; };
  return p;
}

// Cleared before and after each fixture test, so neither the caller's shell nor an earlier test
// can change the settings.
const char* const kVars[] = {"PSX_RB_SELFCHECK",       "PSX_RB_SELFCHECK_INTERVAL", "PSX_RB_SELFCHECK_SPAN",
                             "PSX_RB_SELFCHECK_FAULT", "PSX_RB_SELFCHECK_PRIME",    "PSX_RB_SELFCHECK_MASH",
                             "PSX_RB_SELFCHECK_MASH_RATE", "PSX_RB_SELFCHECK_MASH_SEED"};

class SelfCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kVars) unsetenv(v);
    m.port = make_port(&m);
    // The self-check's state outlives a test, so each one starts from a reset with its own
    // machine's port.
    psx_selfcheck_reset(&m.port);
    for (int w = 0; w < 16; w++) m.t.ram[w] = static_cast<uint32_t>(w * 7 + 1);
    m.cpu.pc = kSafePc;
    m.t.pad = 0xFFFF;
  }
  void TearDown() override {
    // The port points into m, which dies with the fixture, so the self-check has to let go of it
    // here.
    psx_selfcheck_reset(nullptr);
    for (const char* v : kVars) unsetenv(v);
  }
  // The variables must be set before psx_selfcheck_init for it to see them. A test that wants the
  // fault or the masher sets that variable itself before calling this. The default interval, 120,
  // is the lowest one the settings accept.
  void init(const char* interval = "120", const char* span = "8", const char* prime = "1") {
    setenv("PSX_RB_SELFCHECK", "1", 1);
    setenv("PSX_RB_SELFCHECK_INTERVAL", interval, 1);
    setenv("PSX_RB_SELFCHECK_SPAN", span, 1);
    setenv("PSX_RB_SELFCHECK_PRIME", prime, 1);
    psx_selfcheck_init(&m.cpu, 1, 2);
  }
  // One presented frame in the player's order; the host's pad is a fixed
  // pattern of the frame number unless the masher answers.
  void frame(int hold = 0) {
    if (m.resume_mid) {
      m.resume_mid = false;
    } else {
      half_frame(m, 0);
      psx_selfcheck_poll(&m.cpu, kSafePc);
    }
    half_frame(m, 1);
    // In a replay the recorded rows supply the pad, so nothing new is sampled or noted. Sampling
    // here would feed the replay other input than the recorded pass had.
    if (!psx_selfcheck_replay_input()) {
      // One bit is cleared per frame: frame 0 gives 0xFFFE, frame 1 gives 0xFFFD and frame 16
      // gives 0xFFFE again. The masher may replace the word, and the word noted must be the one
      // the machine got.
      uint16_t word = static_cast<uint16_t>(~(1u << (m.t.host_frame % 16)));
      psx_selfcheck_mash_override(&word);
      m.t.pad = word;
      psx_selfcheck_note_pad(0, word, 0x80, 0x80, 0x80, 0x80, 0);
    }
    psx_selfcheck_finish_frame(hold);
    // Counted before the flush, so that a frame number set by restore_timing during the flush is
    // not moved on by one.
    m.t.host_frame++;
    psx_selfcheck_flush_load();
  }
  // Captures stderr itself. GoogleTest allows one stderr capture at a time, so this must not be
  // called while a test holds its own.
  std::string run(int frames) {
    testing::internal::CaptureStderr();
    for (int f = 0; f < frames; f++) frame();
    return testing::internal::GetCapturedStderr();
  }
  static int count(const std::string& s, const std::string& what) {
    int n = 0;
    // Moves on by one character after a match, so overlapping matches would count too.
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) n++;
    return n;
  }
  ToyMachine m;
};

// Each row sets one variable and reads one field through a member pointer. An interval of 50 rises
// to 120 and 2000000 falls to 1000000, while 700 stays. A prime of 0 is within range and is kept,
// but a rate or seed of 0 becomes 1.
TEST(SelfCheckSettings, values_outside_their_ranges_take_the_nearest_bound_or_the_default) {
  struct Case {
    const char* var;
    const char* value;
    uint32_t ScSettings::*field;
    uint32_t expect;
  } cases[] = {
      {"PSX_RB_SELFCHECK_INTERVAL", "50", &ScSettings::interval, 120},
      {"PSX_RB_SELFCHECK_INTERVAL", "2000000", &ScSettings::interval, 1000000},
      {"PSX_RB_SELFCHECK_INTERVAL", "700", &ScSettings::interval, 700},
      {"PSX_RB_SELFCHECK_SPAN", "2", &ScSettings::span, 4},
      {"PSX_RB_SELFCHECK_SPAN", "500", &ScSettings::span, 120},
      {"PSX_RB_SELFCHECK_PRIME", "9", &ScSettings::prime, 4},
      {"PSX_RB_SELFCHECK_PRIME", "0", &ScSettings::prime, 0},
      {"PSX_RB_SELFCHECK_MASH_RATE", "0", &ScSettings::rate, 1},
      {"PSX_RB_SELFCHECK_MASH_RATE", "150", &ScSettings::rate, 100},
      {"PSX_RB_SELFCHECK_MASH_SEED", "0", &ScSettings::seed, 1},
      {"PSX_RB_SELFCHECK_MASH_SEED", "7", &ScSettings::seed, 7},
  };
  for (const Case& c : cases) {
    setenv(c.var, c.value, 1);
    EXPECT_EQ(sc_read_settings().*c.field, c.expect) << c.var << "=" << c.value;
    unsetenv(c.var);
  }
  const ScSettings d = sc_read_settings();
  EXPECT_EQ(d.interval, 600u);
  EXPECT_EQ(d.span, 32u);
  EXPECT_EQ(d.prime, 1u);
  EXPECT_EQ(d.rate, 75u);
  EXPECT_EQ(d.seed, 12648430u);
  EXPECT_EQ(d.fault, 0);
  EXPECT_EQ(d.mash, 0);
  // The switches go by value, not by presence: "0" is off though the variable is set, and "2"
  // reads as 1.
  setenv("PSX_RB_SELFCHECK_FAULT", "0", 1);
  setenv("PSX_RB_SELFCHECK_MASH", "2", 1);
  EXPECT_EQ(sc_read_settings().fault, 0);
  EXPECT_EQ(sc_read_settings().mash, 1);
  unsetenv("PSX_RB_SELFCHECK_FAULT");
  unsetenv("PSX_RB_SELFCHECK_MASH");
}

TEST(SelfCheckSettings, are_read_through_the_netplay_environment_source) {
  setenv("PSX_RB_SELFCHECK_SPAN", "40", 1);  // the process environment is not asked
  psx_netplay_set_env_source([](const char* name) -> const char* {
    if (!std::strcmp(name, "PSX_RB_SELFCHECK_INTERVAL")) return "700";
    if (!std::strcmp(name, "PSX_RB_SELFCHECK_FAULT")) return "1";
    if (!std::strcmp(name, "PSX_RB_SELFCHECK_MASH_SEED")) return "";  // empty: the default
    return nullptr;
  });
  const ScSettings s = sc_read_settings();
  // Put back before the checks, since the source is global and would otherwise answer for later
  // tests too.
  psx_netplay_set_env_source(nullptr);
  unsetenv("PSX_RB_SELFCHECK_SPAN");
  EXPECT_EQ(s.interval, 700u);
  EXPECT_EQ(s.fault, 1);
  EXPECT_EQ(s.span, 32u);
  EXPECT_EQ(s.seed, 12648430u);
}

// The window's restore on the emulated machine resyncs the drive as a
// rollback load does: a state taken with the lid open comes back with the
// lid closed and no lid timer running.
TEST(SelfCheckMachine, the_restore_resyncs_the_cd_drive_as_a_rollback_load_does) {
  disc_fixtures::TempDir dir;
  const std::vector<uint8_t> sectors(32 * 2048, 0);
  disc_fixtures::write_file(dir.path / "d.iso", sectors);
  cdrom_init((dir.path / "d.iso").string().c_str());
  ASSERT_EQ(cdrom_has_disc(), 1);
  std::vector<uint8_t> image(cdrom_snapshot_bytes());
  cdrom_snapshot_write(image.data());
  image[1] = 0x11;  // status: lid open
  // The edited snapshot has to be accepted and the disc has to read as absent first; otherwise the
  // check after restore_timing would pass without any resync.
  ASSERT_EQ(cdrom_snapshot_read(image.data(), static_cast<uint32_t>(image.size())), 1);
  ASSERT_EQ(cdrom_has_disc(), 0);
  CPUState cpu{};
  sc_real_machine()->restore_timing(nullptr, &cpu, 0, 0);
  EXPECT_EQ(cdrom_has_disc(), 1);
  cdrom_shutdown();
}

TEST(SelfCheckMash, the_default_seed_gives_the_same_first_64_words) {
  // Worked out apart from this code, from the generator's description.
  const uint16_t golden[64] = {
      0x7F7F, 0x7F7F, 0xFCBF, 0xFCBF, 0xFCBF, 0xFCBF, 0xF9FF, 0xF9FF, 0xF9FF, 0xF9FF, 0xFFFF, 0xF77F, 0xF77F,
      0xEBF7, 0xEBF7, 0xEBF7, 0xEBF7, 0xFFFF, 0xFFFF, 0xDFFF, 0xDFFF, 0xFFFF, 0xFFFF, 0xFDFF, 0xFDFF, 0xFFFF,
      0xFFFF, 0xFFFF, 0xFEDF, 0xFEDF, 0xFEDF, 0x77FF, 0x77FF, 0x77FF, 0xFFFF, 0xFFFF, 0xFFFF, 0xDFFF, 0xDFFF,
      0x7EDF, 0x7EDF, 0x7EDF, 0xEFBF, 0xEFBF, 0xEFBF, 0xFDFF, 0xFDFF, 0xFF57, 0xFF57, 0xFF57, 0xDCFF, 0xDCFF,
      0xDCFF, 0xDCFF, 0xDF7F, 0xDF7F, 0xFFFF, 0xFFFF, 0xFFFF, 0xFCBF, 0xFCBF, 0xFCBF, 0xFCBF, 0xFFFF,
  };
  // A word is held for several steps, as 0xFCBF is for four, and an edge is a step whose word
  // differs from the one before. Starting prev at 0xFFFF makes the first word, 0x7F7F, count as an
  // edge, so the first three words hold two edges.
  ScMash mash;
  sc_mash_reset(&mash, 12648430);
  uint32_t edges = 0;
  uint16_t prev = 0xFFFF;
  for (int i = 0; i < 64; i++) {
    const uint16_t w = sc_mash_step(&mash, 75);
    EXPECT_EQ(w, golden[i]) << "word " << i;
    edges += w != prev;
    prev = w;
  }
  EXPECT_EQ(mash.edges, edges);
}

TEST_F(SelfCheck, without_the_switch_or_the_hle_scheduler_nothing_starts) {
  testing::internal::CaptureStderr();
  psx_selfcheck_init(&m.cpu, 1, 2);
  EXPECT_EQ(psx_selfcheck_enabled(), 0);
  setenv("PSX_RB_SELFCHECK", "0", 1);
  psx_selfcheck_init(&m.cpu, 1, 2);
  EXPECT_EQ(psx_selfcheck_enabled(), 0);
  m.hle = 0;
  setenv("PSX_RB_SELFCHECK", "1", 1);
  psx_selfcheck_init(&m.cpu, 1, 2);
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(psx_selfcheck_enabled(), 0);
  EXPECT_NE(out.find("tarvel: selfcheck disabled \xe2\x80\x94 requires the HLE scheduler (rewind longjmp)"),
            std::string::npos);
  // A refused start must leave idle skip alone. The run of 1000 frames then passes boundary 900,
  // where an enabled self-check would have opened a window.
  EXPECT_EQ(m.idle_on, 1);
  EXPECT_EQ(run(1000).find("snap"), std::string::npos);
}

TEST_F(SelfCheck, a_deterministic_machine_passes_every_window_with_no_mismatch) {
  testing::internal::CaptureStderr();
  init();
  const std::string head = testing::internal::GetCapturedStderr();
  EXPECT_NE(head.find("tarvel: selfcheck \xe2\x80\x94 idle_skip forced off"), std::string::npos);
  EXPECT_NE(head.find("tarvel: selfcheck enabled interval=120 span=8 fault=0 prime=1 mash=0 rate=75 seed=12648430"),
            std::string::npos);
  EXPECT_EQ(m.idle_on, 0);
  EXPECT_EQ(psx_selfcheck_enabled(), 1);
  // The next window is counted from the end of the last one, so 1300 frames hold three whole
  // windows and end in the wait for a fourth, which is phase 1.
  const std::string out = run(1300);
  const ScStatus s = psx_selfcheck_status();
  EXPECT_EQ(s.passed, 3u) << out;
  EXPECT_EQ(s.phase, 1u);
  EXPECT_EQ(s.failed, 0u);
  EXPECT_EQ(count(out, " PASS warm-resim(#2vs#3) 8/8; cold(#1vs#2) mismatched=0/8; restore-drift 0/8"),
            static_cast<int>(s.passed))
      << out;
  EXPECT_EQ(count(out, "ambient-prime begin"), static_cast<int>(s.passed));
  EXPECT_EQ(count(out, "post_load MATCH parts=-"), 2 * static_cast<int>(s.passed));
  // The first window opens at boundary 900 and snaps in the next frame.
  EXPECT_NE(out.find("tarvel: selfcheck win#1 snap boundary=900 pc=0x80010000"), std::string::npos) << out;
  EXPECT_EQ(m.frozen, 0);
}

// A real change to the toy's RAM would carry on into every later frame, so 1/10 means that a
// single frame's digest differs. Index 5 is half of the span of 10. Both replays agree with each
// other, which is why the window still passes.
TEST_F(SelfCheck, the_fault_option_gives_one_cold_ram_mismatch_at_half_the_span_and_still_passes) {
  setenv("PSX_RB_SELFCHECK_FAULT", "1", 1);
  init("120", "10", "0");
  const std::string out = run(1200);
  const ScStatus s = psx_selfcheck_status();
  ASSERT_GE(s.passed, 2u) << out;
  EXPECT_EQ(s.failed, 0u);
  EXPECT_EQ(count(out, "fault injected idx=5"), static_cast<int>(s.passed));
  EXPECT_EQ(count(out, "COLD idx=5 parts=ram raw_pc"), static_cast<int>(s.passed)) << out;
  EXPECT_EQ(count(out, "PASS warm-resim(#2vs#3) 10/10; cold(#1vs#2) mismatched=1/10"), static_cast<int>(s.passed));
  EXPECT_EQ(out.find("DIVERGE"), std::string::npos);
}

// wall runs on through the loads, so ram[5] differs in all eight frames between the second and
// third pass. The rest of the state follows the replayed input and agrees, which leaves ram as the
// only part named.
TEST_F(SelfCheck, a_planted_nondeterminism_diverges_and_fails_naming_ram) {
  m.plant = 1;
  init("120", "8", "0");
  const std::string out = run(1000);
  const ScStatus s = psx_selfcheck_status();
  EXPECT_GE(s.failed, 1u) << out;
  EXPECT_EQ(s.passed, 0u);
  EXPECT_NE(out.find("tarvel: selfcheck win#1 DIVERGE idx=0 parts=ram "), std::string::npos) << out;
  EXPECT_NE(out.find("tarvel: selfcheck win#1 FAIL warm-resim(#2vs#3) mismatched=8/8 first_idx=0"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("restore-drift 8/8 (first idx=0 parts=ram)"), std::string::npos);
}

TEST_F(SelfCheck, prime_sets_the_number_of_warming_passes_before_the_counted_ones) {
  for (const char* prime : {"0", "1", "3"}) {
    // The reset starts the frame count again, so each round reaches boundary 900 within its 940
    // frames. The next window is at least 120 frames further on, so each round sees exactly one.
    psx_selfcheck_reset(&m.port);
    init("120", "4", prime);
    const std::string out = run(940);
    const int p = std::atoi(prime);
    EXPECT_EQ(count(out, "ambient-prime begin"), p) << prime;
    EXPECT_EQ(count(out, "load ambient pre pass=0 "), p) << prime;
    EXPECT_EQ(count(out, "load ambient pre pass=1 "), 1) << prime;
    // The line for a finished pass appears only between warming passes: a prime of 3 gives two of
    // them and then one "done" line, and a prime of 1 gives just the "done" line.
    EXPECT_EQ(count(out, "ambient-prime pass done"), p > 1 ? p - 1 : 0) << prime;
    EXPECT_EQ(count(out, "ambient-prime done \xe2\x80\x94 starting counted resims"), p ? 1 : 0) << prime;
    EXPECT_EQ(psx_selfcheck_status().passed, 1u) << prime << out;
  }
}

// Each condition is lifted in turn while the next one is set, all past boundary 900, so each one
// alone has to hold the window back. Once none is left, the very next frame opens it.
TEST_F(SelfCheck, windows_wait_for_the_game_a_non_24_bit_display_no_pending_save_and_no_hold) {
  init("120", "4", "0");
  m.started = 0;
  run(905);
  EXPECT_EQ(psx_selfcheck_status().window, 0u);
  m.started = 1;
  m.depth24 = 1;
  run(5);
  EXPECT_EQ(psx_selfcheck_status().window, 0u);
  m.depth24 = 0;
  m.pending = 1;
  run(5);
  EXPECT_EQ(psx_selfcheck_status().window, 0u);
  m.pending = 0;
  testing::internal::CaptureStderr();
  // run() cannot pass a hold, so this frame is run directly, with its output captured and dropped.
  frame(1);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(psx_selfcheck_status().window, 0u);
  run(1);
  EXPECT_EQ(psx_selfcheck_status().window, 1u);
  EXPECT_EQ(m.frozen, 1);
}

// The emulated machine's freeze entries reach the overlay loader itself: a
// window holds its lazy loads back from the snap to the report.
TEST_F(SelfCheck, a_window_freezes_the_overlay_loaders_loads_until_its_report) {
  const ScMachinePort* real = sc_real_machine();
  m.port.set_load_freeze = real->set_load_freeze;
  m.port.load_frozen = real->load_frozen;
  // The two entries were replaced after SetUp had handed the port over, so it is handed over
  // again.
  psx_selfcheck_reset(&m.port);
  // This flag belongs to the overlay loader and not to the fixture, so it is put into a known
  // state first.
  overlay_loader_set_load_freeze(0);
  init("120", "4", "0");
  // The window opens at 900 and snaps in frame 901. The 40 frames after that are enough for the
  // recording and both replays, but too few to reach another window, which would freeze the loader
  // again.
  run(901);
  ASSERT_EQ(psx_selfcheck_status().window, 1u);
  EXPECT_EQ(overlay_loader_load_frozen(), 1);
  const std::string out = run(40);
  ASSERT_EQ(psx_selfcheck_status().passed, 1u) << out;
  EXPECT_NE(out.find("post_load MATCH parts=-"), std::string::npos) << out;
  EXPECT_EQ(count(out, " freeze=1\n"), 3) << "every replay's line reads the loader's freeze" << out;
  EXPECT_EQ(overlay_loader_load_frozen(), 0);
}

TEST_F(SelfCheck, no_window_before_frame_900) {
  init("120", "4", "0");
  run(899);
  EXPECT_EQ(psx_selfcheck_status().window, 0u);
  EXPECT_EQ(psx_selfcheck_status().phase, 1u);
  run(1);
  EXPECT_EQ(psx_selfcheck_status().window, 1u);
}

// The window opens at 900 and is given up in frame 911, so the next is due at 911 + 150 = 1061.
// The run of 149 frames stops at 1060, still in window 1, and one more frame opens window 2.
TEST_F(SelfCheck, without_a_safe_point_for_ten_frames_the_window_is_cancelled_and_the_next_opens_an_interval_later) {
  init("150", "4", "0");
  m.exact = 0;
  const std::string out = run(911);
  EXPECT_NE(out.find("tarvel: selfcheck win#1 aborted (no BB-edge save opportunity)"), std::string::npos) << out;
  const ScStatus s = psx_selfcheck_status();
  EXPECT_EQ(s.phase, 1u);
  EXPECT_EQ(s.next_window, 911u + 150u);
  EXPECT_EQ(m.frozen, 0);
  m.exact = 1;
  run(149);
  EXPECT_EQ(psx_selfcheck_status().window, 1u);
  run(1);
  EXPECT_EQ(psx_selfcheck_status().window, 2u);
}

// Window 1 is recording at frame 903 and is aborted at 904, which puts window 2 at 1024. Ten
// frames later its eight recorded frames are done and a replay is running. Aborted windows use up
// their numbers, so the failed save is reported for window 3.
TEST_F(SelfCheck, a_user_save_during_record_or_replay_or_a_failed_save_aborts_the_window) {
  init("120", "8", "0");
  run(903);
  ASSERT_EQ(psx_selfcheck_status().phase, 3u);
  m.pending = 1;
  std::string out = run(1);
  EXPECT_NE(out.find("win#1 aborted (user savestate during record)"), std::string::npos) << out;
  EXPECT_EQ(psx_selfcheck_status().next_window, 904u + 120u);
  m.pending = 0;
  run(120);
  ASSERT_EQ(psx_selfcheck_status().window, 2u);
  run(10);
  ASSERT_EQ(psx_selfcheck_status().phase, 5u);
  m.pending = 1;
  out = run(1);
  EXPECT_NE(out.find("win#2 aborted (user savestate during replay)"), std::string::npos) << out;
  m.pending = 0;
  m.fail_save = 1;
  out = run(200);
  EXPECT_NE(out.find("win#3 aborted (snap save failed)"), std::string::npos) << out;
  EXPECT_EQ(psx_selfcheck_status().passed, 0u);
}

// Netplay comes on in the middle of a recording, so the freeze has to be released as well. Going
// back to no netplay does not start it again: 600 frames, several intervals long, print nothing.
TEST_F(SelfCheck, netplay_switches_it_off_for_good) {
  init("120", "4", "0");
  run(903);
  m.netplay = 1;
  const std::string out = run(1);
  EXPECT_NE(out.find("tarvel: selfcheck off (netplay active)"), std::string::npos);
  EXPECT_EQ(psx_selfcheck_enabled(), 0);
  EXPECT_EQ(m.frozen, 0);
  m.netplay = 0;
  EXPECT_EQ(run(600).find("selfcheck"), std::string::npos);
  EXPECT_EQ(psx_selfcheck_enabled(), 0);
}

TEST_F(SelfCheck, the_masher_acts_only_while_idle_arming_a_save_or_recording_and_its_rows_are_replayed) {
  setenv("PSX_RB_SELFCHECK_MASH", "1", 1);
  init("120", "8", "1");
  uint16_t word = 0;
  EXPECT_EQ(psx_selfcheck_mash_override(&word), 1);
  bool seen_off = false;
  testing::internal::CaptureStderr();
  for (int f = 0; f < 1200; f++) {
    const uint32_t phase = psx_selfcheck_status().phase;
    // This asks the masher once more than frame() does. The replays still match, because they take
    // the rows noted in frame() and draw no new words.
    const int acts = psx_selfcheck_mash_override(&word);
    EXPECT_EQ(acts, phase >= 1 && phase <= 3 ? 1 : 0) << "phase " << phase;
    seen_off |= !acts;
    frame();
  }
  const std::string out = testing::internal::GetCapturedStderr();
  // Without this the loop could pass without ever reaching a phase in which the masher stays
  // quiet.
  EXPECT_TRUE(seen_off);
  EXPECT_GE(psx_selfcheck_status().passed, 2u) << out;
  EXPECT_EQ(psx_selfcheck_status().failed, 0u);
  EXPECT_NE(out.find(" mash_edges="), std::string::npos);
}

}  // namespace
