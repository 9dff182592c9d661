// Frame commits: after each finished frame the driver digests the machine,
// keeps the parts in the frame-part ring for diagnosis, notes the digest in
// the hash check and sends it to the peer; the peer's commits are drained
// into the hash check and the boot digest gate.
#include <cstdio>
#include <cstring>

#include "psx-runtime/cdrom/cdrom.h"
#include "psx-runtime/devices/mdec.h"
#include "psx-runtime/devices/spu.h"
#include "psx-runtime/gpu/gpu.h"
#include "psx-runtime/netplay/netplay_rollback.h"

namespace vor_netplay {

namespace {

NpFramePart s_parts[kFramePartRing];
int64_t s_live_logged = -1;          // last tick whose live-digest line was written
int64_t s_heal_logged = -1;          // last healed watermark logged
int s_spu_parts_env = -1;            // PSX_RB_SPU_PARTS exactly "1", read once

constexpr uint32_t kDeviceEvery = 32;
constexpr uint32_t kCommitRepeats = 2;

bool spu_parts_on() {
  if (s_spu_parts_env < 0) {
    const char* v = np_env("PSX_RB_SPU_PARTS");
    s_spu_parts_env = v && !std::strcmp(v, "1") ? 1 : 0;
    if (s_spu_parts_env) std::printf("tarvel: rb SPU part digests on (PSX_RB_SPU_PARTS=1 — regs/voices/tail)\n");
  }
  return s_spu_parts_env != 0;
}

uint32_t crc_pair(uint32_t a, uint32_t b) {
  const uint32_t words[2] = {a, b};
  return crc32_compute(words, sizeof words);
}

}  // namespace

const NpFramePart* np_frame_part(uint32_t tick) {
  const NpFramePart& e = s_parts[tick % kFramePartRing];
  return e.valid && e.tick == tick ? &e : nullptr;
}

void np_reset_commit_latches() {
  std::memset(s_parts, 0, sizeof s_parts);
  s_live_logged = -1;
  np_reset_divergence_latches();
}

void np_emit_frame_commit(uint32_t tick) {
  NetplayState& n = g_np;
  if (!n.cpu || !n.session) return;
  const bool resim = psx_netplay_is_resimulating() != 0;
  if (n.rollback && psx_netplay_rb_tip_holding() && !resim) return;
  // A 24-bit movie decodes differently per renderer path; its frames are
  // not compared unless a resimulation needs them.
  if (gpu_display_is_depth24() && mdec_recently_active(8) && !(n.rollback && resim)) return;

  CPUState copy;
  psx_netplay_rb_cpu_for_present_digest(&copy, n.cpu);
  NetplayCoreDigestParts p;
  netplay_core_digest_parts(&copy, &p);
  NpFramePart e{};
  e.tick = tick;
  e.cpu = p.cpu;
  e.clocks = p.clocks;
  e.timers = p.timers;
  e.ram = p.ram;
  e.dirty = p.dirty;
  e.core = p.combined;
  const bool devices = tick % kDeviceEvery == 0;
  if (devices) {
    e.av = netplay_av_digest();
    e.cd = netplay_cdrom_digest();
    e.spu = netplay_spu_digest();
    e.mdec = netplay_mdec_digest();
    e.aux = crc_pair(e.spu, e.mdec);
  }
  e.valid = 1;
  s_parts[tick % kFramePartRing] = e;

  rbe_hc_note_local(&n.hash_check, tick, e.core);
  if (tick == 0) psx_netplay_rb_boot_dig0_note_local(e.core);
  np_rnet().send_rb_frame_commit(n.session, tick, e.core);
  // A commit is one datagram, and one the peer misses holds its agreement
  // watermark until the tick leaves its hash check (128 ticks): the two
  // previous ticks' commits go again with every new one (the peer takes a
  // repeat as a no-op).
  for (uint32_t back = 1; back <= kCommitRepeats && back <= tick; back++)
    if (const NpFramePart* prev = np_frame_part(tick - back))
      np_rnet().send_rb_frame_commit(n.session, prev->tick, prev->core);
  rbe_hc_heal_stale_gap(&n.hash_check);

  if (devices && s_live_logged != (int64_t)tick) {
    s_live_logged = tick;
    std::printf(
        "tarvel: rb live dig %s sim=%u core=%08x cpu=%08x clk=%08x tim=%08x ram=%08x dirty=%08x av=%08x cd=%08x "
        "spu=%08x mdec=%08x aux=%08x\n",
        "local", tick, e.core, e.cpu, e.clocks, e.timers, e.ram, e.dirty, e.av, e.cd, e.spu, e.mdec, e.aux);
    if (spu_parts_on()) {
      SpuPartDigests d;
      spu_snapshot_part_digests(&d);
      std::printf("tarvel: rb spu parts sim=%u regs=%08x voices=%08x tail=%08x\n", tick, d.registers, d.voices,
                  d.globals);
    }
  }
  np_check_core_diverge();
}

void np_drain_peer_commits() {
  NetplayState& n = g_np;
  if (!n.session) return;
  uint32_t tick = 0, digest = 0;
  while (np_rnet().take_rb_frame_commit(n.session, &tick, &digest)) {
    if (n.rollback && psx_netplay_rb_ignore_peer_frame_commit(tick, digest)) continue;
    if (tick == 0) psx_netplay_rb_boot_dig0_note_peer(digest);
    rbe_hc_note_peer(&n.hash_check, tick, digest);
  }
  const uint32_t before = rbe_hc_resolved_through(&n.hash_check);
  if (rbe_hc_heal_stale_gap(&n.hash_check)) {
    const uint32_t now = rbe_hc_resolved_through(&n.hash_check);
    if (now != before && (int64_t)now != s_heal_logged) {
      s_heal_logged = now;
      std::printf("tarvel: rb hash_confirm heal stale gap → resolved=%u\n", now);
    }
  }
  np_check_core_diverge();
}

}  // namespace vor_netplay
