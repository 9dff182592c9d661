// Save and load requests: queued by the host, the netplay integration or the
// debug server, carried out by savestate_poll at an interrupt-check point
// where a safe resume PC exists. A save waits up to 2,000 ms for one; a load
// is all or nothing, and a completed one resynchronises the core, the drive
// and the host and restarts the run loop at the restored PC.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "psx-runtime/savestate/savestate_internal.h"

namespace savestate {

namespace {

// The clock starts at the first poll that finds no usable resume PC for the slot, not when the
// request is queued, so time spent without polls does not count against it.
constexpr double kDeferLimitMs = 2000.0;

// A slot number of -1 means no request. The failed and completed counters hold 0 or 1 and stay set
// until a savestate_take_ call reads them or a new request of the same kind clears them.
struct Requests {
  int save_pending = -1;
  int load_pending = -1;
  int save_defer_slot = -1;
  double save_defer_t0 = 0;
  // Heap copy owned by this struct. While it is set, poll_load takes the image from here and does
  // not open a slot file.
  uint8_t* load_blob = nullptr;
  size_t load_blob_len = 0;
  int save_failed = 0, load_failed = 0, load_completed = 0;
  uint32_t last_save_pc = 0;
  // Grows by one for each finished request, so a reader can tell a new result from an old one that
  // looks the same: two failed saves to slot 3 differ in this number alone.
  uint32_t status_generation = 0;
  int status_pending = 0, status_last_ok = 0, status_last_load = 0, status_last_slot = -1;
};
Requests s_req;

void drop_blob() {
  std::free(s_req.load_blob);
  s_req.load_blob = nullptr;
  s_req.load_blob_len = 0;
}

// Refuses host and guest alike; the role changes just the message. A missing netplay_active hook
// counts as no netplay. The protocol entry points skip this check, since they are the synced path
// the message refers to.
bool netplay_refuses() {
  const PsxSaveStateHooks& h = hooks();
  if (!h.netplay_active || !h.netplay_active()) return false;
  if (h.netplay_is_host && h.netplay_is_host())
    std::fprintf(stderr, "savestate: during netplay use host Shift+F / F (synced path)\n");
  else
    std::fprintf(stderr, "savestate: netplay guest cannot save/load (host-only)\n");
  return true;
}

// A missing hook counts as the scheduler being on, so loads still work where nobody filled it in.
bool hle_scheduler() { return !hooks().hle_scheduler || hooks().hle_scheduler(); }

void notify(int is_load, int slot, int ok) {
  if (hooks().frontend_notify) hooks().frontend_notify(is_load, slot, ok);
}

void finish_status(bool ok) {
  s_req.status_pending = 0;
  s_req.status_last_ok = ok ? 1 : 0;
  s_req.status_generation++;
}

}  // namespace

void requests_reset() {
  // The blob has to go first: the assignment below overwrites the sole pointer to it.
  drop_blob();
  s_req = Requests{};
}

}  // namespace savestate

using namespace savestate;

