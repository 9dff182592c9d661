// Debug hooks that the emulation, the host and the other diagnostics call on
// every run: the registered guest CPU and its register getters, the guarded
// RAM read-watch (armed only by the debug server's start-up), the empty
// trace and log hooks and the trace writers of a freeze dump, which show the
// frame recorder's history once it holds frames.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "psx-runtime/core/interp.h"
#include "psx-runtime/core/memory_internal.h"
#include "psx-runtime/diagnostics/diag_internal.h"
#include "psx-runtime/diagnostics/diag_server.h"

namespace {

constexpr uint32_t kReadRecords = 400000;

struct DebugHooksState {
  uint32_t rwatch_lo = 0, rwatch_hi = 0;
  int64_t rec_frame = -1;
  DebugReadRecord* rec_buf = nullptr; /* allocated when the server arms a window */
  uint32_t rec_count = 0;
  uint64_t rec_overflow = 0;
};
DebugHooksState s_hooks;

void write_empty_array(FILE* out) {
  if (out) std::fputs("[]", out);
}

constexpr size_t kFrameHistoryBudget = 1000000;

// One frame of the freeze dump's history, or -1 when the slot holds another
// frame (overwritten) or the item does not fit.
int frame_history_item(const DebugFrameRecord& r, uint32_t frame, char* buf, size_t size) {
  if (r.frame != frame) return -1;
  char func[sizeof r.last_func + 1];
  std::memcpy(func, r.last_func, sizeof r.last_func);
  func[sizeof r.last_func] = '\0';
  for (char* c = func; *c; c++)
    if (*c == '"' || *c == '\\' || (unsigned char)*c < 0x20) *c = '?';
  const int n = std::snprintf(
      buf, size,
      "{\"frame\":%u,\"verify\":%d,\"sr\":\"0x%08X\",\"cause\":\"0x%08X\",\"epc\":\"0x%08X\","
      "\"i_stat\":\"0x%08X\",\"i_mask\":\"0x%08X\",\"pad\":\"0x%04X\",\"sio_stat\":\"0x%04X\","
      "\"sio_ctrl\":\"0x%04X\",\"dispatch_count\":%u,\"total_dispatches\":%llu,"
      "\"disp\":{\"x\":%u,\"y\":%u,\"w\":%u,\"h\":%u,\"off\":%u},\"last_func\":\"%s\"}",
      r.frame, r.verify_pass, r.cop0_sr, r.cop0_cause, r.cop0_epc, r.i_stat, r.i_mask, r.pad_buttons, r.sio_stat,
      r.sio_ctrl, r.dispatch_count, (unsigned long long)r.total_dispatches, r.disp_x, r.disp_y, r.disp_w, r.disp_h,
      r.disp_disabled, func);
  return n > 0 && (size_t)n < size ? n : -1;
}

}  // namespace

