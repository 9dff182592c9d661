// DMA controller: channel registers, DPCR, DICR and interrupt line 3, channel
// starts (immediate, asynchronous and linked-list transfers), the paced
// advance the device scheduler drives, the next-event queries and the
// installation onto the core's hook tables. Emulation thread only.
//
// [SECTION] State and device table
// [SECTION] Word counts and completion
// [SECTION] Register access
// [SECTION] Channel start
// [SECTION] Advance
// [SECTION] Next-event queries
// [SECTION] Installation
#include <cassert>
#include <cstdio>
#include <cstring>

#include "psx-runtime/core/guest_time.h"
#include "psx-runtime/core/interp.h"
#include "psx-runtime/core/memory_internal.h"
#include "psx-runtime/core/psx_runtime.h"
#include "psx-runtime/devices/dma_internal.h"
#include "psx-runtime/gpu/gpu.h"

// ---- [SECTION] State and device table -----------------------------------------

extern "C" {
int32_t g_dma_exec_depth;
// -1 means that no channel is moving words. try_execute and dma_advance both put this value back
// before they return, so another value is seen only while a start or an advance is at work.
int32_t g_dma_cur_ch = -1;
uint32_t g_dma_cur_madr;
uint32_t g_dma_cur_bcr;
uint32_t g_dma_initiator_pc;
}

namespace vor_dma {

DmaState s_dma;
DmaDeviceHooks s_hooks;
// PC of the last guest store when each channel was started. It is kept per channel because a paced
// transfer goes on in later dma_advance calls, when the last store PC already belongs to other
// code.
uint32_t s_dma_ch_initiator_pc[DMA_CHANNELS];
// One bit per channel, set by set_pending. A set bit may be stale, because completing or
// cancelling leaves it for the next advance to clear. A clear bit must mean that nothing is
// pending, since dma_advance and internal_event_distance skip the channel on it.
uint32_t s_dma_pending_hint;
// Belongs to the walk now in s_dma.gpu_linked_list. It has to be reset whenever that walk is
// started or cancelled, or dma_cycles_to_step_event would answer from the nodes of the old list.
DmaLinkedListLookahead s_gpu_walk_ahead;

// No four-bit group here has its top bit set, which is the bit that enables a channel (bit 15 for
// channel 3), so no channel can start after a reset until the guest writes DPCR.
constexpr uint32_t kDpcrReset = 0x07654321u;
constexpr uint32_t kSpuCyclesPerWord = 48;
constexpr uint32_t kOverlayCaptureLimit = 0x1C0000u;  // loads above are not captured
constexpr uint32_t kRamBytes = 0x200000u;

// Device event kinds of the event ring.
enum : uint16_t { kEvStart = 5, kEvComplete = 6, kEvImmediateDone = 8, kEvStartWords = 9, kEvCompleteAlt = 10 };
// Audio event kinds of channel-4 transfers.
enum : uint16_t { kAudioDmaToSpu = 8, kAudioDmaFromSpu = 11 };

void event(uint16_t kind, uint32_t sub, uint32_t value) {
  if (s_hooks.event_ring_record_aux) s_hooks.event_ring_record_aux(kind, (uint8_t)sub, value);
}

namespace {

void open_bus(int is_write) {
  if (s_hooks.note_open_bus) s_hooks.note_open_bus(is_write);
}

// ---- [SECTION] Word counts and completion --------------------------------------

uint32_t sector_word_count() {
  return s_hooks.cdrom_dma_sector_word_count ? s_hooks.cdrom_dma_sector_word_count() : 0;
}

// Words a start of channel c moves (the linked list counts 0 here).
uint32_t word_count(uint32_t c) {
  const DmaChannelRegs& r = s_dma.channels[c];
  // A BCR of 0x00040010 gives BS 16 and BA 4, which is 64 words in block mode and 16 in mode 0. A
  // zero field usually stands for its largest or smallest useful value: BS 0 counts as 0x10000
  // words and BA 0 as one block.
  const uint32_t bs = r.bcr & 0xFFFFu, ba = r.bcr >> 16;
  const uint32_t bs_or = bs ? bs : 0x10000u, ba_or = ba ? ba : 1u;
  const uint32_t mode = chcr_mode(r.chcr);
  switch (c) {
    case kGpu:
      // GPU block mode multiplies the raw fields, so a zero in either one gives 0 words instead of
      // the 0x10000 or 1 used for other channels.
      if (mode == 1) return bs * ba;
      if (!(r.chcr & kChcrFromRam) || mode == 2) return 0;
      return bs_or;
    case kCdrom:
      // With BS 0 the drive decides the length. Without a drive hook this is 0, and start_cdrom
      // then completes the transfer within the CHCR write.
      if (bs == 0) return sector_word_count();
      return mode == 1 ? bs * ba_or : bs;
    case kOtc:
      return bs_or;
    default:
      return mode == 1 ? bs_or * ba_or : bs_or;
  }
}

// The length check of a block transfer (or a CD-ROM transfer sized by the
// sector): more words than RAM holds stops the program.
void check_length(uint32_t c) {
  // Only block mode and a CD-ROM transfer with BS 0 can ask for too much. Other modes move at most
  // 0x10000 words, 256 KiB, which fits in RAM, and a linked list has no length in BCR at all.
  const DmaChannelRegs& r = s_dma.channels[c];
  const uint32_t mode = chcr_mode(r.chcr);
  if (c == kGpu && mode == 2) return;
  const uint32_t bs = r.bcr & 0xFFFFu, ba = r.bcr >> 16;
  uint64_t count;
  if (c == kCdrom && bs == 0)
    count = sector_word_count();
  else if (mode == 1)
    count = (uint64_t)(bs ? bs : 0x10000u) * (ba ? ba : 1u);
  else
    return;
  if (count <= kRamWords) return;
  char text[160];
  std::snprintf(text, sizeof text,
                "DMA ch%d insane transfer length 0x%X words (MADR=0x%08X BCR=0x%08X CHCR=0x%08X)", (int)c,
                (unsigned)count, r.madr, r.bcr, r.chcr);
  psx_fatal_halt(text);
}

void set_pending(uint32_t c, uint32_t words, uint64_t cycles) {
  // The words have already moved when this is called; only the guest's view of the end is delayed.
  // advance_channels counts cycles_left down and then calls complete_transfer. The hint bit must
  // be set together with pending, or the countdown would never be visited.
  DmaPendingCompletion& p = s_dma.delayed_complete[c];
  p.pending = 1;
  s_dma_pending_hint |= 1u << c;
  p.words = words;
  p.cycles_left = cycles > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)cycles;
}

}  // namespace

