// Linked-list DMA: the generic paced walk over packet nodes (one cycle per
// header and per command word) and the GPU channel's operations table, which
// resolves addresses into the mod window, feeds GP0, counts empty nodes as
// ordering-table ranks and completes channel 2. Driven from dma_advance.
#include <cstring>

#include "psx-runtime/core/memory_internal.h"
#include "psx-runtime/core/psx_runtime.h"
#include "psx-runtime/devices/dma_internal.h"

using namespace vor_dma;

namespace {

enum : uint8_t { kStateHeader = 1, kStateBeginNode = 2, kStateWords = 3 };

uint32_t resolve(const DmaLinkedListOps* ops, void* user, uint32_t address) {
  return ops->resolve_address ? ops->resolve_address(user, address) : address;
}

void finish(DmaLinkedListWalk* w, const DmaLinkedListOps* ops, void* user, bool stop) {
  if (stop) w->stopped = 1;
  w->active = 0;
  w->state = 0;
  w->wait = 0;
  if (ops->complete) ops->complete(user, w->stopped);
}

// One step of the walk; sets the wait before the next one.
void step(DmaLinkedListWalk* w, const DmaLinkedListOps* ops, void* user) {
  switch (w->state) {
    case kStateHeader: {
      if (w->nodes >= w->node_cap) {
        finish(w, ops, user, true);
        return;
      }
      w->node = resolve(ops, user, w->node);
      const uint32_t header = ops->read_word(user, w->node);
      if (ops->observe_header) ops->observe_header(user, w->node, header);
      w->count = header >> 24;
      w->index = 0;
      w->next = header & kListEnd;
      w->nodes++;
      w->steps++;
      if (w->count > 0) {
        w->state = kStateBeginNode;
        w->emit = 1;
        w->wait = 0;  // beginning the node costs nothing
        return;
      }
      w->rank++;
      w->emit = ops->begin_node ? (ops->begin_node(user, w->node, 0) != 0) : 1;
      if (w->next == kListEnd) {
        finish(w, ops, user, false);
        return;
      }
      w->node = resolve(ops, user, w->next);
      w->wait = 1;
      return;
    }
    case kStateBeginNode:
      w->emit = ops->begin_node ? (ops->begin_node(user, w->node, w->count) != 0) : 1;
      w->state = kStateWords;
      w->wait = 1;
      return;
    case kStateWords: {
      const uint32_t address = resolve(ops, user, w->node + 4 * w->index + 4);
      if (w->emit) {
        const uint32_t word = ops->read_word(user, address);
        if (ops->emit_word) ops->emit_word(user, address, word);
      }
      w->index++;
      w->steps++;
      w->wait = 1;
      if (w->index < w->count) return;
      if (w->next == kListEnd) {
        finish(w, ops, user, false);
        return;
      }
      w->state = kStateHeader;
      w->node = resolve(ops, user, w->next);
      return;
    }
    default:
      finish(w, ops, user, true);
      return;
  }
}

// ---- The GPU channel's operations ---------------------------------------------

uint32_t gpu_ll_resolve_address(void*, uint32_t address) { return psx_mod_gpu_dma_resolve_address(address); }

uint32_t gpu_ll_read_word(void*, uint32_t address) { return psx_read_word(address); }

void gpu_ll_observe_header(void*, uint32_t node, uint32_t header) {
  if (s_hooks.gpu_ws_validate_linked_list_header) s_hooks.gpu_ws_validate_linked_list_header(node, header);
}

int gpu_ll_begin_node(void*, uint32_t node, uint32_t count) {
  if (s_hooks.gpu_ws_validate_linked_list_node) s_hooks.gpu_ws_validate_linked_list_node(node, count);
  if (s_hooks.gpu_set_gp0_linked_list_node) s_hooks.gpu_set_gp0_linked_list_node(node, count);
  return 1;
}

void gpu_ll_emit_word(void*, uint32_t address, uint32_t word) {
  if (s_hooks.gpu_set_gp0_source) s_hooks.gpu_set_gp0_source(address);
  if (s_hooks.gpu_write_gp0) s_hooks.gpu_write_gp0(word);
}

int gpu_ll_peek_word(void*, uint32_t address, uint32_t* word) {
  // Resolved addresses are RAM (below 2 MiB) or the mod window; only RAM is
  // read here, directly, past the bus's recording hooks.
  if (address >= 0x200000u) return 0;
  std::memcpy(word, memory_get_ram_ptr() + address, 4);
  return 1;
}

void gpu_ll_complete(void*, int stopped) {
  s_dma.channels[kGpu].madr = stopped ? s_dma.gpu_linked_list.node : kListEnd;
  if (s_hooks.gpu_ws_end_linked_list) s_hooks.gpu_ws_end_linked_list();
  complete_transfer(kGpu);
}

}  // namespace