extern "C" {

CPUState* volatile debug_cpu_ptr = nullptr;
int32_t g_ram_read_watch_active = 0;

void debug_server_set_cpu(CPUState* cpu) { debug_cpu_ptr = cpu; }

void debug_hooks_reset(void) {
  debug_cpu_ptr = nullptr;
  g_ram_read_watch_active = 0;
  s_hooks = DebugHooksState{};
}

uint32_t debug_guest_ra(void) {
  CPUState* cpu = debug_cpu_ptr;
  return cpu ? cpu->r[31] : 0;
}

uint32_t debug_guest_sp(void) {
  CPUState* cpu = debug_cpu_ptr;
  return cpu ? cpu->r[29] : 0;
}

void debug_read_watch_set(uint32_t lo, uint32_t hi) {
  s_hooks.rwatch_lo = lo;
  s_hooks.rwatch_hi = hi;
  g_ram_read_watch_active = lo < hi ? 1 : 0;
  MemoryBusHooks* bus = memory_bus_hooks();
  bus->ram_read_watch_active = &g_ram_read_watch_active;
  bus->ram_read_watch = debug_server_trace_ram_read_watch;
}

void debug_read_records_arm(int64_t frame) {
  s_hooks.rec_frame = frame < 0 ? -1 : frame;
  s_hooks.rec_count = 0;
  s_hooks.rec_overflow = 0;
  if (!s_hooks.rec_buf) s_hooks.rec_buf = (DebugReadRecord*)std::calloc(kReadRecords, sizeof(DebugReadRecord));
}

const DebugReadRecord* debug_read_records(uint32_t* count, uint64_t* overflow, int64_t* frame) {
  if (count) *count = s_hooks.rec_count;
  if (overflow) *overflow = s_hooks.rec_overflow;
  if (frame) *frame = s_hooks.rec_frame;
  return s_hooks.rec_buf;
}

void debug_server_trace_ram_read_watch(uint32_t address, uint32_t value) {
  if (s_hooks.rwatch_hi <= s_hooks.rwatch_lo) return;  // no window: the state while off
  if (address < s_hooks.rwatch_lo || address >= s_hooks.rwatch_hi) return;
  if (s_hooks.rec_frame < 0 || (uint64_t)s_hooks.rec_frame != diag_host_frame_count()) return;
  if (!s_hooks.rec_buf || s_hooks.rec_count >= kReadRecords) {
    s_hooks.rec_overflow++;
    return;
  }
  s_hooks.rec_buf[s_hooks.rec_count++] = DebugReadRecord{4, address, value, 0, 0, psx_cycle_count};
}

void debug_server_trace_write_check(uint32_t, uint32_t, uint32_t, uint32_t) {}
void debug_server_trace_mmio_write(uint32_t, uint32_t, uint32_t) {}
void debug_server_trace_mmio_read(uint32_t, uint32_t, uint32_t) {}
void debug_server_log_restore_event(uint32_t, uint32_t, uint32_t) {}
void debug_server_log_thread_event(uint32_t, CPUState*, uint32_t, uint32_t, uint32_t) {}
void debug_server_log_sio_write(uint32_t) {}
void debug_server_wait_if_paused(void) {}
void debug_server_freeze_dump_wtrace_all_json(FILE* out, int) { write_empty_array(out); }
void debug_server_freeze_dump_wtrace_json(FILE* out, int) { write_empty_array(out); }
// The newest min(cap, 36,000) frames of the frame recorder whose record
// still holds the frame of its slot, oldest first; "[]" while there are none.
// The freeze dump gives each trace 1 MiB: the oldest frames are left out
// where the text would pass kFrameHistoryBudget. Read from the watchdog
// thread without a lock: a record being written may come out torn.
void debug_server_freeze_dump_frame_history_json(FILE* out, int cap) {
  if (!out) return;
  const DebugFrameStores* fs = debug_frame_stores();
  const uint64_t count = fs->history_count;
  if (!fs->history || count == 0 || cap <= 0) {
    write_empty_array(out);
    return;
  }
  uint64_t n = (uint64_t)cap < (uint64_t)DEBUG_FRAME_HISTORY ? (uint64_t)cap : (uint64_t)DEBUG_FRAME_HISTORY;
  if (n > count) n = count;
  char item[512];
  uint64_t first = count;
  size_t total = 2;
  for (uint64_t f = count; f > count - n; f--) {
    const int len = frame_history_item(fs->history[(f - 1) % DEBUG_FRAME_HISTORY], (uint32_t)(f - 1), item, sizeof item);
    if (len < 0) continue;
    if (total + (size_t)len + 1 > kFrameHistoryBudget) break;
    total += (size_t)len + 1;
    first = f - 1;
  }
  std::fputc('[', out);
  bool comma = false;
  for (uint64_t f = first; f < count; f++) {
    const int len = frame_history_item(fs->history[f % DEBUG_FRAME_HISTORY], (uint32_t)f, item, sizeof item);
    if (len < 0) continue;
    if (comma) std::fputc(',', out);
    std::fwrite(item, 1, (size_t)len, out);
    comma = true;
  }
  std::fputc(']', out);
}
void debug_server_freeze_dump_sio_pc_json(FILE* out, int) { write_empty_array(out); }
void debug_server_freeze_dump_thread_trace_json(FILE* out, int) { write_empty_array(out); }
void debug_server_freeze_dump_restore_trace_json(FILE* out, int) { write_empty_array(out); }
void debug_server_freeze_dump_fn_entry_json(FILE* out, int) { write_empty_array(out); }
void diag_write_dirty_block_json(FILE* out, const DirtyRamBlockLogRecord* b) {
  std::fprintf(out,
               "{\"seq\":\"0x%08X\",\"target\":\"0x%08X\",\"ra\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\","
               "\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"t0\":\"0x%08X\",\"t1\":\"0x%08X\",\"t2\":\"0x%08X\","
               "\"sp\":\"0x%08X\",\"frame\":%u}",
               (uint32_t)b->seq, b->target, b->ra, b->a0, b->a1, b->a2, b->a3, b->t0, b->t1, b->t2, b->sp, b->frame);
}

// The interpreter's latest block entry, once one was logged.
void debug_server_freeze_dump_dirty_block_json(FILE* out, int) {
  if (!out) return;
  if (g_dirty_ram_block_log_seq == 0) return write_empty_array(out);
  const DirtyRamBlockLogRecord b = g_dirty_ram_block_log;
  std::fputc('[', out);
  diag_write_dirty_block_json(out, &b);
  std::fputc(']', out);
}

}  // extern "C"
