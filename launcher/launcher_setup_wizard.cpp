// The first-run setup wizard: the modal "First-run setup" over the launcher
// while the model is in setup mode (a code-generation host is installed)
// and the wizard is open: the build-tools step until it is passed, then the
// BIOS, disc and generate steps with the finish row; while a background job
// runs, the progress modal "Setup progress" in its place.
#include "launcher/launcher_setup_wizard.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "imgui.h"
#include "launcher/launcher_input.h"
#include "launcher/launcher_internal.h"
#include "launcher/launcher_setup.h"
#include "launcher/launcher_view_helpers.h"
#include "launcher/launcher_views.h"

namespace vor_launcher {
namespace {

// Draws the first-run setup screens in ImGui immediate mode, rebuilding them each frame from the
// LauncherModel. Control enters at draw_setup_wizard, which polls the background job and then
// shows the progress modal, the wizard modal or neither. Inside the wizard, one step function
// draws its rows, writes choices straight into the model and reports whether a job began or setup
// ended. That report matters because a popup can be closed only between its own begin and end
// calls, while the progress modal has to be opened after them. Both steps share the model's
// job_status and job_error buffers for messages.
constexpr const char* kWizardName = "First-run setup";
constexpr const char* kProgressName = "Setup progress";
// The UTF-8 bytes of the ellipsis. A hex escape swallows all hex digits that follow it, so text
// placed directly after one of these escapes must not begin with 0-9 or a-f.
constexpr const char* kEllipsis = "\xE2\x80\xA6";

// The theme's roles: accent, text_dim, ok, warn, text.
struct Colors {
  // The members point at float[4] arrays inside the theme, so a Colors must not outlive the
  // LauncherTheme it was made from.
  const float (*accent)[4];
  const float (*dim)[4];
  const float (*ok)[4];
  const float (*warn)[4];
  const float (*text)[4];
};
// Without a theme all five roles are null, which text_in takes as "keep the current text colour",
// so callers need no theme check of their own.
Colors colors(const LauncherTheme* t) {
  if (!t) return {nullptr, nullptr, nullptr, nullptr, nullptr};
  return {&t->accent, &t->text_muted, &t->success, &t->warning, &t->text};
}

// Push and pop hang on the same test, which keeps ImGui's style stack balanced. The text is drawn
// unformatted, so percent signs in paths or job messages are harmless.
void text_in(const float (*c)[4], const char* text) {
  if (c) ImGui::PushStyleColor(ImGuiCol_Text, v4(*c));
  ImGui::TextUnformatted(text);
  if (c) ImGui::PopStyleColor();
}

// Wrapped to the content width.
void wrapped_in(const float (*c)[4], const char* text) {
  ImGui::PushTextWrapPos(0.0f);
  text_in(c, text);
  ImGui::PopTextWrapPos();
}

void space(float h) { ImGui::Dummy(ImVec2(0.0f, h)); }

// Also copies the text into setup_last_tooltip, so callers may pass a local buffer. The "%s"
// format keeps percent signs in the text from being read as conversions.
void tooltip(const char* text) {
  setup_last_tooltip() = text;
  ImGui::SetTooltip("%s", text);
}
// ImGui reports a disabled item as not hovered unless this flag is given, and the tooltips that
// explain a greyed-out button depend on it. It tests the last item drawn, so call it right after
// the button.
bool hovered_disabled() { return ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled); }

// The given width, or more when the label would not fit it (the launcher's
// fonts can be larger than the sizes assume).
ImVec2 fit(const char* label, ImVec2 size) {
  // The true argument leaves out whatever follows "##", so an id suffix does not widen the button.
  // For example, a 90 px label with 8 px padding needs 106 px, so a requested width of 100 becomes
  // 106 while 140 stays 140.
  const float need = ImGui::CalcTextSize(label, nullptr, true).x + 2.0f * ImGui::GetStyle().FramePadding.x;
  return ImVec2(std::max(size.x, need), size.y);
}

bool button(const char* label, ImVec2 size, bool enabled = true) {
  // BeginDisabled is called even for an enabled button, because EndDisabled below runs
  // unconditionally and the two must pair up.
  ImGui::BeginDisabled(!enabled);
  const bool pressed = ImGui::Button(label, fit(label, size));
  ImGui::EndDisabled();
  return pressed && enabled;
}
// A browse button with 12 x 6 frame padding.
bool browse_button(const char* label, ImVec2 size) {
  // The padding is pushed before fit runs, since fit reads it from the current style. A 110 px
  // label then needs 134 px and outgrows a requested 128.
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(12.0f, 6.0f));
  const bool pressed = ImGui::Button(label, fit(label, size));
  ImGui::PopStyleVar();
  return pressed;
}

const char* game_title(const LauncherModel* m) { return text_empty(m->game_title) ? "this game" : m->game_title; }
const char* media_word(const LauncherModel* m) { return text_empty(m->media_word) ? "ROM" : m->media_word; }

// Skipping hides the update offer until the Back button of the media step resets the flag.
bool update_pending(const LauncherModel* m) {
  return m->toolchain_ok && m->toolchain_update && !m->toolchain_update_skipped;
}
// The text "--" stands for a disc without a known serial.
bool serial_known(const LauncherModel* m) { return std::strcmp(m->disc_serial, "--") != 0; }
// Both parts are needed: a path may still be in the buffer while rom_selected is off, and it then
// does not count as a choice.
bool game_chosen(const LauncherModel* m) { return m->rom_selected && m->rom_path[0]; }
bool disc_based(const LauncherModel* m) { return m->profile && m->profile->disc_based; }

