// The Lobby page's Lobby Mods dialog: the host picks the mod features the
// lobby runs (through the launcher's mod provider, re-announced to the
// lobby after each change); a guest sees the lobby's mod plan, what this
// machine lacks, and fetches missing mods from the host through the netplay
// table. Nothing is kept between frames but the open flag and the mods
// status line.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "imgui.h"
#include "launcher/launcher_lobby.h"
#include "launcher/launcher_mods.h"
#include "launcher/launcher_netplay.h"
#include "launcher/launcher_view_helpers.h"

namespace vor_launcher {

namespace {

// Packs a theme colour for the draw list. alpha scales the colour's own opacity instead of
// replacing it: with c[3] at 1.0 an alpha of 0.45 gives 0.45, with c[3] at 0.5 it gives 0.225.
ImU32 u32(const float (&c)[4], float alpha = 1.0f) {
  return ImGui::ColorConvertFloat4ToU32(ImVec4(c[0], c[1], c[2], c[3] * alpha));
}

constexpr float kWrap = 520.0f;

// ImGui takes the wrap position as a window-local x, so the width is added to the cursor; indented
// text keeps the same line length. The text goes through "%s" because it may hold percent signs,
// as host or mod text can.
void wrapped(const ImVec4& colour, const char* text, float width = kWrap) {
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width);
  ImGui::TextColored(colour, "%s", text);
  ImGui::PopTextWrapPos();
}

// Forces a terminator into the last byte of each text array of a plan item. The callback fills the
// record, and the rows read these arrays with %s, strchr and strlen, so this has to run before the
// first read.
void seal(RecompLauncherCNetplayModPlanItem& item) {
  item.id[sizeof item.id - 1] = '\0';
  item.version[sizeof item.version - 1] = '\0';
  item.name[sizeof item.name - 1] = '\0';
  item.note[sizeof item.note - 1] = '\0';
  item.host_runs[sizeof item.host_runs - 1] = '\0';
}

// ---- Host side ---------------------------------------------------------------------------------------

void draw_host_side(LauncherModel* m, const LauncherTheme* t) {
  // draw_lobby_mods has checked that the provider exists; its single callbacks may still be null
  // and are tested where they are used.
  const RecompLauncherCModProvider* p = m->mods;
  const ImVec4 dim = v4(t->text_muted);
  wrapped(dim, T("Everyone in this lobby runs the mods you pick here."));
  ImGui::BeginChild("##lobby_mod_list", ImVec2(520, 300), ImGuiChildFlags_Borders);
  const int count = p->feature_count && p->feature_get ? p->feature_count(p->user) : 0;
  int listed = 0;
  for (int i = 0; i < count; i++) {
    RecompLauncherCModFeature f;
    std::memset(&f, 0, sizeof f);
    // Skipping happens before the PushID calls, so the ID stack stays balanced for a feature the
    // provider does not deliver.
    if (!p->feature_get(p->user, i, &f)) continue;
    mod_seal(f);
    // A hidden feature stays listed while it is enabled, which leaves the host a checkbox to turn
    // it off with.
    if (f.hidden && !f.enabled) continue;
    listed++;
    // Each row uses the same "##en" label, so the pair of package and feature id is what tells the
    // checkboxes apart, even when two packages share a feature id.
    ImGui::PushID(f.package_id);
    ImGui::PushID(f.feature_id);
    bool on = f.enabled != 0;
    // on is a copy. The row is read from the provider again next frame, so a refused change shows
    // up as the box going back to its old state.
    if (ImGui::Checkbox("##en", &on)) lobby_mods_set_feature(m, f.package_id, f.feature_id, on);
    if (f.has_diagnostic) {
      ImGui::SameLine();
      ImGui::TextColored(v4(t->warning), "!");
      if (f.status[0] && ImGui::IsItemHovered()) ImGui::SetTooltip("%s", f.status);
    }
    ImGui::SameLine();
    ImGui::TextUnformatted(f.name);
    if (f.package_version[0] || f.package_name[0]) {
      ImGui::SameLine();
      // A package without a name is shown by its id, but then only because it has a version; with
      // neither, the brackets are left out.
      const char* package = f.package_name[0] ? f.package_name : f.package_id;
      if (f.package_version[0])
        ImGui::TextColored(dim, "(%s %s)", package, f.package_version);
      else
        ImGui::TextColored(dim, "(%s)", package);
    }
    // Options appear for enabled features only. f was read before the checkbox was handled, so a
    // feature switched on now shows its options from the next frame.
    if (f.enabled && f.option_count > 0 && p->feature_option_get) {
      ImGui::Indent(24.0f);
      for (int k = 0; k < f.option_count; k++) {
        RecompLauncherCModOption o;
        std::memset(&o, 0, sizeof o);
        if (!p->feature_option_get(p->user, f.package_id, f.feature_id, k, &o)) continue;
        mod_seal(o);
        draw_mod_feature_option(m, f, o);
      }
      ImGui::Unindent(24.0f);
    }
    ImGui::Separator();
    ImGui::PopID();
    ImGui::PopID();
  }
  // With features installed but none listed, every one delivered was hidden and disabled, hence
  // the second text.
  if (listed == 0) ImGui::TextColored(dim, "%s", count < 1 ? T("No mod features installed.") : T("No mods enabled — vanilla match."));
  // ImGui wants EndChild after each BeginChild, whatever BeginChild returned.
  ImGui::EndChild();
}

// ---- Guest side ----------------------------------------------------------------------------------------

// The download arrow of a row, in a square of size s at the cursor.
void draw_arrow(const LauncherTheme* t, ImVec2 a, float s, bool usable, bool hovered) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  // All parts are placed from the centre as fractions of s. For s = 20 the shaft runs from 6 above
  // to 2.1 below the centre, the head ends 3.72 below, and the tray floor lies 4.8 below and
  // reaches 6.48 to each side.
  const ImVec2 c(a.x + s * 0.5f, a.y + s * 0.5f);
  const ImU32 col = usable ? (hovered ? u32(t->accent) : u32(t->text)) : u32(t->text_muted, 0.45f);
  if (usable && hovered) {
    // The hover background reuses the arrow's colour at 0.14 opacity, so the packed colour is
    // unpacked to swap its alpha.
    const ImVec4 f = ImGui::ColorConvertU32ToFloat4(col);
    dl->AddRectFilled(a, ImVec2(a.x + s, a.y + s), ImGui::ColorConvertFloat4ToU32(ImVec4(f.x, f.y, f.z, 0.14f)),
                      0.2f * s);
  }
  // The line width follows the size but does not drop below one pixel: 1.8 for s = 20, 1.0 for s =
  // 10.
  const float th = std::max(1.0f, 0.09f * s);
  dl->AddLine(ImVec2(c.x, c.y - 0.3f * s), ImVec2(c.x, c.y + 0.105f * s), col, th);
  dl->AddTriangleFilled(ImVec2(c.x - 0.24f * s, c.y + 0.015f * s), ImVec2(c.x + 0.24f * s, c.y + 0.015f * s),
                        ImVec2(c.x, c.y + 0.186f * s), col);
  const float floor_y = c.y + 0.24f * s, half = 0.324f * s, side_top = c.y + 0.126f * s;
  dl->AddLine(ImVec2(c.x - half, floor_y), ImVec2(c.x + half, floor_y), col, th);
  dl->AddLine(ImVec2(c.x - half, floor_y), ImVec2(c.x - half, side_top), col, th);
  dl->AddLine(ImVec2(c.x + half, floor_y), ImVec2(c.x + half, side_top), col, th);
}

