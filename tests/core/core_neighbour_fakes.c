/* Neighbours of the dispatcher that are not part of the core library yet
 * (interpreter and code coherence, the game dispatch unit's lookups): the
 * least that lets a test link the real dispatcher. Nothing is interpreted;
 * no game is linked. */
#include "psx-runtime/core/psx_runtime.h"

int dirty_ram_dispatch(CPUState *ctx, uint32_t target, uint32_t return_address) {
  (void)ctx; (void)target; (void)return_address;
  return 0;
}
bool dirty_ram_text_native_ok(uint32_t offset) { (void)offset; return false; }
bool dirty_ram_is_dirty(uint32_t offset) { (void)offset; return false; }
bool dirty_ram_text_native_ok_ranges(const PsxGameCodeRange *ranges, uint32_t count) {
  (void)ranges; (void)count;
  return false;
}
bool dirty_ram_text_native_ok_ranges_from(const PsxGameCodeRange *ranges, uint32_t count) {
  (void)ranges; (void)count;
  return false;
}
bool psx_kernel_bless_dispatchable(uint32_t address) { (void)address; return true; }
int32_t psx_game_address_in_text(uint32_t address) { (void)address; return 0; }
int32_t psx_game_text_native_ok(uint32_t address) { (void)address; return 0; }
