// Netplay session figures over loopback: lockstep ticks per second that two
// sessions in one process sustain with no added latency, and the time to
// transfer an 8 MiB state blob, clean and under 10 % simulated loss.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/socket.h"
#include "rnet/rnet.h"
#include "rnet/rnet_session_int.h"

namespace {

constexpr uint32_t kMagic = 0x524E4554u;

// The payload depends on the tick alone, its low byte repeated eight times, so tick 0x1FF gives
// eight bytes of 0xFF.
void sample(uint32_t tick, RNetInputSample* out, void*) {
  out->length = 8;
  std::memset(out->payload, (int)(tick & 0xFF), 8);
}
void publish(uint32_t, const RNetInputSample*, uint32_t, void* user) {
  ++*static_cast<uint64_t*>(user);
}

// Two sessions joined over loopback, with a count of the ticks each one publishes. The sessions
// hold pointers to these counters, so a Pair has to stay where it was built until its destructor
// has destroyed both.
struct Pair {
  uint64_t host_published = 0, guest_published = 0;
  RNetSession* host = nullptr;
  RNetSession* guest = nullptr;

  explicit Pair(int loss_pct) {
    // Cleared before the sessions are created, so that settings inherited from the shell do not
    // skew the figures.
    for (const char* v : {"RNET_SIM_LATENCY_MS", "RNET_SIM_JITTER_MS", "RNET_SIM_SEED"})
      unsetenv(v);
    if (loss_pct > 0)
      setenv("RNET_SIM_LOSS_PCT", std::to_string(loss_pct).c_str(), 1);
    else
      unsetenv("RNET_SIM_LOSS_PCT");
    RNetSessionConfig c{};
    c.player_count = 2;
    c.input_delay = 2;
    c.window_margin = 3;
    c.session_id = 0xBE;
    c.protocol_magic = kMagic;
    RNetSessionCallbacks hcb{sample, publish, nullptr, nullptr, &host_published};
    RNetSessionCallbacks gcb{sample, publish, nullptr, nullptr, &guest_published};
    host = rnet_session_create(&c, &hcb);
    // The host was created from the zeroed slot 0; the guest shares the rest of the configuration,
    // and only its slot differs.
    c.local_slot = 1;
    guest = rnet_session_create(&c, &gcb);
    // Port 0 lets the system pick a free port, which is why the host has to start first and its
    // bound port be read back for the guest.
    rnet_session_start_lan(host, "127.0.0.1:0", "");
    PlatSockAddr4 a{};
    plat_sock_local_addr(rnet_session_transport_for_test(host)->socket, &a);
    // Bytes 2 and 3 of the address hold the port, high byte first: 0x1F, 0x90 gives 8080.
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&a) + 2;
    const std::string peer = "127.0.0.1:" + std::to_string((p[0] << 8) | p[1]);
    rnet_session_start_lan(guest, "127.0.0.1:0", peer.c_str());
    // A handshake that misses the five seconds raises nothing here; callers have to test
    // running().
    const uint64_t deadline = rnet_os_monotonic_ms() + 5000;
    while (rnet_os_monotonic_ms() < deadline &&
           !(rnet_session_is_running(host) && rnet_session_is_running(guest))) {
      rnet_session_pump(host);
      rnet_session_pump(guest);
      rnet_session_wait_recv(host, 1);
    }
  }
  ~Pair() {
    rnet_session_destroy(host);
    rnet_session_destroy(guest);
    unsetenv("RNET_SIM_LOSS_PCT");
  }
  bool running() const { return rnet_session_is_running(host) && rnet_session_is_running(guest); }
};

// The tick is read again on each pass because advancing moves it; the loop ends at the first tick
// the session will not admit.
void admit_all(RNetSession* s) {
  rnet_session_pump(s);
  while (rnet_session_try_admit(s, rnet_session_sim_tick(s))) rnet_session_advance(s);
}

void BM_LockstepTicks(benchmark::State& state) {
  Pair pair(0);
  if (!pair.running()) {
    state.SkipWithError("handshake failed");
    return;
  }
  constexpr uint64_t kTicks = 2000;
  uint64_t ticks = 0;
  for (auto _ : state) {
    // Counted from the host's total, and the slower side decides: from 5000, both must reach 7000.
    const uint64_t target = pair.host_published + kTicks;
    const uint64_t deadline = rnet_os_monotonic_ms() + 30000;
    while ((pair.host_published < target || pair.guest_published < target) &&
           rnet_os_monotonic_ms() < deadline) {
      admit_all(pair.host);
      admit_all(pair.guest);
    }
    ticks += kTicks;
  }
  state.counters["ticks_per_s"] = benchmark::Counter((double)ticks, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LockstepTicks)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StateTransfer8MiB(benchmark::State& state) {
  Pair pair((int)state.range(0));
  if (!pair.running()) {
    state.SkipWithError("handshake failed");
    return;
  }
  std::vector<uint8_t> blob(RNET_STATE_BLOB_MAX);
  // Takes bits 24 to 31 of the product, so neighbouring bytes differ: index 1 gives 0x9E, index 2
  // gives 0x3C.
  for (size_t i = 0; i < blob.size(); i++) blob[i] = (uint8_t)(i * 2654435761u >> 24);
  for (auto _ : state) {
    if (rnet_session_state_begin(pair.host, 0, 0, blob.data(), (uint32_t)blob.size()) != 0) {
      state.SkipWithError("begin failed");
      return;
    }
    const uint64_t deadline = rnet_os_monotonic_ms() + 120000;
    bool done = false;
    while (!done && rnet_os_monotonic_ms() < deadline) {
      rnet_session_pump(pair.host);
      rnet_session_pump(pair.guest);
      done = rnet_session_state_take_ready(pair.guest, nullptr, nullptr, nullptr, nullptr) &&
             rnet_session_state_take_ready(pair.host, nullptr, nullptr, nullptr, nullptr);
    }
    if (!done) {
      state.SkipWithError("transfer did not finish");
      return;
    }
    // Both ends close the transfer before the next iteration begins another on the same pair.
    rnet_session_state_finish(pair.host, 0);
    rnet_session_state_finish(pair.guest, 0);
  }
  // The 8.0 is the blob size in MiB and has to follow RNET_STATE_BLOB_MAX; three iterations count
  // as 24 MiB.
  state.counters["MiB_per_s"] =
      benchmark::Counter(8.0 * (double)state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StateTransfer8MiB)->Arg(0)->Arg(10)->ArgName("loss_pct")->Unit(benchmark::kMillisecond)
    ->UseRealTime()->Iterations(3);

}  // namespace
