// Two players play the demo in lockstep. Two test twins (the player's own
// libraries and start-up with test seams), headless, on the demo disc with
// the built-in BIOS and equal blank cards, each with its own pad script:
// every tick's trace line is the same on both sides, and the inputs the
// ports got are the two scripts D ticks later; the same through the link
// simulator. Then the shipped player itself, twice: both play, and when
// seat 1 dies seat 0 ends its run on its own as a lost peer. In rollback
// play both boot digest gates open on one digest and the traces, which then
// carry the rollback digests, agree as long as the inputs follow the scripts.
// A RAM byte flipped on one side is found by the frame commits and repaired
// by the fork recovery; a VRAM byte flipped is not seen by them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "rnet/rnet.h"
#include "tests/cdrom/disc_fixtures.h"
#include "tests/host/host_netplay_players.h"

namespace {

namespace fs = std::filesystem;

const std::string kBin = VOR_BINARY_DIR;

struct Pad {
  uint16_t buttons = 0xFFFF;
  uint8_t axes[4] = {0x80, 0x80, 0x80, 0x80};
  uint8_t analog = 0;
};

// The port's view of a pad: the dead zone snapped, a digital pad centred.
Pad normalised(Pad p) {
  for (uint8_t& a : p.axes)
    if (!p.analog || (a >= 105 && a <= 151)) a = 0x80;
  return p;
}

// A seeded script: an edge every few ticks (or every `hold` ticks) on a
// direction or a button; seat 0 presses Start at tick 30 so the demo plays;
// seat 1 is analog with its left stick wandering.
std::vector<Pad> make_script(int seat, int ticks, uint32_t seed, int hold = 0) {
  std::vector<Pad> script(ticks);
  Pad cur;
  cur.analog = seat == 1 ? 1 : 0;
  uint32_t rng = seed;
  auto next = [&] { return rng = rng * 1664525u + 1013904223u, rng >> 8; };
  int until_edge = hold ? hold : 3;
  for (int t = 0; t < ticks; t++) {
    if (--until_edge <= 0) {
      static const uint16_t kBits[] = {0x0010, 0x0020, 0x0040, 0x0080, 0x1000, 0x2000, 0x4000, 0x8000};
      cur.buttons ^= kBits[next() % 8];
      if (cur.analog) {
        cur.axes[0] = (uint8_t)next();
        cur.axes[1] = (uint8_t)next();
      }
      until_edge = hold ? hold : 2 + (int)(next() % 5);
    }
    script[t] = cur;
    if (seat == 0 && t >= 30 && t < 30 + (hold ? hold : 6)) script[t].buttons &= (uint16_t)~0x0008;
  }
  return script;
}

void write_script(const fs::path& path, const std::vector<Pad>& script) {
  std::ofstream f(path);
  char line[64];
  for (size_t t = 0; t < script.size(); t++) {
    const Pad& p = script[t];
    std::snprintf(line, sizeof line, "%zu %04x %02x %02x %02x %02x %d\n", t, p.buttons, p.axes[0], p.axes[1],
                  p.axes[2], p.axes[3], p.analog);
    f << line;
  }
}

using netplay_players::Child;

void spawn(Child& c, const std::string& exe, const fs::path& home, int seat, const std::string& host_end,
           const std::string& delay) {
  std::string err;
  c.process = netplay_players::spawn_seat(exe, home, seat, host_end, {"--net-delay", delay}, err);
  ASSERT_NE(c.process, nullptr) << err;
}

using netplay_players::host_endpoint;

// tick -> the line's other columns (the last line for a tick finished again).
std::map<uint32_t, std::vector<std::string>> read_trace(const fs::path& path) {
  return netplay_players::read_trace_segments(path).front();
}

std::string pad_columns(const Pad& p) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04x %02x %02x %02x %02x %d", p.buttons, p.axes[0], p.axes[1], p.axes[2], p.axes[3],
                p.analog);
  return buf;
}

std::string join(const std::vector<std::string>& cols, size_t from, size_t n) {
  std::string s;
  for (size_t i = from; i < from + n && i < cols.size(); i++) s += (s.empty() ? "" : " ") + cols[i];
  return s;
}

// Plays a trace again with the twin's offline stand-in session; the trace
// it writes.
std::map<uint32_t, std::vector<std::string>> replay(const fs::path& home, const fs::path& trace, int ticks,
                                                    int delay, const std::string& name, bool rollback = false) {
  setenv("VOR_TWIN_REPLAY", trace.c_str(), 1);
  if (rollback) setenv("PSX_NET_MODE", "rollback", 1);
  setenv("VOR_TWIN_TRACE", (home / name).c_str(), 1);
  setenv("VOR_TWIN_TICKS", std::to_string(ticks).c_str(), 1);
  Child c;
  spawn(c, NETPLAY_TWIN_EXE, home, 0, "127.0.0.1:9", std::to_string(delay));
  for (const char* v : {"VOR_TWIN_REPLAY", "VOR_TWIN_TRACE", "VOR_TWIN_TICKS", "PSX_NET_MODE"}) unsetenv(v);
  const uint64_t until = plat_mono_ms() + 240000;
  while (plat_mono_ms() < until && !c.poll()) plat_sleep_ms(20);
  EXPECT_TRUE(c.exited && c.code == 0) << c.out;
  return read_trace(home / name);
}

