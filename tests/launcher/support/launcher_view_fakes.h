// Recording fakes of the two host tables the launcher's views call: the
// netplay callbacks and the mod provider. Each records the calls it got
// (name and text argument) and answers from fields the test sets.
#pragma once

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "launcher/recomp_launcher.h"
#include "launcher/recomp_launcher_mods.h"

namespace vor_test {

struct FakeNetplay {
  RecompLauncherCNetplayCallbacks table{};
  std::vector<std::string> calls;
  int in_lobby = 0;
  bool with_in_lobby = true;

  FakeNetplay() { rebuild(); }
  void rebuild() {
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
  int count(const std::string& name) const {
    int n = 0;
    for (const std::string& c : calls) n += c == name;
    return n;
  }
};

struct FakeModFeature {
  std::string name;
  bool enabled;
};

struct FakeModProvider {
  RecompLauncherCModProvider table{};
  std::vector<std::string> calls;
  int commit_result = 1;
  std::string error_text;  // empty: error() answers null
  bool with_commit = true;
  bool with_error = true;
  std::vector<FakeModFeature> features;

  FakeModProvider() { rebuild(); }
  void rebuild() {
    table = RecompLauncherCModProvider{};
    table.user = this;
    if (with_commit)
      table.commit = [](void* u, const char* rom) {
        auto* self = static_cast<FakeModProvider*>(u);
        self->calls.push_back(std::string("commit ") + (rom ? rom : "(null)"));
        return self->commit_result;
      };
    if (with_error)
      table.error = [](void* u) -> const char* {
        auto* self = static_cast<FakeModProvider*>(u);
        self->calls.push_back("error");
        return self->error_text.empty() ? nullptr : self->error_text.c_str();
      };
    table.feature_count = [](void* u) { return (int)static_cast<FakeModProvider*>(u)->features.size(); };
    table.feature_get = [](void* u, int index, RecompLauncherCModFeature* out) {
      auto* self = static_cast<FakeModProvider*>(u);
      if (index < 0 || index >= (int)self->features.size()) return 0;
      std::memset(out, 0, sizeof *out);
      std::snprintf(out->name, sizeof out->name, "%s", self->features[(size_t)index].name.c_str());
      out->enabled = self->features[(size_t)index].enabled ? 1 : 0;
      return 1;
    };
  }
};

}  // namespace vor_test
