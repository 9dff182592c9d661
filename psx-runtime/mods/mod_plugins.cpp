// The plugins of the active plan: their activation once per run and their
// vertical-blank functions, each run with `current_plugin` naming its plan
// entry; and the plugin C interface's queries (option values, the running
// plugin's resources) and its forwarders to the machine's services.
#include <cstring>
#include <string>

#include "psx-runtime/mods/mod_plugin.h"
#include "psx-runtime/mods/mod_registry.h"
#include "psx-runtime/mods/mod_runtime.h"
#include "psx-runtime/mods/mod_runtime_state.h"

namespace TarvelV4 {

namespace {

// Runs the plugins of the plan in force and answers the questions they put to the runtime.
// Activation and vertical blank both walk the plan's plugin list in plan order and differ only in
// the registry function they hand over. While a plugin runs, the shared runtime state points at
// its plan entry; a resource query takes its package and feature from there and fails once the
// pointer is cleared. An option query names its package and feature itself and needs only a valid
// plan. The remaining functions forward to the table of guest services and test an entry before
// calling it.
void run_plugins(void (*invoke)(const std::string& plugin_id)) {
  RuntimeMods& s = state();
  if (!s.initialized || !s.active.ok) return;
  for (const ModResolution::Plugin& plugin : s.active.plugins) {
    s.current_plugin = &plugin;
    invoke(plugin.plugin_id);
    s.current_plugin = nullptr;
  }
}

// Copies a whole text with its NUL; false (out left empty) when it is empty
// or does not fit.
int deliver(const std::string& text, char* out, std::uint32_t capacity) {
  // The capacity must include the NUL: a path of 7 characters needs 8 bytes, and with a capacity
  // of 7 nothing is copied. The buffer is not touched on failure, so the callers have to empty it
  // beforehand.
  if (text.empty() || text.size() + 1 > capacity) return 0;
  std::memcpy(out, text.c_str(), text.size() + 1);
  return 1;
}

const ModGuestServices& guest() { return mod_runtime_guest_services(); }

}  // namespace

}  // namespace TarvelV4

using namespace TarvelV4;

extern "C" void mod_runtime_activate_plugins(void) { run_plugins(mod_invoke_activation_plugin); }

extern "C" void mod_runtime_on_vblank(void) { run_plugins(mod_invoke_vblank_plugin); }

// ---- Queries of the active plan ---------------------------------------------------

extern "C" int psx_mod_option_value(const char* package_id, const char* feature_id, const char* option_id, char* out,
                                    uint32_t capacity) {
  // Emptied before the arguments are checked, so that a null id also leaves a terminated text. The
  // capacity test keeps the NUL out of a buffer of length zero.
  if (out && capacity) out[0] = '\0';
  if (!package_id || !feature_id || !option_id || !out || capacity == 0) return 0;
  const RuntimeMods& s = state();
  if (!s.initialized || !s.active.ok) return 0;
  return deliver(s.manager.feature_option_value(package_id, feature_id, option_id), out, capacity);
}

extern "C" int psx_mod_current_resource_path(const char* resource_id, char* out, uint32_t capacity) {
  if (out && capacity) out[0] = '\0';
  if (!resource_id || !*resource_id || !out || capacity == 0) return 0;
  const RuntimeMods& s = state();
  // The registry's function-entry hook sets no current plugin, so a callback run by it alone gets
  // 0 here.
  if (!s.current_plugin || !s.active.ok || !s.initialized) return 0;
  // All three ids must agree, so two features may use the same resource id without seeing each
  // other's path.
  for (const ModResolution::Resource& resource : s.active.resources) {
    if (resource.package_id != s.current_plugin->package_id || resource.feature_id != s.current_plugin->feature_id ||
        resource.resource_id != resource_id)
      continue;
    // The path as the bytes stored (UTF-8 here); the first match decides.
    return deliver(resource.path.string(), out, capacity);
  }
  // An optional resource without a selected path ends here too, because resolution adds no plan
  // entry for it.
  return 0;
}

// Any nonzero answer of the service becomes 1; a missing service counts as not started.
extern "C" int psx_mod_game_started(void) { return guest().game_started && guest().game_started() ? 1 : 0; }

// ---- Guest memory -----------------------------------------------------------------------

extern "C" uint8_t psx_mod_read_byte(uint32_t address) { return guest().read_byte ? guest().read_byte(address) : 0; }
extern "C" uint16_t psx_mod_read_half(uint32_t address) { return guest().read_half ? guest().read_half(address) : 0; }
extern "C" uint32_t psx_mod_read_word(uint32_t address) { return guest().read_word ? guest().read_word(address) : 0; }

extern "C" void psx_mod_write_byte(uint32_t address, uint8_t value) {
  if (guest().write_byte) guest().write_byte(address, value);
}
extern "C" void psx_mod_write_half(uint32_t address, uint16_t value) {
  if (guest().write_half) guest().write_half(address, value);
}
extern "C" void psx_mod_write_word(uint32_t address, uint32_t value) {
  if (guest().write_word) guest().write_word(address, value);
}

extern "C" void psx_mod_write_code_word(uint32_t address, uint32_t value) {
  psx_mod_write_word(address, value);
  // The store keeps the full address, while the mark drops the top three bits: 0x80012340 is
  // recorded as 0x00012340, the same physical place whichever segment the plugin wrote through.
  if (guest().mark_executable_range) guest().mark_executable_range(address & 0x1FFFFFFFu, 4);
}

extern "C" uint32_t psx_mod_alloc_guest_memory(uint32_t size, uint32_t alignment) {
  return guest().mod_memory_alloc ? guest().mod_memory_alloc(size, alignment) : 0;
}
extern "C" uint32_t psx_mod_alloc_gpu_dma_memory(uint32_t size, uint32_t alignment) {
  return guest().gpu_dma_memory_alloc ? guest().gpu_dma_memory_alloc(size, alignment) : 0;
}

// ---- The picture --------------------------------------------------------------------------

extern "C" int psx_mod_widescreen_x_margin(void) {
  return guest().widescreen_x_margin ? guest().widescreen_x_margin() : 0;
}

extern "C" uint32_t psx_mod_display_width(void) {
  // The service reports both sizes at once, so the one not wanted still needs a variable. Without
  // the service both stay 0.
  uint32_t width = 0, height = 0;
  if (guest().display_size) guest().display_size(&width, &height);
  return width;
}

extern "C" uint32_t psx_mod_display_height(void) {
  uint32_t width = 0, height = 0;
  if (guest().display_size) guest().display_size(&width, &height);
  return height;
}