// The trace with one button of one tick flipped on one seat.
void write_flipped(const fs::path& from, const fs::path& to, uint32_t tick, int seat, uint16_t bit) {
  std::ifstream in(from);
  std::ofstream out(to);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    uint32_t t;
    if (line[0] != '#' && (words >> t) && t == tick) {
      std::vector<std::string> cols;
      for (std::string c; words >> c;) cols.push_back(c);
      char flipped[8];
      std::snprintf(flipped, sizeof flipped, "%04x", (unsigned)(std::stoul(cols[seat * 6], nullptr, 16) ^ bit));
      cols[seat * 6] = flipped;
      line = std::to_string(t);
      for (const std::string& c : cols) line += " " + c;
    }
    out << line << "\n";
  }
}

bool digests_differ(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return join(a, 12, 3) != join(b, 12, 3);
}

// Twelve pad columns, three CRC-32s, seven core and scratchpad digests and
// seven device digests.
constexpr size_t kTraceColumns = 29;
constexpr size_t kAvColumn = 22;  // the A/V digest (over the GPU's state, VRAM with it)

// The core digest one side's boot gate synced on (empty when it did not).
std::string boot_synced_core(const std::string& out) {
  const std::string key = "tarvel: rb boot dig0 synced core=";
  const size_t at = out.find(key);
  return at == std::string::npos ? "" : out.substr(at + key.size(), 8);
}

// The video regime's settle, release and desync lines of one side, in
// order, without the streak (how many agreeing ticks had been confirmed
// when it released depends on when the peer's commits arrived).
std::vector<std::string> video_regime_lines(const std::string& out) {
  static const std::regex streak(" streak=[0-9]+");
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    for (const char* key : {"tarvel: rb FMV settle until ", "tarvel: rb FMV lockstep RELEASE ", "tarvel: rb DESYNC"})
      if (line.rfind(key, 0) == 0) lines.push_back(std::regex_replace(line, streak, "") + "\n");
  return lines;
}

enum class Mode { Lockstep, Rollback };