void complete_transfer(uint32_t c) {
  assert(c < DMA_CHANNELS);
  // Common end of every transfer that finishes: CHCR loses the bits outside kChcrDone, the DICR
  // flag is set and the interrupt line may be raised. Paced transfers clear their own record
  // before calling this, so the channel is already idle when the interrupt is raised.
  DmaChannelRegs& r = s_dma.channels[c];
  const uint32_t dicr_before = s_dma.dicr;
  const uint32_t i_stat_before = i_stat;
  r.chcr &= kChcrDone;
  // The flag is set only when both the channel's enable bit and the master enable are on. For
  // channel 2 that is enable bit 18 and flag bit 26; with either enable off, the completion leaves
  // no flag to find later.
  if ((s_dma.dicr & (1u << (16 + c))) && (s_dma.dicr & kDicrMaster)) s_dma.dicr |= 1u << (24 + c);
  // The interrupt follows the rising edge of the DICR master state. If another channel's flag
  // already holds it high, this completion adds its own flag but raises nothing, so the guest must
  // acknowledge the flags before a new edge can occur.
  if (!dicr_master(dicr_before) && dicr_master(s_dma.dicr))
    psx_irq_raise(kDmaIrqLine, (s_dma.dicr >> 24) & 0x7Fu);
  trace_record('C', (int)c, s_dma.delayed_complete[c].words, 0, 0, dicr_before, i_stat_before);
  event(kEvComplete, c, r.chcr);
  event(kEvCompleteAlt, c + 1, r.chcr);
}

// Reached when the guest writes CHCR with the busy bit clear. It sets no DICR flag and raises no
// interrupt. Words moved so far stay moved: for a GPU block or SPU transfer all of them went at
// the start, so only the delayed completion is dropped.
void cancel_async_transfer(uint32_t c) {
  switch (c) {
    case kMdecIn:
    case kMdecOut:
      s_dma.mdec_async[c] = DmaMdecTransfer{};
      break;
    case kCdrom:
      history_close(false, s_dma.channels[kCdrom].madr & kAddrMask);
      s_dma.cdrom_async = DmaCdromTransfer{};
      break;
    case kGpu:
      if (s_dma.gpu_linked_list.active) {
        if (s_hooks.gpu_ws_end_linked_list) s_hooks.gpu_ws_end_linked_list();
        dma_gpu_ll_cancel(&s_dma.gpu_linked_list);
        s_gpu_walk_ahead = DmaLinkedListLookahead{};
      }
      break;
    default:
      break;
  }
  s_dma.delayed_complete[c] = DmaPendingCompletion{};
}

// ---- [SECTION] Channel start ----------------------------------------------------

