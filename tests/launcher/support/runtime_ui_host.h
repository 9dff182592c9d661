// A recording host for the in-game settings overlay: values and texts kept
// by item id, items it reports disabled, switches that make its callbacks
// fail, and a log of every call ("set display.fullscreen 2", "open 1",
// "changed", "activate system.reset", "text player.name Ann"); with an
// owning overlay handle and an item maker for the tests.
#pragma once

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "launcher/recomp_runtime_ui.h"
#include "launcher/recomp_runtime_ui_internal.h"

namespace vor_test {

class RuntimeUiHost {
 public:
  std::map<std::string, int> values;
  std::map<std::string, std::string> texts;
  std::set<std::string> disabled;
  std::vector<std::string> log;
  bool get_ok = true, set_ok = true, activate_ok = true, text_ok = true;
  // get_text writes this many bytes of 'x' with no terminator (0: off).
  size_t unterminated = 0;

  // A configuration with every callback.
  RecompRuntimeUiConfig config(const RecompRuntimeUiItem* items, size_t count) {
    RecompRuntimeUiConfig c{};
    c.items = items;
    c.item_count = count;
    c.user = this;
    c.get_value = [](void* u, const RecompRuntimeUiItem* item, int* out) {
      RuntimeUiHost* h = self(u);
      auto it = h->values.find(key(item));
      if (!h->get_ok || it == h->values.end()) return 0;
      *out = it->second;
      return 1;
    };
    c.set_value = [](void* u, const RecompRuntimeUiItem* item, int value) {
      RuntimeUiHost* h = self(u);
      h->log.push_back("set " + key(item) + " " + std::to_string(value));
      if (!h->set_ok) return 0;
      h->values[key(item)] = value;
      return 1;
    };
    c.activate = [](void* u, const RecompRuntimeUiItem* item) {
      self(u)->log.push_back("activate " + key(item));
      return self(u)->activate_ok ? 1 : 0;
    };
    c.is_enabled = [](void* u, const RecompRuntimeUiItem* item) { return self(u)->disabled.count(key(item)) ? 0 : 1; };
    c.on_changed = [](void* u) { self(u)->log.push_back("changed"); };
    c.on_open_changed = [](void* u, int open) { self(u)->log.push_back("open " + std::to_string(open)); };
    c.get_text = [](void* u, const RecompRuntimeUiItem* item, char* buffer, size_t size) {
      RuntimeUiHost* h = self(u);
      if (h->unterminated) {
        for (size_t i = 0; i < size && i < h->unterminated; i++) buffer[i] = 'x';
        return 1;
      }
      auto it = h->texts.find(key(item));
      if (!h->text_ok || it == h->texts.end()) return 0;
      std::snprintf(buffer, size, "%s", it->second.c_str());
      return 1;
    };
    c.set_text = [](void* u, const RecompRuntimeUiItem* item, const char* text) {
      RuntimeUiHost* h = self(u);
      h->log.push_back("text " + key(item) + " " + text);
      if (!h->text_ok) return 0;
      h->texts[key(item)] = text;
      return 1;
    };
    return c;
  }

  // A standard configuration with every standard item.
  RecompRuntimeUiStandardConfig standard(uint64_t item_set = (1ull << 17) - 1) {
    RecompRuntimeUiStandardConfig s{};
    s.config = config(nullptr, 0);
    s.item_set = item_set;
    s.view_mode_flags = RECOMP_RUNTIME_UI_VIEW_FIXED_WIDE | RECOMP_RUNTIME_UI_VIEW_ADAPTIVE;
    return s;
  }

  // Values for the standard items that a host would start with.
  void fill_standard_values() {
    values = {{"display.fullscreen", 0},      {"display.window_scale", 3},      {"display.view_mode", 1},
              {"display.widescreen_hud", 1},  {"graphics.integer_scale", 0},    {"graphics.linear_filter", 1},
              {"graphics.texture_filter", 0}, {"graphics.fmv_filter", 2},       {"graphics.resolution_scale", 4},
              {"graphics.color_correction", 0}, {"graphics.lcd_ghosting", 0},   {"audio.enabled", 1},
              {"audio.volume", 80}};
  }

  size_t count(const std::string& entry) const {
    size_t n = 0;
    for (const std::string& e : log) n += e == entry;
    return n;
  }

 private:
  static RuntimeUiHost* self(void* u) { return static_cast<RuntimeUiHost*>(u); }
  static std::string key(const RecompRuntimeUiItem* item) { return item && item->id ? item->id : "?"; }
};

// An overlay destroyed with the test, with input and placement shorthands.
struct OwnedUi {
  RecompRuntimeUi* ui;
  explicit OwnedUi(RecompRuntimeUi* u) : ui(u) {}
  ~OwnedUi() { recomp_runtime_ui_destroy(ui); }
  OwnedUi(const OwnedUi&) = delete;
  OwnedUi& operator=(const OwnedUi&) = delete;
  RecompRuntimeUi* operator->() const { return ui; }
  operator RecompRuntimeUi*() const { return ui; }
  int press(int code, int repeat = 0) { return recomp_runtime_ui_handle_input(ui, code, 1, repeat); }
  // Opens the overlay inside the named section, on its n-th item.
  void at(const char* section, size_t n);
};

// An item whose label is its id.
inline RecompRuntimeUiItem runtime_ui_item(const char* id, const char* section, int kind, int minimum = 0,
                                           int maximum = 1, int step = 1) {
  RecompRuntimeUiItem i{};
  i.id = id;
  i.section = section;
  i.label = id;
  i.kind = kind;
  i.minimum = minimum;
  i.maximum = maximum;
  i.step = step;
  return i;
}

// Index of the section named name, or the section count.
inline size_t section_index(const RecompRuntimeUi* ui, const std::string& name) {
  size_t i = 0;
  while (i < ui->section_count && name != ui->sections[i]) i++;
  return i;
}

inline void OwnedUi::at(const char* section, size_t n) {
  recomp_runtime_ui_open(ui);
  recomp_runtime_ui_enter_section(ui, section_index(ui, section));
  ui->chosen_item = n;
}

}  // namespace vor_test