namespace vor_dma {
const DmaLinkedListOps gpu_ll_ops = {gpu_ll_resolve_address, gpu_ll_read_word, gpu_ll_observe_header,
                                     gpu_ll_begin_node,      gpu_ll_emit_word, gpu_ll_complete,
                                     gpu_ll_peek_word};
}  // namespace vor_dma

extern "C" {

void dma_gpu_ll_start(DmaLinkedListWalk* walk, uint32_t head, uint32_t node_cap) {
  *walk = DmaLinkedListWalk{};
  walk->active = 1;
  walk->state = kStateHeader;
  walk->head = walk->node = head;
  walk->wait = 1;
  walk->node_cap = node_cap;
  walk->rank = -1;
}

void dma_gpu_ll_advance(DmaLinkedListWalk* walk, uint32_t cycles, const DmaLinkedListOps* ops, void* user) {
  if (!ops || !ops->read_word || cycles == 0 || !walk->active) return;
  uint32_t n = cycles;
  if (n < walk->wait) {
    walk->wait -= n;
    return;
  }
  // Each step spends the wait before it; the free step after a header with
  // words runs even when the cycles are used up.
  while (walk->active && n >= walk->wait) {
    n -= walk->wait;
    walk->wait = 0;
    step(walk, ops, user);
  }
}

uint32_t dma_gpu_ll_cycles_to_event(const DmaLinkedListWalk* walk) { return walk_cycles_to_event(*walk); }

uint32_t dma_gpu_ll_cycles_to_finish(const DmaLinkedListWalk* walk, DmaLinkedListLookahead* ahead,
                                     const DmaLinkedListOps* ops, void* user, uint32_t limit) {
  if (!walk->active) return kNoEvent;
  // Every header and word step takes one cycle and counts one step, and the
  // step after walk->steps comes walk->wait cycles on: step k is due
  // wait + (k - steps - 1) cycles from now.
  const uint32_t steps = walk->steps;
  auto due = [walk, steps, limit](uint32_t k) {
    const uint64_t d = (uint64_t)walk->wait + (k - steps - 1);
    return d < limit ? (uint32_t)(d ? d : 1) : limit;
  };
  if (!ops || !ops->peek_word) return due(steps + 1);
  DmaLinkedListLookahead& a = *ahead;
  if (!a.valid || a.slot < steps) {
    a = DmaLinkedListLookahead{1, 0, walk->state, steps, 0, walk->node, walk->next, walk->count, walk->index, walk->nodes};
  }
  // The cursor replays the walk's steps on its copies, without the walk's
  // side effects, until the finish or the limit.
  while (!a.finished && due(a.slot + 1) < limit) {
    if (a.state == kStateWords) {
      a.slot += a.count - a.index;  // the node's remaining words, its last one included
      a.index = a.count;
      if (a.next == kListEnd) {
        a.finished = 1;
        a.finish_slot = a.slot;
      } else {
        a.state = kStateHeader;
        a.node = resolve(ops, user, a.next);
      }
      continue;
    }
    if (a.state != kStateHeader || a.nodes >= walk->node_cap) {
      a.finished = 1;  // the node cap stops the walk at this header, which counts no step
      a.finish_slot = a.slot + 1;
      break;
    }
    const uint32_t node = resolve(ops, user, a.node);
    uint32_t header;
    if (!ops->peek_word(user, node, &header)) return due(a.slot + 1);  // asked again from here
    a.node = node;
    a.nodes++;
    a.slot++;
    a.count = header >> 24;
    a.next = header & kListEnd;
    a.index = 0;
    if (a.count > 0) {
      a.state = kStateWords;  // the node begins in the header's cycle
    } else if (a.next == kListEnd) {
      a.finished = 1;
      a.finish_slot = a.slot;
    } else {
      a.node = resolve(ops, user, a.next);
    }
  }
  return a.finished ? due(a.finish_slot) : limit;
}

void dma_gpu_ll_cancel(DmaLinkedListWalk* walk) { *walk = DmaLinkedListWalk{}; }

}  // extern "C"