namespace {

// Publishes channel c as the one moving words (the memory bus reads this).
void publish(uint32_t c) {
  // The initiator PC comes from the per-channel copy, so try_execute must store that copy before
  // it publishes the channel.
  g_dma_initiator_pc = s_dma_ch_initiator_pc[c];
  g_dma_cur_ch = (int32_t)c;
  g_dma_cur_madr = s_dma.channels[c].madr;
  g_dma_cur_bcr = s_dma.channels[c].bcr;
}

uint32_t gpu_word_source(uint32_t address) {
  if (s_hooks.gpu_set_gp0_source) s_hooks.gpu_set_gp0_source(address);
  return psx_read_word(address);
}

void start_gpu(DmaChannelRegs& r, uint32_t count) {
  const uint32_t mode = chcr_mode(r.chcr);
  if (r.chcr & kChcrFromRam) {
    if (mode == 2) {
      // A start while a walk is still running leaves that walk as it is. A new one resolves its
      // head address first, lets the widescreen hooks see the whole list before any node is sent,
      // and then only arms the walk; the words move in advance_gpu_walk.
      if (!s_dma.gpu_linked_list.active) {
        const uint32_t head = psx_mod_gpu_dma_resolve_address(r.madr);
        if (s_hooks.gpu_ws_begin_linked_list) s_hooks.gpu_ws_begin_linked_list();
        if (s_hooks.gpu_ws_prepass_linked_list) s_hooks.gpu_ws_prepass_linked_list(head);
        dma_gpu_ll_start(&s_dma.gpu_linked_list, head, DMA_GPU_NODE_CAP);
        s_gpu_walk_ahead = DmaLinkedListLookahead{};
      }
      event(kEvImmediateDone, kGpu, r.chcr);
      return;
    }
    // All words go to GP0 inside the CHCR write, but the channel stays busy for one cycle per
    // word. A block of 16 words is thus complete 16 cycles later, and MADR already points past the
    // last word. A count of 0 completes at once.
    const uint32_t start = r.madr & kAddrMask;
    uint32_t a = start;
    for (uint32_t i = 0; i < count; i++) {
      const uint32_t word = gpu_word_source(a);
      if (s_hooks.gpu_write_gp0) s_hooks.gpu_write_gp0(word);
      a = next_address(a, r.chcr);
    }
    event(kEvImmediateDone, kGpu, r.chcr);
    if (count == 0) {
      r.madr = start;
      complete_transfer(kGpu);
      return;
    }
    r.madr = a;
    set_pending(kGpu, count, count);
    return;
  }
  if (mode != 1) {  // towards RAM only block mode moves words
    complete_transfer(kGpu);
    return;
  }
  const uint32_t start = r.madr & kAddrMask;
  uint32_t a = start;
  for (uint32_t i = 0; i < count; i++) {
    psx_write_word(a, s_hooks.gpu_read_gpuread ? s_hooks.gpu_read_gpuread() : 0);
    a = next_address(a, r.chcr);
  }
  if (count == 0) {
    r.madr = start;
    complete_transfer(kGpu);
    return;
  }
  r.madr = a;
  set_pending(kGpu, count, count);
}

void start_spu(DmaChannelRegs& r, uint32_t count) {
  const uint32_t start = r.madr & kAddrMask;
  uint32_t a = start;
  // Both directions move all their words here and delay the completion by 48 cycles a word, so 16
  // words finish after 768 cycles. An absent SPU changes only the data, not the timing.
  const bool to_spu = r.chcr & kChcrFromRam;
  for (uint32_t i = 0; i < count; i++) {
    if (to_spu) {
      const uint32_t word = psx_read_word(a);
      if (s_hooks.spu_dma_write) s_hooks.spu_dma_write(word);
    } else {
      psx_write_word(a, s_hooks.spu_dma_read ? s_hooks.spu_dma_read() : 0);
    }
    a = next_address(a, r.chcr);
  }
  if (s_hooks.audio_trace_event)
    s_hooks.audio_trace_event(to_spu ? kAudioDmaToSpu : kAudioDmaFromSpu, (int32_t)count, start);
  r.madr = a;
  event(kEvImmediateDone, kSpu, r.chcr);
  set_pending(kSpu, count, (uint64_t)count * kSpuCyclesPerWord);
}

void start_unused(DmaChannelRegs& r, uint32_t count) {
  // Nothing is connected, yet the bus is still accessed once per word: reads are thrown away and
  // writes store 0. The completion is not delayed.
  uint32_t a = r.madr & kAddrMask;
  for (uint32_t i = 0; i < count; i++) {
    if (r.chcr & kChcrFromRam)
      (void)psx_read_word(a);
    else
      psx_write_word(a, 0);
    a = next_address(a, r.chcr);
  }
  r.madr = a;
  complete_transfer(kUnused);
}

// Ordering-table clear: each entry points at the one below it, the lowest
// holds the end marker.  Direction bits are ignored and MADR stays.
void start_otc(const DmaChannelRegs& r, uint32_t count) {
  // With MADR 0x1000 and a count of 4, the entries at 0x1000, 0xFFC and 0xFF8 receive 0xFFC, 0xFF8
  // and 0xFF4, and 0xFF4 receives the end marker. The loop starts at 1 because that last write is
  // the count's final word.
  uint32_t a = r.madr;
  for (uint32_t i = 1; i < count; i++) {
    a &= kAddrMask;
    psx_write_word(a, (a - 4) & 0xFFFFFCu);
    a -= 4;
  }
  psx_write_word(a & kAddrMask, kListEnd);
  complete_transfer(kOtc);
}

void start_mdec(uint32_t c, uint32_t count) {
  DmaMdecTransfer& t = s_dma.mdec_async[c];
  // A start on a channel that is still transferring keeps the old counters and credit. Otherwise
  // only the record is filled in here; advance_mdec_channel moves the words as the MDEC becomes
  // ready.
  if (t.active) return;
  t.active = 1;
  t.total_words = t.words_left = count;
  t.credit = 0;
  const uint32_t address = s_dma.channels[c].madr & kAddrMask;
  if (c == kMdecIn) {
    if (s_hooks.mdec_debug_dma_in_start) s_hooks.mdec_debug_dma_in_start(address);
  } else if (s_hooks.mdec_debug_dma_out_start) {
    s_hooks.mdec_debug_dma_out_start(address);
  }
  t.started = 1;
}

void start_cdrom(DmaChannelRegs& r, uint32_t count) {
  if (r.chcr & kChcrFromRam) {  // wrong direction: dropped without a flag
    r.chcr &= kChcrDone;
    return;
  }
  DmaCdromTransfer& t = s_dma.cdrom_async;
  if (t.active) return;
  t.active = 1;
  t.total_words = t.words_left = count;
  t.credit = 0;
  t.start_address = r.madr & kAddrMask;
  history_open(count);
  // A transfer of 0 words would never reach the end test in advance_cdrom, because the copy loop
  // and the event queries work on words left. It is therefore closed and completed here, and the
  // start address is used before the record is cleared.
  if (count == 0) {
    history_close(true, t.start_address);
    t = DmaCdromTransfer{};
    complete_transfer(kCdrom);
  }
}

// Starts channel c if CHCR asks for it and DPCR enables it; a refused start
// is not retried later.
void try_execute(uint32_t c) {
  DmaChannelRegs& r = s_dma.channels[c];
  if (!(r.chcr & kChcrBusy) || !channel_enabled(c)) return;
  r.chcr &= ~kChcrTrigger;
  const uint32_t count = word_count(c);
  // Recorded before check_length, so a start that halts the program is already in the trace ring.
  trace_record('S', (int)c, count, 0, 0, s_dma.dicr, i_stat);
  event(kEvStart, c, r.chcr);
  event(kEvStartWords, c + 1, count);
  check_length(c);

  s_dma_ch_initiator_pc[c] = g_debug_last_store_pc;
  // The depth is a counter, not a flag, so that starts and advances may nest; each increment needs
  // its matching decrement on every path out. The start functions return normally even when they
  // refuse, which keeps the pair balanced.
  g_dma_exec_depth++;
  publish(c);
  switch (c) {
    case kMdecIn:
    case kMdecOut:
      start_mdec(c, count);
      break;
    case kGpu:
      start_gpu(r, count);
      break;
    case kCdrom:
      start_cdrom(r, count);
      break;
    case kSpu:
      start_spu(r, count);
      break;
    case kUnused:
      start_unused(r, count);
      break;
    default:
      start_otc(r, count);
      break;
  }
  g_dma_exec_depth--;
  g_dma_cur_ch = -1;
}

// ---- [SECTION] Register access ---------------------------------------------------

constexpr uint32_t kRegBase = 0x1F801080u;
constexpr uint32_t kDpcrOffset = 0x70u;
constexpr uint32_t kDicrOffset = 0x74u;

void write_dicr(uint32_t v, uint32_t m) {
  const uint32_t old = s_dma.dicr;
  const uint32_t i_stat_before = i_stat;
  // Two rules apply to one write. Ordinary bits take the new value where the mask reaches them,
  // while flag bits are cleared by writing 1 and kept by writing 0. A narrow write cannot
  // acknowledge flags outside its mask.
  const uint32_t w = m & kDicrWritable;
  uint32_t next = (old & ~w) | (v & w);
  next &= ~((v & m) & kDicrFlags);
  s_dma.dicr = next;
  // Raises on a rising edge only, as complete_transfer does. The edge can come from the force bit
  // or from turning the master enable on while flags are still set; the flags tested are those
  // left after this write's acknowledgements.
  if (!dicr_master(old) && (((v & w) & kDicrForce) || ((next & kDicrMaster) && (next & kDicrFlags))))
    psx_irq_raise(kDmaIrqLine, (next >> 24) & 0x7Fu);
  trace_record('W', -1, 0, v, m, old, i_stat_before);
}

}  // namespace
}  // namespace vor_dma

