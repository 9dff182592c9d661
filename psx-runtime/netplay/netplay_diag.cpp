// Netplay diagnostics: the diagnostics record kept across sessions, the
// session log written by the diagnostics tick, the developer switches, the
// pad log and pad trace of the Start button's way from the device to the
// port, the start-bisect and start-consumer lines and the CD bisect.
//
// [SECTION] Switches
// [SECTION] Record and session log
// [SECTION] Pad log and trace
// [SECTION] Start bisect and start consumer
// [SECTION] CD bisect
#include "psx-runtime/netplay/netplay_diag.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/file.h"
#include "platform/platform.h"
#include "psx-runtime/cdrom/cdrom_audio.h"
#include "psx-runtime/cdrom/cdrom_drive.h"
#include "psx-runtime/core/guest_time.h"
#include "psx-runtime/devices/mdec.h"
#include "psx-runtime/gpu/gpu.h"
#include "psx-runtime/netplay/netplay_rollback.h"

namespace vor_netplay {

namespace {

// Pad bits are active low: a set bit means released. Nothing held reads as 0xFFFF, and Start alone
// held reads as 0xFFF7.
constexpr uint16_t kStartBit = 0x0008;

// While this is null, now_ms uses the platform's monotonic milliseconds. Tests put their own clock
// here through np_diag_set_clock.
uint64_t (*s_clock)() = nullptr;
uint64_t now_ms() { return s_clock ? s_clock() : plat_mono_ms(); }

bool start_pressed(uint16_t buttons) { return (buttons & kStartBit) == 0; }
// Gives the mark only for the change from released to pressed and an empty string otherwise, so
// callers print it unconditionally and also test its first character to detect an edge.
const char* start_down_mark(uint16_t old_b, uint16_t new_b) {
  return !start_pressed(old_b) && start_pressed(new_b) ? " START\xE2\x86\x93" : "";
}
const char* start_up_mark(uint16_t old_b, uint16_t new_b) {
  return start_pressed(old_b) && !start_pressed(new_b) ? " START\xE2\x86\x91" : "";
}

// Without a session the tick reads as 0, so the CD bisect then sees tick 0 however long the game
// has run.
uint32_t sim_now() { return g_np.session ? np_rnet().sim_tick(g_np.session) : 0; }

}  // namespace

// ---- [SECTION] Switches -------------------------------------------------------------

namespace {

// The values index both kSwitches and s_switch, so a new entry has to take the same position in
// the table, before kSwitchCount.
enum Switch {
  kPadLog,
  kPadTrace,
  kBisect,
  kBisectNoGc,
  kBisectNoTipHold,
  kBisectNoCatchup,
  kBisectNoReplay,
  kBisectSpin,
  kConsumer,
  kSwitchCount
};

// One environment variable and the line printed to stderr when it is found on.
struct SwitchRow {
  const char* name;
  const char* announce;  // null: none
};

const SwitchRow kSwitches[kSwitchCount] = {
    {"PSX_RB_PAD_LOG",
     "tarvel: rb pad-log ON (PSX_RB_PAD_LOG=1 \xE2\x80\x94 local edges + SIO apply; Start = bit3 \xE2\x86\x92 "
     "buttons=fff7)\n"},
    {"PSX_RB_PAD_TRACE",
     "tarvel: rb pad-trace ON (PSX_RB_PAD_TRACE=1 \xE2\x80\x94 dev/stage/tip/sio + VERDICT tags for Start doubles)\n"},
    {"PSX_START_BISECT",
     "tarvel: start-bisect ON (PSX_START_BISECT=1 \xE2\x80\x94 every SDL/cap/stage/sio Start sample; hold Start 1s "
     "offline + online; compare streams)\n"},
    {"PSX_START_BISECT_NO_GC_UPDATE_IN_ADMIT", "tarvel: start-bisect NO GameControllerUpdate in admit spin\n"},
    {"PSX_START_BISECT_NO_TIPHOLD_CAPTURE", "tarvel: start-bisect NO TipHold capture refresh\n"},
    {"PSX_START_BISECT_NO_CATCHUP", "tarvel: start-bisect NO catch-up budget\n"},
    {"PSX_START_BISECT_NO_REPLAY_PRODUCE", "tarvel: start-bisect NO Replay tip produce\n"},
    {"PSX_START_BISECT_SPIN", nullptr},
    {"PSX_START_CONSUMER",
     "tarvel: start-consumer ON (PSX_START_CONSUMER=1 \xE2\x80\x94 per-sim Start bit at SIO apply; hold Start offline "
     "+ online; compare game-visible timelines)\n"},
};

// -1 means not read yet, then 0 or 1 is kept. The list needs one -1 for each switch: an entry left
// out would start as 0 and count as already read and off.
int s_switch[kSwitchCount] = {-1, -1, -1, -1, -1, -1, -1, -1, -1};
int s_diag_on = -1, s_delay_sync = -1;

// On only when the value is the single character "1".
bool exactly_one(Switch which) {
  // A reference, so that the result lands in the cache and the environment is asked once per
  // switch until np_diag_forget_env.
  int& cached = s_switch[which];
  if (cached < 0) {
    const char* v = np_env(kSwitches[which].name);
    // Values such as "10" or "true" leave the switch off, because the second character must be the
    // terminator.
    cached = v && v[0] == '1' && v[1] == '\0';
    // Runs only while the cache is being filled, so the announcement appears once, at the first
    // use of the switch and not at program start.
    if (cached && kSwitches[which].announce) std::fputs(kSwitches[which].announce, stderr);
  }
  return cached != 0;
}

// Unlike the developer switches, this one leaves the reading of the value to np_env_on.
bool diag_on() {
  if (s_diag_on < 0) s_diag_on = np_env_on("PSX_NET_DIAG");
  return s_diag_on != 0;
}

}  // namespace

bool np_delay_sync_diag_enabled() {
  if (s_delay_sync < 0) {
    // When this variable has text it decides alone, and a leading '0' means off even if the
    // starvation switch is on. The starvation switch counts only when np_env_text returns null.
    const char* v = np_env_text("PSX_NET_DELAY_SYNC_DIAG");
    s_delay_sync = v ? v[0] != '0' : np_env_on("PSX_NET_STARVATION_DIAG");
  }
  return s_delay_sync != 0;
}
// With the pad log on, the trace switch is not read here; it is then read, and announced, at the
// first pad_trace call.
bool np_pad_diag_enabled() { return exactly_one(kPadLog) || exactly_one(kPadTrace); }
int psx_start_bisect_enabled() { return exactly_one(kBisect); }
int psx_start_bisect_no_gc_update_in_admit() { return exactly_one(kBisectNoGc); }
int psx_start_bisect_no_tiphold_capture() { return exactly_one(kBisectNoTipHold); }
int psx_start_bisect_no_catchup() { return exactly_one(kBisectNoCatchup); }
int psx_start_bisect_no_replay_produce() { return exactly_one(kBisectNoReplay); }
int psx_start_bisect_spin_log() { return exactly_one(kBisectSpin); }
int psx_start_consumer_enabled() { return exactly_one(kConsumer); }

// ---- [SECTION] Record and session log ---------------------------------------------

namespace {

// What psx_netplay_diag_snapshot reports. It is separate from the log state, so closing the log
// file leaves it in place.
struct DiagRecord {
  char architecture[24] = "off";
  int players_known = 0;
  int player_count = 0;
  int configured = 0;
};
DiagRecord s_record;

// State of the one open log. The generation tells which session the file belongs to, and
// summary_written controls both the wait for an ICE link and the write interval in np_diag_tick.
struct DiagLog {
  FILE* file = nullptr;
  uint32_t generation = 0;
  int summary_written = 0;
  // 0 means no write yet, which is why the tick stores 1 when the clock itself reads 0.
  uint64_t last_write_ms = 0;
  int folders_made = 0;
  uint32_t interval_ms = 0;  // 0: not read yet
};
DiagLog s_log;

// Turns the configured rate into milliseconds between status lines. The default of 2 gives 500,
// and 45 is cut to 30 and gives 33. The clamp keeps the divisor above zero and the result between
// 33 and 1000, so 0 stays free to mean not read.
uint32_t diag_interval_ms() {
  if (!s_log.interval_ms) {
    const char* v = np_env_text("PSX_NET_DIAG_HZ");
    uint32_t hz = v ? np_parse_uint(v) : 2;
    if (hz == 0) hz = 1;
    if (hz > 30) hz = 30;
    s_log.interval_ms = 1000 / hz;
  }
  return s_log.interval_ms;
}

// The ICE path as shown: "lan", "failed", the selected pair's type,
// "unknown" when connected without one, else "pending".
bool ice_connected(const RNetSessionStats& st) { return st.ice_state == 3 || st.ice_state == 4; }
// The selected path is known: named, not "pending", and "unknown" only once
// connected.
bool path_known(const RNetSessionStats& st) {
  // An empty path text counts as not known, like "pending".
  const char* p = st.path_type;
  return p[0] && std::strcmp(p, "pending") != 0 && (std::strcmp(p, "unknown") != 0 || ice_connected(st));
}

// The order of the tests matters: a LAN session ignores the ICE fields, and a failed link is shown
// as failed even if a path type is still present in the stats.
const char* shown_path(const RNetSessionStats& st) {
  if (!g_np.is_ice) return "lan";
  if (st.ice_state == 5) return "failed";
  if (path_known(st)) return st.path_type;
  // Reached when no path is named yet. A connected link whose path text is still empty or
  // "pending" is therefore shown as "unknown".
  return ice_connected(st) ? "unknown" : "pending";
}

// "idle" covers LAN sessions as well as an ICE state without a name.
const char* ice_state_text(const RNetSessionStats& st) {
  const char* name = g_np.is_ice ? rnet_ice_state_name((int)st.ice_state) : nullptr;
  return name && name[0] ? name : "idle";
}

// "name":"escaped" for a text field.
struct Json {
  // Holds one whole record, built in memory and then written with a single fputs. n is the length
  // so far and stays below the buffer size, so the text is terminated after each append.
  char buf[4096];
  size_t n = 0;
  void raw(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    va_list ap;
    va_start(ap, fmt);
    const int w = std::vsnprintf(buf + n, sizeof buf - n, fmt, ap);
    va_end(ap);
    // vsnprintf returns the length it wanted, not what it stored. When the text did not fit, n
    // stops on the terminator at the last byte and later appends add nothing; a negative result
    // leaves n alone.
    if (w > 0) n += (size_t)w < sizeof buf - n ? (size_t)w : sizeof buf - n - 1;
  }
  // The comma depends on n being above 1: the opening brace makes n exactly 1, so the first field
  // gets none. The brace must therefore be appended before any field. Keys are written unescaped
  // and must be plain text.
  void text(const char* key, const char* value, size_t limit) {
    char esc[600];
    np_diag_json_escape(esc, sizeof esc, value, limit);
    raw("%s\"%s\":\"%s\"", n > 1 ? "," : "", key, esc);
  }
  void num(const char* key, long long value) { raw("%s\"%s\":%lld", n > 1 ? "," : "", key, value); }
};

// Limits on the escaped length of a value, not on its input length. All are well under the 600
// bytes of the escape buffer, so these limits decide where a value is cut.
constexpr size_t kLimitLobbyUrl = 278, kLimitShort = 78, kLimitHost = 138, kLimitAddress = 118, kLimitName = 78;

// Writes the settings that identify the session, taken mostly from g_np, with the link state at
// that moment. np_diag_tick calls it once per opened file, before the first status line.
void write_summary(const RNetSessionStats& st, uint64_t t) {
  const NetplayState& n = g_np;
  // Computed once, so that ice_path and ice_nat in the same record agree.
  const char* path = shown_path(st);
  Json j;
  j.raw("{");
  j.text("type", "summary", kLimitName);
  j.num("t_ms", (long long)t);
  j.text("match", n.lobby_kind[0] ? n.lobby_kind : "unknown", kLimitName);
  j.text("lobby_server", n.lobby_url, kLimitLobbyUrl);
  j.text("lobby_id", n.lobby_id, kLimitShort);
  j.num("is_host", n.is_host);
  j.num("slot", n.local_slot);
  j.num("session_id", n.session_id);
  j.num("input_delay", n.delay);
  j.num("force_input_relay", n.server_relay);
  j.text("transport", n.is_ice ? "ice" : "lan", kLimitName);
  j.text("bind", n.bind, kLimitShort);
  j.text("peer", n.peer, kLimitShort);
  j.num("turn_configured", n.turn_ok);
  j.text("stun_host", n.stun_host, kLimitHost);
  j.num("stun_port", n.stun_port);
  j.text("turn_host", n.turn_host, kLimitHost);
  j.num("turn_port", n.turn_port);
  j.text("ice_state", ice_state_text(st), kLimitName);
  j.text("ice_path", path, kLimitName);
  j.text("ice_nat", np_diag_ice_nat(path), kLimitName);
  j.text("ice_local", st.local_address, kLimitAddress);
  j.text("ice_remote", st.remote_address, kLimitAddress);
  j.raw("}\n");
  std::fputs(j.buf, s_log.file);
}

// Writes the values that change during a session, mostly from the stats the tick has just fetched.
// The reader of the file gets the fixed settings from the summary line before it.
void write_status(const RNetSessionStats& st, uint64_t t) {
  const NetplayState& n = g_np;
  const char* path = shown_path(st);
  const char* stall = rnet_admit_stall_name(st.stall_reason);
  Json j;
  j.raw("{");
  j.num("t_ms", (long long)t);
  j.num("slot", n.local_slot);
  j.text("transport", !n.session ? "none" : n.is_ice ? "ice" : "lan", kLimitName);
  j.text("ice_state", ice_state_text(st), kLimitName);
  j.text("ice_path", path, kLimitName);
  j.text("ice_nat", np_diag_ice_nat(path), kLimitName);
  // 1 only when the selected path is a relay. LAN, failed and pending paths give 0, whatever TURN
  // server is configured.
  j.num("turn", std::strcmp(path, "relay") == 0);
  j.text("ice_local", st.local_address, kLimitAddress);
  j.text("ice_remote", st.remote_address, kLimitAddress);
  j.num("running", st.running);
  j.num("sim_tick", st.sim_tick);
  j.num("frames_finished", n.frames_finished);
  j.num("delay", st.committed_delay);
  j.text("stall", stall && stall[0] ? stall : "unknown", kLimitName);
  j.num("stall_ms", st.current_stall_ms);
  j.num("stall_max_ms", st.longest_stall_ms);
  j.num("stall_streaks", st.stall_episodes);
  j.num("consec_stalls", st.consecutive_stalls);
  j.num("admit_ok", st.admitted_ticks);
  j.num("remote_lead", st.remote_lead);
  j.num("remote_wire", st.remote_tip);
  j.num("peer_rx_age_ms", (long long)st.ms_since_last_valid);
  j.num("peer_gone", st.peer_bye);
  j.num("desync", st.desync_detected);
  j.num("desync_tick", st.desync_tick);
  j.num("state_busy", st.xfer_active);
  j.num("state_op", st.xfer_op);
  j.num("pkts_rx", st.valid_datagrams);
  j.num("input_sends", st.input_bundles_sent);
  j.raw("}\n");
  std::fputs(j.buf, s_log.file);
}

// "saves/netplay", made one folder at a time, and the file in it.
bool log_path(char* out, size_t size) {
  // snprintf returns the full length even when it cuts, so a result of size or more means the path
  // was truncated and must not be opened.
  const int w = std::snprintf(out, size, "%s/%s/%s", "saves", "netplay", "net_diag.jsonl");
  return w > 0 && (size_t)w < size;
}

// On failure the file pointer stays null, and np_diag_tick tries again on a later tick. On success
// the log is tied to the current generation and owes a summary.
bool open_log() {
  char path[64];
  if (!log_path(path, sizeof path)) return false;
  if (!s_log.folders_made) {
    char folder[32];
    std::snprintf(folder, sizeof folder, "%s/%s", "saves", "netplay");
    // The parent comes first because each call makes one folder. The flag is set only after both
    // succeed, so a failure is tried again at the next open.
    if (plat_dir_make_private("saves") != 0 || plat_dir_make_private(folder) != 0) return false;
    s_log.folders_made = 1;
  }
  int status = 0;
  s_log.file = plat_file_open_write(path, &status);
  if (!s_log.file) return false;
  // Asks for line buffering, so that finished records can be read while the session is still
  // running instead of appearing at close.
  std::setvbuf(s_log.file, nullptr, _IOLBF, 0);
  s_log.generation = g_np.generation;
  s_log.summary_written = 0;
  std::fprintf(stderr, "psx_netplay: diag writing %s (PSX_NET_DIAG_HZ interval %ums)\n", path, diag_interval_ms());
  return true;
}

}  // namespace

// A null architecture is stored as an empty string, and a long one is cut to 23 characters. Once
// called, the record stays configured.
void np_diag_set_record(const char* architecture, int max_players, int player_count) {
  std::snprintf(s_record.architecture, sizeof s_record.architecture, "%s", architecture ? architecture : "");
  s_record.players_known = max_players > 0;
  s_record.player_count = player_count;
  s_record.configured = 1;
}

// Each output pointer may be null and is then skipped. The text is cut to fit and terminated.
int psx_netplay_diag_snapshot(char* text, size_t size, int* max_players, int* player_count) {
  if (text && size) std::snprintf(text, size, "%s", s_record.architecture);
  if (max_players) *max_players = s_record.configured ? 2 : 0;
  if (player_count) *player_count = s_record.player_count;
  return s_record.configured;
}

// Expects the text from shown_path. The LAN test comes first, so the path is not looked at there.
// Both reflexive types map to "stun", "relay" to "turn", and a null or empty path counts as
// pending.
const char* np_diag_ice_nat(const char* path) {
  if (!g_np.is_ice) return "lan";
  if (!path || !path[0] || !std::strcmp(path, "pending")) return "pending";
  if (!std::strcmp(path, "failed")) return "failed";
  if (!std::strcmp(path, "relay")) return "turn";
  if (!std::strcmp(path, "srflx") || !std::strcmp(path, "prflx")) return "stun";
  if (!std::strcmp(path, "host")) return "host";
  return "unknown";
}

void np_diag_json_escape(char* out, size_t out_size, const char* in, size_t limit) {
  if (!out || !out_size) return;
  size_t n = 0;
  // The smaller of the caller's limit and the room left beside the terminator.
  const size_t cap = out_size - 1 < limit ? out_size - 1 : limit;
  for (const char* c = in ? in : ""; *c; c++) {
    // Unsigned, so that UTF-8 bytes from 0x80 up are not negative and taken for control
    // characters.
    const unsigned char ch = (unsigned char)*c;
    if (ch < 32) continue;
    const bool esc = ch == '"' || ch == '\\';
    // An escape needs room for two characters or is left out whole. With a limit of 3, the input
    // a, b, quote, c gives "ab": the quote would make 4, and the loop ends there without trying
    // the c.
    if (n + (esc ? 2 : 1) > cap) break;
    if (esc) out[n++] = '\\';
    out[n++] = (char)ch;
  }
  out[n] = '\0';
}

// Called repeatedly, it writes at most one status line per interval. The stats are fetched before
// the interval test because the wait for an ICE link depends on them.
void np_diag_tick() {
  if (!diag_on() || !g_np.active || !g_np.session) return;
  RNetSessionStats st;
  np_rnet().get_stats(g_np.session, &st);
  // An ICE session writes nothing until its link is up, failed or known.
  if (g_np.is_ice && !s_log.summary_written && st.ice_state != 5 && !ice_connected(st) && !path_known(st)) return;
  const uint64_t t = now_ms();
  const uint32_t interval = diag_interval_ms();
  // The interval applies only after the summary. At 500 ms with the last write at 1000, a tick at
  // 1499 writes nothing and one at 1500 does.
  if (s_log.summary_written && s_log.last_write_ms && t - s_log.last_write_ms < interval) return;
  s_log.last_write_ms = t ? t : 1;
  // A new session in the same process changes the generation. Closing here resets the log state,
  // so the new session starts with its own summary and fresh trace latches.
  if (s_log.file && s_log.generation != g_np.generation) np_diag_close_file();
  if (!s_log.file && !open_log()) return;
  if (!s_log.summary_written) {
    write_summary(st, t);
    s_log.summary_written = 1;
  }
  write_status(st, t);
}

// May be called with no file open. It keeps the write interval and the made-folders flag, which do
// not depend on the session.
void np_diag_close_file() {
  if (s_log.file) std::fclose(s_log.file);
  s_log.file = nullptr;
  s_log.summary_written = 0;
  s_log.last_write_ms = 0;
  np_diag_clear_latches();
}

// ---- [SECTION] Pad log and trace ----------------------------------------------------

namespace {

// The last buttons seen at one point of the input path. The have flag separates no sample yet from
// a real sample with nothing held, since both read 0xFFFF.
struct Latch {
  uint16_t buttons = 0xFFFF;
  int have = 0;
};

// One latch for each place a pad sample passes, so that each place reports its own edges. port and
// invent are kept per seat; staged, live, device and tip follow the local player.
struct TraceLatches {
  Latch port[2], invent[2];
  Latch staged, live, device, tip;
  // Tick of the last Start release on the local side, valid only while release_armed is set.
  uint32_t release_tick = 0;
  int release_armed = 0;
  // -1 means no Start press was staged yet. The signed 64-bit type leaves room for that beside
  // every 32-bit tick.
  int64_t staged_start_tick = -1;
  uint32_t write_sim[2] = {0, 0};
  uint16_t write_buttons[2] = {0xFFFF, 0xFFFF};
  uint32_t apply_n[2] = {0, 0};
  int64_t port_start_tick[2] = {-1, -1};
  // Shared tail of the trace lines. It is only as fresh as the last np_pad_trace_ctx call, so that
  // call must come before printing it.
  char ctx[96] = "";
};
TraceLatches s_tr;

bool pad_trace() { return exactly_one(kPadTrace); }

int committed_d() { return g_np.session ? (int)np_rnet().committed_delay(g_np.session) : g_np.delay; }

// The latch's old buttons (0xFFFF before the first) and whether new ones differ.
bool latch_change(Latch& l, uint16_t buttons, uint16_t* old_out) {
  *old_out = l.have ? l.buttons : 0xFFFF;
  // The first sample always counts as changed, even 0xFFFF against the assumed 0xFFFF.
  // np_pad_log_edge drops such equal pairs.
  const bool changed = !l.have || l.buttons != buttons;
  l.buttons = buttons;
  l.have = 1;
  return changed;
}

// Sources on the capture side. "sio" and "invent" are left out, so applied and predicted edges do
// not arm or trigger the pulse and multipress verdicts. The names must match the texts the callers
// pass.
bool local_source(const char* source) {
  return !std::strcmp(source, "local") || !std::strcmp(source, "stage") || !std::strcmp(source, "dev");
}

// Tests the switch first, so the tip-hold and resimulation queries in the argument list are not
// made when the bisect is off.
void start_bisect_here(const char* path, uint32_t sim, int sdl, int cap, int deb, int sio) {
  if (!psx_start_bisect_enabled()) return;
  psx_start_bisect_log(path, sim, sdl, cap, deb, sio, 1, psx_netplay_rb_tip_holding(), psx_netplay_is_resimulating());
}

}  // namespace

void np_diag_clear_latches() { s_tr = TraceLatches{}; }

void np_diag_snap_load_continuity(int seat, uint16_t sdl, uint16_t sample, uint16_t sio, uint16_t merged) {
  if (seat < 0 || seat > 1) return;
  Latch& port = s_tr.port[seat];
  // Must be read before the latches are overwritten below, so that the line shows what the port
  // held before the load.
  const uint16_t seed = port.have ? port.buttons : 0xFFFF;
  if (np_pad_diag_enabled())
    std::fprintf(stderr,
                 "tarvel: rb snap-load pad continuity slot=%d sdl=%04x sample=%04x seed=%04x sio=%04x merged=%04x\n", seat,
                 sdl, sample, seed, sio, merged);
  // With the latches set to the sample, a button held across the load is no new press: if Start
  // was held and the next write is again fff7, no edge is logged. The device, tip and invent
  // latches keep their values.
  for (Latch* l : {&port, &s_tr.staged, &s_tr.live}) *l = Latch{sample, 1};
}

// The episode query is made only with rollback on; otherwise the episode prints as 0.
void np_pad_trace_ctx() {
  std::snprintf(s_tr.ctx, sizeof s_tr.ctx, "tip_hold=%d resim=%d episode=%d D=%d", psx_netplay_rb_tip_holding(),
                psx_netplay_is_resimulating(), g_np.rollback ? np_rb_episode_open() : 0, committed_d());
}

void np_pad_trace_start_down(const char* source, uint32_t sim) {
  if (s_tr.release_armed) {
    // Unsigned difference. After a release at tick 100, a press at 102 is a pulse, one at 130 a
    // multipress, and one at 161 gets no verdict. A press at an earlier tick than the release
    // wraps to a huge gap and gets none either.
    const uint32_t gap = sim - s_tr.release_tick;
    if (gap <= 2)
      std::fprintf(stderr, "tarvel: rb pad-trace VERDICT pulse src=%s sim=%u gap_after_up=%u (bounce/debounce hole \xE2\x89\xA4" "2) %s\n",
                   source, sim, gap, s_tr.ctx);
    else if (gap <= 60)
      std::fprintf(stderr,
                   "tarvel: rb pad-trace VERDICT multipress src=%s sim=%u gap_after_up=%u (capture saw multiple Start "
                   "periods) %s\n",
                   source, sim, gap, s_tr.ctx);
  }
  // One release leads to at most one verdict. When the device edge has used it up, the staging
  // edge of the same press does not report it again.
  s_tr.release_armed = 0;
  // The driver's staging logs as "local", the host's as "stage".
  if (!std::strcmp(source, "stage") || !std::strcmp(source, "local")) s_tr.staged_start_tick = sim;
}

void np_pad_trace_start_up(uint32_t sim) {
  s_tr.release_tick = sim;
  s_tr.release_armed = 1;
}

void np_pad_log_edge(const char* source, int seat, uint32_t sim, uint16_t old_buttons, uint16_t new_buttons) {
  if (!np_pad_diag_enabled() || old_buttons == new_buttons) return;
  // Pressing clears a bit, so bits that went from 1 to 0 are presses. For ffff to fff7, press is
  // 0008 and release is 0000.
  const uint16_t press = old_buttons & (uint16_t)~new_buttons;
  const uint16_t release = new_buttons & (uint16_t)~old_buttons;
  std::fprintf(stderr, "tarvel: rb pad-edge %s slot=%d sim=%u buttons=%04x\xE2\x86\x92%04x press=%04x release=%04x%s%s\n",
               source, seat, sim, old_buttons, new_buttons, press, release, start_down_mark(old_buttons, new_buttons),
               start_up_mark(old_buttons, new_buttons));
  // The edge line above appears with either pad switch, but the verdicts need the trace, the local
  // seat and a capture-side source.
  if (!pad_trace() || seat != g_np.local_slot || !local_source(source)) return;
  if (*start_down_mark(old_buttons, new_buttons)) {
    // Refreshes the context first, because np_pad_trace_start_down prints it without building it.
    np_pad_trace_ctx();
    np_pad_trace_start_down(source, sim);
  } else if (*start_up_mark(old_buttons, new_buttons)) {
    np_pad_trace_start_up(sim);
  }
}

void psx_netplay_pad_trace_dev(int card, int fallback, int sdl_start, uint16_t buttons) {
  if (!g_np.active || !g_np.session || !np_rnet().is_running(g_np.session)) return;
  uint16_t old = 0;
  // The latch is updated before the switch is tested, so it follows the device whether or not the
  // trace is on.
  if (!latch_change(s_tr.device, buttons, &old) || !pad_trace()) return;
  const uint32_t sim = sim_now();
  np_pad_trace_ctx();
  std::fprintf(stderr,
               "tarvel: rb pad-trace dev sim=%u ms=%u card=%d fallback=%d sdl_start=%d start_bit=%d "
               "buttons=%04x\xE2\x86\x92%04x%s%s %s\n",
               sim, (unsigned)now_ms(), card, fallback, sdl_start, start_pressed(buttons) ? 1 : 0, old, buttons,
               start_down_mark(old, buttons), start_up_mark(old, buttons), s_tr.ctx);
  np_pad_log_edge("dev", g_np.local_slot, sim, old, buttons);
}

void np_diag_pad_staged(uint32_t tick, const PsxNetPad* pad) {
  if (!pad) return;
  const uint16_t b = pad->buttons;
  uint16_t old = 0;
  if (latch_change(s_tr.staged, b, &old)) {
    if (pad_trace()) {
      np_pad_trace_ctx();
      std::fprintf(stderr, "tarvel: rb pad-trace stage sim=%u buttons=%04x\xE2\x86\x92%04x latch=new%s%s %s\n", tick, old, b,
                   start_down_mark(old, b), start_up_mark(old, b), s_tr.ctx);
    }
    // Outside the trace test, so the edge is also logged when only the pad log is on.
    np_pad_log_edge("local", g_np.local_slot, tick, old, b);
  }
  const int s = start_pressed(b) ? 1 : 0;
  // Sent for every staged sample, changed or not, because the bisect compares whole streams and
  // not just edges.
  start_bisect_here("stage", tick, -1, s, -1, -1);
}

void np_diag_pad_live_only(uint32_t sim, uint16_t buttons) {
  uint16_t old = 0;
  // The line compares the late sample with what was staged for the tick, not with the previous
  // late sample; the live latch only keeps the same late value from being printed repeatedly.
  const uint16_t staged = s_tr.staged.have ? s_tr.staged.buttons : 0xFFFF;
  const bool changed = latch_change(s_tr.live, buttons, &old);
  if (!pad_trace() || !changed || buttons == staged) return;
  np_pad_trace_ctx();
  std::fprintf(stderr, "tarvel: rb pad-trace live-only sim=%u (latched) buttons=%04x\xE2\x86\x92%04x%s%s %s\n", sim, staged,
               buttons, start_down_mark(staged, buttons), start_up_mark(staged, buttons), s_tr.ctx);
}

void np_diag_tip_produced(uint32_t sim, uint32_t wire, uint16_t buttons) {
  uint16_t old = 0;
  if (latch_change(s_tr.tip, buttons, &old) && pad_trace()) {
    np_pad_trace_ctx();
    std::fprintf(stderr,
                 "tarvel: rb pad-trace tip-produce sim=%u wire=%u buttons=%04x\xE2\x86\x92%04x%s%s path=replay/finish %s\n",
                 sim, wire, old, buttons, start_down_mark(old, buttons), start_up_mark(old, buttons), s_tr.ctx);
    // Start goes down in the produced tip although the last staged sample did not have it, so the
    // press did not come through staging.
    if (start_down_mark(old, buttons)[0] && !(s_tr.staged.have && start_pressed(s_tr.staged.buttons)))
      std::fprintf(stderr,
                   "tarvel: rb pad-trace VERDICT tip_without_stage sim=%u (produce Start\xE2\x86\x93 with no staged Start "
                   "\xE2\x80\x94 \xC2\xA7" "58-class bypass) %s\n",
                   sim, s_tr.ctx);
  }
  start_bisect_here("tip", sim, -1, start_pressed(buttons) ? 1 : 0, -1, -1);
}

void np_diag_pad_applied(int seat, const PsxNetPad* pad) {
  if (!pad || seat < 0 || seat > 1) return;
  const uint16_t b = pad->buttons;
  const uint32_t sim = sim_now();
  uint16_t old = 0;
  // Taken before latch_change sets the flag. The first write to a seat has no real predecessor, so
  // it is not logged as an edge.
  const bool first = !s_tr.port[seat].have;
  const bool changed = latch_change(s_tr.port[seat], b, &old);
  if (changed && !first) np_pad_log_edge("sio", seat, sim, old, b);
  // Writes of the same tick and buttons are counted (up to 255).
  const bool repeat = s_tr.apply_n[seat] && s_tr.write_sim[seat] == sim && s_tr.write_buttons[seat] == b;
  // The count starts at 0, so the initial values cannot pass for an earlier write. Three writes of
  // fff7 at tick 50 give 1, 2 and 3; a new tick or other buttons start again at 1.
  s_tr.apply_n[seat] = repeat ? (s_tr.apply_n[seat] < 255 ? s_tr.apply_n[seat] + 1 : 255) : 1;
  s_tr.write_sim[seat] = sim;
  s_tr.write_buttons[seat] = b;
  const bool down = changed && start_down_mark(old, b)[0];
  if (pad_trace() && (changed || repeat)) {
    np_pad_trace_ctx();
    std::fprintf(stderr, "tarvel: rb pad-trace sio sim=%u slot=%d buttons=%04x\xE2\x86\x92%04x apply_n=%u%s%s %s\n", sim,
                 seat, old, b, s_tr.apply_n[seat], start_down_mark(old, b), start_up_mark(old, b), s_tr.ctx);
    // port_start_tick still holds the value from an earlier write, as it is updated further down.
    // A match means that Start went down in this same tick and is now being written again.
    if (repeat && start_pressed(b) && s_tr.port_start_tick[seat] == (int64_t)sim)
      std::fprintf(stderr,
                   "tarvel: rb pad-trace VERDICT dup_sio slot=%d sim=%u apply_n=%u (same sim Start\xE2\x86\x93 "
                   "re-applied \xE2\x80\x94 \xC2\xA7" "63 class) %s\n",
                   seat, sim, s_tr.apply_n[seat], s_tr.ctx);
    if (down && seat == g_np.local_slot && s_tr.staged_start_tick >= 0) {
      const uint32_t delta = sim - (uint32_t)s_tr.staged_start_tick;
      const int d = committed_d();
      // A press staged at tick 100 with a delay of 3 is expected at the port at 103, so a
      // difference of 0 or exactly the delay is one press seen twice. The wider signed type keeps
      // a wrapped difference from matching the delay.
      if (delta == 0 || (int64_t)delta == d)
        std::fprintf(stderr,
                     "tarvel: rb pad-trace VERDICT sample_vs_apply stage_sim=%u sio_sim=%u delta=%u D=%d (real-delay "
                     "pair \xE2\x80\x94 not a double press) %s\n",
                     (uint32_t)s_tr.staged_start_tick, sim, delta, d, s_tr.ctx);
    }
  }
  if (down) s_tr.port_start_tick[seat] = sim;
  if (psx_start_consumer_enabled()) psx_start_consumer_note(seat, sim, b);
  if (seat == g_np.local_slot) start_bisect_here("sio", sim, -1, -1, -1, start_pressed(b) ? 1 : 0);
}

void np_diag_predicted(int seat, uint32_t tick, const RbeInputFrame* frame) {
  if (!frame || seat < 0 || seat > 1) return;
  uint16_t old = 0;
  const bool first = !s_tr.invent[seat].have;
  // The first prediction of a seat has no earlier one to compare with, so it is compared with what
  // the port last held.
  const uint16_t prior = s_tr.port[seat].have ? s_tr.port[seat].buttons : 0xFFFF;
  latch_change(s_tr.invent[seat], frame->buttons, &old);
  if (first) old = prior;
  if (old != frame->buttons) np_pad_log_edge("invent", seat, tick, old, frame->buttons);
}

// ---- [SECTION] Start bisect and start consumer --------------------------------------

namespace {

uint32_t s_bisect_n = 0;
uint64_t s_consumer_frames = 0;
uint32_t s_consumer_n = 0;
// The last noted Start state of a seat and its tick, used to drop repeats.
struct ConsumerSeat {
  int have = 0;
  int start = 0;
  uint64_t sim = 0;
};
ConsumerSeat s_consumer[2];

// Negative means that the value was not sampled at this point of the path.
const char* flag_text(int v) { return v < 0 ? "na" : v ? "1" : "0"; }
const char* mode_text() { return g_np.active && g_np.session ? "online" : "offline"; }

}  // namespace

// The switch is tested here as well, for callers other than start_bisect_here. The number n rises
// only with printed lines, so it has no gaps.
void psx_start_bisect_log(const char* path, uint32_t sim, int sdl, int cap, int deb, int sio, int latch, int tip_hold,
                          int resim) {
  if (!psx_start_bisect_enabled()) return;
  std::fprintf(stderr,
               "tarvel: start-bisect n=%u mode=%s path=%s wall_ms=%u sim=%u sdl=%s cap=%s deb=%s sio=%s latch=%d "
               "tip_hold=%d resim=%d\n",
               ++s_bisect_n, mode_text(), path && path[0] ? path : "?", (unsigned)now_ms(), sim, flag_text(sdl),
               flag_text(cap), flag_text(deb), flag_text(sio), latch, tip_hold, resim);
}

uint64_t psx_start_consumer_offline_frame() { return psx_start_consumer_enabled() ? ++s_consumer_frames : 0; }

void psx_start_consumer_note(int seat, uint64_t sim, uint16_t buttons) {
  if (!psx_start_consumer_enabled() || seat < 0 || seat > 1) return;
  ConsumerSeat& c = s_consumer[seat];
  const int start = start_pressed(buttons) ? 1 : 0;
  // The first note of a seat is never an edge, even with Start held, and prints "-".
  const bool edge = c.have && c.start != start;
  // Prints one line per tick and seat. A second note for the same tick passes only if Start has
  // changed in between.
  if (c.have && c.sim == sim && !edge) return;
  const char* mark = !edge ? "-" : start ? "\xE2\x86\x93" : "\xE2\x86\x91";
  c = ConsumerSeat{1, start, sim};
  std::fprintf(stderr,
               "tarvel: start-consumer n=%u mode=%s sim=%u slot=%d start=%d edge=%s buttons=%04x wall_ms=%u resim=%d\n",
               ++s_consumer_n, mode_text(), (uint32_t)sim, seat, start, mark, buttons, (unsigned)now_ms(),
               psx_netplay_is_resimulating());
}

// ---- [SECTION] CD bisect ---------------------------------------------------------------

namespace {

// The window lo to hi includes both ends, while arm_end is the first tick after the armed span. An
// arm_end of 0 means not armed, since no tick is below it.
struct CdBisect {
  int resolved = 0;
  int on = 0;
  uint32_t lo = 150, hi = 250;
  uint32_t span = 48;
  uint32_t arm_end = 0;
  int have_last = 0;
  uint32_t last_tick = 0;
};
CdBisect s_cd;

// Whole decimal digits of [begin, end) into *out (false: none or not digits).
bool decimal(const char* begin, const char* end, uint32_t* out) {
  if (begin >= end) return false;
  uint64_t v = 0;
  for (const char* c = begin; c < end; c++) {
    if (*c < '0' || *c > '9') return false;
    v = v * 10 + (uint64_t)(*c - '0');
    // Checked after each digit, so v stays small enough that the next multiplication cannot
    // overflow 64 bits, however long the text is.
    if (v > 0xFFFFFFFFull) return false;
  }
  *out = (uint32_t)v;
  return true;
}

CdBisect& cd() {
  if (s_cd.resolved) return s_cd;
  s_cd.resolved = 1;
  const char* v = np_env("PSX_RB_CD_BISECT");
  s_cd.on = v && v[0] && v[0] != '0';
  if (!s_cd.on) return s_cd;
  // The search starts at the second character, so there is at least one character before the dash.
  // "300-420" selects those ticks; a value without a dash, such as "1", or a reversed range keeps
  // the default of 150 to 250.
  const char* dash = v[0] ? std::strchr(v + 1, '-') : nullptr;
  uint32_t lo = 0, hi = 0;
  if (dash && decimal(v, dash, &lo) && decimal(dash + 1, dash + std::strlen(dash), &hi) && hi >= lo)
    s_cd.lo = lo, s_cd.hi = hi;
  uint32_t span = 0;
  const char* a = np_env("PSX_RB_CD_BISECT_ARM");
  // A span outside 1 to 4095 or with other characters is ignored, and the default of 48 stays.
  if (a && decimal(a, a + std::strlen(a), &span) && span >= 1 && span <= 4095) s_cd.span = span;
  std::fprintf(stderr,
               "tarvel: rb CD bisect ON sim=%u..%u +arm=%u after media flush_resume (per-tick crumbs + cd-cmd "
               "ISSUE/QUEUE/DONE; diff peer lines by cyc, ignore resim=1)\n",
               s_cd.lo, s_cd.hi, s_cd.span);
  return s_cd;
}

// The armed part has only an upper end, so ticks before the arm, run again after a rollback, are
// traced as well.
bool cd_in_range(const CdBisect& b, uint32_t sim) { return (sim >= b.lo && sim <= b.hi) || sim < b.arm_end; }

}  // namespace

void np_cd_bisect_arm(uint32_t sim, uint32_t span) {
  CdBisect& b = cd();
  if (!b.on) return;
  uint32_t n = span ? span : b.span ? b.span : 48;
  // Stops at the largest tick instead of wrapping to a small end. Arming at 1000 with 48 gives
  // 1048, printed as 1000..1047. Arming again replaces the old end.
  b.arm_end = sim > 0xFFFFFFFFu - n ? 0xFFFFFFFFu : sim + n;
  std::fprintf(stderr, "tarvel: rb CD bisect arm sim=%u..%u (media flush_resume)\n", sim, b.arm_end - 1);
}

void psx_netplay_cd_bisect_arm(uint32_t sim) { np_cd_bisect_arm(sim, 0); }

int psx_netplay_cd_bisect_active() {
  const CdBisect& b = cd();
  return b.on && cd_in_range(b, sim_now()) ? 1 : 0;
}

void np_cd_bisect_tick() {
  CdBisect& b = cd();
  if (!b.on || !g_np.cpu) return;
  const uint32_t sim = sim_now();
  // One line per tick, even if this is called several times in it. Only the last tick is
  // remembered, so a tick run again after others prints again.
  if (!cd_in_range(b, sim) || (b.have_last && b.last_tick == sim)) return;
  b.have_last = 1;
  b.last_tick = sim;
  CdromDebugSnapshot d{};
  cdrom_debug_snapshot(&d);
  MdecDebugState m{};
  mdec_debug_get_state(&m);
  NetplayCoreDigestParts parts{};
  netplay_core_digest_parts(g_np.cpu, &parts);
  // A negative age is printed as 0 below.
  const int64_t age = mdec_color_age_cycles();
  std::fprintf(stderr,
               "tarvel: rb cd-bisect sim=%u cyc=%llu csv=%u pc=%08x i_stat=%08x clk=%08x cd=%08x rd=%d reading=%d "
               "present_d=%d pend=%d/%d pend_cmd=%02x div=%d lba=%d rMSF=%02d:%02d:%02d mode=%02x irq_f=%02x irq_e=%02x "
               "sec_av=%d sec_pos=%d mdec_age=%llu mdec_busy=%u in=%u out=%u/%u depth24=%d xa=%d fmv_pend=%d\n",
               sim, (unsigned long long)psx_get_cycle_count(), interrupts_get_cycles_since_vblank(), g_np.cpu->pc,
               d.i_stat, parts.clocks, netplay_cdrom_digest(), d.read_delay, d.reading, d.irq_present_in,
               d.pending_active, d.pending_due_in, d.pending_cmd, d.disc_speed_divisor, d.last_sector_lba, d.read_min,
               d.read_sec, d.read_sect, d.mode_reg, d.irq_flag, d.irq_enable, d.slot_has_unread, d.slot_pos,
               (unsigned long long)(age < 0 ? 0 : age), (unsigned)m.busy, m.dma_in_words, m.out_pos, m.out_size,
               gpu_display_is_depth24(), cdrom_xa_stream_active(), 0);
}

// ---- Tests ------------------------------------------------------------------------------

void np_diag_forget_env() {
  // Back to -1, so the next use reads the environment again and repeats the announcement. An open
  // log file, the record and the trace latches are not touched.
  for (int& s : s_switch) s = -1;
  s_diag_on = s_delay_sync = -1;
  s_log.interval_ms = 0;
  // Makes the next open create the folders again, for a test that has moved to another place or
  // removed them.
  s_log.folders_made = 0;
  s_cd = CdBisect{};
  s_consumer_frames = 0;
  s_consumer_n = s_bisect_n = 0;
  for (ConsumerSeat& c : s_consumer) c = ConsumerSeat{};
}

// Applies at once to the log's interval test and to the times in the lines.
void np_diag_set_clock(uint64_t (*now)()) { s_clock = now; }

}  // namespace vor_netplay