void play_match(int delay, int ticks, bool simulated_link, Mode mode = Mode::Lockstep, int episode_every = 0) {
  const bool rollback = mode == Mode::Rollback;
  disc_fixtures::TempDir dir;
  const std::string twin = NETPLAY_TWIN_EXE;
  const std::string host_end = host_endpoint();
  std::vector<Pad> scripts[2];
  Child seats[2];
  for (int seat = 0; seat < 2; seat++) {
    const fs::path home = netplay_players::make_home(dir.path, seat);
    scripts[seat] = make_script(seat, ticks + 1, 0x5EED0000u + seat * 7919u, rollback ? 30 : 0);
    write_script(home / "script.txt", scripts[seat]);
    setenv("VOR_TWIN_SCRIPT", (home / "script.txt").c_str(), 1);
    setenv("VOR_TWIN_TRACE", (home / "trace.txt").c_str(), 1);
    setenv("VOR_TWIN_TICKS", std::to_string(ticks).c_str(), 1);
    if (episode_every) setenv("VOR_TWIN_EPISODE", std::to_string(episode_every).c_str(), 1);
    if (rollback) {
      // Nothing corrects a wrong prediction yet: a missing remote input is
      // waited for (and invented only after a long stall), and the delay
      // stays D, so the run is decided by the scripts alone.
      setenv("PSX_NET_MODE", "rollback", 1);
      setenv("RBE_RB_GAP1_INVENT", "0", 1);
      setenv("RBE_RB_AUTO_DELAY", "0", 1);
    }
    if (simulated_link) {
      setenv("RNET_SIM_LATENCY_MS", "40", 1);
      setenv("RNET_SIM_JITTER_MS", "10", 1);
      setenv("RNET_SIM_LOSS_PCT", "3", 1);
    }
    spawn(seats[seat], twin, home, seat, host_end, std::to_string(delay));
  }
  for (const char* v : {"VOR_TWIN_SCRIPT", "VOR_TWIN_TRACE", "VOR_TWIN_TICKS", "VOR_TWIN_EPISODE", "RNET_SIM_LATENCY_MS",
                        "RNET_SIM_JITTER_MS", "RNET_SIM_LOSS_PCT", "PSX_NET_MODE", "RBE_RB_GAP1_INVENT", "RBE_RB_AUTO_DELAY"})
    unsetenv(v);
  const uint64_t until = plat_mono_ms() + 240000;
  while (plat_mono_ms() < until && !netplay_players::poll_all(seats)) plat_sleep_ms(20);
  for (int seat = 0; seat < 2; seat++) {
    ASSERT_TRUE(seats[seat].exited) << "seat " << seat << " did not finish\n" << seats[seat].out;
    EXPECT_EQ(seats[seat].code, 0) << seats[seat].out;
  }
  const auto trace0 = read_trace(dir / "seat0" / "trace.txt");
  const auto trace1 = read_trace(dir / "seat1" / "trace.txt");
  // The side that stops first may end a tick or two before the other (in
  // rollback play up to its prediction window more).
  const int slack = rollback ? 2 + 16 : 2;
  ASSERT_GE(trace0.size(), (size_t)(ticks - slack)) << seats[0].out;
  ASSERT_GE(trace1.size(), (size_t)(ticks - slack)) << seats[1].out;
  Pad neutral;
  neutral.analog = 1;  // the delay prefix publishes the analog neutral pad
  auto scripted = [&](uint32_t tick, const std::vector<std::string>& cols) {
    for (int seat = 0; seat < 2; seat++) {
      const Pad want = tick < (uint32_t)delay ? neutral : normalised(scripts[seat][tick - delay]);
      if (join(cols, seat * 6, 6) != pad_columns(want)) return false;
    }
    return true;
  };
  // In rollback play nothing corrects a wrong prediction yet: a side that
  // had to invent a remote input across a script edge (a stall of 150 ms or
  // more on a loaded machine) leaves the scripts there, and the two
  // machines part. The comparison runs up to the first such tick.
  uint32_t end = UINT32_MAX;
  if (rollback)
    for (const auto* trace : {&trace0, &trace1})
      for (const auto& [tick, cols] : *trace)
        if (tick < end && !scripted(tick, cols)) end = tick;
  int compared = 0;
  for (const auto& [tick, cols0] : trace0) {
    if (tick >= end) break;
    auto other = trace1.find(tick);
    if (other == trace1.end()) continue;
    ASSERT_EQ(cols0, other->second) << "tick " << tick;
    ASSERT_EQ(cols0.size(), kTraceColumns);
    ASSERT_TRUE(scripted(tick, cols0)) << "tick " << tick << ": " << join(cols0, 0, 12);
    compared++;
  }
  if (rollback && end != UINT32_MAX) {
    std::printf("rollback twins compared through tick %u (a remote input was invented at %u)\n", end - 1, end);
    EXPECT_GE(end, 60u) << "the scripts were left before the game started";
    // With episodes the comparison covers one replayed span at least.
    if (episode_every) {
      EXPECT_GT(end, (uint32_t)episode_every + 3);
    }
  } else {
    EXPECT_GE(compared, ticks - slack);
  }
  // The demo ran: its RAM changed over the match.
  EXPECT_NE(trace0.begin()->second[12], trace0.rbegin()->second[12]);
  for (int seat = 0; seat < 2; seat++)
    EXPECT_NE(seats[seat].out.find("tarvel: netplay lockstep armed (sim_tick=0, vsync off)\n"), std::string::npos)
        << seats[seat].out;
  if (episode_every) {
    // Episodes opened and replayed on both sides and ended in commits. Two
    // aborts are the protocol's own: the initiator's when the follower had
    // agreed past its load already (it reopens at the follower's tick), and
    // a seal timeout when the follower lags the target by more than its
    // delay (its own rows past its last sampled input stay missing until
    // the follower produces its local tip during an episode), answered by
    // the peer's abort.
    for (int seat = 0; seat < 2; seat++) {
      const std::string& out = seats[seat].out;
      const auto count = [&](const char* text) {
        size_t n = 0;
        for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) n++;
        return n;
      };
      // Verified episodes commit through the tip hold (held, or at once on
      // a live exit): every hold ends in its commit (the last may still be
      // open when the run stops). The only other commits are ownership-chain
      // steps, each opening or following the next span.
      const size_t holds = count("tarvel: rb tip-hold through="), commits = count(" (tip-hold)\n");
      EXPECT_GT(commits, 0u) << "seat " << seat;
      EXPECT_LE(commits, holds) << "seat " << seat;
      EXPECT_GE(commits + 1, holds) << "seat " << seat;
      EXPECT_EQ(count("tarvel: rb episode COMMIT"), count("— wait FOLLOW (slot") + count("(Replay owns catch-up"))
          << "seat " << seat;
      EXPECT_GT(count("tarvel: rb replay "), 0u) << "seat " << seat;
      EXPECT_EQ(out.find("DESYNC"), std::string::npos) << out;
      EXPECT_EQ(out.find("storm"), std::string::npos) << out;
      for (size_t at = out.find("tarvel: rb episode ABORT — "); at != std::string::npos;
           at = out.find("tarvel: rb episode ABORT — ", at + 1)) {
        const std::string line = out.substr(at, out.find('\n', at) - at);
        // Once a remote input was invented the machines part (nothing
        // corrects the prediction yet), so an episode that reloads a tick
        // past it finds the two baselines apart.
        const size_t begun = out.rfind("tarvel: rb begin epoch=", at), followed = out.rfind("tarvel: rb follow epoch=", at);
        const size_t opened = begun == std::string::npos ? followed
                              : followed == std::string::npos ? begun
                                                              : std::max(begun, followed);
        const size_t load_at = opened == std::string::npos ? opened : out.find(" load=", opened);
        const uint32_t load = load_at < at ? (uint32_t)std::strtoul(out.c_str() + load_at + 6, nullptr, 10) : 0;
        const bool parted = line.find("baseline core mismatch") != std::string::npos && end != UINT32_MAX && load >= end;
        const bool known = (line.find("peer follow NACK load=") != std::string::npos &&
                            line.find(" ahead)") != std::string::npos) ||
                           line.find("seal timeout (peer missing snap / NACK lost)") != std::string::npos ||
                           line.find("peer abort epoch=") != std::string::npos || parted;
        EXPECT_TRUE(known) << line << " (load " << load << ", first invented input " << end << ")";
      }
    }
  }
  if (episode_every) {
    // The wall time of each measured episode from its begin to its commit.
    std::vector<unsigned long> wall, held;
    const std::string& out = seats[0].out;
    for (size_t at = out.find("twin: episode wall ms="); at != std::string::npos;
         at = out.find("twin: episode wall ms=", at + 1)) {
      char* rest = nullptr;
      wall.push_back(std::strtoul(out.c_str() + at + 22, &rest, 10));
      held.push_back(std::strtoul(rest + std::strlen(" (held "), nullptr, 10));
    }
    EXPECT_FALSE(wall.empty());
    std::sort(wall.begin(), wall.end());
    std::sort(held.begin(), held.end());
    if (!wall.empty())
      std::printf("episode wall ms, begin to commit (seat 0, %zu episodes): min %lu median %lu max %lu; of it at the "
                  "tip: median %lu\n",
                  wall.size(), wall.front(), wall[wall.size() / 2], wall.back(), held[held.size() / 2]);
  }
  if (rollback) {
    // Both boot gates opened on one tick-0 core digest.
    const std::string core0 = boot_synced_core(seats[0].out);
    EXPECT_FALSE(core0.empty()) << seats[0].out;
    EXPECT_EQ(boot_synced_core(seats[1].out), core0) << seats[1].out;
    // Both machines enter and leave the video regime at the same ticks.
    const std::vector<std::string> video0 = video_regime_lines(seats[0].out);
    EXPECT_FALSE(video0.empty()) << seats[0].out;
    EXPECT_EQ(video_regime_lines(seats[1].out), video0);
    std::printf("video regime: %s", join(video0, 0, video0.size()).c_str());
  }
  if (simulated_link) return;

  // Seat 0's trace played again offline gives the same line at every tick.
  const fs::path home0 = dir / "seat0";
  // A rollback run is replayed in lockstep: the same inputs give the same
  // machine whether or not snapshots are taken.
  const auto again = replay(home0, home0 / "trace.txt", ticks, delay, "replay.txt");
  for (const auto& [tick, cols] : trace0) {
    if (tick >= end) break;
    auto r = again.find(tick);
    ASSERT_NE(r, again.end()) << "tick " << tick << " not replayed";
    std::vector<std::string> want = cols;
    // The boot snapshot of rollback play puts both pads into their
    // canonical state at the end of tick 0, which lockstep play does not:
    // the SIO digest of that tick is rollback's own.
    if (rollback && tick == 0) want.back() = r->second.back();
    ASSERT_EQ(r->second, want) << "tick " << tick;
  }
  if (rollback) return;
  // One direction button of one tick in play flipped (seat 0's Right at a
  // tick where the demo acts on it): the digests differ from that tick or
  // the next on. The whole run is deterministic, so this is one fixed case.
  const uint32_t flip_at = 600;
  write_flipped(home0 / "trace.txt", home0 / "flipped.txt", flip_at, 0, 0x0020);
  const auto changed = replay(home0, home0 / "flipped.txt", ticks, delay, "replay_flipped.txt");
  for (uint32_t t = 0; t < flip_at; t++)
    ASSERT_FALSE(digests_differ(changed.at(t), trace0.at(t))) << "tick " << t << " changed before the flip";
  const uint32_t first = digests_differ(changed.at(flip_at), trace0.at(flip_at)) ? flip_at : flip_at + 1;
  for (uint32_t t = first; t < (uint32_t)ticks - 2; t++)
    ASSERT_TRUE(digests_differ(changed.at(t), trace0.at(t))) << "tick " << t << " equal again after the flip";
}

