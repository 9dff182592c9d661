// The file-picker front every "Browse" of the launcher goes through, and
// the launcher's own file browser, drawn with the UI library, for hosts
// without a desktop file dialog: a folder field, Up and Home, the folder's
// sub-folders and matching files (listed afresh every frame), a file field
// and "Use selected file" / "Cancel".
#include <algorithm>
#include <cfloat>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "imgui.h"
#include "launcher/launcher_input.h"
#include "launcher/launcher_internal.h"
#include "launcher/launcher_setup.h"
#include "launcher/launcher_view_helpers.h"
#include "launcher/launcher_views.h"
#include "platform/file.h"

namespace fs = std::filesystem;

namespace vor_launcher {
namespace {

// The model's path fields hold 511 characters; a longer path would arrive
// cut, naming another file.
constexpr size_t kModelPathMax = 511;
constexpr const char* kTooLong = "That path is too long to use.";

// Receives the native dialog's path for request_file_picker. Its 512 bytes are kModelPathMax plus
// the terminator, so a path that fits here is within the model's limit too.
char g_pick_buf[512];

// Folds A-Z only. Bytes of multi-byte characters pass through unchanged, so accented letters still
// compare by exact case.
std::string lower_ascii(const std::string& s) {
  std::string out = s;
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
  return out;
}

// Null and empty text count as "no", here and in is_regular_file, so a null candidate or an empty
// path can be passed in unchecked.
bool is_directory(const char* path) { return path && path[0] && plat_dir_exists(path); }
bool is_regular_file(const char* path) { return path && path[0] && plat_file_probe(path, nullptr) == PLAT_FILE_OK; }

// The text's parent folder ("" when it has none).
std::string parent_of(const std::string& path) {
  // "/games/a.bin" gives "/games" and "/games" gives "/". A bare name such as "a.bin" gives "",
  // which callers must treat as "no parent".
  const fs::path p(path);
  if (!p.has_relative_path()) return "";  // "/" or ""
  return p.parent_path().string();
}

// The error_code form does not throw when the working directory has been removed or cannot be
// read; "." then stands in for it.
std::string current_folder() {
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  return ec ? std::string(".") : cwd.string();
}

const char* kind_refusal(int kind) {
  switch (kind) {
    case kPickBios: return "Select an existing BIOS image (.bin / .rom).";
    case kPickToolchainZip: return "Select an existing toolchain .zip archive.";
    default: return "Select an existing file matching this game's file types.";
  }
}

const char* default_title(int kind) {
  switch (kind) {
    case kPickBios: return "Select BIOS file";
    case kPickToolchainZip: return "Select toolchain zip";
    default: return "Select game file";
  }
}

// A chosen path to the model by kind.
void hand_over(LauncherModel* m, int kind, const char* path) {
  // The slot comes from disc_slot_target(), which must be set before the pick. It is put back to
  // -1 even without a model, so a later pick cannot land in an old slot.
  if (kind == kPickDiscOfSet) {
    if (m && disc_slot_target() >= 0) launcher_model_set_disc_path(m, disc_slot_target(), path);
    disc_slot_target() = -1;
    return;
  }
  if (!m) return;
  switch (kind) {
    case kPickBios: launcher_model_request_bios_path(m, path); break;
    case kPickToolchainZip:
      copy_text(m->toolchain_zip, path);
      // A newly chosen archive also empties the error text of the earlier job, which would
      // otherwise stay beside the new path.
      m->job_error[0] = '\0';
      break;
    default: launcher_model_set_rom(m, path); break;
  }
}

// CloseCurrentPopup acts on the popup being drawn, so it is called only for the modal form; the
// wizard's inline form has no popup of its own.
void close_picker(bool modal) {
  rom_picker().open = false;
  if (modal) ImGui::CloseCurrentPopup();
}

// Sets a field to a path that fits it, or says the path is too long.
bool take_path(char (&field)[kPickerPathCapacity], const std::string& path) {
  RomPickerState& p = rom_picker();
  // The test is >= because the terminator needs the last byte. On refusal the field keeps its old
  // text and only the message changes.
  if (path.size() >= sizeof field) {
    copy_text(p.message, T(kTooLong));
    return false;
  }
  copy_text(field, path.c_str());
  return true;
}

}  // namespace

RomPickerState& rom_picker() {
  // A single state serves the modal form, the inline form and request_file_picker, so a new
  // request replaces whatever an open browser was showing.
  static RomPickerState s;
  return s;
}

int& disc_slot_target() {
  // -1 means that no disc slot is waiting for a path; hand_over then drops a disc pick.
  static int s = -1;
  return s;
}

// Compares the file name without its folder and without regard to ASCII case. Only a leading star
// is a wildcard: "*.bin" becomes the ending ".bin", which "/games/A.BIN" has once lowered. A
// pattern without a star must equal the whole name. An empty pattern list accepts every file.
bool builtin_picker_matches(const char* path) {
  const RomPickerState& p = rom_picker();
  if (p.patterns.empty()) return true;
  const std::string name = lower_ascii(file_name_part(path ? path : ""));
  for (const std::string& raw : p.patterns) {
    const std::string pat = lower_ascii(raw);
    if (pat.empty() || pat == "*" || pat == "*.*") return true;
    if (pat[0] == '*') {
      const std::string rest = pat.substr(1);
      if (name.size() >= rest.size() && name.compare(name.size() - rest.size(), rest.size(), rest) == 0) return true;
    } else if (name == pat) {
      return true;
    }
  }
  return false;
}

// False means the folder could not be opened. An error met later, while stepping through the
// entries, ends the loop but still returns true with the rows gathered so far.
bool builtin_picker_list(const char* folder, std::vector<PickerEntry>& out) {
  out.clear();
  std::error_code ec;
  fs::directory_iterator it(fs::path(folder ? folder : ""), fs::directory_options::skip_permission_denied, ec);
  if (ec) return false;
  struct Row {
    PickerEntry entry;
    std::string key;
  };
  std::vector<Row> rows;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    // Each entry has its own error code, so a dangling link or an unreadable entry is left out
    // without ending the listing.
    std::error_code sec;
    const fs::file_status st = it->status(sec);  // links followed
    if (sec || !fs::exists(st)) continue;
    const bool dir = fs::is_directory(st);
    std::string path = it->path().string();
    if (!dir && !builtin_picker_matches(path.c_str())) continue;
    // The lowered name is made once per row and kept beside the entry, so the sort does not
    // rebuild it at each comparison.
    std::string key = lower_ascii(it->path().filename().string());
    rows.push_back({{std::move(path), dir}, std::move(key)});
  }
  // Folders come before files; within each group the order is by name, ignoring ASCII case.
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    if (a.entry.folder != b.entry.folder) return a.entry.folder;
    return a.key < b.key;
  });
  out.reserve(rows.size());
  for (Row& r : rows) out.push_back(std::move(r.entry));
  return true;
}

