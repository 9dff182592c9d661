// The offline determinism self-check (netplay_selfcheck.h): settings, the
// per-frame driver with its phases, the start image, reloads, digest
// comparison, the report and the button masher.
//
// [SECTION] Settings
// [SECTION] State
// [SECTION] Digests and registers
// [SECTION] Aborts and the report
// [SECTION] Start image and reload
// [SECTION] Per-frame driver
// [SECTION] Button masher
#include "psx-runtime/netplay/netplay_selfcheck.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "psx-runtime/netplay/netplay_internal.h"

namespace vor_netplay {

// ---- [SECTION] Settings ----------------------------------------------------------

namespace {

// Compared with the boundary counter, which goes up once per finished frame, so no window opens
// before the 900th frame boundary.
constexpr uint32_t kFirstWindow = 900;
// How many boundaries an armed save or load may wait. A window opened at boundary 900 gets
// deadline 910 and is dropped at 911.
constexpr uint32_t kArmFrames = 10;
constexpr uint32_t kDefaultSeed = 12648430;

// Through the netplay environment seam, as every PSX_NET switch is read.
// Nonzero leading integer.
bool env_nonzero(const char* name) {
  // An unset variable reads as null and counts as off, and so does one whose leading integer is 0.
  const char* v = np_env_text(name);
  return v && np_parse_int(v) != 0;
}
// Leaves *out untouched when the variable is unset, so callers may read it only after a true
// return.
bool env_u32(const char* name, uint32_t* out) {
  const char* v = np_env_text(name);
  if (!v) return false;
  *out = np_parse_uint(v);
  return true;
}

}  // namespace

// Starts from the defaults and overrides only what the environment sets. Numbers out of range are
// clamped, not rejected, so an interval of 50 becomes 120.
ScSettings sc_read_settings() {
  ScSettings s{600, 32, 0, 1, 0, 75, kDefaultSeed};
  uint32_t v;
  if (env_u32("PSX_RB_SELFCHECK_INTERVAL", &v)) s.interval = v < 120 ? 120 : v > 1000000 ? 1000000 : v;
  // The upper bound protects memory: rec and ref in SelfCheck hold kScMaxSpan entries and are
  // indexed by frame within the span.
  if (env_u32("PSX_RB_SELFCHECK_SPAN", &v)) s.span = v < 4 ? 4 : v > kScMaxSpan ? kScMaxSpan : v;
  s.fault = env_nonzero("PSX_RB_SELFCHECK_FAULT") ? 1 : 0;
  // Zero is allowed and means the counted passes start straight after recording.
  if (env_u32("PSX_RB_SELFCHECK_PRIME", &v)) s.prime = v > 4 ? 4 : v;
  s.mash = env_nonzero("PSX_RB_SELFCHECK_MASH") ? 1 : 0;
  if (env_u32("PSX_RB_SELFCHECK_MASH_RATE", &v)) s.rate = v < 1 ? 1 : v > 100 ? 100 : v;
  if (env_u32("PSX_RB_SELFCHECK_MASH_SEED", &v)) s.seed = v ? v : 1;
  return s;
}

// ---- [SECTION] State -------------------------------------------------------------

namespace {

// The order matters. The query functions and the masher test ranges such as "kRecord or later", so
// a new phase must be placed where all those comparisons still hold. A full window goes from kIdle
// through kArmSave and kRecord, then alternates kArmLoad and kReplay once per pass before
// returning to kIdle.
enum Phase : uint32_t { kOff = 0, kIdle, kArmSave, kRecord, kArmLoad, kReplay };

// Written once per window by record_frame. Each replay pass feeds the pads back in, while the
// digest is compared only in counted pass 1.
struct FrameRecord {
  ScPad pads[kScPadSlots];
  ScDigests dig;
};
// A frame of a counted pass kept for the next comparison.
struct RefFrame {
  ScDigests dig;
  uint32_t gpr[32];
  uint64_t cycles;
  uint32_t csv, pc;
};
// The machine right after the load of counted pass 1. Passes 2 and 3 compare their own load
// against it, which tells a bad restore from a divergence that arises while frames run.
struct PostLoad {
  ScDigests dig;
  uint32_t gpr[32];
  uint32_t pc;
  uint64_t cycles, host_frame;
};

// All state of the check, in one static instance. It owns the start image; the port and the CPU
// pointer are borrowed and must outlive their use here.
struct SelfCheck {
  const ScMachinePort* port = nullptr;
  ScSettings set{};
  uint32_t phase = kOff;
  CPUState* cpu = nullptr;
  uint32_t bios = 0, entry = 0;
  uint8_t* image = nullptr;
  size_t image_len = 0;
  // Boundary and cycles since vblank at the moment the image was taken. The first numbers the
  // recorded frames, the second is put back after every load.
  uint32_t start_boundary = 0, start_csv = 0;
  uint64_t start_host_frame = 0;
  uint32_t window = 0, boundary = 0, next_window = kFirstWindow, arm_deadline = 0;
  // Counted passes begun in this window (1 to 3 while they run), and warming passes still to be
  // run before them.
  uint32_t pass = 0, prime_left = 0;
  int warming = 0;
  uint32_t replay_idx = 0;
  // Frames where pass 1 differed from the recording, and the index of the first. This is reported
  // but does not decide the verdict.
  uint32_t drift = 0, drift_first = 0;
  char drift_parts[128] = {};
  // Cold counts frames where pass 2 differed from pass 1, warm those where pass 3 differed from
  // pass 2. Only warm makes a window fail.
  uint32_t cold = 0, cold_first = 0, warm = 0, warm_first = 0;
  uint32_t passed = 0, failed = 0;
  // While set, an armed load is left to psx_selfcheck_flush_load and the poll keeps its hands off.
  int load_at_present = 0;
  // Pads noted since the last frame boundary; record_frame moves them into rec and clears them.
  ScPad staged[kScPadSlots] = {};
  FrameRecord rec[kScMaxSpan] = {};
  RefFrame ref[kScMaxSpan] = {};
  PostLoad post{};
  ScMash mash{};
};

SelfCheck s_sc;

// Without a port from psx_selfcheck_reset, every machine call goes to the real machine.
const ScMachinePort& P() { return s_sc.port ? *s_sc.port : *sc_real_machine(); }
void* U() { return P().user; }

}  // namespace

void psx_selfcheck_reset(const ScMachinePort* port) {
  // The image must be freed before the assignment below wipes the only pointer to it.
  std::free(s_sc.image);
  s_sc = SelfCheck();
  s_sc.port = port;
}

// ---- [SECTION] Digests and registers ---------------------------------------------

namespace {

// Digests a prepared copy of the CPU state, so taking a digest does not write to the live
// registers. Needs s_sc.cpu to be set.
void capture(ScDigests* out) {
  CPUState copy;
  psx_netplay_rb_cpu_for_present_digest(&copy, s_sc.cpu);
  P().capture(U(), &copy, out);
}

// Differing parts as a comma-separated list (at most 127 characters); the
// number of differing parts. The SIO tail and the combined value are not
// compared.
int diff_parts(const ScDigests& a, const ScDigests& b, char* list, size_t cap) {
  const struct {
    uint32_t x, y;
    const char* name;
  } rows[] = {
      {a.core.cpu, b.core.cpu, "cpu"},       {a.core.clocks, b.core.clocks, "clk"},
      {a.core.timers, b.core.timers, "tim"}, {a.core.ram, b.core.ram, "ram"},
      {a.core.dirty, b.core.dirty, "dirty"}, {a.av, b.av, "av"},
      {a.aux, b.aux, "aux"},                 {a.cd, b.cd, "cd"},
      {a.spad, b.spad, "spad"},              {a.dma, b.dma, "dma"},
      {a.sio.registers, b.sio.registers, "sioR"}, {a.sio.pads, b.sio.pads, "sioP"},
      {a.sio.card, b.sio.card, "sioM"},      {a.sio.transfer, b.sio.transfer, "sioT"},
  };
  int n = 0;
  size_t used = 0;
  // Terminated up front, so the list is a valid empty string when nothing differs. With a cap of 0
  // the list is never touched and only the count is made.
  if (cap) list[0] = 0;
  for (const auto& r : rows) {
    if (r.x == r.y) continue;
    n++;
    if (!cap) continue;
    const int w = std::snprintf(list + used, cap - used, "%s%s", used ? "," : "", r.name);
    // snprintf returns the length it wanted, not what it wrote. Pinning used to cap - 1 on
    // truncation keeps cap - used at 1 or more, so later parts are still counted without writing
    // past the end.
    if (w > 0) used = used + static_cast<size_t>(w) < cap ? used + static_cast<size_t>(w) : cap - 1;
  }
  return n;
}

// Prints reference/live pairs for the registers that differ from the CPU as it is now. It stops at
// 12, so n=12 can stand for more.
void dump_gpr_diff(const uint32_t ref[32], const char* tag) {
  char list[256] = {};
  size_t used = 0;
  int n = 0;
  for (int r = 0; r < 32 && n < 12; r++) {
    if (ref[r] == s_sc.cpu->r[r]) continue;
    const int w = std::snprintf(list + used, sizeof list - used, "%sr%d=%08x/%08x", n ? " " : "", r, ref[r],
                                s_sc.cpu->r[r]);
    if (w > 0) used += static_cast<size_t>(w);
    n++;
  }
  std::fprintf(stderr, "tarvel: selfcheck %s gpr_diff n=%d %s%s\n", tag, n, n ? list : "(none)", n == 12 ? " ..." : "");
}

bool gprs_differ(const uint32_t ref[32]) { return std::memcmp(ref, s_sc.cpu->r, sizeof s_sc.cpu->r) != 0; }

}  // namespace

// ---- [SECTION] Aborts and the report ---------------------------------------------

namespace {

void free_image() {
  std::free(s_sc.image);
  s_sc.image = nullptr;
  s_sc.image_len = 0;
}

// Ends the window from any phase without touching the pass and fail totals. The image is released,
// the load freeze lifted and the next window set one interval ahead. The pass counters can stay
// stale, because record_frame sets them again before the next load.
void abort_window(const char* reason) {
  std::fprintf(stderr, "tarvel: selfcheck win#%u aborted (%s)\n", s_sc.window, reason);
  free_image();
  P().set_load_freeze(U(), 0);
  s_sc.load_at_present = 0;
  s_sc.warming = 0;
  s_sc.phase = kIdle;
  s_sc.next_window = s_sc.boundary + s_sc.set.interval;
}

// The verdict rests on warm alone: a window with drift or cold mismatches still passes if pass 3
// matched pass 2 in every frame. The totals are raised before printing, so the line already
// includes this window.
void report() {
  SelfCheck& c = s_sc;
  const uint32_t span = c.set.span;
  char drift[192];
  if (c.drift)
    std::snprintf(drift, sizeof drift, "restore-drift %u/%u (first idx=%u parts=%s)", c.drift, span, c.drift_first,
                  c.drift_parts);
  else
    std::snprintf(drift, sizeof drift, "restore-drift 0/%u", span);
  char mash[32] = {};
  if (c.set.mash) std::snprintf(mash, sizeof mash, " mash_edges=%u", c.mash.edges);
  if (c.warm) {
    c.failed++;
    std::fprintf(stderr,
                 "tarvel: selfcheck win#%u FAIL warm-resim(#2vs#3) mismatched=%u/%u first_idx=%u; cold(#1vs#2) "
                 "mismatched=%u/%u first_idx=%u; %s (pass=%u fail=%u)%s\n",
                 c.window, c.warm, span, c.warm_first, c.cold, span, c.cold_first, drift, c.passed, c.failed, mash);
  } else {
    c.passed++;
    std::fprintf(stderr,
                 "tarvel: selfcheck win#%u PASS warm-resim(#2vs#3) %u/%u; cold(#1vs#2) mismatched=%u/%u; %s "
                 "(pass=%u fail=%u)%s\n",
                 c.window, span - c.warm, span, c.cold, span, drift, c.passed, c.failed, mash);
  }
  // Undoes the freeze set in start_window; abort_window does the same for windows that end early.
  P().set_load_freeze(U(), 0);
}

// Every pass, warming or counted, starts here, so each reloads the same image. The load itself
// waits for psx_selfcheck_flush_load.
void arm_load() {
  s_sc.phase = kArmLoad;
  s_sc.load_at_present = 1;
  s_sc.arm_deadline = s_sc.boundary + kArmFrames;
}

}  // namespace

// ---- [SECTION] Start image and reload --------------------------------------------

namespace {

// The check's own resume points first (where execution restarts exactly),
// then the hint, the last check PC, the compiled resume PC, $ra and the PC;
// each must be a safe resume PC the check can restart at exactly.
uint32_t pick_start_pc(const CPUState* cpu, uint32_t hint) {
  const uint32_t candidates[6] = {P().resume_site_pc(U()), hint, P().last_check_pc(U()), P().compiled_resume_pc(U()),
                                  cpu->r[31], cpu->pc};
  for (uint32_t pc : candidates)
    if (rb_resume_pc_ok(pc) && P().resume_exact_at(U(), pc)) return pc;
  // Zero means no candidate qualified.
  return 0;
}

void take_start_image(CPUState* cpu, uint32_t hint) {
  SelfCheck& c = s_sc;
  const uint32_t pc = pick_start_pc(cpu, hint);
  // Not an error: the phase stays kArmSave, so the next poll tries again until the deadline in
  // psx_selfcheck_finish_frame ends the window.
  if (!pc) return;
  // The chosen PC goes into a copy, because the live CPU must carry on from where it is while the
  // frames are recorded.
  CPUState image = *cpu;
  image.pc = pc;
  uint8_t* blob = nullptr;
  size_t len = 0;
  // On success the blob belongs to SelfCheck and is later released with std::free, so the port
  // must allocate it with malloc or a compatible call.
  if (!P().save_image(U(), &image, c.bios, c.entry, &blob, &len) || !blob || !len) {
    std::free(blob);
    abort_window("snap save failed");
    return;
  }
  free_image();
  c.image = blob;
  c.image_len = len;
  c.start_boundary = c.boundary;
  // Passed to restore_timing after every load, so that each pass starts at the same point relative
  // to vblank and with the same host frame number.
  c.start_csv = P().cycles_since_vblank(U());
  c.start_host_frame = P().host_frame(U());
  c.phase = kRecord;
  std::fprintf(stderr, "tarvel: selfcheck win#%u snap boundary=%u pc=0x%08x bytes=%zu span=%u csv=%u host_f=%llu%s\n",
               c.window, c.boundary, pc, len, c.set.span, c.start_csv,
               static_cast<unsigned long long>(c.start_host_frame), pc != hint ? " (picked)" : "");
}

void keep_registers(uint32_t out[32]) { std::memcpy(out, s_sc.cpu->r, sizeof s_sc.cpu->r); }

// Called by do_load for counted passes only, after the image and timing are back and before
// execution resumes. Pass 1 stores the baseline; later passes log MATCH or MISMATCH against it.
// The outcome is only logged and does not change the verdict.
void post_load_digests() {
  SelfCheck& c = s_sc;
  ScDigests d;
  capture(&d);
  ScAmbient a{};
  P().ambient(U(), &a);
  const int ovl = a.ovl;
  const int freeze = P().load_frozen(U());
  const uint64_t cyc = P().cycle_count(U());
  const uint64_t host_f = P().host_frame(U());
  const uint32_t pc = c.cpu->pc;
  if (c.pass == 1) {
    c.post.dig = d;
    keep_registers(c.post.gpr);
    c.post.pc = pc;
    c.post.cycles = cyc;
    c.post.host_frame = host_f;
    std::fprintf(stderr,
                 "tarvel: selfcheck win#%u replay#1 begin pc=0x%08x span=%u post_load core=%08x ram=%08x cpu=%08x "
                 "clk=%08x cyc=%llu host_f=%llu ovl=%d freeze=%d\n",
                 c.window, pc, c.set.span, d.core.combined, d.core.ram, d.core.cpu, d.core.clocks,
                 static_cast<unsigned long long>(cyc), static_cast<unsigned long long>(host_f), ovl, freeze);
    return;
  }
  char parts[128];
  const int n = diff_parts(c.post.dig, d, parts, sizeof parts);
  const PostLoad& p = c.post;
  std::fprintf(stderr,
               "tarvel: selfcheck win#%u replay#%u begin pc=0x%08x span=%u post_load %s parts=%s core=%08x/%08x "
               "ram=%08x/%08x cpu=%08x/%08x clk=%08x/%08x cyc=%llu/%llu host_f=%llu/%llu ovl=%d freeze=%d\n",
               c.window, c.pass, pc, c.set.span, n ? "MISMATCH" : "MATCH", n ? parts : "-", p.dig.core.combined,
               d.core.combined, p.dig.core.ram, d.core.ram, p.dig.core.cpu, d.core.cpu, p.dig.core.clocks,
               d.core.clocks, static_cast<unsigned long long>(p.cycles), static_cast<unsigned long long>(cyc),
               static_cast<unsigned long long>(p.host_frame), static_cast<unsigned long long>(host_f), ovl, freeze);
  char tag[48];
  if (n) {
    std::snprintf(tag, sizeof tag, "win#%u post_load", c.window);
    dump_gpr_diff(p.gpr, tag);
  } else if (gprs_differ(p.gpr)) {
    // Reached when all compared digests agree but the raw registers do not, a difference the parts
    // list cannot show.
    std::snprintf(tag, sizeof tag, "win#%u post_load_gpr", c.window);
    dump_gpr_diff(p.gpr, tag);
  }
  if (p.pc != pc) std::fprintf(stderr, "tarvel: selfcheck win#%u post_load PC 0x%08x vs 0x%08x\n", c.window, p.pc, pc);
}

// Loads the image, restores timing, sets up the pass and then resumes the guest. Each failure goes
// through abort_window, which returns the check to kIdle.
void do_load(const char* via) {
  SelfCheck& c = s_sc;
  if (!c.cpu) return abort_window("load with null cpu");
  if (!c.image) return abort_window("no snap blob");
  c.load_at_present = 0;
  ScAmbient a{};
  P().ambient(U(), &a);
  // Logged before the load, so it shows what the previous run left behind. The pass printed is the
  // one about to start, since c.pass is raised further down; warming passes print 0.
  std::fprintf(stderr,
               "tarvel: selfcheck win#%u load ambient pre pass=%u via=%s dirty_resume=%08x irq_resume=%08x "
               "irq_chk_pc=%08x irq_chk_cyc=0 tot_chk=0 fast_m=0 code_gen=0 stores=0 irqctx=0 ls_sup=0 ls_mode=0 "
               "idle_skip=%d ovl=%d txt_div=0 kb_clean=0 kb_mism=0\n",
               c.window, c.warming ? 0 : c.pass + 1, via, a.dirty_resume, a.irq_resume, a.irq_chk_pc, a.idle_skip,
               a.ovl);
  if (!P().load_image(U(), c.image, c.image_len, c.cpu, c.bios, c.entry)) return abort_window("snap load failed");
  // Must follow load_image, so that the load cannot overwrite the restored timing.
  P().restore_timing(U(), c.cpu, c.start_csv, c.start_host_frame);
  c.replay_idx = 0;
  c.phase = kReplay;
  if (c.warming) {
    std::fprintf(stderr, "tarvel: selfcheck win#%u ambient-prime begin pc=0x%08x span=%u via=%s\n", c.window,
                 c.cpu->pc, c.set.span, via);
  } else {
    // Pass 0 means this is the first counted load of the window, so the tallies of the previous
    // window are dropped here. Later passes must keep them for the report.
    if (c.pass == 0) {
      c.drift = c.drift_first = c.cold = c.cold_first = c.warm = c.warm_first = 0;
      c.drift_parts[0] = 0;
    }
    c.pass++;
    post_load_digests();
  }
  // Has to stay last: phase, index and pass are already set for the replay, so nothing is lost if
  // control does not come back here after a successful resume.
  if (!P().resume_at(U(), c.cpu->pc)) abort_window("resume failed");
}

}  // namespace

// A save is taken here and not at the frame boundary because it needs a PC where execution can
// restart exactly. The hint is one candidate for that PC.
void psx_selfcheck_poll(CPUState* cpu, uint32_t hint) {
  if (!cpu) return;
  if (s_sc.phase == kArmSave) take_start_image(cpu, hint);
  else if (s_sc.phase == kArmLoad && !s_sc.load_at_present) do_load("poll");
}

// Does nothing unless a load is armed, so it can be called at every present.
void psx_selfcheck_flush_load() {
  if (s_sc.phase == kArmLoad && s_sc.load_at_present) do_load("present");
}

// ---- [SECTION] Per-frame driver --------------------------------------------------

void psx_selfcheck_init(CPUState* cpu, uint32_t bios_checksum, uint32_t entry_pc) {
  SelfCheck& c = s_sc;
  if (!np_env_on("PSX_RB_SELFCHECK")) return;
  // Checked before any state is set: on this return the phase is still kOff and the other entry
  // points stay inactive.
  if (!P().hle_scheduler(U())) {
    std::fprintf(stderr, "tarvel: selfcheck disabled \xe2\x80\x94 requires the HLE scheduler (rewind longjmp)\n");
    return;
  }
  c.cpu = cpu;
  c.bios = bios_checksum;
  c.entry = entry_pc;
  c.set = sc_read_settings();
  sc_mash_reset(&c.mash, c.set.seed);
  c.phase = kIdle;
  c.next_window = kFirstWindow;
  if (P().idle_skip_force_off(U())) std::fprintf(stderr, "tarvel: selfcheck \xe2\x80\x94 idle_skip forced off\n");
  std::fprintf(stderr, "tarvel: selfcheck enabled interval=%u span=%u fault=%d prime=%u mash=%d rate=%u seed=%u\n",
               c.set.interval, c.set.span, c.set.fault, c.set.prime, c.set.mash, c.set.rate, c.set.seed);
}

// These queries are cumulative over the phase order: presents are deferred from kArmSave on, input
// is locked from kRecord on, and recorded input replaces live input from kArmLoad on.
int psx_selfcheck_enabled() { return s_sc.phase != kOff; }
int psx_selfcheck_defer_present() { return s_sc.phase >= kArmSave ? 1 : 0; }
int psx_selfcheck_resim_active() { return s_sc.phase >= kRecord ? 1 : 0; }
int psx_selfcheck_replay_input() { return s_sc.phase >= kArmLoad ? 1 : 0; }
int psx_selfcheck_input_locked() { return s_sc.phase >= kRecord ? 1 : 0; }

void psx_selfcheck_note_pad(int slot, uint16_t buttons, uint8_t lx, uint8_t ly, uint8_t rx, uint8_t ry, int analog) {
  // kArmSave is included because the image may be taken partway through a frame, after its pads
  // were noted; that frame becomes recorded frame 0.
  if (s_sc.phase != kArmSave && s_sc.phase != kRecord) return;
  if (slot < 0 || slot >= kScPadSlots) return;
  // A second note for the same slot within a frame replaces the first. The trailing 1 marks the
  // slot as present, which replay_frame checks before applying it.
  s_sc.staged[slot] = ScPad{buttons, {lx, ly, rx, ry}, static_cast<uint8_t>(analog ? 1 : 0), 1};
}

namespace {

void clear_staged() { std::memset(s_sc.staged, 0, sizeof s_sc.staged); }

void start_window() {
  SelfCheck& c = s_sc;
  c.window++;
  clear_staged();
  // Stays on through recording and all passes until report or abort_window lifts it.
  P().set_load_freeze(U(), 1);
  c.phase = kArmSave;
  c.arm_deadline = c.boundary + kArmFrames;
}

// Takes the index of the frame that just ended. With an image taken at boundary 905 and a span of
// 32, frame 905 is stored as entry 0 and frame 936 as entry 31, which then arms the first load.
void record_frame(uint32_t i) {
  SelfCheck& c = s_sc;
  // A save state requested by the user takes precedence: the window is dropped, as is also done
  // during replay.
  if (P().savestate_pending(U())) return abort_window("user savestate during record");
  const uint32_t k = i - c.start_boundary;
  if (k < c.set.span) {
    std::memcpy(c.rec[k].pads, c.staged, sizeof c.staged);
    capture(&c.rec[k].dig);
  }
  // Without this, a slot that reports nothing in the next frame would be recorded with this
  // frame's buttons.
  clear_staged();
  if (k + 1 >= c.set.span) {
    c.pass = 0;
    c.prime_left = c.set.prime;
    c.warming = c.set.prime > 0;
    arm_load();
  }
}

// Values are printed as reference/current. The cycle difference is cast to signed so that a replay
// running behind shows as negative: 1000 against 990 prints -10.
void diverge_line(uint32_t d, const RefFrame& r, const ScDigests& now, const char* parts) {
  SelfCheck& c = s_sc;
  const uint64_t cyc = P().cycle_count(U());
  std::fprintf(stderr,
               "tarvel: selfcheck win#%u DIVERGE idx=%u parts=%s core=%08x/%08x ram=%08x/%08x cpu=%08x/%08x "
               "clk=%08x/%08x av=%08x/%08x cd=%08x/%08x sioT=%08x/%08x cyc=%llu/%llu d_cyc=%lld csv=%u/%u host_f=%llu "
               "raw_pc=%08x/%08x\n",
               c.window, d, parts, r.dig.core.combined, now.core.combined, r.dig.core.ram, now.core.ram,
               r.dig.core.cpu, now.core.cpu, r.dig.core.clocks, now.core.clocks, r.dig.av, now.av, r.dig.cd, now.cd,
               r.dig.sio.transfer, now.sio.transfer, static_cast<unsigned long long>(r.cycles),
               static_cast<unsigned long long>(cyc), static_cast<long long>(cyc - r.cycles), r.csv,
               P().cycles_since_vblank(U()), static_cast<unsigned long long>(P().host_frame(U())), r.pc, c.cpu->pc);
}

void keep_reference(uint32_t d, const ScDigests& now) {
  RefFrame& r = s_sc.ref[d];
  r.dig = now;
  keep_registers(r.gpr);
  r.cycles = P().cycle_count(U());
  r.csv = P().cycles_since_vblank(U());
  r.pc = s_sc.cpu->pc;
}

// Runs at the end of each replayed frame. Pass 1 is compared with the recording, pass 2 with pass
// 1 and pass 3 with pass 2. When the span is done it arms the next load or, after pass 3, writes
// the report.
void replay_frame() {
  SelfCheck& c = s_sc;
  if (P().savestate_pending(U())) return abort_window("user savestate during replay");
  const uint32_t d = c.replay_idx;
  if (d < c.set.span) {
    for (int slot = 0; slot < kScPadSlots; slot++)
      if (c.rec[d].pads[slot].present) P().apply_pad(U(), slot, &c.rec[d].pads[slot]);
    ScDigests now;
    // Taken after the recorded pads are applied, so that the digest reflects the same input as the
    // recorded one.
    capture(&now);
    char parts[128];
    char tag[48];
    if (c.warming) {
      // A warming pass only runs the machine.
    } else if (c.pass == 1) {
      if (diff_parts(c.rec[d].dig, now, parts, sizeof parts)) {
        // The post-increment makes the body run for the first mismatch only, while the counter
        // goes on. Cold and warm below use the same pattern.
        if (!c.drift++) {
          c.drift_first = d;
          std::memcpy(c.drift_parts, parts, sizeof parts);
        }
      }
      keep_reference(d, now);
    } else if (c.pass == 2) {
      if (diff_parts(c.ref[d].dig, now, parts, sizeof parts)) {
        if (!c.cold++) {
          c.cold_first = d;
          std::fprintf(stderr, "tarvel: selfcheck win#%u COLD idx=%u parts=%s raw_pc=%08x/%08x\n", c.window, d, parts,
                       c.ref[d].pc, c.cpu->pc);
          std::snprintf(tag, sizeof tag, "win#%u cold idx=%u", c.window, d);
          dump_gpr_diff(c.ref[d].gpr, tag);
          P().log_vblank_ctx(U(), tag);
        }
      }
      // Must come after the comparison: it replaces the pass 1 entry with pass 2, which is what
      // pass 3 is measured against.
      keep_reference(d, now);
    } else {
      if (diff_parts(c.ref[d].dig, now, parts, sizeof parts)) {
        // Every diverging frame gets a line in pass 3, but registers and vblank context are dumped
        // for the first one only. The reference is left as it was.
        diverge_line(d, c.ref[d], now, parts);
        if (!c.warm++) {
          c.warm_first = d;
          std::snprintf(tag, sizeof tag, "win#%u idx=%u", c.window, d);
          dump_gpr_diff(c.ref[d].gpr, tag);
          P().log_vblank_ctx(U(), tag);
        }
      }
    }
  }
  c.replay_idx = d + 1;
  if (c.replay_idx < c.set.span) return;
  if (c.warming) {
    // With prime=2 the first warming pass leaves 1 and reloads, and the second leaves 0 and clears
    // warming, so the following load becomes counted pass 1.
    c.prime_left--;
    if (c.prime_left) {
      std::fprintf(stderr, "tarvel: selfcheck win#%u ambient-prime pass done (%u left)\n", c.window, c.prime_left);
    } else {
      std::fprintf(stderr, "tarvel: selfcheck win#%u ambient-prime done \xe2\x80\x94 starting counted resims\n",
                   c.window);
      c.warming = 0;
      c.pass = 0;
    }
    return arm_load();
  }
  if (c.pass == 1 && c.set.fault) {
    const uint32_t idx = c.set.span / 2;
    c.ref[idx].dig.core.ram ^= 1u;
    std::fprintf(stderr, "tarvel: selfcheck win#%u fault injected idx=%u\n", c.window, idx);
  }
  if (c.pass < 3) return arm_load();
  report();
  free_image();
  c.phase = kIdle;
  // The interval runs from the end of this window, not its start: with 600, a window ending at
  // boundary 1100 allows the next at 1700.
  c.next_window = c.boundary + c.set.interval;
}

}  // namespace

// Call once per frame. It advances the boundary counter and then lets the current phase do its
// end-of-frame work; hold only keeps a new window from opening and does not stop a running one.
void psx_selfcheck_finish_frame(int hold) {
  SelfCheck& c = s_sc;
  if (c.phase == kOff) return;
  // A netplay session turns the check off, not merely idle: the image and the freeze are given up
  // and only psx_selfcheck_init can enable it again.
  if (P().netplay_active(U())) {
    std::fprintf(stderr, "tarvel: selfcheck off (netplay active)\n");
    free_image();
    P().set_load_freeze(U(), 0);
    c.phase = kOff;
    return;
  }
  if (c.phase == kReplay) P().top_level_resume_clear(U());
  // record_frame needs the number of the frame that ended, while deadlines and next_window are
  // compared with the already raised counter.
  const uint32_t i = c.boundary;
  c.boundary = i + 1;
  switch (c.phase) {
    case kIdle:
      if (!hold && c.boundary >= c.next_window && P().game_started(U()) && !P().depth24(U()) &&
          !P().savestate_pending(U()))
        start_window();
      break;
    case kArmSave:
      // No image was taken in this frame, so its pads must not leak into the first recorded frame.
      clear_staged();
      if (c.boundary > c.arm_deadline) abort_window("no BB-edge save opportunity");
      break;
    case kRecord:
      record_frame(i);
      break;
    case kArmLoad:
      if (c.boundary > c.arm_deadline) abort_window("no BB-edge load opportunity");
      break;
    case kReplay:
      replay_frame();
      break;
    default:
      break;
  }
}

ScStatus psx_selfcheck_status() {
  const SelfCheck& c = s_sc;
  // Filled by position, so this list must follow the field order of ScStatus.
  return ScStatus{c.phase, c.window, c.boundary, c.next_window, c.pass, c.prime_left, c.warming, c.drift, c.cold,
                  c.warm,  c.cold_first, c.warm_first, c.passed, c.failed, c.set};
}

// ---- [SECTION] Button masher -----------------------------------------------------

namespace {

uint32_t xorshift(uint32_t x) {
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  // Zero is the one state the shifts can never leave, so it is replaced by a fixed nonzero value.
  return x ? x : 0xA5A5A5A5u;
}
// Up, down, left, right, triangle, circle, cross, square, L1, R1, L2, R2.
constexpr uint16_t kMashBits[12] = {16, 64, 128, 32, 4096, 8192, 16384, 32768, 1024, 2048, 256, 512};

}  // namespace

// The word is active low, so 0xFFFF means nothing pressed. The -1 matches no boundary, which makes
// the first override call step the masher.
void sc_mash_reset(ScMash* m, uint32_t seed) { *m = ScMash{seed, 0xFFFF, 0, -1, 0}; }

// Gives the next pad word, fully determined by state and rate, so a seed reproduces the same
// sequence. Adding, dropping or reordering an xorshift call changes everything that follows.
uint16_t sc_mash_step(ScMash* m, uint32_t rate) {
  const uint16_t before = m->word;
  if (m->hold) {
    m->hold--;
  } else {
    const uint32_t r1 = xorshift(m->state);
    // With a rate of 75, remainders 0 to 74 press buttons and 75 to 99 release them all; a rate of
    // 100 never takes this branch.
    if (r1 % 100 >= rate) {
      const uint32_t r2 = xorshift(r1);
      m->word = 0xFFFF;
      m->state = r2;
      // Counts further calls after this one, so a release lasts 1 to 3 calls. The press branch
      // adds 1 and lasts 2 to 4.
      m->hold = r2 % 3;
    } else {
      uint32_t x = xorshift(r1);
      const uint32_t k = x % 3;
      x = xorshift(x);
      uint16_t pressed = kMashBits[x % 12];
      // Adds 0 to 2 more draws. A repeated button merges in the OR, so 1 to 3 different ones end
      // up pressed.
      for (uint32_t extra = 0; extra < k; extra++) {
        x = xorshift(x);
        pressed |= kMashBits[x % 12];
      }
      x = xorshift(x);
      if (x % 100 < 8) pressed |= 8;  // start
      x = xorshift(x);
      // Inverted to active low: cross (16384) with start (8) is 0x4008 and becomes 0xBFF7.
      m->word = static_cast<uint16_t>(~pressed);
      m->state = x;
      m->hold = x % 3 + 1;
    }
  }
  // Counts changes of the whole word, not single buttons; a new draw equal to the old word adds
  // nothing.
  if (m->word != before) m->edges++;
  return m->word;
}

int psx_selfcheck_mash_override(uint16_t* word) {
  SelfCheck& c = s_sc;
  // Off from kArmLoad on, so the replays use the recorded pads and the masher's sequence stands
  // still meanwhile. On this return *word is not written.
  if (!c.set.mash || c.phase < kIdle || c.phase > kRecord) return 0;
  // Steps at most once per boundary, so several reads within one frame all get the same word.
  if (c.mash.latched != static_cast<int64_t>(c.boundary)) {
    c.mash.latched = c.boundary;
    sc_mash_step(&c.mash, c.set.rate);
  }
  if (word) *word = c.mash.word;
  return 1;
}

}  // namespace vor_netplay
