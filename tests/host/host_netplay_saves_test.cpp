// Saves, loads and memory cards in a lockstep match of two test twins
// (headless, demo disc, built-in BIOS, 127.0.0.1): the guest starts from the
// host's cards, a host's save is written on both machines at one tick, a
// load the guest lacks is transferred, one it holds is not, and both
// machines go on equal after each. Then the host against a test peer on a
// raw session that answers "missing": the host sends its image.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "psx-runtime/devices/sio.h"
#include "rnet/rnet.h"
#include "tests/cdrom/disc_fixtures.h"
#include "tests/host/host_netplay_players.h"

namespace {

namespace fs = std::filesystem;
using netplay_players::Child;
using Trace = std::vector<std::map<uint32_t, std::vector<std::string>>>;

std::string bytes_of(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) b[at + i] = (uint8_t)(v >> (8 * i));
}

// A formatted card whose first block holds the demo's progress record.
std::vector<uint8_t> progress_card(uint32_t score, int32_t x, int32_t z, uint32_t yaw) {
  std::vector<uint8_t> card(MEMCARD_IMAGE_BYTES);
  memcard_format(card.data());
  uint8_t* dir = card.data() + MEMCARD_FRAME_BYTES;  // directory frame 1
  std::fill(dir, dir + MEMCARD_FRAME_BYTES, 0);
  dir[0] = 0x51;
  dir[5] = 0x20;
  dir[8] = dir[9] = 0xFF;
  const char* name = "BESLES-00000VORDEMO";
  for (int i = 0; name[i]; i++) dir[10 + i] = (uint8_t)name[i];
  uint8_t sum = 0;
  for (int i = 0; i < 127; i++) sum ^= dir[i];
  dir[127] = sum;
  const size_t rec = 64 * MEMCARD_FRAME_BYTES;
  card[rec] = 'S';
  card[rec + 1] = 'C';
  card[rec + 2] = 0x11;
  card[rec + 3] = 1;
  std::memcpy(&card[rec + 4], "VORDEMO", 8);
  put32(card, rec + 12, score);
  put32(card, rec + 16, (uint32_t)x);
  put32(card, rec + 20, (uint32_t)z);
  put32(card, rec + 24, yaw);
  put32(card, rec + 28, score + (uint32_t)x + (uint32_t)z + yaw + 0x5A5A);
  return card;
}

void write_file(const fs::path& path, const std::vector<uint8_t>& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), (std::streamsize)bytes.size());
}

// The slot's file under a home: the player's own or the guest's sandbox.
fs::path slot_file(const fs::path& home, int slot, bool sandbox) {
  char suffix[24];
  std::snprintf(suffix, sizeof suffix, "_slot%02d.pst", slot);
  for (const auto& e : fs::recursive_directory_iterator(home)) {
    const std::string p = e.path().string();
    const bool in_sandbox = p.find("/netplay/") != std::string::npos;
    const size_t n = std::strlen(suffix);
    if (e.is_regular_file() && p.size() > n && p.compare(p.size() - n, n, suffix) == 0 && in_sandbox == sandbox)
      return e.path();
  }
  return {};
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) n++;
  return n;
}

// The delay of the lockstep matches.
constexpr int kLockstepDelay = 2;
// The last tick a stretch that ends in a load at request_tick is compared
// through (see expect_equal_segment).
constexpr uint32_t through_before_load(uint32_t request_tick) { return request_tick - kLockstepDelay - 1; }

struct Match {
  Child seats[2];
  Trace traces[2];
};