void request_file_picker(LauncherModel* m, int kind, const char* title, const char* const* patterns,
                         int pattern_count, const char* pattern_label, bool wizard) {
  RomPickerState& p = rom_picker();
  if (launcher_native_file_picker_available()) {
    g_pick_buf[0] = '\0';
    const int r = launcher_try_pick_file(title, patterns, pattern_count, pattern_label, g_pick_buf, sizeof g_pick_buf);
    // 0 ends the request with the picker's state untouched and 1 means g_pick_buf holds a path.
    // With another result control falls through to the built-in browser.
    if (r == 0) return;
    if (r == 1) {
      p.kind = kind;
      hand_over(m, kind, g_pick_buf);
      return;
    }
  }
  // Starts from a blank state so that the file, message and patterns of an earlier request do not
  // carry over.
  p = RomPickerState{};
  p.open = true;
  p.inline_in_wizard = wizard;
  p.kind = kind;
  copy_text(p.title, title && title[0] ? title : default_title(kind));
  for (int i = 0; patterns && i < pattern_count; i++)
    if (patterns[i]) p.patterns.emplace_back(patterns[i]);
  p.pattern_label = pattern_label ? pattern_label : "";
  p.focus_request = true;

  std::string candidate;
  const char* preferred[2] = {nullptr, nullptr};
  if (m) {
    if (kind == kPickBios) preferred[0] = m->settings.bios;
    if (kind == kPickToolchainZip) preferred[0] = m->toolchain_zip;
    if (kind == kPickGameFile) {
      preferred[0] = m->rom_path;
      preferred[1] = std::getenv("RECOMP_DISC_HINT");
    }
  } else if (kind == kPickGameFile) {
    preferred[1] = std::getenv("RECOMP_DISC_HINT");
  }
  // The first candidate that is an existing file wins, so the path already in the model goes
  // before the RECOMP_DISC_HINT one.
  for (const char* c : preferred)
    if (candidate.empty() && is_regular_file(c)) candidate = c;
  // With no known file the browser starts in the folder holding the RECOMP_APPIMAGE_PATH file,
  // then in HOME, then in the working directory.
  if (candidate.empty()) {
    const char* appimage = std::getenv("RECOMP_APPIMAGE_PATH");
    const std::string holder = appimage && appimage[0] ? parent_of(appimage) : std::string();
    const char* home = std::getenv("HOME");
    if (is_directory(holder.c_str()))
      candidate = holder;
    else if (home && home[0])
      candidate = home;
    else
      candidate = current_folder();
  }
  // A file candidate fills both fields: "/games/a.bin" goes into the file field and "/games"
  // becomes the folder. A path too long for the file field leaves it empty but still sets the
  // folder.
  if (is_regular_file(candidate.c_str())) {
    if (candidate.size() < sizeof p.file) copy_text(p.file, candidate.c_str());
    candidate = parent_of(candidate);
  }
  // Catches what the steps above let through: a bare file name whose parent is "", a HOME that is
  // no folder, or a folder too long for the field.
  if (candidate.empty() || !is_directory(candidate.c_str()) || candidate.size() >= sizeof p.folder)
    candidate = current_folder();
  copy_text(p.folder, candidate.c_str());
  p.listed = false;
}