// The "OK" / "Needed" mark at the start of a row.
void row_mark(bool ok, const Colors& c) {
  ImGui::AlignTextToFramePadding();
  text_in(ok ? c.ok : c.warn, T(ok ? "OK" : "Needed"));
  ImGui::SameLine();
}
// The path (or empty_text) shortened at the left to width; an empty one in
// text_dim unless always_text.
void row_path(const char* path, const char* empty_text, float width, const Colors& c, bool always_text = false) {
  // A null path is treated like an empty one. As with row_mark, the line is left open so the
  // caller can put a button at its end.
  char shown[320];
  const bool set = path && path[0];
  elide_left(set ? path : empty_text, width, shown, sizeof shown);
  ImGui::AlignTextToFramePadding();
  text_in(set || always_text ? c.text : c.dim, shown);
  ImGui::SameLine();
}

// The status line in ok and the error line in warn, each when not empty.
void status_lines(const LauncherModel* m, const Colors& c) {
  if (m->job_status[0]) {
    space(8);
    wrapped_in(c.ok, m->job_status);
  }
  if (m->job_error[0]) {
    space(6);
    wrapped_in(c.warn, m->job_error);
  }
}

// ---- Build-tools step --------------------------------------------------------------------------------

// true when the step started a job (the wizard then closes).
bool toolchain_step(LauncherModel* m, const LauncherTheme* t, const SetupLinks& links) {
  const Colors c = colors(t);
  const bool pending = update_pending(m);
  char line[512];

  wrapped_in(c.accent, T(pending ? "Toolchain update" : "Build tools"));
  // Both wordings take exactly one %s, the game title, so a translation of either must keep it.
  std::snprintf(line, sizeof line,
                T(pending ? "%s found a newer portable cmake/clang pack. Update now (recommended), keep your current "
                            "install for this session, or install from an offline zip."
                          : "%s builds game sources on your machine. Install the portable cmake/clang pack "
                            "(cmake-clang-v1), or provide a matching zip for offline setup."),
                game_title(m));
  wrapped_in(c.dim, line);

  space(12);
  wrapped_in(c.text, T("1. Portable toolchain"));
  wrapped_in(c.dim, T("Automatic download pulls the latest cmake-clang-v1 release and caches it for reuse across "
                      "titles (no per-game version pin). Uncheck to browse a local zip instead (for offline machines, "
                      "grab a release asset from the repo below)."));

  // The version field is shown as the installed one and the note field as the latest one.
  // Whichever is empty appears as a dash, and with no update pending the line is left out when
  // both are empty.
  const char* installed = m->toolchain_update_version;
  const char* latest = m->toolchain_update_note;
  if (pending || installed[0] || latest[0]) {
    space(4);
    std::snprintf(line, sizeof line, T("Installed: %s   Latest: %s"), installed[0] ? installed : "\xE2\x80\x94",
                  latest[0] ? latest : "\xE2\x80\x94");
    wrapped_in(pending ? c.warn : c.ok, line);
  }
  space(4);
  text_in(c.dim, T("Source / manual download:"));
  ImGui::SameLine();
  setup_url_link("ombrel-toolchains", links.toolchain_repo.c_str());

  space(6);
  // The model stores the flag as an int while the checkbox needs a bool, so a local copy is edited
  // and written back on a change.
  bool download = m->toolchain_download != 0;
  if (ImGui::Checkbox(pending ? T("Download toolchain update##tc") : T("Download latest portable toolchain##tc"),
                      &download)) {
    m->toolchain_download = download ? 1 : 0;
    // Turning the download on drops the last error message; turning it off leaves the message in
    // place.
    if (download) m->job_error[0] = '\0';
  }
  // The flag is read again after the checkbox, so the zip row appears or vanishes in the same
  // frame as the click.
  if (!m->toolchain_download) {
    space(8);
    text_in(c.text, T("Toolchain zip"));
    wrapped_in(c.dim, T("Pick a cmake-clang-v1-*.zip release asset from the ombrel-toolchains repository."));
    setup_url_link(T("Open ombrel-toolchains releases"), links.toolchain_releases.c_str());
    space(4);
    row_mark(m->toolchain_zip[0] != 0, c);
    row_path(m->toolchain_zip, T("(none selected)"), 320, c);
    if (browse_button(T("Browse zip\xE2\x80\xA6##tc"), ImVec2(128, 32))) {
      // Static storage keeps these pattern pointers valid after this function returns, while the
      // picker is drawn in later frames.
      static const char* const kZip[] = {"*.zip"};
      request_file_picker(m, kPickToolchainZip, T("Select cmake-clang-v1 toolchain zip"), kZip, 1,
                          T("Toolchain zip archives"), true);
    }
  }

  status_lines(m, c);

  space(14);
  bool started = false;
  const bool can = launcher_model_can_advance_toolchain(m) != 0;
  // The text after "##" is not shown but belongs to the button's id. ImGui hashes the whole label,
  // so "Update" and "Next" are two different items even though they share a suffix.
  if (button(pending ? T("Update##tc_next") : T("Next##tc_next"), ImVec2(140, 34), can)) {
    launcher_model_start_ensure_toolchain(m);
    // The job flag decides, not the click. If the call did not get a job going, the step returns
    // false, and the wizard stays open where job_error can be read.
    started = m->job_busy != 0;
  }
  if (!can && hovered_disabled()) tooltip(T("Enable automatic download or select a toolchain zip"));
  if (pending) {
    ImGui::SameLine();
    if (button(T("Skip for now##tc_skip"), ImVec2(140, 34))) launcher_model_skip_toolchain_update(m);
    if (ImGui::IsItemHovered()) tooltip(T("Keep the installed toolchain for this session."));
  }
  ImGui::SameLine();
  // draw_setup_wizard_modal tests for this value after the step returns and closes the popup on
  // it.
  if (button(T("Quit"), ImVec2(100, 34))) m->result = 2;
  return started;
}