// ---- Two rollback twins with the wire reconcile ---------------------------------------
struct TwinRun {
  int delay = 5;
  int ticks = 1200;
  bool lossy_link = false;            // 80 ms ± 30, 5 % loss
  std::map<std::string, std::string> env[2];  // per seat
  uint64_t limit_ms = 300000;         // for both twins to finish
};
struct Twins {
  disc_fixtures::TempDir dir;
  Child seats[2];
  std::vector<Pad> scripts[2];
  std::map<uint32_t, std::vector<std::string>> trace[2];
  uint32_t agreed[2] = {0, 0};  // the "# agreed" watermark each trace ended with
};

uint32_t trace_agreed(const fs::path& path) {
  std::ifstream f(path);
  uint32_t agreed = 0;
  for (std::string line; std::getline(f, line);)
    if (line.rfind("# agreed ", 0) == 0) agreed = (uint32_t)std::strtoul(line.c_str() + 9, nullptr, 10);
  return agreed;
}

void run_twins(const TwinRun& run, Twins& t) {
  const std::string host_end = host_endpoint();
  std::vector<std::string> names;
  for (int seat = 0; seat < 2; seat++) {
    const fs::path home = netplay_players::make_home(t.dir.path, seat);
    t.scripts[seat] = make_script(seat, run.ticks + 1, 0x5EED0000u + seat * 7919u);
    write_script(home / "script.txt", t.scripts[seat]);
    std::map<std::string, std::string> env = {{"VOR_TWIN_SCRIPT", (home / "script.txt").string()},
                                              {"VOR_TWIN_TRACE", (home / "trace.txt").string()},
                                              {"VOR_TWIN_TICKS", std::to_string(run.ticks)},
                                              {"PSX_NET_MODE", "rollback"}};
    if (run.lossy_link) {
      env["RNET_SIM_LATENCY_MS"] = "80";
      env["RNET_SIM_JITTER_MS"] = "30";
      env["RNET_SIM_LOSS_PCT"] = "5";
    }
    for (const auto& [k, v] : run.env[seat]) env[k] = v;
    for (const auto& [k, v] : env) {
      setenv(k.c_str(), v.c_str(), 1);
      names.push_back(k);
    }
    spawn(t.seats[seat], NETPLAY_TWIN_EXE, home, seat, host_end, std::to_string(run.delay));
    for (const std::string& k : names) unsetenv(k.c_str());
  }
  const uint64_t until = plat_mono_ms() + run.limit_ms;
  while (plat_mono_ms() < until && !netplay_players::poll_all(t.seats)) plat_sleep_ms(20);
  for (int seat = 0; seat < 2; seat++) {
    ASSERT_TRUE(t.seats[seat].exited) << "seat " << seat << " did not finish\n" << t.seats[seat].out;
    EXPECT_EQ(t.seats[seat].code, 0) << t.seats[seat].out;
    const fs::path trace = t.dir / ("seat" + std::to_string(seat)) / "trace.txt";
    t.trace[seat] = read_trace(trace);
    t.agreed[seat] = trace_agreed(trace);
  }
}

