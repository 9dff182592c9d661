// DMA snapshot section: 253 bytes, little-endian, packed (channel registers,
// DPCR, DICR, the asynchronous MDEC and CD-ROM transfers, the GPU walk and
// the pending completions). Used by save states and netplay digests; the
// reader checks everything before it applies anything, and takes only the
// transfers the controller itself can leave behind.
#include <initializer_list>

#include "psx-runtime/core/guest_time.h"
#include "psx-runtime/devices/dma_internal.h"

using namespace vor_dma;

namespace {

// Offsets of the section's parts.
constexpr uint32_t kOffChannels = 0, kOffDpcr = 84, kOffDicr = 88, kOffMdec = 92, kOffCdrom = 128,
                   kOffWalk = 146, kOffPending = 190;
constexpr uint32_t kMdecBytes = 18, kPendingBytes = 9;
constexpr uint8_t kWalkStates = 4;  // states 0..3

struct Writer {
  uint8_t* p;
  void u8(uint8_t v) { *p++ = v; }
  void u32(uint32_t v) {
    psx_snap_put32(p, v);
    p += 4;
  }
};

struct Reader {
  const uint8_t* p;
  uint8_t u8() { return *p++; }
  uint32_t u32() {
    const uint32_t v = psx_snap_get32(p);
    p += 4;
    return v;
  }
};

void put_walk(Writer& w, const DmaLinkedListWalk& k) {
  w.u8(k.active);
  w.u8(k.state);
  w.u8(k.emit);
  w.u8(k.stopped);
  for (uint32_t v : {k.head, k.node, k.next, k.count, k.index, k.wait, k.nodes, k.node_cap, k.steps}) w.u32(v);
  w.u32((uint32_t)k.rank);
}

DmaLinkedListWalk get_walk(Reader& r) {
  DmaLinkedListWalk k{};
  k.active = r.u8();
  k.state = r.u8();
  k.emit = r.u8();
  k.stopped = r.u8();
  for (uint32_t* v : {&k.head, &k.node, &k.next, &k.count, &k.index, &k.wait, &k.nodes, &k.node_cap, &k.steps})
    *v = r.u32();
  k.rank = (int32_t)r.u32();
  return k;
}

// Transfers as the controller leaves them. A start sets the total from
// BCR, at most the words RAM holds (the start's length check), and words
// only ever leave; the CD-ROM start address is MADR masked. A step earns at
// most the next-event distance in credit, and while an MDEC channel earns
// that distance is one word's cost at most, so between steps its credit
// never exceeds one word's cost. A crafted count or credit would otherwise
// move a whole transfer inside one step.
bool transfers_in_range(const DmaState& s) {
  for (uint32_t c = 0; c < 2; c++) {
    const DmaMdecTransfer& t = s.mdec_async[c];
    if (t.total_words > kRamWords || t.words_left > t.total_words || t.credit > kMdecCyclesPerWord[c]) return false;
  }
  const DmaCdromTransfer& cd = s.cdrom_async;
  return cd.total_words <= kRamWords && cd.words_left <= cd.total_words && (cd.start_address & ~kAddrMask) == 0;
}

}  // namespace

extern "C" {

uint32_t dma_snapshot_bytes(void) { return DMA_SNAPSHOT_BYTES; }

void dma_snapshot_write(uint8_t* out) {
  if (!out) return;
  Writer w{out};
  for (const DmaChannelRegs& c : s_dma.channels) {
    w.u32(c.madr);
    w.u32(c.bcr);
    w.u32(c.chcr);
  }
  w.u32(s_dma.dpcr);
  w.u32(s_dma.dicr);
  for (const DmaMdecTransfer& t : s_dma.mdec_async) {
    w.u8(t.active);
    w.u8(t.started);
    w.u32(t.total_words);
    w.u32(t.words_left);
    w.u32(t.credit);
    w.u32(t.reserved);
  }
  const DmaCdromTransfer& cd = s_dma.cdrom_async;
  w.u8(cd.active);
  w.u8(cd.reserved_byte);
  w.u32(cd.total_words);
  w.u32(cd.words_left);
  w.u32(cd.credit);
  w.u32(cd.start_address);
  put_walk(w, s_dma.gpu_linked_list);
  for (const DmaPendingCompletion& p : s_dma.delayed_complete) {
    w.u8(p.pending);
    w.u32(p.words);
    w.u32(p.cycles_left);
  }
}

int32_t dma_snapshot_read(const uint8_t* data, int32_t length) {
  if (!data || length != (int32_t)DMA_SNAPSHOT_BYTES) return 0;
  Reader walk_reader{data + kOffWalk};
  const DmaLinkedListWalk walk = get_walk(walk_reader);
  if (walk.state >= kWalkStates || walk.index > walk.count) return 0;

  DmaState next{};
  Reader r{data + kOffChannels};
  for (DmaChannelRegs& c : next.channels) {
    c.madr = r.u32();
    c.bcr = r.u32();
    c.chcr = r.u32();
  }
  r.p = data + kOffDpcr;
  next.dpcr = r.u32();
  r.p = data + kOffDicr;
  next.dicr = r.u32();
  for (uint32_t i = 0; i < 2; i++) {
    r.p = data + kOffMdec + i * kMdecBytes;
    DmaMdecTransfer& t = next.mdec_async[i];
    t.active = r.u8();
    t.started = r.u8();
    t.total_words = r.u32();
    t.words_left = r.u32();
    t.credit = r.u32();
    t.reserved = r.u32();
  }
  r.p = data + kOffCdrom;
  DmaCdromTransfer& cd = next.cdrom_async;
  cd.active = r.u8();
  cd.reserved_byte = r.u8();
  cd.total_words = r.u32();
  cd.words_left = r.u32();
  cd.credit = r.u32();
  cd.start_address = r.u32();
  next.gpu_linked_list = walk;
  for (uint32_t c = 0; c < DMA_CHANNELS; c++) {
    r.p = data + kOffPending + c * kPendingBytes;
    DmaPendingCompletion& p = next.delayed_complete[c];
    p.pending = r.u8();
    p.words = r.u32();
    p.cycles_left = r.u32();
  }
  if (!transfers_in_range(next)) return 0;

  const bool walk_was_active = s_dma.gpu_linked_list.active != 0;
  s_dma = next;
  s_dma_pending_hint = (1u << DMA_CHANNELS) - 1;  // recounted by the next steps
  s_gpu_walk_ahead = DmaLinkedListLookahead{};
  if (walk_was_active && s_hooks.gpu_ws_end_linked_list) s_hooks.gpu_ws_end_linked_list();
  if (s_dma.gpu_linked_list.active) {
    if (s_hooks.gpu_ws_begin_linked_list) s_hooks.gpu_ws_begin_linked_list();
    if (s_hooks.gpu_ws_prepass_linked_list) s_hooks.gpu_ws_prepass_linked_list(s_dma.gpu_linked_list.head);
    if (s_hooks.gpu_ws_restore_linked_list_rank)
      s_hooks.gpu_ws_restore_linked_list_rank(s_dma.gpu_linked_list.rank);
  }
  return 1;
}

}  // extern "C"
