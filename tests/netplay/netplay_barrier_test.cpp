// Saves, loads and memory cards of a netplay session against a test peer on
// a raw session of the netplay library (127.0.0.1), with the real card store
// and save-state slots in a temporary folder: the card blob's layout, the
// host's card sync (an export that fails is retried), the guest's answers
// and what it refuses from a hostile host (wrong card blobs, broken load
// images, slots outside 0..11), the request guards and the wait texts of
// every barrier state.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "netplay_test_support.h"
#include "platform/file.h"
#include "platform/platform.h"
#include "psx-runtime/devices/sio.h"
#include "psx-runtime/savestate/savestate.h"

namespace {

namespace fs = std::filesystem;
using namespace np_test;
using vor_netplay::g_np;

constexpr uint32_t kBiosSum = 0x1234ABCDu;
constexpr uint32_t kEntry = 0x80010000u;
constexpr uint32_t kBlob = vor_netplay::kMcBlobBytes;

std::vector<uint8_t> card_image(uint8_t mark) {
  std::vector<uint8_t> image(MEMCARD_IMAGE_BYTES);
  memcard_format(image.data());
  image[MEMCARD_FRAME_BYTES + 10] = mark;
  return image;
}

std::vector<uint8_t> exported(int card) {
  std::vector<uint8_t> image(MEMCARD_IMAGE_BYTES);
  if (memcard_export_raw(card, image.data()) != 0) image.clear();
  return image;
}

void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) b[at + i] = (uint8_t)(v >> (8 * i));
}

// A state image header of this build with one section after it whose
// length field says `claimed` while `present` payload bytes follow.
std::vector<uint8_t> image_with_section(uint64_t claimed, size_t present, uint32_t codegen_hash = BOOT_STATE_CODEGEN_HASH) {
  std::vector<uint8_t> b(BOOT_STATE_HEADER_BYTES + BOOT_STATE_SECTION_HEADER_BYTES + present, 0);
  put32(b, 0, BOOT_STATE_MAGIC);
  put32(b, 4, BOOT_STATE_VERSION);
  put32(b, 8, kBiosSum);
  put32(b, 12, kEntry);
  put32(b, 16, codegen_hash);
  put32(b, 20, BOOT_STATE_ABI_TAG);
  put32(b, 24, BOOT_STATE_CODEGEN_VERSION);
  put32(b, 28, 1);
  put32(b, BOOT_STATE_HEADER_BYTES, BOOT_STATE_SEC_CPU);
  put32(b, BOOT_STATE_HEADER_BYTES + 8, (uint32_t)claimed);
  put32(b, BOOT_STATE_HEADER_BYTES + 12, (uint32_t)(claimed >> 32));
  return b;
}

void peer_sample(uint32_t tick, RNetInputSample* out, void*) {
  *out = RNetInputSample{};
  out->tick = tick;
}
void peer_publish(uint32_t, const RNetInputSample*, uint32_t, void*) {}

// A card store whose export fails while s_export_fails is set.
bool s_export_fails = false;
int s_failed_exports = 0;
int failing_export(int card, uint8_t* out) {
  if (!s_export_fails) return memcard_export_raw(card, out);
  s_failed_exports++;
  return -1;
}
const vor_netplay::NpCardOps kFailingCards = {memcard_is_present, failing_export, memcard_import_raw};

class NetplayBarrier : public NetplayTest {
 protected:
  fs::path root;
  RNetSession* peer = nullptr;

  void SetUp() override {
    NetplayTest::SetUp();
    char tmpl[] = "/tmp/vor_np_barrier_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    fs::create_directories(root / "cards");
    for (int card = 1; card <= 2; card++) {
      const std::vector<uint8_t> image = card_image((uint8_t)(0x40 + card));
      const std::string path = (root / "cards" / ("card" + std::to_string(card) + ".mcd")).string();
      ASSERT_EQ(plat_file_write_atomic(path.c_str(), image.data(), image.size(), nullptr, 0), 0);
    }
    ASSERT_EQ(memcard_init_slots((root / "cards").c_str(), nullptr, nullptr), 0);
    savestate_configure((root / "saves").c_str(), kBiosSum, kEntry, "openbios", 0);
  }

