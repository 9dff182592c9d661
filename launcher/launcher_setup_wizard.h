// The first-run setup wizard's pieces that tests reach: the system kind its
// texts follow, the link addresses (settings), the text link, the progress
// message cut to two lines, and the wizard's own parts. Only launcher/ and
// tests/launcher/ include it. Launcher thread only; the drawing functions
// run inside one UI frame.
#pragma once

#include <cstddef>
#include <string>

#include "launcher/launcher_model.h"
#include "launcher/launcher_shell.h"

namespace vor_launcher {

enum SetupSystemKind { kSetupPs1 = 0, kSetupGba = 1, kSetupSnes = 2, kSetupOther = 3 };

// The kind a configuration's system name names (case-insensitive substring,
// first match wins: PlayStation, PSX, PS1; Game Boy Advance, GBA; Super
// Nintendo, SNES; else other).
SetupSystemKind setup_system_kind(const char* system_name);

// The wizard's link addresses, each read from its environment variable
// (empty by default: the label is shown without a link).
struct SetupLinks {
  std::string toolchain_repo;      // OMBREL_TOOLCHAIN_REPO_URL
  std::string toolchain_releases;  // OMBREL_TOOLCHAIN_RELEASES_URL
  std::string disc_dumper;         // RECOMP_DISC_DUMPER_URL
};
SetupLinks setup_links();

// A text link that opens target through the UI library's shell hook (the
// system's URL handler) and shows target as its tooltip; the label alone
// when target is not an http or https address.
void setup_url_link(const char* label, const char* target);

// The longest prefix of message that, followed by "…", fits max_height when
// wrapped at width (never ending inside a UTF-8 sequence); the message
// itself when it fits. out holds capacity bytes (the modal uses 260).
void setup_fit_message(const char* message, float width, float max_height, char* out, size_t capacity);

// The wizard, the progress modal and the disc-set list of the media step.
void draw_setup_wizard_modal(LauncherModel* model, const LauncherTheme* theme);
void draw_setup_progress_modal(LauncherModel* model, const LauncherTheme* theme);
void draw_setup_disc_frame(LauncherModel* model, const LauncherTheme* theme);

// The text of the last tooltip the wizard showed (the UI library logs no
// tooltip text); tests clear it.
std::string& setup_last_tooltip();

}  // namespace vor_launcher
