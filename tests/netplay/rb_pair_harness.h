// Two rollback controllers in one process, each over a toy deterministic
// machine (64 bytes of state driven by both seats' inputs, with save, load
// and digest), joined by an in-memory pipe with the session's 8-entry
// queues per message kind, under one fake clock. A side's step is its pump
// (the peer's frame commits, then the controller's wire pump), its
// admission, the resume (the toy's resume jumps back into the step, as the
// run loop's does into guest code) and one tick, live or replayed.
#pragma once

#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <vector>

#include "psx-runtime/netplay/netplay_internal.h"
#include "psx-runtime/netplay/netplay_rollback.h"

namespace rb_pair {

using namespace vor_netplay;

template <class T>
struct Queue {
  std::deque<T> q;
  void push(const T& v) {
    if (q.size() == 8) q.pop_front();  // the session's queues keep the newest 8
    q.push_back(v);
  }
  bool take(T* out) {
    if (q.empty()) return false;
    *out = q.front();
    q.pop_front();
    return true;
  }
};

struct SyncMsg {
  uint32_t epoch, a, b, c;
  uint8_t slot, kind, flags;
};
struct SealMsg {
  uint32_t epoch, base, target;
  uint8_t slot;
  uint32_t first;
  std::vector<RbeInputFrame> rows;
};
struct BaselineMsg {
  uint32_t epoch, load, core, ready, av, ext;
  uint64_t seq = 0;  // order of sending across both sides
};
struct PostMsg {
  uint32_t epoch, target, core, av;
};
struct CommitMsg {
  uint32_t tick, digest;
};

struct ToyImage {
  uint8_t state[64];
  CPUState cpu;
};

inline int64_t& clock_ms() {
  static int64_t now = 1000;
  return now;
}

// The inputs both seats play: a pattern per seat and tick, with overrides.
inline std::map<std::pair<int, uint32_t>, uint16_t>& input_overrides() {
  static std::map<std::pair<int, uint32_t>, uint16_t> m;
  return m;
}
inline uint16_t true_input(int slot, uint32_t t) {
  auto it = input_overrides().find({slot, t});
  if (it != input_overrides().end()) return it->second;
  return (uint16_t)(0xFFFFu ^ (((t / 3) * 0x9Du + (uint32_t)slot * 0x35u) & 0x0FFFu));
}

struct Side {
  int slot = 0;
  Side* peer = nullptr;
  // Session.
  uint32_t sim = 1;
  Queue<SyncMsg> syncs;
  Queue<SealMsg> seals;
  Queue<BaselineMsg> baselines;
  Queue<PostMsg> posts;
  Queue<uint32_t> resolved;
  std::deque<CommitMsg> commits;
  // What this side sent, and what the pipe drops on the way out.
  std::vector<SyncMsg> sent_syncs;
  std::vector<BaselineMsg> sent_baselines;
  std::vector<PostMsg> sent_posts;
  uint32_t sent_seal_msgs = 0, sent_resolved = 0;
  bool drop_all = false, drop_posts = false, drop_seals = false, drop_ready = false, drop_resolved = false,
       drop_commit_syncs = false, drop_begin_syncs = false;
  // Machine.
  uint8_t state[64] = {};
  uint16_t pads[2] = {0xFFFF, 0xFFFF};
  int64_t perturb_live_at = -1;   // live tick after which state[5] flips a bit
  int64_t perturb_resim_at = -1;  // replayed tick after which it does
  int perturb_after_loads = 0;    // this many next loads flip a bit
  int loads = 0, resumes = 0, live_ticks = 0, resim_ticks = 0;
  bool predict = false;  // live ticks invent a missing remote input
  bool frozen = false;   // the step pumps but runs no tick
  bool freeze_in_hold = false;  // frozen from the first step that finds a tip hold
  int64_t remote_tip = -1;      // the session statistics' remote tip (-1: 0)
  const char* stall = nullptr;  // the tip-hold gate's stall of the last live tick
  // This side's inputs for ticks withhold_lo..withhold_hi reach the peer
  // only once this side's sim tick passed withhold_hi + 2.
  int64_t withhold_lo = -1, withhold_hi = -1;
  std::vector<RbeInputFrame> late;
  std::map<uint32_t, uint16_t> played[2];  // inputs each tick was last run with
  std::jmp_buf resume_point;
  // Controller.
  RbMachinePort port{};
  RbController controller{};
  RNetSession* session = nullptr;
  CPUState cpu{};
  CPUState* cpu_ref = &cpu;
  RbeInputHistory history{};
  RbeHashCheck hc{};
  uint32_t bios = 0x1234, entry = 0x80010000;
  int32_t players = 2, local = 0, delay = 5;
  uint32_t fed_through = 0;
  // Replayed ticks whose frame end left other pads in the ports than the
  // ones the tick ran with (the next tick's are its admission's to apply).
  int pads_moved_at_finish = 0;
  bool media = false;  // video plays (24-bit display, MDEC, XA)
  // The guest runs a frame after every resume, as the driver's does: the
  // admitted (or, in a replay, armed) tick, or else a frame on the pads left
  // in the ports.
  bool frame_after_resume = false;
  int unadmitted_frames = 0;
};

inline Side*& current() {
  static Side* s = nullptr;
  return s;
}
inline Side& side_of(void* user) { return *static_cast<Side*>(user); }
inline Side& side_of(const RNetSession* s) { return *reinterpret_cast<Side*>(const_cast<RNetSession*>(s)); }

inline uint32_t toy_digest(void* user, const CPUState* cpu) {
  uint32_t h = 2166136261u;
  for (uint8_t b : side_of(user).state) h = (h ^ b) * 16777619u;
  return h ^ (cpu ? cpu->r[1] : 0);
}
inline void step_machine(Side& s, uint32_t t) {
  const uint16_t b0 = s.pads[0], b1 = s.pads[1];
  s.played[0][t] = b0;
  s.played[1][t] = b1;
  uint8_t& x = s.state[t % 64];
  x = (uint8_t)(x * 31u + (b0 & 0xFF) + (b1 >> 8) + t);
  s.state[(t * 7 + 3) % 64] ^= (uint8_t)(x + (b1 & 0xFF) + (b0 >> 8));
}

namespace port {
inline uint32_t cd(void*) { return 0xCDu; }
inline int save(void* user, RbeSnapRing* ring, uint32_t tick, const CPUState* image, uint32_t, uint32_t) {
  ToyImage* img = static_cast<ToyImage*>(std::malloc(sizeof(ToyImage)));
  std::memcpy(img->state, side_of(user).state, 64);
  img->cpu = *image;
  return rbe_snap_ring_store(ring, tick, img, sizeof *img);
}
inline int image_load(void* user, const void* blob, size_t size, CPUState* cpu, uint32_t, uint32_t) {
  if (!blob || size != sizeof(ToyImage)) return 0;
  const ToyImage* img = static_cast<const ToyImage*>(blob);
  std::memcpy(side_of(user).state, img->state, 64);
  *cpu = img->cpu;
  return 1;
}
inline int load(void* user, const RbeSnapRing* ring, uint32_t tick, CPUState* cpu, uint32_t bios, uint32_t entry) {
  size_t size = 0;
  const void* blob = rbe_snap_ring_peek(ring, tick, &size);
  return image_load(user, blob, size, cpu, bios, entry);
}
inline void resync(void* user, CPUState*) {
  Side& s = side_of(user);
  s.loads++;
  if (s.perturb_after_loads > 0) {
    s.perturb_after_loads--;
    s.state[9] ^= 0x10;
  }
}
inline void info(void*, RbResumeInfo* out) { *out = RbResumeInfo{}; }
inline void prepare(void*) {}
[[noreturn]] inline void resume(void* user, uint32_t) {
  Side& s = side_of(user);
  s.resumes++;
  std::longjmp(s.resume_point, 1);
}
inline uint32_t site(void*) { return 0; }
inline int exact(void*, uint32_t) { return 1; }
inline uint32_t last_check(void*) { return 0x80012340u; }
inline uint32_t compiled(void*) { return 0; }
inline int top_active(void*) { return 0; }
inline void top_clear(void*) {}
inline int media(void* user) { return side_of(user).media ? 1 : 0; }
inline void canon(void*, int) {}
inline void enable(void*, int) {}
inline int64_t now(void*) { return clock_ms(); }
inline uint32_t av(void* user) { return side_of(user).state[0] ^ 0xA0u; }
inline uint32_t ext(void* user) { return side_of(user).state[1] ^ 0xE0u; }
}  // namespace port

namespace session {
inline uint32_t sim(const RNetSession* s) { return side_of(s).sim; }
inline void advance(RNetSession* s) { side_of(s).sim++; }
inline void set_sim(RNetSession* s, uint32_t t) { side_of(s).sim = t; }
inline int peek(const RNetSession*, int, uint32_t, RNetInputSample*) { return 0; }
inline void destroy(RNetSession*) {}
inline int bye(RNetSession*) { return 0; }
inline int running(const RNetSession*) { return 1; }
inline void stats(const RNetSession* s, RNetSessionStats* out) {
  *out = RNetSessionStats{};
  out->sim_tick = side_of(s).sim;
  out->remote_tip = side_of(s).remote_tip < 0 ? 0 : (uint32_t)side_of(s).remote_tip;
}
inline int send_commit(RNetSession* s, uint32_t tick, uint32_t digest) {
  if (!side_of(s).drop_all) side_of(s).peer->commits.push_back(CommitMsg{tick, digest});
  return 0;
}
inline int take_commit(RNetSession* s, uint32_t* tick, uint32_t* digest) {
  auto& q = side_of(s).commits;
  if (q.empty()) return 0;
  *tick = q.front().tick;
  *digest = q.front().digest;
  q.pop_front();
  return 1;
}
inline int send_resolved(RNetSession* s, uint32_t tick) {
  side_of(s).sent_resolved++;
  if (!side_of(s).drop_all && !side_of(s).drop_resolved) side_of(s).peer->resolved.push(tick);
  return 0;
}
inline int take_resolved(RNetSession* s, uint32_t* tick) { return side_of(s).resolved.take(tick) ? 1 : 0; }
inline int send_sync(RNetSession* s, uint32_t e, uint32_t a, uint32_t b, uint32_t c, uint8_t slot, uint8_t kind,
                     uint8_t flags) {
  const SyncMsg m{e, a, b, c, slot, kind, flags};
  side_of(s).sent_syncs.push_back(m);
  if (!side_of(s).drop_all && !(side_of(s).drop_commit_syncs && kind == kRbSyncCommit) &&
      !(side_of(s).drop_begin_syncs && kind == kRbSyncBegin))
    side_of(s).peer->syncs.push(m);
  return 0;
}
inline int take_sync(RNetSession* s, uint32_t* e, uint32_t* a, uint32_t* b, uint32_t* c, uint8_t* slot,
                     uint8_t* kind, uint8_t* flags) {
  SyncMsg m;
  if (!side_of(s).syncs.take(&m)) return 0;
  *e = m.epoch, *a = m.a, *b = m.b, *c = m.c, *slot = m.slot, *kind = m.kind, *flags = m.flags;
  return 1;
}
inline int send_seals(RNetSession* s, uint32_t e, uint32_t base, uint32_t target, uint8_t slot, uint32_t first,
                      const RbeInputFrame* rows, uint32_t n) {
  Side& me = side_of(s);
  me.sent_seal_msgs++;
  if (!me.drop_all && !me.drop_seals)
    me.peer->seals.push(SealMsg{e, base, target, slot, first, std::vector<RbeInputFrame>(rows, rows + n)});
  return 0;
}
inline int take_seals(RNetSession* s, uint32_t* e, uint32_t* base, uint32_t* target, uint8_t* slot, uint32_t* first,
                      RbeInputFrame* rows, uint32_t* n) {
  SealMsg m;
  if (!side_of(s).seals.take(&m)) return 0;
  *e = m.epoch, *base = m.base, *target = m.target, *slot = m.slot, *first = m.first;
  *n = (uint32_t)m.rows.size();
  std::memcpy(rows, m.rows.data(), m.rows.size() * sizeof(RbeInputFrame));
  return 1;
}
inline int send_baseline(RNetSession* s, uint32_t e, uint32_t load, uint32_t core, uint32_t ready, uint32_t av,
                         uint32_t ext) {
  Side& me = side_of(s);
  static uint64_t sent_so_far = 0;
  const BaselineMsg m{e, load, core, ready, av, ext, ++sent_so_far};
  me.sent_baselines.push_back(m);
  if (!me.drop_all && !(me.drop_ready && ready)) me.peer->baselines.push(m);
  return 0;
}
inline int take_baseline(RNetSession* s, uint32_t* e, uint32_t* load, uint32_t* core, uint32_t* ready, uint32_t* av,
                         uint32_t* ext) {
  BaselineMsg m;
  if (!side_of(s).baselines.take(&m)) return 0;
  *e = m.epoch, *load = m.load, *core = m.core, *ready = m.ready, *av = m.av, *ext = m.ext;
  return 1;
}
inline int send_post(RNetSession* s, uint32_t e, uint32_t target, uint32_t core, uint32_t av, int) {
  Side& me = side_of(s);
  const PostMsg m{e, target, core, av};
  me.sent_posts.push_back(m);
  if (!me.drop_all && !me.drop_posts) me.peer->posts.push(m);
  return 0;
}
inline int take_post(RNetSession* s, uint32_t* e, uint32_t* target, uint32_t* core, uint32_t* av, uint8_t* match) {
  PostMsg m;
  if (!side_of(s).posts.take(&m)) return 0;
  *e = m.epoch, *target = m.target, *core = m.core, *av = m.av, *match = 1;
  return 1;
}
}  // namespace session

inline PsxNetplaySessionOps pipe_ops() {
  PsxNetplaySessionOps o{};
  o.destroy = session::destroy;
  o.send_bye = session::bye;
  o.is_running = session::running;
  o.sim_tick = session::sim;
  o.get_stats = session::stats;
  o.advance = session::advance;
  o.set_sim_tick = session::set_sim;
  o.peek_input = session::peek;
  o.peek_remote_input = session::peek;
  o.send_rb_frame_commit = session::send_commit;
  o.take_rb_frame_commit = session::take_commit;
  o.send_rb_resolved = session::send_resolved;
  o.take_rb_resolved = session::take_resolved;
  o.send_rb_sync = session::send_sync;
  o.take_rb_sync = session::take_sync;
  o.send_rb_seal_rows = session::send_seals;
  o.take_rb_seal_rows = session::take_seals;
  o.send_rb_baseline = session::send_baseline;
  o.take_rb_baseline = session::take_baseline;
  o.send_rb_post = session::send_post;
  o.take_rb_post = session::take_post;
  return o;
}

inline void publish_hist(uint32_t tick) {
  Side& s = *current();
  for (int slot = 0; slot < 2; slot++) {
    RbeInputFrame f;
    if (rbe_ih_get(&s.history, slot, tick, &f)) s.pads[slot] = f.buttons;
  }
}
inline void apply_slot(int seat, uint32_t, uint16_t buttons, int8_t, int8_t, int) {
  if (seat >= 0 && seat < 2) current()->pads[seat] = buttons;
}

// Two sides bound and started at sim tick 1, their hash checks agreed
// through the boot tick 0.
struct Pair {
  Side a, b;
  PsxNetplaySessionOps ops = pipe_ops();

