// The offline determinism self-check: at a safe point it takes a raw state
// image, records the pads and digests of the following frames, reloads the
// image several times, replays the recorded pads and compares every frame's
// digests. Findings go to the error stream. Off by default; netplay switches
// it off for the rest of the run. Emulation thread only.
//
// The machine is reached through ScMachinePort; sc_real_machine() is the
// emulated machine, and a test can install a machine of its own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "psx-runtime/core/psx_runtime.h"
#include "psx-runtime/netplay/netplay_rollback.h"

namespace vor_netplay {

// One slot's staged pad: buttons active-low, four stick bytes, analog flag,
// present flag.
struct ScPad {
  uint16_t buttons;
  uint8_t stick[4];
  uint8_t analog, present;
};
constexpr int kScPadSlots = 8;
constexpr uint32_t kScMaxSpan = 120;

struct ScDigests {
  NetplayCoreDigestParts core;
  uint32_t av, aux, cd, spad, dma;
  NetplaySioDigestParts sio;
};

struct ScSettings {
  uint32_t interval, span;
  int fault;
  uint32_t prime;
  int mash;
  uint32_t rate, seed;
};
// PSX_RB_SELFCHECK_* with their ranges and defaults.
ScSettings sc_read_settings();

// Execution-core counters of the ambient line (0 where this build has none).
struct ScAmbient {
  uint32_t dirty_resume, irq_resume, irq_chk_pc;
  int idle_skip, ovl;
};

struct ScMachinePort {
  void* user;
  int (*hle_scheduler)(void* user);
  int (*netplay_active)(void* user);
  int (*game_started)(void* user);
  int (*depth24)(void* user);
  int (*savestate_pending)(void* user);
  // Switches idle skipping off; 1 when it was on.
  int (*idle_skip_force_off)(void* user);
  void (*set_load_freeze)(void* user, int on);
  int (*load_frozen)(void* user);
  // Every digest the self-check compares; cpu already has PC 0.
  void (*capture)(void* user, const CPUState* cpu, ScDigests* out);
  // An uncompressed image in a malloc'd buffer, or 0.
  int (*save_image)(void* user, const CPUState* image, uint32_t bios, uint32_t entry, uint8_t** out, size_t* len);
  int (*load_image)(void* user, const uint8_t* image, size_t len, CPUState* cpu, uint32_t bios, uint32_t entry);
  // After a load: the cycle model, interrupts, cycles since vblank and the
  // host frame counter as noted, then the overlay loader, CD audio, the
  // front end and the deferred present.
  void (*restore_timing)(void* user, CPUState* cpu, uint32_t cycles_since_vblank, uint64_t host_frame);
  uint32_t (*cycles_since_vblank)(void* user);
  uint64_t (*cycle_count)(void* user);
  uint64_t (*host_frame)(void* user);
  void (*apply_pad)(void* user, int slot, const ScPad* pad);
  // Resume points: the interpreted site latched at this check (0 none), the
  // check's exactness test, the last check PC, the compiled resume PC.
  uint32_t (*resume_site_pc)(void* user);
  int (*resume_exact_at)(void* user, uint32_t pc);
  uint32_t (*last_check_pc)(void* user);
  uint32_t (*compiled_resume_pc)(void* user);
  void (*top_level_resume_clear)(void* user);
  // Restarts guest execution at pc. The emulated machine does not return;
  // a return (0) is a failed resume. A test machine returns 1.
  int (*resume_at)(void* user, uint32_t pc);
  void (*log_vblank_ctx)(void* user, const char* tag);
  void (*ambient)(void* user, ScAmbient* out);
};
const ScMachinePort* sc_real_machine();
// The host's frame counter, read at the snapshot and restored at a load.
void sc_set_host_frame_counter(uint64_t (*get)(), void (*set)(uint64_t));

// Installs the machine (null: the emulated one) and forgets all state.
void psx_selfcheck_reset(const ScMachinePort* port);

void psx_selfcheck_init(CPUState* cpu, uint32_t bios_checksum, uint32_t entry_pc);
int psx_selfcheck_enabled();        // phase not 0
int psx_selfcheck_defer_present();  // phases 2..5
int psx_selfcheck_resim_active();   // phases 3..5
int psx_selfcheck_replay_input();   // phases 4..5
int psx_selfcheck_input_locked();   // phases 3..5
void psx_selfcheck_note_pad(int slot, uint16_t buttons, uint8_t lx, uint8_t ly, uint8_t rx, uint8_t ry, int analog);
int psx_selfcheck_mash_override(uint16_t* word);
void psx_selfcheck_finish_frame(int hold);
void psx_selfcheck_poll(CPUState* cpu, uint32_t hint);
void psx_selfcheck_flush_load();

// What a test reads back.
struct ScStatus {
  uint32_t phase, window, boundary, next_window, pass, prime_left;
  int warming;
  uint32_t drift, cold, warm, cold_first, warm_first, passed, failed;
  ScSettings settings;
};
ScStatus psx_selfcheck_status();

// The button masher: one xorshift32 generator, one decision per boundary.
struct ScMash {
  uint32_t state;
  uint16_t word;
  uint32_t hold;
  int64_t latched;
  uint32_t edges;
};
void sc_mash_reset(ScMash* m, uint32_t seed);
// The next boundary's word.
uint16_t sc_mash_step(ScMash* m, uint32_t rate);

}  // namespace vor_netplay
