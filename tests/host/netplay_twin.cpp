// The test twin: the player's libraries and start-up as a second program,
// with seams the shipped player never has, read from the environment:
//   VOR_TWIN_SCRIPT  a file of "tick buttons lx ly rx ry analog" lines, each
//                    held until the next, taken as the local pad by the
//                    barrier's capture in place of the neutral pad;
//   VOR_TWIN_TRACE   a file that gets one line per finished tick: the tick,
//                    both seats' pads as the port got them, the CRC-32 of
//                    main RAM, of VRAM and of the CPU registers with PC zeroed,
//                    then the rollback digests of what the game reads: the
//                    core parts (cpu, clocks, timers, RAM, dirty pages, the
//                    combined core) and the scratchpad every tick, the A/V,
//                    CD-ROM, SPU, MDEC, aux, DMA and SIO digests every 32nd
//                    tick (zeros between) (a tick finished again is written
//                    again);
//   VOR_TWIN_TICKS   after that tick (and once every SAVE and LOAD below
//                    was made): BYE and exit 0;
//   VOR_TWIN_SAVE, VOR_TWIN_LOAD
//                    "slot@tick[,slot@tick...]": at the end of that tick the
//                    host seat asks for a save or a load of the slot, one
//                    after the other, the saves first (a load's resync
//                    restarts the tick count at 0, and the trace then gets a
//                    "# resync" line);
//   VOR_TWIN_EPISODE N: in rollback play seat 0 opens a rollback episode
//                    six ticks back for seat 1 at the end of every Nth live
//                    tick (once per tick; in play, the wire reconcile
//                    opens them);
//   VOR_TWIN_FLIP    "tick:address": at the end of that tick (its first
//                    live pass) one byte of main RAM at the address is
//                    xored with 0xFF on this side only;
//   VOR_TWIN_FLIP_VRAM "tick:offset": the same for one byte of VRAM;
//                    a trace ends with "# agreed N", the tick through
//                    which both sides' frame commits agreed when it ended;
//   VOR_TWIN_REPLAY  a trace to play again offline in one process: the
//                    driver starts its session as usual (the command line
//                    gives the same mode as the trace's run), answered by a
//                    stand-in session that has every input of the trace at
//                    once and opens no socket.
#include <zlib.h>

#include <array>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "host/host_internal.h"
#include "host/host_netplay.h"
#include "platform/platform.h"
#include "psx-runtime/core/memory_internal.h"
#include "psx-runtime/core/psx_runtime.h"
#include "psx-runtime/devices/sio.h"
#include "psx-runtime/gpu/gpu.h"
#include "psx-runtime/netplay/netplay.h"
#include "psx-runtime/netplay/netplay_rollback.h"
#include "rnet/rnet.h"