// ---- Media step ---------------------------------------------------------------------------------------------

void media_header(const LauncherModel* m, SetupSystemKind kind, bool confirm_only, bool regen, bool bios_step,
                  const Colors& c) {
  char text[640];
  const char* title;
  if (regen) {
    title = "Rebuild required for this BIOS";
    std::snprintf(text, sizeof text,
                  T("%s was built against a different BIOS. Keep your selection below and choose Generate & rebuild "
                    "to compile this one in (you need a disc image for that), or switch back to OpenBIOS to play "
                    "now."),
                  game_title(m));
  } else if (confirm_only) {
    title = bios_step ? "Confirm BIOS and disc" : "Confirm disc";
    // The three wordings differ in their argument: the PlayStation one takes the game title, the
    // other two the media word. Keep format and argument together when changing them.
    if (!bios_step)
      std::snprintf(text, sizeof text,
                    T("This build is already ready. Confirm a playable %s below \xE2\x80\x94 the previous pick was "
                      "cleared from settings."),
                    media_word(m));
    else if (kind == kSetupPs1)
      std::snprintf(text, sizeof text,
                    T("This build is already generated. Select a PlayStation BIOS (or keep OpenBIOS) and a "
                      "Redump-style .cue with sibling .bin tracks so %s can launch. Your previous disc/BIOS picks "
                      "were cleared from settings."),
                    game_title(m));
    else
      std::snprintf(text, sizeof text,
                    T("This build is already ready. Confirm a BIOS image and a playable %s below \xE2\x80\x94 "
                      "previous picks were cleared from settings."),
                    media_word(m));
  } else {
    title = "Setup required";
    const char* without = "%s needs a playable %s before you can launch. Pick your file below (you must legally "
                          "own this dump).";
    const char* format = without;
    // The Super Nintendo case is tested before bios_step, so its text mentions no BIOS even if
    // that flag is set. For the other systems without a BIOS step, the general wording remains.
    if (kind == kSetupSnes)
      format = "%s needs a playable Super Nintendo %s before you can launch. Pick your file below (you must "
               "legally own this dump).";
    else if (bios_step && kind == kSetupPs1)
      format = "%s needs a %s to launch. You must legally own the dumps.";
    else if (bios_step && kind == kSetupGba)
      format = "%s needs a Game Boy Advance BIOS dump and a playable %s before you can launch. Pick both below (you "
               "must legally own these dumps).";
    else if (bios_step && kind == kSetupOther)
      format = "%s needs a BIOS image and a playable %s before you can launch. Pick both below (you must legally "
               "own these dumps).";
    // All the formats above take the game title first and the media word second. With both unset
    // and no BIOS step, the general one reads "this game needs a playable ROM before you can
    // launch."
    std::snprintf(text, sizeof text, T(format), game_title(m), media_word(m));
  }
  wrapped_in(c.accent, T(title));
  wrapped_in(c.dim, text);
  space(10);
}

// Draws the numbered BIOS row and sends changes to the model as requests. Browsing opens the file
// picker, and returning to OpenBIOS is requested with an empty path.
void bios_row(LauncherModel* m, SetupSystemKind kind, const Colors& c) {
  const char* title = kind == kSetupPs1 ? "1. PlayStation BIOS (optional)"
                      : kind == kSetupGba ? "1. GBA BIOS (required)"
                                          : "1. BIOS";
  const char* hint = kind == kSetupPs1
                         ? "Optional \xE2\x80\x94 OpenBIOS is used unless you browse for a retail dump (exactly "
                           "512 KB)."
                     : kind == kSetupGba
                         ? "Select your gba_bios.bin dump (16 KB, SHA-1 300c20df\xE2\x80\xA6). Setup packages do not "
                           "include a GBA BIOS."
                         : "Browse for a BIOS image required by this console.";
  wrapped_in(c.text, T(title));
  wrapped_in(c.dim, T(hint));
  const bool path_set = m->settings.bios[0] != 0;
  // The mark follows the model's check and not the path, so an empty path can still show "OK".
  row_mark(m->bios_ok != 0, c);
  row_path(m->settings.bios, kind == kSetupPs1 ? "OpenBIOS" : T("(none selected)"), 300, c);
  if (browse_button(T("Browse BIOS##setup"), ImVec2(120, 32))) {
    static const char* const kBios[] = {"*.bin", "*.rom"};
    const char* picker = kind == kSetupPs1   ? "Select PlayStation BIOS (SCPH1001.BIN)"
                         : kind == kSetupGba ? "Select GBA BIOS (gba_bios.bin)"
                                             : "Select BIOS file";
    request_file_picker(m, kPickBios, T(picker), kBios, 2, T("BIOS image (.bin .rom)"), true);
  }
  if (kind == kSetupPs1) {
    ImGui::SameLine();
    // Enabled only while a BIOS path is stored. path_set was read before the click, so the tooltip
    // below describes the button as it was drawn in this frame.
    if (button(T("Use OpenBIOS##setup"), ImVec2(128, 32), path_set)) launcher_model_request_bios_path(m, "");
    if (hovered_disabled())
      tooltip(T(path_set ? "Switch to bundled OpenBIOS (no rebuild)." : "OpenBIOS is already selected."));
  }
  // The message turns to the warning colour when the BIOS failed its check, and also when it
  // passed but the game must be rebuilt for it.
  if (m->bios_message[0]) wrapped_in(!m->bios_ok || m->bios_needs_regen ? c.warn : c.dim, m->bios_message);
  space(12);
}