namespace {

// Records the request and returns 1, or returns 0 if it is refused; the outcome is known once
// poll_save has run. A second request before that replaces the slot of the first.
int queue_save(int slot, bool protocol) {
  if (!protocol && netplay_refuses()) return 0;
  if (!slots_configured()) {
    std::fprintf(stderr, "savestate: not configured\n");
    return 0;
  }
  if (slot < 0 || slot >= SAVESTATE_SLOTS) return 0;
  s_req.save_failed = 0;
  s_req.last_save_pc = 0;
  // Forgetting the earlier deferral gives the new request its full waiting time, even when it
  // names the slot that was already waiting.
  s_req.save_defer_slot = -1;
  s_req.save_pending = slot;
  s_req.status_pending = 1;
  s_req.status_last_load = 0;
  s_req.status_last_slot = slot;
  return 1;
}

int queue_load(int slot, bool protocol) {
  if (!protocol && netplay_refuses()) return 0;
  if (!slots_configured()) {
    std::fprintf(stderr, "savestate: not configured\n");
    return 0;
  }
  if (slot < 0 || slot >= SAVESTATE_SLOTS) return 0;
  // Checked before any field changes, so a refused load leaves an earlier request and its result
  // flags as they were.
  if (!hle_scheduler()) {
    std::fprintf(stderr,
                 "savestate: load requires the HLE scheduler (default); PSX_HLE_SCHEDULER=0 run cannot load states.\n");
    return 0;
  }
  s_req.load_failed = 0;
  s_req.load_completed = 0;
  s_req.load_pending = slot;
  s_req.status_pending = 1;
  s_req.status_last_load = 1;
  s_req.status_last_slot = slot;
  return 1;
}

// Prints each candidate for the resume PC side by side. A null cpu or a missing hook shows as 0,
// except that a missing resume_safe_at shows as 1, matching poll_save, which then accepts the PC.
void diag_line(const char* head, int slot, const CPUState* cpu, uint32_t hint, uint32_t resume_pc) {
  const PsxSaveStateHooks& h = hooks();
  std::fprintf(stderr,
               "savestate: %s slot %d \xE2\x80\x94 no safe resume PC (hint=0x%08X cpu=0x%08X compiled=0x%08X "
               "last=0x%08X sticky=0x%08X ra=0x%08X safe=%d site=%d)\n",
               head, slot, hint, cpu ? cpu->pc : 0, h.compiled_irq_resume_pc ? h.compiled_irq_resume_pc() : 0,
               h.last_irq_check_pc ? h.last_irq_check_pc() : 0, h.netplay_sticky_pc ? h.netplay_sticky_pc() : 0,
               cpu ? cpu->r[31] : 0, h.resume_safe_at ? h.resume_safe_at(resume_pc) : 1,
               h.resume_site ? (int)h.resume_site() : 0);
}

// Returns false while the save is deferred (the poll then ends).
bool poll_save(CPUState* cpu, uint32_t hint) {
  const int slot = s_req.save_pending;
  const PsxSaveStateHooks& h = hooks();
  const uint32_t resume_pc = choose_resume_pc(cpu, hint);
  const bool safe = !h.resume_safe_at || h.resume_safe_at(resume_pc);
  // The mask drops the top three address bits, so mirrors of one address compare equal: 0x80010000
  // and 0x00010000 both become 0x00010000.
  const bool at_cpu_pc = cpu && cpu->pc != 0 && (resume_pc & 0x1FFFFFFFu) == (cpu->pc & 0x1FFFFFFFu);
  // Without a hint, the chosen PC counts only if it is the CPU's own non-zero pc; one that came
  // from elsewhere makes the save wait.
  if (resume_pc != 0 && safe && (hint != 0 || at_cpu_pc)) {
    s_req.save_pending = -1;
    s_req.save_defer_slot = -1;
    if (hint == 0) std::fprintf(stderr, "savestate: slot %d resume_pc was 0 \xE2\x80\x94 using fallback pc=0x%08X\n", slot, resume_pc);
    bool ok = false;
    char path[1100];
    if (savestate_slot_path(slot, path, sizeof path)) {
      uint32_t checksum = 0, entry = 0;
      savestate_get_integrity(&checksum, &entry);
      // The resume PC goes into a copy, so the running CPU keeps its own pc.
      CPUState copy = *cpu;
      copy.pc = resume_pc;
      // Both files reach the disk before either is replaced, the picture
      // first: a stop leaves the old pair, a new picture on the old slot or
      // the new pair. A picture that cannot be written does not stop the save.
      const bool thumb = stage_thumbnail(slot);
      WriteFailure failure;
      ok = write_image_temp(&copy, checksum, entry, path, &failure);
      if (ok && thumb) commit_thumbnail(slot);
      if (!ok && thumb) drop_thumbnail(slot);
      // The commit is skipped when the write has failed, so failure still describes the first step
      // that went wrong.
      ok = ok && commit_temp_file(path, &failure);
      if (!ok) report_write_failure("cannot save", path, failure);
      if (ok) {
        s_req.last_save_pc = resume_pc;
        s_req.save_failed = 0;
        psx_savestate_menu_note_slots_changed();
      } else {
        s_req.last_save_pc = 0;
        s_req.save_failed = 1;
      }
      std::fprintf(stderr, "savestate: %s slot %d @ pc=0x%08X -> %s\n", ok ? "SAVED" : "SAVE FAILED", slot, resume_pc,
                   path);
    } else {
      s_req.last_save_pc = 0;
      s_req.save_failed = 1;
    }
    // The status is settled before the callback, so a frontend that reads it from there sees this
    // save's result.
    finish_status(ok);
    notify(0, slot, ok ? 1 : 0);
    return true;
  }
  // Runs at the first refused poll for this slot; later polls keep the start time and print
  // nothing more until the save ends.
  if (s_req.save_defer_slot != slot) {
    s_req.save_defer_slot = slot;
    s_req.save_defer_t0 = now_ms();
    diag_line("deferring", slot, cpu, hint, resume_pc);
  }
  // With a start at 5,000 ms, a poll at 6,999 still defers and one at 7,000 gives up. The limit is
  // noticed at a poll, so the failure can come later than that.
  if (now_ms() - s_req.save_defer_t0 < kDeferLimitMs) return false;
  s_req.save_pending = -1;
  s_req.save_defer_slot = -1;
  s_req.last_save_pc = 0;
  s_req.save_failed = 1;
  finish_status(false);
  diag_line("SAVE FAILED", slot, cpu, hint, resume_pc);
  notify(0, slot, 0);
  return true;
}

void poll_load(CPUState* cpu) {
  const int slot = s_req.load_pending;
  // Cleared before the attempt: each request gets one try, and a load queued from a callback below
  // is not wiped out.
  s_req.load_pending = -1;
  const double t0 = now_ms();
  uint32_t checksum = 0, entry = 0;
  savestate_get_integrity(&checksum, &entry);
  const bool blob = s_req.load_blob != nullptr;
  char why[256] = "";
  int ok = 0;
  if (blob) {
    ok = load_image(s_req.load_blob, s_req.load_blob_len, checksum, entry, cpu, true, why, sizeof why);
    if (!ok)
      std::fprintf(stderr, "savestate: LOAD FAILED blob (%zu bytes, entry=%08X)%s%s\n", s_req.load_blob_len, entry,
                   why[0] ? ": " : "", why);
    // Dropped after success and failure alike, so the next slot load reads its file again.
    drop_blob();
  } else {
    char path[1100];
    if (savestate_slot_path(slot, path, sizeof path)) {
      uint8_t* image = nullptr;
      size_t length = 0;
      if (read_slot_file(slot, &image, &length, why, sizeof why))
        ok = load_image(image, length, checksum, entry, cpu, true, why, sizeof why);
      // The pointer starts as null, which free accepts, so this also covers a read that allocated
      // nothing.
      std::free(image);
      if (!ok) std::fprintf(stderr, "savestate: LOAD FAILED slot %d %s%s%s\n", slot, path, why[0] ? ": " : "", why);
    } else {
      std::fprintf(stderr, "savestate: LOAD FAILED slot %d (no path)\n", slot);
    }
  }
  if (!ok) {
    // Nothing was applied: guest execution goes on from the untouched state.
    s_req.load_failed = 1;
    notify(1, slot, 0);
    finish_status(false);
    return;
  }
  // Splits the timing in the log: "boot" is reading and applying the image, "frontend" is the
  // resync hooks plus the host's callback.
  const double t_boot = now_ms();
  const PsxSaveStateHooks& h = hooks();
  if (h.resync_cycles) h.resync_cycles(cpu);
  if (h.resync_interrupts) h.resync_interrupts();
  if (h.cdrom_accelerate) h.cdrom_accelerate();
  s_req.load_completed = 1;
  finish_status(true);
  if (h.frontend_loaded) h.frontend_loaded();
  const double t_end = now_ms();
  std::fprintf(stderr, "savestate: LOADED slot %d -> resuming pc=0x%08X (boot=%.1f frontend=%.1f poll_total=%.1f ms)%s\n",
               slot, cpu->pc, t_boot - t0, t_end - t_boot, t_end - t0, blob ? " [blob]" : "");
  notify(1, slot, 1);
  // Kept last, after the log line and the callback, because control moves to the restored PC and
  // code placed below may not be reached.
  if (h.resume_at) h.resume_at(cpu->pc);
}

}  // namespace