namespace {

struct ScriptLine {
  uint32_t tick;
  PsxNetPad pad;
};
std::vector<ScriptLine> s_script;
std::FILE* s_trace = nullptr;
long long s_last_tick = -1;

// The host's saves and loads, each made when its tick ends, one after the
// other.
struct Request {
  bool load;
  int slot;
  uint32_t tick;
};
std::vector<Request> s_requests;
size_t s_next_request = 0;
long long s_prev_tick = -1;
uint32_t s_episode_every = 0;
uint32_t s_episode_last = 0;
// The wall time of an episode from its begin to the commit that counts it
// (begin 0: none measured now).
uint64_t s_episode_begin_ms = 0, s_episode_hold_ms = 0;
uint32_t s_episode_begin_tick = 0, s_episode_count_at_begin = 0;

// One byte xored once, at the end of a tick's first live pass.
struct Flip {
  bool armed = false;
  uint32_t tick = 0, address = 0;
};
Flip s_flip_ram, s_flip_vram;

bool parse_flip(const char* text, Flip* out) {
  unsigned tick = 0, address = 0, used = 0;
  if (std::sscanf(text, "%u:%x%n", &tick, &address, &used) != 2 || text[used]) return false;
  *out = Flip{true, tick, address};
  return true;
}

void maybe_flip(Flip& f, uint8_t* base, uint32_t size, const char* what, uint32_t tick) {
  if (!f.armed || f.tick != tick || !base || psx_netplay_is_resimulating()) return;
  f.armed = false;
  uint8_t& b = base[f.address % size];
  const uint8_t old = b;
  b ^= 0xFF;
  std::printf("twin: flip %s at tick %u address %08x %02x->%02x\n", what, tick, f.address, old, b);
}

// The tick through which both sides' frame commits agreed (0: none yet),
// as of the last finished tick; the trace's last line at exit.
uint32_t s_agreed = 0;
void write_agreed() {
  if (!s_trace) return;
  std::fprintf(s_trace, "# agreed %u\n", s_agreed);
  std::fflush(s_trace);
}

bool parse_requests(const char* text, bool load) {
  for (const char* p = text; *p;) {
    int slot = 0;
    unsigned tick = 0, used = 0;
    if (std::sscanf(p, "%d@%u%n", &slot, &tick, &used) != 2) return false;
    s_requests.push_back(Request{load, slot, tick});
    p += used;
    if (*p == ',') p++;
  }
  return true;
}

bool load_script(const char* path) {
  std::FILE* f = std::fopen(path, "r");
  if (!f) return false;
  unsigned tick, buttons, lx, ly, rx, ry, analog;
  while (std::fscanf(f, "%u %x %x %x %x %x %u", &tick, &buttons, &lx, &ly, &rx, &ry, &analog) == 7)
    s_script.push_back(ScriptLine{tick, PsxNetPad{(uint16_t)buttons,
                                                  {(uint8_t)lx, (uint8_t)ly, (uint8_t)rx, (uint8_t)ry},
                                                  (uint8_t)(analog ? 1 : 0), 1}});
  std::fclose(f);
  return true;
}

// The script's pad for the tick the barrier waits for.
void scripted_capture(PsxNetPad* out) {
  *out = PsxNetPad{0xFFFF, {0x80, 0x80, 0x80, 0x80}, 1, 1};
  const uint32_t tick = psx_netplay_sim_tick();
  for (const ScriptLine& l : s_script) {
    if (l.tick > tick) break;
    *out = l.pad;
  }
  psx_netplay_normalize_pad(out);
}

// ---- Replay ---------------------------------------------------------------------
// The trace's pads per tick, both seats, as the ports got them.
std::vector<std::array<PsxNetPad, 2>> s_replay;
int s_trace_seat = -1, s_trace_delay = -1;

bool load_replay(const char* path) {
  std::FILE* f = std::fopen(path, "r");
  if (!f) return false;
  char line[256];
  while (std::fgets(line, sizeof line, f)) {
    if (line[0] == '#') {
      std::sscanf(line, "# seat=%d delay=%d", &s_trace_seat, &s_trace_delay);
      continue;
    }
    unsigned tick, v[12];
    if (std::sscanf(line, "%u %x %x %x %x %x %u %x %x %x %x %x %u", &tick, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5],
                    &v[6], &v[7], &v[8], &v[9], &v[10], &v[11]) != 13)
      continue;
    if (tick >= s_replay.size()) s_replay.resize(tick + 1);
    for (int seat = 0; seat < 2; seat++) {
      const unsigned* p = v + seat * 6;
      s_replay[tick][seat] = PsxNetPad{(uint16_t)p[0], {(uint8_t)p[1], (uint8_t)p[2], (uint8_t)p[3], (uint8_t)p[4]},
                                       (uint8_t)(p[5] ? 1 : 0), 1};
    }
  }
  std::fclose(f);
  return !s_replay.empty();
}

PsxNetPad replay_pad(uint32_t tick, int seat) {
  if (tick < s_replay.size()) return s_replay[tick][seat];
  return PsxNetPad{0xFFFF, {0x80, 0x80, 0x80, 0x80}, 1, 1};
}