using namespace vor_dma;

extern "C" {

// Resets the registers, the transfers and the diagnostics. The hook table is left alone, so peers
// stay installed across a reset. The lookahead and the pending hint describe s_dma and have to be
// cleared along with it.
void dma_init(void) {
  s_dma = DmaState{};
  s_gpu_walk_ahead = DmaLinkedListLookahead{};
  s_dma_pending_hint = 0;
  s_dma.dpcr = kDpcrReset;
  diag_reset();
}

uint32_t dma_read(uint32_t address) {
  // Unsigned subtraction turns an address below the window into a huge offset, so one comparison
  // checks both ends. In a valid offset bits 4 to 6 are the channel and bits 2 to 3 the register:
  // 0x1F8010A8 gives 0x28, channel 2, CHCR.
  const uint32_t off = address - kRegBase;
  if (off < 0x80u && !(off & 3u)) {
    if (off == kDicrOffset) return dicr_read_form(s_dma.dicr);
    if (off == kDpcrOffset) return s_dma.dpcr;
    if (off < kDpcrOffset) {
      const DmaChannelRegs& r = s_dma.channels[off >> 4];
      switch ((off >> 2) & 3u) {
        case 0: return r.madr;
        case 1: return r.bcr;
        case 2: return r.chcr;
        default: return 0;
      }
    }
  }
  open_bus(0);
  return 0;
}

void dma_write(uint32_t address, uint32_t value) { dma_write_masked(address, value, 0xFFFFFFFFu); }

void dma_write_masked(uint32_t address, uint32_t value, uint32_t mask) {
  const uint32_t off = address - kRegBase;
  const uint32_t v = value, m = mask;
  if (off >= 0x80u || (off & 3u)) {
    open_bus(1);
    return;
  }
  if (off == kDpcrOffset) {
    s_dma.dpcr = (s_dma.dpcr & ~m) | (v & m);
    return;
  }
  if (off == kDicrOffset) {
    write_dicr(v, m);
    return;
  }
  if (off > kDicrOffset) {
    open_bus(1);
    return;
  }
  const uint32_t c = off >> 4;
  DmaChannelRegs& r = s_dma.channels[c];
  switch ((off >> 2) & 3u) {
    case 0:
      r.madr = (r.madr & ~m) | (v & m);
      return;
    case 1:
      r.bcr = (r.bcr & ~m) | (v & m);
      return;
    case 2:
      break;
    default:
      open_bus(1);
      return;
  }
  // The write is merged before the busy bit is looked at, so a start sees the new mode and
  // direction. MADR and BCR writes have no side effect, which means the guest must set them before
  // CHCR.
  r.chcr = (r.chcr & ~m) | (v & m);
  if (!(m & kChcrBusy)) return;  // a write not reaching bit 24 neither starts nor cancels
  if (!(v & kChcrBusy)) {
    cancel_async_transfer(c);
    return;
  }
  if (r.chcr & kChcrBusy) try_execute(c);
}

}  // extern "C"

