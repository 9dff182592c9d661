// Recording fakes of the two host tables the launcher's views call: the
// netplay callbacks and the mod provider. Each records the calls it got
// (name and text argument) and answers from fields the test sets.
#pragma once

#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "launcher/recomp_launcher.h"
#include "launcher/recomp_launcher_mods.h"

namespace vor_test {

// Stands in for the launcher's host side in view tests, with plain data that a test edits and
// reads. Both fakes fill a C table of callbacks whose user pointer leads back to the fake, so a
// call through the table lands in a captureless lambda that logs it or looks up the test's data.
// rebuild() runs in the constructors and has to run again after a change to which entries exist. A
// copied fake's table still points at the original until rebuild() runs on the copy.
struct FakeNetplay {
  RecompLauncherCNetplayCallbacks table{};
  std::vector<std::string> calls;
  int in_lobby = 0;
  // Read by rebuild() alone, so flipping it changes nothing until that is called again.
  bool with_in_lobby = true;

  FakeNetplay() { rebuild(); }
  void rebuild() {
    // Starting from an empty table clears an entry that an earlier rebuild() had set.
    table = RecompLauncherCNetplayCallbacks{};
    table.user = this;
    if (with_in_lobby)
      table.in_lobby = [](void* u) {
        auto* self = static_cast<FakeNetplay*>(u);
        self->calls.push_back("in_lobby");
        return self->in_lobby;
      };
    table.request_list = [](void* u) { static_cast<FakeNetplay*>(u)->calls.push_back("request_list"); };
  }
  // Matches whole entries, unlike FakeModProvider::count(), which matches prefixes.
  int count(const std::string& name) const {
    int n = 0;
    for (const std::string& c : calls) n += c == name;
    return n;
  }
};

// rec.choice_count need not be filled in: the option getters overwrite it with the size of
// choices.
struct FakeModOption {
  RecompLauncherCModOption rec{};
  std::vector<RecompLauncherCModChoice> choices;
};

// Source data for one feature record, which feature_get copies into the C struct. Lookups go by
// the pair pid() and fid(), so a feature given just the name Fog answers to package pkg and id
// Fog. Of two features with the same pair, the first is found.
struct FakeModFeature {
  std::string name;
  bool enabled = false;
  std::string id;          // empty: the name
  std::string package_id;  // empty: "pkg"
  std::string package_name;
  std::string group;
  std::string author;
  std::vector<RecompLauncherCModAuthorLink> links;
  std::string source_url;
  int channel = 0;
  bool hidden = false;
  bool camera = false;
  std::string status;
  // Set apart from diagnostics: feature_get reports this flag, while diagnostic_count reports the
  // size of the list.
  bool has_diagnostic = false;
  std::vector<FakeModOption> options;
  std::vector<RecompLauncherCModResource> resources;
  std::vector<RecompLauncherCModDiagnostic> diagnostics;
  std::string fid() const { return id.empty() ? name : id; }
  std::string pid() const { return package_id.empty() ? "pkg" : package_id; }
};

// Lookups go by rec.id, and the option count handed out comes from options, not from rec.
struct FakeModPackage {
  RecompLauncherCModPackage rec{};
  std::vector<FakeModOption> options;
  std::vector<std::string> versions;  // the selected one is rec.version
};

// Every entry is optional (names in `absent` are left null by rebuild());
// changes, commit and error are recorded as "name arg ..."; a name in
// `fail` makes that entry fail (answering 0) on its fail-th call, 1
// being the first (0: every call), and error() then answers error_text.
struct FakeModProvider {
  RecompLauncherCModProvider table{};
  std::vector<std::string> calls;
  // What commit answers. An entry for commit in fail does not alter it, since go() is called there
  // just to count.
  int commit_result = 1;
  std::string error_text;  // empty: error() answers null
  bool with_commit = true;
  bool with_error = true;
  std::vector<FakeModFeature> features;
  std::vector<FakeModPackage> packages;
  std::vector<RecompLauncherCModDiagnostic> load_problems;
  // Takes effect at the next rebuild(), whereas fail is consulted during the calls.
  std::set<std::string> absent;
  std::map<std::string, int> fail;
  // Filled by go(), so entries that do not call it, such as feature_option_get or version_get, are
  // neither counted here nor affected by fail.
  std::map<std::string, int> made;  // calls made per entry
  std::string extension, filter_label;
  FakeModProvider() { rebuild(); }