RNetInputSample sample_of(uint32_t tick, const PsxNetPad& p) {
  RNetInputSample s{};
  s.tick = tick;
  s.length = 8;
  s.payload[0] = (uint8_t)p.buttons;
  s.payload[1] = (uint8_t)(p.buttons >> 8);
  std::memcpy(s.payload + 2, p.axes, 4);
  s.payload[6] = p.analog;
  s.payload[7] = 1;
  s.valid = 1;
  return s;
}

// The stand-in session: running at once, every tick admitted with the
// trace's inputs (the local seat's through the session's sample of it, as
// in play), the peer's inputs D ticks ahead.
struct StandIn {
  RNetSessionConfig config;
  RNetSessionCallbacks callbacks;
  uint32_t tick = 0;
  std::vector<RNetInputSample> local;  // by tick
  // The recorded peer is this run: its frame commits are ours, echoed.
  std::vector<std::pair<uint32_t, uint32_t>> commits;
};
StandIn* standin(const RNetSession* s) { return reinterpret_cast<StandIn*>(const_cast<RNetSession*>(s)); }

RNetSession* si_create(const RNetSessionConfig* config, const RNetSessionCallbacks* callbacks) {
  if (s_trace_seat >= 0 && (config->local_slot != s_trace_seat || config->input_delay != s_trace_delay)) {
    std::fprintf(stderr, "twin: replay mode seat=%d delay=%d differs from the trace's seat=%d delay=%d\n",
                 config->local_slot, config->input_delay, s_trace_seat, s_trace_delay);
    std::exit(2);
  }
  StandIn* s = new StandIn{*config, *callbacks, 0, {}};
  return reinterpret_cast<RNetSession*>(s);
}
void si_destroy(RNetSession* s) { delete standin(s); }
int si_start_lan(RNetSession*, const char*, const char*) { return 0; }
int si_start_ice(RNetSession*, const RNetIceConfig*) { return 0; }
void si_push_signal(RNetSession*, const RNetSignal*) {}
void si_pump(RNetSession*) {}
int si_wait_recv(RNetSession*, int) { return 0; }
int si_send_bye(RNetSession*) { return 0; }
int si_peer_disconnected(RNetSession*, uint32_t) { return 0; }
void si_touch(RNetSession*) {}
int si_ice_state(const RNetSession*) { return 0; }
int si_running(const RNetSession*) { return 1; }
uint32_t si_sim_tick(const RNetSession* s) { return standin(s)->tick; }
void si_stats(const RNetSession* s, RNetSessionStats* st) {
  *st = RNetSessionStats{};
  const StandIn* si = standin(s);
  st->sim_tick = si->tick;
  st->committed_delay = si->config.input_delay;
  st->local_slot = si->config.local_slot;
  st->player_count = 2;
  st->running = 1;
  st->remote_tip = si->tick + si->config.input_delay;
  st->remote_lead = si->config.input_delay;
}
// The local seat's input of a tick: sampled D ticks before, empty for the
// first D ticks (as the library's delay prefix).
bool local_input(StandIn* s, uint32_t tick, RNetInputSample* out) {
  const uint32_t d = s->config.input_delay;
  if (tick < d) {
    *out = RNetInputSample{};
    out->tick = tick;
    out->valid = 1;
    return true;
  }
  if (tick >= s->local.size() || !s->local[tick].valid) return false;
  *out = s->local[tick];
  return true;
}
void sample_ahead(StandIn* s, uint32_t tick) {
  const uint32_t at = tick + s->config.input_delay;
  if (at < s->local.size() && s->local[at].valid) return;
  if (at >= s->local.size()) s->local.resize(at + 1);
  RNetInputSample smp{};
  s->callbacks.sample_local(tick, &smp, s->callbacks.user);
  smp.tick = at;
  smp.valid = 1;
  s->local[at] = smp;
}
int si_try_admit(RNetSession* session, uint32_t tick) {
  StandIn* s = standin(session);
  if (tick != s->tick) return 0;
  sample_ahead(s, tick);
  RNetInputSample in[2];
  const int me = s->config.local_slot;
  if (!local_input(s, tick, &in[me])) return 0;
  in[1 - me] = tick < s->config.input_delay ? RNetInputSample{tick, 0, {}, 1} : sample_of(tick, replay_pad(tick, 1 - me));
  s->callbacks.publish(tick, in, 2, s->callbacks.user);
  return 1;
}
int si_desync(const RNetSession*, uint32_t*, uint32_t*, uint32_t*) { return 0; }
void si_advance(RNetSession* s) { standin(s)->tick++; }
int si_prepare_tip(RNetSession* s, uint32_t tick) {
  sample_ahead(standin(s), tick);
  return 1;
}
int si_peek(const RNetSession* session, int slot, uint32_t tick, RNetInputSample* out) {
  StandIn* s = standin(session);
  if (slot == s->config.local_slot) return local_input(s, tick, out) ? 1 : 0;
  *out = sample_of(tick, replay_pad(tick, slot));
  return 1;
}
int si_peek_remote(const RNetSession* session, int slot, uint32_t tick, RNetInputSample* out) {
  if (slot == standin(session)->config.local_slot) return 0;
  return si_peek(session, slot, tick, out);
}
uint8_t si_delay(const RNetSession* s) { return standin(s)->config.input_delay; }
int si_busy(const RNetSession*) { return 0; }
// The stand-in's peer holds every card and image the host probes for: a
// probe is answered "have" at once, and nothing is ever transferred.
int si_state_begin(RNetSession*, uint8_t, uint8_t, const void*, uint32_t) { return -1; }
int si_take_ready(RNetSession*, uint8_t*, uint8_t*, const uint8_t**, uint32_t*) { return 0; }
void si_finish(RNetSession*, int) {}
int si_probe(RNetSession*, uint8_t, uint8_t, uint32_t, uint32_t) { return 0; }
int si_probe_take_reply(RNetSession*, uint32_t* have) {
  *have = 1;
  return 1;
}
int si_probe_pending(const RNetSession*, uint8_t*, uint8_t*, uint32_t*, uint32_t*) { return 0; }
int si_probe_reply(RNetSession*, int) { return 0; }
void si_probe_finish(RNetSession*) {}
void si_hard_resync(RNetSession* s) { standin(s)->tick = 0; }
void si_suppress(RNetSession*, int) {}
int si_prime(RNetSession*, const void*, uint32_t) { return 0; }
int si_send_commit(RNetSession* s, uint32_t tick, uint32_t digest) {
  standin(s)->commits.emplace_back(tick, digest);
  return 0;
}
int si_take_commit(RNetSession* session, uint32_t* tick, uint32_t* digest) {
  StandIn* s = standin(session);
  if (s->commits.empty()) return 0;
  *tick = s->commits.front().first;
  *digest = s->commits.front().second;
  s->commits.erase(s->commits.begin());
  return 1;
}
void si_set_sim_tick(RNetSession* s, uint32_t tick) { standin(s)->tick = tick; }

