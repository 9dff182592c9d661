// A host for the debug commands' tests: the services table the player's
// host registers, filled with small stand-ins that keep the switches they
// are given, answer fixed reports and figures, and record every setter call
// as text ("set_scanlines(1,0.50)") in the order made.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "psx-runtime/diagnostics/diagnostics.h"

namespace diag_host_fake {

struct State {
  uint64_t frame = 0;
  std::vector<std::string> calls;
  int scan_on = 1;
  float scan_strength = 0.25f;
  int native_wide = 0;
  std::vector<DiagPresentRecord> presents;
  int turbo_loads = 0;
  std::vector<DiagLoadTransition> loads;
  uint32_t shot_seq = 0;
  int shot_ok = 0;
};

inline State& state() {
  static State s;
  return s;
}

inline void record(const char* format, ...) __attribute__((format(printf, 1, 2)));
inline void record(const char* format, ...) {
  char text[128];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  state().calls.push_back(text);
}

// The recorded calls joined by "; ", then forgotten.
inline std::string take_calls() {
  std::string out;
  for (const std::string& c : state().calls) out += (out.empty() ? "" : "; ") + c;
  state().calls.clear();
  return out;
}

inline DiagHostServices services() {
  DiagHostServices s{};
  s.frame_count = [] { return state().frame; };
  s.latency_summary_json = [](char* buf, int size, int window) {
    return std::snprintf(buf, (size_t)size, "{\"window\":%d}", window);
  };
  s.latency_frames_json = [](char* buf, int size, int count) {
    return std::snprintf(buf, (size_t)size, "[%d]", count);
  };
  s.stack_profile_json = [](char* buf, int size) {
    return std::snprintf(buf, (size_t)size, "{\"now\":{\"f\":7,\"kb\":12},\"max_kb\":40}");
  };
  s.present_ring_total = [] { return (uint64_t)state().presents.size(); };
  s.present_ring_get = [](uint64_t seq, DiagPresentRecord* out) {
    if (seq >= state().presents.size()) return 0;
    *out = state().presents[seq];
    return 1;
  };
  s.set_scanlines = [](int on, float strength) {
    record("set_scanlines(%d,%.2f)", on, strength);
    state().scan_on = on ? 1 : 0;
    if (strength >= 0.0f && strength <= 1.0f) state().scan_strength = strength;
  };
  s.get_scanlines = [](float* strength) {
    *strength = state().scan_strength;
    return state().scan_on;
  };
  s.set_native_wide = [](int on) {
    record("set_native_wide(%d)", on);
    state().native_wide = on ? 1 : 0;
  };
  s.get_native_wide = [] { return state().native_wide; };
  // A running output in the pull mode at 48 kHz.
  s.audio_out_stats = [](double* fill_ms, double* target_ms, uint64_t* underruns, uint64_t* drops, double* correction,
                         int* legacy, int32_t* host_rate) {
    *fill_ms = 41.25;
    *target_ms = 40.0;
    *underruns = 3;
    *drops = 2;
    *correction = 1.000127;
    *legacy = 0;
    *host_rate = 48000;
    return 1;
  };
  s.turbo_loads = [](int set) {
    if (set == 0 || set == 1) state().turbo_loads = set;
    return state().turbo_loads;
  };
  s.turbo_loads_frames = [] { return (uint64_t)12; };
  s.load_transition_total = [] { return (uint64_t)state().loads.size(); };
  s.load_transition_get = [](uint64_t seq, DiagLoadTransition* out) {
    if (seq >= state().loads.size()) return 0;
    *out = state().loads[seq];
    return 1;
  };
  // A windowed presenter: any path is staged (none is refused); two shots
  // written, the last one successfully.
  s.present_shot_request = [](const char* path) {
    record("present_shot_request(%s)", path ? path : "null");
    return path && *path ? 1 : 0;
  };
  s.present_shot_seq = [] { return state().shot_seq; };
  s.present_shot_ok = [] { return state().shot_ok; };
  return s;
}

// Registers the stand-ins with their switches back at start-up values (the
// frame counter and the present records stay as the test set them).
inline void install() {
  State& s = state();
  const uint64_t frame = s.frame;
  std::vector<DiagPresentRecord> presents = std::move(s.presents);
  std::vector<DiagLoadTransition> loads = std::move(s.loads);
  s = State{};
  s.shot_seq = 2;
  s.shot_ok = 1;
  s.frame = frame;
  s.presents = std::move(presents);
  s.loads = std::move(loads);
  const DiagHostServices table = services();
  diag_set_host_services(&table);
}

}  // namespace diag_host_fake