  Pair() {
    clock_ms() = 1000;
    input_overrides().clear();
    psx_netplay_set_session_ops(&ops);
    a.peer = &b;
    b.peer = &a;
    b.slot = 1;
    for (Side* s : {&a, &b}) {
      s->local = s->slot;
      s->session = reinterpret_cast<RNetSession*>(s);
      s->port = RbMachinePort{s,          toy_digest, port::cd,       port::save,     port::load,
                              port::image_load, port::resync, port::info,     port::prepare,  port::resume,
                              port::site, port::exact,        port::last_check, port::compiled, port::top_active,
                              port::top_clear, port::media,   port::canon,    port::enable,   port::now,
                              port::av,   port::ext,          0};
      s->controller.port = &s->port;
      use(*s);
      rbe_ih_reset(&s->history, 2);
      rbe_hc_prime_after(&s->hc, 0);  // tick 0 is the boot state both share
      s->cpu.pc = 0x80012340u;
      const PsxNetplayRbBinding bind{&s->session, &s->cpu_ref, &s->history, &s->hc, &s->bios, &s->entry,
                                     &s->players, &s->local, &s->delay, publish_hist, apply_slot};
      psx_netplay_rb_bind(&bind);
      psx_netplay_rb_start();
    }
    np_rb_use(nullptr);
  }
  ~Pair() {
    for (Side* s : {&a, &b}) {
      use(*s);
      psx_netplay_rb_shutdown();
      psx_netplay_rb_bind(nullptr);
    }
    np_rb_use(nullptr);
    current() = nullptr;
    psx_netplay_set_session_ops(nullptr);
  }
  static void use(Side& s) {
    np_rb_use(&s.controller);
    current() = &s;
  }