// Both twins play until each ends (the host after its requests and ticks).
// In rollback play (D 5) a missing remote input is waited for and the delay
// stays D: nothing corrects a wrong prediction yet.
void play(Match& m, const fs::path& root, const std::string& saves, const std::string& loads, int ticks,
          bool rollback = false) {
  const std::string host_end = netplay_players::host_endpoint();
  for (int seat = 0; seat < 2; seat++) {
    const fs::path home = root / ("seat" + std::to_string(seat));
    setenv("VOR_TWIN_TRACE", (home / "trace.txt").c_str(), 1);
    if (rollback) {
      setenv("PSX_NET_MODE", "rollback", 1);
      setenv("RBE_RB_GAP1_INVENT", "0", 1);
      setenv("RBE_RB_AUTO_DELAY", "0", 1);
    }
    if (seat == 0) setenv("VOR_TWIN_TICKS", std::to_string(ticks).c_str(), 1);
    if (seat == 0 && !saves.empty()) setenv("VOR_TWIN_SAVE", saves.c_str(), 1);
    if (seat == 0 && !loads.empty()) setenv("VOR_TWIN_LOAD", loads.c_str(), 1);
    std::string err;
    m.seats[seat].process = netplay_players::spawn_seat(NETPLAY_TWIN_EXE, home, seat, host_end,
                                                        {"--net-delay", rollback ? "5" : std::to_string(kLockstepDelay)}, err);
    for (const char* v : {"VOR_TWIN_TRACE", "VOR_TWIN_TICKS", "VOR_TWIN_SAVE", "VOR_TWIN_LOAD", "PSX_NET_MODE",
                          "RBE_RB_GAP1_INVENT", "RBE_RB_AUTO_DELAY"})
      unsetenv(v);
    ASSERT_NE(m.seats[seat].process, nullptr) << err;
  }
  const uint64_t until = plat_mono_ms() + 300000;
  // The guest ends at the host's BYE.
  while (plat_mono_ms() < until && !netplay_players::poll_all(m.seats)) plat_sleep_ms(20);
  for (int seat = 0; seat < 2; seat++) {
    ASSERT_TRUE(m.seats[seat].exited) << "seat " << seat << " did not finish\n" << m.seats[seat].out;
    m.traces[seat] = netplay_players::read_trace_segments(root / ("seat" + std::to_string(seat)) / "trace.txt");
  }
  EXPECT_EQ(m.seats[0].code, 0) << m.seats[0].out;
}

// Every tick both sides finished in a stretch (up to `through`) is the same
// line; at least `least` ticks were compared. The frame in which a load
// applies is not one tick on both sides, and the resync is where they meet
// again: the host asks at the end of its tick, when the guest may still be
// up to D ticks behind (it has taken the host's inputs up to tick + D only),
// so a guest that gets the probe in the middle of tick - D finishes that
// tick from the loaded machine. A stretch that ends in a load is compared
// up to the tick before that one (through_before_load).
void expect_equal_segment(const Match& m, size_t segment, size_t least, uint32_t through = UINT32_MAX) {
  ASSERT_GT(m.traces[0].size(), segment) << m.seats[0].out;
  ASSERT_GT(m.traces[1].size(), segment) << m.seats[1].out;
  size_t compared = 0;
  for (const auto& [tick, cols] : m.traces[0][segment]) {
    if (tick > through) break;
    auto other = m.traces[1][segment].find(tick);
    if (other == m.traces[1][segment].end()) continue;
    ASSERT_EQ(cols, other->second) << "stretch " << segment << " tick " << tick;
    compared++;
  }
  EXPECT_GE(compared, least) << "stretch " << segment;
}

class HostNetplaySaves : public testing::Test {
 protected:
  disc_fixtures::TempDir dir;
  fs::path home[2];
  void SetUp() override {
    for (int seat = 0; seat < 2; seat++) home[seat] = netplay_players::make_home(dir.path, seat);
  }
};

