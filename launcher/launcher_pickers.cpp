// The launcher's native pickers: SDL3's open-file, save-file and folder
// dialogs (xdg-desktop-portal, else zenity), awaited on the main thread
// while events are pumped; the extension check of the open-file picker with
// its warning box; the replace question of the save picker (SDL's zenity
// dialog asks nothing before an existing file is chosen). Tests put a
// scripted dialog and message box in place through launcher_dialog_set_hooks.
#include <SDL3/SDL.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "launcher/binds_files.h"
#include "launcher/launcher_input.h"
#include "platform/file.h"

namespace {

// Turns SDL's callback dialogs into blocking calls that fill the caller's buffer. The pickers go
// through show_dialog, which calls the installed hook or sdl_show_dialog, and the latter waits on
// a DialogWait that dialog_done fills. Filtered open-file choices are then checked by
// matches_filter, and save choices that name something existing need a confirmed replace question;
// a refused choice empties the buffer again. The hooks in s_pickers are the only state kept
// between calls.
constexpr const char kWrongTypeText[] =
    "That file type is not allowed for this picker.\n"
    "Please choose a file matching the filter (for PlayStation discs, select the .cue sheet).";

// A null member means the SDL version of that function, so a hook set may replace just one of the
// two.
struct PickerState {
  LauncherDialogHooks hooks{};
};
PickerState s_pickers;

bool is_any_pattern(const char* p) { return std::strcmp(p, "*") == 0 || std::strcmp(p, "*.*") == 0; }

// "*.ext" gives "ext" when every character is one SDL's filters allow.
bool extension_of_pattern(const char* p, std::string& ext) {
  if (p[0] != '*' || p[1] != '.' || !p[2]) return false;
  // Characters are checked from after "*.", so "*.cue" gives "cue" while "*.c*" is refused because
  // of its second star.
  for (const char* c = p + 2; *c; c++)
    if (!std::isalnum((unsigned char)*c) && *c != '-' && *c != '_' && *c != '.') return false;
  ext = p + 2;
  return true;
}

// Lives on the stack of sdl_show_dialog, which must not return before done is set, since the
// callback writes through a pointer to it.
struct DialogWait {
  std::mutex mu;
  std::atomic<bool> done{false};
  int result = 0;
  std::string path;
};

void SDLCALL dialog_done(void* user, const char* const* files, int filter) {
  (void)filter;
  DialogWait* w = static_cast<DialogWait*>(user);
  {
    std::lock_guard<std::mutex> lock(w->mu);
    // SDL passes a null list for an error and an empty list for a cancel; the cancel leaves result
    // at its initial 0.
    if (!files) {
      w->result = -1;
    } else if (files[0]) {
      w->result = 1;
      w->path = files[0];
    }
  }
  // Set last, after the lock is released: once the waiting thread sees it, the DialogWait may go
  // out of scope, so nothing here may touch w afterwards.
  w->done = true;
}

// SDL's dialog: 1 with the path, 0 cancelled, -1 when SDL could not show one.
int sdl_show_dialog(LauncherDialogKind kind, const char* title, const char* const* patterns, int pattern_count,
                    const char* description, char* out, size_t capacity) {
  // The patterns are folded into one filter: "*.cue", "*.bin" and "*.*" give the extension list
  // "cue;bin" plus a separate "All files" entry. Null entries and patterns SDL would not take are
  // skipped.
  std::string extensions;
  bool any = false;
  for (int i = 0; patterns && i < pattern_count; i++) {
    std::string ext;
    if (!patterns[i]) continue;
    if (is_any_pattern(patterns[i])) {
      any = true;
    } else if (extension_of_pattern(patterns[i], ext)) {
      if (!extensions.empty()) extensions += ';';
      extensions += ext;
    }
  }
  // The filters hold bare pointers into name and extensions, and SDL reads them until the callback
  // has run. All three must therefore stay alive and unchanged until the wait below ends.
  std::vector<SDL_DialogFileFilter> filters;
  const std::string name = description && description[0] ? description : "Files";
  if (!extensions.empty()) filters.push_back({name.c_str(), extensions.c_str()});
  if (any) filters.push_back({"All files", "*"});

  DialogWait wait;
  const SDL_PropertiesID props = SDL_CreateProperties();
  SDL_SetStringProperty(props, SDL_PROP_FILE_DIALOG_TITLE_STRING, title);
  if (!filters.empty()) {
    SDL_SetPointerProperty(props, SDL_PROP_FILE_DIALOG_FILTERS_POINTER, filters.data());
    SDL_SetNumberProperty(props, SDL_PROP_FILE_DIALOG_NFILTERS_NUMBER, (Sint64)filters.size());
  }
  SDL_SetBooleanProperty(props, SDL_PROP_FILE_DIALOG_MANY_BOOLEAN, false);
  const SDL_FileDialogType type = kind == LAUNCHER_DIALOG_SAVE_FILE ? SDL_FILEDIALOG_SAVEFILE
                                  : kind == LAUNCHER_DIALOG_FOLDER  ? SDL_FILEDIALOG_OPENFOLDER
                                                                    : SDL_FILEDIALOG_OPENFILE;
  SDL_ShowFileDialogWithProperties(type, dialog_done, &wait, props);
  SDL_DestroyProperties(props);
  // The answer arrives on another thread (zenity) or from the event pump (the
  // portal); the user may take as long as they like.
  while (!wait.done) {
    // Pumping is required, not just polite: an answer that comes through the event pump would
    // never arrive if this loop only slept. The 10 ms delay keeps the wait from using a full core.
    SDL_PumpEvents();
    SDL_Delay(10);
  }
  std::lock_guard<std::mutex> lock(wait.mu);
  if (wait.result < 0) std::fprintf(stderr, "launcher: no file dialog: %s\n", SDL_GetError());
  if (wait.result == 1) std::snprintf(out, capacity, "%s", wait.path.c_str());
  return wait.result;
}

int sdl_message_box(LauncherMessageKind kind, const char* title, const char* text) {
  // The text also goes to stderr, so it is on record even when no box can be shown.
  std::fprintf(stderr, "%s: %s\n", title, text);
  if (kind == LAUNCHER_MESSAGE_WARNING) {
    SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_WARNING, title, text, nullptr);
    return 1;
  }
  // The button ids double as the answer: Return gives 1 for Replace, Escape gives 0 for Cancel.
  const SDL_MessageBoxButtonData buttons[2] = {
      {SDL_MESSAGEBOX_BUTTON_RETURNKEY_DEFAULT, 1, "Replace"},
      {SDL_MESSAGEBOX_BUTTON_ESCAPEKEY_DEFAULT, 0, "Cancel"},
  };
  SDL_MessageBoxData data{};
  data.flags = SDL_MESSAGEBOX_WARNING;
  data.title = title;
  data.message = text;
  data.numbuttons = 2;
  data.buttons = buttons;
  int chosen = 0;
  // A box that cannot be shown counts as Cancel: nothing is replaced unasked.
  if (!SDL_ShowMessageBox(&data, &chosen)) return 0;
  return chosen == 1 ? 1 : 0;
}

