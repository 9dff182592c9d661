// The guest-save sandbox: on the guest seat of a netplay session, save
// states and both memory cards are redirected into "<save root>/netplay" so
// that the match never writes the player's own saves, and shutdown binds
// them back. The host calls the bind after start, once save states are set
// up for the session; shutdown calls the restore.
#include <cstdio>
#include <cstring>

#include "psx-runtime/devices/sio.h"
#include "psx-runtime/netplay/netplay_internal.h"
#include "psx-runtime/savestate/savestate.h"

using namespace vor_netplay;

namespace {

// The save-state root as the player had it, without trailing separators.
void remember_state_root(char (&out)[512]) {
  const char* root = savestate_root_dir();
  if (!root || !*root) root = savestate_dir();
  std::snprintf(out, sizeof out, "%s", root ? root : "");
  size_t n = std::strlen(out);
  while (n > 1 && (out[n - 1] == '/' || out[n - 1] == '\\')) out[--n] = '\0';
}

}  // namespace

namespace vor_netplay {

void np_sandbox_restore() {
  NetplayState& n = g_np;
  memcard_flush_all();  // the guest's cards into the sandbox files
  const char* card1 = n.saved_card_path[0][0] ? n.saved_card_path[0] : nullptr;
  const char* card2 = n.saved_card_path[1][0] ? n.saved_card_path[1] : nullptr;
  memcard_rebind_paths(card1, card2);
  memcard_reload_bound();
  if (n.saved_state_dir[0])
    savestate_configure(n.saved_state_dir, n.integrity_bios, n.integrity_entry,
                        n.saved_bios_token[0] ? n.saved_bios_token : nullptr, n.saved_openbios_wordsum);
  n.sandbox_bound = 0;
}

}  // namespace vor_netplay

extern "C" void psx_netplay_bind_guest_saves(void) {
  NetplayState& n = g_np;
  if (!n.session || !n.active) return;
  savestate_get_integrity(&n.integrity_bios, &n.integrity_entry);
  if (n.local_slot == 0 || n.sandbox_bound) return;
  remember_state_root(n.saved_state_dir);
  // The BIOS token names the player's slot folder under the root; it is
  // put back with the root.
  std::snprintf(n.saved_bios_token, sizeof n.saved_bios_token, "%s", savestate_bios_token());
  n.saved_openbios_wordsum = savestate_openbios_wordsum();
  for (int card = 0; card < 2; card++) {
    n.saved_card_path[card][0] = '\0';
    memcard_debug_info(card, n.saved_card_path[card], nullptr, nullptr, nullptr);
  }
  char sandbox[600];
  if (n.saved_state_dir[0])
    std::snprintf(sandbox, sizeof sandbox, "%s/netplay", n.saved_state_dir);
  else
    std::snprintf(sandbox, sizeof sandbox, "saves/netplay");
  savestate_configure(sandbox, n.integrity_bios, n.integrity_entry, nullptr, n.saved_openbios_wordsum);
  memcard_rebind_dir(sandbox);
  n.sandbox_bound = 1;
  std::printf("tarvel: netplay guest sandbox -> %s\n", sandbox);
}
