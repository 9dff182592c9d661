// The Mods page's pieces the lobby screens and the tests reach: the option
// editors, the feature list's order, Enable all / Disable all, the package
// search, the author line with its links and the page's error line. The
// page itself is draw_mods (launcher_views.h). Launcher thread only; the
// drawing functions run inside one UI frame.
#pragma once

#include <cstddef>
#include <cstdint>

#include "launcher/launcher_model.h"
#include "launcher/launcher_shell.h"
#include "launcher/recomp_launcher_mods.h"

namespace vor_launcher {

// Terminates every text of a record the provider filled (a provider that
// broke the contract cannot make the page read past a field).
void mod_seal(RecompLauncherCModFeature& record);
void mod_seal(RecompLauncherCModPackage& record);
void mod_seal(RecompLauncherCModOption& record);
void mod_seal(RecompLauncherCModChoice& record);
void mod_seal(RecompLauncherCModVersion& record);
void mod_seal(RecompLauncherCModDiagnostic& record);
void mod_seal(RecompLauncherCModResource& record);

// One row of the Features view: the provider's index and a copy of its record.
struct ModFeatureListItem {
  int index;
  RecompLauncherCModFeature feature;
};

// By group, name, package id, then feature id, each byte-wise ascending.
bool mod_feature_less(const ModFeatureListItem& a, const ModFeatureListItem& b);

// Whether the lower-cased needle occurs in the package's name, id, author and
// description (an empty needle matches every package).
bool mod_text_matches(const char* needle, const RecompLauncherCModPackage& package);

// The provider's error text, or "The mod operation failed." when there is
// none, into the model's status line.
void mod_note_error(LauncherModel* model);

// Switches every feature on or off, all or nothing: a failed switch undoes
// the switches made before it, latest first.
void set_all_mod_features(LauncherModel* model, bool enable);

// The integer editor's number for a value text: a base-10 signed 64-bit
// number (an empty text 0, anything else the minimum), clamped to the
// maximum, then to the minimum.
int64_t mod_integer_parse(const char* value, const RecompLauncherCModOption& option);
// The clamped value snapped down to the step grid anchored at the minimum
// (a step below 2 snaps nothing).
int64_t mod_integer_snap(int64_t value, const RecompLauncherCModOption& option);

// Whether a link from a package manifest may be opened: http, https and
// mailto URLs only (scheme case ignored).
bool mod_link_openable(const char* url);

// "by: " and the author text with the names of its links drawn as links.
void draw_linkified_mod_author(const char* author, const RecompLauncherCModAuthorLink* links, int link_count,
                               const LauncherTheme* theme);

// Where a choice editor takes its choices from: get fills one (false when
// it failed); a null get leaves every choice out.
struct ModChoiceSource {
  void* context;
  bool (*get)(void* context, int index, RecompLauncherCModChoice* out);
};

// The editor of the option's type under the current id (the value buffer
// starts as the option's value); true when a new value text was written.
bool draw_mod_option_editor(const RecompLauncherCModOption& option, const ModChoiceSource& choices, char* value,
                            size_t capacity);

// The option editors; true when a new value text was written to value.
bool draw_mod_text_option(const RecompLauncherCModOption& option, char* value, size_t capacity);
bool draw_mod_integer_option(const RecompLauncherCModOption& option, char* value, size_t capacity);

// One feature option, committed through the provider's feature_set_option.
void draw_mod_feature_option(LauncherModel* model, const RecompLauncherCModFeature& feature,
                             const RecompLauncherCModOption& option);

}  // namespace vor_launcher