// Expects a non-null buffer and a capacity of at least 1, which the pickers check first, because
// it writes the first and last bytes without looking.
int show_dialog(LauncherDialogKind kind, const char* title, const char* const* patterns, int pattern_count,
                const char* description, char* out, size_t capacity) {
  out[0] = '\0';
  if (pattern_count < 1) patterns = nullptr, pattern_count = 0;
  const auto fn = s_pickers.hooks.show_dialog ? s_pickers.hooks.show_dialog : sdl_show_dialog;
  const int r = fn(kind, title, patterns, pattern_count, description, out, capacity);
  // Ends the string whatever the hook wrote, so callers can read the buffer as text.
  out[capacity - 1] = '\0';
  // Callers rely on an empty buffer for every outcome but a choice, even if the dialog function
  // left something in it.
  if (r != 1) out[0] = '\0';
  // Folds other return values into the three known ones: -7 becomes -1 and 5 becomes 0.
  return r < 0 ? -1 : r == 1 ? 1 : 0;
}

int message_box(LauncherMessageKind kind, const char* title, const char* text) {
  const auto fn = s_pickers.hooks.message_box ? s_pickers.hooks.message_box : sdl_message_box;
  return fn(kind, title, text);
}

// The chosen file passes the filter: "*" and "*.*" pass anything, "*.ext"
// a file whose last extension is .ext (any case).
bool matches_filter(const char* path, const char* const* patterns, int pattern_count) {
  // The dot is looked for in the last path component only, so "/games.d/disc" has no extension.
  // Both slash kinds count as separators.
  const char* name = path;
  for (const char* c = path; *c; c++)
    if (*c == '/' || *c == '\\') name = c + 1;
  const char* dot = std::strrchr(name, '.');
  for (int i = 0; i < pattern_count; i++) {
    const char* p = patterns[i];
    if (!p) continue;
    if (is_any_pattern(p)) return true;
    // Both sides keep their dot: for "Disc.CUE" and "*.cue" this compares ".CUE" with ".cue" and
    // passes. A name without a dot can pass only through a match-anything pattern.
    if (dot && p[0] == '*' && p[1] == '.' && std::strchr(p + 1, '*') == nullptr &&
        vor_binds::iequals(dot, p + 1))
      return true;
  }
  return false;
}

}  // namespace

