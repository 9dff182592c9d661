// Debug commands that show the SPU (its global and per-voice state, sound
// RAM, the voice-event ring), the audio trace (taps, events, the WAV dump of
// a tap) and the host's audio output. This family answers its errors under
// the key "err".
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "psx-runtime/devices/spu.h"
#include "psx-runtime/diagnostics/diag_cmd.h"
#include "psx-runtime/diagnostics/diag_internal.h"

namespace {

// A value written as a quoted hex text of the given format.
void hex_member(DebugReply& r, const char* name, const char* format, uint32_t value) {
  // The width in a format is a minimum, so a larger value prints more digits and is not cut. The
  // longest text is 0xFFFFFFFF, 11 bytes with its terminator, which fits in 16.
  char text[16];
  std::snprintf(text, sizeof text, format, value);
  r.text(name, text);
}

const char* spu_event_kind(uint8_t kind) {
  static const char* const kNames[] = {"?", "KEYON", "KEYOFF", "END_STOP", "END_LOOP", "IRQ"};
  // Kind 0 and kinds past the table both give "?". The bound 5 is the last index of kNames, so a
  // new name needs the bound raised with it.
  return kind <= 5 ? kNames[kind] : "?";
}

const char* audio_event_kind(uint16_t kind) {
  static const char* const kNames[] = {"?",   "REG",    "RENDER", "SKIP",    "UNDERRUN", "MUTE",
                                       "UNMUTE", "CD_PUSH", "DMA", "XA_ZERO", "SINK_DROP"};
  // The bound 10 is the last index of the eleven names. It has to move with the table, or a new
  // kind is answered as "?".
  return kind <= 10 ? kNames[kind] : "?";
}

}  // namespace

void handle_spu_status(int id, const char*) {
  // Both structs start zeroed, so a field the SPU calls leave alone is reported as 0 and not as
  // stack content.
  SpuDebugInfo info{};
  SpuGlobalState g{};
  spu_debug_info(&info);
  spu_get_global_state(&g);
  DebugReply r(id);
  hex_member(r, "ctrl", "0x%04X", info.control);
  hex_member(r, "active_mask", "0x%06X", info.active_mask);
  r.i64("main_l", info.main_vol_half_l);
  r.i64("main_r", info.main_vol_half_r);
  r.i64("cd_l", info.cd_vol_l);
  r.i64("cd_r", info.cd_vol_r);
  r.u64("key_on_count", info.key_on_count);
  r.u64("render_frames", info.render_frames);
  r.u64("nonzero_frames", info.nonzero_frames);
  r.u64("last_peak", info.last_peak);
  r.u64("peak", info.peak);
  r.u64("cd_frames", info.cd_queued);
  r.u64("cd_push_frames", info.cd_pushed);
  r.u64("cd_overflow_frames", info.cd_overflowed);
  r.u64("cd_underflow_frames", info.cd_underflowed);
  // pmod_noise packs two masks in 64 bits, pmon in the low word and non in the high one.
  // 0x0000000300000010 is shown as pmon 0x000010 and non 0x000003.
  hex_member(r, "pmon", "0x%06X", (uint32_t)g.pmod_noise);
  hex_member(r, "non", "0x%06X", (uint32_t)(g.pmod_noise >> 32));
  hex_member(r, "eon", "0x%06X", g.reverb_on);
  hex_member(r, "endx", "0x%06X", g.endx);
  r.u64("irq_flag", g.irq_flag);
  hex_member(r, "irq_addr", "0x%05X", g.irq_address);
  r.u64("reverb_on", g.reverb_master);
  hex_member(r, "reverb_mbase", "0x%05X", g.reverb_base);
  hex_member(r, "reverb_cur", "0x%05X", g.reverb_current);
  hex_member(r, "capture_pos", "0x%03X", g.capture_pos);
  hex_member(r, "noise_lfsr", "0x%04X", g.noise_level);
  hex_member(r, "sweep_l_mask", "0x%06X", g.sweep_mask_l);
  hex_member(r, "sweep_r_mask", "0x%06X", g.sweep_mask_r);
  // The sweep modes are folded into a flag: 1 when a bit of main_sweep_modes is set, otherwise 0.
  r.u64("sweep_main", g.main_sweep_modes != 0 ? 1 : 0);
  r.send();
}

