// DMA diagnostics for the debug server: the trace of starts, completions and
// DICR writes, the history of CD-ROM transfers, the CD DMA log of loads with
// their Setloc LBA, and the state accessors. Nothing the guest sees depends
// on them; each ring is allocated at its first record.
#include <cstring>
#include <memory>

#include "psx-runtime/core/guest_time.h"
#include "psx-runtime/core/psx_runtime.h"
#include "psx-runtime/devices/dma_internal.h"

// Keeps three overwriting rings in s_diag, each beside a 64-bit running count that tells a reader
// how many records were made and which still survive. Recording functions sample s_dma, i_stat and
// the debug globals at the moment of the call, so a caller must invoke them at the point it wants
// captured. A CD-ROM history entry is built in stages: history_open claims a slot, history_word
// feeds it and history_close seals it. The C accessors hand out the trace and history rings whole,
// but look up the CD log one entry at a time.
static_assert(sizeof(DmaTraceRecord) == 80, "trace record layout");
static_assert(sizeof(CdromDmaHistoryEntry) == 224, "history entry layout");

namespace {

struct CdLogEntry {
  int32_t lba;
  uint32_t address;
  uint32_t length;
};

struct DmaDiag {
  std::unique_ptr<DmaTraceRecord[]> trace;
  uint64_t trace_seq;
  std::unique_ptr<CdromDmaHistoryEntry[]> history;
  uint64_t history_count;
  bool history_open;
  std::unique_ptr<CdLogEntry[]> cd_log;
  uint16_t cd_log_head;
  uint64_t cd_log_total;
};

DmaDiag s_diag;

uint32_t frame_now() { return vor_dma::s_hooks.frame_count ? vor_dma::s_hooks.frame_count() : 0; }

CdromDmaHistoryEntry* open_entry() {
  // Words and closes that arrive with no entry open are dropped by the callers on this null. The
  // count was already advanced by history_open, so the open entry sits at count - 1.
  if (!s_diag.history_open || !s_diag.history) return nullptr;
  return &s_diag.history[(s_diag.history_count - 1) % DMA_CDROM_HISTORY_ENTRIES];
}

}  // namespace

namespace vor_dma {

// Must be called after the change being traced: the "after" values are read here, while the
// "before" values can only come from the caller.
void trace_record(char kind, int channel, uint32_t words, uint32_t value, uint32_t mask, uint32_t dicr_before,
                  uint32_t i_stat_before) {
  if (!s_diag.trace) s_diag.trace = std::make_unique<DmaTraceRecord[]>(DMA_TRACE_ENTRIES);
  DmaTraceRecord& r = s_diag.trace[s_diag.trace_seq % DMA_TRACE_ENTRIES];
  r = DmaTraceRecord{};
  r.seq = s_diag.trace_seq++;
  r.frame = frame_now();
  r.kind = kind;
  r.channel = (int8_t)channel;
  r.words = words;
  r.value = value;
  r.mask = mask;
  // A channel outside the range, such as -1, leaves the register fields at the zeros set above.
  if (channel >= 0 && channel < DMA_CHANNELS) {
    const DmaChannelRegs& c = s_dma.channels[channel];
    r.madr = c.madr;
    r.bcr = c.bcr;
    r.chcr = c.chcr;
  }
  r.dpcr = s_dma.dpcr;
  r.dicr_before = dicr_read_form(dicr_before);
  r.dicr_after = dicr_read_form(s_dma.dicr);
  r.i_stat_before = i_stat_before;
  r.i_stat_after = i_stat;
  r.func_addr = g_debug_current_func_addr;
  r.store_pc = g_debug_last_store_pc;
}

// The drive as the history keeps it; no drive: LBA -1 and zeros.
DmaCdromDriveState drive_state() {
  DmaCdromDriveState d{-1, 0, 0, 0, 0};
  if (s_hooks.cdrom_drive_state) s_hooks.cdrom_drive_state(&d);
  return d;
}

// Opening while another entry is still open abandons that one: it stays in the ring with completed
// at 0 and its end fields equal to its start fields.
void history_open(uint32_t total_words) {
  if (!s_diag.history) s_diag.history = std::make_unique<CdromDmaHistoryEntry[]>(DMA_CDROM_HISTORY_ENTRIES);
  CdromDmaHistoryEntry& e = s_diag.history[s_diag.history_count % DMA_CDROM_HISTORY_ENTRIES];
  e = CdromDmaHistoryEntry{};
  e.seq = s_diag.history_count++;
  e.frame_start = e.frame_end = frame_now();
  const DmaChannelRegs& c = s_dma.channels[kCdrom];
  // Reduces the address to a word inside RAM, so 0x80012345 becomes 0x012344; the raw register is
  // kept in madr.
  e.start_address = e.end_address = c.madr & kAddrMask;
  e.words_total = total_words;
  e.madr = c.madr;
  e.bcr = c.bcr;
  e.chcr = c.chcr;
  e.dpcr = s_dma.dpcr;
  e.dicr_start = e.dicr_end = dicr_read_form(s_dma.dicr);
  e.i_stat_start = e.i_stat_end = i_stat;
  e.func = g_debug_current_func_addr;
  e.store_pc = g_debug_last_store_pc;
  const DmaCdromDriveState d = drive_state();
  e.mode = d.mode;
  e.lba = d.lba;
  e.sector_size = d.sector_size;
  e.sector_read_pos_start = e.sector_read_pos_end = d.sector_read_pos;
  e.sector_available_start = e.sector_available_end = d.sector_available;
  s_diag.history_open = true;
}

void history_word(uint32_t word) {
  CdromDmaHistoryEntry* e = open_entry();
  if (!e) return;
  if (e->words_moved < 16) e->first_words[e->words_moved] = word;
  // last_words is a small ring of its own. After 20 words, slots 0-3 hold words 16-19 and slots
  // 4-15 hold words 4-15, so the oldest is at words_moved % 16 = 4.
  e->last_words[e->words_moved % 16] = word;
  e->words_moved++;
}

void history_close(bool completed, uint32_t end_address) {
  CdromDmaHistoryEntry* e = open_entry();
  if (!e) return;
  e->frame_end = frame_now();
  e->end_address = end_address;
  e->completed = completed ? 1 : 0;
  e->dicr_end = dicr_read_form(s_dma.dicr);
  e->i_stat_end = i_stat;
  const DmaCdromDriveState d = drive_state();
  e->sector_read_pos_end = d.sector_read_pos;
  e->sector_available_end = d.sector_available;
  s_diag.history_open = false;
}

void cd_log_append(int32_t lba, uint32_t address, uint32_t length) {
  if (!s_diag.cd_log) s_diag.cd_log = std::make_unique<CdLogEntry[]>(DMA_CD_LOG_ENTRIES);
  s_diag.cd_log[s_diag.cd_log_head] = CdLogEntry{lba, address, length};
  // The 16-bit head wraps from 65,535 to 0 by itself, which keeps it equal to cd_log_total %
  // DMA_CD_LOG_ENTRIES, the slot rule cd_dma_log_get_entry relies on.
  s_diag.cd_log_head = (uint16_t)(s_diag.cd_log_head + 1);  // the ring is exactly 65,536 entries
  s_diag.cd_log_total++;
}

// Trace and history go back to empty; the CD DMA log is kept across sessions.
void diag_reset() {
  dma_debug_clear_trace();
  dma_debug_clear_cdrom_history();
}

}  // namespace vor_dma

