// Autocapture: once per guest frame, decides whether the interpreter did
// enough work on code outside the compiled image for a new whole-RAM
// snapshot, writes it on its own thread and hands its hash to the code
// provider, backing off while compile runs change nothing.
#include <atomic>
#include <cstring>
#include <new>
#include <thread>

#include "platform/platform.h"
#include "psx-runtime/core/interp.h"
#include "psx-runtime/core/memory_internal.h"
#include "psx-runtime/overlays/overlay_capture_internal.h"
#include "psx-runtime/overlays/overlays.h"

namespace {

// A snapshot passes through stages held in one AutoState: job while it is being written, pending
// once only its hash is left, then a request to the code provider. The tick serves the first stage
// that is occupied and returns, so new work is sampled only when nothing is in flight. The writer
// thread reports back through write_state alone, and the tick leaves the job's contents untouched
// while that is 1. Whatever takes or frees the job joins the writer first.
uint64_t no_frames() { return 0; }
int no_load() { return 0; }

struct AutoState {
  int32_t enabled = 0;
  uint32_t triggers = 0;
  uint64_t last_dispatch_delta = 0, last_insns_delta = 0;
  uint32_t futile_streak = 0, backoff = 1;
  uint32_t gate = 0;
  uint64_t last_sample_ms = 0;
  bool sampled = false;
  // 0 is idle, 1 is writing, 2 is written but not yet joined. The writer makes only the step from
  // 1 to 2.
  std::atomic<int32_t> write_state{0};
  OverlayCaptureSnapshot* job = nullptr;
  std::thread writer;
  // Hash of the snapshot waiting for the provider; 0 means none.
  uint64_t pending = 0;
  uint32_t provider_attempts = 0;
  uint64_t provider_retry_frame = 0;
  uint64_t last_check_frame = 0, last_check_ms = 0;
  uint64_t last_dispatches = 0, last_insns = 0;
  uint64_t next_allowed_frame = 0, next_allowed_ms = 0;
  uint64_t signature_at_request = 0;
  int32_t candidates_at_request = -1;
  uint64_t (*frame)() = no_frames;
  uint64_t (*ms)() = plat_mono_ms;
  int (*loading)() = no_load;
};

// Allocated once and not destroyed at exit, where destroying a std::thread that is still joinable
// would terminate the process.
AutoState& A() {
  static AutoState* s = new AutoState;
  return *s;
}

// The wait grows by 6 frames per failure and stops at 60: 6, 12, 18, and 60 from the tenth retry
// on.
void schedule_retry(AutoState& a, uint64_t frame) {
  a.job->retries++;
  const uint64_t wait = 6ull * a.job->retries;
  a.job->next_retry_frame = frame + (wait < 60 ? wait : 60);
}

void write_thread_main(OverlayCaptureSnapshot* snap) {
  plat_thread_set_below_normal();
  overlay_capture_snapshot_write(snap, "autocap");
  // Must be the last step, since the tick may join, free or retry the snapshot as soon as it sees
  // 2. Success is not signalled here; the tick judges it by the hash.
  A().write_state.store(2);
}

bool start_writer_thread(AutoState& a) {
  // Set before the thread exists. Set afterwards, it could overwrite the 2 of a quick writer, and
  // the tick would wait for good.
  a.write_state.store(1);
  try {
    // The previous writer must already be joined, as assigning over a joinable std::thread
    // terminates the process.
    a.writer = std::thread(write_thread_main, a.job);
  } catch (...) {
    a.write_state.store(0);
    return false;
  }
  return true;
}

bool autocap_write_start(AutoState& a) {
  // Made on the calling thread over the 2 MiB from address 0; only the writing moves to the other
  // thread.
  OverlayCaptureSnapshot* snap = capture_snapshot_create(0, 0x200000u);
  if (!snap) return false;
  a.job = snap;
  if (!start_writer_thread(a)) {
    a.job = nullptr;
    overlay_capture_snapshot_free(snap);
    return false;
  }
  return true;
}

void drop_pending(AutoState& a) {
  a.pending = 0;
  a.provider_retry_frame = 0;
  a.provider_attempts = 0;
}

void autocap_provider_request_try(AutoState& a, const OverlayCodeProvider* provider, uint64_t frame) {
  if (!a.pending || frame < a.provider_retry_frame) return;
  // A busy provider costs no attempt, so the retry wait does not grow.
  if (provider && provider->busy && provider->busy()) return;
  const int32_t candidates = overlay_loader_registered_count();
  // The same hash and the same number of registered candidates as at the last accepted request
  // mean that another compile run would bring nothing new, so the hash is dropped and the pause
  // doubled. The first time, backoff goes from 1 to 2, which gives 600 frames or 10000 ms; it
  // stops at 64, which gives 19200 frames or 320000 ms.
  if (a.pending == a.signature_at_request && candidates == a.candidates_at_request) {
    a.futile_streak++;
    if (a.backoff <= 63) a.backoff *= 2;
    a.next_allowed_frame = frame + (uint64_t)a.backoff * 300;
    a.next_allowed_ms = a.ms() + (uint64_t)a.backoff * 5000;
    drop_pending(a);
    return;
  }
  // A missing or refusing provider leaves the hash pending, to be tried again after 6, 12 and at
  // most 60 frames.
  if (!provider || !provider->request || !provider->request()) {
    a.provider_attempts++;
    const uint64_t wait = 6ull * a.provider_attempts;
    a.provider_retry_frame = frame + (wait < 60 ? wait : 60);
    return;
  }
  a.backoff = 1;
  // Noted only once the request is accepted, so a refused one cannot make its own retry look
  // futile.
  a.signature_at_request = a.pending;
  a.triggers++;
  a.candidates_at_request = candidates;
  drop_pending(a);
}

}  // namespace