// ---- [SECTION] Advance --------------------------------------------------------

namespace {

void finish_mdec(uint32_t c, uint32_t address) {
  DmaMdecTransfer& t = s_dma.mdec_async[c];
  // The total is copied out first because the record is cleared before complete_transfer runs.
  const uint32_t total = t.total_words;
  if (c == kMdecIn) {
    if (s_hooks.mdec_debug_dma_in_end) s_hooks.mdec_debug_dma_in_end(address, total);
  } else if (s_hooks.mdec_debug_dma_out_end) {
    s_hooks.mdec_debug_dma_out_end(address, total);
  }
  t = DmaMdecTransfer{};
  s_dma.delayed_complete[c] = DmaPendingCompletion{};
  complete_transfer(c);
}

bool mdec_ready(uint32_t c) {
  int (*ready)(void) = c == kMdecIn ? s_hooks.mdec_dma_write_ready : s_hooks.mdec_dma_read_ready;
  return ready && ready();
}

// Moves up to k words into the MDEC; returns the next address.
uint32_t feed_mdec(DmaMdecTransfer& t, uint32_t a, uint32_t chcr, uint32_t k, uint32_t* moved) {
  uint8_t* ram = memory_get_ram_ptr();
  const bool bulk = !(chcr & kChcrDecrement) && s_hooks.mdec_dma_write_words;
  while (*moved < k && t.words_left && mdec_ready(kMdecIn)) {
    if (bulk) {
      uint32_t run = t.words_left < k - *moved ? t.words_left : k - *moved;
      // A bulk run reads straight from the RAM pointer and must stop at the end of RAM. From
      // 0x1FFFF8 a run of 5 is cut to 2 words; the address then wraps to 0 and the loop goes on
      // from there.
      const uint32_t to_end = (kRamBytes - a) / 4;
      if (run > to_end) run = to_end;
      uint32_t taken = s_hooks.mdec_dma_write_words(reinterpret_cast<const uint32_t*>(ram + a), run);
      // The device may take fewer words than offered, so the count it returns drives everything
      // that follows. The clamp keeps words_left from wrapping below zero, and a result of 0 ends
      // the loop, which would otherwise spin.
      if (taken > run) taken = run;
      if (taken == 0) break;
      *moved += taken;
      t.words_left -= taken;
      a = (a + 4 * taken) & kAddrMask;
    } else {
      const uint32_t word = psx_read_word(a);
      if (s_hooks.mdec_dma_write_word) s_hooks.mdec_dma_write_word(word);
      ++*moved;
      t.words_left--;
      a = next_address(a, chcr);
    }
  }
  return a;
}

void advance_mdec_channel(uint32_t c, uint32_t n) {
  DmaMdecTransfer& t = s_dma.mdec_async[c];
  DmaChannelRegs& r = s_dma.channels[c];
  // Switching the channel off in DPCR only pauses the transfer: its record and credit stay and it
  // resumes once enabled. Clearing the busy bit in CHCR is what cancels it.
  if (!t.active || !(r.chcr & kChcrBusy) || !channel_enabled(c)) return;
  const uint32_t cost = kMdecCyclesPerWord[c];
  const bool to_mdec = r.chcr & kChcrFromRam;
  if ((c == kMdecIn) != to_mdec) {  // wrong direction: completes, nothing moves
    finish_mdec(c, r.madr & kAddrMask);
    return;
  }
  // Cycles are earned only while the device is ready. Time spent waiting is not saved up, so the
  // MDEC does not get a burst of words for it afterwards.
  if (!mdec_ready(c)) return;
  t.credit = sat_add(t.credit, n);
  if (t.credit < cost) return;
  // Whole words only; the rest of the credit is carried over. If a word cost 4 cycles, a credit of
  // 10 would allow 2 words and leave 2. Credit for words the device did not take is kept too.
  const uint32_t k = t.credit / cost;
  const int32_t saved_ch = g_dma_cur_ch;
  // Only the output channel writes guest RAM, so only it publishes itself to the memory bus. The
  // previous channel number is put back afterwards.
  if (c == kMdecOut) {
    g_dma_exec_depth++;
    publish(kMdecOut);
  }
  uint32_t a = r.madr & kAddrMask;
  uint32_t moved = 0;
  if (c == kMdecIn) {
    a = feed_mdec(t, a, r.chcr, k, &moved);
  } else {
    while (moved < k && t.words_left && mdec_ready(kMdecOut)) {
      const uint32_t word = s_hooks.mdec_dma_read_word ? s_hooks.mdec_dma_read_word() : 0;
      g_dma_cur_madr = a;
      psx_write_word(a, word);
      moved++;
      t.words_left--;
      a = next_address(a, r.chcr);
    }
  }
  if (c == kMdecOut) {
    g_dma_exec_depth--;
    g_dma_cur_ch = saved_ch;
  }
  if (moved == 0) return;
  t.credit -= moved * cost;
  r.madr = a;
  if (t.words_left == 0) finish_mdec(c, a);
}

void advance_gpu_walk(uint32_t n) {
  DmaLinkedListWalk& w = s_dma.gpu_linked_list;
  const DmaChannelRegs& r = s_dma.channels[kGpu];
  if (!w.active || !(r.chcr & kChcrBusy) || !channel_enabled(kGpu)) return;
  g_dma_cur_ch = kGpu;
  g_dma_cur_madr = w.node;
  g_dma_cur_bcr = r.bcr;
  g_dma_initiator_pc = s_dma_ch_initiator_pc[kGpu];
  dma_gpu_ll_advance(&w, n, &gpu_ll_ops, nullptr);
}

bool cdrom_ready() { return s_hooks.cdrom_dma_ready && s_hooks.cdrom_dma_ready(); }

void advance_cdrom(uint32_t n) {
  DmaCdromTransfer& t = s_dma.cdrom_async;
  DmaChannelRegs& r = s_dma.channels[kCdrom];
  if (!t.active || !(r.chcr & kChcrBusy) || (r.chcr & kChcrFromRam) || !channel_enabled(kCdrom) ||
      !cdrom_ready())
    return;
  // One cycle buys one word. As with the MDEC, the ready test above returns before any credit is
  // added.
  t.credit = sat_add(t.credit, n);
  g_dma_cur_ch = kCdrom;
  g_dma_cur_bcr = r.bcr;
  g_dma_initiator_pc = s_dma_ch_initiator_pc[kCdrom];
  uint32_t a = r.madr & kAddrMask;
  // Must run before the first word lands, while RAM still holds its old contents. The length is
  // cut at the end of RAM: from 0x1BFFF0 at most 0x40010 bytes are passed, whatever the transfer
  // asks for.
  if (t.words_left == t.total_words && a < kOverlayCaptureLimit && s_hooks.overlay_capture_before_dma) {
    const uint64_t want = (uint64_t)t.words_left * 4;
    s_hooks.overlay_capture_before_dma(a, want < kRamBytes - a ? (uint32_t)want : kRamBytes - a);
  }
  uint32_t moved = 0;
  while (t.words_left && moved < t.credit && cdrom_ready()) {
    const uint32_t word = s_hooks.cdrom_dma_read ? s_hooks.cdrom_dma_read() : 0;
    g_dma_cur_madr = a;
    psx_write_word(a, word);
    history_word(word);
    dirty_ram_mark_executable_range(a, 4);
    a = next_address(a, r.chcr);
    moved++;
    t.words_left--;
  }
  t.credit -= moved;
  r.madr = a;
  if (t.words_left) return;
  history_close(true, a);
  const uint32_t start = t.start_address;
  // Capture needs one rising range of bytes, so a decreasing transfer is left out. The hook
  // receives a pointer straight into RAM after all words are written, and start and total are read
  // before the record is cleared below.
  if (!(r.chcr & kChcrDecrement) && t.total_words && start < kOverlayCaptureLimit) {
    const uint64_t want = (uint64_t)t.total_words * 4;
    const uint32_t len = want < kRamBytes - start ? (uint32_t)want : kRamBytes - start;
    const int32_t lba = s_hooks.cdrom_get_setloc_lba ? s_hooks.cdrom_get_setloc_lba() : -1;
    if (lba >= 0) cd_log_append(lba, start, len);
    if (s_hooks.overlay_capture_on_dma) s_hooks.overlay_capture_on_dma(start, len, memory_get_ram_ptr() + start);
  }
  t = DmaCdromTransfer{};
  s_dma.delayed_complete[kCdrom] = DmaPendingCompletion{};
  complete_transfer(kCdrom);
}

}  // namespace

