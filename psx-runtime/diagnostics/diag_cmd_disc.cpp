// Debug commands that report the CD-ROM drive's timing records, transfer
// log, read bursts and interrupt overwrites, the MDEC decoder, the movie
// skip and the host's disc-load transitions, and that switch the drive's
// instant-read rate and the host's load acceleration.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "psx-runtime/cdrom/cdrom_audio.h"
#include "psx-runtime/cdrom/cdrom_drive.h"
#include "psx-runtime/core/fntrace.h"
#include "psx-runtime/core/scheduler.h"
#include "psx-runtime/devices/dma.h"
#include "psx-runtime/devices/mdec.h"
#include "psx-runtime/devices/sio.h"
#include "psx-runtime/diagnostics/diag_cmd.h"
#include "psx-runtime/diagnostics/diag_internal.h"

namespace {

// "n": 0 or 1 switches, anything else only reads (-1).
int switch_field(const char* req) {
  const int64_t n = debug_field_int(req, "n", -1);
  // A missing field and a value such as 2 both come out as -1, which the two turbo commands hand
  // to the host service as a plain query.
  return n == 0 || n == 1 ? (int)n : -1;
}

}  // namespace

// Sends the reply in pieces as it walks the records: a header, one fragment for each record that
// passes, then the closing brackets. The newest tail records are picked first and the lba filter
// is applied inside that window, so a narrow range can return few entries or none even when older
// records would match.
void handle_cdrom_timing_dump(int id, const char* req) {
  const uint64_t tail = (uint64_t)debug_field_count(req, "tail", 1024, 4096);
  const int64_t lo = debug_field_int(req, "lba_lo", -1), hi = debug_field_int(req, "lba_hi", -1);
  const uint64_t total = cdrom_timing_total();
  // Taking the smaller of the two keeps total - n from wrapping below zero. With total 5000 and
  // tail 1024 the loop runs from 3976 to 4999; with total 10 it starts at 0.
  const uint64_t n = tail < total ? tail : total;
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%llu,\"entries\":[", id, (unsigned long long)total);
  bool first = true;
  for (uint64_t seq = total - n; seq < total; seq++) {
    CdromTimingRecord e{};
    // A bound below 0 means no bound on that side, and both bounds are inclusive. A sequence the
    // drive cannot supply is skipped without ending the listing.
    if (!cdrom_timing_record(seq, &e) || (lo >= 0 && e.lba < lo) || (hi >= 0 && e.lba > hi)) continue;
    // The flags are sent as separate 0 or 1 members, bit 0 being data and bit 5 intc_seen. Flags
    // of 0x13 have bits 0, 1 and 4 set, so data, dma and irq_armed read 1 and the other three read
    // 0.
    debug_server_send_fmt("%s{\"seq\":%llu,\"lba\":%d,\"frame\":%u,\"due\":%llu,\"buffer\":%llu,\"irq_arm\":%llu,"
                          "\"intc\":%llu,\"data\":%u,\"dma\":%u,\"pended\":%u,\"lost\":%u,\"irq_armed\":%u,\"intc_seen\":%u}",
                          first ? "" : ",", (unsigned long long)e.sequence, e.lba, e.frame,
                          (unsigned long long)e.scheduled, (unsigned long long)e.actual,
                          (unsigned long long)e.int1_set, (unsigned long long)e.line_raised, e.flags & 1u,
                          (e.flags >> 1) & 1u, (e.flags >> 2) & 1u, (e.flags >> 3) & 1u, (e.flags >> 4) & 1u,
                          (e.flags >> 5) & 1u);
    // Cleared after an entry is sent, not on each pass, because skipped records must not leave a
    // leading comma in the list.
    first = false;
  }
  debug_server_send_line("]}");
}

