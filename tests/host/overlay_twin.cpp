// The overlay twin: the player's libraries and start-up as a second program
// translated from the overlay loop guest program (tests' own, never
// installed or shipped), with a vertical-blank plugin "test.overlay-phases"
// that drives the program's phases through its mailbox and prints what the
// overlay machinery shows at each step, one line each:
//   twin: <step> frame=F result=R disagree=D native=N stale=S insns=I
//         loaded=L ring=0|1 runs=U shard_ok=K prepared=P
// (native calls, stale-blocked calls, interpreted instructions, shards
// loaded; whether the native-call ring holds the routine; the compile
// driver's runs, and its last run's shards and preparations)
// Steps: "loaded" (the routine read from the disc), "native" and
// "native+10" (the first native run and ten frames later), "changed" (two
// frames after the CPU store of one byte), "variant" (native again after
// the change, at least five frames on), "reloaded" (five frames after the DMA
// reload). With PSX_OVERLAY_NATIVE_OFF=1 every wait for native code is
// sixty frames instead, so the same steps give the interpreter's results.
// A step not reached within 120 s prints "twin: timeout <step>" with the
// compile driver's status, and the program is ended.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/host_internal.h"
#include "mailbox.h"
#include "overlay_loop.h"
#include "platform/platform.h"
#include "psx-runtime/core/interp.h"
#include "psx-runtime/mods/mod_plugin.h"
#include "psx-runtime/overlays/overlay_capture.h"
#include "psx-runtime/overlays/overlays.h"

namespace {

constexpr uint64_t kStepLimitMs = 120000;

uint32_t mailbox(int word) { return psx_mod_read_word(MAILBOX_ADDR + 4u * (uint32_t)(MB_RESULTS + word)); }
void ask(uint32_t phase) { psx_mod_write_word(MAILBOX_ADDR + 4u * (uint32_t)(MB_RESULTS + OL_PHASE), phase); }

uint64_t native_runs(uint64_t* stale = nullptr, int32_t* loaded = nullptr) {
  uint64_t native = 0, stale_blocked = 0;
  int32_t shards = 0;
  overlay_loader_get_counters(&shards, nullptr, nullptr, &native, nullptr, &stale_blocked, nullptr, nullptr, nullptr,
                              nullptr, nullptr);
  if (stale) *stale = stale_blocked;
  if (loaded) *loaded = shards;
  return native;
}

std::string status_json() {
  static char buf[16384];
  autocompile_status_json(buf, sizeof buf);
  return buf;
}

uint32_t status_field(const std::string& s, const char* key) {
  const std::string k = std::string("\"") + key + "\":";
  const size_t at = s.find(k);
  return at == std::string::npos ? 0u : (uint32_t)std::strtoul(s.c_str() + at + k.size(), nullptr, 10);
}

void report(const char* step) {
  uint64_t stale = 0;
  int32_t loaded = 0;
  const uint64_t native = native_runs(&stale, &loaded);
  static char ring[1 << 16];
  overlay_loader_dump_native_ring(ring, sizeof ring);
  char want[32];
  std::snprintf(want, sizeof want, "\"addr\":\"0x%08X\"", OL_ROUTINE_ADDR & 0x1FFFFFFFu);
  const std::string s = status_json();
  std::printf("twin: %s frame=%u result=%u disagree=%u native=%llu stale=%llu insns=%llu loaded=%d ring=%d runs=%u "
              "shard_ok=%u prepared=%u\n",
              step, mailbox(OL_FRAMES), mailbox(OL_RESULT), mailbox(OL_DISAGREE), (unsigned long long)native,
              (unsigned long long)stale, (unsigned long long)g_dirty_ram_insns_run, (int)loaded,
              std::strstr(ring, want) != nullptr, status_field(s, "runs"), status_field(s, "shard_ok"),
              status_field(s, "publish_prepare_count"));
  std::fflush(stdout);
}

// The steps, each a condition over the program's mailbox and the overlay
// counters; a step that holds reports, acts and hands over to the next.
enum Step { kLoaded, kNative, kNativeLater, kChanged, kVariant, kReloaded, kEnd };
const char* const kStepNames[] = {"loaded", "native", "native+10", "changed", "variant", "reloaded"};

struct Driver {
  bool reference = false;  // native code off: waits for it are frame counts
  Step step = kLoaded;
  uint32_t step_frame = 0;  // the program's frame when the step began
  uint64_t step_ms = 0;
  uint64_t native_at_step = 0;
  uint32_t done_frame = 0;  // the frame the program had done the phase asked for, 0: not yet
} s_driver;

void next(Step step, uint32_t frame) {
  Driver& d = s_driver;
  d.step = step;
  d.step_frame = frame;
  d.step_ms = plat_mono_ms();
  d.native_at_step = native_runs();
  d.done_frame = 0;
}

// The program has done `phase` at least `frames` frames ago.
bool done_since(uint32_t phase, uint32_t done, uint32_t frame, uint32_t frames) {
  Driver& d = s_driver;
  if (done < phase) return false;
  if (d.done_frame == 0) d.done_frame = frame;
  return frame >= d.done_frame + frames;
}

// Native code ran since the step began (or, without native code, sixty
// frames passed).
bool native_again(uint32_t frame) {
  const Driver& d = s_driver;
  return d.reference ? frame >= d.step_frame + 60 : native_runs() > d.native_at_step;
}

void on_vblank() {
  Driver& d = s_driver;
  if (d.step == kEnd || psx_mod_read_word(MAILBOX_ADDR) != MB_MAGIC) return;
  const uint32_t frame = mailbox(OL_FRAMES), done = mailbox(OL_DONE);
  if (d.step_ms == 0) next(kLoaded, frame);
  if (plat_mono_ms() - d.step_ms > kStepLimitMs) {
    std::printf("twin: timeout %s %s\n", kStepNames[d.step], status_json().c_str());
    std::fflush(stdout);
    ask(OL_PHASE_END);
    d.step = kEnd;
    return;
  }
  switch (d.step) {
    case kLoaded:
      if (done < OL_PHASE_RUN || frame < 1) return;
      report("loaded");
      next(kNative, frame);
      return;
    case kNative:
      if (!native_again(frame)) return;
      report("native");
      next(kNativeLater, frame);
      return;
    case kNativeLater:
      if (frame < d.step_frame + 10) return;
      report("native+10");
      ask(OL_PHASE_CHANGE);
      next(kChanged, frame);
      return;
    case kChanged:
      if (!done_since(OL_PHASE_CHANGE, done, frame, 2)) return;
      report("changed");
      next(kVariant, frame);
      return;
    case kVariant:
      if (!native_again(frame) || frame < d.step_frame + 5) return;
      report("variant");
      ask(OL_PHASE_RELOAD);
      next(kReloaded, frame);
      return;
    case kReloaded:
      if (!done_since(OL_PHASE_RELOAD, done, frame, 5)) return;
      report("reloaded");
      ask(OL_PHASE_END);
      d.step = kEnd;
      return;
    case kEnd:
      return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* off = std::getenv("PSX_OVERLAY_NATIVE_OFF");
  s_driver.reference = off && std::strcmp(off, "1") == 0;
  if (!psx_mod_register_vblank_plugin("test.overlay-phases", on_vblank)) {
    std::fprintf(stderr, "twin: cannot register the phase plugin\n");
    return 2;
  }
  return vor_host::host_main(argc, argv);
}