// The extension of a track image (".bin" or ".img" in any case, as written).
const char* track_image_extension(const char* path) {
  // The result points into path, so the caller's text shows the extension as the user's file has
  // it: "disc.BIN" gives ".BIN", "disc.cue" gives null. A dot in a folder name does no harm,
  // because the whole tail after it is compared.
  const char* dot = std::strrchr(path, '.');
  if (!dot) return nullptr;
  return equals_ignore_case(dot, ".bin") || equals_ignore_case(dot, ".img") ? dot : nullptr;
}

// Draws the row for a game with fewer than two discs, cartridge games included. The number comes
// from the caller because it depends on whether a BIOS row precedes this one.
void single_disc(LauncherModel* m, SetupSystemKind kind, int number, const LauncherTheme* t, const SetupLinks& links,
                 const Colors& c) {
  char line[320];
  std::snprintf(line, sizeof line, T("%d. %s image"), number, T(media_word(m)));
  wrapped_in(c.text, line);
  if (kind == kSetupPs1) {
    wrapped_in(c.dim, T("This game needs a .cue + .bin dump of its disc, or an official re-release image (.car). "
                        "The number of tracks the project requires matters: multitrack discs are usually "
                        "Redump-formatted dumps. You can make one from your own disc with a disc-dumping tool. A "
                        "single-track .bin or .iso cannot be converted to multitrack."));
    setup_url_link(T("Disc-dumping tool"), links.disc_dumper.c_str());
  } else {
    wrapped_in(c.dim, T(kind == kSetupGba    ? "Select your verified Game Boy Advance ROM (.gba)."
                        : kind == kSetupSnes ? "Select your Super Nintendo ROM (.sfc / .smc)."
                                             : "Select your game ROM file."));
  }
  bool ok;
  // An unknown serial blocks the mark for all systems. Beyond that, a disc-based game also needs
  // verdict 1 or 2, while other media pass once selected.
  if (!m->rom_selected || !serial_known(m))
    ok = false;
  else if (disc_based(m))
    ok = m->disc_verdict == 1 || m->disc_verdict == 2;
  else
    ok = true;
  row_mark(ok, c);
  // The path is handed over only while rom_selected is set, so a leftover path reads as "(none
  // selected)". The last argument keeps that placeholder in the normal text colour.
  row_path(m->rom_selected ? m->rom_path : "", T("(none selected)"), 360, c, true);
  std::snprintf(line, sizeof line, T("Browse %s##setup"), T(media_word(m)));
  if (browse_button(line, ImVec2(128, 32))) {
    char title[96];
    std::snprintf(title, sizeof title, T(kind == kSetupPs1 ? "Select %s (.cue/.bin/.car)" : "Select %s"),
                  T(media_word(m)));
    const LauncherSystemProfile* p = m->profile;
    // Pattern list, count and filter text are passed together or dropped together. A profile with
    // a list but a count of 0 gives the picker no filter at all.
    const bool pats = p && p->file_patterns && p->file_pattern_count > 0;
    request_file_picker(m, kPickGameFile, title, pats ? p->file_patterns : nullptr, pats ? p->file_pattern_count : 0,
                        pats ? p->file_filter_text : nullptr, true);
  }
  if (disc_based(m)) draw_verdict_block(m, t, ImGui::GetContentRegionAvail().x);
  if (kind == kSetupPs1 && game_chosen(m))
    if (const char* ext = track_image_extension(m->rom_path)) {
      // A warning only: it does not change the row's mark or block the pick.
      std::snprintf(line, sizeof line,
                    T("You picked a track image (%s). Prefer the matching .cue in the same folder so multitrack discs "
                      "are handled correctly."),
                    ext);
      wrapped_in(c.warn, line);
    }
}

// true when the step started a job.
bool generate_step(LauncherModel* m, SetupSystemKind kind, int number, const Colors& c) {
  char line[512];
  space(12);
  // Labels and help supplied by the model take precedence and are shown as they are, without going
  // through T; the built-in texts are translated.
  if (!text_empty(m->bios_regen_label))
    std::snprintf(line, sizeof line, "%d. %s", number, m->bios_regen_label);
  else
    std::snprintf(line, sizeof line, "%d. %s", number,
                  T(kind == kSetupPs1 ? "Generate from disc" : "Convert raw dump (optional)"));
  wrapped_in(c.text, line);
  const char* help = !text_empty(m->generate_help) ? m->generate_help
                     : kind == kSetupPs1
                         ? T("Uses the selected disc image (.cue + track .bin files, or a single-file .bin/.car) "
                             "with the local SDK, then verifies digests against the game identity. Always point "
                             "Generate at the .cue when one exists.")
                         : T("If your disc image is a raw dump that this game cannot boot directly, convert it here. "
                             "Output is written next to the game.");
  wrapped_in(c.dim, help);
  // All three must be set before the button promises a rebuild. With one missing, the built-in
  // label offers just preparing or converting the disc.
  const bool wired = m->generate && m->rebuild && m->build_after_generate;
  const char* label = !text_empty(m->generate_label) ? m->generate_label
                      : wired                        ? T("Generate & rebuild\xE2\x80\xA6")
                      : kind == kSetupPs1            ? T("Prepare disc\xE2\x80\xA6")
                                                     : T("Convert raw dump\xE2\x80\xA6");
  // The suffix separates this button's id from any other in the window that has the same visible
  // words, which matters because the label can come from the model.
  std::snprintf(line, sizeof line, "%s##setup_generate", label);
  bool pressed = false;
  // There are two sources for the disc: with offer_bios_regen, the one already chosen in the row
  // above, so the button waits for a known serial; otherwise, a file picked on the spot.
  if (m->offer_bios_regen) {
    // The step works on the disc chosen above.
    const bool ready = game_chosen(m) && serial_known(m);
    if (button(line, ImVec2(240, 32), ready)) {
      pressed = true;
      launcher_model_start_prepare_disc(m, m->rom_path);
    }
    if (!ready && hovered_disabled()) {
      char tip[160];
      std::snprintf(tip, sizeof tip, T("Select a verified %s first"), T(media_word(m)));
      tooltip(tip);
    }
  } else if (button(line, ImVec2(240, 32))) {
    pressed = true;
    static const char* const kPs1[] = {"*.cue", "*.bin", "*.car"};
    static const char* const kRaw[] = {"*.cue", "*.iso", "*.bin", "*.img", "*.car", "*.chd", "*.*"};
    char path[512];
    const bool ps1 = kind == kSetupPs1;
    // path is not initialised, so it may be read only after the picker has returned 1. The pattern
    // counts 3 and 7 are written by hand and must match the two arrays.
    if (launcher_pick_file(T(ps1 ? "Select disc (.cue/.bin/.car)" : "Select raw disc dump to convert"),
                           ps1 ? kPs1 : kRaw, ps1 ? 3 : 7,
                           T(ps1 ? "PlayStation disc (.cue/.bin/.car)" : "Disc dump"), path, sizeof path) == 1)
      launcher_model_start_prepare_disc(m, path);
  }
  // A press that led to no job, such as a cancelled file choice, returns false and leaves the
  // wizard open.
  return pressed && m->job_busy;
}