// Lists logged transfers oldest first, with the same kind of window and lba filter as the timing
// dump, plus max_entries as a cap on what is written.
void handle_cd_read_log(int id, const char* req) {
  const int64_t tail = debug_field_int(req, "tail", 256);
  const int64_t lo = debug_field_int(req, "lba_lo", -1), hi = debug_field_int(req, "lba_hi", -1);
  const int64_t max_entries = debug_field_int(req, "max_entries", 65536);
  const uint64_t total = cd_dma_log_get_total();
  // The window cannot be longer than the log itself, since older entries have been overwritten by
  // then.
  uint64_t count = total < (uint64_t)DMA_CD_LOG_ENTRIES ? total : (uint64_t)DMA_CD_LOG_ENTRIES;
  // A negative tail gives an empty window, and a tail of count or more leaves it whole. With total
  // 300 and a count of 10, sequences 290 to 299 are visited.
  if (tail < (int64_t)count) count = tail < 0 ? 0 : (uint64_t)tail;
  // The count sent here is the size of the window before filtering, so it can exceed the number of
  // entries that follow. The total is cut to its low 32 bits.
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%u,\"count\":%d,\"entries\":[", id, (uint32_t)total,
                        (int)count);
  int64_t written = 0;
  // Going from old to new, the max_entries cap drops the newest matches, and a cap of 0 or less
  // lists none.
  for (uint64_t seq = total - count; seq < total && written < max_entries; seq++) {
    int32_t lba = -1;
    uint32_t address = 0, length = 0;
    // The lba is preset to -1, so an entry left unfilled is dropped by the test that follows.
    cd_dma_log_get_entry(seq, &lba, &address, &length);
    // An absent lba_hi is -1, which as unsigned becomes 0xFFFFFFFF and lets every lba through. The
    // negative lba values have to be rejected first for that unsigned comparison to hold.
    if (lba < 0 || lba < lo || (uint32_t)lba > (uint32_t)hi) continue;
    debug_server_send_fmt("%s{\"lba\":%d,\"dest\":\"0x%08X\",\"size\":%u}", written ? "," : "", lba, address, length);
    written++;
  }
  debug_server_send_line("]}");
}

void handle_cdrom_bursts(int id, const char* req) {
  // The cap of 128 must stay equal to the size of the bursts array, which is filled with up to
  // count records.
  const uint32_t count = (uint32_t)debug_field_count(req, "count", 32, 128);
  CdromBurstRecord bursts[128];
  const uint32_t n = cdrom_get_bursts(bursts, count);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%llu,\"instant_max_per_frame\":%d,\"bursts\":[", id,
                        (unsigned long long)cdrom_get_burst_total(), cdrom_get_instant_rate());
  for (uint32_t i = 0; i < n; i++) {
    const CdromBurstRecord& b = bursts[i];
    // The frame count includes both ends: a burst from frame 100 to 104 took 5 frames. The
    // milliseconds are the plain difference of the two stamps.
    debug_server_send_fmt("%s{\"start_frame\":%u,\"end_frame\":%u,\"frames\":%u,\"ms\":%llu,\"sectors\":%u,\"rate\":%u,"
                          "\"divisor\":%u}",
                          i ? "," : "", b.first_frame, b.last_frame, b.last_frame - b.first_frame + 1,
                          (unsigned long long)(b.last_ms - b.first_ms), b.sectors, b.rate, b.divisor);
  }
  debug_server_send_line("]}");
}

void handle_cdrom_timing(int id, const char* req) {
  // The reset comes before the figures are collected, so the reply to a reset shows the figures
  // after it. Values other than 1 only read.
  if (debug_field_int(req, "reset", 0) == 1) cdrom_timing_reset();
  // Starts as an empty string so that members gets a terminated text even if no figures are
  // written.
  char members[2048] = "";
  cdrom_timing_stats_json(members, sizeof members);
  DebugReply r(id);
  r.members(members);
  r.send(true);
}

void handle_cdrom_instant_rate(int id, const char* req) {
  const int64_t n = debug_field_int(req, "n", 0);
  // A missing n reads as 0 and changes nothing; 5000 is lowered to 4096. The reply asks the drive
  // for its rate instead of echoing the request.
  if (n >= 1) cdrom_set_instant_rate(n > 4096 ? 4096 : (int32_t)n);
  DebugReply r(id);
  r.i64("instant_max_per_frame", cdrom_get_instant_rate());
  r.send(true);
}

