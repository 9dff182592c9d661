// Saves, loads and memory cards in a netplay session: neither machine may
// change them on its own. At the start of a session the host makes the
// guest's cards equal to its own; during play only the host starts a save
// or a load, both sides take it at the same sim tick, and a state image
// crosses the wire only when the guest does not already hold the same one.
// Everything moves over the session's state probes and blob transfers and
// is advanced by the full session pump as a barrier state machine; a guest
// writes only into its sandbox.
//
// [SECTION] Services
// [SECTION] Images and the card blob
// [SECTION] Guest answers to probes
// [SECTION] Completed transfers
// [SECTION] Loads: completion and resync
// [SECTION] Host stages and the card sync
// [SECTION] Requests and queries
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/platform.h"
#include "psx-runtime/devices/sio.h"
#include "psx-runtime/netplay/netplay_internal.h"
#include "psx-runtime/netplay/netplay_rb_fmv.h"
#include "psx-runtime/savestate/savestate.h"

namespace vor_netplay {

namespace {

// ---- [SECTION] Services ------------------------------------------------------------

constexpr NpCardOps kCardStore = {memcard_is_present, memcard_export_raw, memcard_import_raw};
NpCardOps s_cards = kCardStore;

constexpr uint32_t kCardBytes = MEMCARD_IMAGE_BYTES;
constexpr uint32_t kCardOffset[2] = {4, 4 + kCardBytes};
constexpr size_t kReasonBytes = 192;

bool active() { return g_np.session && g_np.active; }
bool host() { return g_np.local_slot == 0; }
RNetSession* S() { return g_np.session; }
const PsxNetplaySessionOps& R() { return np_rnet(); }
const char* side() { return host() ? "host" : "guest"; }

void go_idle() { g_np.barrier_state = kBarrierIdle; }

void release_video_hold(const char* reason) {
  if (g_np.rollback) np_rb_release_video_hold(reason);
}

bool valid_slot(unsigned slot) { return slot < (unsigned)SAVESTATE_SLOTS; }

// ---- [SECTION] Images and the card blob -----------------------------------------------

struct Image {
  uint8_t* data = nullptr;
  size_t size = 0;
  ~Image() { std::free(data); }
};

bool read_image(int slot, Image& image) {
  return savestate_read_slot(slot, &image.data, &image.size) && image.data && image.size > 0 &&
         image.size <= RNET_STATE_BLOB_MAX;
}

// Host: the slot's image begins its transfer (its size in *size).
bool begin_image_transfer(uint8_t op, int slot, size_t* size) {
  Image image;
  if (!read_image(slot, image) || np_rnet().state_begin(g_np.session, op, (uint8_t)slot, image.data,
                                                         (uint32_t)image.size) != 0)
    return false;
  *size = image.size;
  return true;
}

// The card blob as the peer sent it: exactly its size, present bytes 0 or 1.
bool mc_blob_acceptable(const uint8_t* data, uint32_t size) {
  return data && size == kMcBlobBytes && data[0] <= 1 && data[1] <= 1;
}

// Imports each card the blob marks present; the cards count as synced only
// when every import succeeded.
void import_cards(const uint8_t* data, uint32_t size) {
  if (!mc_blob_acceptable(data, size)) {
    std::printf("tarvel: netplay guest memory cards — blob refused (%u bytes, present %u/%u)\n", size,
                data && size >= 2 ? data[0] : 0u, data && size >= 2 ? data[1] : 0u);
    return;
  }
  bool ok = true;
  for (int card = 0; card < 2; card++)
    if (data[card] && s_cards.import_raw(card, data + kCardOffset[card]) != 0) {
      std::printf("tarvel: netplay guest memory card %d — import failed\n", card + 1);
      ok = false;
    }
  if (ok) {
    g_np.cards_synced = 1;
    std::printf("tarvel: netplay guest memory cards — synced (card1=%u card2=%u)\n", data[0], data[1]);
  }
}

// ---- [SECTION] Guest answers to probes ----------------------------------------------

void guest_refuse_probe(uint8_t op, uint8_t arg) {
  std::printf("tarvel: netplay guest probe op=%u slot=%u refused (slots are 0..11)\n", op, arg);
  R().state_probe_reply(S(), 0);
  R().state_probe_finish(S());
}

void guest_answer_cards(uint32_t size, uint32_t checksum) {
  uint32_t own_size = 0, own = 0;
  const int have = np_mc_blob_crc(&own_size, &own) && own_size == size && own == checksum ? 1 : 0;
  if (R().state_probe_reply(S(), have) != 0) return;
  if (have) g_np.cards_synced = 1;
  std::printf("tarvel: netplay guest memory cards — %s\n", have ? "identical, no transfer" : "differ, waiting for transfer…");
}

// The coordination answer goes out once; it is remembered so that a late
// copy of the probe is told the same.
bool guest_reply_coordination(int answer, uint32_t target) {
  if (R().state_probe_reply(S(), answer) != 0) return false;
  g_np.save_answered = 1;
  g_np.save_answer = answer;
  g_np.save_answered_target = target;
  return true;
}

// The host's coordination probe: arm the save, then answer once it is
// written at the target tick (the guest then waits for the hash probe).
// The host repeats a probe until its answer arrives, and a copy can come
// in after the hash probe that closed it: targets only grow between two
// resyncs, so one at or before the target answered last is such a copy,
// answered again and never armed (a save of its own at a later tick would
// leave the guest's slot unlike the host's, and the guest frozen).
void guest_answer_coordination(uint8_t slot, uint32_t target) {
  if (g_np.save_answered && target <= g_np.save_answered_target) {
    R().state_probe_reply(S(), g_np.save_answer);
    return;
  }
  if (g_np.barrier_state != kBarrierSaveCoord) {
    g_np.barrier_state = kBarrierSaveCoord;
    g_np.barrier_slot = slot;
    g_np.save_target = target;
    g_np.save_staged = g_np.save_ack_sent = 0;
    std::printf("tarvel: netplay guest save slot=%u — armed target sim=%u\n", slot, target);
  }
  if (savestate_pending() || g_np.save_ack_sent) return;
  if (g_np.save_staged && savestate_take_save_failed()) {
    guest_reply_coordination(0, target);
    std::printf("tarvel: netplay guest save slot=%u — local write failed (no safe resume PC) — aborting\n", slot);
    go_idle();
    return;
  }
  if (g_np.save_staged && savestate_slot_exists(slot) && savestate_last_save_pc() != 0 &&
      guest_reply_coordination(1, target)) {
    g_np.save_ack_sent = 1;
    std::printf("tarvel: netplay guest save slot=%u — local write done @ target sim pc=0x%08X (frozen until hash probe)\n",
                slot, savestate_last_save_pc());
  }
}

void enter_load_applying(int slot) {
  np_starv_clear();
  g_np.load_applied = g_np.load_ready_acked = g_np.load_synced = 0;
  g_np.admitted = g_np.local_tip_ready = 0;
  g_np.staged_valid = g_np.live_valid = 0;
  g_np.ready_probe_sent = g_np.ready_answered = 0;
  g_np.barrier_slot = slot;
  g_np.barrier_state = kBarrierLoadApplying;
}

// Queues the load of the own slot and enters state 8 (idle when it cannot
// be queued); the line says why it applies.
void apply_own_slot(int slot, const char* line_format) {
  if (!savestate_request_load_protocol(slot)) {
    std::printf("tarvel: netplay %s load slot=%d — queue failed\n", side(), slot);
    go_idle();
    return;
  }
  enter_load_applying(slot);
  std::printf(line_format, slot);
}

// An image probe (size not 0): have when the own slot holds the same image
// (and, for a load, this build can load it). The hash probe of a save
// follows the guest's write-done answer, so it moves only a guest in
// save_coord that gave it; elsewhere it is a late copy of one answered
// before, answered again and leaving the barrier as it is.
void guest_answer_image(uint8_t op, uint8_t slot, uint32_t size, uint32_t checksum) {
  uint32_t own_size = 0, own = 0;
  int have = np_slot_crc(slot, &own_size, &own) && own_size == size && own == checksum ? 1 : 0;
  if (have && op == kBlobLoad) {
    char reason[kReasonBytes];
    if (!savestate_slot_compatible(slot, reason, sizeof reason)) {
      std::printf("tarvel: netplay guest load slot=%u — hash matched but unloadable (%s); requesting transfer\n", slot,
                  reason[0] ? reason : "incompatible");
      have = 0;
    }
  }
  if (R().state_probe_reply(S(), have) != 0) return;
  if (op == kBlobSave) {
    if (g_np.barrier_state != kBarrierSaveCoord || !g_np.save_ack_sent) return;
    if (have) {
      go_idle();
      std::printf("tarvel: netplay guest save slot=%u — hashes match, skip transfer\n", slot);
      release_video_hold("netplay save complete");
    } else {
      g_np.barrier_state = kBarrierSaveXfer;
      g_np.barrier_slot = slot;
    }
    return;
  }
  if (!have) {
    g_np.barrier_state = kBarrierLoadXfer;
    g_np.barrier_slot = slot;
    std::printf("tarvel: netplay guest load slot=%u — hash miss, waiting for transfer…\n", slot);
    return;
  }
  if (g_np.barrier_state == kBarrierLoadApplying || g_np.barrier_state == kBarrierLoadReady) return;
  apply_own_slot(slot, "tarvel: netplay guest load slot=%d — hashes match, applying…\n");
}

void load_completion();

// The host's ready probe after a load: answered once the load applied.
void guest_answer_ready(uint8_t slot) {
  if (g_np.barrier_state == kBarrierLoadApplying && !savestate_pending()) load_completion();
  if (g_np.barrier_state == kBarrierLoadReady && g_np.load_applied) {
    if (R().state_probe_reply(S(), 1) != 0) return;
    g_np.ready_answered = 1;
    if (!g_np.load_synced) np_commit_load_sync();
    if (!g_np.load_ready_acked) {
      g_np.load_ready_acked = 1;
      std::printf("tarvel: netplay load slot=%u — ready acked, waiting lockstep…\n", slot);
    }
  } else if (g_np.barrier_state == kBarrierIdle && g_np.ready_answered) {
    R().state_probe_reply(S(), 1);  // a repeat of the probe answered before
  }
}

void guest_answer_probe() {
  uint8_t op = 0, arg = 0;
  uint32_t size = 0, checksum = 0;
  if (!R().state_probe_pending(S(), &op, &arg, &size, &checksum)) return;
  if (op == kBlobCards) {
    guest_answer_cards(size, checksum);
    return;
  }
  if (op == kBlobMediaKeyframe && g_np.rollback) {
    np_rb_media_kf_answer_probe(S(), size, checksum);
    return;
  }
  if (op != kBlobSave && op != kBlobLoad) {
    R().state_probe_reply(S(), 0);
    R().state_probe_finish(S());
    return;
  }
  if (!valid_slot(arg)) {
    guest_refuse_probe(op, arg);
    return;
  }
  if (size == 0 && op == kBlobLoad && checksum == kLoadReadyMarker)
    guest_answer_ready(arg);
  else if (size == 0 && op == kBlobSave)
    guest_answer_coordination(arg, checksum);
  else if (size == 0)
    guest_refuse_probe(op, arg);
  else
    guest_answer_image(op, arg, size, checksum);
}

// ---- [SECTION] Completed transfers ---------------------------------------------------

void finish_idle() {
  R().state_finish(S(), 0);
  go_idle();
}

void guest_received_save(unsigned slot, const uint8_t* data, uint32_t size) {
  uint32_t back_size = 0, back = 0;
  if (!savestate_write_slot((int)slot, data, size)) {
    std::printf("tarvel: netplay guest save slot=%u — write failed\n", slot);
  } else if (!np_slot_crc((int)slot, &back_size, &back) || back_size != size || back != rnet_checksum(data, size)) {
    std::printf("tarvel: netplay guest save slot=%u — post-CRC mismatch\n", slot);
  } else {
    std::printf("tarvel: netplay guest save slot=%u — synced (%zu bytes)\n", slot, (size_t)size);
    finish_idle();
    release_video_hold("netplay save complete");
    return;
  }
  finish_idle();
}

// A received load image is checked whole before anything of it is used;
// it is applied from memory and mirrored into the sandbox's slot.
void guest_received_load(unsigned slot, const uint8_t* data, uint32_t size) {
  char reason[kReasonBytes] = "";
  if (!boot_state_validate_buffer(data, size, g_np.integrity_bios, g_np.integrity_entry, reason, sizeof reason) ||
      !savestate_request_load_blob_protocol(data, size)) {
    std::printf("tarvel: netplay guest load slot=%u — blob stage failed (%zu bytes, sandbox='%s')%s%s\n", slot,
                (size_t)size, savestate_dir(), reason[0] ? ": " : "", reason);
    finish_idle();
    return;
  }
  if (!savestate_write_slot((int)slot, data, size))
    std::printf("tarvel: netplay guest load slot=%u — sandbox mirror failed (in-memory apply continues)\n", slot);
  R().state_finish(S(), 0);
  enter_load_applying((int)slot);
  std::printf("tarvel: netplay load slot=%u — applying after transfer…\n", slot);
}

// A media keyframe belongs to the rollback controller: the guest installs
// it, the host seals its own image.
void media_keyframe_done(int host_side, const uint8_t* data, uint32_t size) {
  if (!g_np.rollback) return finish_idle();
  np_rb_media_kf_transfer_done(S(), host_side, data, size);
  go_idle();
}

void host_sent(uint8_t op, unsigned slot) {
  switch (op) {
    case kBlobSave:
      std::printf("tarvel: netplay save slot=%u — transfer complete\n", slot);
      finish_idle();
      release_video_hold("netplay save complete");
      return;
    case kBlobLoad:
      R().state_finish(S(), 0);
      apply_own_slot((int)slot, "tarvel: netplay load slot=%d — applying after transfer…\n");
      return;
    case kBlobCards:
      g_np.cards_synced = 1;
      std::printf("tarvel: netplay memory cards — transfer complete, synced\n");
      finish_idle();
      return;
    case kBlobMediaKeyframe: media_keyframe_done(1, nullptr, 0); return;
    default: finish_idle();
  }
}

void guest_received(uint8_t op, unsigned slot, const uint8_t* data, uint32_t size) {
  if ((op == kBlobSave || op == kBlobLoad) && !valid_slot(slot)) {
    std::printf("tarvel: netplay guest blob op=%u slot=%u refused (slots are 0..11)\n", op, slot);
    finish_idle();
    return;
  }
  switch (op) {
    case kBlobSave: guest_received_save(slot, data, size); return;
    case kBlobLoad: guest_received_load(slot, data, size); return;
    case kBlobCards:
      import_cards(data, size);
      finish_idle();
      return;
    case kBlobMediaKeyframe: media_keyframe_done(0, data, size); return;
    default: finish_idle();
  }
}

void completed_transfer() {
  uint8_t op = 0, arg = 0;
  const uint8_t* data = nullptr;
  uint32_t size = 0;
  if (!R().state_take_ready(S(), &op, &arg, &data, &size)) return;
  if (!data || size == 0) {
    finish_idle();
    return;
  }
  if (host())
    host_sent(op, arg);
  else
    guest_received(op, arg, data, size);
}

// ---- [SECTION] Loads: completion and resync ---------------------------------------------

void resume_input_sending() { R().set_input_send_suppress(S(), 0); }

void load_completion() {
  if (g_np.barrier_state != kBarrierLoadApplying || savestate_pending()) return;
  const int slot = g_np.barrier_slot;
  if (savestate_take_load_failed()) {
    std::printf("tarvel: netplay load slot=%d — apply failed (incompatible or missing .pst) — aborting barrier\n", slot);
    R().state_finish(S(), 0);
    g_np.load_applied = g_np.load_ready_acked = g_np.load_synced = 0;
    g_np.load_apply_failed = 1;
    go_idle();
    resume_input_sending();
    return;
  }
  if (!savestate_take_load_completed()) return;
  g_np.load_applied = 1;
  g_np.load_ready_acked = g_np.load_synced = 0;
  g_np.admitted = g_np.local_tip_ready = 0;
  g_np.staged_valid = g_np.live_valid = 0;
  g_np.barrier_state = kBarrierLoadReady;
  if (!host()) {
    std::printf("tarvel: netplay guest load slot=%d — applied, waiting for host…\n", slot);
    return;
  }
  if (R().state_probe(S(), kBlobLoad, (uint8_t)slot, 0, kLoadReadyMarker) == 0) {
    g_np.ready_probe_sent = 1;
    std::printf("tarvel: netplay load slot=%d — applied, waiting for guest…\n", slot);
  } else {
    std::printf("tarvel: netplay load slot=%d — ready probe failed\n", slot);
    g_np.load_applied = 0;
    go_idle();
    resume_input_sending();
  }
}

// ---- [SECTION] Host stages and the card sync ------------------------------------------

// A failed sync is tried again a while later, not on every pump: each try
// exports both cards (256 KiB).
constexpr uint64_t kCardRetryMs = 1000;

void card_sync_failed(const char* what) {
  if (!g_np.card_fail_logged)
    std::printf("tarvel: netplay memory cards — %s; not synced, retrying\n", what);
  g_np.card_fail_logged = 1;
  g_np.card_probe_sent = 0;
  g_np.card_retry_ms = plat_mono_ms() + kCardRetryMs;
  go_idle();
}

void start_card_sync() {
  if (g_np.cards_synced || g_np.card_probe_sent || g_np.barrier_state != kBarrierIdle) return;
  if (!R().is_running(S()) || R().state_busy(S())) return;
  if (g_np.card_retry_ms && plat_mono_ms() < g_np.card_retry_ms) return;
  uint32_t size = 0, checksum = 0;
  if (!np_mc_blob_crc(&size, &checksum)) {
    card_sync_failed("export failed");
    return;
  }
  if (R().state_probe(S(), kBlobCards, 0, size, checksum) != 0) {
    card_sync_failed("probe failed");
    return;
  }
  g_np.card_probe_sent = 1;
  g_np.barrier_state = kBarrierCardProbe;
}

void host_card_probe_answer() {
  uint32_t have = 0;
  if (!R().state_probe_take_reply(S(), &have)) return;
  R().state_probe_finish(S());
  if (have) {
    g_np.cards_synced = 1;
    go_idle();
    std::printf("tarvel: netplay memory cards — guest has them, no transfer\n");
    return;
  }
  std::vector<uint8_t> blob(kMcBlobBytes);
  uint32_t size = 0;
  if (np_build_mc_blob(blob.data(), &size) != 0) {
    card_sync_failed("export failed");
    return;
  }
  if (R().state_begin(S(), kBlobCards, 0, blob.data(), size) != 0) {
    card_sync_failed("transfer begin failed");
    return;
  }
  g_np.barrier_state = kBarrierCardXfer;
  std::printf("tarvel: netplay memory cards — transferring %u bytes to guest\n", size);
}

void host_save_coordination() {
  const int slot = g_np.barrier_slot;
  if (!g_np.save_staged || savestate_pending()) return;
  if (savestate_take_save_failed()) {
    std::printf("tarvel: netplay save slot=%d — local write failed (no safe resume PC) — aborting\n", slot);
    R().state_probe_finish(S());
    go_idle();
    return;
  }
  uint32_t answer = 0;
  if (!savestate_slot_exists(slot) || savestate_last_save_pc() == 0 || !R().state_probe_take_reply(S(), &answer))
    return;
  R().state_probe_finish(S());
  uint32_t size = 0, checksum = 0;
  if (np_slot_crc(slot, &size, &checksum) && R().state_probe(S(), kBlobSave, (uint8_t)slot, size, checksum) == 0) {
    std::printf("tarvel: netplay save slot=%d — hash probe (%u bytes, pc=0x%08X)\n", slot, size,
                savestate_last_save_pc());
    g_np.barrier_state = kBarrierSaveProbe;
  } else {
    std::printf("tarvel: netplay save slot=%d — hash probe failed\n", slot);
    go_idle();
  }
}

void host_save_probe_answer() {
  const int slot = g_np.barrier_slot;
  uint32_t have = 0;
  if (!R().state_probe_take_reply(S(), &have)) return;
  R().state_probe_finish(S());
  if (have) {
    std::printf("tarvel: netplay save slot=%d — hashes match, skip transfer\n", slot);
    go_idle();
    release_video_hold("netplay save complete");
    return;
  }
  const uint32_t pc = savestate_last_save_pc();
  if (pc == 0) {
    std::printf("tarvel: netplay save slot=%d — refusing null-PC transfer\n", slot);
    go_idle();
    return;
  }
  size_t size = 0;
  if (begin_image_transfer(kBlobSave, slot, &size)) {
    std::printf("tarvel: netplay save slot=%d — transferring %zu bytes to guest (pc=0x%08X)\n", slot, size, pc);
    g_np.barrier_state = kBarrierSaveXfer;
  } else {
    std::printf("tarvel: netplay save slot=%d — transfer begin failed\n", slot);
    go_idle();
  }
}

void host_load_probe_answer() {
  const int slot = g_np.barrier_slot;
  uint32_t have = 0;
  if (!R().state_probe_take_reply(S(), &have)) return;
  R().state_probe_finish(S());
  if (have) {
    apply_own_slot(slot, "tarvel: netplay load slot=%d — hashes match, applying…\n");
    return;
  }
  g_np.load_applied = g_np.load_synced = 0;
  size_t size = 0;
  if (begin_image_transfer(kBlobLoad, slot, &size)) {
    std::printf("tarvel: netplay load slot=%d — transferring %zu bytes\n", slot, size);
    g_np.barrier_state = kBarrierLoadXfer;
  } else {
    std::printf("tarvel: netplay load slot=%d — transfer begin failed\n", slot);
    go_idle();
  }
}

void host_ready_answer() {
  uint32_t have = 0;
  if (!g_np.ready_probe_sent || g_np.load_ready_acked || !R().state_probe_take_reply(S(), &have) || !have) return;
  R().state_probe_finish(S());
  np_commit_load_sync();
  g_np.load_ready_acked = 1;
  std::printf("tarvel: netplay load slot=%d — mutual ready, waiting lockstep…\n", g_np.barrier_slot);
}

void host_stages() {
  switch (g_np.barrier_state) {
    case kBarrierCardProbe: host_card_probe_answer(); break;
    case kBarrierSaveCoord: host_save_coordination(); break;
    case kBarrierSaveProbe: host_save_probe_answer(); break;
    case kBarrierLoadProbe: host_load_probe_answer(); break;
    case kBarrierLoadReady: host_ready_answer(); break;
    default: break;
  }
}

}  // namespace

// ---- [SECTION] Requests and queries ---------------------------------------------------

void np_set_card_ops(const NpCardOps* ops) { s_cards = ops ? *ops : kCardStore; }

int np_clamp_slot(int slot) { return slot < 0 ? 0 : slot >= SAVESTATE_SLOTS ? SAVESTATE_SLOTS - 1 : slot; }

uint32_t np_save_target(uint32_t sim, int committed_delay) { return sim + (uint32_t)(committed_delay ? committed_delay : 2) + 2; }

int np_slot_crc(int slot, uint32_t* size, uint32_t* checksum) {
  Image image;
  if (!read_image(slot, image)) return 0;
  if (size) *size = (uint32_t)image.size;
  if (checksum) *checksum = rnet_checksum(image.data, image.size);
  return 1;
}

int np_build_mc_blob(uint8_t* buffer, uint32_t* size) {
  if (!buffer) return -1;
  std::memset(buffer, 0, kMcBlobBytes);
  for (int card = 0; card < 2; card++) {
    if (!s_cards.present(card)) continue;
    if (s_cards.export_raw(card, buffer + kCardOffset[card]) != 0) return -1;
    buffer[card] = 1;
  }
  if (size) *size = kMcBlobBytes;
  return 0;
}

int np_mc_blob_crc(uint32_t* size, uint32_t* checksum) {
  std::vector<uint8_t> blob;
  try {
    blob.resize(kMcBlobBytes);
  } catch (...) {
    return 0;
  }
  uint32_t n = 0;
  if (np_build_mc_blob(blob.data(), &n) != 0) return 0;
  if (size) *size = n;
  if (checksum) *checksum = rnet_checksum(blob.data(), n);
  return 1;
}

void np_maybe_stage_target_save() {
  if (g_np.barrier_state != kBarrierSaveCoord || g_np.save_staged || !active() || !R().is_running(S())) return;
  const uint32_t sim = R().sim_tick(S());
  if (sim < g_np.save_target) return;
  if (!savestate_request_save_protocol(g_np.barrier_slot)) return;
  g_np.save_staged = 1;
  std::printf("tarvel: netplay %s save slot=%d — staging @ sim=%u (target=%u)\n", side(), g_np.barrier_slot, sim,
              g_np.save_target);
}

void np_commit_load_sync() {
  RNetSession* s = S();
  R().set_input_send_suppress(s, 1);
  R().hard_resync(s);
  PsxNetPad pad = g_np.staged_valid ? g_np.staged_pad : np_neutral_pad(1);
  psx_netplay_normalize_pad(&pad);
  uint8_t payload[8] = {(uint8_t)pad.buttons, (uint8_t)(pad.buttons >> 8), pad.axes[0], pad.axes[1],
                        pad.axes[2],          pad.axes[3],                 pad.analog,  1};
  R().prime_delay_inputs(s, payload, sizeof payload);  // sends at once and resumes sending
  g_np.staged_pad = pad;
  g_np.staged_valid = 1;
  rbe_hc_reset(&g_np.hash_check);
  np_reset_commit_latches();
  g_np.save_answered = 0;  // sim ticks start again at 0
  g_np.load_synced = 1;
  g_np.admitted = g_np.local_tip_ready = 0;
  release_video_hold("netplay load sync");
}

void np_barrier_pump_stages() {
  if (!active() || !R().is_running(S())) return;
  if (!host()) guest_answer_probe();
  np_maybe_stage_target_save();
  completed_transfer();
  load_completion();
  // A side whose load has applied admits no more ticks until the load
  // sync, but its peer may still need its inputs and confirmations of the
  // last ticks to reach the frame in which its own load applies: a lost one
  // is sent again as an admission attempt would.
  if (!g_np.rollback && !g_np.load_synced && R().keep_confirming &&
      (g_np.barrier_state == kBarrierLoadReady ||
       (g_np.barrier_state == kBarrierLoadApplying && !savestate_pending())))
    R().keep_confirming(S());
  if (host()) {
    host_stages();
    start_card_sync();
  }
}

int np_barrier_state() { return g_np.barrier_state; }
int np_mc_synced() { return g_np.cards_synced; }
int np_load_queued_pending() { return savestate_pending(); }
int np_load_ready_to_resume() { return g_np.load_synced && g_np.load_ready_acked ? 1 : 0; }

int np_barrier_finish_load() {
  go_idle();
  g_np.load_applied = g_np.load_ready_acked = g_np.load_synced = g_np.ready_probe_sent = 0;
  return g_np.barrier_slot;
}

int np_save_coord_step() {
  np_maybe_stage_target_save();
  if (!g_np.save_staged) return kSaveNotStaged;
  return savestate_pending() ? kSavePending : kSaveWritten;
}

NpLoadFlags np_barrier_load_flags() {
  return NpLoadFlags{savestate_pending(), g_np.load_applied, g_np.load_ready_acked};
}

}  // namespace vor_netplay

