// Debug hooks that the emulation, the host and the other diagnostics call on
// every run: the registered guest CPU and its register getters, the server
// status getters, the guarded RAM read-watch, the empty trace and log hooks
// and the trace writers of a freeze dump. The debug server itself is never
// started, so these answer as for a server that is not listening.
#include <cstdio>
#include <cstring>

#include "psx-runtime/diagnostics/diag_internal.h"

namespace {

constexpr uint32_t kReadRecords = 400000;
constexpr int kDefaultPort = 4370;

struct ReadRecord {
  uint32_t kind, address, value, pc, ra;
  uint64_t cycle;
};

struct DebugHooksState {
  uint32_t rwatch_lo = 0, rwatch_hi = 0;
  int64_t rec_frame = -1;
  ReadRecord* rec_buf = nullptr; /* allocated when the server arms a window */
  uint32_t rec_count = 0;
  uint64_t rec_overflow = 0;
  int listening = 0;
  int port = kDefaultPort;
  int listen_err = 0;
  uint64_t tcp_send_stall_ms = 0;
};
DebugHooksState s_hooks;

void write_empty_array(FILE* out) {
  if (out) std::fputs("[]", out);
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

void debug_server_get_status(int* listening, int* port, int* listen_err) {
  if (listening) *listening = s_hooks.listening;
  if (port) *port = s_hooks.port;
  if (listen_err) *listen_err = s_hooks.listen_err;
}

uint64_t debug_server_get_tcp_stall_ms(void) { return s_hooks.tcp_send_stall_ms; }
int debug_server_get_tcp_drops(void) { return 0; }
int debug_server_is_connected(void) { return 0; }

void debug_server_trace_ram_read_watch(uint32_t address, uint32_t value) {
  if (s_hooks.rwatch_hi <= s_hooks.rwatch_lo) return;  // no window: the state while off
  if (address < s_hooks.rwatch_lo || address >= s_hooks.rwatch_hi) return;
  if (s_hooks.rec_frame < 0 || (uint64_t)s_hooks.rec_frame != diag_host_frame_count()) return;
  if (!s_hooks.rec_buf || s_hooks.rec_count >= kReadRecords) {
    s_hooks.rec_overflow++;
    return;
  }
  s_hooks.rec_buf[s_hooks.rec_count++] = ReadRecord{4, address, value, 0, 0, psx_cycle_count};
}

void debug_server_trace_write_check(uint32_t, uint32_t, uint32_t, uint32_t) {}
void debug_server_trace_mmio_write(uint32_t, uint32_t, uint32_t) {}
void debug_server_trace_mmio_read(uint32_t, uint32_t, uint32_t) {}
void debug_server_log_restore_event(uint32_t, uint32_t, uint32_t) {}
void debug_server_log_thread_event(uint32_t, CPUState*, uint32_t, uint32_t, uint32_t) {}
void debug_server_log_sio_write(uint32_t) {}
void debug_server_wait_if_paused(void) {}
// No hand-off mutex exists while the server has never been started.
void debug_server_poll(void) {}
void debug_server_shutdown(void) {}

void debug_server_freeze_dump_wtrace_all_json(FILE* out, int) { write_empty_array(out); }
void debug_server_freeze_dump_wtrace_json(FILE* out, int) { write_empty_array(out); }
// No frame history is kept while the server is off.
void debug_server_freeze_dump_frame_history_json(FILE* out, int) { write_empty_array(out); }
void debug_server_freeze_dump_sio_pc_json(FILE* out, int) { write_empty_array(out); }
void debug_server_freeze_dump_thread_trace_json(FILE* out, int) { write_empty_array(out); }
void debug_server_freeze_dump_restore_trace_json(FILE* out, int) { write_empty_array(out); }
void debug_server_freeze_dump_fn_entry_json(FILE* out, int) { write_empty_array(out); }
// The interpreter keeps no dirty-block record in this program (its block log
// has no writer), so the array is empty.
void debug_server_freeze_dump_dirty_block_json(FILE* out, int) { write_empty_array(out); }

}  // extern "C"
