// The receive-side link simulator: delays, jitters and drops the datagrams a
// transport receives, configured only from RNET_SIM_* environment variables.
// It announces itself loudly on the error stream so that no measurement is
// mistaken for a clean one. Created by a transport on its first receive.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/log.h"
#include "rnet/rnet.h"

namespace {

constexpr uint32_t kLossCeilingPct = 90;    // above this the handshakes never complete
// A latency above this keeps the simulator from engaging at all, whereas a loss above its ceiling
// is clamped.
constexpr uint32_t kLatencyCeilingMs = 2000;
constexpr uint32_t kDefaultSeed = 0x5EED1234u;
constexpr uint64_t kStatusPeriodMs = 10000;

struct HeldDatagram {
  uint8_t data[RNET_DATAGRAM_MAX];
  uint32_t length;
  uint64_t due_ms;
  RNetEndpoint source;
  uint8_t used;
};

}  // namespace

// The slots are an unordered pool: hold takes the first free one and due searches them for the
// earliest deadline. The zeroed allocation in create leaves the slots free and the counters at 0.
struct RNetNetsim {
  HeldDatagram slots[RNET_NETSIM_SLOTS];
  uint32_t latency_ms;
  uint32_t jitter_ms;
  uint32_t loss_pct;
  uint32_t rng;
  uint64_t next_status_ms;
  uint64_t held;
  uint64_t overflow;
  uint64_t dropped;
  // The number of slots in use; it must change together with a slot's used flag, as hold and due
  // do.
  uint32_t depth;
  uint32_t peak_depth;
  // Lines caused by received traffic are rate-limited per simulator.
  PlatRateLimit overflow_log;
  PlatRateLimit caller_log;
};

namespace {

// A variable counts when set and non-empty; its leading decimal digits are
// the value (none: 0). *numeric tells whether it began with a digit.
uint32_t env_u32(const char* name, bool* present, bool* numeric) {
  const char* v = std::getenv(name);
  *present = v && v[0];
  *numeric = *present && v[0] >= '0' && v[0] <= '9';
  if (!*present) return 0;
  // On overflow strtoull returns its largest value, so an overlong number still ends at the 32-bit
  // clamp below.
  unsigned long long x = std::strtoull(v, nullptr, 10);
  // strtoull accepts a sign and would turn "-1" into a huge number; text that does not begin with
  // a digit counts as 0 instead.
  if (v[0] == '-' || v[0] == '+' || !*numeric) return 0;
  return x > 0xFFFFFFFFull ? 0xFFFFFFFFu : (uint32_t)x;
}

// A xorshift generator: the new state is also the result. A zero state would yield zero forever,
// so the seed must not be 0.
uint32_t draw(RNetNetsim* s) {
  uint32_t x = s->rng;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  s->rng = x;
  return x;
}

void print_engaged(const RNetNetsim* s) {
  std::fprintf(stderr,
               LOG_RNET "*** LINK SIMULATOR ENGAGED *** +%ums recv delay, +/-%ums jitter, %u%% "
                        "loss (this side only; peer adds its own). held=%llu dropped=%llu "
                        "overflow=%llu queue=%u/%u\n",
               s->latency_ms, s->jitter_ms, s->loss_pct, (unsigned long long)s->held,
               (unsigned long long)s->dropped, (unsigned long long)s->overflow, s->peak_depth,
               (unsigned)RNET_NETSIM_SLOTS);
  std::fflush(stderr);
}

}  // namespace

extern "C" RNetNetsim* rnet_netsim_create(void) {
  bool present, numeric;
  uint32_t latency = env_u32("RNET_SIM_LATENCY_MS", &present, &numeric);
  uint32_t loss = env_u32("RNET_SIM_LOSS_PCT", &present, &numeric);
  // Jitter or a seed alone does not engage the simulator. The transport takes null as the sign to
  // receive directly.
  if (latency == 0 && loss == 0) return nullptr;
  if (loss > kLossCeilingPct) {
    std::fprintf(stderr,
                 LOG_RNET "RNET_SIM_LOSS_PCT=%u clamped to 90 — above that the handshakes never "
                          "complete and the run measures nothing\n",
                 loss);
    std::fflush(stderr);
    loss = kLossCeilingPct;
  }
  if (latency > kLatencyCeilingMs) {
    std::fprintf(stderr,
                 LOG_RNET "RNET_SIM_LATENCY_MS=%u exceeds the %u ms ceiling — refusing to engage "
                          "(a hold that long is indistinguishable from a hung link)\n",
                 latency, kLatencyCeilingMs);
    std::fflush(stderr);
    return nullptr;
  }
  uint32_t jitter = env_u32("RNET_SIM_JITTER_MS", &present, &numeric);
  // With loss alone the latency is 0, so any jitter is reduced to 0 as well.
  if (jitter > latency) {
    std::fprintf(stderr,
                 LOG_RNET "RNET_SIM_JITTER_MS=%u clamped to the %u ms latency (a wider spread "
                          "would need negative delay)\n",
                 jitter, latency);
    std::fflush(stderr);
    jitter = latency;
  }
  auto* s = static_cast<RNetNetsim*>(std::calloc(1, sizeof(RNetNetsim)));
  if (!s) return nullptr;
  s->latency_ms = latency;
  s->jitter_ms = jitter;
  s->loss_pct = loss;
  uint32_t seed = env_u32("RNET_SIM_SEED", &present, &numeric);
  // An unset, non-numeric or zero seed falls back to the fixed default, which keeps the generator
  // out of its zero state.
  s->rng = (present && numeric && seed != 0) ? seed : kDefaultSeed;
  print_engaged(s);
  s->next_status_ms = rnet_os_monotonic_ms() + kStatusPeriodMs;
  return s;
}