void handle_spu_voices(int id, const char*) {
  SpuGlobalState g{};
  spu_get_global_state(&g);
  // A voice takes about 300 characters, so the 24 voices need roughly 7200 of these 16384 bytes.
  // Longer voice items need this size checked again.
  DebugReply r(id, 16384);
  if (r.failed()) return send_error(id, "alloc");
  hex_member(r, "ctrl", "0x%04X", g.control);
  hex_member(r, "main_l", "0x%04X", g.main_vol_l);
  hex_member(r, "main_r", "0x%04X", g.main_vol_r);
  hex_member(r, "kon", "0x%06X", g.kon_latch);
  hex_member(r, "koff", "0x%06X", g.koff_latch);
  hex_member(r, "pmon", "0x%06X", (uint32_t)g.pmod_noise);
  hex_member(r, "non", "0x%06X", (uint32_t)(g.pmod_noise >> 32));
  hex_member(r, "eon", "0x%06X", g.reverb_on);
  hex_member(r, "endx", "0x%06X", g.endx);
  hex_member(r, "active_mask", "0x%06X", g.active_mask);
  r.open_list("voices");
  for (int v = 0; v < 24; v++) {
    SpuVoiceState s{};
    spu_get_voice_state(v, &s);
    // start and repeat are held in units of 8 bytes and are scaled to byte addresses, so a start
    // of 0x0200 is shown as 0x01000. current_addr and repeat_addr are printed unscaled. The
    // envelope word is split into its low and high halves.
    r.item("{\"v\":%d,\"active\":%d,\"vol_l\":\"0x%04X\",\"vol_r\":\"0x%04X\",\"pitch\":\"0x%04X\",\"start\":\"0x%05X\","
           "\"loop\":\"0x%05X\",\"adsr_lo\":\"0x%04X\",\"adsr_hi\":\"0x%04X\",\"cur_addr\":\"0x%05X\","
           "\"repeat_addr\":\"0x%05X\",\"flags\":\"0x%02X\",\"sample_idx\":%u,\"phase\":\"0x%04X\",\"env\":\"0x%04X\","
           "\"env_phase\":%u,\"vol_cur_l\":%d,\"vol_cur_r\":%d}",
           v, s.active, s.vol_l, s.vol_r, s.pitch, (uint32_t)s.start * 8, (uint32_t)s.repeat * 8, s.adsr & 0xFFFF,
           s.adsr >> 16, s.current_addr, s.repeat_addr, s.block_flags, s.sample_index, s.pitch_counter_low,
           s.env_level, s.env_phase, s.vol_effect_l, s.vol_effect_r);
  }
  // The voices list is still open here. A member added after it needs r.close() first, as
  // handle_audio_stats does after its taps.
  r.send();
}

void handle_spu_ram(int id, const char* req) {
  const int64_t addr = debug_field_int(req, "addr", 0);
  const uint32_t len = (uint32_t)debug_field_count(req, "len", 16, 4096);
  // Its size must match the 4096 limit given for "len", because len goes to spu_ram_peek with no
  // further bound here.
  uint8_t bytes[4096];
  // The range is tested on the 64-bit value, before the cast, since 0x100000000 would otherwise
  // turn into address 0. An address outside 0 to 0x7FFFF is no error: the reply has "len" 0 and an
  // empty "hex".
  const uint32_t copied = addr >= 0 && addr <= 0x7FFFF ? spu_ram_peek((uint32_t)addr, bytes, len) : 0;
  // Two hex digits for each of up to 4096 bytes, and 256 bytes for the other members.
  DebugReply r(id, 2 * 4096 + 256);
  if (r.failed()) return send_error(id, "alloc");
  hex_member(r, "addr", "0x%05X", (uint32_t)addr);
  r.u64("len", copied);
  // The member is built by hand around the digits, so the leading comma and both quotes have to be
  // written here.
  r.raw(",\"hex\":\"");
  for (uint32_t i = 0; i < copied; i++) r.raw("%02X", bytes[i]);
  r.raw("\"");
  r.send();
}

void handle_spu_events(int id, const char* req) {
  const uint32_t count = (uint32_t)debug_field_count(req, "count", 256, 4096);
  std::vector<SpuEventRecord> events;
  // The buffer grows with the requested count, so a failed allocation is answered as an error and
  // does not leave the handler as an exception.
  try {
    events.resize(count);
  } catch (...) {
    return send_error(id, "alloc");
  }
  const uint32_t listed = spu_event_get(events.data(), count);
  // Sized by the records returned, not by the count asked for: 10 records reserve 2816 bytes even
  // when 4096 were requested.
  DebugReply r(id, (size_t)listed * 256 + 256);
  if (r.failed()) return send_error(id, "alloc");
  r.u64("total", spu_event_total());
  r.u64("count", listed);
  r.open_list("events");
  for (uint32_t i = 0; i < listed; i++) {
    const SpuEventRecord& e = events[i];
    // envelope and volume each pack two 16-bit values. The low half is adsr_lo or vol_l, the high
    // half adsr_hi or vol_r.
    r.item("{\"seq\":%llu,\"frame\":%u,\"kind\":\"%s\",\"v\":%u,\"pitch\":\"0x%04X\",\"addr\":\"0x%05X\","
           "\"adsr_lo\":\"0x%04X\",\"adsr_hi\":\"0x%04X\",\"vol_l\":\"0x%04X\",\"vol_r\":\"0x%04X\"}",
           (unsigned long long)e.seq, e.frame, spu_event_kind(e.kind), e.voice, e.pitch, e.address,
           e.envelope & 0xFFFF, e.envelope >> 16, e.volume & 0xFFFF, e.volume >> 16);
  }
  r.send();
}