TEST_F(HostNetplaySaves, the_guest_plays_on_the_hosts_cards_and_saves_and_loads_happen_on_both_machines) {
  // The host's card 1 holds the demo's progress; the guest's cards are
  // blank (made at its start).
  const std::vector<uint8_t> progress = progress_card(4242, 1000, -500, 77);
  write_file(home[0] / "cards" / "card1.mcd", progress);

  // ---- A match with a save at tick 400.
  Match one;
  play(one, dir.path, "3@400", "", 600);
  const std::string& host = one.seats[0].out;
  const std::string& guest = one.seats[1].out;
  EXPECT_NE(host.find("tarvel: netplay memory cards — transferring 262148 bytes to guest"), std::string::npos) << host;
  EXPECT_NE(guest.find("tarvel: netplay guest memory cards — synced (card1=1 card2=1)"), std::string::npos) << guest;
  // Both demos loaded the same progress: equal from tick 0 on.
  expect_equal_segment(one, 0, 590);
  const fs::path host_slot3 = slot_file(home[0], 3, false), guest_slot3 = slot_file(home[1], 3, true);
  ASSERT_FALSE(host_slot3.empty());
  ASSERT_FALSE(guest_slot3.empty()) << guest;
  std::vector<uint8_t> blank(MEMCARD_IMAGE_BYTES);
  memcard_format(blank.data());
  const std::string blank_text(blank.begin(), blank.end());
  for (int card = 1; card <= 2; card++) {
    const std::string name = "card" + std::to_string(card) + ".mcd";
    EXPECT_EQ(bytes_of(home[1] / "cards" / name), blank_text) << "the guest's own " << name << " changed";
    const fs::path sandbox_card = guest_slot3.parent_path() / name;
    EXPECT_EQ(bytes_of(sandbox_card), bytes_of(home[0] / "cards" / name)) << sandbox_card;
  }
  EXPECT_EQ(bytes_of(home[0] / "cards" / "card1.mcd"), std::string(progress.begin(), progress.end()));
  // The save: written on both sides at the target tick, no transfer.
  EXPECT_NE(host.find("tarvel: netplay save slot=3 — coordinating local writes (target sim=404, now=400)"),
            std::string::npos) << host;
  EXPECT_NE(host.find("tarvel: netplay host save slot=3 — staging @ sim=404 (target=404)"), std::string::npos) << host;
  EXPECT_NE(guest.find("tarvel: netplay guest save slot=3 — staging @ sim=404 (target=404)"), std::string::npos) << guest;
  EXPECT_NE(host.find("tarvel: netplay save slot=3 — hashes match, skip transfer"), std::string::npos) << host;
  EXPECT_NE(guest.find("tarvel: netplay guest save slot=3 — hashes match, skip transfer"), std::string::npos) << guest;
  EXPECT_EQ(count(host, "op=0 "), 0u) << "a save image crossed the wire\n" << host;
  EXPECT_EQ(count(host, "save slot=3 — transferring"), 0u) << host;
  EXPECT_EQ(bytes_of(host_slot3), bytes_of(guest_slot3));
  EXPECT_TRUE(slot_file(home[1], 3, false).empty()) << "the guest wrote outside its sandbox";

  // ---- A second match: slot 5, which only the host holds (saved before the
  // match), then slot 3, which both hold.
  fs::copy_file(host_slot3, host_slot3.parent_path() / host_slot3.filename().string().replace(
                                                          host_slot3.filename().string().find("_slot03"), 7, "_slot05"));
  Match two;
  play(two, dir.path, "", "5@300,3@300", 300);
  const std::string& host2 = two.seats[0].out;
  const std::string& guest2 = two.seats[1].out;
  EXPECT_NE(host2.find("tarvel: netplay load slot=5 — transferring"), std::string::npos) << host2;
  EXPECT_NE(guest2.find("tarvel: netplay guest load slot=5 — hash miss, waiting for transfer…"), std::string::npos)
      << guest2;
  EXPECT_NE(host2.find("tarvel: netplay load slot=5 — applied, waiting for guest…"), std::string::npos) << host2;
  EXPECT_NE(guest2.find("tarvel: netplay guest load slot=5 — applied, waiting for host…"), std::string::npos) << guest2;
  for (const std::string* out : {&host2, &guest2}) {
    EXPECT_NE(out->find("tarvel: netplay load slot=5 — peer ready, resuming lockstep"), std::string::npos) << *out;
    EXPECT_NE(out->find("tarvel: netplay load slot=3 — peer ready, resuming lockstep"), std::string::npos) << *out;
  }
  EXPECT_NE(host2.find("tarvel: netplay load slot=3 — hashes match, applying…"), std::string::npos) << host2;
  EXPECT_EQ(host2.find("tarvel: netplay load slot=3 — transferring"), std::string::npos) << host2;
  // The guest's sandbox now mirrors slot 5.
  EXPECT_EQ(bytes_of(slot_file(home[1], 5, true)), bytes_of(host_slot3));
  // Equal on both sides in every stretch; after the load the machine is
  // another than it was at the same ticks before it.
  ASSERT_EQ(two.traces[0].size(), 3u) << host2;
  for (size_t s = 0; s < 3; s++) expect_equal_segment(two, s, 250, s < 2 ? through_before_load(300) : UINT32_MAX);
  size_t differ = 0;
  for (const auto& [tick, cols] : two.traces[0][1]) {
    if (tick > 300) break;
    auto before = two.traces[0][0].find(tick);
    if (before != two.traces[0][0].end() && cols[12] != before->second[12]) differ++;
  }
  EXPECT_GE(differ, 250u);
  // Slot 3 and slot 5 hold one image: both stretches after a load go the
  // same way.
  for (const auto& [tick, cols] : two.traces[0][2]) {
    if (tick > 300) break;
    auto five = two.traces[0][1].find(tick);
    if (five != two.traces[0][1].end()) {
      ASSERT_EQ(cols, five->second) << "tick " << tick;
    }
  }
}

