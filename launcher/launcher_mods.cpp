// The Mods page: the ROM patch box, the packages that failed to load, the
// Features view (grouped feature list, detail with options, owner files and
// validation) and the Installed packages view (metadata, version choice,
// removal, and the package's own switch and options for providers without
// features). Nothing is cached: every list is read from the mod provider
// each frame and every change goes to it at once; the provider saves the
// choices when PLAY commits them.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "imgui.h"
#include "launcher/launcher_cart.h"
#include "launcher/launcher_input.h"
#include "launcher/launcher_internal.h"
#include "launcher/launcher_mods.h"
#include "launcher/launcher_settings.h"
#include "launcher/launcher_view_helpers.h"
#include "launcher/launcher_views.h"

namespace vor_launcher {
namespace {

// Draws through TextUnformatted, so a percent sign in a provider's text is shown as it stands and
// not read as a format. The colour is pushed and popped around the one item, which keeps ImGui's
// style stack balanced for the caller.
void text_in(const float (&c)[4], const char* text) {
  ImGui::PushStyleColor(ImGuiCol_Text, v4(c));
  ImGui::TextUnformatted(text);
  ImGui::PopStyleColor();
}

void wrapped_in(const float (&c)[4], const char* text) {
  ImGui::PushStyleColor(ImGuiCol_Text, v4(c));
  ImGui::PushTextWrapPos(0.0f);
  ImGui::TextUnformatted(text);
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
}

// A wrap position of 0 makes ImGui break lines at the right edge of the window's content area. The
// push and the pop must stay paired, or the setting would carry on to later text.
void wrapped(const char* text) {
  ImGui::PushTextWrapPos(0.0f);
  ImGui::TextUnformatted(text);
  ImGui::PopTextWrapPos();
}

// Copies the text into the model, so a caller may pass a local buffer. Text beyond 255 characters
// is cut, and the line stays until another operation replaces it.
void set_status(LauncherModel* m, const char* text) { std::snprintf(m->mods_status, sizeof m->mods_status, "%s", text); }

// A null text becomes an empty string. The cast to unsigned char is needed because tolower is
// undefined for negative values, which a plain char can hold for bytes above 127.
std::string lower(const char* text) {
  std::string s(text ? text : "");
  for (char& c : s) c = (char)std::tolower((unsigned char)c);
  return s;
}

bool contains_lower(const std::string& haystack, const char* needle) {
  return lower(haystack.c_str()).find(lower(needle)) != std::string::npos;
}

// Returns null for a channel other than 1 or 2, and callers use that null to leave the marker out.
// Both channel functions return untranslated text, so the caller passes the result through T.
const char* channel_word(int channel) { return channel == 1 ? "EXPERIMENTAL" : channel == 2 ? "DEVELOPER" : nullptr; }

const char* channel_note(int channel) {
  if (channel == 1)
    return "Works, but has not been validated on this game. Expect rough edges, and turn it off if something looks "
           "wrong.";
  if (channel == 2)
    return "A work-in-progress instrument rather than a player feature. Released builds do not include it -- you are "
           "seeing it because this is a local build.";
  return nullptr;
}

// Joins the searchable fields with spaces into one text and looks for the needle in it, ignoring
// case. The channel word is added in its translated form, so a user can search for the word shown
// on screen. The needle is matched as one piece: two words match only where they stand next to
// each other in the joined text.
bool feature_matches(const char* needle, const RecompLauncherCModFeature& f) {
  std::string hay;
  for (const char* part : {f.name, f.feature_id, f.group, f.author, f.description, f.package_name, f.package_id,
                           f.status}) {
    if (!hay.empty()) hay += ' ';
    hay += part;
  }
  if (const char* word = channel_word(f.channel)) {
    hay += ' ';
    hay += T(word);
  }
  return contains_lower(hay, needle);
}

// A link the manifest gives: opened only for an http, https or mailto URL,
// else the label as plain text.
void draw_link(const char* label, const char* url, const LauncherTheme* t) {
  if (mod_link_openable(url))
    ImGui::TextLinkOpenURL(label, url);
  else
    text_in(t->text_muted, label);
}

void draw_source_line(const char* source_name, const char* source_url, const LauncherTheme* t) {
  // The address decides whether the line appears: a source name without one draws nothing, while
  // an address without a name gets the label "Project page".
  if (!source_url[0]) return;
  text_in(t->text_muted, T("Source: "));
  ImGui::SameLine(0, 0);
  draw_link(source_name[0] ? source_name : T("Project page"), source_url, t);
}

// The install extension and the picker's filter label.
const char* install_extension(const RecompLauncherCModProvider* p) {
  // A null and an empty extension both fall back to the default. The result may point into the
  // provider's own record, so it is used at once and not kept.
  return p->package_extension && p->package_extension[0] ? p->package_extension : ".psxmod";
}
const char* install_filter_label(const RecompLauncherCModProvider* p) {
  return p->package_file_description && p->package_file_description[0] ? p->package_file_description
                                                                         : "Tarvel mod package (.psxmod)";
}

void install_package(LauncherModel* m) {
  RecompLauncherCModProvider* p = m->mods;
  char pattern[96];
  // The extension carries its own dot, so ".psxmod" gives the pattern "*.psxmod".
  std::snprintf(pattern, sizeof pattern, "*%s", install_extension(p));
  const char* patterns[] = {pattern};
  char path[1024] = "";
  // Any picker result other than 1 ends here without touching the status line, so a message from
  // an earlier operation stays visible.
  if (launcher_pick_file(T("Install Mod Package"), patterns, 1, install_filter_label(p), path, sizeof path) != 1) return;
  // A provider without an install function takes the same path as a failed install, so the user
  // gets a message in both cases.
  if (p->install && p->install(p->user, path))
    set_status(m, T("Package installed. Changes apply when you press PLAY."));
  else
    mod_note_error(m);
}

void search_field(LauncherModel* m, const char* hint) {
  ImGui::SetNextItemWidth(300);
  ImGui::InputTextWithHint("##mod_search", T(hint), m->mods_search, sizeof m->mods_search);
}

char s_rom_patch_pick[512];

void draw_rom_patch(LauncherModel* m, const LauncherTheme* t) {
  static const char* const patterns[] = {"*.ips", "*.ips32", "*.bps"};
  ImGui::BeginChild("##rom_patch", ImVec2(0, 170), ImGuiChildFlags_Borders);
  const float left = ImGui::GetCursorPosX();
  const float avail = ImGui::GetContentRegionAvail().x;
  eyebrow("ROM PATCH");
  // The checkbox works on a local copy because the setting is an integer field. The change itself
  // is made by the toggle operation, and the next frame reads the setting again.
  bool enabled = m->settings.rom_patch_enabled != 0;
  if (ImGui::Checkbox(T("Enable ROM patch"), &enabled)) launcher_model_toggle_rom_patch(m);
  // Right-aligns the two buttons by subtracting their widths and the gap between them, 95 + 70 + 8
  // = 173. With left at 8 and 600 available, Browse starts at 435 and Clear ends at 608, the right
  // edge. The sizes here must follow those of the buttons below.
  ImGui::SameLine(left + avail - 95 - 70 - 8);
  if (ImGui::Button(T("Browse..."), ImVec2(95, 28))) {
    s_rom_patch_pick[0] = '\0';
    if (launcher_pick_file("Select ROM patch", patterns, 3, "ROM patches", s_rom_patch_pick,
                           sizeof s_rom_patch_pick) == 1)
      launcher_model_set_rom_patch(m, s_rom_patch_pick);
  }
  ImGui::SameLine(0, 8);
  const bool has_path = m->settings.rom_patch[0] != '\0';
  ImGui::BeginDisabled(!has_path);
  if (ImGui::Button(T("Clear"), ImVec2(70, 28))) launcher_model_clear_rom_patch(m);
  ImGui::EndDisabled();
  char shown[384];
  elide_left(has_path ? m->settings.rom_patch : T("No patch selected"), ImGui::GetContentRegionAvail().x, shown,
             sizeof shown);
  text_in(t->text_muted, shown);
  // The line above may show a shortened path, so the tooltip gives the full one. IsItemHovered
  // refers to the last item drawn, so nothing may be drawn between the two.
  if (has_path && ImGui::IsItemHovered()) ImGui::SetTooltip("%s", m->settings.rom_patch);
  if (m->rom_patch_note && m->rom_patch_note[0]) wrapped(m->rom_patch_note);
  if (m->patch_status[0]) text_in(t->accent, m->patch_status);
  ImGui::EndChild();
}

void draw_broken_packages(LauncherModel* m, const LauncherTheme* t) {
  RecompLauncherCModProvider* p = m->mods;
  // Both callbacks are optional for a provider. Without them, or with a count below 1, the section
  // and its separator are left out.
  if (!p->load_problem_count || !p->load_problem_get) return;
  const int n = p->load_problem_count(p->user);
  if (n < 1) return;
  char header[128];
  std::snprintf(header, sizeof header,
                T(n == 1 ? "%d mod package could not be loaded" : "%d mod packages could not be loaded"), n);
  if (ImGui::CollapsingHeader(header, ImGuiTreeNodeFlags_DefaultOpen)) {
    wrapped_in(t->text_muted,
               T("These are not installed. Fix the manifest and restart, or run: psxmod validate <path>"));
    for (int i = 0; i < n; i++) {
      // The record starts zeroed, so texts the provider does not fill read as empty. It is sealed
      // before any text is used, and this order of zeroing, getting and sealing is repeated for
      // the provider records read one by one on this page.
      RecompLauncherCModDiagnostic entry{};
      if (!p->load_problem_get(p->user, i, &entry)) continue;
      mod_seal(entry);
      ImGui::PushID(i);
      wrapped_in(t->warning, entry.message);
      if (entry.resource[0]) wrapped(entry.resource);
      ImGui::PopID();
    }
    ImGui::Spacing();
  }
  ImGui::Separator();
  ImGui::Spacing();
}

// The features view calls the count, get, option and enable functions without testing them for
// null, so it may be opened only when this returns true. One missing function sends the whole page
// to the package view.
bool features_available(const RecompLauncherCModProvider* p) {
  return p->feature_count && p->feature_get && p->feature_option_get && p->feature_enable && p->feature_set_option;
}

// ---- Features view -------------------------------------------------------------------------------

void draw_features_tools(LauncherModel* m, const LauncherTheme* t) {
  char label[96];
  std::snprintf(label, sizeof label, T("Install %s"), install_extension(m->mods));
  if (ImGui::Button(label)) install_package(m);
  ImGui::SameLine();
  if (ImGui::Button(T("Enable all"))) set_all_mod_features(m, true);
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", T("Enable every installed mod feature"));
  ImGui::SameLine();
  if (ImGui::Button(T("Disable all"))) set_all_mod_features(m, false);
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", T("Disable every installed mod feature"));
  ImGui::SameLine();
  search_field(m, "Search features, groups, packages...");
  if (m->mods_status[0]) {
    ImGui::PushTextWrapPos(ImGui::GetContentRegionMax().x);
    text_in(t->warning, m->mods_status);
    ImGui::PopTextWrapPos();
  }
  ImGui::Spacing();
}

void draw_feature_row(LauncherModel* m, const LauncherTheme* t, const ModFeatureListItem& item) {
  RecompLauncherCModProvider* p = m->mods;
  const RecompLauncherCModFeature& f = item.feature;
  // Two nested ids keep the widgets of two rows apart even when different packages use the same
  // feature id. Both must be popped at the end of the row.
  ImGui::PushID(f.package_id);
  ImGui::PushID(f.feature_id);
  bool on = f.enabled != 0;
  if (ImGui::Checkbox("##enabled", &on)) {
    // The record is a copy read earlier in this frame and is not updated here. After a refusal the
    // next frame reads the provider again, so the checkbox falls back to the real state by itself.
    if (!p->feature_enable(p->user, f.package_id, f.feature_id, on ? 1 : 0)) mod_note_error(m);
  }
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s %s", T(f.enabled ? "Disable" : "Enable"), f.name);
  if (f.has_diagnostic) {
    ImGui::SameLine();
    text_in(t->warning, "!");
    if (f.status[0] && ImGui::IsItemHovered()) ImGui::SetTooltip("%s", f.status);
  }
  if (f.channel == 1 || f.channel == 2) {
    ImGui::SameLine();
    text_in(f.channel == 1 ? t->warning : t->link, T(f.channel == 1 ? "EXP" : "DEV"));
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s\n%s", T(channel_word(f.channel)), T(channel_note(f.channel)));
  }
  char label[320];
  std::snprintf(label, sizeof label, "%s\n%s%s%s", f.name, f.package_name[0] ? f.package_name : f.package_id,
                f.package_version[0] ? "  " : "", f.package_version);
  // Stores the provider's index and not the row's position, because sorting and searching move
  // rows while the detail pane asks the provider by index.
  if (ImGui::Selectable(label, m->mods_selected_feature == item.index, ImGuiSelectableFlags_None, ImVec2(0, 44)))
    m->mods_selected_feature = item.index;
  ImGui::PopID();
  ImGui::PopID();
}

void draw_feature_list(LauncherModel* m, const LauncherTheme* t, const std::vector<ModFeatureListItem>& items,
                       int count) {
  ImGui::BeginChild("##mod_feature_list", ImVec2(330, 0), ImGuiChildFlags_Borders);
  const bool searching = m->mods_search[0] != '\0';
  // Takes one run of equal groups per pass, so the items must already be sorted by group;
  // otherwise a group would get several headers. With the groups "", "Audio", "Audio", "Video" the
  // runs are 0 to 1, 1 to 3 and 3 to 4, the end being exclusive.
  for (size_t i = 0; i < items.size();) {
    size_t end = i + 1;
    while (end < items.size() && std::strcmp(items[end].feature.group, items[i].feature.group) == 0) end++;
    const char* group = items[i].feature.group;
    // A group the user has collapsed would hide its matches, so headers are forced open in every
    // frame while a search text is present.
    if (searching) ImGui::SetNextItemOpen(true);
    // The unnamed group is shown as "General" but gets its own id, so it does not share its open
    // state with a group really named "General".
    ImGui::PushID(group[0] ? group : "##general");
    const bool open = ImGui::CollapsingHeader(group[0] ? group : T("General"), ImGuiTreeNodeFlags_DefaultOpen);
    ImGui::PopID();
    if (open)
      for (size_t k = i; k < end; k++) draw_feature_row(m, t, items[k]);
    i = end;
  }
  // The count is the provider's total before filtering, which tells a search without matches from
  // an installation without features.
  if (items.empty()) text_in(t->text_muted, T(count > 0 ? "No matching features." : "No mod features installed."));
  ImGui::EndChild();
}

void draw_resources(LauncherModel* m, const LauncherTheme* t, const RecompLauncherCModFeature& f) {
  RecompLauncherCModProvider* p = m->mods;
  // All three functions are needed before anything is drawn, since a file that could be listed but
  // not set would leave its button without effect.
  if (!p->feature_resource_count || !p->feature_resource_get || !p->feature_resource_set_path) return;
  const int n = p->feature_resource_count(p->user, f.package_id, f.feature_id);
  if (n < 1) return;
  ImGui::Spacing();
  ImGui::Separator();
  ImGui::Spacing();
  text_in(t->accent, T("Required owner files"));
  for (int i = 0; i < n; i++) {
    RecompLauncherCModResource r{};
    if (!p->feature_resource_get(p->user, f.package_id, f.feature_id, i, &r)) continue;
    mod_seal(r);
    ImGui::PushID(r.id);
    ImGui::TextUnformatted(r.label);
    if (r.description[0]) wrapped(r.description);
    text_in(r.valid ? t->link : t->warning, r.status[0] ? r.status : T("Not selected"));
    if (r.path[0]) {
      text_in(t->text_muted, file_name_part(r.path));
      if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", r.path);
    }
    const bool folder = std::strcmp(r.format, "directory") == 0 || std::strcmp(r.format, "folder") == 0;
    const char* button = folder ? (r.path[0] ? "Change folder" : "Select folder")
                                : (r.path[0] ? "Change file" : "Select file");
    if (ImGui::Button(T(button))) {
      std::vector<std::string> pieces;
      std::string piece;
      // Splits the comma-separated patterns, with the terminator closing the last piece. Empty
      // pieces are dropped: "*.bin,,*.cue," gives "*.bin" and "*.cue".
      for (const char* c = r.file_patterns;; c++) {
        if (*c == ',' || *c == '\0') {
          if (!piece.empty()) pieces.push_back(piece);
          piece.clear();
          if (!*c) break;
        } else {
          piece += *c;
        }
      }
      // These pointers borrow the characters of the strings in pieces. The list is therefore built
      // only after the last push_back, as a growing vector moves its strings, and pieces must live
      // until the picker returns.
      std::vector<const char*> list;
      for (const std::string& s : pieces) list.push_back(s.c_str());
      char path[1024] = "";
      const int picked =
          folder ? launcher_pick_folder(r.label, path, sizeof path)
                 : launcher_pick_file(r.label, list.empty() ? nullptr : list.data(), (int)list.size(),
                                      r.file_description[0] ? r.file_description : nullptr, path, sizeof path);
      // The path goes to the provider only after a completed choice, and the provider decides
      // whether the file is acceptable. A cancelled dialog changes neither the path nor the status
      // line.
      if (picked == 1) {
        if (p->feature_resource_set_path(p->user, f.package_id, f.feature_id, r.id, path)) {
          char status[256];
          std::snprintf(status, sizeof status, T("%s verified. Changes apply on PLAY."), r.label);
          set_status(m, status);
        } else {
          mod_note_error(m);
        }
      }
    }
    ImGui::Spacing();
    ImGui::PopID();
  }
}

void draw_feature_diagnostics(const RecompLauncherCModProvider* p, const LauncherTheme* t,
                              const RecompLauncherCModFeature& f) {
  // The feature's own status is drawn before the optional callbacks are tested, so it also appears
  // for a provider that has no diagnostics list.
  if (f.status[0]) {
    ImGui::Spacing();
    wrapped_in(f.has_diagnostic ? t->warning : t->text_muted, f.status);
  }
  if (!p->diagnostic_count || !p->diagnostic_get) return;
  const int n = p->diagnostic_count(p->user, f.package_id, f.feature_id);
  if (n < 1) return;
  ImGui::Spacing();
  text_in(t->accent, T("Validation"));
  ImGui::Separator();
  for (int i = 0; i < n; i++) {
    RecompLauncherCModDiagnostic d{};
    if (!p->diagnostic_get(p->user, f.package_id, f.feature_id, i, &d)) continue;
    mod_seal(d);
    ImGui::PushID(i);
    wrapped_in(d.severity == 2 ? t->warning : t->text_muted, d.message);
    char line[512];
    if (d.resource[0]) {
      std::snprintf(line, sizeof line, T("Resource: %s"), d.resource);
      text_in(t->text_muted, line);
    }
    if (d.related_feature_id[0]) {
      std::snprintf(line, sizeof line, T("Also involved: %s%s%s"), d.related_package_id,
                    d.related_package_id[0] ? " / " : "", d.related_feature_id);
      text_in(t->text_muted, line);
    }
    ImGui::PopID();
  }
}

void draw_feature_detail(LauncherModel* m, const LauncherTheme* t, int count) {
  RecompLauncherCModProvider* p = m->mods;
  ImGui::BeginChild("##mod_feature_detail", ImVec2(0, 0), ImGuiChildFlags_Borders);
  RecompLauncherCModFeature f{};
  // The detail is read by the stored index, independently of the filtered list. A selected feature
  // therefore stays on show when the search hides its row. The count is tested first so that an
  // empty provider is not asked at all.
  if (count < 1 || !p->feature_get(p->user, m->mods_selected_feature, &f)) {
    text_in(t->text_muted, T("Install or select a feature to configure it."));
    ImGui::EndChild();
    return;
  }
  mod_seal(f);
  text_in(t->link, f.name);
  if (f.channel == 1 || f.channel == 2) {
    ImGui::SameLine();
    text_in(f.channel == 1 ? t->warning : t->link, T(channel_word(f.channel)));
  }
  if (f.group[0]) {
    ImGui::SameLine();
    text_in(t->text_muted, f.group);
  }
  char line[320];
  std::snprintf(line, sizeof line, "%s %s%s%s", T("From"), f.package_name[0] ? f.package_name : f.package_id,
                f.package_version[0] ? " " : "", f.package_version);
  text_in(t->text_muted, line);
  if (f.author[0]) draw_linkified_mod_author(f.author, f.author_links, f.author_link_count, t);
  draw_source_line(f.source_name, f.source_url, t);
  if (const char* note = channel_note(f.channel)) {
    wrapped_in(f.channel == 1 ? t->warning : t->link, T(note));
    ImGui::Spacing();
  }
  if (f.description[0]) {
    wrapped(f.description);
    ImGui::Spacing();
  }
  if (f.camera_input) {
    ImGui::Separator();
    ImGui::Spacing();
    text_in(t->accent, T("3D camera controls"));
    wrapped(T(f.enabled ? "This mod adds live camera input. Review the current right-stick and keyboard bindings "
                          "before playing."
                        : "Enable this feature to expose its camera bindings on the Controller page."));
    // The enabled test comes first, so the button is not even drawn for a disabled feature. It
    // opens the page of player index 0.
    if (f.enabled && ImGui::Button(T("Review Camera Bindings"))) launcher_model_open_config(m, 0);
    ImGui::Spacing();
  }
  draw_resources(m, t, f);
  draw_feature_diagnostics(p, t, f);
  if (f.option_count > 0) {
    ImGui::Spacing();
    ImGui::Separator();
    char group[96] = "";
    for (int i = 0; i < f.option_count; i++) {
      RecompLauncherCModOption o{};
      if (!p->feature_option_get(p->user, f.package_id, f.feature_id, i, &o)) continue;
      mod_seal(o);
      // A heading is drawn whenever the group differs from that of the option before, so the
      // provider's order matters and a group that returns later gets a second heading. With "",
      // "Video", "Video", "" the first option has no heading, the second gets "Video" and the last
      // gets "Configuration".
      if (std::strcmp(o.group, group) != 0) {
        std::snprintf(group, sizeof group, "%s", o.group);
        ImGui::Spacing();
        text_in(t->accent, group[0] ? group : T("Configuration"));
        ImGui::Separator();
      }
      draw_mod_feature_option(m, f, o);
    }
  }
  ImGui::EndChild();
}

void draw_features_view(LauncherModel* m, const LauncherTheme* t) {
  RecompLauncherCModProvider* p = m->mods;
  draw_features_tools(m, t);
  const int n = p->feature_count(p->user);
  std::vector<ModFeatureListItem> items;
  if (n < 1) {
    m->mods_selected_feature = 0;
  } else {
    // The number of features can shrink between frames, so the selection is brought back into
    // range before it is used: index 5 with three features becomes 2. With no features it returns
    // to 0.
    if (m->mods_selected_feature >= n) m->mods_selected_feature = n - 1;
    if (m->mods_selected_feature < 0) m->mods_selected_feature = 0;
    items.reserve((size_t)n);
    for (int i = 0; i < n; i++) {
      // The entry is built in place at the end of the vector and removed again if it does not
      // qualify. A hidden feature is listed only while it is enabled, so the user can still see it
      // and switch it off.
      items.emplace_back();
      ModFeatureListItem& item = items.back();
      std::memset(&item, 0, sizeof item);
      item.index = i;
      const bool ok = p->feature_get(p->user, i, &item.feature) != 0;
      mod_seal(item.feature);
      if (!ok || (item.feature.hidden && !item.feature.enabled) ||
          (m->mods_search[0] && !feature_matches(m->mods_search, item.feature)))
        items.pop_back();
    }
    // Sorting by group first is what lets the list draw each group as one run. Each item keeps its
    // provider index, so the order on screen does not affect the selection.
    std::stable_sort(items.begin(), items.end(), mod_feature_less);
  }
  draw_feature_list(m, t, items, n);
  ImGui::SameLine();
  draw_feature_detail(m, t, n);
}

// ---- Installed packages view ----------------------------------------------------------------------

void draw_package_options(LauncherModel* m, const LauncherTheme* t, const RecompLauncherCModPackage& pkg) {
  RecompLauncherCModProvider* p = m->mods;
  if (!p->option_get) return;
  char group[96] = "";
  for (int i = 0; i < pkg.option_count; i++) {
    RecompLauncherCModOption o{};
    if (!p->option_get(p->user, pkg.id, i, &o)) continue;
    mod_seal(o);
    if (m->mods_search[0]) {
      // Reuses the package search for an option: a copy of the package takes the option's label as
      // its name, and the option's description and group as its description. The package id and
      // author stay in the copy, so a needle found in either keeps all options visible, while one
      // found only in the package's real name does not.
      RecompLauncherCModPackage probe = pkg;
      copy_text(probe.name, o.label);
      copy_text(probe.description, (std::string(o.description) + ' ' + o.group).c_str());
      if (!mod_text_matches(m->mods_search, probe)) continue;
    }
    if (std::strcmp(o.group, group) != 0) {
      std::snprintf(group, sizeof group, "%s", o.group);
      ImGui::Spacing();
      text_in(t->accent, group[0] ? group : "General");
      ImGui::Separator();
    }
    struct Ctx {
      RecompLauncherCModProvider* p;
      const char* package_id;
      const char* option_id;
    } ctx{p, pkg.id, o.id};
    // The lambda captures nothing and finds its provider and ids through the context pointer. The
    // context borrows texts from the local records, so it is valid only within this pass of the
    // loop. Without a choice_get function the getter stays null.
    ModChoiceSource choices{&ctx, nullptr};
    if (p->choice_get)
      choices.get = [](void* c, int index, RecompLauncherCModChoice* out) {
        const Ctx* x = static_cast<const Ctx*>(c);
        return x->p->choice_get(x->p->user, x->package_id, x->option_id, index, out) != 0;
      };
    ImGui::PushID(o.id);
    char value[128];
    const bool changed = draw_mod_option_editor(o, choices, value, sizeof value);
    ImGui::PopID();
    // A provider that lists options but has no set_option counts as a failed change, so an edit is
    // not dropped silently.
    if (changed && (!p->set_option || !p->set_option(p->user, pkg.id, o.id, value))) mod_note_error(m);
  }
}

void draw_package_detail(LauncherModel* m, const LauncherTheme* t, bool with_features) {
  RecompLauncherCModProvider* p = m->mods;
  ImGui::BeginChild("##mod_detail", ImVec2(0, 0), ImGuiChildFlags_Borders);
  RecompLauncherCModPackage pkg{};
  if (!p->package_get(p->user, m->mods_selected_package, &pkg)) {
    text_in(t->text_muted, T("Install or select a package to configure it."));
    ImGui::EndChild();
    return;
  }
  mod_seal(pkg);
  text_in(t->link, pkg.name);
  ImGui::SameLine();
  text_in(t->text_muted, pkg.version);
  if (pkg.author[0]) draw_linkified_mod_author(pkg.author, pkg.author_links, pkg.author_link_count, t);
  if (pkg.description[0]) wrapped(pkg.description);
  draw_source_line(pkg.source_name, pkg.source_url, t);
  if (pkg.license[0]) {
    char line[96];
    std::snprintf(line, sizeof line, T("License: %s"), pkg.license);
    text_in(t->text_muted, line);
  }
  ImGui::Spacing();
  bool row = false;  // the next control goes on the same line
  if (!with_features) {
    bool on = pkg.enabled != 0;
    // With the features view available, switching is done per feature and this checkbox is left
    // out. A missing enable function is reported like a refusal.
    if (ImGui::Checkbox(T("Enabled"), &on) && (!p->enable || !p->enable(p->user, pkg.id, on ? 1 : 0)))
      mod_note_error(m);
    row = true;
  }
  // The version choice needs all three functions, and a missing one counts as zero versions. The
  // box is drawn from two versions on, as a single one leaves nothing to choose.
  const int versions = p->version_count && p->version_get && p->select ? p->version_count(p->user, pkg.id) : 0;
  if (versions >= 2) {
    const int n = versions;
    if (row) ImGui::SameLine();
    row = true;
    ImGui::SetNextItemWidth(170);
    if (ImGui::BeginCombo("##mod_version", pkg.version)) {
      for (int i = 0; i < n; i++) {
        RecompLauncherCModVersion v{};
        if (!p->version_get(p->user, pkg.id, i, &v)) continue;
        mod_seal(v);
        ImGui::PushID(i);
        if (ImGui::Selectable(v.version, v.selected != 0) && !p->select(p->user, pkg.id, v.version))
          mod_note_error(m);
        if (v.selected) ImGui::SetItemDefaultFocus();
        ImGui::PopID();
      }
      ImGui::EndCombo();
    }
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", T("Select an installed version (rollback)"));
  }
  if (pkg.removable) {
    if (row) ImGui::SameLine();
    if (ImGui::Button(T("Remove"))) ImGui::OpenPopup("Remove mod package?");
    // OpenPopup only marks the dialog as open; this call has to be reached in every frame to draw
    // it. Both must use the same text under the same id stack, so this title is not passed through
    // T.
    if (ImGui::BeginPopupModal("Remove mod package?", nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
      char question[256];
      std::snprintf(question, sizeof question, T("Remove %s %s from this installation?"), pkg.name, pkg.version);
      ImGui::PushTextWrapPos(ImGui::GetFontSize() * 30.0f);
      ImGui::TextUnformatted(question);
      ImGui::PopTextWrapPos();
      if (ImGui::Button(T("Cancel"), ImVec2(110, 0))) ImGui::CloseCurrentPopup();
      ImGui::SameLine();
      if (ImGui::Button(T("Remove"), ImVec2(110, 0))) {
        if (p->remove && p->remove(p->user, pkg.id, pkg.version)) {
          // Moves to the entry before, so that removing the last one in the list does not leave
          // the index past the end: with three packages and index 2 selected, it becomes 1. Index
          // 0 stays where it is.
          if (m->mods_selected_package > 0) m->mods_selected_package--;
        } else {
          mod_note_error(m);
        }
        ImGui::CloseCurrentPopup();
      }
      ImGui::EndPopup();
    }
  }
  ImGui::Separator();
  if (!with_features && pkg.option_count >= 1) draw_package_options(m, t, pkg);
  ImGui::EndChild();
}

void draw_installed_view(LauncherModel* m, const LauncherTheme* t, bool with_features) {
  RecompLauncherCModProvider* p = m->mods;
  if (!p->package_count || !p->package_get) return;
  char label[96];
  std::snprintf(label, sizeof label, "%s %s", T("Install"), install_extension(p));
  if (ImGui::Button(label)) install_package(m);
  ImGui::SameLine();
  search_field(m, "Search mods and options...");
  if (m->mods_status[0]) {
    ImGui::SameLine();
    text_in(t->warning, m->mods_status);
  }
  ImGui::Spacing();
  ImGui::BeginChild("##mod_list", ImVec2(300, 0), ImGuiChildFlags_Borders);
  const int n = p->package_count(p->user);
  bool shown = false;
  for (int i = 0; i < n; i++) {
    RecompLauncherCModPackage pkg{};
    if (!p->package_get(p->user, i, &pkg)) continue;
    mod_seal(pkg);
    // The loop counter remains the provider's index when packages are skipped here, so the row id
    // and the selection stay correct under a search.
    if (!mod_text_matches(m->mods_search, pkg)) continue;
    shown = true;
    ImGui::PushID(i);
    char row[196];
    // The enabled mark belongs to the package's own switch, so it is shown only for providers
    // without features.
    if (with_features)
      std::snprintf(row, sizeof row, "%s\n%s", pkg.name, pkg.version);
    else
      std::snprintf(row, sizeof row, "%s\n%s  %s", pkg.name, pkg.version, pkg.enabled ? "[enabled]" : "[disabled]");
    if (ImGui::Selectable(row, m->mods_selected_package == i, ImGuiSelectableFlags_None, ImVec2(0, 52)))
      m->mods_selected_package = i;
    if (pkg.has_notice) wrapped_in(t->warning, pkg.notice);
    ImGui::PopID();
  }
  if (!shown) text_in(t->text_muted, T("No matching packages."));
  ImGui::EndChild();
  ImGui::SameLine();
  draw_package_detail(m, t, with_features);
}

}  // namespace

// ---- Shared pieces --------------------------------------------------------------------------------

namespace {
// Forces a terminator into the last byte, because the texts come from the provider and are later
// read by strlen, strcmp and the like. A full char[4] holding "abcd" becomes "abc"; a shorter,
// terminated text does not change. N is deduced, so this accepts real arrays and not pointers.
template <size_t N>
void seal(char (&text)[N]) {
  text[N - 1] = '\0';
}
void seal_links(RecompLauncherCModAuthorLink (&links)[8], int32_t& count) {
  for (RecompLauncherCModAuthorLink& l : links) {
    seal(l.name);
    seal(l.url);
  }
  // Brings the count into the range of the array, so loops over the links cannot leave it: 12
  // becomes 8 and -1 becomes 0.
  count = std::max(0, std::min(count, 8));
}
}  // namespace

// Has to run after each successful get and before the first use of a text. A new text field in one
// of these records also needs its seal here, since nothing else on the page checks for a
// terminator.
void mod_seal(RecompLauncherCModFeature& r) {
  seal(r.feature_id), seal(r.package_id), seal(r.package_version), seal(r.package_name), seal(r.name);
  seal(r.author), seal(r.description), seal(r.source_name), seal(r.source_url), seal(r.group), seal(r.status);
  seal_links(r.author_links, r.author_link_count);
}
void mod_seal(RecompLauncherCModPackage& r) {
  seal(r.id), seal(r.version), seal(r.name), seal(r.author), seal(r.description), seal(r.license);
  seal(r.source_name), seal(r.source_url), seal(r.notice);
  seal_links(r.author_links, r.author_link_count);
}
void mod_seal(RecompLauncherCModOption& r) {
  seal(r.id), seal(r.label), seal(r.description), seal(r.group), seal(r.value), seal(r.default_value);
}
void mod_seal(RecompLauncherCModChoice& r) { seal(r.value), seal(r.label); }
void mod_seal(RecompLauncherCModVersion& r) { seal(r.version); }
void mod_seal(RecompLauncherCModDiagnostic& r) {
  seal(r.resource), seal(r.message), seal(r.related_package_id), seal(r.related_feature_id);
}
void mod_seal(RecompLauncherCModResource& r) {
  seal(r.id), seal(r.label), seal(r.description), seal(r.path), seal(r.status), seal(r.file_patterns);
  seal(r.file_description), seal(r.format);
}

// Compares group, name, package id and feature id in turn, each deciding only when those before
// are equal. The ids at the end give features with the same name a fixed order. strcmp compares
// bytes, so "Zoom" comes before "audio" and the empty group comes first.
bool mod_feature_less(const ModFeatureListItem& a, const ModFeatureListItem& b) {
  if (int c = std::strcmp(a.feature.group, b.feature.group)) return c < 0;
  if (int c = std::strcmp(a.feature.name, b.feature.name)) return c < 0;
  if (int c = std::strcmp(a.feature.package_id, b.feature.package_id)) return c < 0;
  return std::strcmp(a.feature.feature_id, b.feature.feature_id) < 0;
}

// A null or empty needle accepts every package, which is how the unfiltered list is drawn. The
// version and the notice are not searched.
bool mod_text_matches(const char* needle, const RecompLauncherCModPackage& package) {
  if (!needle || !needle[0]) return true;
  std::string hay = std::string(package.name) + ' ' + package.id + ' ' + package.author + ' ' + package.description;
  return contains_lower(hay, needle);
}

// Asks the provider for its latest error, so it should directly follow the failed call. A missing
// provider, a missing error function or an empty text gives the general message.
void mod_note_error(LauncherModel* m) {
  const RecompLauncherCModProvider* p = m->mods;
  const char* text = p && p->error ? p->error(p->user) : nullptr;
  set_status(m, text && text[0] ? text : T("The mod operation failed."));
}

// Works as all or nothing: it reads every feature first, then changes those in the wrong state and
// undoes its changes if one is refused. It covers the provider's whole list, including hidden
// features and those the search filters out.
void set_all_mod_features(LauncherModel* m, bool enable) {
  RecompLauncherCModProvider* p = m ? m->mods : nullptr;
  if (!p || !p->feature_count || !p->feature_get || !p->feature_enable) return;
  const int n = p->feature_count(p->user);
  std::vector<RecompLauncherCModFeature> all(n > 0 ? (size_t)n : 0);
  for (int i = 0; i < n; i++) {
    std::memset(&all[(size_t)i], 0, sizeof all[(size_t)i]);
    // A failed read returns before anything has been switched, so there is nothing to undo at this
    // point.
    if (!p->feature_get(p->user, i, &all[(size_t)i])) {
      mod_note_error(m);
      return;
    }
    mod_seal(all[(size_t)i]);
  }
  std::vector<int> changed;
  for (int i = 0; i < n; i++) {
    const RecompLauncherCModFeature& f = all[(size_t)i];
    if ((f.enabled != 0) == enable) continue;
    if (p->feature_enable(p->user, f.package_id, f.feature_id, enable ? 1 : 0)) {
      changed.push_back(i);
      continue;
    }
    const char* err = p->error ? p->error(p->user) : nullptr;
    // The error is copied before the undo, because the calls below go to the same provider and may
    // replace its text or the memory behind it.
    const std::string kept = err ? err : "";
    // Undoes in reverse order, giving each feature the state recorded before the first change. If
    // features 0, 2 and 3 were switched and 5 is refused, the calls go to 3, 2 and 0. Their
    // results are not examined, and the message shown is that of the first refusal.
    for (auto it = changed.rbegin(); it != changed.rend(); ++it) {
      const RecompLauncherCModFeature& back = all[(size_t)*it];
      p->feature_enable(p->user, back.package_id, back.feature_id, back.enabled);
    }
    if (!kept.empty())
      set_status(m, kept.c_str());
    else
      mod_note_error(m);
    return;
  }
  set_status(m, T(enable ? "All mod features enabled. Changes apply on PLAY."
                         : "All mod features disabled. Changes apply on PLAY."));
}

bool mod_link_openable(const char* url) {
  if (!url) return false;
  for (const char* scheme : {"http://", "https://", "mailto:"}) {
    const size_t n = std::strlen(scheme);
    size_t i = 0;
    while (i < n && url[i] && std::tolower((unsigned char)url[i]) == scheme[i]) i++;
    if (i == n) return true;
  }
  return false;
}

void draw_linkified_mod_author(const char* author, const RecompLauncherCModAuthorLink* links, int link_count,
                               const LauncherTheme* t) {
  if (!author || !author[0]) return;
  text_in(t->text_muted, T("by: "));
  if (!links) link_count = 0;
  link_count = std::min(link_count, 8);
  const char* rest = author;
  while (*rest) {
    const char* best = nullptr;
    int best_link = -1;
    // Finds the link whose name occurs earliest in the remaining text; if two start at the same
    // place, the lower index wins. For "Ann and Bob" with links for Bob and Ann, the passes draw
    // Ann as a link, then " and " as plain text, then Bob as a link.
    for (int i = 0; i < link_count; i++) {
      const RecompLauncherCModAuthorLink& l = links[i];
      // Skipping empty names also guarantees that the outer loop ends: strstr finds an empty name
      // at once, and rest would then never advance.
      if (!l.name[0] || !l.url[0]) continue;
      const char* at = std::strstr(rest, l.name);
      if (at && (!best || at < best)) {
        best = at;
        best_link = i;
      }
    }
    ImGui::SameLine(0, 0);
    if (!best) {
      text_in(t->text_muted, rest);
      return;
    }
    if (best > rest) {
      const std::string before(rest, (size_t)(best - rest));
      text_in(t->text_muted, before.c_str());
      ImGui::SameLine(0, 0);
    }
    ImGui::PushID(best_link);
    draw_link(links[best_link].name, links[best_link].url, t);
    ImGui::PopID();
    rest = best + std::strlen(links[best_link].name);
  }
}

void draw_mods(LauncherModel* m, const LauncherTheme* t) {
  // The ROM patch box does not depend on a mod provider, so the page is drawn when either of the
  // two is present. Everything after the box uses the provider without testing it again.
  if (!m || (!m->mods && m->offer_rom_patch != 1)) return;
  if (m->offer_rom_patch == 1) {
    draw_rom_patch(m, t);
    if (!m->mods) return;
    ImGui::Dummy(ImVec2(0, 8));
  }
  draw_broken_packages(m, t);
  const bool with_features = features_available(m->mods);
  if (with_features) {
    if (ImGui::RadioButton(T("Features"), !m->mods_installed_view)) m->mods_installed_view = 0;
    ImGui::SameLine();
    if (ImGui::RadioButton(T("Installed packages"), m->mods_installed_view != 0)) m->mods_installed_view = 1;
    ImGui::Spacing();
  } else {
    // Without feature support there is no switch to draw, so the package view is set in the model
    // itself. This also replaces a Features choice left there earlier.
    m->mods_installed_view = 1;
  }
  if (m->mods_installed_view)
    draw_installed_view(m, t, with_features);
  else
    draw_features_view(m, t);
}

}  // namespace vor_launcher