using namespace vor_netplay;

namespace {

// The guards both requests share: 0 without a running session; -1 (the
// request is ignored, 1 to the caller) on a guest, during a barrier or a
// transfer, or before the cards are synced.
int request_gate() {
  if (!active() || !R().is_running(S())) return 0;
  if (!host() || g_np.barrier_state != kBarrierIdle || !g_np.cards_synced || R().state_busy(S()) ||
      R().state_take_ready(S(), nullptr, nullptr, nullptr, nullptr))
    return -1;
  return 1;
}

}  // namespace

extern "C" {

int psx_netplay_request_save(int slot) {
  const int gate = request_gate();
  if (gate <= 0) return gate < 0 ? 1 : 0;
  slot = np_clamp_slot(slot);
  const uint32_t now = R().sim_tick(S());
  const uint32_t target = np_save_target(now, R().committed_delay(S()));
  if (R().state_probe(S(), kBlobSave, (uint8_t)slot, 0, target) != 0) return 1;
  g_np.barrier_state = kBarrierSaveCoord;
  g_np.barrier_slot = slot;
  g_np.save_target = target;
  g_np.save_staged = g_np.save_ack_sent = 0;
  std::printf("tarvel: netplay save slot=%d — coordinating local writes (target sim=%u, now=%u)…\n", slot, target, now);
  return 1;
}

int psx_netplay_request_load(int slot) {
  const int gate = request_gate();
  if (gate <= 0) return gate < 0 ? 1 : 0;
  slot = np_clamp_slot(slot);
  if (!savestate_slot_exists(slot)) return 1;
  char reason[kReasonBytes];
  if (!savestate_slot_compatible(slot, reason, sizeof reason)) {
    std::printf("tarvel: netplay load slot=%d refused — %s (resave with this build: Shift+F%d)\n", slot,
                reason[0] ? reason : "incompatible", slot + 1);
    return 1;
  }
  uint32_t size = 0, checksum = 0;
  if (!np_slot_crc(slot, &size, &checksum)) return 1;
  if (R().state_probe(S(), kBlobLoad, (uint8_t)slot, size, checksum) != 0) return 1;
  g_np.barrier_state = kBarrierLoadProbe;
  g_np.barrier_slot = slot;
  g_np.load_applied = g_np.load_apply_failed = 0;
  std::printf("tarvel: netplay load slot=%d — hash probe (%u bytes)\n", slot, size);
  return 1;
}

int psx_netplay_consume_load_apply_failed(void) {
  const int v = g_np.load_apply_failed;
  g_np.load_apply_failed = 0;
  return v;
}

}  // extern "C"
