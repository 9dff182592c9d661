// A GPU on real guest RAM with the DMA controller in front of it, for the
// widescreen engine's transforms, UI prepass and backdrop: ordering tables
// written into RAM and sent by DMA channel 2, words straight to GP0 from a
// chosen source address, a frame counter the tests move, and the recording
// renderer back end.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "psx-runtime/core/guest_time.h"
#include "psx-runtime/core/memory_internal.h"
#include "psx-runtime/core/psx_runtime.h"
#include "psx-runtime/devices/dma.h"
#include "psx-runtime/gpu/gpu.h"
#include "psx-runtime/gpu/gpu_widescreen.h"
#include "tests/gpu/gpu_fixture.h"

namespace gpu_test {

inline uint32_t g_ws_frame = 100;
inline uint32_t ws_test_frame() { return g_ws_frame; }

class WsMachine : public GpuTest {
 protected:
  void SetUp() override {
    GpuTest::SetUp();
    psx_devices_set_hooks(nullptr);
    psx_cycles_reset_for_boot();
    memory_reset();
    memory_bus_set_hooks(nullptr);
    interrupts_init();
    psx_irq_set_cause_ptr(&cause_);
    dma_init();
    dma_install();
    g_ws_frame = 100;
    GpuHooks hooks = fixture_hooks();
    hooks.frame_count = ws_test_frame;
    gpu_set_hooks(&hooks);
    use_recording_backend();
    gpu_write_gp1(0x08000001u);  // 320x240, 15-bit
    gpu_write_gp1(0x03000000u);
    gp0({0xE3000000u, 0xE4000000u | 511u << 10 | 1023u, 0xE5000000u});
    rec().draws.clear();
  }
  void TearDown() override {
    psx_irq_set_cause_ptr(nullptr);
    dma_set_device_hooks(nullptr);
    dma_init();
    memory_reset();
    GpuTest::TearDown();
  }

  // 16:9 stretch (3:4) during gameplay, the automatic UI squash on or off.
  static void stretch(bool auto_ui, uint32_t anchor_addr = 0, int hud_sprt = 0) {
    gpu_ws_set_full_2d(1);
    gpu_ws_set_auto_ui_squash(auto_ui ? 1 : 0);
    gpu_ws_configure(16, 9, anchor_addr, hud_sprt, 1);
  }
  // 16:9 native wide during gameplay (offset 53 at 320).
  static void native_wide() {
    gpu_ws_set_full_2d(1);
    gpu_ws_configure(16, 9, 0, 0, 2);
  }

  // RAM (any of its addresses) directly, the scratchpad through the bus.
  static void poke(uint32_t address, uint32_t value) {
    if ((address & 0x1FFFFFFFu) < 0x800000u)
      std::memcpy(memory_get_ram_ptr() + (address & 0x1FFFFCu), &value, 4);
    else
      psx_write_word(address, value);
  }
  static uint32_t peek(uint32_t address) {
    uint32_t v;
    std::memcpy(&v, memory_get_ram_ptr() + (address & 0x1FFFFCu), 4);
    return v;
  }

  // Nodes at their addresses, each linked to the next in the order given,
  // the last ending the list.
  using Node = std::pair<uint32_t, std::vector<uint32_t>>;
  static void chain(const std::vector<Node>& nodes) {
    for (size_t i = 0; i < nodes.size(); ++i) {
      const uint32_t next = i + 1 < nodes.size() ? nodes[i + 1].first & 0xFFFFFFu : 0xFFFFFFu;
      const std::vector<uint32_t>& w = nodes[i].second;
      poke(nodes[i].first, static_cast<uint32_t>(w.size()) << 24 | next);
      for (size_t k = 0; k < w.size(); ++k) poke(nodes[i].first + 4 + 4 * static_cast<uint32_t>(k), w[k]);
    }
  }
  // Starts channel 2 on the list at head (the prepass runs at the start).
  static void start_list(uint32_t head) {
    dma_write(0x1F8010F0u, 0x0FFFFFFFu);
    dma_write(0x1F8010A0u, head);
    dma_write(0x1F8010A8u, 1u << 24 | 1u | 2u << 9);
  }
  static bool list_busy() { return (dma_read(0x1F8010A8u) & (1u << 24)) != 0; }
  static void finish_list() {
    for (int i = 0; i < 1000000 && list_busy(); ++i) dma_advance(64);
  }
  static void send_list(uint32_t head) {
    start_list(head);
    finish_list();
  }

  // Words to GP0 as a DMA would send them from address.
  static void gp0_from(uint32_t address, const std::vector<uint32_t>& words) {
    for (size_t k = 0; k < words.size(); ++k) {
      gpu_set_gp0_source(address + 4 * static_cast<uint32_t>(k));
      gpu_write_gp0(words[k]);
    }
  }

  static std::string ui_json() {
    char buf[65536];
    const int n = psx_ws_ui_groups_json(buf, sizeof buf);
    return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
  }
  // Every value of one integer key of the report, in order.
  static std::vector<int> json_ints(const std::string& text, const std::string& key) {
    std::vector<int> out;
    const std::regex re("\"" + key + "\":(-?[0-9]+)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
      out.push_back(std::stoi((*it)[1]));
    return out;
  }
  static int json_int(const std::string& text, const std::string& key) {
    const std::vector<int> v = json_ints(text, key);
    return v.empty() ? -999 : v.front();
  }
  // Drawing records of one kind ("srect", "trect", "rect", "tri", ...).
  static std::vector<std::string> draws_of(const std::string& kind) {
    std::vector<std::string> out;
    for (const std::string& d : rec().draws)
      if (d.rfind(kind + " ", 0) == 0) out.push_back(d);
    return out;
  }

  uint32_t cause_ = 0;
};

// Commands the tests use.
inline uint32_t xy(int x, int y) { return vertex(x, y); }
// Textured variable-size rectangle (0x64) of w by h at (x, y), CLUT word c.
inline std::vector<uint32_t> trect(int x, int y, int w, int h, uint32_t clut = 0x1234) {
  return {0x64808080u, xy(x, y), clut << 16, static_cast<uint32_t>(h) << 16 | static_cast<uint32_t>(w)};
}
// Flat variable-size rectangle (0x60).
inline std::vector<uint32_t> frect(int x, int y, int w, int h) {
  return {0x60404040u, xy(x, y), static_cast<uint32_t>(h) << 16 | static_cast<uint32_t>(w)};
}
inline std::vector<uint32_t> cat(std::initializer_list<std::vector<uint32_t>> parts) {
  std::vector<uint32_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace gpu_test