extern "C" {

// The struct is copied, so the caller's need not outlive the call, though the functions it points
// to must. Null brings SDL's dialogs back.
void launcher_dialog_set_hooks(const LauncherDialogHooks* hooks) { s_pickers.hooks = hooks ? *hooks : LauncherDialogHooks{}; }

int launcher_native_file_picker_available(void) { return 1; }

// No patterns are passed, so any file can be chosen and no extension check follows. A cancel and a
// dialog that could not be shown both give 0.
int launcher_pick_rom(char* buf, size_t capacity) {
  if (!buf || capacity == 0) return 0;
  return show_dialog(LAUNCHER_DIALOG_OPEN_FILE, "Select game file", nullptr, 0, nullptr, buf, capacity) == 1 ? 1 : 0;
}

int launcher_pick_folder(const char* title, char* buf, size_t capacity) {
  if (!buf || capacity == 0) return 0;
  return show_dialog(LAUNCHER_DIALOG_FOLDER, title ? title : "Select folder", nullptr, 0, nullptr, buf, capacity) == 1
             ? 1
             : 0;
}

// Gives -1 when there is no buffer or no dialog could be shown, which lets a caller tell that from
// 0 for a cancelled or refused choice.
int launcher_try_pick_file(const char* title, const char* const* patterns, int pattern_count,
                           const char* description, char* buf, size_t capacity) {
  if (!buf || capacity == 0) return -1;
  if (!title || !title[0]) title = "Select file";
  const int r = show_dialog(LAUNCHER_DIALOG_OPEN_FILE, title, patterns, pattern_count, description, buf, capacity);
  if (r != 1) return r;
  // A dialog can still return a file outside its filter, so the choice is checked again here.
  // Without patterns everything passes.
  if (patterns && pattern_count >= 1 && !matches_filter(buf, patterns, pattern_count)) {
    message_box(LAUNCHER_MESSAGE_WARNING, title, kWrongTypeText);
    buf[0] = '\0';
    return 0;
  }
  return 1;
}

// The same picker for callers that only need to know whether a file was chosen: -1 becomes 0.
int launcher_pick_file(const char* title, const char* const* patterns, int pattern_count, const char* description,
                       char* buf, size_t capacity) {
  return launcher_try_pick_file(title, patterns, pattern_count, description, buf, capacity) == 1 ? 1 : 0;
}

int launcher_pick_save_file(const char* title, const char* const* patterns, int pattern_count,
                            const char* description, char* buf, size_t capacity) {
  if (!buf || capacity == 0) return 0;
  if (!title) title = "Save file";
  if (show_dialog(LAUNCHER_DIALOG_SAVE_FILE, title, patterns, pattern_count, description, buf, capacity) != 1) return 0;
  // Every probe answer except missing leads to the question, so a path whose state is unclear is
  // not taken as free. Declining empties the buffer and reads as a cancel.
  if (plat_file_probe(buf, nullptr) != PLAT_FILE_MISSING) {
    const std::string question = std::string(buf) + " already exists.\nDo you want to replace it?";
    if (message_box(LAUNCHER_MESSAGE_REPLACE, title, question.c_str()) != 1) {
      buf[0] = '\0';
      return 0;
    }
  }
  return 1;
}

}  // extern "C"