// Why the finish button is disabled ("" for no tooltip).
std::string finish_blocker(const LauncherModel* m) {
  // Explains the disabled button but does not decide about it; that is up to
  // launcher_model_can_finish_setup. The first matching reason wins, so a BIOS that needs a
  // rebuild is reported ahead of a failed BIOS check.
  if (game_chosen(m)) {
    if (m->job_busy) return T("Wait for the current job to finish");
    if (m->offer_bios_choice) {
      if (m->bios_needs_regen) return T("Generate & rebuild with this BIOS first, or switch to OpenBIOS");
      if (!m->bios_ok) return T("BIOS check required");
    }
    if (m->offer_netplay && disc_based(m) && !m->disc_netplay_ok) return T("Disc mount / track layout not accepted");
    return "";
  }
  char tip[160];
  std::snprintf(tip, sizeof tip, T("Select a %s first"), T(media_word(m)));
  return tip;
}

// Either flag makes the wizard close its popup; started also brings up the progress modal in the
// same frame. With both false, the step is drawn again next frame.
struct MediaOutcome {
  bool started = false;  // a job runs now
  bool closed = false;   // setup finished
};

// Draws the rows from top to bottom and then the finish row. The mode flags are read once at the
// start, so a click in one row does not change the layout of the rows below it until the next
// frame.
MediaOutcome media_step(LauncherModel* m, const LauncherTheme* t, const SetupLinks& links) {
  const Colors c = colors(t);
  const SetupSystemKind kind = setup_system_kind(m->system_title);
  const bool confirm_only = launcher_model_setup_media_confirm_only(m) != 0;
  const bool regen = launcher_model_setup_needs_bios_regen(m) != 0;
  const bool bios_step = m->offer_bios_choice != 0;
  // The generate step is left out when files only need confirming, and when the model has neither
  // a generate nor a prepare hook.
  const bool step3 = !confirm_only && (m->generate || m->prepare_disc);
  MediaOutcome out;

  media_header(m, kind, confirm_only, regen, bios_step, c);
  if (bios_step) bios_row(m, kind, c);
  // Numbers follow the visible rows. With a BIOS row, the disc is 2 and generate is 3; without
  // one, they are 1 and 2.
  const int disc_number = bios_step ? 2 : 1;
  if (launcher_model_disc_count(m) < 2) {
    single_disc(m, kind, disc_number, t, links, c);
  } else {
    char line[96];
    std::snprintf(line, sizeof line, T("%d. Disc images (%d)"), disc_number, (int)launcher_model_disc_count(m));
    wrapped_in(c.text, line);
    draw_setup_disc_frame(m, t);
  }
  if (step3) out.started = generate_step(m, kind, disc_number + 1, c);

  status_lines(m, c);
  space(14);

  bool before = false;  // a button sits before Quit on this line
  if (m->offer_toolchain_step) {
    if (button(T("Back"), ImVec2(100, 34))) {
      // Step 0 makes the modal draw the build-tools step next frame. Clearing the skip flag lets a
      // skipped update be offered again, and the messages are cleared because both steps print the
      // same buffers.
      m->setup_step = 0;
      m->toolchain_update_skipped = 0;
      m->job_status[0] = m->job_error[0] = '\0';
    }
    before = true;
  }
  bool auto_finished = false;
  // The finish row carries its own rebuild button only when the generate step is not on screen to
  // provide one.
  if (regen && !step3) {
    if (before) ImGui::SameLine();
    // Null means the rebuild can start; otherwise the string is the reason, used as the tooltip of
    // the disabled button.
    const char* blocker = launcher_model_setup_bios_regen_blocker(m);
    if (button(T("Generate & rebuild"), ImVec2(220, 34), blocker == nullptr)) {
      launcher_model_setup_start_bios_regen(m);
      out.started = m->job_busy != 0;
    }
    if (blocker && hovered_disabled()) tooltip(T(blocker));
    ImGui::SameLine();
    if (button(T("Use OpenBIOS"), ImVec2(130, 34))) launcher_model_request_bios_path(m, "");
    if (ImGui::IsItemHovered()) tooltip(T("Play now with the bundled OpenBIOS (no rebuild)."));
    before = true;
  } else if (m->setup_auto_finish) {
    // This mode has no finish button: setup completes in the first frame in which the model allows
    // it. A result of 3 holds that back.
    if (launcher_model_can_finish_setup(m) && m->result != 3) {
      launcher_model_finish_setup(m);
      out.closed = auto_finished = true;
    }
  } else {
    if (before) ImGui::SameLine();
    const bool can = launcher_model_can_finish_setup(m) != 0;
    const char* label = !confirm_only ? "Continue to launcher" : bios_step ? "Confirm BIOS and disc" : "Confirm disc";
    if (button(T(label), ImVec2(220, 34), can)) {
      launcher_model_finish_setup(m);
      out.closed = true;
    }
    if (!can && hovered_disabled()) {
      const std::string why = finish_blocker(m);
      if (!why.empty()) tooltip(why.c_str());
    }
    before = true;
  }
  // Without this test, Quit would be attached to whatever was drawn last, such as the error
  // message, when no button precedes it.
  if (before && !auto_finished) ImGui::SameLine();
  if (button(T("Quit"), ImVec2(100, 34))) m->result = 2;
  return out;
}

