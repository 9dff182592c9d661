// The launcher's texts in the player's language. Only launcher/ and
// tests/launcher/ include it.
#pragma once

#include "launcher/recomp_launcher.h"

namespace vor_launcher {

// A label or message of the launcher, translated.
inline const char* T(const char* text) { return launcher_i18n_text(text); }

}  // namespace vor_launcher
