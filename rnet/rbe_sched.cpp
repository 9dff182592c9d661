// Admission scheduler of the rollback engine: the wire tick a sim tick
// consumes, time-sync pacing, the host's automatic and adaptive input delay,
// the cushion rebuild after an episode, and the decision to wait for or
// invent a missing remote input. Called by the netplay integration at every
// admission attempt; reads the session's statistics, asks it for delays.
//
// [SECTION] state  [SECTION] helpers  [SECTION] delay and pacing
// [SECTION] pre-admit  [SECTION] remote miss  [SECTION] interface
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"
#include "rnet/rbe_sched_int.h"
#include "rnet/rnet.h"

namespace {

// ---- [SECTION] state -----------------------------------------------------------

constexpr int kSlots = 8;

// Cleared by bind and reset.
struct SessionState {
  // Reason of the current stall as shown to the caller and in the log lines; empty means that
  // nothing is stalling.
  char tag[80];
  // tip-arrival estimator
  uint32_t tip_seen, tip_time;
  bool tip_have;
  // Smoothed time in ms between two changes of the remote tip; zero until a first interval has
  // been measured.
  uint32_t tip_arrival_ema_ms;
  // time-sync pacing
  uint32_t ts_tick_ema_ms, ts_debt_ms, ts_stall_until, ts_off_until;
  bool ts_logged;
  uint32_t last_wire, last_wire_time;
  bool last_wire_have;
  // The first counts mispredicts in a row that found the debt at its cap, the second admission
  // attempts in a row with a negative lead.
  uint32_t pegged_streak, ahead_streak;
  uint32_t mispredicts, mispredict_age_max, debts_applied, suppressed_rb, suppressed_off;
  // Running total of debt requested, including the part that the cap then cut off.
  uint64_t mispredict_age_sum, debt_added_total;
  int32_t lead_min, lead_max;
  int64_t lead_sum;
  uint32_t lead_count;
  // automatic-delay window
  uint32_t ad_ticks, ad_misses, late_count, late_sum, late_max;
  int64_t ad_lead_sum;
  bool late_pending;
  uint32_t late_miss_time;
  // Estimated transit in sixteenths of a tick, so 32 stands for two ticks; valid only once
  // transit_have is set.
  int32_t transit_x16;
  bool transit_have;
  // prediction-cap freeze and adaptive window
  bool pcap_frozen;
  uint32_t pcap_stalls, pcap_enters, pcap_last_entry;
  uint32_t adapt_window_start, adapt_entries, adapt_last_bump;
  // cushion rebuild
  bool cushion;
  // A zero catchup_until means no catch-up is armed.
  uint32_t cushion_since, catchup_until, cushion_line_time;
  // gap-one shrink
  uint32_t gap1_expire_streak, gap1_shrink_until;
  // counters
  uint32_t inv_gap1, inv_gap2, inv_gap3, gap1_graces, gap1_case_a, gap1_case_b;
  uint32_t inv_tip_stale, inv_gap1_legacy, inv_runway_empty, cushion_waits;
  // new-sim-tick sampling
  uint32_t last_sim;
  bool last_sim_have;
  // scorecard
  bool sc_open;
  uint32_t sc_start, sc_episodes, sc_gap1, sc_tip_stale, sc_misses;
  uint64_t sc_replay;
  int32_t sc_lead_min, sc_lead_max;
  int64_t sc_lead_sum;
  uint32_t sc_lead_n, sc_slack_min, sc_slack_max, sc_slack_n;
  uint64_t sc_slack_sum;
  bool boot_logged;
};

// One wait for one wire tick of one slot. Both callers of the grace function share it, so moving
// from one miss rule to the other at the same wire tick does not restart the clock.
struct Grace {
  uint32_t wire, start;
  bool have, expired, budget_logged;
};

// Lives for the process.
struct ProcessState {
  bool env_read;
  bool zero_delay, timesync, auto_delay, adapt_delay, gap1_invent, gap1_cap_set, cross_os;
  int32_t gap1_cap, grace_floor;
  bool floor_logged, auto_logged, gap1_logged, gap1_cap_logged, grace_logged, mode_logged;
  // State of the delay hysteresis. It survives a bind, so the 30 s spacing between changes also
  // holds across sessions.
  uint32_t ad_eval_time, ad_last_change, ad_streak;
  int32_t ad_last_target;
  Grace grace[kSlots];
  uint32_t grace_expire_streak, grace_off_until, grace_tick_ema;
  // Each of these wire ticks has a flag on the next line saying whether it is set, since 0 is
  // itself a possible wire tick.
  uint32_t miss_wire, miss_t0, cushion_wait_wire, gap1_grace_wire;
  bool miss_have, cushion_wait_have, gap1_grace_have;
  uint32_t invent_line_time, invent_burst;
  uint32_t runway_line, phase_line, stats_line, cross_line, hole_line, hole_wire, hole_tip;
  uint32_t cross_prev[9];
};

RbeSchedBinding s_bind;
SessionState s_st;
ProcessState s_proc;

// ---- [SECTION] helpers -----------------------------------------------------------

uint32_t now() { return s_bind.now_ms ? s_bind.now_ms(s_bind.user) : 0; }
// Zero is reserved for "not set" in the stored times, so a clock reading of exactly 0 is moved to
// 1.
uint32_t stamp(uint32_t t) { return t ? t : 1; }
// Unsigned subtraction keeps the elapsed time right when the 32-bit millisecond clock wraps
// between the two readings.
bool passed(uint32_t since, uint32_t t, uint32_t ms) { return (uint32_t)(t - since) >= ms; }
// The signed difference orders two times across a clock wrap as long as they lie less than 2^31 ms
// apart.
bool before(uint32_t t, uint32_t until) { return (int32_t)(until - t) > 0; }
int32_t D() { return s_bind.delay_ref ? *s_bind.delay_ref : 0; }
int32_t P() { return s_bind.prediction_ref ? *s_bind.prediction_ref : 0; }
int32_t slot_for_logic() { return s_bind.local_slot_ref ? *s_bind.local_slot_ref : 0; }
// Without a binding the log shows -1, while slot_for_logic falls back to 0, the slot that is
// allowed to request delay changes.
int32_t slot_for_log() { return s_bind.local_slot_ref ? *s_bind.local_slot_ref : -1; }
RNetSession* session() { return s_bind.session_ref ? *s_bind.session_ref : nullptr; }
bool cb(int (*f)(void*)) { return f && f(s_bind.user); }
bool episode() { return cb(s_bind.episode_active); }
bool tip_hold() { return cb(s_bind.tip_holding); }
bool media() { return cb(s_bind.media_active); }
uint32_t rtt_raw() { return s_bind.rtt_ms ? s_bind.rtt_ms(s_bind.user) : 0; }

void line(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void line(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

uint32_t synth_rtt() {
  const int32_t d = D();
  if (d <= 0) return 17;
  int32_t v = (17 * d) >> 2;
  return (uint32_t)(v < 8 ? 8 : (v > 24 ? 24 : v));
}

// The effective RTT; the measured one through *raw.
uint32_t np_invent_rtt_ms(uint32_t* raw) {
  const uint32_t m = rtt_raw();
  if (raw) *raw = m;
  const uint32_t syn = synth_rtt();
  // A measurement counts only from 4 ms up and only when it exceeds the synthetic value. With D=5,
  // a measured 60 gives 60, while a measured 12 gives 21.
  return m >= 4 && m > syn ? m : syn;
}

// The alias is consulted when the first name is unset or empty. Text that does not start with a
// number parses as 0, which turns a switch off; *set tells that case from a missing variable.
long env2(const char* name, const char* alias, bool* set) {
  const char* v = std::getenv(name);
  if (!v || !v[0]) v = std::getenv(alias);
  *set = v && v[0];
  return *set ? std::strtol(v, nullptr, 10) : 0;
}

// Only the exact text "1" counts here, unlike the switches read through env2, where a nonzero
// number is enough.
bool env2_exact_one(const char* name, const char* alias) {
  const char* v = std::getenv(name);
  if (!v || !v[0]) v = std::getenv(alias);
  return v && std::strcmp(v, "1") == 0;
}

void read_env() {
  // The environment is read once per process, so later changes to the variables have no effect
  // until the process state is cleared.
  if (s_proc.env_read) return;
  s_proc.env_read = true;
  bool set;
  s_proc.zero_delay = env2("RBE_RB_ZERO_DELAY", "PSX_RB_ZERO_DELAY", &set) != 0;
  long v = env2("RBE_RB_TIMESYNC", "PSX_RB_TIMESYNC", &set);
  // Time-sync, automatic delay, adaptive delay and gap-one invention are on unless the variable is
  // set to 0; the zero-delay mode above is off unless asked for.
  s_proc.timesync = !set || v != 0;
  v = env2("RBE_RB_AUTO_DELAY", "PSX_RB_AUTO_DELAY", &set);
  s_proc.auto_delay = !set || v != 0;
  v = env2("RBE_RB_ADAPT_DELAY", "PSX_RB_ADAPT_DELAY", &set);
  s_proc.adapt_delay = !set || v != 0;
  v = env2("RBE_RB_GAP1_INVENT", "PSX_RB_GAP1_INVENT", &set);
  s_proc.gap1_invent = !set || v != 0;
  v = env2("RBE_RB_GAP1_GRACE_MS", "PSX_RB_GAP1_GRACE_MS", &set);
  // Kept apart from the value because an unset variable also yields 0, while an explicit 0 means
  // inventing gap-one input without any wait.
  s_proc.gap1_cap_set = set;
  s_proc.gap1_cap = (int32_t)(v < 0 ? 0 : (v > 40 ? 40 : v));
  v = env2("RBE_RB_INVENT_GRACE_MS", "PSX_RB_INVENT_GRACE_MS", &set);
  // The default is 8 ms; a floor of 0 switches the whole grace wait off.
  s_proc.grace_floor = set ? (int32_t)(v < 0 ? 0 : (v > 200 ? 200 : v)) : 8;
  s_proc.cross_os = env2_exact_one("RBE_CROSS_OS_PACING_DIAG", "PSX_NETPLAY_CROSS_OS_PACING_DIAG");
}

bool zero_delay_mode() {
  read_env();
  if (!s_proc.mode_logged) {
    s_proc.mode_logged = true;
    if (s_proc.zero_delay)
      line("rbe: consumption ZERO-DELAY (legacy: guest tick T plays wire T+D sampled the same "
           "admit — no cushion, permanent pred_depth 1)");
    else
      line("rbe: consumption REAL-DELAY (§44: guest tick T plays wire T; local sample stored at "
           "T+D — D is a real cushion; RBE_RB_ZERO_DELAY=1 restores legacy)");
  }
  return s_proc.zero_delay;
}

bool auto_delay_on() {
  read_env();
  if (s_proc.auto_delay && !s_proc.auto_logged) {
    s_proc.auto_logged = true;
    line("rbe: auto delay ON (§57: D provisioned from arrival misses/lateness, host-proposed; "
         "RBE_RB_AUTO_DELAY=0 off)");
  }
  return s_proc.auto_delay;
}

// How many ticks w lies beyond the peer's newest tick. The signed test makes a w at or behind the
// tip give 0 instead of a huge unsigned number.
uint32_t gap_of(uint32_t w, uint32_t tip) { return (int32_t)(w - tip) > 0 ? w - tip : 0; }

void set_tag(const char* t) {
  std::snprintf(s_st.tag, sizeof s_st.tag, "%s", t ? t : "");
}

uint32_t tick_ms() { return s_st.ts_tick_ema_ms ? s_st.ts_tick_ema_ms : 17; }

// Pacing debt is limited to three measured ticks, 48 ms at a 16 ms tick, or to 50 ms before a tick
// has been measured.
uint32_t debt_cap() { return s_st.ts_tick_ema_ms ? 3 * s_st.ts_tick_ema_ms : 50; }

void cross_os_line(uint32_t sim, const RNetSessionStats* st) {
  read_env();
  if (!s_proc.cross_os || !st) return;
  const uint32_t t = now();
  if (s_proc.cross_line && !passed(s_proc.cross_line, t, 1000)) return;
  s_proc.cross_line = stamp(t);
  const uint32_t cur[9] = {(uint32_t)s_st.debt_added_total, s_st.inv_gap1, s_st.inv_gap2,
                           s_st.inv_gap3, s_st.gap1_graces, s_st.inv_tip_stale,
                           s_st.inv_runway_empty, s_st.cushion_waits, 0};
  uint32_t d[9];
  for (int i = 0; i < 9; i++) {
    // The line reports growth since the last printed line, so the previous values are updated only
    // after the one-second throttle has let the call through.
    d[i] = cur[i] - s_proc.cross_prev[i];
    s_proc.cross_prev[i] = cur[i];
  }
  line("rbe: cross_os_pacing platform=%s slot=%d sim=%u hr=%u remote_lead=%d D=%d P=%d "
       "tip_ema=%u tip_age=%u debt_ms=%u d_debt_added=%u d_invent_gap1=%u gap2=%u gap3+=%u "
       "grace=%u tip_stale=%u runway=%u cushion_wait=%u stall=%s freeze=%d cushion=%d",
       "linux", slot_for_log(), sim, st->remote_tip, st->remote_lead, D(), P(),
       s_st.tip_arrival_ema_ms, s_st.tip_have ? t - s_st.tip_time : 0, s_st.ts_debt_ms, d[0],
       d[1], d[2], d[3], d[4], d[5], d[6], d[7], s_st.tag[0] ? s_st.tag : "-",
       s_st.pcap_frozen ? 1 : 0, s_st.cushion ? 1 : 0);
}

void admit_stats_line() {
  const uint32_t t = now();
  if (s_proc.stats_line && !passed(s_proc.stats_line, t, 5000)) return;
  s_proc.stats_line = stamp(t);
  line("rbe: admit stats invent_gap1=%u gap2=%u gap3+=%u gap1_grace=%u gap1_case_a=%u "
       "gap1_case_b=%u tip_ema=%u invent_runway_empty=%u invent_tip_stale=%u "
       "invent_gap1_legacy=%u cushion_wait=%u pcap_stalls=%u pcap_enters=%u freeze=%d D=%d P=%d "
       "cushion=%d mispredict=%u note_late=%u suppressed_rb=%u suppressed_off=%u debt_ms=%u "
       "debt_added=%u",
       s_st.inv_gap1, s_st.inv_gap2, s_st.inv_gap3, s_st.gap1_graces, s_st.gap1_case_a,
       s_st.gap1_case_b, s_st.tip_arrival_ema_ms, s_st.inv_runway_empty, s_st.inv_tip_stale,
       s_st.inv_gap1_legacy, s_st.cushion_waits, s_st.pcap_stalls, s_st.pcap_enters,
       s_st.pcap_frozen ? 1 : 0, D(), P(), s_st.cushion ? 1 : 0, s_st.mispredicts,
       s_st.debts_applied, s_st.suppressed_rb, s_st.suppressed_off, s_st.ts_debt_ms,
       (uint32_t)s_st.debt_added_total);
}

// ---- [SECTION] delay and pacing ------------------------------------------------------

// Every 5 s: misses and lateness of the window decide the host's target D,
// which hysteresis turns into a request to the session.
void np_auto_delay_tick() {
  RNetSession* s = session();
  if (!s || !auto_delay_on() || zero_delay_mode()) return;
  const uint32_t t = now();
  if (s_proc.ad_eval_time && !passed(s_proc.ad_eval_time, t, 5000)) return;
  s_proc.ad_eval_time = stamp(t);
  const uint32_t ticks = s_st.ad_ticks, misses = s_st.ad_misses;
  const uint32_t late_n = s_st.late_count, late_sum = s_st.late_sum, late_max = s_st.late_max;
  const int64_t lead_sum = s_st.ad_lead_sum;
  // The window is cleared before the exits below, so a media phase or a short window is discarded
  // and does not leak into the next evaluation.
  s_st.ad_ticks = s_st.ad_misses = s_st.late_count = s_st.late_sum = s_st.late_max = 0;
  s_st.ad_lead_sum = 0;
  if (media()) return;
  // Fewer than 120 sampled ticks are too few to judge, and they also break a running streak.
  if (ticks < 120) {
    s_proc.ad_streak = 0;
    return;
  }
  const int32_t d = D();
  // Mean lead in sixteenths of a tick: a sum of 600 over 300 ticks gives 32, a lead of two ticks.
  const int32_t lead16 = (int32_t)((lead_sum * 16) / (int64_t)ticks);
  // Transit is taken as what the lead lacks from D-1. With D=5 and lead16=32 it is 64 - 32 = 32,
  // or two ticks. The result is held between 0 and 12 ticks, then smoothed with weight 7 to 1.
  int32_t v = 16 * (d - 1) - lead16;
  v = v < 0 ? 0 : (v > 192 ? 192 : v);
  s_st.transit_x16 = s_st.transit_have ? (7 * s_st.transit_x16 + v) / 8 : v;
  s_st.transit_have = true;
  // Only slot 0 proposes delays. The other slots stop here and not earlier because cushion_check
  // needs their transit estimate too.
  if (slot_for_logic() != 0) return;
  // Misses per thousand ticks: 12 misses in 300 ticks give 40, above the threshold of 21 used
  // below.
  const uint32_t rate = misses * 1000u / ticks;
  int32_t target;
  const uint32_t late_avg = late_n ? late_sum / late_n : 0;
  if (late_n > 0 && rate >= 21) {
    // Average lateness is rounded up to whole ticks. With 17 ms ticks, 17 ms late is one tick and
    // raises D by 1, while 20 ms is two and raises it by 2, the largest step.
    const uint32_t k = (late_avg + tick_ms() - 1) / tick_ms();
    target = k >= 2 ? d + 2 : d + 1;
  } else {
    // Lowering takes a window without a single counted miss and a mean lead of at least three
    // ticks, and goes one step at a time.
    target = rate == 0 && lead16 >= 48 ? d - 1 : d;
  }
  // The lower limit applies even when the arrivals ask for nothing: a D of 4 yields a target of 5
  // and so a raise.
  const int32_t floor = s_bind.relayed ? 6 : 5;
  if (target < floor) target = floor;
  if (target > 16) target = 16;
  const bool never = s_proc.ad_last_change == 0;
  const bool change_old = never || passed(s_proc.ad_last_change, t, 30000);
  bool ask = false;
  if (target == d) {
    s_proc.ad_streak = 0;
    s_proc.ad_last_target = target;
    return;
  }
  // A new target starts its streak at 1. It is requested at once only if it is a raise and no
  // change has been accepted yet; otherwise it must show up again.
  if (target != s_proc.ad_last_target) {
    s_proc.ad_last_target = target;
    s_proc.ad_streak = 1;
    ask = target > d && never;
  } else {
    // After the first change, a raise needs the same target in two evaluations and 30 s since the
    // last change. Lowering needs three evaluations, the same 30 s and no prediction-cap stall for
    // 30 s, so D goes up more readily than down.
    s_proc.ad_streak++;
    if (target > d)
      ask = s_proc.ad_streak >= (never ? 1u : 2u) && change_old;
    else
      ask = s_proc.ad_streak >= 3 && change_old &&
            (s_st.pcap_last_entry == 0 || passed(s_st.pcap_last_entry, t, 30000));
  }
  // Only a return of 1 counts as accepted. A refusal leaves the streak and the change time alone,
  // so a later evaluation can ask again.
  if (!ask || rnet_session_request_delay_change(s, target) != 1) return;
  s_proc.ad_last_change = stamp(t);
  s_proc.ad_streak = 0;
  line("rbe: auto delay %d → %d (arrival: miss=%u/%u (%u‰) late avg=%ums max=%ums n=%u "
       "lead_avg=%.2f transit_est=%.2f ticks)",
       d, target, misses, ticks, rate, late_avg, late_max, late_n, lead16 / 16.0,
       s_st.transit_x16 / 16.0);
}

// Once per new sim tick: the automatic-delay sample and the scorecard.
void np_scorecard_sample(uint32_t sim, uint32_t w, const RNetSessionStats* st) {
  const uint32_t t = now();
  // Opening a window takes snapshots of the running totals, and the closing line prints the
  // difference from them.
  if (!s_st.sc_open) {
    s_st.sc_open = true;
    s_st.sc_start = stamp(t);
    s_st.sc_episodes = s_bind.episode_count ? s_bind.episode_count(s_bind.user) : 0;
    s_st.sc_replay = s_bind.replay_ticks_total ? s_bind.replay_ticks_total(s_bind.user) : 0;
    s_st.sc_gap1 = s_st.inv_gap1;
    s_st.sc_tip_stale = s_st.inv_tip_stale;
    s_st.sc_lead_n = s_st.sc_slack_n = 0;
    s_st.sc_lead_sum = 0;
    s_st.sc_slack_sum = 0;
    s_st.sc_misses = 0;
  }
  // One sim tick can see several admission attempts; without this test a stalled tick would be
  // weighted by its retries.
  if (s_st.last_sim_have && s_st.last_sim == sim) return;
  s_st.last_sim = sim;
  s_st.last_sim_have = true;
  const int32_t lead = st->remote_lead;
  // The automatic delay skips episodes, tip holds and leads beyond 31 ticks, which would distort
  // its mean. The scorecard below takes these leads in.
  if (!episode() && !tip_hold() && lead >= -31 && lead <= 31) {
    s_st.ad_ticks++;
    s_st.ad_lead_sum += lead;
  }
  if (s_st.sc_lead_n == 0 || lead < s_st.sc_lead_min) s_st.sc_lead_min = lead;
  if (s_st.sc_lead_n == 0 || lead > s_st.sc_lead_max) s_st.sc_lead_max = lead;
  s_st.sc_lead_sum += lead;
  s_st.sc_lead_n++;
  if (RNetSession* s = session()) {
    for (int slot = 0; slot < kSlots; slot++) {
      const uint32_t age = rnet_session_remote_arrival_age_ms(s, slot, w);
      // This value marks a slot without a usable arrival age, so it must not enter the minimum,
      // maximum or sum.
      if (age == 0xFFFFFFFFu) continue;
      if (s_st.sc_slack_n == 0 || age < s_st.sc_slack_min) s_st.sc_slack_min = age;
      if (s_st.sc_slack_n == 0 || age > s_st.sc_slack_max) s_st.sc_slack_max = age;
      s_st.sc_slack_sum += age;
      s_st.sc_slack_n++;
    }
  }
  if (!passed(s_st.sc_start, t, 30000)) return;
  const uint32_t eps_now = s_bind.episode_count ? s_bind.episode_count(s_bind.user) : 0;
  const uint64_t rep_now = s_bind.replay_ticks_total ? s_bind.replay_ticks_total(s_bind.user) : 0;
  // If the source counter has restarted below the snapshot, its present value is taken as the
  // growth: snapshot 10 and now 3 count as 3, not as a wrapped difference.
  const uint32_t eps = eps_now >= s_st.sc_episodes ? eps_now - s_st.sc_episodes : eps_now;
  const uint64_t rep = rep_now >= s_st.sc_replay ? rep_now - s_st.sc_replay : rep_now;
  line("rbe: scorecard dt=%.1fs ep=+%u depth_avg=%.1f gap1=+%u tip_stale=+%u miss_need=%u "
       "lead avg=%.2f min=%d max=%d slack avg=%.0fms min=%u max=%u n=%u transit_est=%.2f D=%d "
       "cushion=%d",
       (t - s_st.sc_start) / 1000.0, eps, eps ? (double)rep / eps : 0.0,
       s_st.inv_gap1 - s_st.sc_gap1, s_st.inv_tip_stale - s_st.sc_tip_stale, s_st.sc_misses,
       s_st.sc_lead_n ? (double)s_st.sc_lead_sum / s_st.sc_lead_n : 0.0, s_st.sc_lead_min,
       s_st.sc_lead_max, s_st.sc_slack_n ? (double)s_st.sc_slack_sum / s_st.sc_slack_n : 0.0,
       s_st.sc_slack_min, s_st.sc_slack_max, s_st.sc_slack_n,
       s_st.transit_have ? s_st.transit_x16 / 16.0 : -1.0, D(), s_st.cushion ? 1 : 0);
  // The next call opens a new window with fresh snapshots.
  s_st.sc_open = false;
}

// Ends the rebuild once the lead is good enough. With D=6, P=4 and a transit of two ticks, a lead
// of 6 to 10 ends it at once, and a lead of 3 to 5 ends it after 400 ms. A lead above 10 is
// treated as implausible and keeps it going.
void cushion_check(int32_t lead) {
  if (!s_st.cushion || episode()) return;
  const int32_t d = D();
  const int32_t p = P();
  const int32_t lo = d > 0 ? d : 0;
  int32_t hi = d + (p > 0 ? p : 4);
  // The accepted range spans at least two ticks above its lower end, also for a small P: D=5 and
  // P=1 give 5 to 7 instead of 5 to 6.
  if (hi < lo + 2) hi = lo + 2;
  int32_t ach = d - 1;
  if (s_st.transit_have) {
    // The lead this connection can reach is D-1 less the transit rounded to whole ticks. For D=6
    // and transit_x16=32 that is 5 - 40/16 = 3. Results below 2 become 1, so a long transit cannot
    // push the requirement to zero or below.
    int32_t alt = d - 1 - (s_st.transit_x16 + 8) / 16;
    if (alt < 2) alt = 1;
    if (alt < ach) ach = alt;
  }
  const uint32_t t = now();
  if (lead >= lo && lead <= hi) {
    s_st.cushion = false;
    s_st.catchup_until = 0;
    line("rbe: cushion rebuilt FULL remote_lead=%d D=%d", lead, d);
  } else if (lead >= ach && lead <= hi && passed(s_st.cushion_since, t, 400)) {
    s_st.cushion = false;
    s_st.catchup_until = 0;
    line("rbe: cushion rebuilt ACH remote_lead=%d achievable=%d D=%d transit_est=%.2f held=%ums",
         lead, ach, d, s_st.transit_have ? s_st.transit_x16 / 16.0 : 0.0, t - s_st.cushion_since);
  } else if (lead > hi) {
    // The throttle covers the log text; whether an invention is allowed is decided separately in
    // rbe_sched_on_remote_miss, which compares the catch-up time itself.
    if (s_st.cushion_line_time && !passed(s_st.cushion_line_time, t, 1000)) return;
    s_st.cushion_line_time = stamp(t);
    if (s_st.catchup_until && before(t, s_st.catchup_until)) {
      line("rbe: cushion CATCHUP (absurd lead=%d > %d — invent allowed until catchup expires)",
           lead, hi);
    } else {
      s_st.catchup_until = 0;
      line("rbe: cushion KEEP (absurd lead=%d > %d — not a rebuilt cushion; refuse invent)", lead,
           hi);
    }
  }
}

// ---- [SECTION] remote miss ------------------------------------------------------------

const char* np_diag_wire_hole(int slot, uint32_t sim, uint32_t w, const RNetSessionStats* st,
                              const char* reason) {
  // The tag is set before any exit, so it reads "wire_hole" even when no line is printed.
  set_tag("wire_hole");
  RNetSession* s = session();
  if (!s || (int32_t)(st->remote_tip - w) <= 0) return reason;
  uint32_t hole_end = st->remote_tip;
  int64_t first_present = -1;
  // Searches upward for the first input that did arrive. With w=100, tip=106 and 103 present, the
  // hole ends at 102 and spans three ticks; if nothing is present it runs up to the tip.
  for (uint32_t t = w + 1; (int32_t)(st->remote_tip - t) >= 0; t++) {
    RNetInputSample smp;
    if (rnet_session_peek_remote_input(s, slot, t, &smp)) {
      hole_end = t - 1;
      first_present = t;
      break;
    }
  }
  const int32_t dm = D() >= 3 ? D() : 2;
  const uint32_t red = st->remote_tip > (uint32_t)dm ? st->remote_tip - (uint32_t)dm : 0;
  uint32_t span = hole_end - w + 1;
  if ((int32_t)span < 1) span = 1;
  const uint32_t t = now();
  // A changed wire tick or tip is logged at once; an unchanged hole is repeated at most once a
  // second.
  if (w != s_proc.hole_wire || st->remote_tip != s_proc.hole_tip || !s_proc.hole_line ||
      passed(s_proc.hole_line, t, 1000)) {
    s_proc.hole_line = stamp(t);
    s_proc.hole_wire = w;
    s_proc.hole_tip = st->remote_tip;
    line("rbe: WIRE_HOLE slot=%d sim=%u need=%u tip=%u hole_end=%u hole_span=%u "
         "first_present=%d lead=%d red_win_lo≈%u need_in_red_win=%d stall=%s (tip-window "
         "retransmit may no longer cover need)",
         slot, sim, w, st->remote_tip, hole_end, span, (int)first_present, st->remote_lead, red,
         w >= red ? 1 : 0, reason && reason[0] ? reason : "?");
  }
  return reason;
}

// A stall with its reason: the wire-hole diagnostic when the input is
// missing although the peer already sent beyond it, else the reason as tag.
int stall_with(int slot, uint32_t sim, uint32_t w, const RNetSessionStats* st, const char* reason,
               const char** out, bool hole_check) {
  // A tip beyond w means later input was sent while this one is absent, which differs from a peer
  // that is merely behind.
  if (hole_check && (int32_t)(st->remote_tip - w) > 0)
    np_diag_wire_hole(slot, sim, w, st, reason);
  else
    set_tag(reason);
  // The caller gets its own reason even when the tag was replaced by "wire_hole".
  if (out) *out = reason;
  return 1;
}

// 1: keep waiting; 0: invent.
int np_invent_grace_stall_ex(int slot, uint32_t w, uint32_t cap, bool count_expiry) {
  read_env();
  if (!s_proc.grace_logged) {
    s_proc.grace_logged = true;
    line("rbe: invent grace floor=%d ms (minimum stall before hold-last invent; "
         "RBE_RB_INVENT_GRACE_MS — actual per-stall budget scales up from measured/synth RTT, see "
         "'rb invent grace budget' lines; gap=1 uses a short cap, see §23)",
         s_proc.grace_floor);
  }
  // A floor of 0 or a slot outside the table means no wait, so the caller goes straight on to
  // invent.
  if (slot < 0 || slot >= kSlots || s_proc.grace_floor == 0) return 0;
  const uint32_t t = now();
  if (s_proc.grace_off_until) {
    if (before(t, s_proc.grace_off_until)) return 0;
    s_proc.grace_off_until = 0;
  }
  Grace& g = s_proc.grace[slot];
  if (!g.have || g.wire != w) {
    // The previous wire tick ended without using up its budget, so the run of expiries is broken.
    if (g.have && !g.expired) s_proc.grace_expire_streak = 0;
    if (g.have && w == g.wire + 1) {
      // The distance between the starts of two consecutive wire ticks measures the tick length;
      // intervals over 250 ms are taken as pauses and ignored.
      const uint32_t dt = t - g.start;
      if (dt >= 1 && dt <= 250)
        s_proc.grace_tick_ema = s_proc.grace_tick_ema ? (3 * s_proc.grace_tick_ema + dt) / 4 : dt;
    }
    g.have = true;
    g.wire = w;
    g.start = t;
    g.expired = g.budget_logged = false;
    // The first attempt at a wire tick always waits, whatever the budget, so an input is not
    // invented at the moment it is first found missing.
    return 1;
  }
  uint32_t raw = 0;
  const uint32_t rtt = np_invent_rtt_ms(&raw);
  const uint32_t tema = s_proc.grace_tick_ema ? s_proc.grace_tick_ema : 17;
  const uint32_t delay_ms = s_bind.delay_ref ? (uint32_t)(D() > 0 ? D() : 0) * tema : 0;
  // The wait may use up at most half of the delay, but that limit is itself not below 20 ms.
  const uint32_t half = delay_ms / 2 >= 21 ? delay_ms / 2 : 20;
  // Budget is 1.5 times the RTT, raised to the floor, then limited by half the delay and by 80 ms.
  // With D=5, 17 ms ticks and an RTT of 21 it is 31; an RTT of 60 gives 90, cut to 42. The floor
  // is applied first, so the limits win over it.
  uint32_t b = rtt + rtt / 2;
  if (b < (uint32_t)s_proc.grace_floor) b = (uint32_t)s_proc.grace_floor;
  if (b > half) b = half;
  if (b > 80) b = 80;
  // All bits set means that the caller imposes no cap of its own.
  const uint32_t budget = cap != 0xFFFFFFFFu && cap < b ? cap : b;
  if (!g.budget_logged) {
    g.budget_logged = true;
    line("rbe: invent grace budget=%u ms (floor=%d rtt=%u rtt_raw=%u tick_ema=%u delay_ms=%u "
         "cap=%u) slot=%d wire=%u",
         budget, s_proc.grace_floor, rtt, raw, s_proc.grace_tick_ema, delay_ms, cap, slot, w);
  }
  if (t - g.start < budget) return 1;
  // Retries after the expiry keep answering "invent" without counting the same wire tick twice.
  if (g.expired) return 0;
  g.expired = true;
  // After 15 counted expiries in a row, waiting only costs time, so it is skipped for 5 s. Gap-one
  // calls pass false and do not add to this count.
  if (count_expiry && ++s_proc.grace_expire_streak >= 15) {
    s_proc.grace_expire_streak = 0;
    s_proc.grace_off_until = stamp(t + 5000);
    line("rbe: invent grace OFF 5s (remote input consistently later than %u ms)", budget);
  }
  return 0;
}

void np_gap1_note_expire_invent() {
  // Ten expiries in a row with a measured RTT above 3 ms open a one-second shrink period, which
  // on_remote_miss applies to the flat gap-one cap. A remote hit or a smaller RTT restarts the
  // count.
  if (rtt_raw() > 3) {
    if (++s_st.gap1_expire_streak >= 10) {
      s_st.gap1_expire_streak = 0;
      s_st.gap1_shrink_until = stamp(now() + 1000);
      line("rbe: gap1 invent grace SHRINK %ums for %ums (stall expired into invent repeatedly; "
           "trusted RTT only)",
           6u, 1000u);
    }
  } else {
    s_st.gap1_expire_streak = 0;
  }
}

void pcap_freeze(uint32_t w, const RNetSessionStats* st, uint32_t cap, uint32_t gap) {
  const uint32_t t = now();
  // Stalls count every attempt, while pcap_enters counts freezes: the flag set below stays until
  // post_admit clears it.
  s_st.pcap_stalls++;
  // Refreshed on every stalled attempt, because np_auto_delay_tick lowers D only 30 s after the
  // latest one.
  s_st.pcap_last_entry = stamp(t);
  if (s_st.pcap_frozen) return;
  s_st.pcap_frozen = true;
  s_st.pcap_enters++;
  line("rbe: pcap FREEZE enter wire=%u remote=%u P=%d gap=%u D=%d", w, st->remote_tip, (int)cap,
       gap, D());
  read_env();
  RNetSession* s = session();
  if (!s_proc.adapt_delay || !s || slot_for_logic() != 0 || media()) return;
  // The window opens with its first freeze and still accepts one exactly 5000 ms later; a later
  // freeze starts a new window and counts as its first.
  if (s_st.adapt_window_start && !passed(s_st.adapt_window_start, t, 5001)) {
    s_st.adapt_entries++;
    const int32_t d = D();
    // The third freeze in a window asks for D+1, at most every 10 s and never beyond 16. If the
    // session refuses, the count stays, and the next freeze in the window asks again.
    if (s_st.adapt_entries >= 3 &&
        (s_st.adapt_last_bump == 0 || passed(s_st.adapt_last_bump, t, 10000)) && d <= 15 &&
        rnet_session_request_delay_change(s, d + 1) == 1) {
      s_st.adapt_last_bump = stamp(t);
      s_st.adapt_window_start = stamp(t);
      s_st.adapt_entries = 0;
      line("rbe: adaptive delay bump %d → %d (pcap freezes in window; P stays %d)", d, d + 1, P());
    }
  } else {
    s_st.adapt_window_start = stamp(t);
    s_st.adapt_entries = 1;
  }
}

int invent(uint32_t sim, uint32_t w, const RNetSessionStats* st, uint32_t gap, const char* reason,
           const char** out) {
  if (!std::strcmp(reason, "TIP_STALE")) s_st.inv_tip_stale++;
  else if (!std::strcmp(reason, "RUNWAY_EMPTY")) s_st.inv_runway_empty++;
  else s_st.inv_gap1_legacy++;  // every gap-one invention, GAP1_PHASE included
  // A gap of 0, where the tip is already past the missing tick, is counted with gap one.
  if (gap >= 3) s_st.inv_gap3++;
  else if (gap == 2) s_st.inv_gap2++;
  else s_st.inv_gap1++;
  const uint32_t t = now();
  // Within 50 ms of the last printed line only every sixteenth invention is logged, marked as a
  // burst.
  const bool quiet = s_proc.invent_line_time && !passed(s_proc.invent_line_time, t, 50);
  if (!quiet) {
    s_proc.invent_burst = 0;
    s_proc.invent_line_time = stamp(t);
    line("rbe: invent sim=%u wire=%u remote_tip=%u D=%d pred_depth=%u remote_lead=%d reason=%s%s",
         sim, w, st->remote_tip, D() > 0 ? D() : 0, gap, st->remote_lead, reason, "");
  } else if (++s_proc.invent_burst % 16 == 0) {
    line("rbe: invent sim=%u wire=%u remote_tip=%u D=%d pred_depth=%u remote_lead=%d reason=%s%s",
         sim, w, st->remote_tip, D() > 0 ? D() : 0, gap, st->remote_lead, reason, " (burst)");
  }
  s_st.late_pending = false;
  // Takes back the miss that on_remote_miss counted for this tick, so the automatic delay sees
  // only misses that ended with a real arrival. The test is needed because the window may have
  // been cleared in between, and the counter is unsigned.
  if (s_st.ad_misses > 0) s_st.ad_misses--;
  if (out) *out = reason;
  // An empty tag and a return of 0 tell the caller that the tick can go ahead with invented input.
  set_tag("");
  return 0;
}

}  // namespace

// ---- [SECTION] interface ---------------------------------------------------------------

void rbe_sched_process_reset_for_test(void) {
  // Clearing the process state also clears env_read, so the environment is read afresh at the next
  // use.
  std::memset(&s_proc, 0, sizeof s_proc);
  std::memset(&s_st, 0, sizeof s_st);
  std::memset(&s_bind, 0, sizeof s_bind);
}

// The binding and the process state stay as they are; only the per-session estimates, counters and
// stall tag restart.
extern "C" void rbe_sched_reset_session(void) { std::memset(&s_st, 0, sizeof s_st); }

// The binding is copied, but the references and callbacks inside it are used later, so what they
// point to must outlive the binding. Null unbinds, after which the helpers return their defaults.
extern "C" void rbe_sched_bind(const RbeSchedBinding* binding) {
  rbe_sched_reset_session();
  if (binding)
    s_bind = *binding;
  else
    std::memset(&s_bind, 0, sizeof s_bind);
}

extern "C" int rbe_sched_real_delay_enabled(void) { return zero_delay_mode() ? 0 : 1; }

extern "C" uint32_t rbe_sched_wire_for_sim(uint32_t sim) {
  // With a real delay, sim tick 100 consumes wire tick 100, since the delay was applied when the
  // input was stored. In zero-delay mode with D=5 it consumes 105.
  if (!zero_delay_mode() || !s_bind.delay_ref) return sim;
  int32_t d = D();
  d = d < 0 ? 0 : (d > 255 ? 255 : d);
  return sim + (uint32_t)d;
}

extern "C" void rbe_sched_sync_delay_from_session(void) {
  RNetSession* s = session();
  if (!s || !s_bind.delay_ref) return;
  uint32_t d = rnet_session_committed_delay(s);
  // A committed delay of 2 to 4 is raised to 5 when the rollback floor is on and the delay is
  // real.
  if (d >= 2 && d <= 4 && s_bind.rollback_floor_ref && *s_bind.rollback_floor_ref &&
      !zero_delay_mode()) {
    if (!s_proc.floor_logged) {
      s_proc.floor_logged = true;
      line("rbe: delay floor %u → %u (rollback min D; lobby seed was undersized)", d, 5u);
    }
    d = 5;
  }
  // Values 0 and 1 are ignored, and the local delay stays as it was.
  if (d < 2) return;
  if ((int32_t)d != *s_bind.delay_ref) {
    line("rbe: delay committed %d → %u (session)", *s_bind.delay_ref, d);
    *s_bind.delay_ref = (int32_t)d;
  }
}

extern "C" void rbe_sched_note_mispredict(uint32_t age) {
  read_env();
  s_st.mispredicts++;
  s_st.mispredict_age_sum += age;
  if (age > s_st.mispredict_age_max) s_st.mispredict_age_max = age;
  if (!s_proc.timesync) return;
  // During an episode, a tip hold or media the mispredict is counted but adds no pacing debt.
  if (episode() || tip_hold() || media()) {
    s_st.suppressed_rb++;
    return;
  }
  const uint32_t t = now();
  if (s_st.ts_off_until && before(t, s_st.ts_off_until)) {
    s_st.suppressed_off++;
    return;
  }
  const uint32_t ema = s_st.ts_tick_ema_ms;
  // Each mispredict costs one and a quarter ticks: 20 ms at a 16 ms tick, and also 20 ms before a
  // tick has been measured.
  const uint32_t step = ema ? ema + ema / 4 : 20;
  const uint32_t cap = debt_cap();
  const uint32_t dm = D() > 0 ? (uint32_t)D() : 2;
  // Age beyond D adds a quarter step per tick. With D=5, age 9 and a step of 20 that is 4 * 20 / 4
  // = 20 ms more; the test before it keeps the unsigned subtraction from wrapping.
  const uint32_t extra = age > dm ? ((age - dm) * step) / 4 : 0;
  s_st.ts_off_until = 0;
  // Debt that stays at the cap shows that slowing down does not help. After 18 such mispredicts in
  // a row the debt is dropped and pacing takes no new debt from mispredicts for 10 s.
  if (s_st.ts_debt_ms >= cap) {
    if (++s_st.pegged_streak >= 18) {
      s_st.pegged_streak = 0;
      s_st.ts_debt_ms = 0;
      s_st.ts_off_until = stamp(t + 10000);
      line("rbe: timesync OFF 10s (mispredicts keep landing at the pacing cap — transit latency, "
           "not phase skew)");
      return;
    }
  } else {
    s_st.pegged_streak = 0;
  }
  const uint32_t debt = s_st.ts_debt_ms + step + extra;
  // With a cap of 48, a debt of 40 and a step of 20 end at 48, while the running total still grows
  // by the full 20.
  s_st.ts_debt_ms = debt < cap ? debt : cap;
  s_st.debts_applied++;
  s_st.debt_added_total += step + extra;
}

extern "C" int rbe_sched_pre_admit(uint32_t sim, uint32_t w, const RNetSessionStats* st) {
  // Returns 1 to hold this attempt and 0 to go on. A held attempt leaves before step 4, so it adds
  // nothing to the lead figures, the automatic delay or the scorecard.
  if (!st) return 0;
  read_env();
  const uint32_t t = now();
  // 1. tip-arrival estimate
  if (!s_st.tip_have) {
    s_st.tip_have = true;
    s_st.tip_seen = st->remote_tip;
    s_st.tip_time = t;
  } else if (st->remote_tip != s_st.tip_seen) {
    // Several ticks arriving together count as one arrival, since only the change of the tip is
    // seen. Gaps over 250 ms do not enter the average.
    const uint32_t dt = t - s_st.tip_time;
    if (dt >= 1 && dt <= 250)
      s_st.tip_arrival_ema_ms =
          s_st.tip_arrival_ema_ms ? (3 * s_st.tip_arrival_ema_ms + dt) / 4 : dt;
    s_st.tip_seen = st->remote_tip;
    s_st.tip_time = t;
  }
  // 2. veto
  const char* text = nullptr;
  // The integration may refuse the attempt before any pacing is charged; an empty text falls back
  // to a fixed tag.
  if (s_bind.pre_admit_hold && s_bind.pre_admit_hold(s_bind.user, sim, w, &text)) {
    set_tag(text && text[0] ? text : "pre_admit_hold");
    cross_os_line(sim, st);
    return 1;
  }
  // 3. pacing hold
  if (!episode() && s_proc.timesync) {
    // Media drops the debt altogether, so no pacing is left over to be paid when it ends.
    if (media()) {
      s_st.ts_debt_ms = 0;
      s_st.ts_stall_until = 0;
      s_st.ts_logged = false;
    } else {
      // Debt is paid once per new wire tick, not per attempt; retries of the same tick only wait
      // out the stall already set.
      if (!s_st.last_wire_have || w != s_st.last_wire) {
        if (s_st.last_wire_have && w == s_st.last_wire + 1) {
          const uint32_t dt = t - s_st.last_wire_time;
          if (dt >= 1 && dt <= 250)
            s_st.ts_tick_ema_ms = s_st.ts_tick_ema_ms ? (7 * s_st.ts_tick_ema_ms + dt) / 8 : dt;
        }
        s_st.last_wire = w;
        s_st.last_wire_time = t;
        s_st.last_wire_have = true;
        if (s_st.ts_debt_ms > 0) {
          const uint32_t before_pay = s_st.ts_debt_ms;
          // At most 6 ms are paid per tick, which spreads the slowdown: a debt of 20 is paid as 6,
          // 6, 6 and 2 over four wire ticks.
          const uint32_t take = before_pay < 6 ? before_pay : 6;
          s_st.ts_debt_ms -= take;
          s_st.ts_stall_until = stamp(t + take);
          if (before_pay <= 6) s_st.ts_logged = false;
          if (!s_st.ts_logged) {
            line("rbe: timesync pacing (debt=%u ms tick=%u ms — shaving <=6 ms/tick)", before_pay,
                 s_st.ts_tick_ema_ms);
            s_st.ts_logged = true;
          }
        }
      }
      if (s_st.ts_stall_until) {
        if (before(t, s_st.ts_stall_until)) {
          set_tag("timesync_pace");
          cross_os_line(sim, st);
          return 1;
        }
        s_st.ts_stall_until = 0;
      }
    }
  }
  // 4. phase-control interval
  const int32_t lead = st->remote_lead;
  // The lead figures cover the time since the last phase-control line, which resets the count and
  // so restarts minimum and maximum.
  if (s_st.lead_count == 0 || lead < s_st.lead_min) s_st.lead_min = lead;
  if (s_st.lead_count == 0 || lead > s_st.lead_max) s_st.lead_max = lead;
  s_st.lead_sum += lead;
  s_st.lead_count++;
  // 5. ahead streak
  if (s_proc.timesync && !media() && !episode() && !tip_hold() &&
      !cb(s_bind.lockstep_no_invent) && lead < 0) {
    s_st.ahead_streak++;
    // A negative lead must last eight attempts before it costs anything; then debt is added at the
    // 8th, 12th, 16th and so on.
    if (s_st.ahead_streak >= 8 && s_st.ahead_streak % 4 == 0) {
      // Half a tick, held within 4 to 12 ms: 17 ms gives 8, which is also the value before a
      // measurement.
      uint32_t add = s_st.ts_tick_ema_ms ? s_st.ts_tick_ema_ms / 2 : 8;
      add = add < 4 ? 4 : (add > 12 ? 12 : add);
      const uint32_t debt = s_st.ts_debt_ms + add;
      s_st.ts_debt_ms = debt < debt_cap() ? debt : debt_cap();
      s_st.debt_added_total += add;
    }
  } else {
    s_st.ahead_streak = 0;
  }
  // 6, 7. runway and phase-control lines
  uint32_t raw = 0;
  const uint32_t rtt = np_invent_rtt_ms(&raw);
  if (!s_proc.runway_line || passed(s_proc.runway_line, t, 1000)) {
    s_proc.runway_line = stamp(t);
    line("rbe: runway sim=%u wire=%u remote_tip=%u D=%d P=%d pred_depth=%u remote_lead=%d "
         "runway_rem=%d cushion=%d rtt=%u rtt_raw=%u",
         sim, w, st->remote_tip, D() > 0 ? D() : 0, P(), gap_of(w, st->remote_tip), lead, lead,
         s_st.cushion ? 1 : 0, rtt, raw);
  }
  if (!s_proc.phase_line || passed(s_proc.phase_line, t, 1000)) {
    s_proc.phase_line = stamp(t);
    const uint32_t n = s_st.mispredicts;
    line("rbe: phase ctrl slot=%d sim=%u lead=%d lead_avg=%d lead_min=%d lead_max=%d debt_ms=%u "
         "debt_added=%u mispredict=%u mispredict_age_avg=%u mispredict_age_max=%u note_late=%u "
         "suppressed_rb=%u suppressed_off=%u D=%d",
         slot_for_log(), sim, lead,
         s_st.lead_count ? (int32_t)(s_st.lead_sum / (int64_t)s_st.lead_count) : lead,
         s_st.lead_min, s_st.lead_max, s_st.ts_debt_ms, (uint32_t)s_st.debt_added_total, n,
         n ? (uint32_t)(s_st.mispredict_age_sum / n) : 0, s_st.mispredict_age_max,
         s_st.debts_applied, s_st.suppressed_rb, s_st.suppressed_off, D());
    s_st.lead_count = 0;
    s_st.lead_sum = 0;
  }
  // 8-11
  cross_os_line(sim, st);
  // The order matters: the automatic delay refreshes the transit estimate that the scorecard
  // prints and cushion_check uses.
  np_auto_delay_tick();
  np_scorecard_sample(sim, w, st);
  cushion_check(lead);
  return 0;
}

extern "C" int rbe_sched_on_remote_miss(int slot, uint32_t sim, uint32_t w,
                                        const RNetSessionStats* st, uint32_t cap,
                                        const char** out) {
  if (out) *out = "";
  // Without statistics nothing can be judged, so the answer is to wait, with an empty reason.
  if (!st) return 1;
  read_env();
  const uint32_t t = now();
  // 2. miss bookkeeping, once per wire tick
  const bool first_for_w = !s_proc.miss_have || s_proc.miss_wire != w;
  // Retries for the same wire tick count as one miss and keep the first start time. The key is the
  // wire tick alone, so two slots missing the same tick share that start.
  if (first_for_w) {
    s_proc.miss_have = true;
    s_proc.miss_wire = w;
    s_proc.miss_t0 = t;
    s_st.sc_misses++;
    s_st.ad_misses++;
    s_st.late_pending = true;
    s_st.late_miss_time = t;
  }
  // 3. lockstep
  if (cb(s_bind.lockstep_no_invent)) {
    // Lockstep always waits and never reaches an invention; what follows only selects the reason
    // that is reported.
    const char* reason;
    if (s_bind.lockstep_stall_tag) {
      reason = s_bind.lockstep_stall_tag(s_bind.user);
      if (!reason || !reason[0]) reason = "lockstep_no_invent";
    } else {
      reason = media() ? "media" : (cb(s_bind.desync_hold) ? "desync_hold" : "lockstep_no_invent");
    }
    return stall_with(slot, sim, w, st, reason, out, true);
  }
  // 4. boot tip
  const int32_t dm = D() >= 3 ? D() : 2;
  // The first ticks lie within the delay prefix, so there is nothing real to predict from yet.
  // With D=5 the wait lasts until the tip passes 5.
  if (st->remote_tip <= (uint32_t)dm) {
    if (!s_st.boot_logged) {
      s_st.boot_logged = true;
      line("rbe: boot tip wait sim=%u wire=%u remote_tip=%u D=%d (no invent until peer past "
           "delay-prefix — rematch dig asymmetry)",
           sim, w, st->remote_tip, dm);
    }
    return stall_with(slot, sim, w, st, "boot_tip_wait", out, false);
  }
  const uint32_t gap = gap_of(w, st->remote_tip);
  // 5. prediction cap
  if ((int32_t)(w - st->remote_tip) > (int32_t)cap) {
    // Beyond the cap no input is invented, however long the wait; the freeze ends when an
    // admission succeeds and post_admit runs.
    pcap_freeze(w, st, cap, gap);
    admit_stats_line();
    return stall_with(slot, sim, w, st, "pcap_freeze", out, false);
  }
  // 6. cushion
  if (s_st.cushion && !episode()) {
    // While the cushion is being rebuilt a miss waits, because inventing would use up the lead
    // being regained. The exception is an armed catch-up with a lead above D plus P: with D=5 and
    // P=4 a lead of 10 goes on to the rules below, while 9 still waits.
    bool go_on = false;
    if (s_st.catchup_until) {
      if (before(t, s_st.catchup_until)) {
        const int32_t p = P();
        const int32_t pm = p <= 0 ? 4 : (p <= 2 ? 2 : p);
        go_on = st->remote_lead > D() + pm;
      } else {
        s_st.catchup_until = 0;
      }
    }
    if (!go_on) return stall_with(slot, sim, w, st, "cushion_rebuild", out, true);
  }
  // 7. gap-one switch
  if (!s_proc.gap1_logged) {
    s_proc.gap1_logged = true;
    line("rbe: gap1 invent %s (short grace then invent while remote_lead healthy%s)",
         s_proc.gap1_invent ? "ON" : "OFF", s_proc.gap1_invent ? "" : "; RBE_RB_GAP1_INVENT=0");
  }
  // 8. t0 of this wire tick is s_proc.miss_t0
  const uint32_t waited = t - s_proc.miss_t0;
  // 9. tip-stale rule
  if (!s_proc.gap1_invent) {
    // With gap-one invention off, a positive lead means the input should be on its way, so the
    // wait is four RTTs held within 150 to 400 ms. An RTT of 21 gives 150, one of 60 gives 240. A
    // lead of zero or less goes on to step 11.
    if (st->remote_lead > 0) {
      uint32_t lim = 4 * np_invent_rtt_ms(nullptr);
      lim = lim < 150 ? 150 : (lim > 400 ? 400 : lim);
      if (waited >= lim) return invent(sim, w, st, gap, "TIP_STALE", out);
      // Counted once per wire tick, not for each retry.
      if (!s_proc.cushion_wait_have || s_proc.cushion_wait_wire != w) {
        s_proc.cushion_wait_have = true;
        s_proc.cushion_wait_wire = w;
        s_st.cushion_waits++;
        if (gap == 1) {
          s_st.gap1_graces++;
          admit_stats_line();
        }
      }
      return stall_with(slot, sim, w, st, "tip_stale_wait", out, true);
    }
  } else if (gap == 1) {
    // 10. gap-one grace
    if (s_proc.gap1_cap_set) {
      if (!s_proc.gap1_cap_logged) {
        s_proc.gap1_cap_logged = true;
        line("rbe: gap1 invent grace cap=%d ms (RBE_RB_GAP1_GRACE_MS override; §28 adaptive "
             "split disabled)",
             s_proc.gap1_cap);
      }
    } else {
      if (!s_proc.gap1_cap_logged) {
        s_proc.gap1_cap_logged = true;
        line("rbe: gap1 invent grace: adaptive §28 split (healthy/advancing tip waits a few ms; "
             "stale tip invents now; RBE_RB_GAP1_GRACE_MS forces a flat cap)");
      }
    }
    const char* reason = "GAP1_LEGACY";
    uint32_t gcap;
    const uint32_t raw = rtt_raw();
    if (s_proc.gap1_cap_set) {
      if (s_proc.gap1_cap == 0) return invent(sim, w, st, gap, reason, out);
      gcap = (uint32_t)s_proc.gap1_cap;
      // The shrink period cuts the flat cap to 6 ms; once it is over or the RTT is no longer above
      // 3 ms, it is cancelled.
      if (raw > 3 && s_st.gap1_shrink_until && before(t, s_st.gap1_shrink_until)) {
        if (gcap > 6) gcap = 6;
      } else {
        s_st.gap1_shrink_until = 0;
      }
    } else {
      const uint32_t ema = s_st.tip_arrival_ema_ms;
      const uint32_t since = t - s_st.tip_time;
      // The tip counts as advancing while its last change is less than 1.5 average intervals old:
      // under 24 ms for an average of 16, and up to 25 ms without an average.
      const bool case_a = s_st.tip_have && st->remote_lead > 0 &&
                          (ema ? 2 * since < 3 * ema : 2 * since < 51);
      // The split selects the reported reason and the counter, which grows with every attempt;
      // both cases then use the same cap.
      if (case_a) {
        reason = "GAP1_PHASE";
        s_st.gap1_case_a++;
      } else {
        s_st.gap1_case_b++;
      }
      if (media()) return invent(sim, w, st, gap, reason, out);
      // Half the RTT plus 4 ms, flat at 20 from an RTT of 34 on: an RTT of 20 gives 14, and an
      // unmeasured 0 gives 4.
      gcap = raw < 34 ? raw / 2 + 4 : 20;
    }
    if (np_invent_grace_stall_ex(slot, w, gcap, false)) {
      if (!s_proc.gap1_grace_have || s_proc.gap1_grace_wire != w) {
        s_proc.gap1_grace_have = true;
        s_proc.gap1_grace_wire = w;
        s_st.gap1_graces++;
        admit_stats_line();
      }
      return stall_with(slot, sim, w, st, "gap1_grace", out, false);
    }
    np_gap1_note_expire_invent();
    return invent(sim, w, st, gap, reason, out);
  }
  // 11. depth and runway
  if (gap >= 2) {
    const uint32_t raw = rtt_raw();
    const uint32_t m = raw > synth_rtt() ? raw : synth_rtt();
    // Deeper gaps wait at least 40 ms, or one RTT if that is longer: a measured 60 waits 60, a
    // measured 20 waits 40. Each further invented tick makes a later correction longer.
    const uint32_t depth_wait = raw >= 4 && m >= 41 ? m : 40;
    if (waited < depth_wait) return stall_with(slot, sim, w, st, "depth_stale_wait", out, false);
  }
  // The grace clock starts only here, so for deep gaps its wait of up to 12 ms comes on top of the
  // depth wait. A gap of 0 arrives here directly.
  if (np_invent_grace_stall_ex(slot, w, 12, true))
    return stall_with(slot, sim, w, st, "runway_grace", out, true);
  return invent(sim, w, st, gap, "RUNWAY_EMPTY", out);
}

extern "C" void rbe_sched_note_remote_hit(void) {
  s_st.gap1_expire_streak = 0;
  // Only a hit that follows an open miss yields a lateness sample: a miss at 1000 and a hit at
  // 1030 give 30 ms.
  if (!s_st.late_pending) return;
  s_st.late_pending = false;
  const uint32_t late = now() - s_st.late_miss_time;
  // Two seconds or more is taken as an interruption, not as lateness that a larger delay could
  // cover.
  if (late > 1999) return;
  s_st.late_count++;
  s_st.late_sum += late;
  if (late > s_st.late_max) s_st.late_max = late;
}

// To be called after a tick was admitted; it ends the stall tag and the prediction-cap freeze, so
// the next freeze counts as a new entry.
extern "C" void rbe_sched_post_admit(int invented) {
  set_tag("");
  if (s_st.pcap_frozen) {
    s_st.pcap_frozen = false;
    line("rbe: pcap FREEZE exit (remote caught up / invent ok) D=%d enters=%u", D(),
         s_st.pcap_enters);
  }
  if (invented) admit_stats_line();
  if (RNetSession* s = session()) {
    RNetSessionStats st;
    rnet_session_get_stats(s, &st);
    cross_os_line(st.sim_tick, &st);
  }
}

extern "C" void rbe_sched_note_episode_boundary(void) {
  s_st.pegged_streak = 0;
  // A further boundary during a rebuild leaves the start time alone, so repeated episodes do not
  // keep pushing back the 400 ms after which a smaller lead is enough.
  if (s_st.cushion) return;
  s_st.cushion = true;
  s_st.cushion_since = stamp(now());
}

extern "C" void rbe_sched_timesync_on_episode_boundary(void) { rbe_sched_note_episode_boundary(); }

extern "C" void rbe_sched_arm_absurd_invent_catchup(void) {
  // For 2.5 s a miss may be invented despite an ongoing rebuild, provided the lead is above the
  // limit checked in on_remote_miss. A finished rebuild cancels it early.
  s_st.catchup_until = stamp(now() + 2500);
  line("rbe: absurd invent catchup armed %u ms (baseline-abort realign — invent allowed despite "
       "absurd lead)",
       2500u);
}

extern "C" void rbe_sched_set_admit_stall(const char* text) { set_tag(text); }
extern "C" void rbe_sched_clear_admit_stall(void) { set_tag(""); }
// Points into the session state, so the text changes with the next tag or reset; a caller that
// wants to keep it must copy it.
extern "C" const char* rbe_sched_admit_stall_tag(void) { return s_st.tag; }

extern "C" int64_t rbe_mono_ms(void) { return (int64_t)(plat_mono_ns() / 1000000u); }