  // Each side's own input for the next ticks (up to its delay), also
  // delivered to the peer as a confirmed remote input.
  static void deliver(Side& s, const RbeInputFrame& f) {
    if (s.drop_all) return;
    RbeInputFrame& held = s.peer->history.frames[s.slot][f.tick % RBE_IH_TICKS];
    if (!(held.valid && held.tick == f.tick && !held.predicted)) rbe_ih_put(&s.peer->history, s.slot, &f);
  }
  static void feed(Side& s) {
    for (uint32_t t = s.fed_through ? s.fed_through + 1 : 0; t <= s.sim + (uint32_t)s.delay; t++) {
      RbeInputFrame f{t, true_input(s.slot, t), 0, 0, 0, 1, 0, 0};
      rbe_ih_put(&s.history, s.slot, &f);
      if ((int64_t)t >= s.withhold_lo && (int64_t)t <= s.withhold_hi)
        s.late.push_back(f);
      else
        deliver(s, f);
      s.fed_through = t;
    }
    if (!s.late.empty() && (int64_t)s.sim > s.withhold_hi + 2) {
      for (const RbeInputFrame& f : s.late) deliver(s, f);
      s.late.clear();
    }
  }
  static void commit(Side& s, uint32_t t) {
    CPUState copy;
    psx_netplay_rb_cpu_for_present_digest(&copy, &s.cpu);
    const uint32_t d = toy_digest(&s, &copy);
    rbe_hc_note_local(&s.hc, t, d);
    session::send_commit(s.session, t, d);
  }
  // The peer's frame commits into the hash check (the driver's own drain),
  // then the controller's wire pump.
  static void pump(Side& s) {
    uint32_t tick = 0, digest = 0;
    while (session::take_commit(s.session, &tick, &digest))
      if (!psx_netplay_rb_ignore_peer_frame_commit(tick, digest)) rbe_hc_note_peer(&s.hc, tick, digest);
    psx_netplay_rb_pump();
  }
  // The driver's tip-hold gate over the history: a remote input missing
  // (-1), a button held on either seat (1), or all released (0).
  static int held_at(void* user) {
    const Side& s = *static_cast<Side*>(user);
    for (int slot = 0; slot < 2; slot++) {
      RbeInputFrame f;
      if (!rbe_ih_get(&s.history, slot, s.sim, &f) || f.tick != s.sim || (slot != s.slot && f.predicted)) return -1;
      if (f.buttons != 0xFFFF) return 1;
    }
    return 0;
  }
  static void live_tick(Side& s) {
    const uint32_t t = s.sim;
    feed(s);
    s.stall = psx_netplay_rb_tip_holding() ? np_rb_tip_hold_admit_stall(t, held_at, &s) : nullptr;
    if (s.stall) return;
    const int other = 1 - s.slot;
    RbeInputFrame f;
    if (!rbe_ih_get(&s.history, other, t, &f)) {
      if (!s.predict) return;
      rbe_ih_invent_hold_last(&s.history, other, t, &f);
    }
    publish_hist(t);
    step_machine(s, t);
    if (s.perturb_live_at == (int64_t)t) s.state[5] ^= 0x40;
    commit(s, t);
    psx_netplay_rb_request_snap(t);
    psx_netplay_rb_poll(&s.cpu, 0);
    s.sim++;
    s.live_ticks++;
  }
  static void resim_tick(Side& s) {
    const uint32_t t = s.sim;
    step_machine(s, t);
    if (s.perturb_resim_at == (int64_t)t) s.state[5] ^= 0x40;
    s.resim_ticks++;
    psx_netplay_rb_finish_frame();
    if (s.pads[0] != s.played[0][t] || s.pads[1] != s.played[1][t]) s.pads_moved_at_finish++;
    commit(s, t);
  }
  static void step(Side& s) {
    use(s);
    pump(s);
    if (s.freeze_in_hold && psx_netplay_rb_tip_holding()) s.frozen = true;
    // A tip hold without a pending load runs live, as the driver does.
    const bool episode =
        (np_rb_episode_open() || np_rb_load_pending()) && !(psx_netplay_rb_tip_holding() && !np_rb_load_pending());
    // A replayed tick sealed before this side had its own input takes it
    // now, as the driver produces the local tip at such a tick.
    if (episode && np_rb_replay_needs_local_input(s.sim)) feed(s);
    const int admitted = episode ? psx_netplay_rb_try_admit() : 0;
    // The driver admits a live realign's first tick before its resume.
    const bool realign_admitted = psx_netplay_rb_realign_resume_waits() != 0;
    if (realign_admitted) psx_netplay_rb_realign_first_tick_admitted();
    bool resumed = false;
    if (s.controller.resume_valid) {
      if (!setjmp(s.resume_point))
        psx_netplay_rb_flush_resume();
      else
        resumed = true;
    }
    const bool live_resume = resumed && !np_rb_episode_open() && s.frame_after_resume;
    if (live_resume && !realign_admitted) {
      step_machine(s, s.sim);
      s.unadmitted_frames++;
    }
    const bool replay_resume = resumed && np_rb_episode_open() && s.frame_after_resume;
    if (replay_resume && !s.controller.needs_advance) {
      step_machine(s, s.sim);
      s.unadmitted_frames++;
    }
    if (!s.frozen) {
      if (!episode || (live_resume && realign_admitted))
        live_tick(s);
      else if ((admitted || replay_resume) && np_rb_phase() == RNET_RB_PHASE_REPLAY && s.controller.needs_advance)
        resim_tick(s);
    }
    np_rb_use(nullptr);
  }
  // Rounds of one step per side, the clock moving ms per round.
  void run(int rounds, int64_t ms = 1) {
    for (int i = 0; i < rounds; i++) {
      step(a);
      step(b);
      clock_ms() += ms;
    }
  }
  // Rounds until pred holds (at most limit); whether it held.
  template <class Pred>
  bool run_until(Pred pred, int limit = 4000, int64_t ms = 1) {
    for (int i = 0; i < limit; i++) {
      if (pred()) return true;
      run(1, ms);
    }
    return pred();
  }
  // Live ticks on both sides until both reached tick t.
  void run_to(uint32_t t) {
    run_until([&] { return a.sim > t && b.sim > t; }, 100000);
  }
  uint32_t phase(Side& s) {
    use(s);
    const uint32_t p = np_rb_phase();
    np_rb_use(nullptr);
    return p;
  }
  bool idle() { return phase(a) == 0 && phase(b) == 0 && !a.controller.load_valid && !b.controller.load_valid; }
  // The machines at one tick: the side behind steps alone until both stand
  // at the same sim tick (live only), then their states compare.
  bool machines_equal() {
    for (int i = 0; i < 64 && a.sim != b.sim && idle(); i++) step(a.sim < b.sim ? a : b);
    return a.sim == b.sim && std::memcmp(a.state, b.state, 64) == 0;
  }
  // The agreed watermark and the record's resolved-through at tick t, above
  // every snapshot below it: the next episode loads below the watermark and
  // is not a light tip.
  static void agree_through(Side& s, uint32_t t) {
    use(s);
    s.controller.agreed.valid = 1;
    s.controller.agreed.through = s.controller.agreed.span_lo = t;
    rnet_rb_set_peer_convergence(s.controller.rb, t);
    np_rb_use(nullptr);
  }
  // Both seats' inputs through tick x confirmed on both sides, as when the
  // peer's inputs kept arriving while an episode replayed.
  void confirm_through(uint32_t x) {
    const uint32_t from = (a.fed_through < b.fed_through ? a.fed_through : b.fed_through) + 1;
    for (Side* s : {&a, &b})
      for (int slot = 0; slot < 2; slot++)
        for (uint32_t t = from; t <= x; t++) {
          RbeInputFrame f{t, true_input(slot, t), 0, 0, 0, 1, 0, 0};
          rbe_ih_put(&s->history, slot, &f);
        }
  }
  int begin(Side& s, uint32_t mismatch, int32_t slot) {
    use(s);
    const int r = psx_netplay_rb_begin_rewind(mismatch, slot);
    np_rb_use(nullptr);
    return r;
  }
};

}  // namespace rb_pair
