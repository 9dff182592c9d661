// Save states and rewind in a session: the slot folders, the rewind settings
// and the save-state module's host slots (the display's toasts, the hot-key
// labels, the front end's work after a load), configured once a session for
// a game with a known entry PC, and the staged load of PSX_LOAD_SLOT.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/host_hotkeys.h"
#include "host/host_handover.h"
#include "host/host_internal.h"
#include "host/host_osd.h"
#include "host/host_setters.h"
#include "psx-runtime/core/psx_runtime.h"
#include "psx-runtime/savestate/savestate.h"

namespace vor_host {

namespace {

// The save-state module asks for an action's label and keeps no buffer.
const char* keymap_label(int action) {
  static char label[64];
  return host_keymap_label(action, label, sizeof label);
}

// The folder that holds the per-BIOS slot folders.
std::string savestate_root() {
  const HostState& h = host_state();
  return h.writable_state_dir.empty() ? std::string("saves") : h.writable_state_dir + "/saves";
}

}  // namespace

void host_savestate_session_start(uint32_t bios_checksum, uint32_t entry_pc, bool netplay) {
  const HostState& h = host_state();
  savestate_set_disc_scope(h.disc_roster.size() < 2 ? 0 : h.selected_disc);
  const PsxBiosBackend* bundled = psx_bios_bundled();
  const bool builtin = psx_bios_active && psx_bios_active->image && psx_bios_active->image->bundled;
  psx_rewind_set_enabled(h.rewind_enabled ? 1 : 0);
  psx_rewind_set_depth(h.rewind_depth);
  psx_rewind_set_interval(h.rewind_interval);
  psx_savestate_session_start(savestate_root().c_str(), bios_checksum, entry_pc, builtin ? "openbios" : "scph1001",
                              bundled && bundled->image ? bundled->image->image_wordsum : 0);
  PsxSaveStateHooks hooks = *psx_savestate_hooks();
  hooks.frontend_loaded = psx_frontend_on_savestate_loaded;
  hooks.frontend_notify = psx_frontend_on_savestate_notify;
  hooks.osd_push = host_osd_push;
  hooks.keymap_label = keymap_label;
  hooks.netplay_active = psx_netplay_active;  // saves, loads and rewind refuse during netplay
  hooks.netplay_is_host = psx_netplay_is_host;
  hooks.netplay_sticky_pc = psx_netplay_rb_sticky_bb_pc;
  psx_savestate_set_hooks(&hooks);

  const char* slot_text = std::getenv("PSX_LOAD_SLOT");
  if (!slot_text) return;
  const int slot = std::atoi(slot_text);
  if (slot < 0 || slot > 11) return;
  if (netplay)
    std::printf("tarvel: PSX_LOAD_SLOT=%d ignored (use the save-state menu after netplay starts)\n", slot);
  else if (savestate_request_load(slot))
    std::printf("tarvel: PSX_LOAD_SLOT=%d staged\n", slot);
}

void host_savestate_session_end() { psx_savestate_session_end(); }

}  // namespace vor_host