// Closes the popup of that name when it is open but is not to be shown.
void close_stale(const char* name) {
  if (!ImGui::IsPopupOpen(name)) return;
  // ImGui closes a popup only from within it, so the popup is begun once more just to be closed.
  // The name is looked up in the current id scope, so this has to run in the same scope in which
  // the popup was opened.
  if (ImGui::BeginPopupModal(name, nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
    ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
  }
}

bool starts_with(const char* s, const char* prefix) { return std::strncmp(s, prefix, std::strlen(prefix)) == 0; }

// Only an http or https address is handed to the system's URL handler.
bool web_address(const char* s) {
  if (!s) return false;
  std::string lower(s, std::min<size_t>(std::strlen(s), 8));
  for (char& ch : lower)
    if (ch >= 'A' && ch <= 'Z') ch = (char)(ch - 'A' + 'a');
  return (lower.rfind("http://", 0) == 0 && s[7]) || (lower.rfind("https://", 0) == 0 && s[8]);
}

}  // namespace

// One string shared by all callers, holding the text of the last tooltip shown. Nothing here
// empties it, so it keeps its value after the tooltip is gone.
std::string& setup_last_tooltip() {
  static std::string s;
  return s;
}

// Matches parts of the name without regard to ASCII case, and the first match wins. "Game Boy
// Advance" gives kSetupGba, while "Game Boy" alone, like a null name, gives kSetupOther.
SetupSystemKind setup_system_kind(const char* name) {
  std::string upper = name ? name : "";
  for (char& ch : upper)
    if (ch >= 'a' && ch <= 'z') ch = (char)(ch - 'a' + 'A');
  auto has = [&](const char* part) { return upper.find(part) != std::string::npos; };
  if (has("PLAYSTATION") || has("PSX") || has("PS1")) return kSetupPs1;
  if (has("GAME BOY ADVANCE") || has("GBA")) return kSetupGba;
  if (has("SUPER NINTENDO") || has("SNES")) return kSetupSnes;
  return kSetupOther;
}

SetupLinks setup_links() {
  // Copied into a string because later environment calls may overwrite the buffer getenv returns.
  // An unset variable becomes an empty address, which setup_url_link shows as a plain label.
  auto env = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v ? v : "");
  };
  return {env("OMBREL_TOOLCHAIN_REPO_URL"), env("OMBREL_TOOLCHAIN_RELEASES_URL"), env("RECOMP_DISC_DUMPER_URL")};
}

void setup_url_link(const char* label, const char* target) {
  if (!web_address(target)) {
    ImGui::TextUnformatted(label);
    return;
  }
  if (ImGui::TextLink(label)) {
    ImGuiPlatformIO& pio = ImGui::GetPlatformIO();
    // The handler is optional in ImGui; without one, a click does nothing.
    if (pio.Platform_OpenInShellFn) pio.Platform_OpenInShellFn(ImGui::GetCurrentContext(), target);
  }
  if (ImGui::IsItemHovered()) tooltip(target);
}

// Shortens a message so that it fits both the wrapped height and the buffer, ending it with an
// ellipsis if anything was cut. A null message counts as empty.
void setup_fit_message(const char* message, float width, float max_height, char* out, size_t capacity) {
  if (!out || capacity == 0) return;
  const char* s = message ? message : "";
  const size_t len = std::strlen(s);
  auto height = [&](const char* text) { return ImGui::CalcTextSize(text, nullptr, false, width).y; };
  // The strict comparison leaves a byte for the terminator, which the copy below includes.
  if (len < capacity && height(s) <= max_height) {
    std::memcpy(out, s, len + 1);
    return;
  }
  const size_t ell = std::strlen(kEllipsis);
  // The ellipsis takes 3 bytes and the terminator 1, so a buffer of 3 or less gets an empty
  // string. This also keeps the subtraction for hi from wrapping around.
  if (capacity <= ell) {
    out[0] = '\0';
    return;
  }
  // A prefix never ends inside a UTF-8 sequence: continuation bytes are
  // stepped back over.
  auto boundary = [&](size_t n) {
    while (n > 0 && ((unsigned char)s[n] & 0xC0) == 0x80) n--;
    return n;
  };
  std::string scratch;
  auto fits = [&](size_t n) {
    scratch.assign(s, n).append(kEllipsis);
    return height(scratch.c_str()) <= max_height;
  };
  // Binary search for the longest prefix that fits, relying on the height not shrinking as text is
  // added. With a capacity of 260, hi is at most 256, and 256 + 3 + 1 fills the buffer exactly.
  size_t lo = 0, hi = len < capacity - ell - 1 ? len : capacity - ell - 1, best = 0;
  while (lo <= hi) {
    const size_t mid = lo + (hi - lo) / 2;
    const size_t n = boundary(mid);
    if (fits(n)) {
      // Several values of mid can step back to the same n. If a two-byte character starts at
      // offset 4, a mid of 5 gives n = 4. The bounds move by mid, so the search still advances.
      if (n > best) best = n;
      lo = mid + 1;
    } else {
      // mid is unsigned, so subtracting 1 from 0 would give a huge upper bound.
      if (mid == 0) break;
      hi = mid - 1;
    }
  }
  // If no prefix fits, best is still 0 and the ellipsis stands alone.
  std::memcpy(out, s, best);
  std::memcpy(out + best, kEllipsis, ell + 1);
}