// No remote input invented (a missing one is waited for) and the delay
// kept: the only difference between the two machines is the one the test
// makes.
void quiet_inputs(TwinRun& run) {
  for (auto& env : run.env) {
    env["RBE_RB_GAP1_INVENT"] = "0";
    env["RBE_RB_AUTO_DELAY"] = "0";
  }
}

// tick -> the line's other columns of its first pass (before any replay).
std::map<uint32_t, std::vector<std::string>> read_first_pass(const fs::path& path) {
  std::map<uint32_t, std::vector<std::string>> first;
  std::ifstream f(path);
  for (std::string line; std::getline(f, line);) {
    std::istringstream in(line);
    uint32_t tick;
    if (line[0] == '#' || !(in >> tick) || first.count(tick)) continue;
    std::vector<std::string> cols;
    for (std::string c; in >> c;) cols.push_back(c);
    first[tick] = cols;
  }
  return first;
}

// One byte of the demo's score (a word of its frame record on main's stack,
// which it reads, increments and draws every frame) flipped on seat 1 at
// the end of tick 600: the host sees the core divergence at 601, recovers
// once the fork has persisted more than 15 ticks, and from then on the two
// machines are equal again, within 120 ticks of the flip.
TEST(HostNetplayMatch, a_flipped_ram_byte_on_one_side_is_repaired_by_the_fork_recovery) {
  TwinRun run;
  quiet_inputs(run);
  run.env[1]["VOR_TWIN_FLIP"] = "600:801ffe74";
  Twins t;
  run_twins(run, t);
  ASSERT_NE(t.seats[1].out.find("twin: flip ram at tick 600 "), std::string::npos) << t.seats[1].out;
  const std::string& host = t.seats[0].out;
  EXPECT_NE(host.find("tarvel: rb FIRST CORE DIVERGE sim="), std::string::npos) << host;
  static const std::regex begin("hc-fork recovery begin t=601 \\(persisted ([0-9]+) ticks");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(host, m, begin)) << host;
  EXPECT_GT(std::stoul(m[1]), 15u);
  const uint32_t through = std::min(t.agreed[0], t.agreed[1]);
  ASSERT_GT(through, 720u) << "the machines never agreed again after the flip\n" << host;
  // Live, the machines ran apart from the flip with the same inputs in
  // their ports, and stopped running apart within 120 ticks.
  const auto live0 = read_first_pass(t.dir / "seat0" / "trace.txt");
  const auto live1 = read_first_pass(t.dir / "seat1" / "trace.txt");
  // Ticks whose live ports differ, or that one side has no first pass of,
  // say nothing about the flip and are passed over.
  uint32_t apart_from = 0, apart_to = 0;
  for (uint32_t tick = 600; tick <= through; tick++) {
    const auto a = live0.find(tick), b = live1.find(tick);
    if (a == live0.end() || b == live1.end() || join(a->second, 0, 12) != join(b->second, 0, 12)) continue;
    if (a->second == b->second) continue;
    if (!apart_from) apart_from = tick;
    apart_to = tick;
  }
  EXPECT_EQ(apart_from, 601u) << "the flip was not seen live at the next tick";
  // The host counts the persistence on its own ticks; the guest may be a
  // few ticks behind when the recovery's load reaches it, so its live
  // apart span can end a little before 601 + 15.
  EXPECT_GT(apart_to, 601u + 8) << "the flip did not last until the recovery";
  EXPECT_LE(apart_to, 720u);
  // What both machines finally ran is equal at every tick.
  for (uint32_t tick = 0; tick <= through; tick++) {
    const auto a = t.trace[0].find(tick), b = t.trace[1].find(tick);
    ASSERT_TRUE(a != t.trace[0].end() && b != t.trace[1].end()) << "tick " << tick;
    ASSERT_EQ(a->second, b->second) << "tick " << tick;
  }
  std::printf("ram flip: apart live 601..%u; recovery after %s ticks\n", apart_to, m[1].str().c_str());
}