// Draws one plan entry: state, name, detail, then a square at the right edge that is a progress
// meter, a download button or a greyed arrow. index is the entry's place in the plan and goes back
// to the netplay table unchanged.
void draw_plan_row(LauncherModel* m, const LauncherTheme* t, int index, const RecompLauncherCNetplayModPlanItem& item,
                   bool can_download) {
  const RecompLauncherCNetplayCallbacks* np = m->netplay;
  const ImVec4 dim = v4(t->text_muted);
  // 0 to 99 means a running download and -2 a failed one; -1 stands in when the table has no
  // progress callback.
  const int progress = np->mod_item_progress ? np->mod_item_progress(np->user, index) : -1;
  ImGui::PushID(index);
  if (item.installed)
    ImGui::TextColored(v4(t->success), "%s", T("OK"));
  else
    ImGui::TextColored(v4(t->warning), "%s", "--");
  ImGui::SameLine();
  ImGui::TextUnformatted(item.name);
  const char* detail = lobby_mod_detail(item, progress);
  ImGui::SameLine();
  ImGui::TextColored(dim, "%s%s%s%s", item.version, detail[0] ? "  — " : "", detail, item.builtin ? T("  [built-in]") : "");
  const float s = ImGui::GetTextLineHeight() + 4.0f;
  ImGui::SameLine();
  // Pushes the square to the right edge. If the texts left less than s, the cursor stays put
  // rather than moving back over them.
  const float room = ImGui::GetContentRegionAvail().x - s;
  if (room > 0.0f) ImGui::SetCursorPosX(ImGui::GetCursorPosX() + room);
  if (progress >= 0 && progress <= 99) {
    // The empty overlay string suppresses the percentage ImGui would otherwise print; the tooltip
    // gives the number.
    ImGui::ProgressBar((float)progress / 100.0f, ImVec2(s, s), "");
    if (ImGui::IsItemHovered()) ImGui::SetTooltip(T("Downloading… %d%%"), progress);
  } else if (can_download) {
    // The invisible button supplies the hit area and its rectangle; the arrow is then painted over
    // it, so it needs no ID of its own.
    const bool clicked = ImGui::InvisibleButton("##get", ImVec2(s, s));
    const bool hovered = ImGui::IsItemHovered();
    draw_arrow(t, ImGui::GetItemRectMin(), s, true, hovered);
    if (hovered) {
      if (item.installed)
        ImGui::SetTooltip(T("Get %s %s from the host again (replaces your copy — use this if the mod is not working)"),
                          item.name, item.version);
      else
        ImGui::SetTooltip(T("Download %s %s from the host"), item.name, item.version);
    }
    if (clicked) lobby_mods_download(m, index, item.name);
  } else {
    // A Dummy takes the same space but cannot be clicked, yet it still reports hovering for the
    // tooltip.
    ImGui::Dummy(ImVec2(s, s));
    draw_arrow(t, ImGui::GetItemRectMin(), s, false, false);
    if (ImGui::IsItemHovered())
      ImGui::SetTooltip(T("%s %s cannot be downloaded from the host in this build"), item.name, item.version);
  }
  if (item.host_runs[0]) {
    ImGui::Indent();
    const char* line = item.host_runs;
    // host_runs holds one entry per line. "a\nb" gives two rows; "a\n" gives one, because line
    // then points at the terminator and the loop ends.
    while (*line) {
      const char* end = std::strchr(line, '\n');
      // The %.*s precision must be an int, hence the casts. It prints the part up to the newline
      // without copying or changing item.
      const int n = end ? (int)(end - line) : (int)std::strlen(line);
      ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 460.0f);
      ImGui::TextColored(dim, T("host runs: %.*s"), n, line);
      ImGui::PopTextWrapPos();
      if (!end) break;
      line = end + 1;
    }
    ImGui::Unindent();
  }
  ImGui::Separator();
  ImGui::PopID();
}