  static FakeModProvider* me(void* u) { return static_cast<FakeModProvider*>(u); }
  // Counts the call; false when it is to fail.
  bool go(const std::string& name) {
    // A new name starts at 0, so the first call gives n = 1. With fail set to 2 for enable, call 1
    // passes, call 2 fails and call 3 passes again; with 0 the call fails whatever n is.
    const int n = ++made[name];
    auto it = fail.find(name);
    return it == fail.end() || (it->second > 0 && n != it->second);
  }
  void record(const std::string& text) { calls.push_back(text); }
  // The result points into the features vector, so changes made through it show in later gets. It
  // can go stale once the vector grows or shrinks.
  FakeModFeature* feature(const char* pkg, const char* id) {
    for (FakeModFeature& f : features)
      if (f.pid() == pkg && f.fid() == id) return &f;
    return nullptr;
  }
  FakeModPackage* package(const char* id) {
    for (FakeModPackage& p : packages)
      if (std::strcmp(p.rec.id, id) == 0) return &p;
    return nullptr;
  }
  FakeModOption* option(std::vector<FakeModOption>& list, const char* id) {
    for (FakeModOption& o : list)
      if (std::strcmp(o.rec.id, id) == 0) return &o;
    return nullptr;
  }
  // rfind() from position 0 accepts the prefix at the start alone, so counting set_option leaves
  // out the feature_set_option entries.
  int count(const std::string& prefix) const {
    int n = 0;
    for (const std::string& c : calls) n += c.rfind(prefix, 0) == 0;
    return n;
  }