// A VRAM byte flipped on one side: the frame commits do not cover VRAM, so
// nothing notices; the trace's VRAM CRC shows how long it lasts. A byte the
// demo draws over every frame is gone by the next tick's end; this one, in
// the bottom row's last texels, is never drawn over.
TEST(HostNetplayMatch, a_flipped_vram_byte_is_unseen_by_the_frame_commits) {
  TwinRun run;
  quiet_inputs(run);
  run.ticks = 900;
  run.env[1]["VOR_TWIN_FLIP_VRAM"] = "600:fffd0";
  Twins t;
  run_twins(run, t);
  ASSERT_NE(t.seats[1].out.find("twin: flip vram at tick 600 "), std::string::npos) << t.seats[1].out;
  const uint32_t through = std::min(t.agreed[0], t.agreed[1]);
  std::vector<uint32_t> vram_apart;
  for (uint32_t tick = 0; tick <= through; tick++) {
    const auto a = t.trace[0].find(tick), b = t.trace[1].find(tick);
    ASSERT_TRUE(a != t.trace[0].end() && b != t.trace[1].end()) << tick;
    // Everything but VRAM (its CRC, and the A/V digest over the GPU's
    // state, which the frame commits do not carry either) stays equal.
    std::vector<std::string> x = a->second, y = b->second;
    if (x[13] != y[13]) vram_apart.push_back(tick);
    x[13] = y[13];
    x[kAvColumn] = y[kAvColumn];
    ASSERT_EQ(x, y) << "tick " << tick;
  }
  ASSERT_FALSE(vram_apart.empty());
  EXPECT_GE(vram_apart.front(), 601u);
  // Live, while VRAM was apart, the frame commits (the core digest) of
  // every tick with the same inputs were equal, and no fork recovery began.
  const auto live0 = read_first_pass(t.dir / "seat0" / "trace.txt");
  const auto live1 = read_first_pass(t.dir / "seat1" / "trace.txt");
  constexpr size_t kCoreColumn = 20;
  for (uint32_t tick = vram_apart.front(); tick <= vram_apart.back(); tick++) {
    const auto a = live0.find(tick), b = live1.find(tick);
    if (a == live0.end() || b == live1.end() || join(a->second, 0, 12) != join(b->second, 0, 12)) continue;
    EXPECT_EQ(a->second[kCoreColumn], b->second[kCoreColumn]) << "tick " << tick;
  }
  static const std::regex begin("hc-fork recovery begin t=([0-9]+)");
  for (int seat = 0; seat < 2; seat++) {
    const std::string& out = t.seats[seat].out;
    for (auto it = std::sregex_iterator(out.begin(), out.end(), begin); it != std::sregex_iterator(); ++it) {
      const uint32_t fork = (uint32_t)std::stoul((*it)[1]);
      EXPECT_FALSE(fork >= vram_apart.front() && fork <= vram_apart.back() + 1) << (*it)[0];
    }
  }
  // A rollback load ends it: the snapshot restores the rows it tracks as
  // written, and a byte flipped behind the GPU's back is not among them.
  std::printf("vram flip: VRAM apart on %zu ticks, %u..%u (unseen by the frame commits)\n", vram_apart.size(),
              vram_apart.front(), vram_apart.back());
}

// The decisive runs: rollback over an 80 ms link with 30 ms of jitter and
// 5 % loss, without delay and with delay 5, each side equal to the other and
// to the lockstep replay of the confirmed log through the agreed tick.

// The last start-consumer line's Start state of every sim tick and slot.
std::map<std::pair<uint32_t, int>, int> start_states(const std::string& out) {
  static const std::regex line("tarvel: start-consumer n=[0-9]+ mode=[a-z]+ sim=([0-9]+) slot=([01]) start=([01])");
  std::map<std::pair<uint32_t, int>, int> states;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator(); ++it)
    states[{(uint32_t)std::stoul((*it)[1]), std::stoi((*it)[2])}] = std::stoi((*it)[3]);
  return states;
}