extern "C" {

void overlay_autocapture_set_enabled(int32_t on) { A().enabled = on ? 1 : 0; }

void overlay_autocapture_set_clocks(uint64_t (*frame)(void), uint64_t (*ms)(void)) {
  A().frame = frame ? frame : no_frames;
  A().ms = ms ? ms : plat_mono_ms;
}

void overlay_autocapture_set_load_query(int (*loading)(void)) { A().loading = loading ? loading : no_load; }

void overlay_autocapture_tick(void) {
  AutoState& a = A();
  const OverlayCodeProvider* provider = code_provider_active();
  const uint64_t frame = a.frame();
  if (a.write_state.load() == 2) {
    a.gate = 1;
    // Joined before the state returns to 0, because 0 allows a new thread to be started in
    // a.writer.
    if (a.writer.joinable()) a.writer.join();
    a.write_state.store(0);
    if (!a.job) return;
    // A hash of 0 counts as a failed write. The job is then kept and the same snapshot written
    // again later.
    if (overlay_capture_snapshot_hash(a.job)) {
      OverlayCaptureSnapshot* done = a.job;
      a.job = nullptr;
      a.pending = overlay_capture_snapshot_hash(done);
      a.provider_retry_frame = frame;
      a.provider_attempts = 0;
      autocap_provider_request_try(a, provider, frame);
      overlay_capture_snapshot_free(done);
    } else {
      schedule_retry(a, frame);
    }
    return;
  }
  if (a.job) {
    a.gate = 2;
    // The state is tested first, so the job's fields are not read while the writer is at work.
    if (a.write_state.load() != 0 || frame < a.job->next_retry_frame) return;
    if (!start_writer_thread(a)) schedule_retry(a, frame);
    return;
  }
  if (a.pending) {
    a.gate = 3;
    autocap_provider_request_try(a, provider, frame);
    return;
  }
  if (!a.enabled || !overlay_capture_armed()) {
    a.gate = 4;
    return;
  }
  if (a.write_state.load() != 0) {
    a.gate = 5;
    return;
  }
  const uint64_t now = a.ms();
  // Either clock is enough: 120 frames or 2000 ms since the last sample. If the frame counter
  // steps back, the unsigned difference becomes huge and the sample goes ahead.
  if (frame - a.last_check_frame <= 119 && now - a.last_check_ms <= 1999) {
    a.gate = 6;
    return;
  }
  a.last_check_frame = frame;
  a.last_check_ms = now;
  a.last_sample_ms = now;
  a.sampled = true;
  a.gate = 0;
  a.last_dispatch_delta = g_dirty_window_dispatches - a.last_dispatches;
  a.last_insns_delta = g_dirty_ram_insns_run - a.last_insns;
  // The baselines move at each sample, even if a later test declines. Two samples of 100
  // dispatches each therefore do not add up to the 128 needed.
  a.last_dispatches = g_dirty_window_dispatches;
  a.last_insns = g_dirty_ram_insns_run;
  if (a.last_dispatch_delta < 128 && a.last_insns_delta < 100000) return;
  if (a.loading()) return;
  if (provider && provider->busy && provider->busy()) return;
  // Blocks only while both limits lie ahead; reaching either the frame or the time ends the pause.
  if (frame < a.next_allowed_frame && now < a.next_allowed_ms) return;
  // Set before the attempt, so a failed start also waits 300 frames or 5000 ms.
  a.next_allowed_frame = frame + 300;
  a.next_allowed_ms = now + 5000;
  // If the start fails the bitmaps stay as they are, and the code they mark is still there for the
  // next attempt.
  if (autocap_write_start(a)) {
    // The next snapshot holds only code run after this one.
    std::memset(g_dirty_ram_exec_pc_bitmap, 0, sizeof g_dirty_ram_exec_pc_bitmap);
    std::memset(g_dirty_ram_dispatch_pc_bitmap, 0, sizeof g_dirty_ram_dispatch_pc_bitmap);
    std::memset(g_dirty_ram_exec_page_bitmap, 0, sizeof g_dirty_ram_exec_page_bitmap);
  }
}

// Waits for a running write to end, then frees the snapshot without passing its hash on.
void overlay_autocapture_shutdown(void) {
  AutoState& a = A();
  if (a.write_state.load() == 0) return;
  if (a.writer.joinable()) a.writer.join();
  overlay_capture_snapshot_free(a.job);
  a.job = nullptr;
  a.write_state.store(0);
}

// The caller becomes the owner of the returned snapshot, which may be null. The join guarantees
// that the writer is done with it.
OverlayCaptureSnapshot* overlay_autocapture_take_job(void) {
  AutoState& a = A();
  if (a.writer.joinable()) a.writer.join();
  OverlayCaptureSnapshot* job = a.job;
  a.job = nullptr;
  a.write_state.store(0);
  return job;
}

void overlay_autocapture_get_status(int32_t* enabled, uint32_t* triggers, uint64_t* last_dispatch_delta) {
  if (enabled) *enabled = A().enabled;
  if (triggers) *triggers = A().triggers;
  if (last_dispatch_delta) *last_dispatch_delta = A().last_dispatch_delta;
}

uint64_t overlay_autocapture_last_insns_delta(void) { return A().last_insns_delta; }

void overlay_autocapture_get_futility(uint32_t* backoff, uint32_t* futile_streak) {
  if (backoff) *backoff = A().backoff;
  if (futile_streak) *futile_streak = A().futile_streak;
}

// Indexed by the gate number the tick stores, so a new gate needs both a name here and a higher
// bound below. Gate 0 means the last tick got as far as sampling, whatever it decided afterwards.
const char* overlay_autocapture_gate_name(void) {
  static const char* const kNames[] = {"none",  "write-join", "write-retry", "provider-pending",
                                       "disabled", "write-busy", "interval"};
  const uint32_t g = A().gate;
  return g >= 1 && g <= 6 ? kNames[g] : "none";
}

// 0 also stands for "no sample yet" and for a clock that now reads earlier than the sample.
uint64_t overlay_autocapture_ms_since_sample(void) {
  AutoState& a = A();
  if (!a.sampled) return 0;
  const uint64_t now = a.ms();
  return now < a.last_sample_ms ? 0 : now - a.last_sample_ms;
}

void overlay_autocapture_get_gates(int32_t* armed, int32_t* write_state, int32_t* job_held, uint32_t* job_retries,
                                   int32_t* provider_pending, uint32_t* provider_attempts) {
  AutoState& a = A();
  if (armed) *armed = overlay_capture_armed();
  if (write_state) *write_state = a.write_state.load();
  if (job_held) *job_held = a.job ? 1 : 0;
  if (job_retries) *job_retries = a.job ? a.job->retries : 0;
  if (provider_pending) *provider_pending = a.pending ? 1 : 0;
  if (provider_attempts) *provider_attempts = a.provider_attempts;
}

// Rebuilds the state in place, since its atomic member rules out plain assignment, and the pointer
// held by A() stays valid. The clocks and the load query survive; the enabled flag falls back to
// 0.
void overlay_autocapture_reset(void) {
  AutoState& a = A();
  if (a.writer.joinable()) a.writer.join();
  overlay_capture_snapshot_free(a.job);
  uint64_t (*frame)() = a.frame;
  uint64_t (*ms)() = a.ms;
  int (*loading)() = a.loading;
  a.~AutoState();
  new (&a) AutoState;
  a.frame = frame;
  a.ms = ms;
  a.loading = loading;
}

}  // extern "C"