// Lists the discs of a multi-disc game, each with its own browse button, plus a button that
// searches for the remaining ones. Text goes into the shared line buffer, and each use is drawn
// before the next overwrites it.
void draw_setup_disc_frame(LauncherModel* m, const LauncherTheme* t) {
  const Colors c = colors(t);
  const int total = (int)launcher_model_disc_count(m);
  const int ready = launcher_model_discs_ready_count(m);
  char line[640];
  std::snprintf(line, sizeof line, T("%d of %d located"), ready, total);
  text_in(ready < total ? c.warn : c.ok, line);
  ImGui::SameLine();
  text_in(c.dim, T("- all discs are required."));
  ImGui::SameLine();
  text_in(c.dim, "(?)");
  if (ImGui::IsItemHovered()) {
    const char* advice =
        T("Each disc needs a .cue + .bin dump or an official re-release image (.car); a single-track .bin or .iso "
          "cannot become multitrack. Redump-style dumps, which a disc-dumping tool can make from your own discs, "
          "are what this game expects. Always point Generate at the .cue when one exists.");
    // This tooltip is built by hand to wrap at 32 font sizes, so it must record its text itself
    // instead of going through tooltip.
    setup_last_tooltip() = advice;
    ImGui::BeginTooltip();
    ImGui::PushTextWrapPos(32.0f * ImGui::GetFontSize());
    ImGui::TextUnformatted(advice);
    ImGui::PopTextWrapPos();
    ImGui::EndTooltip();
  }

  const ImGuiStyle& style = ImGui::GetStyle();
  // The frame has no scrollbar, so its height must hold all rows. Four discs at 30 px a row with 8
  // px padding need 4 * 30 + 16 = 136 px.
  const float h = (float)total * ImGui::GetFrameHeightWithSpacing() + 2.0f * style.WindowPadding.y;
  ImGui::BeginChild("##setup_discs", ImVec2(0, h), ImGuiChildFlags_Borders, ImGuiWindowFlags_NoScrollbar);
  for (int i = 0; i < total; i++) {
    // Gives each row its own id scope; otherwise the equally named Browse buttons would clash.
    ImGui::PushID(i);
    const float row_x = ImGui::GetCursorPosX();
    ImGui::AlignTextToFramePadding();
    text_in(c.text, launcher_model_disc_label(m, i));
    ImGui::SameLine(row_x + 72.0f);
    if (launcher_model_disc_ready(m, i)) {
      const char* path = launcher_model_disc_path(m, i);
      char shown[320];
      // Room for the Browse button at the right edge.
      const float room = std::max(100.0f, 88.0f + ImGui::GetStyle().ItemSpacing.x);
      elide_left(path, ImGui::GetContentRegionAvail().x - room, shown, sizeof shown);
      text_in(c.text, shown);
      if (ImGui::IsItemHovered()) tooltip(path);
    } else {
      const char* suggested = launcher_model_disc_suggested_name(m, i);
      if (suggested && suggested[0]) {
        text_in(c.dim, suggested);
        if (ImGui::IsItemHovered()) {
          std::snprintf(line, sizeof line, T("Look for a file named:\n%s"), suggested);
          tooltip(line);
        }
      } else {
        text_in(c.dim, T("(not selected)"));
      }
    }
    same_line_right(88.0f);
    if (button(T("Browse"), ImVec2(88, 0))) {
      static const char* const kDisc[] = {"*.cue", "*.bin", "*.img", "*.iso", "*.car"};
      // The picker request names only the kind of pick, so the slot the file is meant for is left
      // here first.
      disc_slot_target() = i;
      char title[96];
      std::snprintf(title, sizeof title, T("Select %s (.cue/.bin/.car)"), launcher_model_disc_label(m, i));
      request_file_picker(m, kPickDiscOfSet, title, kDisc, 5, T("Disc image (.cue .bin .img .iso .car)"), true);
    }
    ImGui::PopID();
  }
  ImGui::EndChild();

  // The search starts from a disc already located, so it needs at least one, and it has nothing to
  // do once all are found.
  const bool can = ready > 0 && ready < total;
  if (button(T("Find other discs"), ImVec2(150, 28), can)) {
    // The outcome goes into job_status, which media_step prints further down in the same frame.
    // Zero or less counts as nothing found.
    const int found = launcher_model_autofill_sibling_discs(m);
    if (found > 0)
      std::snprintf(m->job_status, sizeof m->job_status, T("Located %d more disc image(s)."), found);
    else
      std::snprintf(m->job_status, sizeof m->job_status, "%s",
                    T("No sibling disc images found next to the one you picked -- browse for them."));
  }
  // The hint covers only the case with no disc yet; when all are located, the button is disabled
  // without a tooltip.
  if (ready == 0 && hovered_disabled()) tooltip(T("Pick one disc first, then this looks for the rest."));
}