void handle_cd_overwrite(int id, const char*) {
  DebugReply r(id);
  r.u64("overwrites", g_cd_overwrite_count);
  // The first and last objects are sent even when overwrites is 0, so a client has to look at the
  // count before using them.
  r.raw(",\"first\":{\"prev_int\":%u,\"new_int\":%u,\"frame\":%u}", g_cd_overwrite_first_prev,
        g_cd_overwrite_first_new, g_cd_overwrite_first_frame);
  r.raw(",\"last\":{\"prev_int\":%u,\"new_int\":%u,\"frame\":%u}", g_cd_overwrite_last_prev, g_cd_overwrite_last_new,
        g_cd_overwrite_last_frame);
  r.send(true);
}

void handle_turbo_loads(int id, const char* req) {
  const DiagHostServices* host = diag_host();
  const int set = switch_field(req);
  DebugReply r(id);
  // One call both passes the wish (0, 1, or -1 for none) and returns the state to report. A host
  // without this service is reported as 0.
  r.i64("enabled", host->turbo_loads ? host->turbo_loads(set) : 0);
  r.i64("load_active", cdrom_load_in_progress());
  r.i64("game_started", fntrace_is_game_started() ? 1 : 0);
  r.u64("turbo_frames", host->turbo_loads_frames ? host->turbo_loads_frames() : 0);
  r.send(true);
}

void handle_turbo_audio_sink(int id, const char* req) {
  const DiagHostServices* host = diag_host();
  const int set = switch_field(req);
  DebugReply r(id);
  // The switch is made before the active state and the discarded count are read, so both describe
  // the sink after the request.
  r.i64("enabled", host->turbo_audio_sink ? host->turbo_audio_sink(set) : 0);
  r.i64("active", host->turbo_audio_sink_active ? host->turbo_audio_sink_active() : 0);
  r.u64("discarded_spu_frames", host->turbo_audio_sink_frames ? host->turbo_audio_sink_frames() : 0);
  r.send(true);
}

void handle_load_transitions(int id, const char* req) {
  const DiagHostServices* host = diag_host();
  const uint64_t count = (uint64_t)debug_field_count(req, "count", 128, 512);
  // Without the service the total is 0, which makes the window empty and the reply a valid empty
  // list.
  const uint64_t total = host->load_transition_total ? host->load_transition_total() : 0;
  const uint64_t n = count < total ? count : total;
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%llu,\"edges\":[", id, (unsigned long long)total);
  bool first = true;
  // The getter is tested in the loop condition, so a host that offers only the total still gets a
  // closed, empty list.
  for (uint64_t seq = total - n; host->load_transition_get && seq < total; seq++) {
    DiagLoadTransition e{};
    if (!host->load_transition_get(seq, &e)) continue;
    debug_server_send_fmt("%s{\"seq\":%llu,\"frame\":%u,\"host_ms\":%u,\"read\":%u,\"load\":%u,\"turbo\":%u,\"load_run\":%u}",
                          first ? "" : ",", (unsigned long long)seq, e.frame, e.host_ms, e.read, e.load, e.turbo,
                          e.load_run);
    first = false;
  }
  debug_server_send_line("]}");
}