// Datagrams still held are discarded with the simulator; they are not delivered or added to the
// dropped count.
extern "C" void rnet_netsim_destroy(RNetNetsim* sim) {
  if (!sim) return;
  std::fprintf(stderr,
               LOG_RNET "link simulator released — held=%llu dropped=%llu overflow=%llu peak "
                        "queue=%u\n",
               (unsigned long long)sim->held, (unsigned long long)sim->dropped,
               (unsigned long long)sim->overflow, sim->peak_depth);
  std::fflush(stderr);
  std::free(sim);
}

// Returns 1 when the simulator has taken the datagram, whether queued or dropped, and 0 when it
// stays with the caller, which may deliver it at once.
extern "C" int rnet_netsim_hold(RNetNetsim* sim, const void* data, size_t length,
                                const RNetEndpoint* source) {
  if (!sim || !data || length == 0 || length > RNET_DATAGRAM_MAX) return 0;
  // At 25 percent loss the remainders 0 to 24 drop the datagram. With no loss configured the draw
  // is skipped, so the generator then advances for jitter only.
  if (sim->loss_pct && draw(sim) % 100u < sim->loss_pct) {
    sim->dropped++;
    return 1;
  }
  HeldDatagram* slot = nullptr;
  for (HeldDatagram& h : sim->slots) {
    if (!h.used) {
      slot = &h;
      break;
    }
  }
  if (!slot) {
    sim->overflow++;
    plat_log_limited(&sim->overflow_log, stderr,
                     LOG_RNET "LINK SIMULATOR OVERFLOW — hold queue full at %u, delivering "
                              "undelayed (total %llu). Timings in this run are NOT the "
                              "configured ones.",
                     (unsigned)RNET_NETSIM_SLOTS, (unsigned long long)sim->overflow);
    std::fflush(stderr);
    return 0;
  }
  int64_t delay = sim->latency_ms;
  if (sim->jitter_ms) {
    // The odd span makes the spread symmetric. With latency 100 and jitter 20 it is 41: remainders
    // 0 to 40 become -20 to +20, and the delay falls between 80 and 120 ms.
    uint32_t span = 2u * sim->jitter_ms + 1u;
    delay += (int64_t)(draw(sim) % span) - (int64_t)sim->jitter_ms;
  }
  std::memcpy(slot->data, data, length);
  slot->length = (uint32_t)length;
  // Each datagram gets its own due time, so with jitter a later arrival can be released before an
  // earlier one.
  slot->due_ms = rnet_os_monotonic_ms() + (uint64_t)(delay < 0 ? 0 : delay);
  // Without a source the endpoint is zeroed, because the slot may still hold an earlier sender;
  // the transport reads family 0 as no source.
  if (source)
    slot->source = *source;
  else
    std::memset(&slot->source, 0, sizeof slot->source);
  slot->used = 1;
  sim->held++;
  sim->depth++;
  if (sim->depth > sim->peak_depth) sim->peak_depth = sim->depth;
  return 1;
}

extern "C" int rnet_netsim_due(RNetNetsim* sim, void* buf, size_t cap, RNetEndpoint* source) {
  if (!sim) return 0;
  uint64_t now = rnet_os_monotonic_ms();
  HeldDatagram* best = nullptr;
  for (HeldDatagram& h : sim->slots) {
    // The earliest due time wins; on a tie the lower slot index does, which need not be the first
    // to arrive.
    if (h.used && h.due_ms <= now && (!best || h.due_ms < best->due_ms)) best = &h;
  }
  if (!best) return 0;
  // Freed before the size check, so a datagram too big for buf is lost instead of being chosen
  // again on every later call. Its bytes stay readable for the copy below.
  best->used = 0;
  sim->depth--;
  if (!buf || best->length > cap) {
    plat_log_limited(&sim->caller_log, stderr,
                     LOG_RNET "link simulator dropping a %u-byte datagram into a %u-byte buffer "
                              "— this is a caller bug, not simulated loss",
                     best->length, (unsigned)(buf ? cap : 0));
    std::fflush(stderr);
    return 0;
  }
  std::memcpy(buf, best->data, best->length);
  if (source) *source = best->source;
  return (int)best->length;
}

extern "C" void rnet_netsim_heartbeat(RNetNetsim* sim) {
  if (!sim) return;
  uint64_t now = rnet_os_monotonic_ms();
  if (now < sim->next_status_ms) return;
  print_engaged(sim);
  // Counted from now and not from the missed time, so a long pause between calls gives one status
  // line and no burst.
  sim->next_status_ms = now + kStatusPeriodMs;
}
