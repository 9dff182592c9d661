// Netplay diagnostics: the session log (saves/netplay/net_diag.jsonl), the
// pad log and pad trace that follow the Start button through the input
// path, the start-bisect and start-consumer lines, and the CD bisect. All
// of it only observes, on the emulation thread. Switches are read once,
// at first use, through the driver's environment seam.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vor_netplay {

// ---- Session log ------------------------------------------------------------------
// Copies the architecture text ("off" before the first start); max players
// is 2 once a session was configured, else 0. Returns the configured flag.
int psx_netplay_diag_snapshot(char* text, size_t size, int* max_players, int* player_count);
// The NAT class of an ICE path text ("lan" on LAN).
const char* np_diag_ice_nat(const char* path);
// JSON string body of in: quote and backslash escaped, control characters
// dropped, cut (never inside an escape) at limit characters.
void np_diag_json_escape(char* out, size_t out_size, const char* in, size_t limit);

// ---- Switches -----------------------------------------------------------------------
bool np_delay_sync_diag_enabled();
bool np_pad_diag_enabled();  // pad log or pad trace
int psx_start_bisect_enabled();
int psx_start_bisect_no_gc_update_in_admit();
int psx_start_bisect_no_tiphold_capture();
int psx_start_bisect_no_catchup();
int psx_start_bisect_no_replay_produce();
int psx_start_bisect_spin_log();
int psx_start_consumer_enabled();

// ---- Pad log and trace --------------------------------------------------------------
void np_pad_log_edge(const char* source, int seat, uint32_t sim, uint16_t old_buttons, uint16_t new_buttons);
void np_pad_trace_ctx();
void np_pad_trace_start_down(const char* source, uint32_t sim);
void np_pad_trace_start_up(uint32_t sim);
// The host's device sample (card, fallback flag, SDL Start, buttons).
void psx_netplay_pad_trace_dev(int card, int fallback, int sdl_start, uint16_t buttons);
// A sample that arrived after its tick was latched.
void np_diag_pad_live_only(uint32_t sim, uint16_t buttons);
// The local tip produced for sim from the wire tick's sample.
void np_diag_tip_produced(uint32_t sim, uint32_t wire, uint16_t buttons);
// After a rollback snapshot load: the continuity line of the local seat
// (device buttons, the sample merged in, the restored port, the merge) and
// the trace latches reseeded from the sample.
void np_diag_snap_load_continuity(int seat, uint16_t sdl, uint16_t sample, uint16_t sio, uint16_t merged);

// ---- Start bisect and start consumer ------------------------------------------------
// Negative flags print "na".
void psx_start_bisect_log(const char* path, uint32_t sim, int sdl, int cap, int deb, int sio, int latch, int tip_hold,
                          int resim);
// 1, 2, 3 ... per call while the start consumer is on; 0 when off.
uint64_t psx_start_consumer_offline_frame();
void psx_start_consumer_note(int seat, uint64_t sim, uint16_t buttons);

// ---- CD bisect ------------------------------------------------------------------------
// Arms the trace from sim for span ticks (0: the configured span).
void np_cd_bisect_arm(uint32_t sim, uint32_t span);
int psx_netplay_cd_bisect_active();

// ---- Tests ----------------------------------------------------------------------------
// Forgets every cached switch, the made log folders and the CD bisect's
// window and arm.
void np_diag_forget_env();
// The millisecond clock of the session log and the lines (null: monotonic).
void np_diag_set_clock(uint64_t (*now_ms)());
// Clears the trace latches (shutdown and cold reset).
void np_diag_clear_latches();

}  // namespace vor_netplay