namespace {

// dma_advance with a transfer or a delayed completion in progress.
[[gnu::noinline]] void advance_channels(uint32_t n) {
  g_dma_exec_depth++;
  if (s_dma.mdec_async[kMdecIn].active) advance_mdec_channel(kMdecIn, n);
  if (s_dma.mdec_async[kMdecOut].active) advance_mdec_channel(kMdecOut, n);
  advance_gpu_walk(n);
  advance_cdrom(n);
  // In channel order, the hint read afresh: a completion may make another
  // channel's pending, which then counts down in this same step.
  for (uint32_t c = 0; c < DMA_CHANNELS; c++) {
    const uint32_t hinted = s_dma_pending_hint >> c;
    if (hinted == 0) break;
    if (!(hinted & 1u)) continue;
    DmaPendingCompletion& p = s_dma.delayed_complete[c];
    if (!p.pending) {
      s_dma_pending_hint &= ~(1u << c);
      continue;
    }
    if (p.cycles_left > n) {
      p.cycles_left -= n;
      continue;
    }
    // Cleared before completing, so that whatever the completion sets off finds this channel with
    // nothing pending and a new pending completion would not be wiped out.
    p = DmaPendingCompletion{};
    complete_transfer(c);
  }
  g_dma_cur_ch = -1;
  g_dma_exec_depth--;
}

}  // namespace