// The reconcile's summary lines of wrong predictions it promoted without
// running the tick again (silently, softly, or with no resimulation), and
// how many ticks they promoted.
std::pair<size_t, std::string> promotions_without_resim(const std::string& out) {
  static const std::regex line(
      "tarvel: rb wire (hc-silent-promote|promote-no-resim|soft-promote release-only) sim=[0-9]+ n=([0-9]+) [^\n]*");
  size_t n = 0;
  std::string lines;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator(); ++it) {
    n += std::stoul((*it)[2]);
    lines += it->str() + "\n";
  }
  return {n, lines};
}

// The first n lines of out that hold key.
std::string first_lines(const std::string& out, const std::string& key, int n) {
  std::string lines;
  for (size_t at = out.find(key); at != std::string::npos && n-- > 0; at = out.find(key, at + 1)) {
    const size_t bol = out.rfind('\n', at) + 1, eol = out.find('\n', at);
    lines += out.substr(bol, eol - bol) + "\n";
  }
  return lines;
}

size_t count_of(const std::string& out, const std::string& key) {
  size_t n = 0;
  for (size_t at = out.find(key); at != std::string::npos; at = out.find(key, at + 1)) n++;
  return n;
}

// Two twins in rollback over the lossy link, with the reconcile correcting
// every wrong prediction: episodes open, replay and commit on both sides,
// and through the final agreed watermark both traces are equal at every
// tick, follow the two scripts D ticks later and equal the lockstep replay
// of the confirmed log.
void decisive_run(int delay) {
  TwinRun run;
  run.delay = delay;
  run.ticks = 1800;
  run.lossy_link = true;
  // The delay stays D: the automatic delay would raise it on this link
  // (and never keep a D below its floor of 5), and so would the adaptive
  // delay after three prediction-cap freezes within five seconds (a load
  // spike is enough; the session's smallest step up is to 2); the ports
  // would then get the scripts later than D ticks from the switch on.
  for (auto& env : run.env) {
    env["PSX_START_CONSUMER"] = "1";
    env["RBE_RB_AUTO_DELAY"] = "0";
    env["RBE_RB_ADAPT_DELAY"] = "0";
  }
  // Without delay the peers' inputs arrive a link's latency late at every
  // tick, so the admission runs at about a tick per one-way latency: 1,800
  // ticks take three to four minutes on this link.
  run.limit_ms = 540000;
  Twins t;
  run_twins(run, t);
  // Verified episodes commit through the tip hold, or at once on a live
  // exit or an ownership-chain step.
  const auto commits = [](const std::string& out) {
    return count_of(out, "tarvel: rb episode COMMIT") + count_of(out, " (tip-hold)\n");
  };
  for (int seat = 0; seat < 2; seat++) {
    const std::string& out = t.seats[seat].out;
    EXPECT_GT(commits(out), 0u) << "seat " << seat;
    EXPECT_GT(count_of(out, "tarvel: rb replay "), 0u) << "seat " << seat;
    EXPECT_EQ(out.find("DESYNC"), std::string::npos) << out;
    EXPECT_EQ(out.find("storm"), std::string::npos) << out;
    // The scripts below are read D ticks late: a delay switch would shift them.
    EXPECT_EQ(first_lines(out, "rbe: delay committed", 1) + first_lines(out, "rbe: adaptive delay bump", 1), "")
        << "seat " << seat << ": the delay left " << delay;
  }
  const uint32_t through = std::min(t.agreed[0], t.agreed[1]);
  ASSERT_GT(through, 1500u) << t.seats[0].out;
  Pad neutral;
  neutral.analog = 1;
  // A wrong prediction of a tick whose digests already agreed on both sides
  // is promoted without running the tick again: the history takes the real
  // input, so that side's port kept the prediction at that tick. Such ticks
  // may leave the script in the peer's pad columns only, and no more of
  // them than the side's log counts; every digest stays equal.
  size_t off_script[2] = {0, 0};
  std::string off_ticks[2];
  for (uint32_t tick = 0; tick <= through; tick++) {
    const auto a = t.trace[0].find(tick), b = t.trace[1].find(tick);
    ASSERT_TRUE(a != t.trace[0].end() && b != t.trace[1].end()) << "tick " << tick;
    ASSERT_EQ(join(a->second, 12, a->second.size()), join(b->second, 12, b->second.size())) << "tick " << tick;
    for (int side = 0; side < 2; side++) {
      const auto& cols = side == 0 ? a->second : b->second;
      for (int seat = 0; seat < 2; seat++) {
        const Pad want = tick < (uint32_t)delay ? neutral : normalised(t.scripts[seat][tick - delay]);
        if (join(cols, seat * 6, 6) == pad_columns(want)) continue;
        // Tick 0 can be admitted before the peer's first input arrives: its
        // prediction is the idle pad (digital), and nothing before tick 0
        // can run it again. The boot snapshot's pads are canonical anyway.
        if (tick == 0 && seat != side && join(cols, seat * 6, 6) == pad_columns(Pad{})) continue;
        ASSERT_NE(seat, side) << "a side's own pad left the script: tick " << tick << " seat " << seat;
        off_script[side]++;
        off_ticks[side] += " " + std::to_string(tick);
      }
    }
  }
  for (int side = 0; side < 2; side++) {
    const auto [promoted, lines] = promotions_without_resim(t.seats[side].out);
    EXPECT_LE(off_script[side], promoted) << "side " << side << ", off the script at" << off_ticks[side] << "\n"
                                          << lines << first_lines(t.seats[side].out, "tarvel: rb wire ", 20)
                                          << first_lines(t.seats[side].out, "tarvel: rb begin", 8)
                                          << first_lines(t.seats[side].out, "realign", 8)
                                          << first_lines(t.seats[side].out, "ABORT", 8);
  }
  const auto s0 = start_states(t.seats[0].out), s1 = start_states(t.seats[1].out);
  for (const auto& [key, start] : s0) {
    if (key.first > through) continue;
    const auto other = s1.find(key);
    ASSERT_NE(other, s1.end()) << "sim " << key.first << " slot " << key.second;
    EXPECT_EQ(other->second, start) << "sim " << key.first << " slot " << key.second;
  }
  const fs::path home0 = t.dir / "seat0";
  const auto again = replay(home0, home0 / "trace.txt", run.ticks, delay, "replay.txt");
  for (uint32_t tick = 0; tick <= through; tick++) {
    std::vector<std::string> want = t.trace[0].at(tick);
    const auto r = again.find(tick);
    ASSERT_NE(r, again.end()) << "tick " << tick << " not replayed";
    if (tick == 0) {
      want.back() = r->second.back();  // the rollback boot snapshot's canonical pads
      if (join(want, 6, 6) == pad_columns(Pad{}))  // seat 1's predicted idle pad, as above
        std::copy(r->second.begin() + 6, r->second.begin() + 12, want.begin() + 6);
    }
    ASSERT_EQ(r->second, want) << "tick " << tick;
  }
  std::printf("decisive run D %d: equal through the agreed tick %u; episodes committed %zu and %zu\n", delay, through,
              commits(t.seats[0].out), commits(t.seats[1].out));
}

