// Binds the game-options persistence to the guest execution core: guest
// bytes through psx_read_byte, and the unrecoverable-stop mark of
// psx_fatal_halt, which keeps the exit-time save from writing after a stop.
#include "psx-runtime/config/game_options.h"
#include "psx-runtime/core/psx_runtime.h"

extern "C" void game_options_bind_core(void) {
  const GameOptionsGuest guest = {psx_read_byte, psx_fatal_halt_entered};
  game_options_bind_guest(&guest);
}