// Reads the plan afresh each frame, draws its rows, then tells the guest whether the match can
// start and which downloads are possible.
void draw_guest_side(LauncherModel* m, const LauncherTheme* t) {
  const RecompLauncherCNetplayCallbacks* np = m->netplay;
  const ImVec4 dim = v4(t->text_muted), warn = v4(t->warning);
  wrapped(dim, T("The host picks this lobby's mods. You will run this set when the match starts."));
  const int plan = np->mod_plan_count ? np->mod_plan_count(np->user) : 0;
  const int missing = np->missing_mod_count ? np->missing_mod_count(np->user) : 0;
  const int overall = np->mod_download_progress ? np->mod_download_progress(np->user) : -1;
  // A table without this callback counts as able to download.
  const bool can_download = !np->can_download_mods || np->can_download_mods(np->user) != 0;
  bool wrong_image = false;
  ImGui::BeginChild("##lobby_plan_list", ImVec2(520, 260), ImGuiChildFlags_Borders);
  if (plan < 1) ImGui::TextColored(dim, "%s", T("The host has not enabled any mods — vanilla match."));
  // i is handed on even when earlier entries were skipped, so a row's download request names the
  // right plan entry.
  for (int i = 0; i < plan && np->mod_plan_get; i++) {
    RecompLauncherCNetplayModPlanItem item;
    std::memset(&item, 0, sizeof item);
    if (!np->mod_plan_get(np->user, i, &item)) continue;
    seal(item);
    // One missing item whose note contains "image" is enough to show the disc warning below the
    // list.
    if (!item.installed && std::strstr(item.note, "image")) wrong_image = true;
    draw_plan_row(m, t, i, item, can_download);
  }
  ImGui::EndChild();
  if (missing < 1) {
    // With an empty plan nothing is said here, as the list already announces a vanilla match.
    if (plan >= 1) ImGui::TextColored(v4(t->success), "%s", T("You have every mod this lobby needs."));
  } else {
    char line[192];
    std::snprintf(line, sizeof line, T("%d mod(s) unavailable. The match cannot start until they are."), missing);
    wrapped(warn, line);
    if (wrong_image)
      wrapped(warn, T("One or more mods target a different dump of this game than yours. Downloading will not help — "
                      "the host and you need the same disc image."));
    if (!can_download) {
      wrapped(dim, T("This build cannot download mods from the host yet. Install them yourself to play. You can stay "
                     "in the lobby — the match simply will not start until every player has them."));
    } else {
      char text[400];
      std::snprintf(text, sizeof text,
                    T("Download All fetches the %d missing mod(s) one after another; the arrow beside a row fetches "
                      "just that one. Downloading runs the host's code on your machine — only accept mods from a host "
                      "you trust."),
                    missing);
      wrapped(dim, text);
      // While a batch runs, Cancel takes the place of the download button, so this dialog cannot
      // start a second batch on top.
      if (overall >= 0 && overall <= 99) {
        ImGui::ProgressBar((float)overall / 100.0f, ImVec2(320, 0));
        ImGui::SameLine();
        if (ImGui::Button(T("Cancel"), ImVec2(100, 0)) && np->cancel_mod_downloads) np->cancel_mod_downloads(np->user);
      } else if (ImGui::Button(missing == 1 ? T("Download") : T("Download All"), ImVec2(200, 0))) {
        lobby_mods_download_all(m);
      }
    }
  }
  if (np->mod_transfer_error) {
    // The callback is told 256 while the array has 257 bytes; the last one is reserved for the
    // terminator set below.
    char err[257] = {};
    np->mod_transfer_error(np->user, err, 256);
    err[256] = '\0';
    if (err[0]) {
      char line[300];
      std::snprintf(line, sizeof line, T("Transfer failed: %s"), err);
      wrapped(warn, line);
    }
  }
}

}  // namespace