void draw_setup_progress_modal(LauncherModel* m, const LauncherTheme* t) {
  const Colors c = colors(t);
  // Opened just once, because this function runs each frame while the job lasts.
  if (!ImGui::IsPopupOpen(kProgressName)) ImGui::OpenPopup(kProgressName);
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  // Centred again in each frame, since the auto-sized height changes when an error line appears.
  // The constraints below fix the width at 480 and leave the height free.
  ImGui::SetNextWindowPos(vp->GetCenter(), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
  ImGui::SetNextWindowSizeConstraints(ImVec2(480, 0), ImVec2(480, FLT_MAX));
  const ImGuiWindowFlags flags = ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoResize |
                                 ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoCollapse;
  if (ImGui::BeginPopupModal(kProgressName, nullptr, flags)) {
    const char* title = m->job_title[0]               ? m->job_title
                        : !text_empty(m->generate_label) ? m->generate_label
                                                         : T("Setup");
    wrapped_in(c.accent, title);
    char line[512];
    std::snprintf(line, sizeof line, T("Please wait \xE2\x80\x94 %s is working. Do not close this window."),
                  game_title(m));
    wrapped_in(c.dim, line);
    space(14);

    const char* message = m->job_status[0] ? m->job_status : T("Working\xE2\x80\xA6");
    // The colour is chosen from the wording of the message, with case taken into account:
    // "WARNING" counts only at the start, the other two phrases anywhere.
    const bool warning = starts_with(message, "WARNING") || std::strstr(message, "Do not close") ||
                         std::strstr(message, "DO NOT");
    const float width = ImGui::GetContentRegionAvail().x;
    // Room for two lines plus a pixel of slack, so two lines of 17 px fit in 35. The cursor is
    // then moved to the end of this area, so the bar below does not jump between one-line and
    // two-line messages.
    const float area = 2.0f * ImGui::GetTextLineHeight() + 1.0f;
    char shown[260];
    setup_fit_message(message, width, area, shown, sizeof shown);
    const float y0 = ImGui::GetCursorPosY();
    wrapped_in(warning ? c.warn : c.accent, shown);
    ImGui::SetCursorPosY(y0 + area);

    space(8);
    const float reported = m->job_progress;
    const float fraction = reported >= 0.0f ? reported : m->job_spinner;  // NaN and negatives: the filler
    // A width of -FLT_MIN stretches the bar to the right edge, and the empty overlay suppresses
    // the percentage ImGui would otherwise print.
    ImGui::ProgressBar(fraction, ImVec2(-FLT_MIN, 14), "");
    if (m->job_error[0]) {
      space(8);
      wrapped_in(c.warn, m->job_error);
    }
    ImGui::EndPopup();
  }
}

void draw_setup_wizard_modal(LauncherModel* m, const LauncherTheme* t) {
  if (!ImGui::IsPopupOpen(kWizardName)) ImGui::OpenPopup(kWizardName);
  const RomPickerState& picker = rom_picker();
  // An inline file picker replaces the step's contents inside this same modal and gets a wider
  // window. The step returns once the picker is no longer open.
  const bool picking = picker.open && picker.inline_in_wizard;
  const float width = picking ? 720.0f : 640.0f;
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(vp->GetCenter(), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
  // The height follows the contents up to 92 percent of the work area, for example 920 px of 1000.
  ImGui::SetNextWindowSizeConstraints(ImVec2(width, 0), ImVec2(width, 0.92f * vp->WorkSize.y));
  bool started = false;
  if (ImGui::BeginPopupModal(kWizardName, nullptr, ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoMove)) {
    const SetupLinks links = setup_links();
    bool closed = false;
    if (picking) {
      draw_builtin_rom_picker_contents(m, t, false);
    } else if (m->offer_toolchain_step && m->setup_step == 0) {
      started = toolchain_step(m, t, links);
    } else {
      const MediaOutcome o = media_step(m, t, links);
      started = o.started;
      closed = o.closed;
    }
    // This must stay ahead of EndPopup, because ImGui closes the popup that is being drawn.
    if (started || closed || m->result == 2) ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
  }
  // Opened outside the wizard's begin and end, so that it does not become a child of the closing
  // popup and its name falls in the id scope where draw_setup_wizard looks for it.
  if (started) draw_setup_progress_modal(m, t);
}

// The page router's hand-over, after the footer.
void draw_setup_wizard(LauncherModel* m, const LauncherTheme* t) {
  // A running job keeps the progress modal up even when setup is no longer active. Otherwise both
  // popups are closed, since ImGui remembers an open popup until told to close it.
  if (!m || !m->codegen_present || !(m->setup_active || m->job_busy)) {
    close_stale(kWizardName);
    close_stale(kProgressName);
    return;
  }
  // Polling comes before job_busy and setup_active are tested below, so a job found finished here
  // makes room for the wizard in the same frame.
  launcher_model_poll_prepare_disc(m);
  if (m->job_busy) {
    close_stale(kWizardName);
    draw_setup_progress_modal(m, t);
    return;
  }
  close_stale(kProgressName);
  // Tested again because the guard above also lets a running job through on its own; if that job
  // has just ended without setup being active, nothing is shown.
  if (m->setup_active)
    draw_setup_wizard_modal(m, t);
  else
    close_stale(kWizardName);
}

}  // namespace vor_launcher