void handle_spu_events_reset(int id, const char*) {
  spu_event_reset();
  send_ok(id);
  // An empty line follows the acknowledgement, which the listing command above does not send. A
  // client reading line by line has to consume it.
  debug_server_send_line("");
}

void handle_audio_stats(int id, const char*) {
  AudioTraceStats st{};
  audio_trace_get_stats(&st);
  DebugReply r(id);
  // The position is the tap number, used below for the tap arrays of the stats and for
  // audio_trace_tap_rate, so the order matters.
  static const char* const kTaps[3] = {"spu_out", "cd_in", "host"};
  r.open_list("taps");
  for (uint32_t t = 0; t < 3; t++) {
    r.item("{\"name\":\"%s\",\"frames\":%llu,\"nonzero\":%llu,\"audible\":%llu,\"peak\":%d,\"rate\":%u}", kTaps[t],
           (unsigned long long)st.tap_total[t], (unsigned long long)st.tap_nonsilent[t],
           (unsigned long long)st.tap_loud[t], (int)st.tap_peak[t], audio_trace_tap_rate(t));
  }
  // The list must end here, because the counters that follow belong to the reply and not to the
  // taps.
  r.close();
  r.u64("pump_calls", st.pump_calls);
  r.u64("pump_skips", st.pump_skips);
  r.u64("underruns", st.underruns);
  r.u64("queue_hiwater", st.queue_high_water);
  r.u64("queue_lowater", st.queue_low_water);
  r.u64("mutes", st.mute_events);
  r.u64("unmutes", st.unmute_events);
  r.u64("events_total", st.events_total);
  // Zeroed so that the members below have defined values even if the host call fills nothing in.
  // In that case mode reads "bridge-pull" and host_rate 44100, and "active" carries the call's own
  // result.
  DiagAudioOut out{};
  const bool active = diag_host_audio_out(&out);
  r.open_object("out");
  r.boolean("active", active);
  r.text("mode", out.legacy ? "legacy-push" : "bridge-pull");
  r.i64("host_rate", out.host_rate > 0 ? out.host_rate : 44100);
  r.real("fill_ms", out.fill_ms, 1);
  r.real("target_ms", out.target_ms, 1);
  r.u64("underruns", out.underruns);
  r.u64("overflow_drops", out.overflow_drops);
  r.real("correction", out.correction, 5);
  r.close();
  r.send();
}

void handle_audio_wav(int id, const char* req) {
  char name[512];
  if (!json_get_str(req, "path", name, sizeof name)) return send_error(id, "missing path");
  const int64_t tap = debug_field_int(req, "tap", 0);
  // These defaults go to audio_trace_dump_wav as they are when the request gives no start or
  // count.
  int64_t start = -1, count = 0;
  debug_json_get_text_i64(req, "start", &start);
  uint64_t count_text = 0;
  if (debug_json_get_text_u64(req, "count", &count_text)) count = (int64_t)count_text;
  // The file lies in the dump folder; a refused name fails as the dump does.
  char path[1024];
  // Stays -1 when the tap is out of range or the name is refused, so those cases and a negative
  // dump result share one error reply.
  int64_t frames = -1;
  if (tap >= 0 && tap <= 3 && debug_dump_path(name, 0, path, sizeof path) == 0)
    frames = audio_trace_dump_wav((uint32_t)tap, path, start, count);
  // Zero frames is not treated as a failure; it is reported as "frames" 0.
  if (frames < 0) return send_error(id, "dump failed (bad tap/path or empty ring)");
  DebugReply r(id);
  r.i64("tap", tap);
  r.i64("frames", frames);
  r.u64("rate", audio_trace_tap_rate((uint32_t)tap));
  r.u64("tap_total", audio_trace_tap_total((uint32_t)tap));
  r.send();
}

void handle_audio_events(int id, const char* req) {
  const uint32_t count = (uint32_t)debug_field_count(req, "count", 256, 8192);
  std::vector<AudioTraceEvent> events;
  try {
    events.resize(count);
  } catch (...) {
    return send_error(id, "alloc");
  }
  const uint32_t listed = audio_trace_events_get(events.data(), count);
  // Like the voice-event listing, this is sized by the records returned, here with 192 bytes for
  // an entry.
  DebugReply r(id, (size_t)listed * 192 + 256);
  if (r.failed()) return send_error(id, "alloc");
  r.u64("total", audio_trace_events_total());
  r.u64("count", listed);
  r.open_list("events");
  for (uint32_t i = 0; i < listed; i++) {
    const AudioTraceEvent& e = events[i];
    // "smp" is tap0_frames, which places the event on the frame count of tap 0, listed as spu_out
    // in the stats. a is cast to 32 bits for printing, so -1 would show as 0xFFFFFFFF.
    r.item("{\"seq\":%llu,\"smp\":%llu,\"frame\":%u,\"kind\":\"%s\",\"a\":\"0x%X\",\"b\":\"0x%X\"}",
           (unsigned long long)e.seq, (unsigned long long)e.tap0_frames, e.frame, audio_event_kind(e.kind),
           (uint32_t)e.a, e.b);
  }
  r.send();
}