void draw_builtin_rom_picker_contents(LauncherModel* m, const LauncherTheme* t, bool modal) {
  RomPickerState& p = rom_picker();
  const LauncherTheme* th = t ? t : views().th;
  // A null colour, as when there is no theme, draws the text in the current style. Push and pop
  // hang on the same test and so stay paired.
  auto colored = [&](const float (*c)[4], const char* text) {
    if (c) ImGui::PushStyleColor(ImGuiCol_Text, v4(*c));
    ImGui::TextUnformatted(text);
    if (c) ImGui::PopStyleColor();
  };
  const float (*accent)[4] = th ? &th->accent : nullptr;
  const float (*dim)[4] = th ? &th->text_muted : nullptr;
  const float (*warn)[4] = th ? &th->warning : nullptr;

  // 1. Title and what is shown.
  colored(accent, T(p.title));
  colored(dim, T("Built-in browser (no desktop file-picker service required)"));
  if (!p.pattern_label.empty()) {
    char line[320];
    std::snprintf(line, sizeof line, T("Showing: %s"), p.pattern_label.c_str());
    colored(dim, line);
  }

  // 2. The folder field.
  ImGui::Dummy(ImVec2(0, 6));
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(T("Folder"));
  ImGui::SameLine();
  ImGui::SetNextItemWidth(500);
  // With this flag the call returns true on Enter, so the folder check does not put up its message
  // at each typed letter.
  if (ImGui::InputText("##builtin_picker_directory", p.folder, sizeof p.folder, ImGuiInputTextFlags_EnterReturnsTrue)) {
    if (is_directory(p.folder))
      p.message[0] = '\0';
    else
      copy_text(p.message, T("That folder does not exist or cannot be opened."));
  }

  // 3. Up and Home.
  if (ImGui::Button(T("Up"), ImVec2(82, 30))) {
    const std::string up = parent_of(p.folder);
    // At the root parent_of gives "", so Up does nothing there and keeps the file and message.
    if (!up.empty() && up != p.folder) {
      copy_text(p.folder, up.c_str());
      p.file[0] = p.message[0] = '\0';
    }
  }
  ImGui::SameLine();
  if (ImGui::Button(T("Home"), ImVec2(82, 30))) {
    const char* home = std::getenv("HOME");
    if (home && home[0] && std::strlen(home) < sizeof p.folder) {
      copy_text(p.folder, home);
      p.file[0] = p.message[0] = '\0';
    }
  }

  // 4. The listing, afresh.
  std::vector<PickerEntry> entries;
  // Read after the folder field, Up and Home, so their changes show in this same frame. The
  // general message is set only when no other is showing, which keeps a more exact one visible.
  if (!builtin_picker_list(p.folder, entries) && !p.message[0]) copy_text(p.message, T("Unable to open this folder."));
  p.listed = true;

  // 5. The rows.
  ImGui::BeginChild("##builtin_picker_entries", ImVec2(-1, 300), ImGuiChildFlags_Borders);
  std::string label;
  for (const PickerEntry& e : entries) {
    const char* name = file_name_part(e.path.c_str());
    // The UI library hides what follows "##" but counts it in the widget's identity. "[Folder]
    // saves##/games/saves" shows as "[Folder] saves" and stays distinct by its full path.
    label.assign(e.folder ? "[Folder] " : "").append(name).append("##").append(e.path);
    const bool selected = !e.folder && e.path == p.file;
    // One click enters a folder or fills the file field; nothing reaches the model until "Use
    // selected file". The entries are a local list, so changing p.folder here leaves the loop
    // intact and shows in the next frame.
    if (ImGui::Selectable(label.c_str(), selected, ImGuiSelectableFlags_AllowDoubleClick)) {
      if (e.folder) {
        if (take_path(p.folder, e.path)) p.file[0] = p.message[0] = '\0';
      } else if (take_path(p.file, e.path)) {
        p.message[0] = '\0';
      }
    }
  }
  ImGui::EndChild();

  // 6. The file field.
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(T("File"));
  ImGui::SameLine();
  ImGui::SetNextItemWidth(-1);
  // Focus is asked for once per request. Asked for in every frame, it would pull the keyboard out
  // of the folder field while the user types there.
  if (p.focus_request) {
    ImGui::SetKeyboardFocusHere();
    p.focus_request = false;
  }
  ImGui::InputText("##builtin_picker_selected", p.file, sizeof p.file);

  // 7. The message.
  if (p.message[0]) colored(warn, p.message);

  // 8, 9. Use or cancel.
  ImGui::Dummy(ImVec2(0, 6));
  if (ImGui::Button(T("Use selected file"), ImVec2(180, 34))) {
    // The file field can be typed into, so the path is probed and matched again here instead of
    // relying on the listing's filter. A refusal leaves the picker open with a message.
    if (is_regular_file(p.file) && builtin_picker_matches(p.file)) {
      if (std::strlen(p.file) > kModelPathMax) {
        copy_text(p.message, T(kTooLong));
      } else {
        hand_over(m, p.kind, p.file);
        close_picker(modal);
      }
    } else {
      copy_text(p.message, T(kind_refusal(p.kind)));
    }
  }
  ImGui::SameLine();
  if (ImGui::Button(T("Cancel"), ImVec2(110, 34))) close_picker(modal);
}