// Asks the provider first and announces to the lobby only after it accepts (non-zero), so guests
// are not told of a refused change. A missing feature_enable is handled like a refusal.
void lobby_mods_set_feature(LauncherModel* m, const char* package_id, const char* feature_id, bool enabled) {
  const RecompLauncherCModProvider* p = m->mods;
  if (!p) return;
  if (p->feature_enable && p->feature_enable(p->user, package_id, feature_id, enabled ? 1 : 0)) {
    const RecompLauncherCNetplayCallbacks* np = m->netplay;
    if (np && np->announce_lobby_mods) np->announce_lobby_mods(np->user);
  } else {
    mod_note_error(m);
  }
}

// Starts the download of one plan entry and leaves the outcome in mods_status, which
// draw_lobby_mods prints. 0 clears the line, -2 means a download is already running, and any other
// code, including the -1 used without a callback, reports failure.
void lobby_mods_download(LauncherModel* m, int index, const char* name) {
  const RecompLauncherCNetplayCallbacks* np = m->netplay;
  const int rc = np && np->download_mod ? np->download_mod(np->user, index) : -1;
  if (rc == 0)
    m->mods_status[0] = '\0';
  else if (rc == -2)
    std::snprintf(m->mods_status, sizeof m->mods_status, T("Already downloading — let it finish, then get %s."), name);
  else
    std::snprintf(m->mods_status, sizeof m->mods_status, T("Could not start the download for %s."), name);
}

// Batch counterpart of lobby_mods_download: anything but 0 gives one general message, since no
// single mod can be named.
void lobby_mods_download_all(LauncherModel* m) {
  const RecompLauncherCNetplayCallbacks* np = m->netplay;
  const int rc = np && np->download_missing_mods ? np->download_missing_mods(np->user) : -1;
  if (rc == 0)
    m->mods_status[0] = '\0';
  else
    std::snprintf(m->mods_status, sizeof m->mods_status, "%s",
                  T("The download did not start. Leave and re-join to be offered these mods, or install them "
                    "yourself."));
}

// The first match wins: a failed download hides the note, and the note hides "not installed". The
// result is not null here but may point into item.note, so item must outlive its use.
const char* lobby_mod_detail(const RecompLauncherCNetplayModPlanItem& item, int progress) {
  if (progress == -2) return T("download failed");
  if (item.note[0]) return item.note;
  if (!item.installed) return T("not installed");
  return "";
}

// Called while the page is drawn. It needs the mod provider as well as live netplay, for a guest
// too.
void draw_lobby_mods(LauncherModel* m, const LauncherTheme* t) {
  if (!m->mods || !np_live(m)) return;
  // On false no popup is open, so EndPopup must not be reached.
  if (!lobby_begin_modal("Lobby Mods", &m->lobby_mods_open, 0.0f)) return;
  const RecompLauncherCNetplayCallbacks* np = m->netplay;
  // Without an is_host callback the player gets the guest view, which changes no mod selection.
  if (np->is_host && np->is_host(np->user))
    draw_host_side(m, t);
  else
    draw_guest_side(m, t);
  if (m->mods_status[0]) wrapped(v4(t->warning), m->mods_status);
  if (ImGui::Button(T("Close"), ImVec2(120, 0))) {
    // The flag and ImGui's own popup state are separate, so both are closed.
    m->lobby_mods_open = 0;
    ImGui::CloseCurrentPopup();
  }
  ImGui::EndPopup();
}

}  // namespace vor_launcher
