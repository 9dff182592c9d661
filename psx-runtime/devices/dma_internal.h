// State and helpers shared by the DMA controller's source files (controller,
// linked-list walk, snapshot, diagnostics). Not part of the public interface:
// other folders use dma.h only.
#pragma once

#include <cstdint>

#include "psx-runtime/devices/dma.h"

namespace vor_dma {

constexpr uint32_t kAddrMask = 0x1FFFFCu;   // transfers wrap inside the 2 MiB of RAM
constexpr uint32_t kChcrBusy = 1u << 24;
constexpr uint32_t kChcrTrigger = 1u << 28;
constexpr uint32_t kChcrDone = 0xEEFFFFFFu;  // start and trigger bits cleared
constexpr uint32_t kChcrFromRam = 1u << 0;
constexpr uint32_t kChcrDecrement = 1u << 1;
constexpr uint32_t kDicrForce = 1u << 15;
constexpr uint32_t kDicrMaster = 1u << 23;
constexpr uint32_t kDicrWritable = 0x00FF807Fu;
constexpr uint32_t kDicrFlags = 0x7F000000u;
constexpr uint32_t kNoEvent = 0xFFFFFFFFu;
constexpr uint32_t kListEnd = 0xFFFFFFu;
constexpr uint32_t kDmaIrqLine = 3;
constexpr uint32_t kRamWords = 0x80000u;             // the longest sane transfer
constexpr uint32_t kMdecCyclesPerWord[2] = {1, 14};  // input, output

enum Channel : uint32_t { kMdecIn = 0, kMdecOut = 1, kGpu = 2, kCdrom = 3, kSpu = 4, kUnused = 5, kOtc = 6 };

// Everything the snapshot section holds, in one record.
struct DmaState {
  DmaChannelRegs channels[DMA_CHANNELS];
  uint32_t dpcr;
  uint32_t dicr;  // as stored; bit 31 is computed on reads
  DmaMdecTransfer mdec_async[2];
  DmaCdromTransfer cdrom_async;
  DmaLinkedListWalk gpu_linked_list;
  DmaPendingCompletion delayed_complete[DMA_CHANNELS];
};

extern DmaState s_dma;
extern DmaDeviceHooks s_hooks;
extern uint32_t s_dma_ch_initiator_pc[DMA_CHANNELS];
// Channels whose delayed completion may be pending (bit c): a superset, set
// wherever a completion is made pending and cleared where one is found idle,
// so the per-step paths skip the channels with nothing to count down.
extern uint32_t s_dma_pending_hint;
extern const DmaLinkedListOps gpu_ll_ops;
// The GPU walk's lookahead cursor (not part of the snapshot).
extern DmaLinkedListLookahead s_gpu_walk_ahead;

inline uint32_t chcr_mode(uint32_t chcr) { return (chcr >> 9) & 3u; }
inline bool channel_enabled(uint32_t c) { return (s_dma.dpcr >> (4 * c + 3)) & 1u; }
inline bool dicr_master(uint32_t dicr) {
  return (dicr & kDicrForce) || ((dicr & kDicrMaster) && (dicr & kDicrFlags));
}
inline uint32_t dicr_read_form(uint32_t dicr) {
  return (dicr & 0x7FFFFFFFu) | (dicr_master(dicr) ? 0x80000000u : 0u);
}
inline uint32_t sat_add(uint32_t a, uint32_t b) { return a > 0xFFFFFFFFu - b ? 0xFFFFFFFFu : a + b; }
inline uint32_t next_address(uint32_t address, uint32_t chcr) {
  return (chcr & kChcrDecrement ? address - 4 : address + 4) & kAddrMask;
}

// Cycles until a linked-list walk's next step (dma_gpu_ll_cycles_to_event),
// inline for the controller's per-step query.
inline uint32_t walk_cycles_to_event(const DmaLinkedListWalk& w) {
  if (!w.active) return kNoEvent;
  return w.wait ? w.wait : 1;
}

void complete_transfer(uint32_t channel);
void cancel_async_transfer(uint32_t channel);
void event(uint16_t kind, uint32_t sub, uint32_t value);  // device event ring

// Diagnostics (dma_diag.cpp).
void trace_record(char kind, int channel, uint32_t words, uint32_t value, uint32_t mask,
                  uint32_t dicr_before, uint32_t i_stat_before);
void history_open(uint32_t total_words);
void history_word(uint32_t word);
void history_close(bool completed, uint32_t end_address);
void cd_log_append(int32_t lba, uint32_t address, uint32_t length);
void diag_reset();

}  // namespace vor_dma
