// Disc resolution and validation: the order the image comes from (--disc, the
// configured path, disc.cfg, the picker), the path normalisation, the serial
// and netplay policy of an image, and the checks with the messages the
// player sees. Runs once after the BIOS, before the first session.
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "host/host_handover.h"
#include "host/host_internal.h"
#include "platform/platform.h"

namespace fs = std::filesystem;

namespace vor_host {

namespace {

// The cast to unsigned char matters: toupper is undefined for negative values, which a plain char
// can hold for bytes above 127.
std::string upper(std::string s) {
  for (char& c : s) c = (char)std::toupper((unsigned char)c);
  return s;
}

// Asks until an image passes or the player cancels; an empty string means cancelled. The result is
// already normalised and validated, so resolve_disc_at_startup takes it without another check.
std::string disc_picker() {
  HostState& h = host_state();
  const std::string& game = h.picker_game_name;
  // Headless runs skip only this explanation; the picking loop below is entered either way.
  if (!h.headless) {
    std::string text = "Step 2 of 2 — game disc image\n\nIn the next window, select your " + game;
    if (!h.game_id.empty()) text += " (" + h.game_id + ")";
    text +=
        " disc image ripped from your own disc.\n\nAccepted formats: .cue (preferred, with its .bin next to it), "
        ".bin, .img, .iso, .car and .chd.\n\n(This is NOT the BIOS — the BIOS was already chosen.)";
    handover_show_message_box((game + " — game disc image needed").c_str(), text.c_str(), false);
  }
  const std::string title =
      game + " — Step 2 of 2: select " + game + " disc image (.cue / .bin / .img / .iso / .car / .chd)";
  for (;;) {
    std::string picked;
    if (!pick_runtime_file(title, "--disc", picked)) return {};
    picked = normalize_disc_path_for_launch(picked);
    // A refused image has already shown its error box, so the loop just opens the picker again. A
    // wrong serial alone does not refuse, see validate_disc_for_launch.
    if (validate_disc_for_launch(picked, h.game_id)) {
      // Written only after validation, so that the next launch can find this image through
      // disc.cfg and skip the picker.
      write_cached_path(h.argv0.c_str(), "disc.cfg", picked);
      return picked;
    }
  }
}

}  // namespace

// A .cue stays a .cue: the drive needs its track table, and the cue names its
// own data files.
std::string normalize_disc_path_for_launch(const std::string& path) { return absolute_or_same(path); }

// Three outcomes: with no serial table the default applies, a listed disc gets its own serial, and
// a disc missing from a filled table gets an empty string, which validate_disc_image takes as
// "accept any serial".
std::string expected_serial_for_disc(const std::string& disc_path, const std::string& default_serial) {
  const HostState& h = host_state();
  if (h.disc_serials.empty()) return default_serial;
  auto it = h.disc_serials.find(upper_stem(disc_path));
  return it == h.disc_serials.end() ? std::string() : it->second;
}

// Starts from a copy of the general expectation and replaces only the TOC fingerprint when the
// disc has its own entry; an unlisted disc keeps the general one.
TarvelV4::NetplayDiscExpect netplay_expect_for_disc(const std::string& disc_path) {
  const HostState& h = host_state();
  TarvelV4::NetplayDiscExpect expect = h.netplay_disc_expect;
  if (!h.disc_netplay_fps.empty()) {
    auto it = h.disc_netplay_fps.find(upper_stem(disc_path));
    if (it != h.disc_netplay_fps.end()) expect.toc_fingerprint = it->second;
  }
  return expect;
}

// Only gathers the verdict and a message; the boxes are shown by validate_disc_for_launch, so this
// can be called without disturbing the player.
DiscCheck validate_disc_image(const std::string& disc_path, const std::string& game_serial) {
  const std::string expected = expected_serial_for_disc(disc_path, game_serial);
  const TarvelV4::DiscIdentity id = TarvelV4::identify_disc(disc_path, expected, 0, false, false, nullptr);
  DiscCheck r;
  r.mounted = id.ok;
  r.header_found = id.iso9660;
  r.serial_accepted = expected.empty() || id.serial_match;
  r.message = id.error;
  // Fills in a text only when identification left none, so a more specific error from
  // identify_disc is kept.
  if (r.mounted && r.header_found && !r.serial_accepted && r.message.empty())
    r.message = "The disc header is readable, but it does not contain the expected game ID " + upper(expected) +
                " in the early disc metadata.";
  return r;
}

// Only an image that cannot be mounted is refused. A missing header or a foreign serial gives a
// warning and still returns true, so true does not mean the right game.
bool validate_disc_for_launch(const std::string& disc_path, const std::string& game_serial) {
  const DiscCheck r = validate_disc_image(disc_path, game_serial);
  if (!r.mounted) {
    host_message_box("Disc Image Not Found", r.message + "\n\nSelected path:\n" + disc_path, true);
    return false;
  }
  if (!r.header_found || !r.serial_accepted)
    host_message_box("Disc Image Warning",
                     r.message + "\n\nThis may be the wrong game or a corrupt image. The runtime will try to run it anyway.",
                     true);
  return true;
}

namespace {

// The configured disc as the launch takes it: a relative path found beside
// the executable or above it, then normalised.
std::string configured_disc_for_launch() {
  const HostState& h = host_state();
  std::string p = h.configured_disc;
  if (!plat_path_is_absolute(p.c_str())) {
    // When the search finds nothing, the path stays as configured and is normalised anyway; the
    // existence test in resolve_disc_at_startup then rejects it.
    const std::string found = resolve_existing_runtime_path(p, h.argv0.c_str());
    if (!found.empty()) p = found;
  }
  return normalize_disc_path_for_launch(p);
}

}  // namespace

// Answers which disc a launch would name without validating, prompting or changing host state. An
// empty result means neither the startup values nor the configuration name one.
std::string disc_path_for_mod_commit(const StartupValues& v) {
  if (v.disc_path.has_value() && !v.disc_path->empty()) return normalize_disc_path_for_launch(*v.disc_path);
  return host_state().configured_disc.empty() ? std::string() : configured_disc_for_launch();
}

// Returns false only when a game is configured but no disc was chosen, which ends the launch.
// Sources are tried strictly in order and the first accepted one wins.
bool resolve_disc_at_startup(const StartupValues& v) {
  HostState& h = host_state();
  std::string chosen;
  // A value that is present but empty differs from an absent one: it blocks the no-disc shortcut
  // below and goes on to the configured path, the cache and the picker.
  const bool disc_given = v.disc_path.has_value();
  if (!h.has_game_config && !disc_given && h.configured_disc.empty()) {
    h.chosen_disc.clear();  // no disc: the BIOS boots with an empty drive
    return true;
  }
  if (disc_given && !v.disc_path->empty()) {
    const std::string p = normalize_disc_path_for_launch(*v.disc_path);
    // An explicit path that fails leaves chosen empty on purpose of the flow here: neither the
    // configured disc, the cache nor the picker is tried in its place.
    if (validate_disc_for_launch(p, h.game_id)) chosen = p;
  } else {
    bool done = false;
    if (!h.configured_disc.empty()) {
      const std::string p = configured_disc_for_launch();
      // Existence is tested before validation so that a moved or deleted image passes quietly to
      // the next source instead of raising an error box.
      if (path_exists_any(p) && validate_disc_for_launch(p, h.game_id)) {
        chosen = p;
        done = true;
      }
    }
    if (!done) {
      std::string p = read_cached_path(h.argv0.c_str(), "disc.cfg");
      if (!p.empty()) {
        p = normalize_disc_path_for_launch(p);
        if (path_exists_any(p) && validate_disc_for_launch(p, h.game_id)) {
          chosen = p;
          done = true;
        }
      }
    }
    if (!done) chosen = disc_picker();
  }
  h.chosen_disc = chosen;
  // The configured disc follows the choice, so later calls of disc_path_for_mod_commit without an
  // explicit path name the disc in use. An empty choice clears both.
  h.configured_disc = chosen;
  if (h.has_game_config && chosen.empty()) {
    std::fprintf(stderr, "tarvel: no disc image selected; exiting.\n");
    return false;
  }
  return true;
}

}  // namespace vor_host
