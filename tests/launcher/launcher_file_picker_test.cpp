// The file-picker front and the built-in browser's listing without a
// window: pattern matching, the sorted listing of a fixture folder (with
// broken links, a link loop, names that are not UTF-8 and folders that
// cannot be opened), where the browser opens for each kind, the desktop
// dialog's three outcomes handed to the model, and the shader preset scan
// of a fixture assets/shaders tree.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "launcher/launcher_input.h"
#include "launcher/launcher_model.h"
#include "launcher/launcher_view_helpers.h"
#include "tests/cdrom/disc_fixtures.h"

namespace {

namespace fs = std::filesystem;
using disc_fixtures::TempDir;
using disc_fixtures::write_file;
using vor_launcher::rom_picker;

// Replaces the whole picker state before setting the patterns, so no folder, open flag or message
// from an earlier test survives. The matcher and the listing take their patterns from this shared
// state rather than as an argument, so a test must call this before either of them.
void set_patterns(std::vector<std::string> patterns) {
  rom_picker() = vor_launcher::RomPickerState{};
  rom_picker().patterns = std::move(patterns);
}

// Reduces each row to its last path part, with "[D]" in front of folders, so one vector comparison
// checks the names, their order and the split between folders and files.
std::vector<std::string> names(const std::vector<vor_launcher::PickerEntry>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back((r.folder ? "[D]" : "") + fs::path(r.path).filename().string());
  return out;
}

// Restores an environment variable at the end of a test.
struct EnvGuard {
  std::string name, old;
  // Tells an unset variable from one set to an empty text: getenv gives null for the first and ""
  // for the second, and the destructor must bring back the same one.
  bool had;
  explicit EnvGuard(const char* n) : name(n) {
    // The value is copied into old because a later setenv or unsetenv may invalidate the pointer
    // getenv returned.
    const char* v = std::getenv(n);
    had = v != nullptr;
    if (v) old = v;
  }
  ~EnvGuard() {
    if (had)
      setenv(name.c_str(), old.c_str(), 1);
    else
      unsetenv(name.c_str());
  }
};

// The dialog the pickers show: a fixed answer, recorded calls.
struct DialogScript {
  // Handed back to the picker unchanged: 1 means path was chosen, 0 means cancelled, and -1 means
  // no dialog could be shown, which makes the built-in browser open.
  int answer = -1;
  std::string path;
  int calls = 0;
};
// The dialog hook is a plain function without a context argument, so it reaches its script through
// this pointer. It must be set for as long as the hooks are installed.
DialogScript* s_dialog = nullptr;
// Writes out only for answer 1, cut to cap. The other answers leave the buffer as the caller
// prepared it.
int scripted_dialog(LauncherDialogKind, const char*, const char* const*, int, const char*, char* out, size_t cap) {
  s_dialog->calls++;
  if (s_dialog->answer == 1) std::snprintf(out, cap, "%s", s_dialog->path.c_str());
  return s_dialog->answer;
}
int no_box(LauncherMessageKind, const char*, const char*) { return 0; }

// Sets the script pointer before installing the hooks and clears it after removing them, so the
// scripted dialog can't run with a null script. Declare it before the first picker request of a
// test.
struct DialogGuard {
  DialogScript script;
  DialogGuard() {
    s_dialog = &script;
    LauncherDialogHooks h{scripted_dialog, no_box};
    launcher_dialog_set_hooks(&h);
  }
  ~DialogGuard() {
    launcher_dialog_set_hooks(nullptr);
    s_dialog = nullptr;
  }
};

TEST(BuiltinPicker, patterns_match_the_file_name_without_case) {
  // A star also matches nothing, so "*.cue" takes ".cue" but not "cue", which lacks the dot. An
  // empty pattern or an empty list accepts every name. "SCUS_123.45" has no star and must match
  // the whole name. "/folder.cue/" is refused because nothing follows its last slash, so there is
  // no file name to match.
  struct Case {
    std::vector<std::string> patterns;
    const char* path;
    bool accepted;
  } cases[] = {
      {{"*.cue"}, "/d/GAME.CUE", true},
      {{"*.cue"}, "/d/game.cue.bak", false},
      {{"*.cue"}, "/d/.cue", true},
      {{"*.cue"}, "/d/cue", false},
      {{"*.*"}, "/d/README", true},
      {{"*"}, "/d/x", true},
      {{""}, "/d/x", true},
      {{}, "/d/anything", true},
      {{"*.cue", "*.bin"}, "C:\\games\\Track 01.BIN", true},
      {{"SCUS_123.45"}, "/d/scus_123.45", true},
      {{"SCUS_123.45"}, "/d/scus_123.456", false},
      {{"*.cue"}, "/folder.cue/", false},
  };
  for (const Case& c : cases) {
    set_patterns(c.patterns);
    EXPECT_EQ(vor_launcher::builtin_picker_matches(c.path), c.accepted) << c.path;
  }
}

TEST(BuiltinPicker, lists_folders_first_then_matching_files_by_lower_case_name) {
  TempDir dir;
  fs::create_directories(dir / "zeta");
  fs::create_directories(dir / "Beta");
  // The mixed case matters for the order: sorted by raw bytes, "Disc.cue" and "GAME.CUE" would
  // come before "alpha.cue". "game.cue.bak" and "notes.txt" are there to be filtered out.
  for (const char* f : {"alpha.cue", "GAME.CUE", "game.cue.bak", "Disc.cue", "disc 2.cue", "notes.txt"})
    write_file(dir / f, "x");
  set_patterns({"*.cue"});
  std::vector<vor_launcher::PickerEntry> rows;
  ASSERT_TRUE(vor_launcher::builtin_picker_list(dir.path.c_str(), rows));
  // Byte order of the lower-cased names: "disc 2.cue" (a blank) before "disc.cue".
  EXPECT_EQ(names(rows), (std::vector<std::string>{"[D]Beta", "[D]zeta", "alpha.cue", "disc 2.cue", "Disc.cue",
                                                    "GAME.CUE"}));
  // Rows carry the full path, not just the name. Index 2 is the first file, after the folders Beta
  // and zeta.
  EXPECT_EQ(rows[2].path, (dir / "alpha.cue").string());

  // "Disc" before "disc 2": a prefix sorts first; "*.*" takes dotless names.
  fs::remove_all(dir.path);
  // The folder is made again under the same path, so dir stays usable with none of the earlier
  // files in it.
  fs::create_directories(dir.path);
  write_file(dir / "disc 2", "x");
  write_file(dir / "Disc", "x");
  set_patterns({"*.*"});
  // rows still holds the six entries of the first listing. Expecting exactly two names also shows
  // that a listing replaces the old contents instead of adding to them.
  ASSERT_TRUE(vor_launcher::builtin_picker_list(dir.path.c_str(), rows));
  EXPECT_EQ(names(rows), (std::vector<std::string>{"Disc", "disc 2"}));

  // No matching file: only the sub-folders.
  fs::create_directories(dir / "sub");
  // "Disc" and "disc 2" are still on disk, but neither ends in ".cue", so only the new folder
  // remains.
  set_patterns({"*.cue"});
  ASSERT_TRUE(vor_launcher::builtin_picker_list(dir.path.c_str(), rows));
  EXPECT_EQ(names(rows), (std::vector<std::string>{"[D]sub"}));
}

TEST(BuiltinPicker, hostile_entries_are_skipped_and_bad_folders_refused) {
  TempDir dir;
  write_file(dir / "real.cue", "x");
  // This link and the next match "*.cue" by name, so only looking at what they lead to can keep
  // them out. The first points at nothing, the second at itself, which can't be resolved.
  fs::create_symlink(dir / "missing.cue", dir / "broken.cue");
  fs::create_symlink(dir / "loop.cue", dir / "loop.cue");
  fs::create_directory_symlink(dir.path, dir / "self");  // a folder link to itself
  // The bytes 0xff and 0xfe never occur in UTF-8. The name must still be listed, with its bytes
  // unchanged, or the file could not be opened from its row.
  write_file(dir / std::string("bad\xff\xfe.cue"), "x");
  // A link that leads to a real file counts as a file and is listed under its own name, not that
  // of its target.
  fs::create_symlink(dir / "real.cue", dir / "link.cue");
  set_patterns({"*.cue"});
  std::vector<vor_launcher::PickerEntry> rows;
  ASSERT_TRUE(vor_launcher::builtin_picker_list(dir.path.c_str(), rows));
  EXPECT_EQ(names(rows), (std::vector<std::string>{"[D]self", std::string("bad\xff\xfe.cue"), "link.cue", "real.cue"}));

  // Three folders that can't be listed: a regular file, a path that doesn't exist and an empty
  // text.
  for (const std::string& folder : {(dir / "real.cue").string(), (dir / "nowhere").string(), std::string()}) {
    // Puts a leftover row in place, so the check for an empty vector shows that a refusal clears
    // old rows and not merely that none were added.
    rows.push_back({});
    EXPECT_FALSE(vor_launcher::builtin_picker_list(folder.c_str(), rows)) << folder;
    EXPECT_TRUE(rows.empty());
  }
  EXPECT_FALSE(vor_launcher::builtin_picker_list(nullptr, rows));
}

TEST(BuiltinPicker, opens_where_the_kind_prefers) {
  TempDir dir;
  // The cases below overwrite or unset these three variables for the whole process. The guards put
  // them back even when an assertion ends the test early.
  EnvGuard home("HOME"), hint("RECOMP_DISC_HINT"), app("RECOMP_APPIMAGE_PATH");
  fs::create_directories(dir / "home");
  fs::create_directories(dir / "bios");
  fs::create_directories(dir / "app");
  fs::create_directories(dir / "hint");
  fs::create_directories(dir / "games");
  write_file(dir / "bios/scph.bin", "x");
  write_file(dir / "tools.zip", "x");
  write_file(dir / "hint/game.cue", "x");
  write_file(dir / "games/chosen.cue", "x");
  // The expected folder when HOME is unset and nothing else gives a place to start.
  const std::string cwd = fs::current_path().string();
  DialogGuard dialog;  // no desktop dialog: the built-in picker opens

  // Paths are relative to the fixture folder, and "" means not given. A file is preselected only
  // if it exists: "bios/none.bin" falls back to HOME although its folder is there. For a game, the
  // model's path wins over the disc hint, and the hint over the AppImage's folder.
  // "app/Player.AppImage" itself is never created, because only its folder has to exist.
  struct Case {
    const char* name;
    int kind;
    const char* bios;
    const char* zip;
    const char* rom;
    const char* hint;
    const char* appimage;
    bool home_set;
    std::string folder, file;
  } cases[] = {
      {"BIOS file preselected", 1, "bios/scph.bin", "", "", "", "", true, "bios", "bios/scph.bin"},
      {"missing BIOS falls to HOME", 1, "bios/none.bin", "", "", "", "", true, "home", ""},
      {"toolchain zip", 2, "", "tools.zip", "", "", "", true, ".", "tools.zip"},
      {"game path", 0, "", "", "games/chosen.cue", "hint/game.cue", "", true, "games", "games/chosen.cue"},
      {"disc hint", 0, "", "", "", "hint/game.cue", "", true, "hint", "hint/game.cue"},
      {"hint ignored for a BIOS", 1, "", "", "", "hint/game.cue", "", true, "home", ""},
      {"kind 3 has no file", 3, "", "", "games/chosen.cue", "hint/game.cue", "", true, "home", ""},
      {"folder of the AppImage", 0, "", "", "", "", "app/Player.AppImage", true, "app", ""},
      {"AppImage folder missing", 0, "", "", "", "", "gone/Player.AppImage", true, "home", ""},
      {"HOME unset: current folder", 0, "", "", "", "", "", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new model, so a path set by one case can't decide where the next one opens.
    auto m = std::make_unique<LauncherModel>();
    launcher_model_init(m.get(), nullptr, nullptr, nullptr);
    // Keeps "" as "". Joining it to the fixture folder would give that folder's own path, and an
    // absent setting would look like a present one.
    auto in = [&](const char* rel) { return rel[0] ? (dir / rel).string() : std::string(); };
    std::snprintf(m->settings.bios, sizeof m->settings.bios, "%s", in(c.bios).c_str());
    std::snprintf(m->toolchain_zip, sizeof m->toolchain_zip, "%s", in(c.zip).c_str());
    std::snprintf(m->rom_path, sizeof m->rom_path, "%s", in(c.rom).c_str());
    // Cases without a hint or an AppImage set the variable to an empty text instead of unsetting
    // it. The picker has to treat that as no value.
    setenv("RECOMP_DISC_HINT", in(c.hint).c_str(), 1);
    setenv("RECOMP_APPIMAGE_PATH", in(c.appimage).c_str(), 1);
    if (c.home_set)
      setenv("HOME", (dir / "home").c_str(), 1);
    else
      unsetenv("HOME");
    // Title, patterns and label are left out, so only the kind, the model and the environment
    // decide the folder and the file.
    vor_launcher::request_file_picker(m.get(), c.kind, nullptr, nullptr, 0, nullptr, false);
    const auto& p = rom_picker();
    EXPECT_TRUE(p.open);
    EXPECT_TRUE(p.focus_request);
    // "" the current folder, "." the fixture folder itself.
    const std::string want_folder = c.folder.empty() ? cwd : c.folder == "." ? dir.path.string() : (dir / c.folder).string();
    EXPECT_EQ(p.folder, want_folder);
    // The preselected file is a full path, or "" when the picker has only a folder to offer.
    EXPECT_EQ(p.file, in(c.file.c_str()));
  }
  // One call for each of the ten cases: the desktop dialog is tried first every time, and the
  // browser opens only because it answers -1.
  EXPECT_EQ(dialog.script.calls, 10);
}

TEST(BuiltinPicker, resets_with_the_kinds_title_patterns_and_label) {
  DialogGuard dialog;
  // The null entry lies within the count of 2 passed below, so the picker has to step over it
  // rather than stop at the count.
  const char* pats[] = {"*.zip", nullptr};
  for (int kind : {0, 1, 2, 3}) {
    // Leaves a message behind, so the empty message expected below shows that a request resets it.
    rom_picker().message[0] = 'x';
    // The model can be null here because the scripted dialog gives no path that would have to be
    // stored in it. An empty title selects the default of the kind, while kind 3 passes its own.
    vor_launcher::request_file_picker(nullptr, kind, kind == 3 ? "Select Disc 2" : "", pats, 2, "Archives", true);
    const auto& p = rom_picker();
    const char* want = kind == 1 ? "Select BIOS file" : kind == 2 ? "Select toolchain zip" : kind == 3 ? "Select Disc 2"
                                                                                                     : "Select game file";
    EXPECT_STREQ(p.title, want);
    EXPECT_EQ(p.kind, kind);
    EXPECT_TRUE(p.inline_in_wizard);
    EXPECT_EQ(p.patterns, std::vector<std::string>{"*.zip"});  // the null pattern dropped
    EXPECT_EQ(p.pattern_label, "Archives");
    EXPECT_STREQ(p.message, "");
  }
  // A title longer than the field is cut to 95 characters.
  const std::string long_title(200, 'T');
  vor_launcher::request_file_picker(nullptr, 0, long_title.c_str(), nullptr, 0, nullptr, false);
  EXPECT_EQ(std::strlen(rom_picker().title), 95u);
}

TEST(BuiltinPicker, the_desktop_dialog_hands_its_choice_to_the_model_by_kind) {
  TempDir dir;
  write_file(dir / "a.cue", "x");
  write_file(dir / "b.cue", "x");
  write_file(dir / "c.cue", "x");
  write_file(dir / "scph.bin", "x");
  write_file(dir / "tools.zip", "x");
  DialogGuard dialog;
  RecompLauncherCConfig config{};
  config.system_title = "PLAYSTATION";
  // Named strings, because the roster below keeps only their c_str() pointers. They must live as
  // long as the roster is read.
  const std::string p1 = (dir / "a.cue").string(), p2 = (dir / "b.cue").string(), p3 = (dir / "c.cue").string();
  // Disc 1 is a.cue and disc 2 is c.cue. The second one is what the kind 3 request below replaces
  // with b.cue.
  RecompLauncherCDisc roster[2] = {{1, nullptr, p1.c_str()}, {2, nullptr, p3.c_str()}};
  config.disc_roster = roster;
  config.disc_roster_count = 2;
  auto m = std::make_unique<LauncherModel>();
  launcher_model_init(m.get(), nullptr, &config, nullptr);
  // Clears what earlier tests left in the shared state, so the checks that the browser stayed
  // closed speak only of the requests made here.
  rom_picker() = vor_launcher::RomPickerState{};

  // Cancelled: nothing changes, nothing opens.
  dialog.script.answer = 0;
  vor_launcher::request_file_picker(m.get(), 0, "Select Disc", nullptr, 0, nullptr, false);
  EXPECT_FALSE(rom_picker().open);
  EXPECT_STREQ(m->rom_path, "");

  dialog.script.answer = 1;
  dialog.script.path = p2;
  vor_launcher::request_file_picker(m.get(), 0, "Select Disc", nullptr, 0, nullptr, false);
  EXPECT_FALSE(rom_picker().open);
  EXPECT_EQ(std::string(m->rom_path), p2);

  dialog.script.path = (dir / "tools.zip").string();
  // A stale error, to show that choosing a zip clears it along with storing the path.
  std::snprintf(m->job_error, sizeof m->job_error, "%s", "old error");
  vor_launcher::request_file_picker(m.get(), 2, nullptr, nullptr, 0, nullptr, false);
  EXPECT_EQ(std::string(m->toolchain_zip), dialog.script.path);
  EXPECT_STREQ(m->job_error, "");
  // The kind is recorded in the picker state even though the desktop dialog answered and the
  // browser never opened.
  EXPECT_EQ(rom_picker().kind, 2);

  dialog.script.path = (dir / "scph.bin").string();
  vor_launcher::request_file_picker(m.get(), 1, nullptr, nullptr, 0, nullptr, false);
  // The path may be adopted at once or held back as pending for a confirmation. Both count as
  // delivered, so the test doesn't depend on which one this setup leads to.
  EXPECT_TRUE(std::string(m->bios_pending) == dialog.script.path || std::string(m->settings.bios) == dialog.script.path)
      << m->bios_pending << " / " << m->settings.bios;

  // Kind 3 goes to the targeted disc and consumes the target; without a
  // target nothing changes, and the target stays consumed.
  dialog.script.path = p2;
  // The target is an index into the roster, so 1 is the second disc. -1 means no target.
  vor_launcher::disc_slot_target() = 1;
  vor_launcher::request_file_picker(m.get(), 3, nullptr, nullptr, 0, nullptr, false);
  EXPECT_EQ(std::string(launcher_model_disc_path(m.get(), 1)), p2);
  EXPECT_EQ(vor_launcher::disc_slot_target(), -1);
  // Uses a different path from the one now in slot 1, so a request that wrote there without a
  // target would show up as p3.
  dialog.script.path = p3;
  vor_launcher::request_file_picker(m.get(), 3, nullptr, nullptr, 0, nullptr, false);
  EXPECT_EQ(std::string(launcher_model_disc_path(m.get(), 1)), p2);
  EXPECT_EQ(vor_launcher::disc_slot_target(), -1);
  EXPECT_FALSE(rom_picker().open);
}

// ---- Shader presets ----------------------------------------------------------------------------------

struct InFolder {
  fs::path old;
  // The member initialiser reads the old folder before the body changes it. The current folder
  // belongs to the whole process, so the destructor has to put it back for later tests.
  explicit InFolder(const fs::path& p) : old(fs::current_path()) { fs::current_path(p); }
  ~InFolder() { fs::current_path(old); }
};

// Joins label and path as "label=path", so one text comparison covers both.
std::vector<std::string> preset_rows() {
  std::vector<std::string> out;
  for (const auto& p : vor_launcher::shader_presets()) out.push_back(p.label + "=" + p.path);
  return out;
}

TEST(ShaderPresets, labels_come_from_the_relative_path) {
  // Only the last extension goes, in either case, so "x.y.glsl" keeps its first dot. Slashes,
  // backslashes, "_" and "-" become blanks and each word gets a capital: "crt/royale_fast.glslp"
  // becomes "Crt Royale Fast". A dot starts no new word, hence "X.y", and bytes outside ASCII stay
  // as they are.
  struct Case {
    const char* relative;
    const char* label;
  } cases[] = {
      {"crt/royale_fast.glslp", "Crt Royale Fast"}, {"A/B.GLSLP", "A B"},    {"crt-a.glsl", "Crt A"},
      {"crt_a.glslp", "Crt A"},                    {"x.y.glsl", "X.y"},     {"already Up.glsl", "Already Up"},
      {"\xc3\xa9t\xc3\xa9.glsl", "\xc3\xa9t\xc3\xa9"}, {"a\\b.glsl", "A B"},
  };
  for (const Case& c : cases) EXPECT_EQ(vor_launcher::shader_preset_label(c.relative), c.label) << c.relative;
}

TEST(ShaderPresets, the_scan_keeps_visible_glsl_files_sorted_by_label) {
  TempDir dir;
  // The scan looks for assets/shaders below the current folder. This is declared after dir so that
  // it is destroyed first, and the process has left the folder before dir is cleaned up.
  InFolder here(dir.path);
  vor_launcher::refresh_shader_presets();
  EXPECT_TRUE(vor_launcher::shader_presets().empty()) << "no shader folder";

  const fs::path root = dir / "assets/shaders";
  // A leading "_" or "." hides an entry, whether it is the file or a folder above it:
  // "_private/x.glsl", ".git/y.glsl", "a/_b.glsl" and ".hidden.glsl" all stay out. The extension
  // counts in either case, so "plain.GLSL" stays in.
  for (const char* f : {"crt/royale_fast.glslp", "_private/x.glsl", ".git/y.glsl", "a/_b.glsl", "A/B.GLSLP",
                        "crt-a.glsl", "crt_a.glslp", "readme.txt", ".hidden.glsl", "plain.GLSL"})
    write_file(root / f, "x");
  fs::create_symlink(root / "gone.glsl", root / "broken.glsl");
  fs::create_directory_symlink(root, root / "loop");  // not followed by the walk
  // Unlike the broken link, this one leads to a real file and gets a row under its own name, so
  // the same shader appears twice.
  fs::create_symlink(root / "crt_a.glslp", root / "alias.glsl");
  // A folder whose name ends like a shader must not become a preset.
  fs::create_directories(root / "dir.glsl");
  vor_launcher::refresh_shader_presets();
  // Six rows are expected: A B, Alias, two called Crt A, Crt Royale Fast and Plain. The count is
  // asserted first because the checks after it index up to 5.
  std::vector<std::string> rows = preset_rows();
  // The two "Crt A" labels have no fixed order between them.
  ASSERT_EQ(rows.size(), 6u) << testing::PrintToString(rows);
  EXPECT_EQ(rows[0], "A B=assets/shaders/A/B.GLSLP");
  EXPECT_EQ(rows[1], "Alias=assets/shaders/alias.glsl");
  EXPECT_EQ(rows[2].substr(0, 6), "Crt A=");
  EXPECT_EQ(rows[3].substr(0, 6), "Crt A=");
  // The labels are equal, so the rows can differ only in their paths. This shows that both files
  // were kept and not one of them twice.
  EXPECT_NE(rows[2], rows[3]);
  EXPECT_EQ(rows[4], "Crt Royale Fast=assets/shaders/crt/royale_fast.glslp");
  EXPECT_EQ(rows[5], "Plain=assets/shaders/plain.GLSL");

  // The scan runs afresh: a removed file is gone on the next call.
  fs::remove(root / "plain.GLSL");
  vor_launcher::refresh_shader_presets();
  EXPECT_EQ(vor_launcher::shader_presets().size(), 5u);
}

}  // namespace
