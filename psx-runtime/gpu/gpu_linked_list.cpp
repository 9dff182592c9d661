// The GPU's ordering-table rank during a linked-list DMA: reset at the start
// and end of a list, advanced by each empty node, restored with a snapshot.
// Called by the DMA controller's linked-list walk.
#include "psx-runtime/gpu/gpu.h"

extern "C" {

int32_t gp0_ot_rank = -1;

void gpu_ws_begin_linked_list(void) { gp0_ot_rank = -1; }
void gpu_ws_end_linked_list(void) { gp0_ot_rank = -1; }
void gpu_ws_restore_linked_list_rank(int32_t rank) { gp0_ot_rank = rank; }

void gpu_set_gp0_linked_list_node(uint32_t node_address, uint32_t word_count) {
  (void)node_address;
  if (word_count == 0) gp0_ot_rank++;
}

}  // extern "C"