void peer_sample(uint32_t tick, RNetInputSample* out, void*) {
  *out = RNetInputSample{};
  out->tick = tick;
}
void peer_publish(uint32_t, const RNetInputSample*, uint32_t, void*) {}

TEST_F(HostNetplaySaves, in_rollback_play_a_save_is_written_on_both_machines_and_they_stay_equal) {
  Match m;
  play(m, dir.path, "3@300", "", 600, true);
  if (HasFatalFailure()) return;
  EXPECT_EQ(m.seats[1].code, 0) << m.seats[1].out;
  for (const Child& c : m.seats) {
    EXPECT_NE(c.out.find("tarvel: rb boot dig0 synced core="), std::string::npos) << c.out;
    EXPECT_NE(c.out.find("tarvel: netplay mode=rollback (D=5"), std::string::npos) << c.out;
  }
  expect_equal_segment(m, 0, 580);
  const fs::path host_slot3 = slot_file(home[0], 3, false), guest_slot3 = slot_file(home[1], 3, true);
  ASSERT_FALSE(host_slot3.empty());
  ASSERT_FALSE(guest_slot3.empty());
  EXPECT_EQ(bytes_of(host_slot3), bytes_of(guest_slot3));
}

TEST_F(HostNetplaySaves, a_peer_that_lacks_the_save_gets_the_hosts_image) {
  const std::string host_end = netplay_players::host_endpoint();
  setenv("VOR_TWIN_SAVE", "3@200", 1);
  setenv("VOR_TWIN_TICKS", "400", 1);
  Child host;
  std::string err;
  host.process = netplay_players::spawn_seat(NETPLAY_TWIN_EXE, home[0], 0, host_end, {"--net-delay", "2"}, err);
  unsetenv("VOR_TWIN_SAVE");
  unsetenv("VOR_TWIN_TICKS");
  ASSERT_NE(host.process, nullptr) << err;
  RNetSessionConfig sc{};
  sc.player_count = 2;
  sc.local_slot = 1;
  sc.input_delay = 2;
  sc.window_margin = 3;
  sc.session_id = 1;
  sc.protocol_magic = 0x524E4554;
  RNetSessionCallbacks cb{};
  cb.sample_local = peer_sample;
  cb.publish = peer_publish;
  RNetSession* peer = rnet_session_create(&sc, &cb);
  ASSERT_EQ(rnet_session_start_lan(peer, "127.0.0.1:0", host_end.c_str()), 0);
  std::vector<uint8_t> received;
  int probes[3] = {0, 0, 0};
  const uint64_t until = plat_mono_ms() + 240000;
  while (plat_mono_ms() < until && !host.poll()) {
    rnet_session_pump(peer);
    uint8_t op = 0, arg = 0;
    uint32_t size = 0, checksum = 0;
    if (rnet_session_state_probe_pending(peer, &op, &arg, &size, &checksum)) {
      // Cards: "have"; the save's coordination: written; its image: missing.
      const int have = op == 2 || size == 0 ? 1 : 0;
      rnet_session_state_probe_reply(peer, have);
      if (op < 3) probes[op]++;
    }
    const uint8_t* data = nullptr;
    uint32_t got = 0;
    if (rnet_session_state_take_ready(peer, &op, &arg, &data, &got)) {
      EXPECT_EQ(op, 0);
      EXPECT_EQ(arg, 3);
      received.assign(data, data + got);
      rnet_session_state_finish(peer, 0);
    }
    if (rnet_session_is_running(peer) && rnet_session_try_admit(peer, rnet_session_sim_tick(peer)))
      rnet_session_advance(peer);
    rnet_session_wait_recv(peer, 1);
  }
  rnet_session_destroy(peer);
  ASSERT_TRUE(host.exited) << host.out;
  EXPECT_EQ(host.code, 0) << host.out;
  EXPECT_EQ(probes[2], 1) << host.out;
  EXPECT_NE(host.out.find("tarvel: netplay save slot=3 — transferring"), std::string::npos) << host.out;
  EXPECT_NE(host.out.find("tarvel: netplay save slot=3 — transfer complete"), std::string::npos) << host.out;
  const fs::path slot3 = slot_file(home[0], 3, false);
  ASSERT_FALSE(slot3.empty());
  const std::string file = bytes_of(slot3);
  ASSERT_FALSE(received.empty()) << host.out;
  EXPECT_EQ(std::string(received.begin(), received.end()), file);
}

}  // namespace