using namespace vor_dma;

extern "C" {

// Bit 31 is worked out on the read: a stored 0x08800000, master enable plus one flag, reads as
// 0x88800000.
uint32_t dma_get_dicr(void) { return dicr_read_form(s_dma.dicr); }
uint32_t dma_get_dpcr(void) { return s_dma.dpcr; }

void dma_debug_get_state(DmaDebugState* out) {
  if (!out) return;
  *out = DmaDebugState{};
  out->dpcr = s_dma.dpcr;
  out->dicr = dicr_read_form(s_dma.dicr);
  for (uint32_t c = 0; c < DMA_CHANNELS; c++) {
    DmaDebugChannel& d = out->channels[c];
    d.madr = s_dma.channels[c].madr;
    d.bcr = s_dma.channels[c].bcr;
    d.chcr = s_dma.channels[c].chcr;
    const DmaPendingCompletion& p = s_dma.delayed_complete[c];
    bool async = false;
    // An active asynchronous transfer takes precedence over a pending completion for a and b; busy
    // is set for either. An idle channel keeps the zeros from the initial clear.
    if (c < 2 && s_dma.mdec_async[c].active) {
      async = true;
      d.a = s_dma.mdec_async[c].words_left;
      d.b = s_dma.mdec_async[c].credit;
    } else if (c == kCdrom && s_dma.cdrom_async.active) {
      async = true;
      d.a = s_dma.cdrom_async.words_left;
      d.b = s_dma.cdrom_async.credit;
    } else if (c == kGpu && s_dma.gpu_linked_list.active) {
      async = true;
      d.a = s_dma.gpu_linked_list.count - s_dma.gpu_linked_list.index;
      d.b = s_dma.gpu_linked_list.wait;
    } else if (p.pending) {
      d.a = p.words;
      d.b = p.cycles_left;
    }
    d.busy = (async || p.pending) ? 1 : 0;
  }
}

// Returns null until the first record. The count may exceed the ring size; then the oldest record
// is at count % DMA_TRACE_ENTRIES.
const DmaTraceRecord* dma_debug_get_trace(uint64_t* out_count) {
  if (out_count) *out_count = s_diag.trace_seq;
  return s_diag.trace.get();
}

void dma_debug_clear_trace(void) {
  // Zeroed in place, not freed, so a pointer already handed out stays valid.
  if (s_diag.trace) std::memset(static_cast<void*>(s_diag.trace.get()), 0, sizeof(DmaTraceRecord) * DMA_TRACE_ENTRIES);
  s_diag.trace_seq = 0;
}

const CdromDmaHistoryEntry* dma_debug_get_cdrom_history(uint64_t* out_count) {
  if (out_count) *out_count = s_diag.history_count;
  return s_diag.history.get();
}

void dma_debug_clear_cdrom_history(void) {
  if (s_diag.history)
    std::memset(static_cast<void*>(s_diag.history.get()), 0, sizeof(CdromDmaHistoryEntry) * DMA_CDROM_HISTORY_ENTRIES);
  s_diag.history_count = 0;
  // Left set with a count of 0, this flag would make open_entry compute 0 - 1 and write into a
  // cleared slot.
  s_diag.history_open = false;
}

uint64_t cd_dma_log_get_total(void) { return s_diag.cd_log_total; }

void cd_dma_log_get_entry(uint64_t index, int32_t* lba, uint32_t* address, uint32_t* length) {
  CdLogEntry e{-1, 0, 0};
  const uint64_t total = s_diag.cd_log_total;
  // The index is absolute, counted from the first load logged. With a total of 65,540, index 4 is
  // the oldest still held and index 3 yields LBA -1 and zeros. Testing index < total first keeps
  // the subtraction from wrapping.
  if (s_diag.cd_log && index < total && total - index <= DMA_CD_LOG_ENTRIES)
    e = s_diag.cd_log[index % DMA_CD_LOG_ENTRIES];
  if (lba) *lba = e.lba;
  if (address) *address = e.address;
  if (length) *length = e.length;
}

}  // extern "C"