extern "C" void dma_advance(uint32_t n) {
  if (n == 0) return;
  // Most steps find every channel idle: nothing to move or count down.
  if (!s_dma.mdec_async[kMdecIn].active && !s_dma.mdec_async[kMdecOut].active && !s_dma.gpu_linked_list.active &&
      !s_dma.cdrom_async.active && !s_dma_pending_hint) {
    // Reset here as well, so that both paths out of dma_advance leave no channel published.
    g_dma_cur_ch = -1;
    return;
  }
  advance_channels(n);
}

// ---- [SECTION] Next-event queries ------------------------------------------------

namespace {

inline uint32_t min_u32(uint32_t a, uint32_t b) { return a < b ? a : b; }
inline uint32_t left_after_credit(uint32_t left, uint32_t credit) { return left > credit ? left - credit : 0; }

// The completion distance of every channel; deliverable_only keeps the
// channels whose completion would set a DICR flag.
uint32_t cycles_to_completion(uint32_t mask, bool deliverable_only) {
  // Without the DMA line in the interrupt mask no completion can matter to the caller, so the
  // answer is kNoEvent whatever the channels are doing.
  if (!(mask & (1u << kDmaIrqLine))) return kNoEvent;
  auto counts = [deliverable_only](uint32_t c) {
    return !deliverable_only || ((s_dma.dicr & kDicrMaster) && (s_dma.dicr & (1u << (16 + c))));
  };
  uint32_t d = kNoEvent;
  for (uint32_t c = 0; c < 2; c++) {
    const DmaMdecTransfer& t = s_dma.mdec_async[c];
    if (t.active && t.words_left && counts(c)) d = min_u32(d, left_after_credit(t.words_left, t.credit));
  }
  const DmaCdromTransfer& cd = s_dma.cdrom_async;
  if (cd.active && cd.words_left && counts(kCdrom)) d = min_u32(d, left_after_credit(cd.words_left, cd.credit));
  const DmaLinkedListWalk& w = s_dma.gpu_linked_list;
  // A walk answers with the cycles to its next step, not to the end of its list, and never with 0.
  if (w.active && counts(kGpu)) d = min_u32(d, w.wait ? w.wait : 1);
  for (uint32_t c = 0; c < DMA_CHANNELS; c++)
    if (s_dma.delayed_complete[c].pending && counts(c)) d = min_u32(d, s_dma.delayed_complete[c].cycles_left);
  return d;
}

bool channel_running(uint32_t c) {
  return (s_dma.channels[c].chcr & kChcrBusy) && channel_enabled(c);
}

// The MDEC and CD-ROM share of dma_cycles_to_internal_event; out of line,
// since it calls the devices and most steps have no such transfer.
[[gnu::noinline]] uint32_t device_transfers_cycles_to_event() {
  uint32_t d = kNoEvent;
  const DmaMdecTransfer& in = s_dma.mdec_async[0];
  if (in.active && in.words_left && channel_running(kMdecIn)) {
    // A transfer in the wrong direction ends at the next advance without asking the device, so it
    // is always one cycle away. In the right direction an MDEC that is not ready gives no event:
    // time alone does not move the channel on.
    if (!(s_dma.channels[kMdecIn].chcr & kChcrFromRam) || mdec_ready(kMdecIn)) d = 1;
  }
  const DmaMdecTransfer& out = s_dma.mdec_async[1];
  if (out.active && out.words_left && channel_running(kMdecOut)) {
    if (s_dma.channels[kMdecOut].chcr & kChcrFromRam)
      d = 1;
    else if (mdec_ready(kMdecOut))
      d = min_u32(d, out.credit < kMdecCyclesPerWord[1] ? kMdecCyclesPerWord[1] - out.credit : 1);
  }
  const DmaCdromTransfer& cd = s_dma.cdrom_async;
  if (cd.active && cd.words_left && channel_running(kCdrom)) {
    if ((s_dma.channels[kCdrom].chcr & kChcrFromRam) || cdrom_ready()) d = 1;
  }
  return d;
}

// The next word of a paced MDEC or CD-ROM transfer, a delayed completion,
// and the GPU walk's next step or (to_walk_finish) its completion.
inline uint32_t internal_event_distance(bool to_walk_finish, uint32_t limit) {
  uint32_t d = kNoEvent;
  if (s_dma.mdec_async[0].active || s_dma.mdec_async[1].active || s_dma.cdrom_async.active)
    d = device_transfers_cycles_to_event();
  // Visits the set bits from the lowest up, clearing one each round: 0x14 gives channel 2, then
  // channel 4. The pending test is needed because a hint bit can be stale.
  for (uint32_t hint = s_dma_pending_hint; hint != 0; hint &= hint - 1) {
    const uint32_t c = (uint32_t)__builtin_ctz(hint);
    if (s_dma.delayed_complete[c].pending) d = min_u32(d, s_dma.delayed_complete[c].cycles_left);
  }
  if (channel_running(kGpu)) {
    const DmaLinkedListWalk& w = s_dma.gpu_linked_list;
    // The walk last: it reads ahead no further than the nearest other event.
    d = min_u32(d, to_walk_finish
                       ? dma_gpu_ll_cycles_to_finish(&w, &s_gpu_walk_ahead, &gpu_ll_ops, nullptr, min_u32(d, limit))
                       : walk_cycles_to_event(w));
  }
  return d;
}

}  // namespace