// On a quiet link, in 20 s: with an episode every 7 ticks, tick 658 runs
// again from the snapshot the episode before took at its tip, inside the
// frame end's device service, and must run as its first pass did.
TEST(HostNetplayMatch, rollback_twins_replay_an_episode_every_7_ticks_and_stay_equal_to_the_confirmed_log) {
  play_match(5, 900, false, Mode::Rollback, 7);
}
TEST(HostNetplayMatch, rollback_over_a_lossy_link_without_delay_stays_equal_to_the_confirmed_log) { decisive_run(0); }
TEST(HostNetplayMatch, rollback_over_a_lossy_link_with_delay_5_stays_equal_to_the_confirmed_log) { decisive_run(5); }

TEST(HostNetplayMatch, two_twins_agree_on_every_tick_and_the_ports_get_the_scripts_d_ticks_later) {
  play_match(2, 1800, false);
}

TEST(HostNetplayMatch, the_same_over_a_slow_lossy_link) { play_match(4, 1200, true); }

TEST(HostNetplayMatch, rollback_twins_sync_their_boot_digests_and_agree_while_their_inputs_follow_the_scripts) {
  play_match(5, 1200, false, Mode::Rollback);
}

// Seat 0 opens an episode six ticks back every 100 ticks: both sides
// replay and commit, and stay equal to each other and to the lockstep
// replay of the confirmed log.
TEST(HostNetplayMatch, rollback_twins_replay_an_episode_every_100_ticks_and_stay_equal_to_the_confirmed_log) {
  play_match(5, 1800, false, Mode::Rollback, 100);
}

TEST(HostNetplayMatch, the_shipped_player_plays_and_a_lost_peer_ends_the_run_of_the_other) {
  disc_fixtures::TempDir dir;
  const std::string player = kBin + "/host/Varoth_Orvane_Recompiled";
  // The seams are the twin's alone.
  {
    std::ifstream f(player, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(bytes.find("VOR_TWIN_"), std::string::npos);
  }
  const std::string host_end = host_endpoint();
  Child seats[2];
  for (int seat = 0; seat < 2; seat++)
    spawn(seats[seat], player, netplay_players::make_home(dir.path, seat), seat, host_end, "2");
  const uint64_t start = plat_mono_ms();
  while (plat_mono_ms() - start < 5000) {
    for (Child& c : seats) ASSERT_FALSE(c.poll()) << c.out;
    plat_sleep_ms(20);
  }
  for (int seat = 0; seat < 2; seat++)
    ASSERT_NE(seats[seat].out.find("tarvel: netplay lockstep armed (sim_tick=0, vsync off)\n"), std::string::npos)
        << seats[seat].out;
  plat_process_kill(seats[1].process);
  seats[1].exited = true;
  const uint64_t killed = plat_mono_ms();
  while (plat_mono_ms() - killed < 2500 && !seats[0].poll()) plat_sleep_ms(10);
  ASSERT_TRUE(seats[0].exited) << "seat 0 still running 2.5 s after its peer died\n" << seats[0].out;
  EXPECT_EQ(seats[0].code, 0);
  std::ifstream report(dir / "seat0" / "psx_last_run_report.json");
  const std::string text((std::istreambuf_iterator<char>(report)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("\"exit_origin\": \"netplay_peer_disconnect\""), std::string::npos) << text;
}

}  // namespace