void handle_mdec_state(int id, const char*) {
  // One snapshot supplies the decoder's figures. The member names sent differ from the field
  // names, so a field such as result has to be looked up here to find its key, decode_stop_reason.
  MdecDebugState m{};
  mdec_debug_get_state(&m);
  DebugReply r(id);
  r.word("command", m.command);
  r.u64("expected_halfwords", m.param_expected);
  r.u64("input_count", m.param_count);
  r.u64("output_size", m.out_size);
  r.u64("output_pos", m.out_pos);
  r.u64("output_depth", m.depth);
  r.u64("output_signed", m.signed_out);
  r.u64("output_bit15", m.set_bit15);
  r.u64("busy", m.busy);
  // The decoder takes parameters without a limit of its own: never full.
  r.u64("input_full", 0);
  r.u64("enable_dma_in", m.dma_in_enable);
  r.u64("enable_dma_out", m.dma_out_enable);
  r.word("last_status", m.status);
  r.u64("decode_macroblocks", m.units_done);
  r.u64("decode_blocks", m.blocks_started);
  r.u64("decode_stop_reason", m.result);
  r.u64("decode_input_pos", m.consumed);
  r.u64("decode_input_end", m.available);
  r.u64("dma_in_words", m.dma_in_words);
  r.u64("dma_out_words", m.words_read);
  r.u64("dma_read_underflows", m.empty_reads);
  // Stays in step with the fixed total of 0 in handle_mdec_trace.
  r.u64("trace_total", 0);
  r.send();
}

// The decoder keeps no event log: the listing is always empty.
void handle_mdec_trace(int id, const char* req) {
  // With a total of 0, seq_hi is cut to 0 whatever is asked, while a given seq_lo above oldest is
  // echoed: seq_lo 10 is answered with 10.
  const uint64_t total = 0;
  uint64_t seq_lo = 0, seq_hi = 0;
  const bool has_hi = debug_json_get_text_u64(req, "seq_hi", &seq_hi);
  if (!has_hi || seq_hi > total) seq_hi = total;
  const uint64_t oldest = debug_ring_oldest(total, 4096);
  if (!debug_json_get_text_u64(req, "seq_lo", &seq_lo)) seq_lo = debug_ring_oldest(total, 256);
  if (seq_lo < oldest) seq_lo = oldest;
  const int64_t count = debug_field_count(req, "count", 256, 4096);
  // Here count only sizes the buffer: the default of 256 asks for 256 * 384 + 256 = 98560 bytes.
  DebugReply r(id, (size_t)count * 384 + 256);
  if (r.failed()) return send_error(id, "oom");
  r.u64("total", total);
  r.u64("oldest", oldest);
  r.u64("seq_lo", seq_lo);
  r.u64("seq_hi", seq_hi);
  r.members("\"entries\":[],\"emitted\":0");
  r.send();
}

// Acknowledges although there is no log to empty, so the client still gets its reply.
void handle_mdec_trace_clear(int id, const char*) { send_ok(id); }

void handle_fmv_state(int id, const char*) {
  DiagFmvSettings fmv{};
  // A host without this service leaves the settings at zero, and the null path is then shown as
  // "(null)".
  if (diag_host()->fmv_settings) diag_host()->fmv_settings(&fmv);
  // The path is escaped beforehand because raw formats it straight between quotes, where a
  // backslash or quote of its own would break the JSON.
  const std::string path = debug_json_escape_cut(fmv.config_path ? fmv.config_path : "(null)", 1023);
  MdecDebugState m{};
  mdec_debug_get_state(&m);
  DebugReply r(id);
  r.raw(",\"config_path\":\"%s\"", path.c_str());
  r.i64("auto_skip_fmv", fmv.auto_skip_fmv);
  r.i64("fmv_skip_no_xa_hold", fmv.no_xa_hold);
  r.word("fmv_skip_total_table", fmv.total_table);
  r.word("fmv_skip_movie_id", fmv.movie_id);
  r.u64("mdec_decode_count", g_mdec_decode_count);
  r.u64("mdec_decode_macroblocks", m.units_done);
  r.u64("mdec_dma_out_words", m.words_read);
  r.i64("xa_stream_active", cdrom_xa_stream_active());
  r.u64("cd_dataready_fires", cdrom_get_dataready_fires());
  r.u64("cd_irq_delivered", g_cdrom_deliver_count);
  // Slot 0 is reported as pad1; the cast keeps the value to the four hex digits of the format.
  r.raw(",\"pad1\":\"0x%04X\"", (uint16_t)sio_get_pad_buttons_slot(0));
  r.send();
}
