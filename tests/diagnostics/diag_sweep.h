// The conformance sweep over the debug server's command table: every row
// but "quit" (which ends the process) answers {"cmd":name,"id":n} through
// the in-process harness with pieces that form exactly one JSON object
// carrying "id" n and "ok" (false with the row's error key), unless the
// exception table below says otherwise. Shared by the fresh-server sweep
// and the sweep after the demo ran.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "psx-runtime/diagnostics/diag_server.h"

namespace diag_sweep {

struct Exception {
  const char* name;
  bool silent;      // writes no reply at all
  bool extra_line;  // the reply is followed by one empty line
  bool plain_error = false;  // ... but an error reply is not
};

// The rows whose answer differs from the rule; the command families add
// theirs as their rows join the table.
inline const Exception kExceptions[] = {
    {"synth_recurse", true, false},
    {"warm_cd_route", false, true},
    {"parity_dump", false, true},
    {"parity_ctl", false, true},
    {"devtrace_dump", false, true},
    {"devtrace_ctl", false, true},
    {"frame_fingerprint", false, true},
    {"record_frame_dump", false, true},
    {"record_reads_dump", false, true},
    {"sio_pc_trace", false, true},
    {"sio_pc_window", false, true, true},
    {"sio_ctrl_reg_trace", false, true},
    {"sio_ctrl_reg_window", false, true, true},
    {"thread_ctx_ring", false, true},
    {"probe_trace", false, true},
    {"dirty_ram_stats", false, true},
    {"dirty_ram_unsupported", false, true},
    {"dirty_block_log", false, true},
    {"dirty_flow_log", false, true},
    {"dirty_insn_log", false, true},
    {"dirty_insn_dump_file", false, true},
    {"dirty_block_dump_file", false, true},
    {"fntrace_dump", false, true},
    {"unknown_dispatch_log", false, true},
    {"bioscall_dump", false, true},
    {"bios_info", false, true},
    {"hle_dump", false, true},
    {"spu_events_reset", false, true},
    {"sio_trace", false, true},
    {"sio_arm_audit", false, true},
    {"sio_burst_stats", false, true},
    {"pace_state", false, true},
    {"card_trace_dump", false, true},
    {"card_txn_dump", false, true},
    {"card_read_summary_reset", false, true},
    {"card_data_writes_reset", false, true},
    {"sio_irq_dump", false, true},
    {"sio_trace_window", false, true, true},
    {"sio_irq_window", false, true, true},
    {"fn_filter", false, true},
    {"fn_disable", false, true},
    {"fn_stats", false, true},
    {"evcb_walk_dump", false, true},
    {"dispatch_tail", false, true},
    {"pad_status", false, true},
    {"input_route_status", false, true},
    {"input_route_append", false, true, true},
    {"input_route_start", false, true, true},
    {"evcb_snapshot", false, true, true},
    {"dispatch_check", false, true},
    {"cdrom_timing", false, true},
    {"cdrom_instant_rate", false, true},
    {"cd_overwrite", false, true},
    {"turbo_loads", false, true},
    {"turbo_audio_sink", false, true},
    {"overlay_dump", false, true},
    {"overlay_loader_status", false, true},
    {"overlay_candidates", false, true},
    {"overlay_irq_suppress_on", false, true},
    {"overlay_irq_suppress_off", false, true},
    {"overlay_irq_ratelimit", false, true},
    {"event_ring_clear", false, true},
    {"overlay_diff_on", false, true},
    {"overlay_diff_off", false, true},
    {"overlay_shadow_dump", false, true},
    {"overlay_shadow_detail", false, true},
    {"overlay_native_on", false, true},
    {"overlay_native_off", false, true},
    {"overlay_native_block", false, true},
    {"overlay_cps_probe", false, true},
    {"overlay_capture_dump", false, true},
    {"autocompile_status", false, true},
    {"autocompile_run", false, true},
    {"overlay_rescan", false, true},
    {"overlay_native_event_granularity", false, true, true},
    {"overlay_fp_dump", false, true, true},
    {"event_ring_dump", false, true, true},
    {"dirty_insn_gate", false, true},
    {"insn_freeze", false, true},
    {"insn_freeze_status", false, true},
    {"insn_freeze_target", false, true},
    {"s3_smear_watch", false, true},
    {"callret_watch", false, true},
    {"insn_freeze_snapshot", false, true},
    {"ra_load_watch", false, true},
};

inline const Exception* exception_of(const char* name) {
  for (const Exception& e : kExceptions)
    if (std::strcmp(e.name, name) == 0) return &e;
  return nullptr;
}

// Empty when reply is a conforming answer to id; else what is wrong.
inline std::string check_reply(const std::string& reply, int id, const char* error_key, const Exception* ex) {
  if (ex && ex->silent) return reply.empty() ? "" : "a silent command wrote " + reply.substr(0, 200);
  if (reply.empty()) return "no reply";
  if (reply.back() != '\n') return "the last piece has no line feed";
  const bool ends_empty = reply.size() >= 2 && reply.compare(reply.size() - 2, 2, "\n\n") == 0;
  bool want_extra = ex && ex->extra_line;
  if (want_extra && ex->plain_error && !ends_empty) {
    const nlohmann::json e = nlohmann::json::parse(reply, nullptr, false);
    if (e.is_object() && e.contains("ok") && e["ok"] == false) want_extra = false;
  }
  if (ends_empty != want_extra) return want_extra ? "the extra empty line is missing" : "an unexpected empty line";
  const std::string body = want_extra ? reply.substr(0, reply.size() - 1) : reply;
  if (body.find("\n\n") != std::string::npos) return "an empty piece inside the reply";
  const nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded()) return "the pieces are not exactly one JSON value: " + body.substr(0, 200);
  if (!j.is_object()) return "the reply is not an object";
  if (!j.contains("id") || !j["id"].is_number_integer() || j["id"].get<int>() != id) return "wrong or missing id";
  if (!j.contains("ok") || !j["ok"].is_boolean()) return "no boolean ok";
  const char* key = error_key ? error_key : "error";
  if (!j["ok"].get<bool>() && (!j.contains(key) || !j[key].is_string())) return std::string("no ") + key + " text";
  return "";
}

// Sweeps the program's table through the harness of a started server.
inline void sweep_program_table(int first_id) {
  std::set<std::string> names;
  int id = first_id;
  for (const DebugCommand* row = debug_server_program_commands(); row->name; row++) {
    EXPECT_NE(row->handler, nullptr) << row->name;
    EXPECT_TRUE(names.insert(row->name).second) << "a second row named " << row->name;
    if (std::strcmp(row->name, "quit") == 0) continue;
    const std::string request = "{\"cmd\":\"" + std::string(row->name) + "\",\"id\":" + std::to_string(id) + "}";
    char* reply = nullptr;
    size_t len = 0;
    ASSERT_EQ(debug_server_harness_request(request.c_str(), &reply, &len), 0) << row->name;
    const std::string text(reply, len);
    std::free(reply);
    EXPECT_EQ(check_reply(text, id, row->error_key, exception_of(row->name)), "") << row->name;
    id++;
  }
}

}  // namespace diag_sweep