// The page router's modal form of the picker (the setup wizard draws the
// inline form itself).
void draw_builtin_picker(LauncherModel* m, const LauncherTheme* t) {
  RomPickerState& p = rom_picker();
  const char* name = p.kind == kPickBios            ? "Select BIOS file##builtin"
                     : p.kind == kPickToolchainZip ? "Select toolchain zip##builtin"
                                                   : "Select game file##builtin";
  const bool want = p.open && !p.inline_in_wizard;
  // Opens the popup on the first wanted frame only. The name must be the same one BeginPopupModal
  // gets below, since the UI library finds the popup by it.
  if (want && !ImGui::IsPopupOpen(name)) ImGui::OpenPopup(name);
  if (!ImGui::IsPopupOpen(name)) return;
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  // The pivot of one half puts the window's middle on the viewport's centre. It is set in each
  // frame because the height follows the content while the width is held at 720.
  ImGui::SetNextWindowPos(vp->GetCenter(), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
  ImGui::SetNextWindowSizeConstraints(ImVec2(720, 0), ImVec2(720, FLT_MAX));
  if (!ImGui::BeginPopupModal(name, nullptr, ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoMove)) return;
  // The picker was closed by other code while its popup was still up. The popup can only be closed
  // between its begin and end calls, so it is entered once more for that.
  if (!want)
    ImGui::CloseCurrentPopup();
  else
    draw_builtin_rom_picker_contents(m, t, true);
  ImGui::EndPopup();
}

}  // namespace vor_launcher