extern "C" {

int savestate_request_save(int slot) { return queue_save(slot, false); }
int savestate_request_load(int slot) { return queue_load(slot, false); }
int savestate_request_save_protocol(int slot) { return queue_save(slot, true); }
int savestate_request_load_protocol(int slot) {
  // A waiting blob would win over the slot in poll_load, so it is dropped first.
  drop_blob();
  return queue_load(slot, true);
}

// Takes a private copy, so the caller may release its buffer on return. Any refusal returns 0 and
// leaves an earlier queued blob in place.
int savestate_request_load_blob_protocol(const uint8_t* image, size_t length) {
  if (!slots_configured()) {
    std::fprintf(stderr, "savestate: load_blob \xE2\x80\x94 not configured\n");
    return 0;
  }
  if (!image || length < 1 || length > BOOT_STATE_MAX_BYTES) return 0;
  if (!hle_scheduler()) {
    std::fprintf(stderr, "savestate: load_blob requires the HLE scheduler\n");
    return 0;
  }
  uint8_t* copy = static_cast<uint8_t*>(std::malloc(length));
  if (!copy) {
    std::fprintf(stderr, "savestate: load_blob malloc(%zu) failed\n", length);
    return 0;
  }
  std::memcpy(copy, image, length);
  // The old blob goes only once the new copy exists; a failed malloc above therefore loses
  // nothing.
  drop_blob();
  s_req.load_blob = copy;
  s_req.load_blob_len = length;
  s_req.load_failed = 0;
  s_req.load_completed = 0;
  // Any value from 0 up marks a load as pending. Slot 0 is not read, because the blob takes
  // precedence, but the log and the callback report slot 0.
  s_req.load_pending = 0;
  return 1;
}

int savestate_pending(void) { return s_req.save_pending >= 0 || s_req.load_pending >= 0 ? 1 : 0; }

// Reading clears the flag, so one completed load is reported once.
int savestate_take_load_completed(void) {
  const int v = s_req.load_completed;
  s_req.load_completed = 0;
  return v;
}
int savestate_take_load_failed(void) {
  const int v = s_req.load_failed;
  s_req.load_failed = 0;
  return v;
}
int savestate_take_save_failed(void) {
  const int v = s_req.save_failed;
  s_req.save_failed = 0;
  return v;
}
uint32_t savestate_last_save_pc(void) { return s_req.last_save_pc; }

// Writes the members without enclosing braces, for the caller to embed in an object. After one
// good save to slot 2: generation 1, pending 0, last_ok 1, last_op "save", last_slot 2. A short
// buffer truncates the text but stays terminated.
void savestate_status_json(char* buffer, size_t size) {
  if (!buffer || size == 0) return;
  std::snprintf(buffer, size, "\"generation\":%u,\"pending\":%d,\"last_ok\":%d,\"last_op\":\"%s\",\"last_slot\":%d",
                s_req.status_generation, s_req.status_pending, s_req.status_last_ok,
                s_req.status_last_load ? "load" : "save", s_req.status_last_slot);
}

// The save goes first, and while it is deferred a queued load waits too; otherwise the load would
// replace the state the save was meant to keep. With a null cpu the requests stay queued.
void savestate_poll(CPUState* cpu, uint32_t hint_pc) {
  if (s_req.save_pending < 0 && s_req.load_pending < 0) return;
  if (!cpu) return;
  if (s_req.save_pending >= 0 && !poll_save(cpu, hint_pc)) return;
  if (s_req.load_pending >= 0) poll_load(cpu);
}

}  // extern "C"
