// The memory cards of the launcher's save panel: the used-block summary of
// each slot from the host's inspector, picking a card file, inserting or
// removing a card, and creating a blank card with the card store's writer
// (the only card bytes the launcher writes). Launcher thread only; no
// memory-card failure shows a message.
#include <cstring>

#include "launcher/launcher_internal.h"
#include "launcher/launcher_setup.h"
#include "psx-runtime/devices/sio.h"

namespace {

using vor_launcher::copy_text;

bool valid_slot(int slot) { return slot == 0 || slot == 1; }

char* card_path(LauncherModel* m, int slot) { return slot == 0 ? m->settings.card1 : m->settings.card2; }

}  // namespace

extern "C" {

void lm_inspect_memcard(LauncherModel* m, int slot) {
  if (!m || !valid_slot(slot)) return;
  m->memcard_inspected[slot] = 0;
  const char* path = card_path(m, slot);
  if (!m->inspect_memcard || !path[0]) return;
  RecompLauncherCMemcard card;
  std::memset(&card, 0, sizeof card);
  if (!m->inspect_memcard(path, &card)) return;
  uint16_t mask = 0;
  for (int i = 0; i < 15; i++)
    if (card.block_used[i]) mask = (uint16_t)(mask | (1u << i));
  m->memcard_used_mask[slot] = mask;
  m->memcard_inspected[slot] = 1;
}

uint16_t launcher_model_memcard_blocks_used(const LauncherModel* m, int slot) {
  if (!m || !valid_slot(slot) || !m->memcard_inspected[slot]) return 0;
  return m->memcard_used_mask[slot];
}

void launcher_model_set_memcard_path(LauncherModel* m, int slot, const char* path) {
  if (!m || !valid_slot(slot)) return;
  copy_text(card_path(m, slot), RECOMP_LAUNCHER_PATH_MAX, path);
  lm_inspect_memcard(m, slot);
}

void launcher_model_toggle_memcard(LauncherModel* m, int slot) {
  if (!m || !valid_slot(slot)) return;
  int32_t& enable = slot == 0 ? m->settings.enable1 : m->settings.enable2;
  enable = enable == 0 ? 1 : 0;
}

void launcher_model_new_memcard(LauncherModel* m, int slot, const char* path) {
  if (!m || !valid_slot(slot) || !path || !path[0]) return;
  // A path the settings cannot hold whole would name another file later.
  if (std::strlen(path) >= RECOMP_LAUNCHER_PATH_MAX) return;
  if (launcher_memcard_format_file(path) != 0) return;
  copy_text(card_path(m, slot), RECOMP_LAUNCHER_PATH_MAX, path);
  lm_inspect_memcard(m, slot);
}

int32_t launcher_memcard_format_file(const char* path) { return memcard_format_file(path) == 0 ? 0 : -1; }

}  // extern "C"