extern "C" {

uint32_t dma_cycles_to_irq(uint32_t interrupt_mask) { return cycles_to_completion(interrupt_mask, false); }

uint32_t dma_cycles_to_deliverable_irq(uint32_t interrupt_mask) {
  return cycles_to_completion(interrupt_mask, true);
}

uint32_t dma_cycles_to_internal_event(void) { return internal_event_distance(false, 0); }

uint32_t dma_cycles_to_step_event(uint32_t limit) { return internal_event_distance(true, limit); }

int32_t dma_cdrom_transfer_active(void) {
  const uint32_t chcr = s_dma.channels[kCdrom].chcr;
  // Bit 15 of DPCR is the enable of channel 3. A transfer that is only waiting for the drive still
  // counts as active here; a paused one does not.
  return s_dma.cdrom_async.active && (chcr & kChcrBusy) && !(chcr & kChcrFromRam) && (s_dma.dpcr & (1u << 15));
}

const DmaLinkedListWalk* dma_gpu_walk(void) { return &s_dma.gpu_linked_list; }
const DmaPendingCompletion* dma_pending_completion(uint32_t channel) {
  return channel < DMA_CHANNELS ? &s_dma.delayed_complete[channel] : nullptr;
}
const DmaMdecTransfer* dma_mdec_transfer(uint32_t index) { return index < 2 ? &s_dma.mdec_async[index] : nullptr; }
const DmaCdromTransfer* dma_cdrom_transfer(void) { return &s_dma.cdrom_async; }

// ---- [SECTION] Installation -------------------------------------------------------

void dma_set_device_hooks(const DmaDeviceHooks* hooks) { s_hooks = hooks ? *hooks : DmaDeviceHooks{}; }

// Points at the live table, so a peer can fill its own slots at any time and the change takes
// effect at the next call.
DmaDeviceHooks* dma_device_hooks(void) { return &s_hooks; }

void dma_install(void) {
  MemoryBusHooks* bus = memory_bus_hooks();
  bus->dma_read = dma_read;
  bus->dma_write = dma_write;
  bus->dma_write_masked = dma_write_masked;
  bus->dma_exec_depth = &g_dma_exec_depth;
  bus->dma_initiator_pc = &g_dma_initiator_pc;
  bus->dma_cur_ch = &g_dma_cur_ch;
  bus->dma_cur_madr = &g_dma_cur_madr;
  bus->dma_cur_bcr = &g_dma_cur_bcr;
  PsxDeviceHooks* dev = psx_devices_hooks();
  dev->dma_advance = dma_advance;
  dev->dma_cycles_to_internal_event = dma_cycles_to_internal_event;
  dev->dma_cycles_to_step_event = dma_cycles_to_step_event;
  dev->dma_cycles_to_irq = dma_cycles_to_irq;
  // Only the GPU slots are written. dma_set_device_hooks replaces the whole table, so it has to be
  // called before dma_install, or these entries are lost.
  s_hooks.gpu_write_gp0 = gpu_write_gp0;
  s_hooks.gpu_set_gp0_source = gpu_set_gp0_source;
  s_hooks.gpu_read_gpuread = gpu_read_gpuread;
  s_hooks.gpu_set_gp0_linked_list_node = gpu_set_gp0_linked_list_node;
  s_hooks.gpu_ws_begin_linked_list = gpu_ws_begin_linked_list;
  s_hooks.gpu_ws_end_linked_list = gpu_ws_end_linked_list;
  s_hooks.gpu_ws_restore_linked_list_rank = gpu_ws_restore_linked_list_rank;
  s_hooks.gpu_ws_prepass_linked_list = gpu_ws_prepass_linked_list;
  s_hooks.gpu_ws_validate_linked_list_header = gpu_ws_validate_linked_list_header;
  s_hooks.gpu_ws_validate_linked_list_node = gpu_ws_validate_linked_list_node;
}

}  // extern "C"