const PsxNetplaySessionOps kStandIn = {
    si_create,  si_destroy,   si_start_lan,   si_start_ice,    si_push_signal, si_pump,   si_wait_recv, si_send_bye,
    si_peer_disconnected, si_touch, si_ice_state, si_running, si_sim_tick, si_stats, si_try_admit, si_desync,
    si_advance, si_prepare_tip, si_peek, si_peek_remote, si_delay, si_busy,
    si_state_begin, si_take_ready, si_finish, si_probe, si_probe_take_reply, si_probe_pending, si_probe_reply,
    si_probe_finish, si_hard_resync, si_suppress, si_prime, si_send_commit, si_take_commit, si_set_sim_tick,
};

// The local seat's pad at the barrier for tick t is what its port got at
// t + D.
void replay_capture(PsxNetPad* out) {
  const uint32_t tick = psx_netplay_sim_tick();
  *out = replay_pad(tick + (uint32_t)psx_netplay_input_delay(), psx_netplay_local_slot());
  psx_netplay_normalize_pad(out);
}

uint32_t crc(const void* data, size_t size) {
  return data ? (uint32_t)crc32(0, static_cast<const Bytef*>(data), (uInt)size) : 0;
}

void on_tick(uint32_t tick) {
  if (s_trace && ftell(s_trace) == 0)
    std::fprintf(s_trace, "# seat=%d delay=%d\n", psx_netplay_local_slot(), psx_netplay_input_delay());
  // A load's resync restarts the count at 0; a rollback replay or realign
  // only goes back a few ticks.
  if (s_trace && s_prev_tick > 0 && tick == 0) std::fprintf(s_trace, "# resync\n");
  s_prev_tick = tick;
  if (s_trace) {
    std::fprintf(s_trace, "%u", tick);
    for (int seat = 0; seat < 2; seat++) {
      uint8_t axes[4];
      sio_get_pad_sticks(seat, axes);
      PsxNetPad applied{};
      psx_netplay_port_pad(seat, &applied);
      std::fprintf(s_trace, " %04x %02x %02x %02x %02x %d", (uint16_t)sio_get_pad_buttons_slot(seat), axes[0], axes[1],
                   axes[2], axes[3], applied.analog);
    }
    // The guest registers (the general ones, HI, LO, COP0 and the GTE's),
    // not the host's pointers and pipeline bookkeeping after them.
    CPUState regs = vor_host::session_cpu();
    regs.pc = 0;
    std::fprintf(s_trace, " %08x %08x %08x", crc(memory_get_ram_ptr(), 2u << 20), crc(gpu_get_vram(), 1u << 20),
                 crc(&regs, offsetof(CPUState, read_word)));
    vor_netplay::NetplayCoreDigestParts p;
    vor_netplay::netplay_core_digest_parts(&regs, &p);
    std::fprintf(s_trace, " %08x %08x %08x %08x %08x %08x %08x", p.cpu, p.clocks, p.timers, p.ram, p.dirty, p.combined,
                 vor_netplay::netplay_spad_digest());
    const bool devices = tick % 32 == 0;
    using namespace vor_netplay;
    const uint32_t dev[7] = {devices ? netplay_av_digest() : 0,  devices ? netplay_cdrom_digest() : 0,
                             devices ? netplay_spu_digest() : 0, devices ? netplay_mdec_digest() : 0,
                             devices ? netplay_aux_digest() : 0, devices ? netplay_dma_digest() : 0,
                             devices ? netplay_sio_digest() : 0};
    for (uint32_t d : dev) std::fprintf(s_trace, " %08x", d);
    std::fputc('\n', s_trace);
    std::fflush(s_trace);
  }
  s_agreed = rbe_hc_resolved_through(&vor_netplay::g_np.hash_check);
  maybe_flip(s_flip_ram, memory_get_ram_ptr(), 2u << 20, "ram", tick);
  maybe_flip(s_flip_vram, reinterpret_cast<uint8_t*>(gpu_get_vram()), 1u << 20, "vram", tick);
  if (s_episode_begin_ms && !s_episode_hold_ms && psx_netplay_rb_tip_holding()) s_episode_hold_ms = plat_mono_ms();
  if (s_episode_begin_ms && vor_netplay::psx_netplay_rb_episode_count() > s_episode_count_at_begin) {
    const uint64_t now = plat_mono_ms();
    std::printf("twin: episode wall ms=%llu (held %llu ms at the tip; begun at tick %u, committed by tick %u)\n",
                (unsigned long long)(now - s_episode_begin_ms),
                (unsigned long long)(s_episode_hold_ms ? now - s_episode_hold_ms : 0), s_episode_begin_tick, tick);
    s_episode_begin_ms = s_episode_hold_ms = 0;
  }
  if (s_episode_every && psx_netplay_local_slot() == 0 && !psx_netplay_is_resimulating() && tick > s_episode_last &&
      tick % s_episode_every == 0) {
    s_episode_last = tick;
    const uint32_t sim = psx_netplay_sim_tick();
    const uint32_t count = vor_netplay::psx_netplay_rb_episode_count();
    const bool idle = vor_netplay::psx_netplay_rb_phase() == 0;
    const int rc = vor_netplay::psx_netplay_rb_begin_rewind(sim - 6, 1);
    std::printf("twin: episode at tick %u -> %d\n", tick, rc);
    // A new opening restarts the measurement (an aborted episode has no
    // commit to end it).
    if (rc == 1 && idle) {
      s_episode_begin_ms = plat_mono_ms();
      s_episode_hold_ms = 0;
      s_episode_begin_tick = tick;
      s_episode_count_at_begin = count;
    }
  }
  if (s_next_request < s_requests.size() && psx_netplay_is_host() && s_requests[s_next_request].tick == tick) {
    const Request& r = s_requests[s_next_request++];
    const int rc = r.load ? psx_netplay_request_load(r.slot) : psx_netplay_request_save(r.slot);
    std::printf("twin: %s slot=%d at tick %u -> %d\n", r.load ? "load" : "save", r.slot, tick, rc);
  }
  const bool requests_done = s_next_request >= s_requests.size() || !psx_netplay_is_host();
  if (s_last_tick >= 0 && tick >= (uint64_t)s_last_tick && requests_done && !psx_netplay_in_load_barrier()) {
    psx_netplay_shutdown();  // says BYE
    std::fflush(stdout);
    std::exit(0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* script = std::getenv("VOR_TWIN_SCRIPT")) {
    if (!load_script(script)) {
      std::fprintf(stderr, "twin: cannot read the script %s\n", script);
      return 2;
    }
    vor_host::HostNetplayBarrierServices services = vor_host::host_netplay_live_barrier_services();
    services.capture = scripted_capture;
    vor_host::host_netplay_set_barrier_services(&services);
  }
  if (const char* replay = std::getenv("VOR_TWIN_REPLAY")) {
    if (!load_replay(replay)) {
      std::fprintf(stderr, "twin: cannot read the trace to replay %s\n", replay);
      return 2;
    }
    psx_netplay_set_session_ops(&kStandIn);
    vor_host::HostNetplayBarrierServices services = vor_host::host_netplay_live_barrier_services();
    services.capture = replay_capture;
    vor_host::host_netplay_set_barrier_services(&services);
  }
  if (const char* trace = std::getenv("VOR_TWIN_TRACE")) {
    s_trace = std::fopen(trace, "w");
    if (!s_trace) {
      std::fprintf(stderr, "twin: cannot write the trace %s\n", trace);
      return 2;
    }
    std::atexit(write_agreed);
  }
  if (const char* ticks = std::getenv("VOR_TWIN_TICKS")) s_last_tick = std::atoll(ticks);
  if (const char* every = std::getenv("VOR_TWIN_EPISODE")) s_episode_every = (uint32_t)std::strtoul(every, nullptr, 10);
  for (auto [name, flip] : {std::pair{"VOR_TWIN_FLIP", &s_flip_ram}, std::pair{"VOR_TWIN_FLIP_VRAM", &s_flip_vram}})
    if (const char* text = std::getenv(name)) {
      if (!parse_flip(text, flip)) {
        std::fprintf(stderr, "twin: %s is not tick:hex-address: %s\n", name, text);
        return 2;
      }
    }
  for (const char* name : {"VOR_TWIN_SAVE", "VOR_TWIN_LOAD"})
    if (const char* list = std::getenv(name)) {
      if (!parse_requests(list, name[9] == 'L')) {
        std::fprintf(stderr, "twin: %s is not slot@tick[,slot@tick...]: %s\n", name, list);
        return 2;
      }
    }

  psx_netplay_set_tick_observer(on_tick);
  return vor_host::host_main(argc, argv);
}