  void TearDown() override {
    if (peer) rnet_session_destroy(peer);
    vor_netplay::np_set_card_ops(nullptr);
    s_export_fails = false;
    NetplayTest::TearDown();
    savestate_configure(nullptr, 0, 0, nullptr, 0);
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // The driver on `seat`, the raw peer on the other, both running; a guest
  // driver works inside its sandbox.
  void start_pair(int seat) {
    const std::string host_end = free_loopback_endpoint();
    PsxNetplayConfig c = block();
    c.local_slot = seat;
    PsxNetplayConfig pc = c;
    pc.local_slot = 1 - seat;
    RNetSessionCallbacks cb{};
    cb.sample_local = peer_sample;
    cb.publish = peer_publish;
    if (seat == 0) {
      std::snprintf(c.bind, sizeof c.bind, "%s", host_end.c_str());
      ASSERT_EQ(psx_netplay_start(&c), 0);
      const RNetSessionConfig sc = vor_netplay::np_session_config(pc);
      peer = rnet_session_create(&sc, &cb);
      ASSERT_EQ(rnet_session_start_lan(peer, "127.0.0.1:0", host_end.c_str()), 0);
    } else {
      const RNetSessionConfig sc = vor_netplay::np_session_config(pc);
      peer = rnet_session_create(&sc, &cb);
      ASSERT_EQ(rnet_session_start_lan(peer, host_end.c_str(), nullptr), 0);
      std::snprintf(c.bind, sizeof c.bind, "127.0.0.1:0");
      std::snprintf(c.peer, sizeof c.peer, "%s", host_end.c_str());
      ASSERT_EQ(psx_netplay_start(&c), 0);
      psx_netplay_bind_guest_saves();
    }
    ASSERT_TRUE(pump_until([] { return psx_netplay_is_running() == 1; }));
    ASSERT_TRUE(pump_until([this] { return rnet_session_is_running(peer) == 1; }));
  }

  template <class Pred>
  bool pump_until(Pred done, uint64_t ms = 5000) {
    const uint64_t until = plat_mono_ms() + ms;
    while (plat_mono_ms() < until) {
      if (done()) return true;
      psx_netplay_pump();
      rnet_session_pump(peer);
      rnet_session_wait_recv(g_np.session, 1);
    }
    return done();
  }

  // The raw host's probe and the guest driver's answer.
  int probe_answer(uint8_t op, uint8_t arg, uint32_t size, uint32_t checksum) {
    if (rnet_session_state_probe(peer, op, arg, size, checksum) != 0) return -1;
    uint32_t have = 99;
    if (!pump_until([&] { return rnet_session_state_probe_take_reply(peer, &have) == 1; })) return -2;
    rnet_session_state_probe_finish(peer);
    return (int)have;
  }

  // The raw host sends a blob whole; what the guest driver printed.
  std::string send_blob(uint8_t op, uint8_t arg, const std::vector<uint8_t>& blob) {
    return captured([&] {
      ASSERT_EQ(rnet_session_state_begin(peer, op, arg, blob.data(), (uint32_t)blob.size()), 0);
      ASSERT_TRUE(pump_until([&] { return rnet_session_state_take_ready(peer, nullptr, nullptr, nullptr, nullptr) == 1; }));
      rnet_session_state_finish(peer, 0);
      // The guest finishes its side in the pump that takes the blob.
      pump_until([] { return rnet_session_state_take_ready(g_np.session, nullptr, nullptr, nullptr, nullptr) == 0; });
      for (int i = 0; i < 5; i++) psx_netplay_pump();
    });
  }
};

// ---- Tables ------------------------------------------------------------------------

TEST_F(NetplayBarrier, slots_clamp_to_0_11_and_the_save_target_is_sim_plus_d_plus_2) {
  struct Row {
    int slot, want;
  } const slots[] = {{15, 11}, {-3, 0}, {0, 0}, {11, 11}, {12, 11}, {5, 5}};
  for (const Row& r : slots) EXPECT_EQ(vor_netplay::np_clamp_slot(r.slot), r.want) << r.slot;
  struct Target {
    uint32_t sim;
    int d;
    uint32_t want;
  } const targets[] = {{100, 0, 104}, {100, 2, 104}, {100, 3, 105}, {0, 20, 22}};
  for (const Target& t : targets) EXPECT_EQ(vor_netplay::np_save_target(t.sim, t.d), t.want) << t.sim << " D " << t.d;
  // Without a running session both requests answer 0 and change nothing.
  EXPECT_EQ(psx_netplay_request_save(3), 0);
  EXPECT_EQ(psx_netplay_request_load(3), 0);
  EXPECT_EQ(psx_netplay_in_load_barrier(), 0);
  EXPECT_EQ(psx_netplay_consume_load_apply_failed(), 0);
}

TEST_F(NetplayBarrier, the_card_blob_marks_present_cards_and_zeros_an_absent_one) {
  // Only card 2 present.
  const MemcardSlotConfig off{nullptr, 0}, on{nullptr, 1};
  ASSERT_EQ(memcard_init_slots((root / "cards").c_str(), &off, &on), 0);
  std::vector<uint8_t> blob(kBlob, 0xEE);
  uint32_t size = 0;
  ASSERT_EQ(vor_netplay::np_build_mc_blob(blob.data(), &size), 0);
  EXPECT_EQ(size, kBlob);
  EXPECT_EQ(blob[0], 0);
  EXPECT_EQ(blob[1], 1);
  EXPECT_EQ(blob[2], 0);
  EXPECT_EQ(blob[3], 0);
  EXPECT_EQ(std::vector<uint8_t>(blob.begin() + 4, blob.begin() + 4 + MEMCARD_IMAGE_BYTES),
            std::vector<uint8_t>(MEMCARD_IMAGE_BYTES, 0));
  EXPECT_EQ(std::vector<uint8_t>(blob.begin() + 4 + MEMCARD_IMAGE_BYTES, blob.end()), card_image(0x42));
  uint32_t crc_size = 0, crc = 0;
  ASSERT_EQ(vor_netplay::np_mc_blob_crc(&crc_size, &crc), 1);
  EXPECT_EQ(crc_size, kBlob);
  EXPECT_EQ(crc, rnet_checksum(blob.data(), blob.size()));
  // A present card that cannot be exported fails both.
  vor_netplay::np_set_card_ops(&kFailingCards);
  s_export_fails = true;
  EXPECT_EQ(vor_netplay::np_build_mc_blob(blob.data(), &size), -1);
  EXPECT_EQ(vor_netplay::np_mc_blob_crc(&crc_size, &crc), 0);
}

TEST_F(NetplayBarrier, every_barrier_state_has_its_wait_text) {
  PsxNetplayConfig c = block();
  const std::string bind = free_loopback_endpoint();
  std::snprintf(c.bind, sizeof c.bind, "%s", bind.c_str());
  ASSERT_EQ(psx_netplay_start(&c), 0);  // active, no peer yet
  struct Row {
    int state;
    const char* want;
  } const rows[] = {
      {1, "mc_probe"},  {2, "mc_xfer"},   {3, "save_coord"},
      {4, "save_probe"}, {5, "save_xfer"}, {6, "load_probe"},
      {7, "load_xfer"}, {8, "load_apply_done+not_running"}, {9, "load_ready+not_running"},
  };
  rnet_session_try_admit(g_np.session, 0);  // the session's stall: not running
  for (const Row& r : rows) {
    g_np.barrier_state = r.state;
    char text[64];
    psx_netplay_admit_wait_info(text, sizeof text, nullptr, nullptr);
    EXPECT_STREQ(text, r.want) << "state " << r.state;
    EXPECT_EQ(psx_netplay_in_load_barrier(), 1);
  }
  g_np.barrier_state = 9;
  g_np.load_applied = 1;
  char text[64];
  psx_netplay_admit_wait_info(text, sizeof text, nullptr, nullptr);
  EXPECT_STREQ(text, "load_ready_wait_peer+not_running");
  g_np.load_ready_acked = 1;
  psx_netplay_admit_wait_info(text, sizeof text, nullptr, nullptr);
  EXPECT_STREQ(text, "load_ready_admit+not_running");
  g_np.barrier_state = 0;
  EXPECT_EQ(psx_netplay_in_load_barrier(), 0);
}

// A guest whose load applied before it admitted the ticks its host still
// runs to reach its own load waits for the host's ready probe and admits
// nothing; it keeps confirming those ticks, so the host gets through them
// (a confirmation lost on the way is sent again) until the load sync.
TEST_F(NetplayBarrier, a_side_whose_load_applied_keeps_confirming_the_ticks_its_peer_still_runs) {
  start_pair(1);
  g_np.barrier_state = vor_netplay::kBarrierLoadReady;
  g_np.load_applied = 1;
  g_np.load_synced = 0;
  EXPECT_TRUE(pump_until([this] { return rnet_session_try_admit(peer, 0) == 1; }));
  EXPECT_EQ(rnet_session_sim_tick(g_np.session), 0u);
  g_np.barrier_state = 0;
}

// ---- Host ------------------------------------------------------------------------------

TEST_F(NetplayBarrier, a_host_whose_card_export_fails_admits_nothing_and_retries_until_it_works) {
  vor_netplay::np_set_card_ops(&kFailingCards);
  s_export_fails = true;
  s_failed_exports = 0;
  std::string out = captured([&] {
    start_pair(0);
    for (int i = 0; i < 50; i++) {
      EXPECT_EQ(psx_netplay_poll_admit(), 0);
      rnet_session_try_admit(peer, 0);
      rnet_session_pump(peer);
      rnet_session_wait_recv(g_np.session, 1);
    }
  });
  EXPECT_EQ(g_np.cards_synced, 0);
  EXPECT_EQ(g_np.admitted, 0);
  EXPECT_EQ(psx_netplay_sim_tick(), 0u);
  size_t lines = 0;
  for (size_t at = 0; (at = out.find("memory cards — export failed; not synced, retrying", at)) != std::string::npos; at++)
    lines++;
  EXPECT_EQ(lines, 1u) << out;
  // Tried once in these rounds (well under the retry interval), not once a pump.
  EXPECT_EQ(s_failed_exports, 1);
  EXPECT_EQ(rnet_session_state_probe_pending(peer, nullptr, nullptr, nullptr, nullptr), 0);

  // Once the export works the probe goes out; the guest says it lacks the
  // cards, so the blob is transferred and the host counts them synced.
  s_export_fails = false;
  uint8_t op = 9, arg = 9;
  uint32_t size = 0, checksum = 0;
  ASSERT_TRUE(pump_until([&] { return rnet_session_state_probe_pending(peer, &op, &arg, &size, &checksum) == 1; }));
  EXPECT_EQ(op, vor_netplay::kBlobCards);
  EXPECT_EQ(size, kBlob);
  uint32_t want_size = 0, want = 0;
  ASSERT_EQ(vor_netplay::np_mc_blob_crc(&want_size, &want), 1);
  EXPECT_EQ(checksum, want);
  EXPECT_EQ(psx_netplay_in_load_barrier(), 1);
  ASSERT_EQ(rnet_session_state_probe_reply(peer, 0), 0);
  const uint8_t* data = nullptr;
  uint32_t got = 0;
  ASSERT_TRUE(pump_until([&] { return rnet_session_state_take_ready(peer, &op, &arg, &data, &got) == 1; }));
  std::vector<uint8_t> blob(kBlob);
  ASSERT_EQ(vor_netplay::np_build_mc_blob(blob.data(), nullptr), 0);
  EXPECT_EQ(op, vor_netplay::kBlobCards);
  ASSERT_EQ(got, kBlob);
  EXPECT_EQ(std::vector<uint8_t>(data, data + got), blob);
  rnet_session_state_finish(peer, 0);
  ASSERT_TRUE(pump_until([] { return g_np.cards_synced == 1; }));
  EXPECT_EQ(psx_netplay_in_load_barrier(), 0);
}

TEST_F(NetplayBarrier, equal_cards_are_answered_have_and_nothing_is_transferred) {
  captured([&] { start_pair(0); });
  uint32_t size = 0, checksum = 0;
  ASSERT_TRUE(pump_until([&] { return rnet_session_state_probe_pending(peer, nullptr, nullptr, &size, &checksum) == 1; }));
  ASSERT_EQ(rnet_session_state_probe_reply(peer, 1), 0);
  const std::string out = captured([&] { ASSERT_TRUE(pump_until([] { return g_np.cards_synced == 1; })); });
  EXPECT_NE(out.find("guest has them, no transfer"), std::string::npos) << out;
  RNetSessionStats st;
  rnet_session_get_stats(g_np.session, &st);
  EXPECT_EQ(st.xfer_size, 0u);
  EXPECT_EQ(g_np.barrier_state, 0);
}

TEST_F(NetplayBarrier, a_slot_from_another_build_is_refused_before_any_probe_naming_its_key) {
  captured([&] { start_pair(0); });
  ASSERT_TRUE(pump_until([&] { return rnet_session_state_probe_pending(peer, nullptr, nullptr, nullptr, nullptr) == 1; }));
  rnet_session_state_probe_reply(peer, 1);
  ASSERT_TRUE(pump_until([] { return g_np.cards_synced == 1; }));
  const std::vector<uint8_t> foreign = image_with_section(BOOT_STATE_CPU_WORDS * 4, BOOT_STATE_CPU_WORDS * 4, 0xDEADBEEF);
  char path[1024];
  ASSERT_EQ(savestate_slot_path(3, path, sizeof path), 1);
  fs::create_directories(fs::path(path).parent_path());
  ASSERT_EQ(plat_file_write_atomic(path, foreign.data(), foreign.size(), nullptr, 0), 0);
  const std::string out = captured([] { EXPECT_EQ(psx_netplay_request_load(3), 1); });
  EXPECT_NE(out.find("tarvel: netplay load slot=3 refused — codegen_hash=DEADBEEF"), std::string::npos) << out;
  EXPECT_NE(out.find("(resave with this build: Shift+F4)\n"), std::string::npos) << out;
  EXPECT_EQ(g_np.barrier_state, 0);
  pump_until([] { return false; }, 100);
  EXPECT_EQ(rnet_session_state_probe_pending(peer, nullptr, nullptr, nullptr, nullptr), 0);
  // An empty slot does nothing either.
  EXPECT_EQ(psx_netplay_request_load(7), 1);
  EXPECT_EQ(g_np.barrier_state, 0);
}

TEST_F(NetplayBarrier, a_load_the_guest_holds_that_fails_to_apply_ends_the_barrier_for_the_host_to_report) {
  captured([&] { start_pair(0); });
  ASSERT_TRUE(pump_until([&] { return rnet_session_state_probe_pending(peer, nullptr, nullptr, nullptr, nullptr) == 1; }));
  rnet_session_state_probe_reply(peer, 1);
  ASSERT_TRUE(pump_until([] { return g_np.cards_synced == 1; }));
  // The header passes the compatibility test; the section does not load.
  const std::vector<uint8_t> image = image_with_section(BOOT_STATE_CPU_WORDS * 4 + 64, BOOT_STATE_CPU_WORDS * 4);
  char path[1024];
  ASSERT_EQ(savestate_slot_path(4, path, sizeof path), 1);
  fs::create_directories(fs::path(path).parent_path());
  ASSERT_EQ(plat_file_write_atomic(path, image.data(), image.size(), nullptr, 0), 0);
  std::string out = captured([] { EXPECT_EQ(psx_netplay_request_load(4), 1); });
  EXPECT_NE(out.find("tarvel: netplay load slot=4 — hash probe (" + std::to_string(image.size()) + " bytes)"),
            std::string::npos) << out;
  EXPECT_EQ(g_np.barrier_state, vor_netplay::kBarrierLoadProbe);
  EXPECT_EQ(psx_netplay_request_save(2), 1);  // ignored inside the barrier
  EXPECT_EQ(g_np.barrier_state, vor_netplay::kBarrierLoadProbe);
  uint8_t op = 0, arg = 0;
  uint32_t size = 0, checksum = 0;
  ASSERT_TRUE(pump_until([&] { return rnet_session_state_probe_pending(peer, &op, &arg, &size, &checksum) == 1; }));
  EXPECT_EQ(op, vor_netplay::kBlobLoad);
  EXPECT_EQ(arg, 4);
  EXPECT_EQ(size, image.size());
  EXPECT_EQ(checksum, rnet_checksum(image.data(), image.size()));
  rnet_session_state_probe_reply(peer, 1);
  out = captured([&] { ASSERT_TRUE(pump_until([] { return g_np.barrier_state == vor_netplay::kBarrierLoadApplying; })); });
  EXPECT_NE(out.find("tarvel: netplay load slot=4 — hashes match, applying…"), std::string::npos) << out;
  EXPECT_EQ(savestate_pending(), 1);
  // The interrupt check that applies it finds the image broken.
  CPUState cpu{};
  out = captured([&] {
    savestate_poll(&cpu, kEntry);
    psx_netplay_pump();
  });
  EXPECT_NE(out.find("tarvel: netplay load slot=4 — apply failed (incompatible or missing .pst) — aborting barrier"),
            std::string::npos) << out;
  EXPECT_EQ(g_np.barrier_state, 0);
  EXPECT_EQ(psx_netplay_consume_load_apply_failed(), 1);
  EXPECT_EQ(psx_netplay_consume_load_apply_failed(), 0);
}

// ---- Guest -------------------------------------------------------------------------------

TEST_F(NetplayBarrier, a_guest_answers_its_cards_refuses_wrong_blobs_and_imports_only_present_cards) {
  const auto own_files = snapshot((root / "cards").string());
  captured([&] { start_pair(1); });
  // A guest's requests change nothing.
  EXPECT_EQ(psx_netplay_request_save(3), 1);
  EXPECT_EQ(psx_netplay_request_load(3), 1);
  EXPECT_EQ(g_np.barrier_state, 0);
  // Its own blob: have; another checksum: missing.
  uint32_t size = 0, own = 0;
  ASSERT_EQ(vor_netplay::np_mc_blob_crc(&size, &own), 1);
  EXPECT_EQ(probe_answer(vor_netplay::kBlobCards, 0, kBlob, own ^ 1), 0);
  EXPECT_EQ(g_np.cards_synced, 0);
  const std::vector<uint8_t> card1 = exported(0), card2 = exported(1);

  // Refused: one byte too many; a present byte of 2.
  std::vector<uint8_t> blob(kBlob + 1, 0);
  blob[0] = blob[1] = 1;
  std::string out = send_blob(vor_netplay::kBlobCards, 0, blob);
  EXPECT_NE(out.find("blob refused (262149 bytes"), std::string::npos) << out;
  blob.resize(kBlob);
  blob[1] = 2;
  out = send_blob(vor_netplay::kBlobCards, 0, blob);
  EXPECT_NE(out.find("blob refused (262148 bytes, present 1/2)"), std::string::npos) << out;
  EXPECT_EQ(g_np.cards_synced, 0);
  EXPECT_EQ(exported(0), card1);
  EXPECT_EQ(exported(1), card2);

  // Only card 2 present: card 2 imported, card 1 as it was.
  const std::vector<uint8_t> host_card2 = card_image(0x77);
  std::fill(blob.begin(), blob.end(), 0);
  blob[1] = 1;
  std::copy(host_card2.begin(), host_card2.end(), blob.begin() + 4 + MEMCARD_IMAGE_BYTES);
  out = send_blob(vor_netplay::kBlobCards, 0, blob);
  EXPECT_EQ(g_np.cards_synced, 1) << out;
  EXPECT_EQ(exported(0), card1);
  EXPECT_EQ(exported(1), host_card2);
  // Into the sandbox; the player's own card files are untouched.
  std::string sandbox_card2;
  ASSERT_EQ(plat_file_read_string((fs::path(savestate_dir()) / "card2.mcd").string(), 1u << 20, sandbox_card2),
            PLAT_FILE_OK);
  EXPECT_EQ(std::vector<uint8_t>(sandbox_card2.begin(), sandbox_card2.end()), host_card2);
  EXPECT_EQ(snapshot((root / "cards").string()), own_files);
}

// The host repeats a probe until its answer arrives, so copies of a save's
// probes can reach the guest after the save is settled (on a link that
// delays or reorders datagrams): they are answered as before and move
// nothing; a coordination with a later target still arms.
TEST_F(NetplayBarrier, late_copies_of_a_settled_saves_probes_arm_no_second_save) {
  captured([&] { start_pair(1); });
  uint32_t size = 0, own = 0;
  ASSERT_EQ(vor_netplay::np_mc_blob_crc(&size, &own), 1);
  ASSERT_EQ(probe_answer(vor_netplay::kBlobCards, 0, size, own), 1);
  // The coordination at the guest's own tick: staged at once, written at
  // the next interrupt check, then answered.
  const uint32_t target = psx_netplay_sim_tick();
  ASSERT_EQ(rnet_session_state_probe(peer, vor_netplay::kBlobSave, 3, 0, target), 0);
  captured([&] { ASSERT_TRUE(pump_until([] { return savestate_pending() == 1; })); });
  CPUState cpu{};
  cpu.pc = kEntry;
  captured([&] { savestate_poll(&cpu, kEntry); });
  ASSERT_EQ(savestate_slot_exists(3), 1);
  uint32_t have = 99;
  captured([&] { ASSERT_TRUE(pump_until([&] { return rnet_session_state_probe_take_reply(peer, &have) == 1; })); });
  EXPECT_EQ(have, 1u);
  rnet_session_state_probe_finish(peer);
  uint32_t image_size = 0, image_sum = 0;
  ASSERT_EQ(vor_netplay::np_slot_crc(3, &image_size, &image_sum), 1);
  std::string out = captured([&] { EXPECT_EQ(probe_answer(vor_netplay::kBlobSave, 3, image_size, image_sum), 1); });
  EXPECT_NE(out.find("tarvel: netplay guest save slot=3 — hashes match, skip transfer"), std::string::npos) << out;
  ASSERT_EQ(g_np.barrier_state, 0);
  const auto settled = snapshot((root / "saves").string());

  // Late copies of both probes.
  out = captured([&] {
    EXPECT_EQ(probe_answer(vor_netplay::kBlobSave, 3, 0, target), 1);
    for (int i = 0; i < 5; i++) psx_netplay_pump();
    EXPECT_EQ(probe_answer(vor_netplay::kBlobSave, 3, image_size, image_sum), 1);
    EXPECT_EQ(probe_answer(vor_netplay::kBlobSave, 3, image_size, image_sum ^ 1), 0);
  });
  EXPECT_EQ(out.find("armed"), std::string::npos) << out;
  EXPECT_EQ(g_np.barrier_state, 0);
  EXPECT_EQ(savestate_pending(), 0);
  EXPECT_EQ(rnet_session_state_busy(g_np.session), 0);
  EXPECT_EQ(snapshot((root / "saves").string()), settled);

  // The next save's coordination has a later target.
  ASSERT_EQ(rnet_session_state_probe(peer, vor_netplay::kBlobSave, 3, 0, target + 10), 0);
  out = captured([&] { ASSERT_TRUE(pump_until([] { return g_np.barrier_state == vor_netplay::kBarrierSaveCoord; })); });
  EXPECT_NE(out.find("tarvel: netplay guest save slot=3 — armed target sim=" + std::to_string(target + 10)),
            std::string::npos) << out;
}

TEST_F(NetplayBarrier, a_guest_refuses_broken_load_images_and_slots_outside_0_11) {
  captured([&] { start_pair(1); });
  // A card probe of equal cards settles the sync first.
  uint32_t size = 0, own = 0;
  ASSERT_EQ(vor_netplay::np_mc_blob_crc(&size, &own), 1);
  ASSERT_EQ(probe_answer(vor_netplay::kBlobCards, 0, size, own), 1);
  ASSERT_EQ(g_np.cards_synced, 1);
  const auto before = snapshot((root / "saves").string());

  struct Case {
    const char* name;
    std::vector<uint8_t> image;
  } const cases[] = {
      {"a section longer than the image", image_with_section(BOOT_STATE_CPU_WORDS * 4 + 64, BOOT_STATE_CPU_WORDS * 4)},
      {"an image cut inside its section header", [] {
         std::vector<uint8_t> b = image_with_section(BOOT_STATE_CPU_WORDS * 4, 0);
         b.resize(BOOT_STATE_HEADER_BYTES + 6);
         return b;
       }()},
  };
  for (const Case& c : cases) {
    const std::string out = send_blob(vor_netplay::kBlobLoad, 2, c.image);
    EXPECT_NE(out.find("tarvel: netplay guest load slot=2 — blob stage failed"), std::string::npos) << c.name << out;
    EXPECT_EQ(savestate_pending(), 0) << c.name;
    EXPECT_EQ(g_np.barrier_state, 0) << c.name;
    EXPECT_EQ(snapshot((root / "saves").string()), before) << c.name;
  }
  // Slot 200: a probe is answered missing and closed, a blob dropped.
  EXPECT_EQ(probe_answer(vor_netplay::kBlobLoad, 200, 1000, 0x1234), 0);
  EXPECT_EQ(probe_answer(vor_netplay::kBlobSave, 200, 0, 500), 0);
  EXPECT_EQ(rnet_session_state_busy(g_np.session), 0);
  EXPECT_EQ(g_np.barrier_state, 0);
  for (uint8_t op : {vor_netplay::kBlobSave, vor_netplay::kBlobLoad}) {
    const std::string out = send_blob(op, 200, image_with_section(BOOT_STATE_CPU_WORDS * 4, BOOT_STATE_CPU_WORDS * 4));
    EXPECT_NE(out.find("slot=200 refused"), std::string::npos) << out;
    EXPECT_EQ(savestate_pending(), 0);
    EXPECT_EQ(g_np.barrier_state, 0);
  }
  EXPECT_EQ(snapshot((root / "saves").string()), before);
  EXPECT_EQ(g_np.load_apply_failed, 0);
}

}  // namespace