  void rebuild() {
    table = RecompLauncherCModProvider{};
    table.user = this;
    auto on = [this](const char* name) { return absent.count(name) == 0; };
    // The table keeps a raw pointer into the string, so rebuild() must follow a change of
    // extension or filter_label, or the pointer may dangle.
    table.package_extension = extension.empty() ? nullptr : extension.c_str();
    table.package_file_description = filter_label.empty() ? nullptr : filter_label.c_str();
    if (with_commit && on("commit"))
      table.commit = [](void* u, const char* rom) {
        auto* self = me(u);
        self->record(std::string("commit ") + (rom ? rom : "(null)"));
        self->go("commit");
        return self->commit_result;
      };
    if (with_error && on("error"))
      table.error = [](void* u) -> const char* {
        auto* self = me(u);
        self->record("error");
        // The pointer belongs to error_text and holds until the test changes that string.
        return self->error_text.empty() ? nullptr : self->error_text.c_str();
      };
    if (on("feature_count")) table.feature_count = [](void* u) { return (int)me(u)->features.size(); };
    if (on("feature_get"))
      table.feature_get = [](void* u, int index, RecompLauncherCModFeature* out) {
        auto* self = me(u);
        // go() comes first so that the call is counted even for a bad index; a number in fail
        // therefore counts calls, not valid features.
        if (!self->go("feature_get") || index < 0 || index >= (int)self->features.size()) return 0;
        const FakeModFeature& f = self->features[(size_t)index];
        // Zeroing leaves the fields that are not set below at 0 or empty. Each snprintf that
        // follows cuts a text too long for its field and still terminates it.
        std::memset(out, 0, sizeof *out);
        std::snprintf(out->name, sizeof out->name, "%s", f.name.c_str());
        std::snprintf(out->feature_id, sizeof out->feature_id, "%s", f.fid().c_str());
        std::snprintf(out->package_id, sizeof out->package_id, "%s", f.pid().c_str());
        std::snprintf(out->package_name, sizeof out->package_name, "%s", f.package_name.c_str());
        std::snprintf(out->group, sizeof out->group, "%s", f.group.c_str());
        std::snprintf(out->author, sizeof out->author, "%s", f.author.c_str());
        std::snprintf(out->source_url, sizeof out->source_url, "%s", f.source_url.c_str());
        std::snprintf(out->status, sizeof out->status, "%s", f.status.c_str());
        // Copying stops after eight links, however many the test listed.
        for (size_t i = 0; i < f.links.size() && i < 8; i++) out->author_links[i] = f.links[i];
        out->author_link_count = (int32_t)f.links.size();
        out->enabled = f.enabled ? 1 : 0;
        out->channel = f.channel;
        out->hidden = f.hidden ? 1 : 0;
        out->camera_input = f.camera ? 1 : 0;
        out->has_diagnostic = f.has_diagnostic ? 1 : 0;
        out->option_count = (int32_t)f.options.size();
        return 1;
      };
    if (on("feature_enable"))
      table.feature_enable = [](void* u, const char* pkg, const char* id, int enabled) {
        auto* self = me(u);
        // Logged before the outcome is known, so calls that fail or name an unknown feature appear
        // too.
        self->record(std::string("feature_enable ") + pkg + " " + id + " " + std::to_string(enabled));
        FakeModFeature* f = self->feature(pkg, id);
        if (!self->go("feature_enable") || !f) return 0;
        // State changes on success alone, so after a refused call feature_get still reports the
        // old value.
        f->enabled = enabled != 0;
        return 1;
      };
    if (on("feature_option_get"))
      table.feature_option_get = [](void* u, const char* pkg, const char* id, int index, RecompLauncherCModOption* out) {
        FakeModFeature* f = me(u)->feature(pkg, id);
        if (!f || index < 0 || index >= (int)f->options.size()) return 0;
        *out = f->options[(size_t)index].rec;
        out->choice_count = (int32_t)f->options[(size_t)index].choices.size();
        return 1;
      };
    if (on("feature_choice_get"))
      table.feature_choice_get = [](void* u, const char* pkg, const char* id, const char* option, int index,
                                    RecompLauncherCModChoice* out) {
        auto* self = me(u);
        FakeModFeature* f = self->feature(pkg, id);
        // An unknown feature gives a null option, so the check below answers 0 for a wrong feature
        // and a wrong option alike.
        FakeModOption* o = f ? self->option(f->options, option) : nullptr;
        if (!o || index < 0 || index >= (int)o->choices.size()) return 0;
        *out = o->choices[(size_t)index];
        return 1;
      };
    if (on("feature_set_option"))
      table.feature_set_option = [](void* u, const char* pkg, const char* id, const char* option, const char* value) {
        auto* self = me(u);
        // The package is left out of this entry, unlike that of feature_enable: the text is the
        // name, then id, option and value.
        self->record(std::string("feature_set_option ") + id + " " + option + " " + value);
        FakeModFeature* f = self->feature(pkg, id);
        FakeModOption* o = f ? self->option(f->options, option) : nullptr;
        if (!self->go("feature_set_option") || !o) return 0;
        // Written into the stored record, so the next feature_option_get shows the new value.
        std::snprintf(o->rec.value, sizeof o->rec.value, "%s", value);
        return 1;
      };
    if (on("diagnostic_count"))
      table.diagnostic_count = [](void* u, const char* pkg, const char* id) {
        FakeModFeature* f = me(u)->feature(pkg, id);
        return f ? (int)f->diagnostics.size() : 0;
      };
    if (on("diagnostic_get"))
      table.diagnostic_get = [](void* u, const char* pkg, const char* id, int index, RecompLauncherCModDiagnostic* out) {
        FakeModFeature* f = me(u)->feature(pkg, id);
        if (!f || index < 0 || index >= (int)f->diagnostics.size()) return 0;
        *out = f->diagnostics[(size_t)index];
        return 1;
      };
    if (on("feature_resource_count"))
      table.feature_resource_count = [](void* u, const char* pkg, const char* id) {
        FakeModFeature* f = me(u)->feature(pkg, id);
        return f ? (int)f->resources.size() : 0;
      };
    if (on("feature_resource_get"))
      table.feature_resource_get = [](void* u, const char* pkg, const char* id, int index,
                                      RecompLauncherCModResource* out) {
        FakeModFeature* f = me(u)->feature(pkg, id);
        if (!f || index < 0 || index >= (int)f->resources.size()) return 0;
        *out = f->resources[(size_t)index];
        return 1;
      };
    if (on("feature_resource_set_path"))
      table.feature_resource_set_path = [](void* u, const char* pkg, const char* id, const char* res, const char* path) {
        auto* self = me(u);
        self->record(std::string("feature_resource_set_path ") + res + " " + path);
        FakeModFeature* f = self->feature(pkg, id);
        if (!self->go("feature_resource_set_path") || !f) return 0;
        for (RecompLauncherCModResource& r : f->resources)
          if (std::strcmp(r.id, res) == 0) {
            // The path is taken as given, with no look at the disk, and the resource counts as
            // valid from then on.
            std::snprintf(r.path, sizeof r.path, "%s", path);
            r.valid = 1;
            return 1;
          }
        return 0;
      };
    if (on("package_count")) table.package_count = [](void* u) { return (int)me(u)->packages.size(); };
    if (on("package_get"))
      table.package_get = [](void* u, int index, RecompLauncherCModPackage* out) {
        auto* self = me(u);
        if (!self->go("package_get") || index < 0 || index >= (int)self->packages.size()) return 0;
        *out = self->packages[(size_t)index].rec;
        // Taken from the vector, so a test that adds an option need not adjust rec.
        out->option_count = (int32_t)self->packages[(size_t)index].options.size();
        return 1;
      };
    if (on("option_get"))
      table.option_get = [](void* u, const char* pkg, int index, RecompLauncherCModOption* out) {
        FakeModPackage* p = me(u)->package(pkg);
        if (!p || index < 0 || index >= (int)p->options.size()) return 0;
        *out = p->options[(size_t)index].rec;
        out->choice_count = (int32_t)p->options[(size_t)index].choices.size();
        return 1;
      };
    if (on("choice_get"))
      table.choice_get = [](void* u, const char* pkg, const char* option, int index, RecompLauncherCModChoice* out) {
        auto* self = me(u);
        FakeModPackage* p = self->package(pkg);
        FakeModOption* o = p ? self->option(p->options, option) : nullptr;
        if (!o || index < 0 || index >= (int)o->choices.size()) return 0;
        *out = o->choices[(size_t)index];
        return 1;
      };
    if (on("set_option"))
      table.set_option = [](void* u, const char* pkg, const char* option, const char* value) {
        auto* self = me(u);
        self->record(std::string("set_option ") + pkg + " " + option + " " + value);
        FakeModPackage* p = self->package(pkg);
        FakeModOption* o = p ? self->option(p->options, option) : nullptr;
        if (!self->go("set_option") || !o) return 0;
        std::snprintf(o->rec.value, sizeof o->rec.value, "%s", value);
        return 1;
      };
    if (on("enable"))
      table.enable = [](void* u, const char* pkg, int enabled) {
        auto* self = me(u);
        self->record(std::string("enable ") + pkg + " " + std::to_string(enabled));
        FakeModPackage* p = self->package(pkg);
        if (!self->go("enable") || !p) return 0;
        // Stored as passed, where feature_enable reduces the number to a bool.
        p->rec.enabled = enabled;
        return 1;
      };
    if (on("version_count"))
      table.version_count = [](void* u, const char* pkg) {
        FakeModPackage* p = me(u)->package(pkg);
        return p ? (int)p->versions.size() : 0;
      };
    if (on("version_get"))
      table.version_get = [](void* u, const char* pkg, int index, RecompLauncherCModVersion* out) {
        FakeModPackage* p = me(u)->package(pkg);
        if (!p || index < 0 || index >= (int)p->versions.size()) return 0;
        std::snprintf(out->version, sizeof out->version, "%s", p->versions[(size_t)index].c_str());
        // Derived by comparing with rec.version, so a select shows up here without a second flag
        // to keep in step.
        out->selected = p->versions[(size_t)index] == p->rec.version;
        return 1;
      };
    if (on("select"))
      table.select = [](void* u, const char* pkg, const char* version) {
        auto* self = me(u);
        self->record(std::string("select ") + pkg + " " + version);
        FakeModPackage* p = self->package(pkg);
        if (!self->go("select") || !p) return 0;
        // The version is not looked up in versions: one that is not listed is still stored, and
        // version_get then marks none as selected.
        std::snprintf(p->rec.version, sizeof p->rec.version, "%s", version);
        return 1;
      };
    if (on("install"))
      table.install = [](void* u, const char* path) {
        auto* self = me(u);
        self->record(std::string("install ") + path);
        // The package list stays as it is; a test that needs the new package to show has to add it
        // to packages itself.
        return self->go("install") ? 1 : 0;
      };
    if (on("remove"))
      table.remove = [](void* u, const char* pkg, const char* version) {
        auto* self = me(u);
        self->record(std::string("remove ") + pkg + " " + version);
        FakeModPackage* p = self->package(pkg);
        if (!self->go("remove") || !p) return 0;
        // The index is the distance of p from the start of the vector. The package goes with its
        // whole version list, whichever version was named, and later packages move down: removing
        // index 1 of 3 puts the old index 2 at 1.
        self->packages.erase(self->packages.begin() + (p - self->packages.data()));
        return 1;
      };
    if (on("load_problem_count")) table.load_problem_count = [](void* u) { return (int)me(u)->load_problems.size(); };
    if (on("load_problem_get"))
      table.load_problem_get = [](void* u, int index, RecompLauncherCModDiagnostic* out) {
        auto* self = me(u);
        // An index outside the list answers 0 and leaves out untouched.
        if (index < 0 || index >= (int)self->load_problems.size()) return 0;
        *out = self->load_problems[(size_t)index];
        return 1;
      };
  }
};

}  // namespace vor_test
