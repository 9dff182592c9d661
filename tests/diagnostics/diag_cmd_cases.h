// The debug commands' case tables, one per command family. A row names the
// machine it runs on (a fresh one with the test host's services, a fresh one
// with none registered, the demo after a few hundred frames, or the demo
// drawn through OpenGL), the request, the members the reply must hold with
// their values (or its error text), the calls the host's setters must have
// received, and the row's own set-up and further checks. Every reply must
// also pass the conformance sweep's rules. Each test binary runs the rows of
// the machine it has.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "psx-runtime/core/bios_hle.h"
#include "psx-runtime/core/exec_verify.h"
#include "psx-runtime/core/fntrace.h"
#include "psx-runtime/core/gte.h"
#include "psx-runtime/core/gte_ext.h"
#include "psx-runtime/core/guest_time.h"
#include "psx-runtime/core/interp.h"
#include "psx-runtime/core/memory_internal.h"
#include "psx-runtime/core/pgxp.h"
#include "psx-runtime/core/scheduler.h"
#include "psx-runtime/cdrom/cdrom_drive.h"
#include "psx-runtime/devices/dma.h"
#include "psx-runtime/devices/dma_internal.h"
#include "psx-runtime/devices/sio.h"
#include "psx-runtime/devices/spu.h"
#include "psx-runtime/diagnostics/diag_cmd.h"
#include "psx-runtime/diagnostics/diag_internal.h"
#include "psx-runtime/diagnostics/diag_server.h"
#include "psx-runtime/gpu/gl_backend.h"
#include "psx-runtime/gpu/gpu.h"
#include "psx-runtime/overlays/overlay_capture.h"
#include "psx-runtime/overlays/overlays.h"
#include "tests/diagnostics/diag_host_fake.h"
#include "tests/diagnostics/diag_server_support.h"
#include "tests/diagnostics/diag_sweep.h"
#include "tests/overlays/overlay_shadow_fixture.h"
#include "stb_image.h"

namespace diag_cmd_cases {

using nlohmann::json;

// Selects how run() prepares a row. Fresh and Bare share one suite, because rows_of() hands the
// Bare rows out together with the Fresh ones. The two differ in whether run() installs the fake
// host services or registers none. Demo and Gl rows go just to a binary that asks for exactly that
// machine.
enum class Machine { Fresh, Bare, Demo, Gl };

// One row of a table, written as an aggregate: trailing members a row leaves out become null and
// switch their step off in run(). A row such as {Machine::Fresh, request, members} therefore
// expects an ok reply with those members and has no set-up, call check or further check. setup and
// check are plain function pointers, so the lambdas in the tables cannot capture; what they share
// has to travel through globals or function-local statics.
struct Case {
  Machine machine;
  // Usually a JSON object, but a bare word such as ping also works: command_of() then takes the
  // whole text as the command's name, and the expected id falls back to 0.
  const char* request;
  const char* members;  // a JSON object the reply must hold (objects: these members; else equal); null: none
  const char* error;    // the error text; null: the reply is ok
  // Null and the empty string mean different things here: null skips the comparison, while ""
  // demands that the request reached no setter at all, as in the ws_nw row that leaves "on" out.
  const char* calls;    // the host's setter calls, "; "-joined; null: not checked
  void (*setup)();      // run before the request; null: none
  void (*check)(const json& reply, const std::string& text);  // null: none
};

// ---- Running a row -------------------------------------------------------------------

inline std::string ask(const std::string& request) {
  // Starting at -1 makes the check below fail when the helper never reports a result. The check
  // does not stop the caller, which still gets whatever text came back and can judge it.
  int rc = -1;
  std::string out = debug_test::ask(request, &rc);
  EXPECT_EQ(rc, 0) << request;
  return out;
}

// The reply's object (an empty line after it stripped); discarded when not JSON.
inline json reply_of(const std::string& text) {
  // The length test comes first because substr(size - 2) would wrap round and throw on a reply
  // shorter than two characters. The last argument turns exceptions off, so malformed text yields
  // a discarded value that run() can assert on instead of aborting the test.
  return json::parse(text.size() > 1 && text.substr(text.size() - 2) == "\n\n" ? text.substr(0, text.size() - 1) : text,
                     nullptr, false);
}

// Empty when got holds want: an object every member of want, a list as many
// items each holding want's, recursively; other values equal.
inline std::string member_mismatch(const json& want, const json& got, const std::string& path) {
  // Lists of equal length are compared item by item, so objects inside a list may be partial too:
  // wanting [{"a":1}] accepts [{"a":1,"b":2}]. Lists of different length skip this branch and end
  // in the plain comparison below, which prints both. A wanted [] therefore means an empty list,
  // not any list.
  if (want.is_array() && got.is_array() && want.size() == got.size()) {
    for (size_t i = 0; i < want.size(); i++) {
      std::string m = member_mismatch(want[i], got[i], path + "[" + std::to_string(i) + "]");
      if (!m.empty()) return m;
    }
    return "";
  }
  // Everything that is not an object has to match exactly, and the message shows both values. A
  // wanted empty object gets past this line and has no members to look for, so "lockstep":{} in a
  // row demands no more than that the member is an object.
  if (!want.is_object()) return want == got ? "" : path + " is " + got.dump() + ", not " + want.dump();
  if (!got.is_object()) return path + " is not an object";
  // The walk follows the wanted members, so extra members of the reply are accepted. The first
  // difference ends the search, and the path grows on the way down, giving text such as
  // "reply.ws.squash[0] is 2, not 1".
  for (const auto& [key, value] : want.items()) {
    if (!got.contains(key)) return path + "." + key + " is missing";
    std::string m = member_mismatch(value, got[key], path + "." + key);
    if (!m.empty()) return m;
  }
  return "";
}

inline std::string command_of(const char* request) {
  // A request without a "cmd" string comes back unchanged, which is how the plain word ping finds
  // its name. The result serves as a lookup key for the command table and the sweep's exceptions,
  // and as part of the test's name.
  char name[64];
  if (json_get_str(request, "cmd", name, sizeof name)) return name;
  return request;
}

// The key a command's errors are written under (null: "error").
inline const char* error_key_of(const std::string& name) {
  // The table ends at the row whose name is null. A command that is not in it gives null as well,
  // the same answer as a command without a key of its own, so callers use "error" in both cases.
  for (const DebugCommand* row = debug_server_program_commands(); row->name; row++)
    if (name == row->name) return row->error_key;
  return nullptr;
}

// Runs one row. The order matters: the host is put in place before the set-up, the calls made by
// the set-up are thrown away, then the request is sent and its reply goes through the general
// rules, the recorded setter calls, the ok or error state, the listed members and last the row's
// own check. That check runs after the reply was made, so it can both inspect the machine and put
// changed globals back.
inline void run(const Case& c) {
  if (c.machine == Machine::Bare)
    diag_set_host_services(nullptr);
  else
    diag_host_fake::install();
  if (c.setup) c.setup();
  // The fake host records setter calls. Emptying the record here keeps calls made by the install
  // or by the row's set-up out of the comparison with the row's "calls" text further down.
  diag_host_fake::take_calls();
  const std::string text = ask(c.request);
  const std::string name = command_of(c.request);
  // The reply has to echo the request's id. The default 0 covers requests that carry none, such as
  // ping, whose row expects "id":0.
  const int id = debug_json_get_int(c.request, "id", 0);
  const char* error_key = error_key_of(name);
  // check_reply() returns a description of the first broken rule, so the empty string is the pass.
  // The row's id, the command's error key and its entry in the exception list go in because the
  // rules depend on them; exception_of() may give null for a command without an entry.
  EXPECT_EQ(diag_sweep::check_reply(text, id, error_key, diag_sweep::exception_of(name.c_str())), "") << text;
  if (c.calls) {
    // Taking the calls also empties the record. The text is the recorded calls in order, for
    // example "set_scanlines(1,0.55)" after a request with "on":1 and "pct":55.
    EXPECT_EQ(diag_host_fake::take_calls(), c.calls);
  }
  const diag_sweep::Exception* ex = diag_sweep::exception_of(name.c_str());
  // A command listed as silent has no JSON reply to look at, so the row ends here. Members, error
  // text and the row's check are not evaluated for such a command.
  if (ex && ex->silent) return;
  const json j = reply_of(text);
  // Reading members with value() throws on anything but an object, so a reply that did not parse
  // has to end the row at this point.
  ASSERT_FALSE(j.is_discarded()) << text;
  if (c.error) {
    // The default is chosen against the expectation: a reply without "ok" counts as true here and
    // fails an error row, while the branch below takes it as false and fails a row that expects
    // success.
    EXPECT_EQ(j.value("ok", true), false) << text;
    // Some commands write their error text under a key of their own. Reading the table's key
    // instead of a fixed "error" lets one row format serve both kinds.
    EXPECT_EQ(j.value(error_key ? error_key : "error", std::string()), c.error) << text;
  } else {
    EXPECT_EQ(j.value("ok", false), true) << text.substr(0, 400);
  }
  if (c.members) {
    // Runs for error replies too, so a row may name both an error text and members. Just the first
    // 2000 characters of the reply are printed, since some replies run to megabytes.
    EXPECT_EQ(member_mismatch(json::parse(c.members), j, "reply"), "") << text.substr(0, 2000);
  }
  if (c.check) c.check(j, text);
}

// One parameterised suite: the rows of a family's table for one machine.
#define DIAG_CMD_SUITE(prefix, Suite, table, machine, test_name)                                             \
  class Suite : public ::testing::TestWithParam<diag_cmd_cases::Case> {};                                    \
  TEST_P(Suite, test_name) { diag_cmd_cases::run(GetParam()); }                                              \
  INSTANTIATE_TEST_SUITE_P(prefix, Suite,                                                                    \
                           ::testing::ValuesIn(diag_cmd_cases::rows_of(diag_cmd_cases::table(), machine)), \
                           diag_cmd_cases::row_name)

// Keeps the table's order, which fixes the index each row gets in its test name. Bare rows are
// added for Fresh because both need a newly started machine and differ in the host services alone.
inline std::vector<Case> rows_of(const std::vector<Case>& table, Machine machine) {
  std::vector<Case> out;
  for (const Case& c : table)
    if (c.machine == machine || (machine == Machine::Fresh && c.machine == Machine::Bare)) out.push_back(c);
  return out;
}

// Test names: the row's index and its command.
inline std::string row_name(const ::testing::TestParamInfo<Case>& info) {
  // The index keeps names unique when several rows use the same command, and characters other than
  // letters and digits become underscores because GoogleTest accepts no others. The seventh row
  // for ws_margin would read "6_ws_margin". The index counts the rows of one machine, so a row
  // inserted in the middle renumbers the ones behind it.
  std::string name = std::to_string(info.index) + "_" + command_of(info.param.request);
  for (char& ch : name)
    if (!std::isalnum((unsigned char)ch)) ch = '_';
  return name;
}

// ---- Shared set-ups ------------------------------------------------------------------

// The frames the demo machine ran (its test sets it).
inline uint64_t& demo_frames() {
  // A static inside an inline function is one object for the whole program, so the count written
  // by the test that runs the demo is the one the checks in these tables read.
  static uint64_t frames = 0;
  return frames;
}

// One CPU shared by the set-ups here. It has to be static: the debug server keeps the pointer
// register_test_cpu() gives it, and the gte_state row fills registers after that registration and
// expects to see them in the reply.
inline CPUState& test_cpu() {
  static CPUState cpu;
  return cpu;
}

// The dump folder of the working directory, emptied.
inline void fresh_dump_folder() {
  // Deletes the folder itself along with its contents; a set-up that needs it to exist, such as
  // census_link_out(), creates it again. With the error code passed, a folder that is not there is
  // no failure and nothing is thrown. Links inside are removed without following them.
  std::error_code ec;
  std::filesystem::remove_all(DEBUG_DUMP_FOLDER, ec);
}

// Base 16 accepts the text with or without a leading 0x, so "0x0000000C" and "0000000C" both give
// 12. Text without any hexadecimal digit makes stoul throw.
inline uint32_t word_of(const json& text) { return (uint32_t)std::stoul(text.get<std::string>(), nullptr, 16); }

// Five identical dispatches (the watched word reads 9), then a yield.
inline void parity_run_of_five() {
  static const uint32_t kWatch[1] = {0x80001000};
  // Stands in for guest memory. Just the watched address 0x80001000 gives 9, which is what the
  // dump must show as its first word, "0x00000009"; other addresses read 0, so a wrong address
  // would show up.
  const auto read32 = [](CPUState*, uint32_t address) -> uint32_t { return address == 0x80001000 ? 9 : 0; };
  // The trace is disarmed while its settings change and its records are dropped, then armed for
  // the six records below. It stays armed on return: the row that asks for two entries expects
  // "armed":1, and watches_cleared() disarms it for the rows that dispatch on a CPU without a
  // memory bus.
  parity_trace_arm(0);
  parity_trace_config(0, 0, 136, 0, kWatch, 1);
  parity_trace_reset();
  parity_trace_arm(1);
  // Kind 0 is listed as "dispatch" and kind 3, below, as "yield". The five calls agree in every
  // argument, so "transitions" folds them into one entry with "reps" 5; with the yield that makes
  // two entries out of six records.
  for (int i = 0; i < 5; i++) parity_trace_record(0, 0x80012000, 0x80011000, 0x801FFF00, 0x80012000, read32, &test_cpu());
  parity_trace_record(3, 0x80013000, 0x80011000, 0x801FFF00, 0xA000E35C, read32, &test_cpu());
}

// Interrupt requests of the vertical blank (twice) and the CD-ROM.
inline void device_notes() {
  // Three notes in a known order: source 0 with detail 1, source 2 with detail 5, source 0 with
  // detail 2. A dump filtered on source 0 must then report 3 held, 2 listed, the second with
  // detail 2. Disarming at the end keeps later interrupts out of the trace.
  device_trace_reset();
  device_trace_arm(1);
  device_trace_note(0, 1);
  device_trace_note(2, 5);
  device_trace_note(0, 2);
  device_trace_arm(0);
}

// n frames through the recorder, from frame 0.
inline void record_frames(int n) {
  // Emptying the stores first restarts the numbering, so record_frames(3) leaves exactly frames 0,
  // 1 and 2 and record_frames(0) leaves an empty history. The frame rows rely on that for their
  // absolute numbers.
  debug_server_stores_reset();
  for (int i = 0; i < n; i++) debug_server_record_frame();
}

// Three RAM reads inside the watch window on the armed frame, one outside.
inline void read_records() {
  // The window 0x100 to 0x200 takes the reads at 0x120, 0x124 and 0x1FC and leaves out 0x300,
  // hence the "total":3 the rows expect. The two equal values 0xAB at different addresses let a
  // row tell entries apart by address. Arming on frame 0 matches the frame a fresh machine is in.
  debug_read_watch_set(0x100, 0x200);
  debug_read_records_arm(0);
  debug_server_trace_ram_read_watch(0x120, 0xAB);
  debug_server_trace_ram_read_watch(0x124, 0xAB);
  debug_server_trace_ram_read_watch(0x300, 0x01);
  debug_server_trace_ram_read_watch(0x1FC, 0xCD);
  // An empty window ends the watching, while the three records stay held for the dump that
  // follows.
  debug_read_watch_set(0, 0);
}

// ---- Profiling, lockstep and frame records ---------------------------------------------

inline const std::vector<Case>& profile_cases() {
  // Built on the first call and kept. The suites ask for their rows while tests are being
  // registered, and a function-local static is ready then whatever order the source files are
  // initialised in.
  static const std::vector<Case> cases = {
      {Machine::Fresh, R"({"cmd":"phase_profile","id":1,"window":100})", R"({"window_s":62})", nullptr, nullptr,
       nullptr, [](const json& j, const std::string&) {
         // The shares depend on what the process happened to be doing, so only their presence as
         // numbers is fixed; the clamped window, 62 for a requested 100, is checked through the
         // members.
         for (const char* k : {"interp_share", "native_share", "static_share", "gpu_share", "other_share", "exc_share"})
           EXPECT_TRUE(j[k].is_number()) << k;
       }},
      {Machine::Fresh, R"({"cmd":"phase_profile","id":2,"window":0})", R"({"window_s":1})"},
      {Machine::Fresh, R"({"cmd":"phase_profile","id":3,"window":true})", R"({"window_s":10})"},
      // Keys 8, 4 and 12 sit in slots 867, 2481 and 3348: of the two counts of
      // 3 the slot scanned first stays ahead, and the full list takes no tie.
      {Machine::Fresh, R"({"cmd":"phase_hot","id":4,"top":2})",
       R"({"set":"native","hash_drops":0,"top":[{"addr":"0x0000000C","samples":5},{"addr":"0x00000008","samples":3}]})",
       nullptr, nullptr,
       [] {
         // With the stores emptied, the counts are exactly 3 for key 4, 3 for key 8 and 5 for key
         // 12. Key 4 is added before key 8, yet key 8 must take the second place, which shows that
         // the slot order and not the order of arrival settles the tie.
         debug_server_stores_reset();
         for (int i = 0; i < 3; i++) phot_add_to(0, 4);
         for (int i = 0; i < 3; i++) phot_add_to(0, 8);
         for (int i = 0; i < 5; i++) phot_add_to(0, 12);
       }},
      // Samples taken while native code runs count the loader's running entry.
      {Machine::Fresh, R"({"cmd":"phase_hot","id":4,"top":1})", R"({"set":"native"})", nullptr, nullptr,
       [] {
         // The phase and the loader's running entry are live globals, so both are put back after
         // the five samples. The samples are taken directly here instead of waiting for time to
         // pass.
         debug_server_stores_reset();
         const int32_t phase = g_exec_phase;
         overlay::g_loader.native_inprogress = 0x00120000u;
         g_exec_phase = 2;
         for (int i = 0; i < 5; i++) debug_phase_sample(plat_mono_ms());
         g_exec_phase = phase;
         overlay::g_loader.native_inprogress = 0;
       },
       [](const json& j, const std::string&) {
         // One entry was asked for, and it has to be the address planted as the running entry. At
         // least five samples are demanded, the number the set-up took itself.
         ASSERT_EQ(j["top"].size(), 1u) << j.dump();
         EXPECT_EQ(j["top"][0]["addr"], "0x00120000");
         EXPECT_GE(j["top"][0]["samples"].get<int>(), 5);
       }},
      {Machine::Fresh, R"({"cmd":"phase_hot","id":5,"set":"static"})", R"({"set":"static","top":[]})", nullptr,
       nullptr, [] {
         // The sample goes into set 0, the one the other rows read back as "native". Asking for
         // "static" must therefore give an empty list: the two sets are counted apart.
         debug_server_stores_reset();
         phot_add_to(0, 4);
       }},
      {Machine::Fresh, R"({"cmd":"starv_ring","id":6,"count":5000,"kind":3})",
       R"({"total":0,"returned":0,"entries":[]})"},
      {Machine::Fresh, R"({"cmd":"data_shards","id":7,"enable":1})",
       R"({"enabled":1,"enters":0,"shards":0,"recording":0,"last_key":"0x00000000","poison_stale":0})", nullptr,
       nullptr, nullptr, [](const json& j, const std::string&) { EXPECT_EQ(j.size(), 2u + 18u) << "every counter"; }},
      {Machine::Fresh, R"({"cmd":"vsync_query_hle","id":8,"enable":0,"horizon":1,"extra":2})",
       R"({"enabled":0,"horizon_enabled":1,"horizon_any":0,"calls":0,"horizon_sites":0})", nullptr, nullptr,
       nullptr, [](const json& j, const std::string&) { EXPECT_EQ(j.size(), 2u + 15u); }},
      {Machine::Fresh, R"({"cmd":"warm_cd_route","id":9,"enable":1})", R"({"enabled":1,"configured":0})"},
      {Machine::Fresh, R"({"cmd":"warm_cd_route","id":10,"enable":0})", R"({"enabled":0})"},
      {Machine::Fresh, R"({"cmd":"idle_skip","id":11,"enable":1})",
       R"({"enabled":1,"skips":0,"cycles_skipped":0,"last_pc":"0x00000000","last_quantum":0})", nullptr, nullptr,
       [] { g_idle_skip_enabled = 0; }, [](const json&, const std::string&) { EXPECT_EQ(g_idle_skip_enabled, 1); }},
      {Machine::Fresh, R"({"cmd":"idle_skip","id":12,"enable":3})", R"({"enabled":0})", nullptr, nullptr,
       [] { g_idle_skip_enabled = 0; }},
      {Machine::Fresh, R"({"cmd":"lockstep","id":13,"lo":5,"hi":9,"record_only":1})", R"({"lockstep":{}})"},
      {Machine::Fresh, R"({"cmd":"lockstep_func","id":14})", R"({"lockstep_func":{}})"},
      {Machine::Fresh, "ping", R"({"id":0,"frame":77,"dispatch_miss_total":3,"dispatch_miss_unique":2})", nullptr,
       nullptr,
       [] {
         // Three dispatches to two addresses give the total 3 and the unique count 2 of the reply.
         // The trace is reset first, because misses recorded by earlier rows would be counted too,
         // and the frame 77 shows that the number comes from the host.
         diag_host_fake::state().frame = 77;
         psx_crash_trace_reset();
         psx_unknown_dispatch_record(0x80030000, 0x30000, 0, 0, 0);
         psx_unknown_dispatch_record(0x80030000, 0x30000, 0, 0, 0);
         psx_unknown_dispatch_record(0x80040000, 0x40000, 0, 0, 0);
       },
       [](const json&, const std::string&) {
         // Both the host's frame and the miss counters outlive the row; later rows expect frame 0
         // and no misses.
         diag_host_fake::state().frame = 0;
         psx_crash_trace_reset();
       }},
      // Text translation's own report: its statistics by default, the VRAM
      // patches and any other name's capture list (none loaded here).
      {Machine::Fresh, R"({"cmd":"xlate","id":15})",
       R"({"xlate":{"lang":"en","apply":false,"table_entries":0,"vram_patches":0,"msg_inplace_pending":0}})"},
      {Machine::Fresh, R"({"cmd":"xlate","id":15,"sub":"vpatch"})", R"({"xlate":{"applied_now":0,"patches":[]}})"},
      {Machine::Fresh, R"({"cmd":"xlate","id":15,"sub":"glyphs"})", R"({"xlate":[]})"},
      {Machine::Fresh, R"({"cmd":"parity_ctl","id":16,"reset":1,"arm":1})", R"({"armed":1,"frozen":0,"total":0})",
       nullptr, nullptr, nullptr, [](const json&, const std::string&) { parity_trace_arm(0); }},
      // Five identical dispatches and a yield: one entry of 5 repetitions with
      // "transitions", six of one without.
      {Machine::Fresh, R"({"cmd":"parity_dump","id":17,"transitions":1})", R"({"count":6,"emitted":2})", nullptr,
       nullptr, [] { parity_run_of_five(); },
       [](const json& j, const std::string&) {
         // Six records, two entries: the run of five dispatches and the yield. Each lists six
         // watch words although the set-up configured one, and the first of them holds the 9 that
         // the set-up's reader returned.
         ASSERT_EQ(j["entries"].size(), 2u);
         EXPECT_EQ(j["entries"][0]["reps"], 5);
         EXPECT_EQ(j["entries"][0]["kind"], "dispatch");
         EXPECT_EQ(j["entries"][0]["w"][0], "0x00000009");
         EXPECT_EQ(j["entries"][0]["w"].size(), 6u);
         EXPECT_EQ(j["entries"][1]["reps"], 1);
         EXPECT_EQ(j["entries"][1]["kind"], "yield");
       }},
      {Machine::Fresh, R"({"cmd":"parity_dump","id":18})", R"({"count":6,"emitted":6})", nullptr, nullptr,
       [] { parity_run_of_five(); },
       [](const json& j, const std::string&) {
         // Without "transitions" equal neighbours are not folded, so the same six records come
         // back as six entries of one repetition.
         for (const json& e : j["entries"]) EXPECT_EQ(e["reps"], 1);
       }},
      {Machine::Fresh, R"({"cmd":"parity_dump","id":19,"count":2})", R"({"count":2,"emitted":2,"armed":1})", nullptr,
       nullptr, [] { parity_run_of_five(); },
       [](const json& j, const std::string&) { EXPECT_EQ(j["entries"][1]["kind"], "yield") << "the newest two"; }},
      {Machine::Fresh, R"({"cmd":"devtrace_ctl","id":20,"reset":1,"arm":1})", R"({"armed":1,"total":0})", nullptr,
       nullptr, nullptr, [](const json&, const std::string&) { device_trace_arm(0); }},
      {Machine::Fresh, R"({"cmd":"devtrace_dump","id":21,"src":0})", R"({"count":3,"emitted":2})", nullptr, nullptr,
       [] { device_notes(); },
       [](const json& j, const std::string&) {
         // The filter keeps two of the three notes, while "count" still reports the three that are
         // held.
         ASSERT_EQ(j["events"].size(), 2u);
         for (const json& e : j["events"]) {
           EXPECT_EQ(e["srcn"], 0);
           EXPECT_EQ(e["src"], "vblank");
         }
         // Detail 2 in second place shows that events are listed oldest first and that the note of
         // source 2 between them was dropped without disturbing the order.
         EXPECT_EQ(j["events"][1]["detail"], 2);
       }},
      {Machine::Fresh, R"({"cmd":"devtrace_dump","id":22,"cyc_lo":9223372036854775807})", R"({"count":3,"emitted":0})",
       nullptr, nullptr, [] { device_notes(); }},
      {Machine::Fresh, R"({"cmd":"latency","id":23})", R"({"summary":{"window":240}})", nullptr, nullptr, nullptr,
       [](const json& j, const std::string&) { EXPECT_FALSE(j.contains("frames")); }},
      {Machine::Fresh, R"({"cmd":"latency","id":24,"raw":1,"window":10,"count":5})",
       R"({"summary":{"window":10},"frames":[5]})"},
      {Machine::Bare, R"({"cmd":"latency","id":25,"raw":1})", R"({"summary":null,"frames":null})"},
      {Machine::Fresh, R"({"cmd":"vk_perf","id":26})", R"({"vk_perf":[]})"},
      {Machine::Fresh, R"({"cmd":"game_options","id":27})", R"({"go":{"count":0}})"},
      {Machine::Fresh, R"({"cmd":"stack_profile","id":28})", R"({"sp":{"now":{"f":7,"kb":12},"max_kb":40}})"},
      {Machine::Bare, R"({"cmd":"stack_profile","id":29})", R"({"sp":null})"},
      {Machine::Fresh, R"({"cmd":"xprobe","id":30})", R"({"xprobe":{}})"},
      {Machine::Fresh, R"({"cmd":"xprobe_arm","id":31,"frame_trip":3,"stk_kb":64})",
       R"({"frame_trip":3,"stk_kb":64,"warmup":0})"},
      {Machine::Fresh, R"({"cmd":"xprobe_watch","id":32})",
       R"({"count":0,"watching":[],"note":"no targets watched - the xprobe watched dump will be empty regardless of what the game calls; pass targets=0x... to watch"})"},
      {Machine::Fresh, R"({"cmd":"ce_profile","id":33})", R"({"ce":{"cur_frame":4294967295,"frames":[]}})"},
      {Machine::Fresh, R"({"cmd":"frame","id":34})", R"({"frame":5})", nullptr, nullptr,
       [] { diag_host_fake::state().frame = 5; },
       [](const json&, const std::string&) { diag_host_fake::state().frame = 0; }},
      {Machine::Bare, R"({"cmd":"frame","id":35})", R"({"frame":0})"},
      {Machine::Fresh, R"({"cmd":"frame_fingerprint","id":36,"frame_lo":1})", R"({"total":3,"available":3})", nullptr,
       nullptr, [] { record_frames(3); },
       [](const json& j, const std::string&) {
         // "frame_lo" 1 cuts frame 0 off; frames 1 and 2 remain in ascending order while "total"
         // and "available" stay at 3. The "wr" value is 0 because nothing was written during these
         // frames.
         ASSERT_EQ(j["entries"].size(), 2u);
         EXPECT_EQ(j["entries"][0]["frame"], 1);
         EXPECT_EQ(j["entries"][1]["frame"], 2);
         EXPECT_EQ(j["entries"][0]["wr"], "0x0000000000000000");
       }},
      {Machine::Fresh, R"({"cmd":"frame_fingerprint","id":37,"count":1,"frame_hi":-1})", R"({"total":3})", nullptr,
       nullptr, [] { record_frames(3); },
       [](const json& j, const std::string&) {
         // A "frame_hi" of -1 shuts nothing out: frame 0 is still listed. With "count" 1 it is the
         // oldest record that survives, the opposite of the parity dump, which keeps the newest.
         ASSERT_EQ(j["entries"].size(), 1u);
         EXPECT_EQ(j["entries"][0]["frame"], 0) << "oldest first";
       }},
      {Machine::Fresh, R"({"cmd":"record_frame","id":38,"frame":-5})", R"({"armed_frame":-1,"cur_frame":0})"},
      {Machine::Fresh, R"({"cmd":"record_frame","id":39,"frame":12})", R"({"armed_frame":12})", nullptr, nullptr,
       nullptr, [](const json&, const std::string&) { debug_read_records_arm(-1); }},
      {Machine::Fresh, R"({"cmd":"record_frame_dump","id":40,"offset":1,"count":1})",
       R"({"frame":0,"total":3,"overflow":0,"offset":1,"entries":[{"i":1,"kind":"ramr","addr":"0x00000124","val":"0x000000AB","pc":"0x00000000","ra":"0x00000000"}]})",
       nullptr, nullptr, [] { read_records(); }},
      {Machine::Fresh, R"({"cmd":"record_frame_dump","id":41,"kind":3,"offset":-4})",
       R"({"total":3,"offset":0,"entries":[]})", nullptr, nullptr, [] { read_records(); }},
      // The demo's run with the parity trace armed on its frame word (disarmed
      // after the run) and the read watch over all of RAM on frame 200.
      {Machine::Demo, R"({"cmd":"parity_dump","id":50,"count":64})", R"({"armed":0,"count":64,"emitted":64})", nullptr,
       nullptr, nullptr,
       [](const json& j, const std::string&) {
         // These records come from the demo's own run. The sixty-four newest are taken, and the
         // last one is a dispatch, for which the program counter and the target are the same
         // address.
         ASSERT_EQ(j["entries"].size(), 64u);
         const json& last = j["entries"][63];
         EXPECT_EQ(last["kind"], "dispatch");
         EXPECT_EQ(last["pc"], last["target"]);
         EXPECT_GT(word_of(last["w"][0]), 200u) << "the demo's frame word";
         EXPECT_GE(word_of(last["wwpc"][0]), 0x80010000u) << "written by the game's code";
       }},
      {Machine::Demo, R"({"cmd":"record_frame_dump","id":51,"count":50})", R"({"frame":200})", nullptr, nullptr,
       nullptr,
       [](const json& j, const std::string&) {
         // The window covered the whole of RAM on one frame, so there are more reads than can be
         // listed by hand; the check settles for the kind and for addresses below 0x200000, the
         // end of the 2 MiB of RAM.
         EXPECT_GT(j["total"].get<uint64_t>(), 0u);
         ASSERT_EQ(j["entries"].size(), 50u);
         for (const json& e : j["entries"]) {
           EXPECT_EQ(e["kind"], "ramr");
           EXPECT_LT(word_of(e["addr"]), 0x200000u);
         }
       }},
      {Machine::Demo, R"({"cmd":"devtrace_dump","id":52,"src":0,"count":1048576})", R"({"armed":0})", nullptr, nullptr,
       nullptr,
       [](const json& j, const std::string&) {
         // The lower bound is one less than the frames run, since the first frame may pass before
         // the trace is armed. The large "count" in the request makes sure the listing is not cut
         // short by a default.
         EXPECT_GE(j["emitted"].get<uint64_t>(), demo_frames() - 1) << "a vertical blank a frame once armed";
         for (const json& e : j["events"]) EXPECT_EQ(e["src"], "vblank");
       }},
      {Machine::Demo, R"({"cmd":"frame","id":53})", nullptr, nullptr, nullptr, nullptr,
       [](const json& j, const std::string&) { EXPECT_EQ(j["frame"], demo_frames()); }},
  };
  return cases;
}

// ---- CPU, memory and interrupts ----------------------------------------------------------

// A registered CPU with recognisable registers.
inline void register_test_cpu() {
  // Register i holds 0x80000000 + 4i, so a reply that mixes up two registers shows it at once;
  // register 31 reads 0x8000007C. Register 0 gets a value other than zero as well, because the
  // command prints the stored array and not what an instruction would read.
  CPUState& cpu = test_cpu();
  std::memset(cpu.r, 0, sizeof cpu.r);
  for (int i = 0; i < 32; i++) cpu.r[i] = 0x80000000u + (uint32_t)i * 4;
  cpu.pc = 0x80012340;
  cpu.hi = 0x11;
  cpu.lo = 0x22;
  // 0x00400401 has bits 22, 10 and 0 set, the three flags that irq_state reports as BEV, IM2 and
  // IEc. The cause word below has bit 10 set alone.
  cpu.cop0[12] = 0x00400401;  // BEV, IM2, IEc
  cpu.cop0[13] = 0x00000400;
  cpu.cop0[14] = 0x80015550;
  // The server keeps the pointer, so the machine has a CPU until clear_cpu() runs. Rows that
  // expect "no cpu" call that first, in case an earlier row left one registered.
  debug_server_set_cpu(&cpu);
}

// Afterwards get_registers and gte_state answer "no cpu" and irq_state reads the status register
// as 0.
inline void clear_cpu() { debug_hooks_reset(); }

// The first rows pin down how request fields are read. A quoted address is hexadecimal, with or
// without 0x, and a bare number is decimal: "1F00", 0x1F00 and 7936 name the same place. Values
// that are no number, such as true, null or x3, give the default. Lengths are held between 1 and
// 2097152, so -99999999999999999999 gives 1 and 5000000 gives the whole 2 MiB, printed as 4194304
// digits.
inline const std::vector<Case>& cpu_cases() {
  static const std::vector<Case> cases = {
      // The request-field rules, read through the commands that echo them.
      {Machine::Fresh, R"({"cmd":"read_ram","id":1,"addr":"1F00"})", R"({"addr":"0x00001F00","len":1})"},
      {Machine::Fresh, R"({"cmd":"read_ram","id":2,"addr":0x1F00})", R"({"addr":"0x00001F00"})"},
      {Machine::Fresh, R"({"cmd":"read_ram","id":3,"addr":7936})", R"({"addr":"0x00001F00"})"},
      {Machine::Fresh, R"({"cmd":"read_ram","id":4,"addr":0,"len":"4"})", R"({"len":4})"},
      {Machine::Fresh, R"({"cmd":"read_ram","id":5,"addr":0,"len":""4"})", R"({"len":1})"},
      {Machine::Fresh, R"({"cmd":"read_ram","id":6,"addr":0,"len":true})", R"({"len":1})"},
      {Machine::Fresh, R"({"cmd":"mem_words","id":7,"addr":0,"count":null})", nullptr, nullptr, nullptr, nullptr,
       [](const json& j, const std::string&) { EXPECT_EQ(j["words"].size(), 16u) << "the default"; }},
      {Machine::Fresh, R"({"cmd":"mem_words","id":8,"addr":0,"count":x3})", nullptr, nullptr, nullptr, nullptr,
       [](const json& j, const std::string&) { EXPECT_EQ(j["words"].size(), 16u) << "the default"; }},
      {Machine::Fresh, R"({"cmd":"read_ram","id":9,"addr":0,"len":0})", R"({"len":1})"},
      {Machine::Fresh, R"({"cmd":"read_ram","id":10,"addr":0,"len":-99999999999999999999})", R"({"len":1})"},
      {Machine::Fresh, R"({"cmd":"read_ram","id":11,"addr":0,"len":99999999999999999999})", R"({"len":2097152})"},
      {Machine::Fresh, R"({"cmd":"read_ram","id":12,"addr":0,"len":5000000})", R"({"len":2097152})", nullptr, nullptr,
       nullptr, [](const json& j, const std::string&) { EXPECT_EQ(j["hex"].get<std::string>().size(), 4194304u); }},
      {Machine::Fresh, R"({"cmd":"read_ram","id":13,"addr":"0x80001000","len":3})", R"({"hex":"ab00cd"})", nullptr,
       nullptr, [] {
         // The bytes are planted at offset 0x1000 and read back through 0x80001000, the same RAM
         // in another segment. The zero in the middle has to be printed as two digits, "ab00cd".
         g_psx_ram[0x1000] = 0xAB;
         g_psx_ram[0x1001] = 0;
         g_psx_ram[0x1002] = 0xCD;
       }},
      {Machine::Fresh, R"({"cmd":"read_ram","id":14})", nullptr, "missing addr"},
      {Machine::Fresh, R"({"cmd":"dump_ram","id":15,"addr":"80001000","len":1})", R"({"hex":"ab"})", nullptr, nullptr,
       [] { g_psx_ram[0x1000] = 0xAB; }},
      // I_STAT through the I/O path.
      {Machine::Fresh, R"({"cmd":"read_ram","id":16,"addr":"0x1F801070","len":4})", R"({"hex":"0d040000"})", nullptr,
       nullptr, [] { i_stat = 0x40D; }, [](const json&, const std::string&) { i_stat = 0; }},
      {Machine::Fresh, R"({"cmd":"write_ram","id":17,"addr":"0x80002000","val":"0x1234"})", nullptr, nullptr, nullptr,
       [] {
         // The neighbouring byte gets 0x77 as a marker. A write of 0x1234 that stored more than
         // its lowest byte would change it.
         g_psx_ram[0x2000] = 0;
         g_psx_ram[0x2001] = 0x77;
       },
       [](const json& j, const std::string&) {
         // The reply carries nothing besides the id and ok, so the result has to be read from RAM:
         // 0x34 at the address, the marker behind it untouched.
         EXPECT_EQ(j.size(), 2u) << "only id and ok";
         EXPECT_EQ(g_psx_ram[0x2000], 0x34);
         EXPECT_EQ(g_psx_ram[0x2001], 0x77) << "one byte only";
       }},
      {Machine::Fresh, R"({"cmd":"write_ram","id":18,"addr":"0x80002000"})", nullptr, "missing val"},
      {Machine::Fresh, R"({"cmd":"write_ram","id":19,"val":1})", nullptr, "missing addr"},
      {Machine::Fresh, R"({"cmd":"mem_words","id":20,"addr":"0x80003000"})", R"({"addr":"0x80003000"})", nullptr,
       nullptr, [] { std::memcpy(g_psx_ram + 0x3004, "\x78\x56\x34\x12", 4); },
       [](const json& j, const std::string&) {
         // Sixteen words is the default count. The second word lies at 0x3004, where the set-up
         // placed the bytes 78 56 34 12; read with the lowest byte first they make 0x12345678.
         ASSERT_EQ(j["words"].size(), 16u);
         EXPECT_EQ(j["words"][1], "0x12345678");
       }},
      {Machine::Fresh, R"({"cmd":"mem_words","id":21,"addr":0,"count":1000})", nullptr, nullptr, nullptr, nullptr,
       [](const json& j, const std::string&) { EXPECT_EQ(j["words"].size(), 256u); }},
      {Machine::Fresh, R"({"cmd":"mem_words","id":22,"addr":0,"count":0})", nullptr, nullptr, nullptr, nullptr,
       [](const json& j, const std::string&) { EXPECT_EQ(j["words"].size(), 1u); }},
      {Machine::Fresh, R"({"cmd":"mem_words","id":23})", nullptr, "missing addr"},
      {Machine::Fresh, R"({"cmd":"get_registers","id":24})", nullptr, "no cpu", nullptr, [] { clear_cpu(); }},
      {Machine::Fresh, R"({"cmd":"get_registers","id":25})",
       R"({"frame":0,"hi":"0x00000011","lo":"0x00000022","cop0_sr":"0x00400401","cop0_cause":"0x00000400","cop0_epc":"0x80015550","pc":"0x80012340"})",
       nullptr, nullptr, [] { register_test_cpu(); },
       [](const json& j, const std::string&) {
         // Both ends of the register list are compared, which catches a list that is shifted by
         // one or cut short. The CPU is unregistered last so that later rows start without one.
         ASSERT_EQ(j["gpr"].size(), 32u);
         EXPECT_EQ(j["gpr"][0], "0x80000000");
         EXPECT_EQ(j["gpr"][31], "0x8000007C");
         clear_cpu();
       }},
      {Machine::Fresh, R"({"cmd":"irq_state","id":26})",
       R"({"i_stat":"0x00000005","i_mask":"0x00000004","pending":"0x00000004","cop0_sr":"0x00000000","IEc":0,"IM2":0,"BEV":0})",
       nullptr, nullptr,
       [] {
         // Pending is the request word masked by the enable word, here 5 and 4, which leaves 4.
         // With no CPU registered the status register and its three flags read 0.
         clear_cpu();
         i_stat = 5;
         i_mask = 4;
       },
       [](const json&, const std::string&) { i_stat = i_mask = 0; }},
      {Machine::Fresh, R"({"cmd":"irq_state","id":27})", R"({"cop0_sr":"0x00400401","IEc":1,"IM2":1,"BEV":1})",
       nullptr, nullptr, [] { register_test_cpu(); }, [](const json&, const std::string&) { clear_cpu(); }},
      {Machine::Fresh, R"({"cmd":"record_reads_dump","id":28})", R"({"frame":-1,"total":0,"offset":0,"entries":[]})",
       nullptr, nullptr, [] { clear_cpu(); }},
      // Only kind 3 (I/O reads) is listed; the RAM read watch writes kind 4.
      {Machine::Fresh, R"({"cmd":"record_reads_dump","id":29,"count":0})", R"({"frame":0,"total":3,"entries":[]})",
       nullptr, nullptr, [] { read_records(); }},
      {Machine::Fresh, R"({"cmd":"synth_recurse","id":30})"},
      {Machine::Fresh, R"({"cmd":"kernel_bless","id":31})", nullptr, nullptr, nullptr, nullptr,
       [](const json& j, const std::string&) {
         // The values depend on what ran before, so the row fixes the six names and that each is
         // an unsigned number.
         for (const char* k : {"entries", "clean", "mismatch", "native_hits", "verifies", "invalidations"})
           EXPECT_TRUE(j[k].is_number_unsigned()) << k;
       }},
      {Machine::Fresh, R"({"cmd":"vblank_rate","id":32})", R"({"cycle_paced_raise":7,"delivered":3})", nullptr,
       nullptr,
       [] {
         // Two different numbers are planted, so swapping the two counters in the reply would be
         // noticed. The check sets both back to 0.
         g_vblank_raise_count = 7;
         g_vblank_deliver_count = 3;
       },
       [](const json& j, const std::string&) {
         g_vblank_raise_count = g_vblank_deliver_count = 0;
         for (const char* k : {"pollhack_raise", "doff_min", "doff_max", "doff_cnt"}) EXPECT_TRUE(j[k].is_number()) << k;
       }},
      // No device is installed on a fresh machine: nothing is pending there.
      {Machine::Fresh, R"({"cmd":"cycles_to_next_event","id":33})",
       R"({"cdrom":4294967295,"dma":4294967295,"sio":4294967295})", nullptr, nullptr,
       [] { psx_devices_set_hooks(nullptr); }},
      {Machine::Fresh, R"({"cmd":"timers_state","id":34})", nullptr, nullptr, nullptr, [] { timers_init(); },
       [](const json& j, const std::string&) {
         // Three timers, listed in channel order. A mode is printed as 0x and four digits, hence
         // the length of six.
         ASSERT_EQ(j["timers"].size(), 3u);
         for (int ch = 0; ch < 3; ch++) {
           EXPECT_EQ(j["timers"][ch]["ch"], ch);
           EXPECT_EQ(j["timers"][ch]["mode"].get<std::string>().size(), 6u);
         }
       }},
      {Machine::Demo, R"({"cmd":"get_registers","id":40})", nullptr, nullptr, nullptr, nullptr,
       [](const json& j, const std::string&) {
         // Register 29 is the stack pointer. A running program keeps it in RAM, which the guest
         // sees from 0x80000000 up.
         EXPECT_EQ(j["frame"], demo_frames());
         EXPECT_GE(word_of(j["gpr"][29]), 0x80000000u) << "sp in RAM";
       }},
      {Machine::Demo, R"({"cmd":"irq_state","id":41})", nullptr, nullptr, nullptr, nullptr,
       [](const json& j, const std::string&) {
         // Compared with the live CPU instead of fixed numbers, since the demo's state after a few
         // hundred frames is not known in advance. No guest code runs between the reply and this
         // check.
         const uint32_t sr = debug_cpu_ptr->cop0[12];
         EXPECT_EQ(word_of(j["cop0_sr"]), sr);
         EXPECT_EQ(j["IEc"], sr & 1);
         EXPECT_EQ(word_of(j["pending"]), i_stat & i_mask);
       }},
      {Machine::Demo, R"({"cmd":"read_ram","id":42,"addr":"0x1F801074","len":4})", nullptr, nullptr, nullptr, nullptr,
       [](const json& j, const std::string&) {
         char want[16];
         // The bytes are printed in address order, so the lowest byte of the register comes first:
         // a mask of 0x0000040D would read "0d040000", the same order as in the I_STAT row above.
         std::snprintf(want, sizeof want, "%02x%02x%02x%02x", i_mask & 255, i_mask >> 8 & 255, i_mask >> 16 & 255,
                       i_mask >> 24);
         EXPECT_EQ(j["hex"], want) << "I_MASK through the I/O path";
       }},
      {Machine::Demo, R"({"cmd":"vblank_rate","id":43})", nullptr, nullptr, nullptr, nullptr,
       [](const json& j, const std::string&) {
         // The demo has run for a few hundred frames with one vertical blank each, so at least 300
         // were raised. Deliveries and drawing offsets just have to have happened.
         EXPECT_GE(j["cycle_paced_raise"].get<uint64_t>(), 300u);
         EXPECT_GE(j["delivered"].get<uint64_t>(), 1u);
         EXPECT_GE(j["doff_cnt"].get<uint64_t>(), 1u) << "the demo sets its drawing offset every frame";
       }},
      {Machine::Demo, R"({"cmd":"cycles_to_next_event","id":44})", nullptr, nullptr, nullptr, nullptr,
       [](const json& j, const std::string&) { EXPECT_EQ(j["cycles_to_next_event"], cycles_to_next_event()); }},
  };
  return cases;
}

// ---- GPU state and widescreen controls ------------------------------------------------------

// The members of "gpu_state" and of its "ws" record, in their order.
inline const std::vector<std::string>& gpu_state_order() {
  // The list is compared for equality, so a member that is added, dropped or moved in the reply
  // fails the check until this order is changed with it.
  static const std::vector<std::string> order = {
      "id",        "ok",         "display_x", "display_y", "width",      "height",   "screen_offset_y", "depth",
      "depth24",   "disabled",   "h_display", "v_display", "hres1",      "hres2",    "gpustat",         "gp0_writes",
      "gp0_nop",   "gp0_fill",   "gp0_draw",  "gp0_env",   "gp0_copy",   "draw_area", "draw_offset",    "vertical_split",
      "ws"};
  return order;
}
inline const std::vector<std::string>& ws_record_order() {
  // The nested "ws" record has its own list. The records inside it, "auto_ui", "aspect_cone" and
  // "terrain_angle", are listed in check_gpu_state_order().
  static const std::vector<std::string> order = {
      "configured",     "active",       "game_mode",   "present_native_43", "x_margin",       "activation_margin",
      "squash",         "mode",         "nw_extra",    "cur_frame",         "last_tag_frame", "last_3d_frame",
      "gte_verts",      "last_world3d_frame", "ovh_prims", "last_ovh_frame", "auto_ui",        "aspect_cone",
      "terrain_angle"};
  return order;
}

// An ordered_json keeps members as they stood in the text, while the plain json used elsewhere
// here sorts them by name and has lost the order.
inline std::vector<std::string> keys_in_order(const nlohmann::ordered_json& j) {
  std::vector<std::string> keys;
  for (const auto& item : j.items()) keys.push_back(item.key());
  return keys;
}

// Has the signature of a row's check but ignores the parsed reply: the order survives in the raw
// text alone, so that is parsed a second time.
inline void check_gpu_state_order(const json&, const std::string& text) {
  const nlohmann::ordered_json o = nlohmann::ordered_json::parse(text);
  EXPECT_EQ(keys_in_order(o), gpu_state_order());
  EXPECT_EQ(keys_in_order(o["ws"]), ws_record_order());
  EXPECT_EQ(keys_in_order(o["ws"]["auto_ui"]),
            (std::vector<std::string>{"configured", "dense", "ot_rank", "candidates", "transforms"}));
  EXPECT_EQ(keys_in_order(o["ws"]["aspect_cone"]),
            (std::vector<std::string>{"calls", "identity_43", "vanilla_keep", "visible_keep", "guard_keep",
                                      "hysteresis_keep", "outside_reject", "queue_reject", "queue_highwater"}));
  EXPECT_EQ(keys_in_order(o["ws"]["terrain_angle"]),
            (std::vector<std::string>{"calls", "identity_43", "max_vanilla", "max_widened"}));
  EXPECT_EQ(keys_in_order(o["vertical_split"]), (std::vector<std::string>{"active", "left_age", "right_age"}));
}

// Geometry and texture correction off, precise tracking at its defaults.
inline void precise_defaults() {
  // These settings are globals that outlive a row, so the tracking rows call this before they
  // start and again when they are done. The tolerance 0.5 is the value the geom_correction row
  // expects from a fresh machine.
  gte_geometry_correction_set(0);
  gpu_texture_correction_set(0);
  pgxp_set_cpu_mode(0);
  pgxp_set_tolerance(0.5f);
}

inline std::string gte_scale() {
  // Both numbers in one text let a single comparison print the whole ratio when it fails. A 16:9
  // display gives "3/4", which is 4/3 divided by 16/9, and 4:3 gives "1/1".
  uint32_t num = 0, den = 0;
  gte_ws_get_scale(&num, &den);
  return std::to_string(num) + "/" + std::to_string(den);
}

inline std::string dome_ratio() {
  // The ratio is compared as the GTE stores it, not reduced: expanding for 16:9 gives 3 x 16 over
  // 4 x 9, "48/36". With the expansion off it reads "1/1".
  uint32_t num = 0, den = 0;
  gte_ws_get_dome_expand(&num, &den);
  return std::to_string(num) + "/" + std::to_string(den);
}

// A 16:9 frame with far vertices left unscaled projects three vertices, the
// figures read once before.
inline void widened_projections() {
  // The figures are emptied after the aspect is set and just before the projections, because
  // reading them resets them; without that, depths from earlier rows would be counted. The three
  // depths then give a minimum of 50, a maximum of 1000 and, with the threshold at 900, one far
  // vertex.
  gte_set_display_aspect(16, 9);
  gte_ws_set_suppress(1);
  gte_ws_get_sz_stats(nullptr, nullptr, nullptr, nullptr);
  for (uint16_t sz : {200, 1000, 50}) Tarvel::GTE::gte_ws_project_x(100, sz);
}

// Depths 3 (below the probe's threshold of 5), 30 and 10.
inline void dome_probe_notes() {
  // Against a threshold of 5 the depth 3 is passed over, leaving two notes with a maximum of 30.
  // Run before the probe is armed, the same calls must leave nothing behind, since arming clears
  // it.
  for (uint16_t sz : {3, 30, 10}) Tarvel::GTE::gte_ws_project_x(100, sz);
}

// The backdrop settings as a fresh GPU has them.
inline void backdrop_defaults() {
  // Used before and after the backdrop rows, which change these globals through the commands. The
  // threshold 24 and mode 1 are also the values the row expects back when its request leaves one
  // out or passes -1.
  g_ws_bd_stretch_on = 1;
  g_ws_bd_stretch_pct = 0;
  g_ws_bd_phase_thresh = 24;
  g_ws_bd_phase_mode = 1;
}

// A name in the dump folder that leads out of it through a link.
inline void census_link_out() {
  // Builds a path that contains no ".." and yet ends outside: "out/escape.csv" passes through the
  // link into the folder "outside". Looking at the name alone would not notice it. The link's
  // target is made absolute because a relative one would be resolved from the folder the link
  // stands in.
  fresh_dump_folder();
  std::filesystem::create_directories(DEBUG_DUMP_FOLDER);
  std::filesystem::create_directories("outside");
  std::error_code ec;
  std::filesystem::create_directory_symlink(std::filesystem::absolute("outside"),
                                            std::string(DEBUG_DUMP_FOLDER) + "/out", ec);
}

// The path is printed with the failure, since rows that share this helper look for different
// files.
inline void expect_no_file(const char* path) { EXPECT_FALSE(std::filesystem::exists(path)) << path; }

// Gives an empty string when the file cannot be opened, so a dump that was not written fails the
// comparison with the heading line.
inline std::string first_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// Margins, aspect, backdrop, tracking and scale settings live in globals, not in the row. Rows
// that depend on one set it in their set-up, and rows that change one often put it back in the
// check, so an inserted row has to leave these values as the next one expects them.
inline const std::vector<Case>& gpu_cases() {
  static const std::vector<Case> cases = {
      // The members in record order; the GPUSTAT read counts as the 1,000th
      // poll, which (PSX_POLLHACK_VBLANK=1) fakes one vertical blank.
      {Machine::Fresh, R"({"cmd":"gpu_state","id":1})",
       R"({"depth":15,"depth24":0,"ws":{"configured":0,"x_margin":0,"squash":[1,1],"mode":0,"auto_ui":{"ot_rank":-1}}})",
       nullptr, nullptr,
       [] {
         // After the reset 999 polls leave the counter one short of a thousand. The read that
         // gpu_state makes for its own reply completes it, and the fake vertical blank appears; a
         // reply built without reading GPUSTAT would leave the count at 0.
         gpu_module_reset();
         for (int i = 0; i < 999; i++) gpu_read_gpustat();
       },
       [](const json& j, const std::string& text) {
         check_gpu_state_order(j, text);
         EXPECT_EQ(gpu_pollhack_vblank_count(), 1u) << "the state's GPUSTAT read was one poll";
       }},
      {Machine::Fresh, R"({"cmd":"geom_correction","id":2})",
       R"({"geometry_correction":0,"perspective_triangles":0,"texcorr":{"attempts":0},"pgxp":{"enabled":0,"cpu_mode":0,"tolerance":0.5,"swc2_stores":0}})"},
      // Geometry alone re-derives tracking through texture correction's switch,
      // which stays as it was.
      {Machine::Fresh, R"({"cmd":"pgxp","id":3,"geometry":1})", R"({"suppress":0})", nullptr, nullptr,
       [] { precise_defaults(); },
       [](const json& j, const std::string&) {
         // Geometry is switched on while texture correction must still read 0, and the reported
         // "enabled" has to agree with the tracker itself. The defaults are put back at the end.
         EXPECT_EQ(gte_geometry_correction_enabled(), 1);
         EXPECT_EQ(gpu_texture_correction_enabled(), 0);
         EXPECT_EQ(j["enabled"], pgxp_enabled());
         precise_defaults();
       }},
      {Machine::Fresh, R"({"cmd":"pgxp","id":4,"geometry":0,"texture":1,"cpu_mode":1,"tolerance":0.25})",
       R"({"cpu_mode":1,"tolerance":0.25,"suppress":0})", nullptr, nullptr, [] { precise_defaults(); },
       [](const json&, const std::string&) {
         // The request turns geometry off and texture correction on and changes both tracking
         // settings at once, so each of the four has to arrive at its own switch. 0.25 is an exact
         // binary fraction and survives the way through text.
         EXPECT_EQ(gte_geometry_correction_enabled(), 0);
         EXPECT_EQ(gpu_texture_correction_enabled(), 1);
         EXPECT_EQ(pgxp_cpu_mode(), 1);
         EXPECT_FLOAT_EQ(pgxp_tolerance(), 0.25f);
         precise_defaults();
       }},
      {Machine::Fresh, R"({"cmd":"pgxp","id":5,"geometry":-1,"cpu_mode":-3,"tolerance":true})",
       R"({"cpu_mode":0,"tolerance":0.5})", nullptr, nullptr, [] { precise_defaults(); },
       [](const json&, const std::string&) { EXPECT_EQ(gte_geometry_correction_enabled(), 0); }},
      {Machine::Fresh, R"({"cmd":"ws_aspect_cone_site","id":6})", nullptr, "missing address"},
      {Machine::Fresh, R"({"cmd":"ws_aspect_cone_site","id":7,"address":"0x80010000"})", nullptr,
       "aspect-cone site not configured"},
      {Machine::Fresh, R"({"cmd":"ws_margin","id":8,"value":-2})", nullptr, "missing value (>=0 to force, -1 to clear)",
       nullptr, [] { gpu_ws_set_margin_override(10); },
       [](const json&, const std::string&) {
         // The set-up forced a margin of 10. A refused value must leave that in place, which is
         // read from the GPU because the error reply does not carry it.
         GpuWsDebugInfo ws;
         gpu_ws_get_debug(&ws);
         EXPECT_EQ(ws.x_margin, 10) << "the margin is left as it was";
       }},
      {Machine::Fresh, R"({"cmd":"ws_margin","id":9,"value":-1})", R"({"override":-1,"x_margin":0,"activation_margin":0})",
       nullptr, nullptr, [] { gpu_ws_set_margin_override(10); }},
      {Machine::Fresh, R"({"cmd":"ws_margin","id":10,"value":24})",
       R"({"override":24,"x_margin":24,"activation_margin":24,"active":0})", nullptr, nullptr, nullptr,
       [](const json&, const std::string&) { gpu_ws_set_margin_override(-1); }},
      {Machine::Fresh, R"({"cmd":"ws_margin","id":11})", nullptr, "missing value (>=0 to force, -1 to clear)"},
      {Machine::Fresh, R"({"cmd":"ws_hud_mode","id":12,"tag_rects":5})", R"({"tag_rects":1})"},
      {Machine::Fresh, R"({"cmd":"ws_hud_mode","id":13,"tag_rects":-1})", nullptr, "missing tag_rects (0|1)"},
      {Machine::Fresh, R"({"cmd":"ws_aspect","id":14,"num":4,"den":0})", nullptr,
       "need num>0 den>0 (4 3 = squash off)", nullptr, [] { gte_set_display_aspect(4, 3); },
       [](const json&, const std::string&) { EXPECT_EQ(gte_scale(), "1/1") << "nothing set"; }},
      {Machine::Fresh, R"({"cmd":"ws_aspect","id":15,"num":16,"den":9})", R"({"num":16,"den":9})", nullptr, nullptr,
       [] { gte_set_display_aspect(4, 3); },
       [](const json&, const std::string&) {
         // The scale follows from 16:9 as 3/4; going back to 4:3 switches the squash off for the
         // rows behind.
         EXPECT_EQ(gte_scale(), "3/4");
         gte_set_display_aspect(4, 3);
       }},
      {Machine::Fresh, R"({"cmd":"ws_nw","id":16,"on":1})", R"({"native_wide":1,"mode":0,"nw_extra":0})", nullptr,
       "set_native_wide(1)"},
      {Machine::Fresh, R"({"cmd":"ws_nw","id":17})", R"({"native_wide":0})", nullptr, ""},
      {Machine::Bare, R"({"cmd":"ws_nw","id":18,"on":1})", R"({"native_wide":0})"},
      // The test host starts with scanlines on at 25 %.
      {Machine::Fresh, R"({"cmd":"scanline","id":19,"pct":150})", R"({"scanlines":1,"strength_pct":25})", nullptr, ""},
      {Machine::Fresh, R"({"cmd":"scanline","id":20,"pct":0})", R"({"scanlines":1,"strength_pct":0})", nullptr,
       "set_scanlines(1,0.00)"},
      {Machine::Fresh, R"({"cmd":"scanline","id":21,"on":0})", R"({"scanlines":0,"strength_pct":25})", nullptr,
       "set_scanlines(0,0.25)"},
      {Machine::Fresh, R"({"cmd":"scanline","id":22,"pct":-5})", R"({"strength_pct":25})", nullptr, ""},
      {Machine::Fresh, R"({"cmd":"scanline","id":23,"on":1,"pct":55})", R"({"scanlines":1,"strength_pct":55})",
       nullptr, "set_scanlines(1,0.55)"},
      {Machine::Bare, R"({"cmd":"scanline","id":24,"on":1})", R"({"scanlines":0,"strength_pct":0})"},
      {Machine::Fresh, R"({"cmd":"ws_backdrop_ring","id":25})", R"({"seq":0,"n":0,"ents":[]})"},
      {Machine::Fresh, R"({"cmd":"ws_ui_groups","id":26})",
       R"({"active":0,"rank":-1,"join_gap":24,"rejected":{"stale":0},"n":0,"rank_dropped":[],"items":[]})"},
      {Machine::Fresh, R"({"cmd":"ws_backdrop_margin","id":27,"m":-3})", R"({"margin":-3,"mode":"whole-row"})"},
      {Machine::Fresh, R"({"cmd":"ws_backdrop_margin","id":28,"m":0})", R"({"margin":0,"mode":"off"})"},
      {Machine::Fresh, R"({"cmd":"ws_backdrop_margin","id":29,"m":7})", R"({"margin":7,"mode":"widen-cols"})"},
      {Machine::Fresh, R"({"cmd":"ws_backdrop_margin","id":30,"m":-123456789})", R"({"margin":4,"mode":"widen-cols"})",
       nullptr, nullptr, [] { g_ws_bd_margin = 4; }},
      {Machine::Fresh, R"({"cmd":"ws_backdrop_stretch","id":31,"on":0,"pct":50,"mode":-1})",
       R"({"on":0,"pct":50,"thresh":24,"mode":1,"dbg":{"applied":0,"src_lo":"00000000"}})", nullptr, nullptr,
       [] { backdrop_defaults(); }, [](const json&, const std::string&) { backdrop_defaults(); }},
      {Machine::Fresh, R"({"cmd":"ws_dbg_stretch","id":32,"lo":"0x80100000"})",
       R"({"mode":0,"on":0,"lo":"00100000","hi":"00000000","clut":"0000"})", nullptr, nullptr,
       [] {
         // Starting from a reset GPU with the stretch off, a request that gives just "lo" must not
         // switch it on. The address 0x80100000 comes back as 00100000, without its segment bits.
         gpu_module_reset();
         g_ws_bd_stretch_on = 0;
       },
       [](const json&, const std::string&) { backdrop_defaults(); }},
      {Machine::Fresh, R"({"cmd":"ws_dbg_stretch","id":33,"mode":2,"pct":30,"clut":"0x12345"})",
       R"({"mode":2,"on":1,"pct":30,"clut":"2345"})", nullptr, nullptr,
       [] {
         // Stretch and phase mode both start at 0, so the "on":1 in the reply and the phase mode
         // checked below must come from "mode":2 in the request. The colour table value 0x12345
         // keeps its lower sixteen bits, 2345.
         gpu_module_reset();
         g_ws_bd_stretch_on = 0;
         g_ws_bd_phase_mode = 0;
       },
       [](const json&, const std::string&) {
         // The phase mode is not part of the reply and is read from the global. Defaults and a GPU
         // reset follow, so that the debug stretch does not reach later rows.
         EXPECT_EQ(g_ws_bd_phase_mode, 1);
         backdrop_defaults();
         gpu_module_reset();
       }},
      // Three projections of a widened frame: depths 200 and 1,000 (far) and
      // 50; reading the figures resets them.
      {Machine::Fresh, R"({"cmd":"ws_far_threshold","id":34,"t":900})",
       R"({"threshold":900,"sz_min":50,"sz_max":1000,"sz_n":3,"sz_far":1})", nullptr, nullptr,
       [] { widened_projections(); },
       [](const json&, const std::string&) {
         // The count starts at -1, so a 0 proves that the function wrote it. It is 0 because the
         // request before has already read, and thereby reset, the figures.
         int32_t n = -1;
         gte_ws_get_sz_stats(nullptr, nullptr, &n, nullptr);
         EXPECT_EQ(n, 0);
         // Back to 4:3 with scaling allowed again; other rows project vertices or read the scale
         // and would otherwise see the widened frame.
         gte_set_display_aspect(4, 3);
         gte_ws_set_suppress(0);
       }},
      {Machine::Fresh, R"({"cmd":"ws_far_threshold","id":35,"t":-123456789})", R"({"threshold":700,"sz_n":0})",
       nullptr, nullptr, [] { gte_ws_set_far_threshold(700); },
       [](const json&, const std::string&) { gte_ws_set_far_threshold(900); }},
      {Machine::Fresh, R"({"cmd":"ws_dome","id":36})", R"({"on":1,"num":16,"den":9})", nullptr, nullptr, nullptr,
       [](const json&, const std::string&) {
         // The request names no aspect, so 16:9 is the command's default. Afterwards the expansion
         // is switched off, which the next row's "1/1" depends on in spirit: a disabled dome has
         // the neutral ratio.
         EXPECT_EQ(dome_ratio(), "48/36") << "expansion 3w/4h of 16:9";
         gte_ws_set_dome_expand(0, 4, 3);
       }},
      {Machine::Fresh, R"({"cmd":"ws_dome","id":37,"on":0,"num":21,"den":0})", R"({"on":0,"num":21,"den":0})", nullptr,
       nullptr, [] { gte_ws_set_dome_expand(1, 16, 9); },
       [](const json&, const std::string&) { EXPECT_EQ(dome_ratio(), "1/1"); }},
      // Arming clears the probe; the depths at or above the threshold are noted.
      {Machine::Fresh, R"({"cmd":"ws_dome_probe","id":38,"on":1,"thr":5})", R"({"n":0,"funcs":[]})", nullptr, nullptr,
       [] { dome_probe_notes(); }},
      {Machine::Fresh, R"({"cmd":"ws_dome_probe","id":39})", R"({"n":1})", nullptr, nullptr,
       [] {
         // Armed first, then fed: the three depths reach a probe with the threshold 5, which keeps
         // 30 and 10.
         gte_dome_probe(1, 5);
         dome_probe_notes();
       },
       [](const json& j, const std::string&) {
         // Both kept depths came from the same caller, so they form one entry with two notes and
         // the greater depth. The probe is then disarmed.
         ASSERT_EQ(j["funcs"].size(), 1u);
         EXPECT_EQ(j["funcs"][0]["n"], 2);
         EXPECT_EQ(j["funcs"][0]["max_sz"], 30);
         gte_dome_probe(0, 4000);
       }},
      {Machine::Fresh, R"({"cmd":"ws_census","id":40,"action":"on","start":5,"end":9})", R"({"on":1,"seq":0})",
       nullptr, nullptr, [] { fresh_dump_folder(); },
       [](const json& j, const std::string&) {
         // Switching the census on is a setting, not a dump: no rows are reported and no default
         // file appears. It is switched off again because it would go on recording during later
         // rows.
         EXPECT_FALSE(j.contains("rows"));
         expect_no_file(DEBUG_DUMP_FOLDER "/psx_census.csv");
         gpu_ws_census_set(0);
       }},
      {Machine::Fresh, R"({"cmd":"ws_census","id":41,"start":5})", nullptr, "missing start/end (or action on|off)"},
      {Machine::Fresh, R"({"cmd":"ws_census","id":42,"start":0,"end":10,"out":"c.csv"})",
       R"({"rows":0,"path":"debug-dumps/c.csv","seq":0})", nullptr, nullptr, [] { fresh_dump_folder(); },
       [](const json&, const std::string&) {
         // With nothing recorded the file still has its heading, and the row count in the reply
         // does not include that line.
         EXPECT_EQ(first_line(DEBUG_DUMP_FOLDER "/c.csv"), "frame,src_addr,cam_x,cam_y,x,y,xmin,xmax,base_x,opcode,tagged");
       }},
      {Machine::Fresh, R"({"cmd":"ws_census","id":43,"start":0,"end":1})", R"({"path":"debug-dumps/psx_census.csv"})",
       nullptr, nullptr, [] { fresh_dump_folder(); }},
      // Names that lead out of the dump folder are refused and nothing is written.
      {Machine::Fresh, R"({"cmd":"ws_census","id":44,"start":0,"end":1,"out":"/tmp/vor_census_escape.csv"})", nullptr,
       "census dump: cannot open file", nullptr, [] { std::remove("/tmp/vor_census_escape.csv"); },
       [](const json&, const std::string&) { expect_no_file("/tmp/vor_census_escape.csv"); }},
      {Machine::Fresh, R"({"cmd":"ws_census","id":45,"start":0,"end":1,"out":"../escape.csv"})", nullptr,
       "census dump: cannot open file", nullptr, [] { fresh_dump_folder(); },
       [](const json&, const std::string&) { expect_no_file("escape.csv"); }},
      {Machine::Fresh, R"({"cmd":"ws_census","id":46,"start":0,"end":1,"out":"out/escape.csv"})", nullptr,
       "census dump: cannot open file", nullptr, [] { census_link_out(); },
       [](const json&, const std::string&) { expect_no_file("outside/escape.csv"); }},
      {Machine::Fresh, R"({"cmd":"qvd6_freshfix","id":47})",
       R"({"freshfix":1,"last_refill_cols":0,"validate_total":0,"validate_bad":-1})", nullptr, nullptr,
       [] { gpu_module_reset(); }},
      {Machine::Fresh, R"({"cmd":"qvd6_freshfix","id":48,"on":0,"validate":1})",
       R"({"freshfix":0,"validate_total":0,"validate_bad":0})", nullptr, nullptr, [] { gpu_module_reset(); },
       [](const json&, const std::string&) { gpu_module_reset(); }},
      {Machine::Demo, R"({"cmd":"gpu_state","id":60})", R"({"width":320,"height":240,"depth":15,"disabled":0})",
       nullptr, nullptr, nullptr,
       [](const json& j, const std::string& text) {
         // The demo draws each frame, so the draw count is large; the count of writes must exceed
         // it, since a drawing command is made of several words and other commands are written as
         // well.
         check_gpu_state_order(j, text);
         EXPECT_GT(j["gp0_draw"].get<uint64_t>(), 1000u);
         EXPECT_GT(j["gp0_writes"].get<uint64_t>(), j["gp0_draw"].get<uint64_t>());
       }},
      {Machine::Demo, R"({"cmd":"ws_census","id":61,"start":0,"end":300,"out":"demo_census.csv"})", R"({"rows":0})",
       nullptr, nullptr, nullptr, [](const json&, const std::string&) {
         // The demo never switched the census on, so the dump reports no rows but still writes the
         // heading.
         EXPECT_EQ(first_line(DEBUG_DUMP_FOLDER "/demo_census.csv"),
                   "frame,src_addr,cam_x,cam_y,x,y,xmin,xmax,base_x,opcode,tagged");
       }},
  };
  return cases;
}

// ---- VRAM, renderer and presenter -------------------------------------------------------------

// Row 0 from x 1020 on holds four known pixels (the software back end reads the GPU's VRAM).
inline void vram_edge_pixels() {
  // Selecting the software back end and giving it the GPU's own memory makes pixels written there
  // directly visible to vram_peek. The four pixels fill columns 1020 to 1023, the right edge, so a
  // peek of width 8 from 1020 must show them and then four zeros instead of continuing in the next
  // row.
  gr_set_backend(GPU_BACKEND_SOFTWARE);
  gr_init(gpu_get_vram());
  const uint16_t px[4] = {0x1234, 0x5678, 0x9ABC, 0xDEF0};
  std::memcpy(gpu_get_vram() + 1020, px, sizeof px);
}

// Two host present records, the second with a path outside the names.
inline void host_presents() {
  // Two records that differ in frame and path alone. Path 1 prints as "native43" and path 9 has no
  // name and prints as "?". The large values, 2147483647 and 65535, show that the numbers are
  // printed at full width.
  DiagPresentRecord a{};
  a.frame = 40;
  a.display_w = 320;
  a.display_h = 240;
  a.present_w = 426;
  a.extra_w = 106;
  a.path = 1;
  a.game_mode = 1;
  a.frames_since_tag = 2147483647;
  a.gte_verts = 65535;
  a.ovh_prims = 3;
  DiagPresentRecord b = a;
  b.frame = 41;
  b.path = 9;
  // Replaces the host's list as a whole, so the first record gets sequence 0 whatever stood there
  // before. no_host_presents() empties it again.
  diag_host_fake::state().presents = {a, b};
}

inline void no_host_presents() { diag_host_fake::state().presents.clear(); }

// The last record of the coherence ring.
inline json last_coherence_event() {
  // Asks for the newest record through the server itself. When the list is empty a null value is
  // returned after the failed expectation, so the caller's comparison fails too instead of
  // indexing into nothing.
  const json ring = reply_of(ask(R"({"cmd":"gl_coh_ring","id":99,"n":1})"));
  EXPECT_EQ(ring["events"].size(), 1u);
  return ring["events"].empty() ? json() : ring["events"][0];
}

// An event without its sequence and frame.
inline json coherence_kind_and_rect(const json& event) {
  // A record has seven items: sequence, frame, kind and the rectangle's two corners. The first two
  // depend on the run, so they are cut off, which turns [12,0,"flush",5,6,7,8] into
  // ["flush",5,6,7,8]. A value of another length is handed back whole and will not match.
  return event.size() == 7 ? json(std::vector<json>(event.begin() + 2, event.end())) : event;
}

// The Fresh rows work without a graphics context and mostly fix the answers for that case; the Gl
// rows compare the frame buffer with the CPU's copy of VRAM. Gl rows call gl_renderer_sync_cpu()
// in their set-up where the two copies have to agree first.
inline const std::vector<Case>& vram_cases() {
  static const std::vector<Case> cases = {
      {Machine::Fresh, R"({"cmd":"vram_peek","id":1,"x":1020,"w":8})",
       R"({"x":1020,"y":0,"w":8,"h":1,"hex":"123456789abcdef00000000000000000"})", nullptr, nullptr,
       [] { vram_edge_pixels(); }},
      {Machine::Fresh, R"({"cmd":"vram_peek","id":2,"x":-2,"w":3})", R"({"hex":"000000001234"})", nullptr, nullptr,
       [] {
         // Columns -2 and -1 lie outside and read as 0, column 0 holds 0x1234, which gives
         // "000000001234". Wrapping round to the right edge would show 0x9ABC and 0xDEF0 there
         // instead.
         vram_edge_pixels();
         gpu_get_vram()[0] = 0x1234;
       },
       [](const json&, const std::string&) { gpu_get_vram()[0] = 0; }},
      {Machine::Fresh, R"({"cmd":"vram_peek","id":3,"w":0,"h":500})", R"({"w":1,"h":128})", nullptr, nullptr,
       nullptr, [](const json& j, const std::string&) { EXPECT_EQ(j["hex"].get<std::string>().size(), 512u); }},
      {Machine::Fresh, R"({"cmd":"gl_fbo_peek","id":4})", nullptr, "GL pipeline inactive or rect out of range"},
      {Machine::Fresh, R"({"cmd":"gl_vram_diff","id":5})", nullptr, "GL pipeline inactive"},
      {Machine::Fresh, R"({"cmd":"frame_perf","id":6})", nullptr,
       "no frame_perf samples (GL timer queries unavailable, or no GL frames yet)"},
      {Machine::Fresh, R"({"cmd":"gl_ws_ablate","id":7,"mode":7})", R"({"mode":0})", nullptr, nullptr,
       [] { gl_renderer_set_ws_ablate(2); }},
      {Machine::Fresh, R"({"cmd":"gl_ws_ablate","id":8,"mode":3})", R"({"mode":3})", nullptr, nullptr, nullptr,
       [](const json&, const std::string&) { gl_renderer_set_ws_ablate(0); }},
      {Machine::Fresh, R"({"cmd":"gl_ws_ablate","id":9})", R"({"mode":2})", nullptr, nullptr,
       [] { gl_renderer_set_ws_ablate(2); }, [](const json&, const std::string&) { gl_renderer_set_ws_ablate(0); }},
      {Machine::Fresh, R"({"cmd":"gl_wide_fast","id":10,"on":0})", R"({"on":0})", nullptr, nullptr, nullptr,
       [](const json&, const std::string&) { gl_renderer_set_wide_fast(1); }},
      {Machine::Fresh, R"({"cmd":"gl_wide_fast","id":11,"on":5})", R"({"on":1})"},
      {Machine::Fresh, R"({"cmd":"gl_interp","id":12})", R"({"enabled":0,"suspended":0,"history":0,"swaps":0})"},
      // Records of the coherence ring made without a context: kinds by name,
      // one outside the names, and the frame filter.
      {Machine::Fresh, R"({"cmd":"gl_coh_ring","id":13,"n":2})", nullptr, nullptr, nullptr,
       [] {
         // Three records, of which two are asked for: the kind 10 must be missing from the reply,
         // 12 has no name and kind 1 prints as "flush".
         gl_renderer_coh_record(10, 1, 2, 3, 4);
         gl_renderer_coh_record(12, 0, 0, 0, 0);
         gl_renderer_coh_record(1, 5, 6, 7, 8);
       },
       [](const json& j, const std::string&) {
         // Earlier rows may have written to the ring, so the expected sequence numbers are derived
         // from the total: the newest record has total - 1 and the one before it total - 2.
         const uint64_t total = j["total"];
         ASSERT_EQ(j["events"].size(), 2u);
         EXPECT_EQ(j["events"][0], json::parse("[" + std::to_string(total - 2) + ",0,\"?\",0,0,0,0]"));
         EXPECT_EQ(j["events"][1], json::parse("[" + std::to_string(total - 1) + ",0,\"flush\",5,6,7,8]"));
       }},
      {Machine::Fresh, R"({"cmd":"gl_coh_ring","id":14,"frame_min":1})", R"({"events":[]})", nullptr, nullptr,
       [] { gl_renderer_coh_record(10, 1, 2, 3, 4); },
       [](const json& j, const std::string&) { EXPECT_GT(j["total"].get<uint64_t>(), 0u); }},
      {Machine::Fresh, R"({"cmd":"gl_present_ring","id":15})", R"({"total":0,"events":[]})", nullptr, nullptr, nullptr,
       [](const json& j, const std::string&) { EXPECT_TRUE(j["now_ms"].is_number()); }},
      {Machine::Fresh, R"({"cmd":"present_ring","id":16})",
       R"({"total":2,"events":[[0,40,"native43",426,320,240,1,0,0,2147483647,106,65535,3],[1,41,"?",426,320,240,1,0,0,2147483647,106,65535,3]]})",
       nullptr, nullptr, [] { host_presents(); }, [](const json&, const std::string&) { no_host_presents(); }},
      {Machine::Fresh, R"({"cmd":"present_ring","id":17,"n":1})", R"({"total":2})", nullptr, nullptr,
       [] { host_presents(); },
       [](const json& j, const std::string&) {
         // The list is emptied before the assertion, so it is gone even if the check stops there.
         // The single event must carry sequence 1, the second record.
         no_host_presents();
         ASSERT_EQ(j["events"].size(), 1u);
         EXPECT_EQ(j["events"][0][0], 1) << "the newest";
       }},
      {Machine::Bare, R"({"cmd":"present_ring","id":18})", R"({"total":0,"events":[]})"},
      // The demo drawn through OpenGL (scale 1); the CPU copy made current first.
      {Machine::Gl, R"({"cmd":"gl_vram_diff","id":30})", R"({"mismatches":0,"bbox":[1024,512,-1,-1],"samples_xy_fbo_cpu":[]})",
       nullptr, nullptr, [] { gl_renderer_sync_cpu(); },
       [](const json&, const std::string&) {
         // A comparison of the two copies is itself logged in the coherence ring, with the whole
         // of VRAM as its rectangle: 0,0 to 1023,511, both corners included.
         EXPECT_EQ(coherence_kind_and_rect(last_coherence_event()), json::parse(R"(["diff",0,0,1023,511])"));
       }},
      {Machine::Gl, R"({"cmd":"gl_vram_diff","id":31})",
       R"({"mismatches":1,"bbox":[777,333,777,333],"gpu_dirty":0})", nullptr, nullptr,
       [] {
         // The order is essential: the copies are made equal first and the pixel is changed
         // afterwards. Synchronising later would overwrite the change with the frame buffer's
         // value. The exclusive or flips fifteen bits, so the pixel differs whatever the demo drew
         // there.
         gl_renderer_sync_cpu();
         gpu_get_vram()[333 * 1024 + 777] ^= 0x7FFF;
       },
       [](const json& j, const std::string&) {
         // The CPU's copy still holds the changed pixel, so the frame buffer's value is found by
         // flipping the same bits back. The sample lists the position, then the frame buffer's
         // value, then the CPU's.
         const uint16_t cpu = gpu_get_vram()[333 * 1024 + 777];
         char gl_value[8], cpu_value[8];
         std::snprintf(gl_value, sizeof gl_value, "0x%04X", cpu ^ 0x7FFF);
         std::snprintf(cpu_value, sizeof cpu_value, "0x%04X", cpu);
         ASSERT_EQ(j["samples_xy_fbo_cpu"].size(), 1u);
         EXPECT_EQ(j["samples_xy_fbo_cpu"][0], json::array({777, 333, gl_value, cpu_value}));
         // The second exclusive or restores the pixel, so the two copies agree again for the next
         // row.
         gpu_get_vram()[333 * 1024 + 777] ^= 0x7FFF;
       }},
      {Machine::Gl, R"({"cmd":"gl_fbo_peek","id":32,"x":8,"y":16,"w":4,"h":2})", R"({"x":8,"y":16,"w":4,"h":2})",
       nullptr, nullptr, [] { gl_renderer_sync_cpu(); },
       [](const json& j, const std::string&) {
         // Read before the next request, so that the newest record is the one this peek made. The
         // rectangle is logged by its corners: x 8 and width 4 end at 11, y 16 and height 2 end at
         // 17.
         EXPECT_EQ(coherence_kind_and_rect(last_coherence_event()), json::parse(R"(["peek",8,16,11,17])"));
         // The same rectangle is read from the CPU's copy, which the set-up had brought up to
         // date. Equal text means the two peeks agree in pixel order, row order and digits.
         const json cpu = reply_of(ask(R"({"cmd":"vram_peek","id":98,"x":8,"y":16,"w":4,"h":2})"));
         EXPECT_EQ(j["hex"], cpu["hex"]) << "the frame buffer holds what the CPU copy read back";
         EXPECT_EQ(j["pending"].size(), 5u);
         EXPECT_EQ(j["pack"].size(), 5u);
       }},
      {Machine::Gl, R"({"cmd":"gl_fbo_peek","id":33,"x":1020,"w":8})", nullptr, "GL pipeline inactive or rect out of range"},
      {Machine::Gl, R"({"cmd":"gl_fbo_peek","id":34,"x":-1})", nullptr, "GL pipeline inactive or rect out of range"},
      {Machine::Gl, R"({"cmd":"vram_peek","id":35,"x":1020,"y":5,"w":8})", nullptr, nullptr, nullptr,
       [] { gl_renderer_sync_cpu(); },
       [](const json& j, const std::string&) {
         // Row 5 of the demo's picture is not known in advance, so the first sixteen digits are
         // built from VRAM. The other four columns lie beyond the edge and must be zeros.
         const std::string hex = j["hex"];
         ASSERT_EQ(hex.size(), 32u);
         char real[17];
         // Writes four digits and a terminator at a time, each piece overwriting the terminator of
         // the one before, which is why 16 + 1 characters are enough.
         for (int i = 0; i < 4; i++) std::snprintf(real + 4 * i, 5, "%04x", gpu_get_vram()[5 * 1024 + 1020 + i]);
         EXPECT_EQ(hex.substr(0, 16), real);
         EXPECT_EQ(hex.substr(16), "0000000000000000");
       }},
      {Machine::Gl, R"({"cmd":"gl_coh_ring","id":36,"n":8192,"frame_min":100000})", R"({"events":[]})", nullptr,
       nullptr, nullptr,
       [](const json& j, const std::string&) { EXPECT_EQ(j["total"].get<uint64_t>(), gl_renderer_coh_total()); }},
      {Machine::Gl, R"({"cmd":"gl_coh_ring","id":37,"n":50})", nullptr, nullptr, nullptr, nullptr,
       [](const json& j, const std::string&) {
         // The demo drew for long enough to leave at least fifty records, and the renderer's own
         // records use kinds that have names; "?" would mean a kind the name table does not cover.
         ASSERT_EQ(j["events"].size(), 50u);
         for (const json& e : j["events"]) EXPECT_NE(e[2], "?");
       }},
      {Machine::Gl, R"({"cmd":"frame_perf","id":38})", nullptr,
       "no frame_perf samples (GL timer queries unavailable, or no GL frames yet)"},
  };
  return cases;
}

// ---- Retired traces, the interpreter, the function trace and BIOS calls -----------------

// A CPU context on the memory bus.
inline CPUState& bus_cpu() {
  // The object is shared but set up anew on each call, so registers written through an earlier
  // reference do not survive the next call. Callers that need them keep the reference, as
  // thread_ctx_records() does.
  static CPUState cpu;
  psx_cpu_state_init(&cpu);
  return cpu;
}

// n guest-thread context records, saves and restores by turns, from an
// empty ring; record i resumes at 0x80010000 + 4i.
inline void thread_ctx_records(int n) {
  // Even records save a context with the resume address as an argument. Odd ones first write that
  // address into the control block at 0x80100000 and then restore from it, so the restore really
  // reads it from guest memory. Record 299 is a restore and resumes at 0x80010000 + 4 x 299, the
  // 0x800104AC of the row.
  CPUState& cpu = bus_cpu();
  psx_thread_ctx_reset();
  for (int i = 0; i < n; i++) {
    if (i % 2 == 0) {
      psx_save_context_to_tcb(&cpu, 0x80100000, 0x80010000 + 4u * (uint32_t)i);
    } else {
      cpu.write_word(0x80100000 + PSX_TCB_PC, 0x80010000 + 4u * (uint32_t)i);
      psx_restore_context_from_tcb(&cpu, 0x80100000);
    }
  }
}

// n function-trace records of targets 0x80020000 + 16i, traced by the
// trace-all switch.
inline void fntrace_records(int n) {
  // The argument 0xFFFFFFFF records calls to whatever target, so no list of targets is needed.
  // Disarming at the end stops recording and keeps the records. With 16 bytes between targets,
  // record 10 is 0x800200A0, and an upper bound of 0x80020500 shuts out record 80 and those behind
  // it, which is why that row lists 79, 78 and 77.
  fntrace_reset();
  fntrace_arm(0xFFFFFFFFu);
  for (int i = 0; i < n; i++) fntrace_record(&bus_cpu(), 0x80020000 + 16u * (uint32_t)i);
  fntrace_arm_clear();
}

// Unknown dispatches: 0x30000 three times, 0x50000 and 0x40000 twice each,
// 0x60000 once. All four start probing at slot 0 and take slots in the
// order they first came, so the tie of two goes to 0x50000's lower slot.
inline void unknown_dispatches() {
  psx_crash_trace_reset();
  // Eight records in this order, numbered 0 to 7, so the last three are 0x50000, 0x40000 and
  // 0x30000 as the tail row expects. The address is given once with its segment bits and once
  // without; counting goes by the second.
  for (uint32_t phys : {0x30000u, 0x50000u, 0x40000u, 0x30000u, 0x60000u, 0x50000u, 0x40000u, 0x30000u})
    psx_unknown_dispatch_record(0x80000000 | phys, phys, 0x80011000, 1, 2);
}

// Reduces a listing to its sequence numbers, so a single comparison checks which records were
// listed, how many, and in which order.
inline std::vector<uint64_t> seqs_of(const json& entries) {
  std::vector<uint64_t> out;
  for (const json& e : entries) out.push_back(e["seq"].get<uint64_t>());
  return out;
}

// Both ends are included: seq_range(44, 299) is the 256 numbers that remain of 300 records. The
// fntrace request for 10 to 20 is compared with 10 to 19, because its own upper bound is not
// included.
inline std::vector<uint64_t> seq_range(uint64_t from, uint64_t to) {
  std::vector<uint64_t> out;
  for (uint64_t s = from; s <= to; s++) out.push_back(s);
  return out;
}

inline std::string dump_text(const char* name) {
  // Opened in binary mode so that line ends and WAV data arrive unchanged. A file that does not
  // exist gives an empty string, which then fails the caller's comparison.
  std::ifstream in(std::string(DEBUG_DUMP_FOLDER) + "/" + name, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The table is a global that keeps its entries between rows; the statistics row empties it before
// filling it and once more afterwards.
inline void clear_pc_table() { std::memset(g_dirty_ram_pc_table, 0, sizeof g_dirty_ram_pc_table); }

// Groups the rows of several recorders that work alike: a set-up fills a ring with a known number
// of records, and the check looks at which sequence numbers the request lets through. Most of
// these rings are global, so a set-up starts by resetting its own.
inline const std::vector<Case>& trace_cases() {
  static const std::vector<Case> cases = {
      // The guest-thread context ring.
      {Machine::Fresh, R"({"cmd":"thread_ctx_ring","id":1,"count":0})", R"({"total":300,"available":256,"entries":[]})",
       nullptr, nullptr, [] { thread_ctx_records(300); }},
      {Machine::Fresh, R"({"cmd":"thread_ctx_ring","id":2,"count":1000})", R"({"total":300,"available":256})", nullptr,
       nullptr, [] { thread_ctx_records(300); },
       [](const json& j, const std::string&) { EXPECT_EQ(seqs_of(j["entries"]), seq_range(44, 299)); }},
      {Machine::Fresh, R"({"cmd":"thread_ctx_ring","id":3,"count":256})", nullptr, nullptr, nullptr,
       [] { thread_ctx_records(300); },
       [](const json& j, const std::string&) {
         // The ring holds 256 records, so of 300 the first 44 are gone. Record 44 is even and
         // therefore a save, record 299 is odd and a restore.
         EXPECT_EQ(seqs_of(j["entries"]), seq_range(44, 299));
         const json& last = j["entries"].back();
         EXPECT_EQ(last["op"], "restore");
         EXPECT_EQ(last["tcb"], "0x80100000");
         EXPECT_EQ(last["resume_pc"], "0x800104AC");
         EXPECT_EQ(j["entries"][0]["op"], "save");
       }},
      {Machine::Fresh, R"({"cmd":"thread_ctx_ring","id":4})", R"({"total":3,"available":3})", nullptr, nullptr,
       [] { thread_ctx_records(3); },
       [](const json& j, const std::string&) { EXPECT_EQ(seqs_of(j["entries"]), seq_range(0, 2)); }},
      {Machine::Fresh, R"({"cmd":"sio_pc_window","id":5})", nullptr, "missing byte_seq"},
      {Machine::Fresh, R"({"cmd":"sio_ctrl_reg_window","id":6,"byte_seq":-1})", nullptr, "missing byte_seq"},
      {Machine::Fresh, R"({"cmd":"restore_trace_window","id":7})", nullptr, "missing byte_seq"},
      {Machine::Fresh, R"({"cmd":"sio_pc_window","id":8,"byte_seq":77})",
       R"({"total":0,"available":0,"byte_seq":77,"entries":[],"emitted":0})"},
      {Machine::Fresh, R"({"cmd":"sreg_trace_stats","id":9})", R"({"total":0,"available":0,"capacity":262144})"},

      // The interpreter and code coherence.
      {Machine::Fresh, R"({"cmd":"dirty_block_log","id":20})",
       R"({"total":0,"available":0,"target_lo":"0x00000000","target_hi":"0xFFFFFFFF","entries":[],"emitted":0})",
       nullptr, nullptr, [] { g_dirty_ram_block_log_seq = 0; }},
      {Machine::Fresh, R"({"cmd":"dirty_block_dump_file","id":21})", R"({"file":"dirty_block_log.json","entries":0})",
       nullptr, nullptr, [] { g_dirty_ram_block_log_seq = 0; },
       [](const json&, const std::string&) { EXPECT_EQ(dump_text("dirty_block_log.json"), "[]\n"); }},
      // A logged block entry: listed inside the bounds, written to the file in its own member order.
      {Machine::Fresh, R"({"cmd":"dirty_block_log","id":22,"target_lo":"80030000","target_hi":"80030010"})",
       R"({"total":5,"available":1,"emitted":1,"entries":[{"target":"0x80030004","ra":"0x80011000","frame":9}]})",
       nullptr, nullptr,
       [] {
         // The log keeps one record, so a sequence of 5 means five entries were logged and the one
         // with sequence 4 is still there: total 5, available 1. The fields follow the structure's
         // order, which the file check below reads back as twelve members.
         g_dirty_ram_block_log = DirtyRamBlockLogRecord{4, 0x80030004, 0x80011000, 1, 2, 3, 4, 5, 6, 7, 0x801FFF00, 9};
         g_dirty_ram_block_log_seq = 5;
       },
       [](const json&, const std::string&) { g_dirty_ram_block_log_seq = 0; }},
      {Machine::Fresh, R"({"cmd":"dirty_block_log","id":23,"target_hi":"80030004"})", R"({"total":5,"emitted":0,"entries":[]})",
       nullptr, nullptr,
       [] {
         // The same record with the upper bound set to its own target, 0x80030004. It is not
         // listed, so the bound is exclusive; the total still counts it.
         g_dirty_ram_block_log = DirtyRamBlockLogRecord{4, 0x80030004, 0x80011000, 1, 2, 3, 4, 5, 6, 7, 0x801FFF00, 9};
         g_dirty_ram_block_log_seq = 5;
       },
       [](const json&, const std::string&) { g_dirty_ram_block_log_seq = 0; }},
      {Machine::Fresh, R"({"cmd":"dirty_block_dump_file","id":24,"path":"blocks.json"})", R"({"file":"blocks.json","entries":1})",
       nullptr, nullptr,
       [] {
         g_dirty_ram_block_log = DirtyRamBlockLogRecord{4, 0x80030004, 0x80011000, 1, 2, 3, 4, 5, 6, 7, 0x801FFF00, 9};
         g_dirty_ram_block_log_seq = 5;
       },
       [](const json&, const std::string&) {
         // Setting the sequence to 0 empties the log for the rows behind. The file has been
         // written by then and is examined from disk.
         g_dirty_ram_block_log_seq = 0;
         const std::string text = dump_text("blocks.json");
         ASSERT_EQ(text.back(), '\n');
         const json file = json::parse(text);
         ASSERT_EQ(file.size(), 1u);
         // Twelve members, matching the twelve fields planted by the set-up.
         EXPECT_EQ(file[0].size(), 12u);
         // The file's own member order: the temporaries before the stack pointer.
         EXPECT_NE(text.find("\"a3\":\"0x00000004\",\"t0\":\"0x00000005\",\"t1\":\"0x00000006\",\"t2\":\"0x00000007\","
                             "\"sp\":\"0x801FFF00\",\"frame\":9}"),
                   std::string::npos)
             << text;
       }},
      {Machine::Fresh, R"({"cmd":"dirty_insn_log","id":25,"changed_only":1})",
       R"({"total":0,"available":0,"pc_lo":"0x00000000","pc_hi":"0xFFFFFFFF","changed_only":1,"entries":[],"emitted":0})"},
      {Machine::Fresh, R"({"cmd":"dirty_insn_dump_file","id":26})", R"({"file":"dirty_insn_log.json","entries":0})",
       nullptr, nullptr, nullptr,
       [](const json&, const std::string&) { EXPECT_EQ(dump_text("dirty_insn_log.json"), "[]\n"); }},
      // A name holding a quote and a backslash: the reply stays one JSON value naming it.
      {Machine::Fresh, R"({"cmd":"dirty_insn_dump_file","id":27,"path":q"uo\te.json})", R"({"file":"q\"uo\\te.json"})",
       nullptr, nullptr, nullptr,
       [](const json&, const std::string&) { EXPECT_EQ(dump_text("q\"uo\\te.json"), "[]\n"); }},
      {Machine::Fresh, R"({"cmd":"dirty_block_dump_file","id":28,"path":"../out.json"})", nullptr, "open failed",
       nullptr, nullptr,
       [](const json&, const std::string&) { EXPECT_FALSE(std::filesystem::exists("out.json")); }},
      {Machine::Fresh, R"({"cmd":"dirty_ram_unsupported","id":29})", R"({"reason":"","aborts":0})", nullptr, nullptr,
       [] { g_dirty_ram_last_unsupported_reason = nullptr; }},
      // More active entry PCs than the list holds: the first ones in slot order, then the bitmaps.
      {Machine::Fresh, R"({"cmd":"dirty_ram_stats","id":30})", nullptr, nullptr, nullptr,
       [] {
         // Two thousand active entries are more than the reply can hold. They start at slot 100
         // and have rising addresses, so the listing must begin with 0x00010000 and 0x00010004 and
         // stop early. The entry in slot 50 comes first in slot order but has no hits; if it were
         // listed, it would displace the first one.
         clear_pc_table();
         for (uint32_t i = 0; i < 2000; i++) g_dirty_ram_pc_table[100 + i] = DirtyBlockRecord{0x10000 + 4 * i, 7, 70, 3};
         g_dirty_ram_pc_table[50] = DirtyBlockRecord{0x20000, 0, 0, 0};  // a PC without a hit is not listed
       },
       [](const json& j, const std::string& text) {
         // Cleared before the assertions, so a failure does not leave two thousand entries to the
         // next row.
         clear_pc_table();
         const json& pcs = j["per_pc"];
         ASSERT_GT(pcs.size(), 10u);
         EXPECT_LT(pcs.size(), 2000u);
         EXPECT_EQ(pcs[0], json::parse(R"({"pc":"0x00010000","hits":7,"insns":70,"entries":3})"));
         EXPECT_EQ(pcs[1]["pc"], "0x00010004");
         EXPECT_EQ(j["dirty_bitmap_words"].size(), 16u);
         EXPECT_EQ(j["text_modified_bitmap_words"].size(), 16u);
         EXPECT_EQ(j["text_diverged_bitmap_words"].size(), 16u);
         // The listing is cut to keep the whole reply under this length, with the three bitmaps of
         // sixteen words still behind it.
         EXPECT_LT(text.size(), 32768u);
       }},

      // The function trace.
      {Machine::Fresh, R"({"cmd":"fntrace_arm","id":40})", nullptr, "missing target"},
      {Machine::Fresh, R"({"cmd":"fntrace_arm","id":41,"target":"80030000"})", R"({"target":"0x80030000","armed":2})",
       nullptr, nullptr, [] {
         // One target is armed beforehand, so the reply's count of 2 shows that a request adds to
         // the set and does not replace it.
         fntrace_arm_clear();
         fntrace_arm(0x80020000);
       }},
      {Machine::Fresh, R"({"cmd":"fntrace_arm","id":42,"target":"80020000"})", R"({"armed":1})", nullptr, nullptr,
       [] {
         // Arming an address that is already armed must leave the count at 1.
         fntrace_arm_clear();
         fntrace_arm(0x80020000);
       }},
      {Machine::Fresh, R"({"cmd":"fntrace_arm","id":43,"target":"80099999"})", R"({"armed":32})", nullptr, nullptr,
       [] {
         // Thirty-two targets fill the set. The request's address is not taken in: the count stays
         // at 32 and the last place still holds 0x80020000 + 16 x 31, which is 0x800201F0.
         fntrace_arm_clear();
         for (uint32_t i = 0; i < 32; i++) fntrace_arm(0x80020000 + 16 * i);
       },
       [](const json&, const std::string&) {
         EXPECT_EQ(fntrace_arm_get(31), 0x800201F0u);
         fntrace_arm_clear();
       }},
      {Machine::Fresh, R"({"cmd":"fntrace_arm","id":44,"target":0})", R"({"id":44,"ok":true})", nullptr, nullptr,
       [] { fntrace_arm(0x80020000); },
       [](const json& j, const std::string&) {
         // A target of 0 empties the set, and the reply then has nothing but the id and ok.
         EXPECT_EQ(j.size(), 2u);
         EXPECT_EQ(fntrace_arm_count(), 0u);
       }},
      // Trace-all: the armed set is unchanged, every call is recorded.
      {Machine::Fresh, R"({"cmd":"fntrace_arm","id":45,"target":"FFFFFFFF"})", R"({"armed":1})", nullptr, nullptr,
       [] {
         // The reset brings the sequence to 0, so that the two calls recorded in the check can be
         // counted exactly.
         fntrace_reset();
         fntrace_arm(0x80020000);
       },
       [](const json&, const std::string&) {
         // Neither address is in the armed set, which holds just 0x80020000. Both are recorded all
         // the same, so the sequence reaches 2. The reset afterwards drops them.
         fntrace_record(&bus_cpu(), 0x80055550);
         fntrace_record(&bus_cpu(), 0x80066660);
         EXPECT_EQ(fntrace_seq(), 2u);
         fntrace_reset();
       }},
      {Machine::Fresh, R"({"cmd":"fntrace_armed","id":46})", R"({"count":2,"targets":["0x80020000","0x80030000"]})",
       nullptr, nullptr, [] {
         // The list must come back in the order of arming, and the earlier targets have to be gone
         // first for the count of 2 to hold.
         fntrace_arm_clear();
         fntrace_arm(0x80020000);
         fntrace_arm(0x80030000);
       },
       [](const json&, const std::string&) { fntrace_arm_clear(); }},
      {Machine::Fresh, R"({"cmd":"fntrace_dump","id":47,"seq_lo":10,"seq_hi":20})",
       R"({"total":100,"available":100,"seq_lo":10,"seq_hi":20,"emitted":10})", nullptr, nullptr,
       [] { fntrace_records(100); },
       [](const json& j, const std::string&) {
         // The range 10 to 20 gives ten records: the lower bound is included, the upper is not.
         // The first one's target follows from its number, 0x80020000 + 16 x 10.
         EXPECT_EQ(seqs_of(j["entries"]), seq_range(10, 19));
         EXPECT_EQ(j["entries"][0]["target"], "0x800200A0");
       }},
      {Machine::Fresh, R"({"cmd":"fntrace_dump","id":48,"seq_lo":"10","seq_hi":0})",
       R"({"seq_lo":10,"seq_hi":100,"emitted":90})", nullptr, nullptr, [] { fntrace_records(100); }},
      // Newest first, inside the target bounds, at most count.
      {Machine::Fresh, R"({"cmd":"fntrace_dump","id":49,"count":3,"target_hi":"80020500"})",
       R"({"seq_lo":0,"seq_hi":0,"emitted":3})", nullptr, nullptr, [] { fntrace_records(100); },
       [](const json& j, const std::string&) { EXPECT_EQ(seqs_of(j["entries"]), (std::vector<uint64_t>{79, 78, 77})); }},
      {Machine::Fresh, R"({"cmd":"fntrace_dump","id":50})", R"({"total":0,"entries":[],"emitted":0})", nullptr,
       nullptr, [] {
         // The clear goes through the server instead of the runtime's function, because the
         // command itself is what the row is about. The dump after it must find neither the
         // hundred records nor their total.
         fntrace_records(100);
         ASSERT_EQ(ask(R"({"cmd":"fntrace_clear","id":99})"), "{\"id\":99,\"ok\":true}\n");
       }},

      // Unknown dispatches.
      {Machine::Fresh, R"({"cmd":"unknown_dispatch_log","id":60})",
       R"({"total":8,"unique":4,"summary":[{"phys":"0x00030000","count":3},{"phys":"0x00050000","count":2},)"
       R"({"phys":"0x00040000","count":2},{"phys":"0x00060000","count":1}]})",
       nullptr, nullptr, [] { unknown_dispatches(); },
       [](const json&, const std::string&) {
         // The counts are read after the reply: asking for the log is what builds the summary,
         // from the records still held.
         EXPECT_EQ(crash_trace_unknown_unique_count(), 4u) << "rebuilt from the eight records still held";
         EXPECT_EQ(crash_trace_unknown_hits(0x30000), 3u);
       }},
      // A second summary counts the held records and those recorded in between.
      {Machine::Fresh, R"({"cmd":"unknown_dispatch_log","id":61})",
       R"({"total":9,"unique":5,"summary":[{"phys":"0x00030000","count":3},{"phys":"0x00050000","count":2},)"
       R"({"phys":"0x00040000","count":2},{"phys":"0x00060000","count":1},{"phys":"0x00070000","count":1}]})",
       nullptr, nullptr,
       [] {
         // The first request builds the summary, then one more dispatch arrives before the row's
         // own request. The totals must go from 8 to 9 and from 4 to 5; counting the held records
         // a second time would double the earlier figures.
         unknown_dispatches();
         ask(R"({"cmd":"unknown_dispatch_log","id":98})");
         psx_unknown_dispatch_record(0x80070000, 0x70000, 0, 0, 0);
       },
       [](const json&, const std::string&) { psx_crash_trace_reset(); }},
      {Machine::Fresh, R"({"cmd":"unknown_dispatch_log","id":62,"tail":3})",
       R"({"total":8,"unique":4,"tail":3,"entries":[{"seq":5,"phys":"0x00050000","ra":"0x80011000","a1":"0x00000002"},)"
       R"({"seq":6,"phys":"0x00040000"},{"seq":7,"addr":"0x80030000"}]})",
       nullptr, nullptr, [] { unknown_dispatches(); }, [](const json&, const std::string&) { psx_crash_trace_reset(); }},

      // BIOS calls.
      {Machine::Fresh, R"({"cmd":"bioscall_dump","id":70,"tail":100,"table":"0xB0","index":61})",
       R"({"total":4,"tail":4,"entries":[{"seq":1,"table":"0x000000B0","index":61,"func":"0x80011111","a0":"0x00000001",)"
       R"("ra":"0x80012222"},{"seq":3,"index":61}]})",
       nullptr, nullptr,
       [] {
         // Index 61 is called in table 0xA0 once and in 0xB0 twice. A request for table 0xB0 and
         // index 61 must keep records 1 and 3: record 0 has the right index in the wrong table,
         // record 2 the reverse.
         debug_server_stores_reset();
         psx_bioscall_record(0xA0, 61, 0x80011111, 1, 2, 3, 4, 0x80012222);
         psx_bioscall_record(0xB0, 61, 0x80011111, 1, 2, 3, 4, 0x80012222);
         psx_bioscall_record(0xB0, 62, 0x80011111, 1, 2, 3, 4, 0x80012222);
         psx_bioscall_record(0xB0, 61, 0x80011111, 1, 2, 3, 4, 0x80012222);
       }},
      {Machine::Fresh, R"({"cmd":"bioscall_dump","id":71,"table":"0xB0"})",
       R"({"total":4,"unique":3})", nullptr, nullptr,
       [] {
         // The same four calls without a tail request. Three different pairs of table and index
         // were seen, and "unique" counts all three even though the filter lists two of them.
         debug_server_stores_reset();
         psx_bioscall_record(0xA0, 61, 0, 0, 0, 0, 0, 0);
         psx_bioscall_record(0xB0, 61, 0, 0, 0, 0, 0, 0);
         psx_bioscall_record(0xB0, 62, 0, 0, 0, 0, 0, 0);
         psx_bioscall_record(0xB0, 61, 0, 0, 0, 0, 0, 0);
       },
       [](const json& j, const std::string&) {
         // The filter on table 0xB0 leaves index 61 with two calls and index 62 with one. The
         // order of the two is not fixed here, so each is judged by its index.
         ASSERT_EQ(j["counts"].size(), 2u);
         for (const json& c : j["counts"]) {
           EXPECT_EQ(c["table"], "0x000000B0");
           EXPECT_EQ(c["count"], c["index"] == 61 ? 2 : 1);
         }
       }},
      {Machine::Fresh, R"({"cmd":"bios_info","id":72})", R"({"match":0})", nullptr, nullptr,
       [] { psx_bios_image.image_wordsum = memory_get_bios_checksum() + 1; },
       [](const json& j, const std::string&) {
         // The word sum is printed as eight digits without 0x. The set-up made the expected sum
         // one higher than the loaded image's, so "match" must be 0 whatever image the test runs
         // with.
         char hex[16];
         std::snprintf(hex, sizeof hex, "%08X", memory_get_bios_checksum());
         EXPECT_EQ(j["loaded_wordsum"], hex);
       }},
      {Machine::Fresh, R"({"cmd":"bios_info","id":73})", R"({"match":1})", nullptr, nullptr,
       [] { psx_bios_image.image_wordsum = memory_get_bios_checksum(); }},
      // "since" lists every held record from the oldest, not "tail" of them.
      {Machine::Fresh, R"({"cmd":"hle_dump","id":74,"tail":10,"since":0})", R"({"total":20,"start":0,"truncated":0})",
       nullptr, nullptr,
       [] {
         // Twenty calls that alternate between functions 0x3F and 0x3D, so the odd sequence
         // numbers are 0x3D. With "since" the reply must start at 0 and list twenty, although
         // "tail" says 10.
         psx_hle_ring_reset();
         for (uint32_t i = 0; i < 20; i++) hle_record(0xB0, i % 2 ? 0x3D : 0x3F, &bus_cpu(), i, 1);
       },
       [](const json& j, const std::string&) {
         EXPECT_EQ(seqs_of(j["entries"]), seq_range(0, 19));
         // Record 1 is the first with 0x3D, and its result register holds the 1 that the set-up
         // passed as the last argument.
         EXPECT_EQ(j["entries"][1]["fn"], "0x3D");
         EXPECT_EQ(j["entries"][1]["v0"], "0x00000001");
       }},
      {Machine::Fresh, R"({"cmd":"hle_dump","id":75,"tail":10,"fn":61})", R"({"total":20,"start":10})", nullptr, nullptr,
       [] {
         // The tail is cut before the filter is applied: the last ten records begin at 10, and of
         // those the five odd ones have function 61, which is 0x3D.
         psx_hle_ring_reset();
         for (uint32_t i = 0; i < 20; i++) hle_record(0xB0, i % 2 ? 0x3D : 0x3F, &bus_cpu(), i, 1);
       },
       [](const json& j, const std::string&) {
         EXPECT_EQ(seqs_of(j["entries"]), (std::vector<uint64_t>{11, 13, 15, 17, 19}));
         psx_hle_ring_reset();
       }},
      {Machine::Fresh, R"({"cmd":"hle_dump","id":76})", R"j({"backend":"LLE (recompiled BIOS)","total":0})j"},
  };
  return cases;
}

// ---- The SPU, the audio trace and the audio output ------------------------------------

// Tap 0 holds n frames: left i, right -i.
inline void tap0_frames(int n) {
  // Starting the trace anew empties the taps, so the totals equal n. Left rises from 0 and right
  // falls, so a swapped channel or a shifted frame shows in each sample except the first. For ten
  // frames that gives nine that are not silent and a peak of 9.
  audio_trace_init();
  std::vector<int16_t> pcm(2 * (size_t)n);
  for (int i = 0; i < n; i++) {
    pcm[2 * (size_t)i] = (int16_t)i;
    pcm[2 * (size_t)i + 1] = (int16_t)-i;
  }
  audio_trace_pcm(0, pcm.data(), n);
}

inline uint32_t le32(const std::string& b, size_t at) {
  // Each byte goes through uint8_t first, because char may be signed and a byte of 0x80 or more
  // would fill the upper bits. The top byte is widened to 32 bits before its shift, so nothing is
  // moved into a sign bit.
  return (uint8_t)b[at] | (uint8_t)b[at + 1] << 8 | (uint8_t)b[at + 2] << 16 | (uint32_t)(uint8_t)b[at + 3] << 24;
}
inline uint16_t le16(const std::string& b, size_t at) { return (uint16_t)((uint8_t)b[at] | (uint8_t)b[at + 1] << 8); }

// The dump file as a WAV: its header fields and frames [first, first + n) of tap0_frames.
inline void expect_wav_of_tap0(const char* name, uint32_t first, uint32_t n) {
  // A canonical WAV header takes 44 bytes and a frame 4. For the 300 frames of the first row that
  // is a file of 1244 bytes, with a RIFF size of 1236, the file less its first eight bytes, and a
  // data size of 1200.
  const std::string b = dump_text(name);
  ASSERT_EQ(b.size(), 44u + 4u * n);
  EXPECT_EQ(b.substr(0, 4), "RIFF");
  EXPECT_EQ(le32(b, 4), 4 * n + 36);
  EXPECT_EQ(b.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(le32(b, 16), 16u);
  // Format tag 1 is plain PCM. The following fields have to agree with each other: two channels of
  // sixteen bits make four bytes a frame, and 44100 of those a second the byte rate.
  EXPECT_EQ(le16(b, 20), 1u);
  EXPECT_EQ(le16(b, 22), 2u);
  EXPECT_EQ(le32(b, 24), 44100u);
  EXPECT_EQ(le32(b, 28), 44100u * 4);
  EXPECT_EQ(le16(b, 32), 4u);
  EXPECT_EQ(le16(b, 34), 16u);
  EXPECT_EQ(b.substr(36, 4), "data");
  EXPECT_EQ(le32(b, 40), 4 * n);
  for (uint32_t i = 0; i < n; i++) {
    // Left lies at 44 + 4i and right two bytes on. The first frame's value equals its index in the
    // tap, so a dump from "start" 100 has to begin with 100 and -100.
    ASSERT_EQ((int16_t)le16(b, 44 + 4 * i), (int16_t)(first + i)) << i;
    ASSERT_EQ((int16_t)le16(b, 46 + 4 * i), (int16_t)-(int32_t)(first + i)) << i;
  }
}

// SPU RAM ends at 524288, so 64 bytes from 524272 are cut to 16 and a start at the very end gives
// none. The audio_wav rows write through the dump folder and read the file back; the rows with
// names that lead elsewhere fill the tap first, so that an empty ring cannot be the cause of their
// error.
inline const std::vector<Case>& spu_cases() {
  static const std::vector<Case> cases = {
      {Machine::Fresh, R"({"cmd":"spu_ram","id":1,"addr":524272,"len":64})", R"({"addr":"0x7FFF0","len":16})", nullptr,
       nullptr, nullptr,
       [](const json& j, const std::string&) { EXPECT_EQ(j["hex"].get<std::string>().size(), 32u); }},
      {Machine::Fresh, R"({"cmd":"spu_ram","id":2,"addr":524288})", R"({"addr":"0x80000","len":0,"hex":""})"},
      {Machine::Fresh, R"({"cmd":"spu_ram","id":3,"addr":16,"len":2})", R"({"addr":"0x00010","len":2,"hex":"AB0C"})",
       nullptr, nullptr,
       [] {
         // The second byte is below 0x10 to show that a leading zero is printed. This command
         // writes its digits in capitals, "AB0C".
         spu_get_ram()[16] = 0xAB;
         spu_get_ram()[17] = 0x0C;
       }},
      {Machine::Fresh, R"({"cmd":"spu_events","id":4})", R"({"total":0,"count":0,"events":[]})", nullptr, nullptr,
       [] { spu_event_reset(); }},
      {Machine::Fresh, R"({"cmd":"spu_events_reset","id":5})", R"({"id":5,"ok":true})", nullptr, nullptr, nullptr,
       [](const json&, const std::string& text) { EXPECT_EQ(text, "{\"id\":5,\"ok\":true}\n\n"); }},
      {Machine::Fresh, R"({"cmd":"spu_voices","id":6})", R"({"ctrl":"0x0000"})", nullptr, nullptr, nullptr,
       [](const json& j, const std::string&) {
         // Twenty-four voices in order, checked by the number the last one carries. A fresh SPU
         // has its start addresses at 0, printed with five digits.
         ASSERT_EQ(j["voices"].size(), 24u);
         EXPECT_EQ(j["voices"][23]["v"], 23);
         EXPECT_EQ(j["voices"][0]["start"], "0x00000");
       }},
      {Machine::Fresh, R"({"cmd":"spu_status","id":7})", R"({"ctrl":"0x0000","sweep_main":0,"irq_addr":"0x00000"})"},
      // The output's figures come from the host.
      {Machine::Fresh, R"({"cmd":"audio_stats","id":8})",
       R"({"out":{"active":true,"mode":"bridge-pull","host_rate":48000,"fill_ms":41.2,"target_ms":40.0,"underruns":3,)"
       R"("overflow_drops":2,"correction":1.00013}})",
       nullptr, nullptr, [] { tap0_frames(10); },
       [](const json& j, const std::string& text) {
         // The three taps are listed, and frame 0 is the silent one of the ten. The correction is
         // looked for in the raw text, because a parsed number would hide how many digits were
         // written.
         ASSERT_EQ(j["taps"].size(), 3u);
         EXPECT_EQ(j["taps"][0], json::parse(R"({"name":"spu_out","frames":10,"nonzero":9,"audible":0,"peak":9,"rate":44100})"))
             << "tap 0: nine frames not silent, none loud";
         EXPECT_NE(text.find("\"correction\":1.00013"), std::string::npos);
       }},
      {Machine::Bare, R"({"cmd":"audio_stats","id":9})",
       R"({"out":{"active":false,"mode":"bridge-pull","host_rate":44100,"underruns":0}})"},
      // The WAV dump of tap 0.
      {Machine::Fresh, R"({"cmd":"audio_wav","id":10,"path":"all.wav"})", R"({"tap":0,"frames":300,"rate":44100,"tap_total":300})",
       nullptr, nullptr, [] { tap0_frames(300); },
       [](const json&, const std::string&) { expect_wav_of_tap0("all.wav", 0, 300); }},
      {Machine::Fresh, R"({"cmd":"audio_wav","id":11,"path":"part.wav","start":"100","count":"0x10"})",
       R"({"frames":16,"tap_total":300})", nullptr, nullptr, [] { tap0_frames(300); },
       [](const json&, const std::string&) { expect_wav_of_tap0("part.wav", 100, 16); }},
      {Machine::Fresh, R"({"cmd":"audio_wav","id":12,"path":"end.wav","start":300})", nullptr,
       "dump failed (bad tap/path or empty ring)", nullptr, [] { tap0_frames(300); }},
      {Machine::Fresh, R"({"cmd":"audio_wav","id":13,"path":"t4.wav","tap":4})", nullptr,
       "dump failed (bad tap/path or empty ring)"},
      {Machine::Fresh, R"({"cmd":"audio_wav","id":14,"tap":4})", nullptr, "missing path"},
      {Machine::Fresh, R"({"cmd":"audio_wav","id":15,"path":"empty.wav","tap":1})", nullptr,
       "dump failed (bad tap/path or empty ring)", nullptr, [] { tap0_frames(300); }},
      // Names that would leave the dump folder are refused; nothing is written.
      {Machine::Fresh, R"({"cmd":"audio_wav","id":16,"path":"/tmp/vor_audio_wav_escape.wav"})", nullptr,
       "dump failed (bad tap/path or empty ring)", nullptr, [] { tap0_frames(300); },
       [](const json&, const std::string&) { EXPECT_FALSE(std::filesystem::exists("/tmp/vor_audio_wav_escape.wav")); }},
      {Machine::Fresh, R"({"cmd":"audio_wav","id":17,"path":"../escape.wav"})", nullptr,
       "dump failed (bad tap/path or empty ring)", nullptr, [] { tap0_frames(300); },
       [](const json&, const std::string&) { EXPECT_FALSE(std::filesystem::exists("escape.wav")); }},
      {Machine::Fresh, R"({"cmd":"audio_wav","id":18,"path":"out/escape.wav"})", nullptr,
       "dump failed (bad tap/path or empty ring)", nullptr,
       [] {
         // The tap is filled so that the link is the one reason for the refusal. An old link is
         // removed before the new one is made, because creating a link over an existing name
         // throws when no error code is passed.
         tap0_frames(300);
         std::filesystem::create_directories(DEBUG_DUMP_FOLDER);
         std::filesystem::create_directories("outside");
         std::error_code ec;
         std::filesystem::remove(std::string(DEBUG_DUMP_FOLDER) + "/out", ec);
         std::filesystem::create_directory_symlink(std::filesystem::absolute("outside"),
                                                   std::string(DEBUG_DUMP_FOLDER) + "/out");
       },
       [](const json&, const std::string&) { EXPECT_FALSE(std::filesystem::exists("outside/escape.wav")); }},
      {Machine::Fresh, R"({"cmd":"audio_events","id":19,"count":2})", R"({"total":3,"count":2})", nullptr, nullptr,
       [] {
         // Three events with a "count" of 2, so the mute must be dropped. The -1 is printed as
         // 0xFFFFFFFF, and kind 11, which has no name, as "?".
         audio_trace_init();
         audio_trace_event(AUDIO_EV_MUTE, 1, 2);
         audio_trace_event(AUDIO_EV_CD_PUSH, -1, 0xAB);
         audio_trace_event(11, 0, 0);
       },
       [](const json& j, const std::string&) {
         ASSERT_EQ(j["events"].size(), 2u);
         EXPECT_EQ(j["events"][0]["kind"], "CD_PUSH");
         EXPECT_EQ(j["events"][0]["a"], "0xFFFFFFFF");
         EXPECT_EQ(j["events"][0]["b"], "0xAB");
         EXPECT_EQ(j["events"][1]["kind"], "?");
       }},
  };
  return cases;
}

// ---- The controller and memory-card port ---------------------------------------------

// Cards in both slots: slot 0's file named with a double quote and a
// backslash, its image starting "MC"; slot 1's default file.
inline void cards_with_odd_name() {
  // The folder has to exist before the slots are set up. The quote and the backslash in the name
  // are the point of this set-up: they must survive as a file name and appear escaped in the JSON
  // of mc_status. The second slot gets no configuration and falls back to its default file in the
  // folder.
  std::filesystem::create_directories("cards");
  const MemcardSlotConfig one{"cards/my \"best\\card.mcd", 1};
  memcard_init_slots("cards", &one, nullptr);
}

// A card holds 131072 bytes. Reading 256 from offset 131000 is therefore cut to 72, which is 144
// digits, and an offset of exactly 131072 has nothing left and is refused.
inline const std::vector<Case>& sio_cases() {
  static const std::vector<Case> cases = {
      {Machine::Fresh, R"({"cmd":"card_buffer_dump","id":1,"slot":2})", nullptr, "bad slot"},
      {Machine::Fresh, R"({"cmd":"card_buffer_dump","id":2,"len":0})", nullptr, "bad len", nullptr,
       [] { cards_with_odd_name(); }},
      {Machine::Fresh, R"({"cmd":"card_buffer_dump","id":3,"offset":-1})", nullptr, "bad offset", nullptr,
       [] { cards_with_odd_name(); }},
      {Machine::Fresh, R"({"cmd":"card_buffer_dump","id":4,"offset":131000,"len":256})",
       R"({"slot":0,"offset":131000,"len":72})", nullptr, nullptr, [] { cards_with_odd_name(); },
       [](const json& j, const std::string&) { EXPECT_EQ(j["hex"].get<std::string>().size(), 144u); }},
      {Machine::Fresh, R"({"cmd":"card_buffer_dump","id":5,"slot":1,"len":2})", R"({"len":2,"hex":"4d43"})", nullptr,
       nullptr, [] { cards_with_odd_name(); }},
      {Machine::Fresh, R"({"cmd":"card_buffer_dump","id":6,"offset":131072})", nullptr, "slot empty or read failed",
       nullptr, [] { cards_with_odd_name(); }},
      {Machine::Fresh, R"({"cmd":"mc_status","id":7})",
       R"({"slot0":{"present":true,"dirty":false,"magic":"MC","magic_hex":"4D43"},"slot1":{"present":true}})", nullptr,
       nullptr, [] { cards_with_odd_name(); },
       [](const json& j, const std::string& text) {
         // Checked twice: the parsed value must equal the real name, and the raw text must contain
         // the escaped form.
         EXPECT_EQ(j["slot0"]["path"], "cards/my \"best\\card.mcd");
         EXPECT_NE(text.find(R"("path":"cards/my \"best\\card.mcd")"), std::string::npos) << text;
       }},
      {Machine::Fresh, R"({"cmd":"sio_burst_stats","id":8})",
       R"({"calls":0,"iters_total":0,"iter_max":0,"break_idle":0,"break_mode_clear":0,"break_capped":0,)"
       R"("fires_in_burst":0,"last_iters":0,"last_break_reason":"n/a"})"},
      {Machine::Fresh, R"({"cmd":"card_trace_dump","id":9,"count":100000,"addr_hi":"10"})",
       R"({"total":0,"count":65536,"filtered":1,"entries":[]})"},
      {Machine::Fresh, R"({"cmd":"card_trace_dump","id":10})", R"({"count":200,"filtered":0})"},
      {Machine::Fresh, R"({"cmd":"sio_trace_window","id":11})", nullptr, "missing seq"},
      {Machine::Fresh, R"({"cmd":"sio_irq_window","id":12,"byte_seq":-5})", nullptr, "missing byte_seq"},
      {Machine::Fresh, R"({"cmd":"pace_state","id":13})", R"({"sio_model":"cycle_paced","sio_quantum_cycles":64})"},
      {Machine::Fresh, R"({"cmd":"card_read_summary","id":14})", R"({"count":0,"cap":32,"entries":[]})", nullptr,
       nullptr, [] { card_read_summary_reset(); }},
      {Machine::Fresh, R"({"cmd":"card_data_writes","id":15})", R"({"total_seq":0,"avail":0,"count":0,"entries":[]})",
       nullptr, nullptr, [] { card_data_writes_reset(); }},
      // The demo loads its save from the card at boot.
      {Machine::Demo, R"({"cmd":"card_txn_dump","id":20,"count":65536})", R"({"slot_filter":-1})", nullptr, nullptr,
       nullptr,
       [](const json& j, const std::string& text) {
         // This reply is sent in pieces. The first line may not be empty and there must be more
         // than three line ends, while the text as a whole still parsed as one value.
         EXPECT_GT(text.find('\n'), 0u);
         EXPECT_GT(std::count(text.begin(), text.end(), '\n'), 3) << "one JSON value spread over many pieces";
         ASSERT_GT(j["total_closed"].get<uint64_t>(), 0u);
         // The flag makes sure the loop met at least one successful read; without it a dump with
         // no matching entry would pass without comparing anything.
         bool read = false;
         for (const json& t : j["entries"]) {
           if (t["cmd"] != "0x52" || t["end_reason"] != "success") continue;
           read = true;
           // A transaction lists its first 256 bytes at most, in both directions, while "bytes"
           // gives its full length. The first two bytes sent are the card's address, 0x81, and the
           // read command, 0x52.
           EXPECT_EQ(t["tx"].size(), std::min<size_t>(t["bytes"].get<size_t>(), 256));
           EXPECT_EQ(t["rx"].size(), t["tx"].size());
           EXPECT_EQ(t["tx"][0], "0x81") << "a card's address byte first";
           EXPECT_EQ(t["tx"][1], "0x52");
         }
         EXPECT_TRUE(read) << "a read transaction that ended well";
       }},
      {Machine::Demo, R"({"cmd":"card_txn_dump","id":21,"slot":1})", R"({"slot_filter":1,"entries":[],"emitted":0})",
       nullptr, nullptr, nullptr,
       [](const json& j, const std::string&) { EXPECT_GT(j["total_closed"].get<uint64_t>(), 0u); }},
      {Machine::Demo, R"({"cmd":"sio_trace_window","id":22,"seq":5})", R"({"seq":5})", nullptr, nullptr, nullptr,
       [](const json& j, const std::string&) {
         // The following numbers hold only while nothing has been pushed out of the ring. Eight
         // before sequence 5 would be negative, so the window begins at 0, and it ends at 21,
         // sixteen after 5.
         ASSERT_EQ(j["oldest"], 0) << "the demo's boot traces fewer bytes than the ring holds";
         ASSERT_FALSE(j["entries"].empty());
         EXPECT_EQ(j["entries"][0]["seq"], 0) << "seq 5 with the default 8 before starts at 0";
         EXPECT_EQ(j["entries"].back()["seq"], 21);
       }},
      {Machine::Demo, R"({"cmd":"sio_trace","id":23,"count":3})", R"({"count":3})", nullptr, nullptr, nullptr,
       [](const json& j, const std::string&) {
         // Three entries from the end: the last one's number is one below the total.
         ASSERT_EQ(j["entries"].size(), 3u);
         EXPECT_EQ(j["entries"][2]["seq"].get<uint64_t>() + 1, j["total"].get<uint64_t>()) << "the newest last";
       }},
      {Machine::Demo, R"({"cmd":"sio_irq_dump","id":24,"count":1048576})", nullptr, nullptr, nullptr, nullptr,
       [](const json& j, const std::string&) {
         // The number picked is taken from the middle of the dump, so there are records on both
         // sides that a window with "before" and "after" of 0 has to leave out.
         ASSERT_GT(j["emitted"].get<uint64_t>(), 0u);
         // A window of exactly one byte sequence lists only its records.
         const uint64_t pick = j["entries"][j["entries"].size() / 2]["byte_seq"];
         const json w = reply_of(ask(R"({"cmd":"sio_irq_window","id":25,"before":0,"after":0,"byte_seq":)" +
                                     std::to_string(pick) + "}"));
         ASSERT_FALSE(w["entries"].empty());
         for (const json& e : w["entries"]) EXPECT_EQ(e["byte_seq"], pick);
       }},
  };
  return cases;
}

// ---- The CD-ROM drive and the DMA controller -----------------------------------------

// n CD-ROM transfers through the DMA controller's own history writer.
inline void cdrom_dma_transfers(int n) {
  // Transfer i carries the words 0x1000 x i + 0 to 3, so a transfer can be recognised by its
  // contents: number 19990 is 0x4E16 and begins with 0x04E16000. The history keeps 8192 transfers,
  // so after 20000 the oldest is number 11808.
  dma_debug_clear_cdrom_history();
  for (int i = 0; i < n; i++) {
    // The writer works in three steps for each transfer: it opens a record with the number of
    // words asked for, adds the words one at a time and closes it as completed.
    vor_dma::history_open(4);
    for (uint32_t w = 0; w < 4; w++) vor_dma::history_word(0x1000u * (uint32_t)i + w);
    vor_dma::history_close(true, 0x100010);
  }
}

inline std::vector<std::string> keys_in_order(const std::string& text, const std::vector<std::string>& keys) {
  // A second form for replies whose members are known by name: it returns the given keys sorted by
  // where they stand in the text, so the result equals the input exactly when the reply has that
  // order. The first place a key occurs counts, at whatever depth. A key that is absent has the
  // position npos, sorts to the end and is reported by name.
  std::vector<std::pair<size_t, std::string>> at;
  for (const std::string& k : keys) at.push_back({text.find("\"" + k + "\":"), k});
  std::sort(at.begin(), at.end());
  std::vector<std::string> out;
  for (const auto& p : at) out.push_back(p.first == std::string::npos ? "(missing " + p.second + ")" : p.second);
  return out;
}

// The fresh rows fill the histories through the DMA controller's own writers and know the contents
// exactly. The demo rows work on a disc that was really read, so they rely on facts of the disc,
// such as the volume descriptor at LBA 16, and on relations between entries.
inline const std::vector<Case>& cdrom_cases() {
  static const std::vector<Case> cases = {
      {Machine::Fresh, R"({"cmd":"dma_cdrom_history","id":1,"count":8192})",
       R"({"total":20000,"oldest":11808,"emitted":8192})", nullptr, nullptr, [] { cdrom_dma_transfers(20000); },
       [](const json& j, const std::string&) {
         EXPECT_EQ(j["entries"][0]["seq"], 11808);
         EXPECT_EQ(j["entries"].back()["seq"], 19999);
       }},
      {Machine::Fresh, R"({"cmd":"dma_cdrom_history","id":2,"count":10})", R"({"emitted":10})", nullptr, nullptr,
       [] { cdrom_dma_transfers(20000); },
       [](const json& j, const std::string&) { EXPECT_EQ(seqs_of(j["entries"]), seq_range(11808, 11817)); }},
      {Machine::Fresh, R"({"cmd":"dma_cdrom_history","id":3,"count":10,"newest":1})", R"({"emitted":10})", nullptr,
       nullptr, [] { cdrom_dma_transfers(20000); },
       [](const json& j, const std::string&) {
         // With "newest" the listing covers the last ten transfers, still in ascending order;
         // without it the row above gets the ten oldest.
         EXPECT_EQ(seqs_of(j["entries"]), seq_range(19990, 19999));
         const json& e = j["entries"][0];
         EXPECT_EQ(e["first_words"], json::parse(R"(["0x04E16000","0x04E16001","0x04E16002","0x04E16003"])"));
         // A transfer of four words is so short that its first and last words are the same four.
         EXPECT_EQ(e["last_words"], e["first_words"]);
         EXPECT_EQ(e["requested_words"], 4);
         EXPECT_EQ(e["completed"], 1);
       }},
      {Machine::Fresh, R"({"cmd":"dma_trace_dump","id":4})", R"({"total":0,"oldest":0,"entries":[],"emitted":0})",
       nullptr, nullptr,
       [] {
         // A record is made and then cleared through the command, so the empty dump that follows
         // shows the command's effect and not merely a trace that was never used.
         vor_dma::trace_record('S', 2, 16, 0, 0, 0, 0);
         ASSERT_EQ(ask(R"({"cmd":"dma_trace_clear","id":99})"), "{\"id\":99,\"ok\":true}\n");
       }},
      {Machine::Fresh, R"({"cmd":"dma_trace_dump","id":5,"count":2})", R"({"total":3,"emitted":2})", nullptr, nullptr,
       [] {
         // One record of each kind. Asking for two drops the 'S' and leaves 'C' and 'W', which
         // print as "complete" and "write". A plain register write belongs to no channel and
         // carries -1.
         dma_debug_clear_trace();
         vor_dma::trace_record('S', 2, 16, 0, 0, 0, 0);
         vor_dma::trace_record('C', 2, 16, 0, 0, 0, 0);
         vor_dma::trace_record('W', -1, 0, 0x00800000, 0, 0, 0);
       },
       [](const json& j, const std::string&) {
         EXPECT_EQ(j["entries"][0]["kind"], "complete");
         EXPECT_EQ(j["entries"][1]["kind"], "write");
         EXPECT_EQ(j["entries"][1]["ch"], -1);
       }},
      {Machine::Fresh, R"({"cmd":"dma_state","id":6})", nullptr, nullptr, nullptr, nullptr,
       [](const json& j, const std::string&) {
         // The controller has seven channels, numbered 0 to 6.
         ASSERT_EQ(j["channels"].size(), 7u);
         EXPECT_EQ(j["channels"][6]["ch"], 6);
       }},
      {Machine::Fresh, R"({"cmd":"cdrom_sector_dump","id":7,"offset":2400})", R"({"len":0,"hex":"","offset":2400})"},
      {Machine::Fresh, R"({"cmd":"cdrom_trace_clear","id":8})", R"({"id":8,"ok":true})", nullptr, nullptr, nullptr,
       [](const json&, const std::string&) {
         // The drive's sequence number is read through a second request, since the reply to the
         // clear carries nothing but the id and ok.
         EXPECT_EQ(reply_of(ask(R"({"cmd":"cdrom_state","id":98})"))["seq"], 0);
       }},
      // The demo read its disc.
      {Machine::Demo, R"({"cmd":"cdrom_state","id":20})", R"({"has_disc":1})", nullptr, nullptr, nullptr,
       [](const json& j, const std::string& text) {
         // Compared with the text, because the parsed reply has sorted its members. The demo's
         // disc reads then show in the sequence and in a last sector at or beyond LBA 16, where a
         // disc's volume descriptors begin.
         const std::vector<std::string> order = {
             "seq", "has_disc", "index", "stat", "request", "irq_enable", "irq_flag", "mode", "param_count",
             "response_read", "response_count", "sector_available", "sector_read_pos", "sector_size", "reading",
             "read_msf", "read_cmd", "read_delay", "read_hold_cycles", "read_hold_events", "int1_pended", "int1_lost",
             "int1_pending_now", "accel_consumer_waits", "accel_consumer_wait_cycles", "ring_starved", "ring_dropped",
             "filter_file", "filter_channel", "muted", "seek_msf", "pending", "last_sector", "i_stat"};
         EXPECT_EQ(keys_in_order(text, order), order);
         EXPECT_GT(j["seq"].get<uint64_t>(), 0u);
         EXPECT_GE(j["last_sector"]["lba"].get<int>(), 16);
       }},
      {Machine::Demo, R"({"cmd":"cdrom_sector_history","id":21,"lba":16})", nullptr, nullptr, nullptr, nullptr,
       [](const json& j, const std::string&) {
         // The bare 16 in the request is decimal. Of the sectors kept, only those of that address
         // may be listed.
         ASSERT_GT(j["emitted"].get<uint64_t>(), 0u) << "the volume descriptor at LBA 16 was read";
         for (const json& e : j["entries"]) EXPECT_EQ(e["lba"], 16);
         // The same address written as quoted "10" must give the same entries, because quoted
         // numbers are read as hexadecimal.
         const json quoted = reply_of(ask(R"({"cmd":"cdrom_sector_history","id":22,"lba":"10"})"));
         EXPECT_EQ(quoted["entries"], j["entries"]) << "quoted 10 is hexadecimal: the same LBA";
         EXPECT_EQ(j["entries"][0]["hex"].get<std::string>().substr(0, 12), "014344303031") << "the descriptor type 1 and \"CD001\"";
         // Without an address the two newest sectors come back, the newer one first, so the first
         // number is one higher than the second.
         const json all = reply_of(ask(R"({"cmd":"cdrom_sector_history","id":23,"count":2})"));
         ASSERT_EQ(all["entries"].size(), 2u);
         EXPECT_EQ(all["entries"][0]["seq"].get<uint64_t>(), all["entries"][1]["seq"].get<uint64_t>() + 1)
             << "newest first";
       }},
      {Machine::Demo, R"({"cmd":"cdrom_trace_dump","id":24,"count":10,"frame_lo":1000000})",
       R"({"entries":[],"emitted":0})", nullptr, nullptr, nullptr,
       [](const json& j, const std::string&) { EXPECT_GT(j["total"].get<uint64_t>(), 10u); }},
      {Machine::Demo, R"({"cmd":"cdrom_command_history","id":25,"count":3})", R"({"emitted":3})", nullptr, nullptr,
       nullptr,
       [](const json& j, const std::string&) {
         // A history entry is a command that was either carried out or put in the queue, and its
         // list of parameters must be as long as the count it states.
         for (const json& e : j["entries"]) {
           EXPECT_TRUE(e["kind"] == "exec" || e["kind"] == "queued");
           EXPECT_EQ(e["params"].size(), e["param_count"].get<size_t>());
         }
       }},
  };
  return cases;
}

// ---- Guest-state probes -----------------------------------------------------------------

// An event-control-block table of `size` bytes at 0x80100000 in guest RAM;
// entry i's class word is 0xF0000000 + i.
inline void evcb_table(uint32_t size) {
  // The kernel keeps the table's address at 0x120 and its size in bytes at 0x124. An entry has 28
  // bytes, so a size of 0x1C0, 448, makes sixteen entries, 27 makes none, and 0x800 would make 73,
  // of which the command lists 32. Forty class words are written, enough to cover those 32.
  bus_cpu();
  debug_server_set_cpu(&bus_cpu());
  psx_write_word(0x80000120, 0x80100000);
  psx_write_word(0x80000124, size);
  for (uint32_t i = 0; i < 40; i++) psx_write_word(0x80100000 + 28 * i, 0xF0000000 + i);
}

inline const std::vector<Case>& probe_cases() {
  static const std::vector<Case> cases = {
      {Machine::Fresh, R"({"cmd":"evcb_snapshot","id":1})", R"({"snapshot":{"entry_count":16,"evcb_total_bytes":448}})",
       nullptr, nullptr, [] { evcb_table(0x1C0); },
       [](const json& j, const std::string&) {
         // The last of the sixteen entries is compared, which shows both the stride of 28 bytes
         // and that the whole list was read.
         const json& s = j["snapshot"];
         ASSERT_EQ(s["entries"].size(), 16u);
         EXPECT_EQ(s["entries"][15]["class"], "0xF000000F");
         EXPECT_EQ(s["evcb_base"], "0x80100000");
         EXPECT_EQ(s["seq"], 18446744073709551615ull);
         EXPECT_EQ(s["tag"], "entry");
       }},
      {Machine::Fresh, R"({"cmd":"evcb_snapshot","id":2})", R"({"snapshot":{"entry_count":32}})", nullptr, nullptr,
       [] { evcb_table(0x800); },
       [](const json& j, const std::string&) { EXPECT_EQ(j["snapshot"]["entries"].size(), 32u); }},
      {Machine::Fresh, R"({"cmd":"evcb_snapshot","id":3})", R"({"snapshot":{"entry_count":0,"entries":[]}})", nullptr,
       nullptr, [] { evcb_table(27); }},
      {Machine::Fresh, R"({"cmd":"imask_trace","id":4,"count":10000})", nullptr, nullptr, nullptr,
       [] {
         // The writes alternate between 0 and 0x80. Five thousand of them, with ten thousand asked
         // for, show that the reply stops at 4096.
         for (int i = 0; i < 5000; i++) psx_write_word(0x1F801074, (uint32_t)(i & 1) << 7);
       },
       [](const json& j, const std::string&) {
         EXPECT_EQ(j["count"], 4096);
         EXPECT_EQ(j["entries"].size(), 4096u);
       }},
      // Bit 7 set first, then ten writes that clear and set it by turns.
      {Machine::Fresh, R"({"cmd":"imask_trace","id":5,"count":10,"only_b7c":1})", nullptr, nullptr, nullptr,
       [] {
         // Bit 7 has to be set before the series starts, otherwise the first write of 0 would
         // clear nothing. The ten writes then clear it at i = 0, 2, 4, 6 and 8, the five entries
         // the filter must return.
         psx_write_word(0x1F801074, 0x80);
         for (int i = 0; i < 10; i++) psx_write_word(0x1F801074, (uint32_t)(i & 1) << 7);
       },
       [](const json& j, const std::string&) {
         ASSERT_EQ(j["entries"].size(), 5u) << "only the writes that cleared bit 7";
         for (const json& e : j["entries"]) EXPECT_EQ(e["b7c"], 1);
       }},
      {Machine::Fresh, R"({"cmd":"card_handoff","id":6})", R"({"count":0,"entries":[]})", nullptr, nullptr,
       [] { sio_card_handoff_reset(); }},
      {Machine::Fresh, R"({"cmd":"cyc_watch","id":7,"pc":"80010000","n":5000})",
       R"({"anchor":"0x80010000","anchor_phys":"0x00010000","region":0,"max_hits":1024})"},
      {Machine::Fresh, R"({"cmd":"cyc_watch","id":8,"n":5})", nullptr, "cyc_watch requires pc"},
      {Machine::Fresh, R"({"cmd":"cyc_watch_dump","id":9})", R"({"armed":1,"hits":0,"entries":[],"end_phys":"0x00012000","region":1})",
       nullptr, nullptr, [] { ask(R"({"cmd":"cyc_watch","id":99,"pc":"80010000","end":"80012000"})"); }},
      {Machine::Fresh, R"({"cmd":"pc_probe_arm","id":10,"pcs":"0x80010000, 0x80010000 0"})",
       R"({"armed":1,"n_pcs":1,"sample_max":32,"vrell_intro":0})", nullptr, nullptr, nullptr,
       [](const json&, const std::string&) {
         // The list in the request has the same address twice and a 0. One probe is left, and it
         // is stored without the segment bits, as 0x00010000.
         EXPECT_EQ(debug_pc_probes()->slot[0].pc, 0x00010000u);
         const json d = reply_of(ask(R"({"cmd":"pc_probe_dump","id":98})"));
         ASSERT_EQ(d["slots"].size(), 1u);
         EXPECT_EQ(d["slots"][0]["pc"], "0x00010000");
       }},
      {Machine::Fresh, R"({"cmd":"pc_probe_arm","id":11,"n":0})", nullptr,
       "pc_probe_arm needs pcs=... and/or vrell_intro=1..5"},
      {Machine::Fresh, R"({"cmd":"capture_freeze","id":12,"frame":-5})", R"({"freeze_frame":40,"cur_frame":77,"frozen":1})",
       nullptr, nullptr,
       [] {
         // The first request freezes at frame 40. The row's own request with -5 must leave that as
         // it is and report it, next to the host's current frame 77.
         diag_host_fake::state().frame = 77;
         ask(R"({"cmd":"capture_freeze","id":97,"frame":40})");
       },
       [](const json&, const std::string&) { diag_host_fake::state().frame = 0; }},
      {Machine::Fresh, R"({"cmd":"dirty_break_range","id":13,"lo":"100","hi":"100"})", nullptr, "invalid range"},
      {Machine::Fresh, R"({"cmd":"dirty_break_range","id":14,"lo":"80010000","hi":"80020000"})",
       R"({"active":true,"lo":"0x80010000","hi":"0x80020000"})", nullptr, nullptr, nullptr,
       [](const json&, const std::string&) {
         // Three requests in a row show that clearing switches the break off but keeps the window,
         // so "lo" can still be read afterwards.
         EXPECT_EQ(reply_of(ask(R"({"cmd":"dirty_break_state","id":96})"))["active"], true);
         ask(R"({"cmd":"dirty_break_clear","id":95})");
         EXPECT_EQ(reply_of(ask(R"({"cmd":"dirty_break_state","id":94})"))["lo"], "0x80010000") << "the window stays";
       }},
      {Machine::Fresh, R"({"cmd":"dispatch_check","id":15,"addr":0})", R"({"found":false,"total":0})"},
      {Machine::Fresh, R"({"cmd":"freeze_check","id":16,"window":0})", R"({"window":1,"paused":0,"hist":[]})", nullptr,
       nullptr, nullptr,
       [](const json&, const std::string& text) {
         // The order of the reply's members is fixed here as a list of names. The requested window
         // of 0 is raised to 1, as the row's members say.
         const std::vector<std::string> order = {
             "current_func", "last_store_pc", "total_checks", "dispatch_count", "in_exception",
             "post_exception_cooldown", "exception_entries", "exception_reentry_blocks", "sio_irq_pending",
             "sio_irq_countdown", "sio_stat", "sio_ctrl", "sio_card_active", "i_stat", "i_mask", "async_rfe_resume_pc",
             "dirty_safe_resume_pc", "async_rfe_set", "async_rfe_fire", "reach_dirty", "reach_traps", "reach_async",
             "dirty_ram_blocks", "dirty_ram_insns", "dirty_ram_aborts", "dirty_ram_guard_yields", "slice_fired",
             "slice_irq_taken", "slice_block", "slice_first_pc", "slice_first_insn", "slice_committed", "slice_istat",
             "slice_imask", "slice_sr", "slice_entry_deliverable", "fn_entry_total", "sio_irq_total", "sio_byte_seq",
             "mc_max_state", "mc_aborts", "mc_read_done", "tx_writes", "psx_cycle_count", "frame_count", "paused",
             "step_count", "run_to", "client_connected", "window", "recent_func_min", "recent_func_max", "recent_total",
             "pczero_count", "pczero_addr", "pczero_ra", "pczero_in_exc", "pczero_async_rfe", "pczero_dirty_safe",
             "nestgate_depth", "nestgate_rfepend", "nestgate_escreason", "nestgate_iec", "hist"};
         EXPECT_EQ(keys_in_order(text, order), order);
       }},
      {Machine::Fresh, R"({"cmd":"sp_ring","id":17,"count":0})", nullptr, nullptr, nullptr, nullptr,
       [](const json& j, const std::string&) { EXPECT_LE(j["entries"].size(), 1u); }},
      {Machine::Fresh, R"({"cmd":"disp_ring","id":18,"count":2})", nullptr, nullptr, nullptr,
       [] {
         // Nothing is armed here. The dispatch ring records the calls regardless, and the second
         // one must stand last with a number one below the total.
         fntrace_record(&bus_cpu(), 0x80030000);
         fntrace_record(&bus_cpu(), 0x80030010);
       },
       [](const json& j, const std::string&) {
         ASSERT_EQ(j["entries"].size(), 2u);
         EXPECT_EQ(j["entries"][1]["target"], "0x80030010");
         EXPECT_EQ(j["entries"][1]["seq"].get<uint64_t>() + 1, j["total"].get<uint64_t>());
       }},
      {Machine::Demo, R"({"cmd":"irqctx_ring","id":30,"count":5})", R"({"emitted":5})", nullptr, nullptr, nullptr,
       [](const json& j, const std::string&) {
         // Five entries from the end of the ring, oldest first, so the last is the newest record
         // there is.
         ASSERT_EQ(j["entries"].size(), 5u);
         EXPECT_EQ(j["entries"][4]["seq"].get<uint64_t>() + 1, j["total"].get<uint64_t>());
       }},
      {Machine::Demo, R"({"cmd":"irqctx_ring","id":31,"frame_lo":1000000})", R"({"emitted":0,"entries":[]})"},
      {Machine::Demo, R"({"cmd":"dispatch_stats","id":32})", nullptr, nullptr, nullptr, nullptr,
       [](const json& j, const std::string&) { EXPECT_GT(j["static_hits"].get<uint64_t>(), 0u); }},
  };
  return cases;
}

// ---- CD-ROM timing and transfers, the MDEC, the movie skip and disc loads -------------

inline const std::vector<Case>& disc_cases() {
  // The fresh rows mainly fix how settings are limited: 99999 becomes 4096 and 0 leaves the rate
  // of 7 from the set-up. The demo rows read logs of real disc access and check relations that
  // hold whatever the timing was.
  static const std::vector<Case> cases = {
      {Machine::Fresh, R"({"cmd":"cdrom_instant_rate","id":1,"n":99999})", R"({"instant_max_per_frame":4096})"},
      {Machine::Fresh, R"({"cmd":"cdrom_instant_rate","id":2,"n":0})", R"({"instant_max_per_frame":7})", nullptr,
       nullptr, [] { cdrom_set_instant_rate(7); }},
      {Machine::Fresh, R"({"cmd":"turbo_loads","id":3,"n":2})", R"({"enabled":1,"turbo_frames":12})", nullptr, nullptr,
       [] { diag_host_fake::state().turbo_loads = 1; }},
      {Machine::Fresh, R"({"cmd":"turbo_loads","id":4,"n":0})", R"({"enabled":0,"load_active":0})", nullptr, nullptr,
       [] { diag_host_fake::state().turbo_loads = 1; }},
      {Machine::Bare, R"({"cmd":"turbo_audio_sink","id":5,"n":1})",
       R"({"enabled":0,"active":0,"discarded_spu_frames":0})"},
      {Machine::Fresh, R"({"cmd":"cdrom_timing","id":6,"reset":2})", nullptr, nullptr, nullptr, nullptr,
       [](const json& j, const std::string& text) {
         // More than the id and ok proves that the statistics are there. This reply ends in an
         // empty line, which reply_of() strips before parsing.
         EXPECT_GT(j.size(), 2u) << "the drive's statistics";
         EXPECT_EQ(text.substr(text.size() - 2), "\n\n");
       }},
      {Machine::Fresh, R"({"cmd":"mdec_trace","id":7,"seq_lo":"0x10","seq_hi":"99"})",
       R"({"total":0,"oldest":0,"seq_hi":0,"entries":[],"emitted":0})"},
      {Machine::Fresh, R"({"cmd":"mdec_state","id":8})", R"({"trace_total":0,"input_full":0})"},
      {Machine::Bare, R"({"cmd":"fmv_state","id":9})", R"j({"config_path":"(null)","auto_skip_fmv":0})j"},
      {Machine::Fresh, R"({"cmd":"cd_overwrite","id":10})", nullptr, nullptr, nullptr, nullptr,
       [](const json& j, const std::string&) {
         EXPECT_TRUE(j["first"].contains("prev_int"));
         EXPECT_TRUE(j["last"].contains("frame"));
       }},
      {Machine::Fresh, R"({"cmd":"load_transitions","id":11,"count":2})",
       R"({"total":3,"edges":[{"seq":1,"frame":20,"load":1},{"seq":2,"frame":90,"load":0,"load_run":70}]})", nullptr,
       nullptr,
       [] {
         // Three made-up changes of the load state at frames 10, 20 and 90. Asking for two must
         // give the last two, numbered 1 and 2. The 70 in the third is the length of the load that
         // began at frame 20 and ended at frame 90.
         diag_host_fake::state().loads = {{10, 100, 0, 1, 0, 0}, {20, 200, 0, 1, 1, 1}, {90, 900, 70, 0, 0, 0}};
       },
       [](const json&, const std::string&) { diag_host_fake::state().loads.clear(); }},
      // The demo read its disc.
      {Machine::Demo, R"({"cmd":"cdrom_timing_dump","id":20,"tail":0})", nullptr, nullptr, nullptr, nullptr,
       [](const json& j, const std::string&) {
         // A tail of 0 is raised to one record, and that is the newest.
         ASSERT_GT(j["total"].get<uint64_t>(), 0u);
         ASSERT_EQ(j["entries"].size(), 1u) << "tail 0 walks one record";
         EXPECT_EQ(j["entries"][0]["seq"].get<uint64_t>() + 1, j["total"].get<uint64_t>());
       }},
      {Machine::Demo, R"({"cmd":"cdrom_timing_dump","id":21,"lba_lo":100,"lba_hi":50})", R"({"entries":[]})"},
      {Machine::Demo, R"({"cmd":"cd_read_log","id":22,"lba_hi":-1,"tail":100000})", nullptr, nullptr, nullptr, nullptr,
       [](const json& j, const std::string&) {
         // An "lba_hi" of -1 sets no upper limit, and the large tail covers the whole log, so the
         // number of entries listed must equal the number counted.
         ASSERT_GT(j["total"].get<uint64_t>(), 0u);
         EXPECT_EQ(j["entries"].size(), j["count"].get<size_t>()) << "every transfer of the demo's reads";
       }},
      {Machine::Demo, R"({"cmd":"cd_read_log","id":23,"max_entries":0})", R"({"entries":[]})", nullptr, nullptr,
       nullptr, [](const json& j, const std::string&) { EXPECT_GT(j["count"].get<int>(), 0); }},
      {Machine::Demo, R"({"cmd":"cdrom_bursts","id":24,"count":500})", nullptr, nullptr, nullptr, nullptr,
       [](const json& j, const std::string&) {
         // At most 128 bursts are listed although 500 were asked for. Both ends of a burst belong
         // to it, so frames 10 to 12 count as three.
         EXPECT_LE(j["bursts"].size(), 128u);
         for (const json& b : j["bursts"])
           EXPECT_EQ(b["frames"].get<uint32_t>(), b["end_frame"].get<uint32_t>() - b["start_frame"].get<uint32_t>() + 1);
       }},
  };
  return cases;
}

// ---- Frame history and RAM windows ------------------------------------------------------

// A RAM pattern at 0x80010000; two frames recorded, then slot 0 watches the
// pattern and two more frames are recorded (frames 2 and 3 copy it).
inline void window_after_two_frames() {
  // record_frames() empties the stores, including the windows, so the window can only be set after
  // it. Frames 0 and 1 are recorded without the window and frames 2 and 3 with it, which gives the
  // rows both kinds to ask for.
  register_test_cpu();
  record_frames(2);
  // The 256 values are all different, so the bytes that come back show which offset they were
  // copied from. The window is 128 bytes long, half of the pattern.
  for (int i = 0; i < 256; i++) g_psx_ram[0x10000 + i] = (uint8_t)(i ^ 0x5A);
  ask(R"({"cmd":"set_snapshot","id":90,"slot":0,"addr":"80010000"})");
  debug_server_record_frame();
  debug_server_record_frame();
  clear_cpu();
}

// Gives the expected digits for n bytes from an offset in the pattern: offset 0 is "5a" and offset
// 0x70 is "2a".
inline std::string pattern_hex(int from, int n) {
  std::string out;
  char b[3];
  for (int i = from; i < from + n; i++) {
    std::snprintf(b, sizeof b, "%02x", (i ^ 0x5A) & 0xFF);
    out += b;
  }
  return out;
}

inline const std::vector<Case>& frame_cases() {
  static const std::vector<Case> cases = {
      {Machine::Fresh, R"({"cmd":"history","id":1})", R"({"count":0,"oldest":0,"newest":0})", nullptr, nullptr,
       [] { record_frames(0); }},
      {Machine::Fresh, R"({"cmd":"get_frame","id":2,"frame":0})", nullptr, "frame not in buffer", nullptr,
       [] { record_frames(0); }},
      {Machine::Fresh, R"({"cmd":"history","id":3})", R"({"count":36001,"oldest":1,"newest":36000})", nullptr, nullptr,
       [] {
         // The history has 36000 slots, so the 36001st frame, number 36000, takes the slot of
         // frame 0. The oldest that remains is frame 1.
         register_test_cpu();
         record_frames(36001);
         clear_cpu();
       },
       [](const json&, const std::string&) {
         // Frame 0 has been overwritten and frame 36001 not yet recorded; both must give the same
         // error although their slots are occupied.
         EXPECT_EQ(reply_of(ask(R"({"cmd":"get_frame","id":4,"frame":0})"))["error"], "frame not in buffer");
         EXPECT_EQ(reply_of(ask(R"({"cmd":"get_frame","id":5,"frame":36001})"))["error"], "frame not in buffer");
         const json first = reply_of(ask(R"({"cmd":"get_frame","id":6,"frame":1})"));
         EXPECT_EQ(first["frame"], 1);
         // A range does not fail on a lost frame: it lists the frame as not available and goes on
         // with the next.
         const json range = reply_of(ask(R"({"cmd":"frame_range","id":7,"start":0,"end":1})"));
         EXPECT_EQ(range["frames"][0], json::parse(R"({"frame":0,"available":false})"));
         EXPECT_EQ(range["frames"][1]["frame"], 1);
       }},
      // A held frame: the registers of the machine at its end, in the reply's order.
      {Machine::Fresh, R"({"cmd":"get_frame","id":8,"frame":"2"})",
       R"({"frame":2,"verify_pass":-1,"diff_count":0,"cop0_sr":"0x00400401","cop0_cause":"0x00000400",
           "cop0_epc":"0x80015550","dispatch_count":0,"total_dispatches":0})",
       nullptr, nullptr,
       [] {
         // The CPU has to be registered while the frames are recorded, since the registers are
         // copied into the frame record. It can be removed before the request.
         register_test_cpu();
         record_frames(3);
         clear_cpu();
       },
       [](const json& j, const std::string& text) {
         ASSERT_EQ(j["gpr"].size(), 32u);
         EXPECT_EQ(j["gpr"][0], "0x80000000");
         EXPECT_EQ(j["gpr"][31], "0x8000007C");
         EXPECT_EQ(j["display"].size(), 5u);
         // The list covers the members of the record itself; the position of each is looked up in
         // the text.
         const std::vector<std::string> order = {"frame",      "verify_pass", "diff_count", "cop0_sr", "cop0_cause",
                                                 "cop0_epc",   "i_stat",      "i_mask",     "display", "pad_buttons",
                                                 "sio_stat",   "sio_ctrl",    "dispatch_count", "total_dispatches",
                                                 "last_func",  "gpr"};
         EXPECT_EQ(keys_in_order(text, order), order);
       }},
      {Machine::Fresh, R"({"cmd":"get_frame","id":9})", nullptr, "missing frame"},
      {Machine::Fresh, R"({"cmd":"get_frame","id":10,"frame":-1})", nullptr, "missing frame"},
      {Machine::Fresh, R"({"cmd":"get_frame","id":11,"frame":true})", nullptr, "missing frame"},
      {Machine::Fresh, R"({"cmd":"get_frame","id":12,"frame":1})", nullptr, "frame record mismatch", nullptr,
       [] {
         // Frames 1 and 36001 share slot 1. Planting the number 36001 there makes a record that
         // does not belong to the frame asked for, and the command must say so instead of showing
         // it.
         record_frames(3);
         debug_frame_stores()->history[1].frame = 36001;
       }},
      {Machine::Fresh, R"({"cmd":"frame_range","id":13,"start":10,"end":209})", nullptr, nullptr, nullptr,
       [] { record_frames(300); },
       [](const json& j, const std::string&) {
         // Both ends count, so 10 to 209 is exactly the limit of 200 frames; the next row asks for
         // one more and is refused.
         ASSERT_EQ(j["frames"].size(), 200u);
         EXPECT_EQ(j["frames"][0]["frame"], 10);
         EXPECT_EQ(j["frames"][0]["verify"], -1);
         EXPECT_EQ(j["frames"][0].size(), 5u);
         EXPECT_EQ(j["frames"][199]["frame"], 209);
       }},
      {Machine::Fresh, R"({"cmd":"frame_range","id":14,"start":10,"end":210})", nullptr, "max 200 frames per request"},
      {Machine::Fresh, R"({"cmd":"frame_range","id":15,"start":10,"end":5})", R"({"frames":[]})"},
      {Machine::Fresh, R"({"cmd":"frame_range","id":16,"start":10})", nullptr, "missing start/end"},
      {Machine::Fresh, R"({"cmd":"frame_range","id":17,"start":-1,"end":3})", nullptr, "missing start/end"},
      {Machine::Fresh, R"({"cmd":"frame_range","id":18,"end":3})", nullptr, "missing start/end"},
      {Machine::Fresh, R"({"cmd":"frame_timeseries","id":19,"start":1,"end":4})", nullptr, nullptr, nullptr,
       [] { record_frames(3); },
       [](const json& j, const std::string&) {
         // Frames 1 and 2 exist, 3 and 4 do not. The missing ones are null instead of being left
         // out, so the position in the list still tells the frame.
         ASSERT_EQ(j["ts"].size(), 4u);
         EXPECT_EQ(j["ts"][0]["f"], 1);
         EXPECT_EQ(j["ts"][1]["f"], 2);
         EXPECT_TRUE(j["ts"][2].is_null()) << "frame 3 was never recorded";
         EXPECT_TRUE(j["ts"][3].is_null());
         EXPECT_EQ(j["ts"][0].size(), 7u);
       }},
      {Machine::Fresh, R"({"cmd":"frame_timeseries","id":20,"start":0,"end":200})", nullptr,
       "max 200 frames per request"},
      {Machine::Fresh, R"({"cmd":"first_failure","id":21})", R"({"frame":-1,"message":"no failures found"})", nullptr,
       nullptr, [] { record_frames(10); }},
      // Unverified records (-1) are passed over; the first failed one answers.
      {Machine::Fresh, R"({"cmd":"first_failure","id":22})", R"({"frame":6,"diff_count":7})", nullptr, nullptr,
       [] {
         // Frame 4 passed, frames 6 and 8 failed, the others were not verified. The answer must be
         // frame 6 with its count of 7, the first failure and not the last.
         record_frames(10);
         DebugFrameStores* f = debug_frame_stores();
         f->history[4].verify_pass = 1;
         f->history[6].verify_pass = 0;
         f->history[6].diff_count = 7;
         f->history[8].verify_pass = 0;
       }},
      // The window reaches frames recorded after it was set, never earlier ones.
      {Machine::Fresh, R"({"cmd":"read_frame_ram","id":23,"frame":2,"addr":"80010070","len":16})",
       R"({"frame":2,"addr":"0x80010070","len":16})", nullptr, nullptr, window_after_two_frames,
       [](const json& j, const std::string&) {
         // Sixteen bytes from 0x70 end exactly at the window's end, 0x80. One byte more, or a
         // start one byte before the window, is refused. Frame 1 was recorded before the window
         // was set and has no copy.
         EXPECT_EQ(j["hex"], pattern_hex(0x70, 16));
         EXPECT_EQ(reply_of(ask(R"({"cmd":"read_frame_ram","id":24,"frame":1,"addr":"80010070","len":16})"))["error"],
                   "address not in any snapshot region for this frame");
         EXPECT_EQ(reply_of(ask(R"({"cmd":"read_frame_ram","id":25,"frame":3,"addr":"80010070","len":17})"))["error"],
                   "address not in any snapshot region for this frame");
         EXPECT_EQ(reply_of(ask(R"({"cmd":"read_frame_ram","id":26,"frame":3,"addr":"8000FFFF","len":2})"))["error"],
                   "address not in any snapshot region for this frame");
         // A length of 200 is first cut to 128, the size of a window, and then fits. That is why
         // it succeeds where 17 bytes from 0x70 do not.
         const json whole = reply_of(ask(R"({"cmd":"read_frame_ram","id":27,"frame":3,"addr":"80010000","len":200})"));
         EXPECT_EQ(whole["len"], 128);
         EXPECT_EQ(whole["hex"], pattern_hex(0, 128));
         EXPECT_EQ(reply_of(ask(R"({"cmd":"read_frame_ram","id":28,"frame":4,"addr":"80010000"})"))["error"],
                   "frame not in buffer");
       }},
      {Machine::Fresh, R"({"cmd":"read_frame_ram","id":29,"addr":"80010000"})", nullptr, "missing frame"},
      {Machine::Fresh, R"({"cmd":"read_frame_ram","id":30,"frame":0})", nullptr, "missing addr"},
      {Machine::Fresh, R"({"cmd":"read_frame_ram","id":31,"frame":2,"addr":"80010000"})", R"({"len":1})", nullptr,
       nullptr, window_after_two_frames,
       [](const json& j, const std::string&) { EXPECT_EQ(j["hex"], pattern_hex(0, 1)); }},
      {Machine::Fresh, R"({"cmd":"set_snapshot","id":32,"slot":4,"addr":"80010000"})", nullptr, "invalid slot (0-3)"},
      {Machine::Fresh, R"({"cmd":"set_snapshot","id":33,"slot":-1,"addr":"80010000"})", nullptr, "invalid slot (0-3)"},
      {Machine::Fresh, R"({"cmd":"set_snapshot","id":34,"addr":"80010000"})", nullptr, "invalid slot (0-3)"},
      {Machine::Fresh, R"({"cmd":"set_snapshot","id":35,"slot":3})", nullptr, "missing addr"},
      {Machine::Fresh, R"({"cmd":"set_snapshot","id":36,"slot":3,"addr":"801FFF80"})",
       R"({"slot":3,"addr":"0x801FFF80"})", nullptr, nullptr, [] { record_frames(0); },
       [](const json&, const std::string&) {
         // The other three slots are listed too, with address 0 and not active, so the slot set by
         // the request is the one difference.
         EXPECT_EQ(reply_of(ask(R"({"cmd":"get_snapshots","id":37})"))["snapshots"],
                   json::parse(R"([{"slot":0,"addr":"0x00000000","active":0},{"slot":1,"addr":"0x00000000","active":0},
                                   {"slot":2,"addr":"0x00000000","active":0},{"slot":3,"addr":"0x801FFF80","active":1}])"));
         ask(R"({"cmd":"set_snapshot","id":38,"slot":3,"addr":0})");
         EXPECT_EQ(reply_of(ask(R"({"cmd":"get_snapshots","id":39})"))["snapshots"][3],
                   json::parse(R"({"slot":3,"addr":"0x00000000","active":0})"))
             << "address 0 switches the window off";
         // A frame recorded after the window was switched off must store address 0 for it, or
         // reads of that frame would still find a region.
         debug_server_record_frame();
         EXPECT_EQ(debug_frame_stores()->history[0].snapshot_addr[3], 0u);
       }},
  };
  return cases;
}

// ---- Native overlays, code regions and the event ring -------------------------------------

// The reflected CRC-32 (polynomial 0xEDB88320), bit by bit.
inline uint32_t crc32_of(const std::string& bytes) {
  // Written out here instead of calling the runtime's function, so that the file names are checked
  // against an independent result. The mask is all ones when the lowest bit is set and 0
  // otherwise, which replaces a branch. The standard check text "123456789" gives 0xCBF43926.
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : bytes) {
    crc ^= c;
    for (int k = 0; k < 8; k++) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

inline std::string file_bytes(const std::string& path) {
  // Reads the whole file unchanged. Unlike dump_text() it takes a full path, which the rows with
  // subfolders need.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The bitmap has one bit for each 4 KiB page in words of 32 bits. Page 151 is bit 23 of word 4.
inline void mark_dirty(uint32_t page) { dirty_ram_bitmap[page >> 5] |= 1u << (page & 31); }

// Pages 151..153 written (a run from below the default start), page 200 and
// page 300 holding the same bytes, page 511 (the last).
inline void dirty_pattern() {
  // The default start of the dump is page 152, address 0x98000, in the middle of the first run, so
  // the run must be cut there. Pages 200 and 300 get the same bytes and hence the same checksum,
  // and page 511, the last of the 2 MiB, tests the end of the scan.
  fresh_dump_folder();
  std::memset(dirty_ram_bitmap, 0, sizeof dirty_ram_bitmap);
  for (uint32_t i = 0; i < 3 * 4096; i++) g_psx_ram[151 * 4096 + i] = (uint8_t)(i * 7 + 1);
  for (uint32_t i = 0; i < 4096; i++) g_psx_ram[200 * 4096 + i] = g_psx_ram[300 * 4096 + i] = (uint8_t)(i ^ 0xC3);
  for (uint32_t i = 0; i < 4096; i++) g_psx_ram[511 * 4096 + i] = (uint8_t)(i >> 4);
  // RAM was filled directly, without the marking a guest write would cause, so the pages are
  // marked by hand.
  for (uint32_t page : {151u, 152u, 153u, 200u, 300u, 511u}) mark_dirty(page);
}

// The counterpart of dirty_pattern(): with an empty bitmap the dump has nothing to write, which
// shows whether it still makes its folder.
inline void no_dirty_pages() {
  fresh_dump_folder();
  std::memset(dirty_ram_bitmap, 0, sizeof dirty_ram_bitmap);
}

inline void events(int n) {
  // Cleared first, so the total afterwards is n. The index is stored in each record, its low eight
  // bits in one field and the whole of it in another.
  event_ring_clear();
  for (int i = 0; i < n; i++) event_ring_record_aux(EVENT_DMA_KICK, i & 0xFF, (uint32_t)i);
}

// One shadow run of diff mode whose native replay flips v0's second bit.
inline uint32_t s_floor_before_shadow = 0;
// shadow_divergence() stores both globals here and shadow_cleared() puts them back. A row that
// uses the first has to call the second, or the lowered floor would stay in force for later rows.
inline int32_t s_icache_before_shadow = 0;
inline void shadow_divergence() {
  // The loader starts empty and the floor is lowered to 0x00100000, so that the fixture's code at
  // 0x00120000 counts as an overlay. The globals are saved before anything is changed.
  overlay::reset_all();
  s_floor_before_shadow = g_overlay_region_floor;
  s_icache_before_shadow = g_psx_icache_active;
  g_overlay_region_floor = 0x00100000u;
  ASSERT_GE(shadow_fixture::install(shadow_fixture::kAluCode), 0);
  // Called during the native replay. Flipping bit 1 turns the correct result 7 into 5, so the
  // report must show native 5 against interpreted 7 for v0.
  shadow_fixture::g_plant = [](CPUState* c) { c->r[2] ^= 2; };
  CPUState cpu{};
  psx_cpu_state_init(&cpu);
  // The call still succeeds and leaves 7: in diff mode the result of the interpreted run is kept,
  // and the native run is used for comparison.
  EXPECT_EQ(shadow_fixture::call(cpu), 1);
  EXPECT_EQ(cpu.r[2], 7u) << "the interpreted run stands";
}
// The planted change is removed first, then the loader is emptied, which also drops the divergence
// that was captured; the row's last request relies on that.
inline void shadow_cleared() {
  shadow_fixture::g_plant = nullptr;
  overlay::reset_all();
  g_overlay_region_floor = s_floor_before_shadow;
  g_psx_icache_active = s_icache_before_shadow;
}

inline const std::vector<Case>& overlay_cases() {
  static const std::vector<Case> cases = {
      // From page 152 on: the run 152..153 (page 151 lies below "lo"), 200,
      // 300 with 200's bytes (one file), 511. Files are named by their CRC.
      {Machine::Fresh, R"({"cmd":"overlay_dump","id":1})", nullptr, nullptr, nullptr, dirty_pattern,
       [](const json& j, const std::string&) {
         // Four regions are expected from the six marked pages, because 152 and 153 join into one
         // and page 151 lies below the start.
         const json& regions = j["regions"];
         ASSERT_EQ(regions.size(), 4u);
         const uint32_t addrs[] = {0x98000, 200 * 4096, 300 * 4096, 511 * 4096};
         const uint32_t sizes[] = {8192, 4096, 4096, 4096};
         for (size_t i = 0; i < 4; i++) {
           EXPECT_EQ(word_of(regions[i]["addr"]), addrs[i]);
           EXPECT_EQ(regions[i]["size"], sizes[i]);
           // The expected bytes are taken from RAM at the listed address, so checksum, name and
           // file content are compared with what the machine holds and not with the command's own
           // figures.
           const std::string bytes(reinterpret_cast<const char*>(g_psx_ram) + addrs[i], sizes[i]);
           const uint32_t crc = crc32_of(bytes);
           EXPECT_EQ(word_of(regions[i]["crc32"]), crc);
           char name[16];
           std::snprintf(name, sizeof name, "%08X.bin", crc);
           EXPECT_EQ(regions[i]["file"], name);
           EXPECT_EQ(file_bytes(std::string(DEBUG_DUMP_FOLDER "/overlays/") + name), bytes) << name;
         }
         EXPECT_EQ(regions[1]["file"], regions[2]["file"]) << "equal contents, one file";
         // Pages 200 and 300 share one file because a file is named by its contents; four regions
         // therefore leave three files.
         size_t files = 0;
         for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(DEBUG_DUMP_FOLDER "/overlays")) files++;
         EXPECT_EQ(files, 3u);
       }},
      {Machine::Fresh, R"({"cmd":"overlay_dump","id":2,"lo":"0x1FF000","dir":"last"})", nullptr, nullptr, nullptr,
       dirty_pattern,
       [](const json& j, const std::string&) {
         // 0x1FF000 is the start of page 511. It is listed as a single region of 4096 bytes, so
         // the scan stops at the end of RAM, and the file lands in the folder the request named.
         ASSERT_EQ(j["regions"].size(), 1u);
         EXPECT_EQ(j["regions"][0]["addr"], "0x001FF000");
         EXPECT_EQ(j["regions"][0]["size"], 4096);
         EXPECT_TRUE(std::filesystem::exists(std::string(DEBUG_DUMP_FOLDER "/last/") + j["regions"][0]["file"].get<std::string>()));
       }},
      {Machine::Fresh, R"({"cmd":"overlay_dump","id":3,"lo":"0x200000"})", R"({"regions":[]})", nullptr, nullptr,
       dirty_pattern},
      {Machine::Fresh, R"({"cmd":"overlay_dump","id":4,"lo":0,"dir":"empty/nested"})", R"({"regions":[]})", nullptr,
       nullptr, no_dirty_pages,
       [](const json&, const std::string&) {
         // Nested folders are created even when there is nothing to put into them.
         EXPECT_TRUE(std::filesystem::is_directory(DEBUG_DUMP_FOLDER "/empty/nested")) << "only the folder is made";
         EXPECT_TRUE(std::filesystem::is_empty(DEBUG_DUMP_FOLDER "/empty/nested"));
       }},
      // A folder outside the dump folder: the regions are listed, nothing is written.
      {Machine::Fresh, R"({"cmd":"overlay_dump","id":5,"lo":0,"dir":"../ovl_outside"})", nullptr, nullptr, nullptr,
       dirty_pattern,
       [](const json& j, const std::string&) {
         EXPECT_EQ(j["regions"].size(), 4u) << "from page 0: 151..153, 200, 300, 511";
         expect_no_file("ovl_outside");
         expect_no_file(DEBUG_DUMP_FOLDER "/overlays");
       }},
      {Machine::Fresh, R"({"cmd":"overlay_dump","id":6,"lo":0,"dir":"/tmp/vor_overlay_dump_abs"})", nullptr, nullptr,
       nullptr, dirty_pattern,
       [](const json& j, const std::string&) {
         EXPECT_EQ(j["regions"].size(), 4u);
         expect_no_file("/tmp/vor_overlay_dump_abs");
         // Neither the dump nor the refusal clears the marks, so the pattern's pages are unmarked
         // here for the rows that follow.
         std::memset(dirty_ram_bitmap, 0, sizeof dirty_ram_bitmap);
       }},
      {Machine::Fresh, R"({"cmd":"overlay_native_event_granularity","id":7,"mode":"conservative"})",
       R"({"event_granularity":"conservative"})", nullptr, nullptr, nullptr,
       [](const json&, const std::string&) { EXPECT_EQ(g_event_step_conservative, 1); }},
      {Machine::Fresh, R"({"cmd":"overlay_native_event_granularity","id":8,"mode":"Conservative"})",
       R"({"event_granularity":"normal"})", nullptr, nullptr, [] { g_event_step_conservative = 1; },
       [](const json&, const std::string&) { EXPECT_EQ(g_event_step_conservative, 0); }},
      {Machine::Fresh, R"({"cmd":"overlay_native_event_granularity","id":9})", nullptr,
       "missing mode (conservative|normal)"},
      {Machine::Fresh, R"({"cmd":"overlay_native_block","id":10,"clear":1})", R"({"count":0,"blocked":[]})", nullptr,
       nullptr, [] { overlay_loader_native_block_add(0x00012340); }},
      {Machine::Fresh, R"({"cmd":"overlay_native_block","id":11,"clear":1,"addr":"00012340"})",
       R"({"count":1,"blocked":["0x00012340"]})", nullptr, nullptr, nullptr,
       [](const json&, const std::string&) {
         // Within one request the clear takes effect before the new address is added, which is why
         // the list held one entry. This second request, without a clear, adds to it.
         EXPECT_EQ(reply_of(ask(R"({"cmd":"overlay_native_block","id":12,"addr":"00015000"})"))["blocked"],
                   json::parse(R"(["0x00012340","0x00015000"])"));
         overlay_loader_native_block_clear();
       }},
      {Machine::Fresh, R"({"cmd":"overlay_irq_ratelimit","id":13,"n":0})", R"({"irq_suppress":1,"ratelimit":1})",
       nullptr, nullptr, nullptr,
       [](const json&, const std::string&) {
         // Both variables start at values that differ from the expected ones, so the comparison
         // shows that the loader really wrote them. A limit of 0 is raised to 1, and setting a
         // limit switches the suppression on.
         int32_t on = 0;
         uint32_t rate = 0;
         overlay_loader_get_irq_suppress(&on, &rate, nullptr);
         EXPECT_EQ(on, 1);
         EXPECT_EQ(rate, 1u);
       }},
      {Machine::Fresh, R"({"cmd":"overlay_irq_ratelimit","id":14,"n":5})", R"({"ratelimit":5})"},
      {Machine::Fresh, R"({"cmd":"overlay_irq_suppress_on","id":15})", R"({"irq_suppress":1})", nullptr, nullptr, nullptr,
       [](const json&, const std::string&) {
         // The limit starts at 9 for the same reason. Plain suppression has no rate, which the
         // loader reports as 0.
         int32_t on = 0;
         uint32_t rate = 9;
         overlay_loader_get_irq_suppress(&on, &rate, nullptr);
         EXPECT_EQ(on, 1);
         EXPECT_EQ(rate, 0u) << "no rate limit";
       }},
      {Machine::Fresh, R"({"cmd":"overlay_irq_suppress_off","id":16})", R"({"irq_suppress":0,"was_suppressed":0})",
       nullptr, nullptr, nullptr,
       [](const json&, const std::string&) {
         // Starts at 1, so reading 0 proves the suppression is off. The other two figures are not
         // wanted and their pointers are null.
         int32_t on = 1;
         overlay_loader_get_irq_suppress(&on, nullptr, nullptr);
         EXPECT_EQ(on, 0);
       }},
      {Machine::Fresh, R"({"cmd":"overlay_native_off","id":17})", R"({"native_exec":0})", nullptr, nullptr, nullptr,
       [](const json&, const std::string&) {
         // Native execution is switched on again by the second request, since leaving it off would
         // change how later rows run overlay code.
         EXPECT_EQ(overlay_loader_get_native_exec(), 0);
         EXPECT_EQ(reply_of(ask(R"({"cmd":"overlay_native_on","id":18})"))["native_exec"], 1);
         EXPECT_EQ(overlay_loader_get_native_exec(), 1);
       }},
      {Machine::Fresh, R"({"cmd":"overlay_diff_on","id":19})", R"({"diff_mode":1})", nullptr, nullptr, nullptr,
       [](const json&, const std::string&) {
         EXPECT_EQ(reply_of(ask(R"({"cmd":"overlay_diff_off","id":20})"))["diff_mode"], 0);
       }},
      // A shadow run whose native replay left another v0: the first
      // divergence's registers, and its record in the summary.
      {Machine::Fresh, R"({"cmd":"overlay_shadow_detail","id":20})",
       R"({"detail":{"captured":1,"addr":"0x00120000",
           "regs":[{"r":2,"name":"v0","native":"0x00000005","interp":"0x00000007"}],
           "hi":{"native":"0x00000000","interp":"0x00000000"}}})",
       nullptr, nullptr, shadow_divergence,
       [](const json&, const std::string&) {
         // The summary lists the same divergence as one record. It has to be read before
         // shadow_cleared(), after which the detail must report nothing captured.
         const json shadow = reply_of(ask(R"({"cmd":"overlay_shadow_dump","id":21})"))["shadow"];
         ASSERT_EQ(shadow["records"].size(), 1u) << shadow.dump();
         EXPECT_EQ(shadow["records"][0]["kind"], 2);
         EXPECT_EQ(shadow["divergences"], 1);
         shadow_cleared();
         EXPECT_EQ(reply_of(ask(R"({"cmd":"overlay_shadow_detail","id":22})"))["detail"]["captured"], 0);
       }},
      {Machine::Fresh, R"({"cmd":"overlay_loader_status","id":21})",
       R"({"active":0,"registered":0,"loads":0,"r0_valid":0,"image_warm_loaded":0,"image_warm_pending":0})", nullptr,
       nullptr, nullptr,
       [](const json& j, const std::string&) {
         // The member is left out when there is nothing to report, instead of being written as 0.
         EXPECT_FALSE(j.contains("checked")) << "no region was checked";
         EXPECT_TRUE(j.contains("irq_skip_nested"));
       }},
      {Machine::Fresh, R"({"cmd":"overlay_candidates","id":22,"pc":"80012340","lazy":1})", nullptr, nullptr, nullptr,
       nullptr, [](const json& j, const std::string&) { EXPECT_TRUE(j.contains("candidates")); }},
      {Machine::Fresh, R"({"cmd":"overlay_native_ring","id":23})", nullptr, nullptr, nullptr, nullptr,
       [](const json& j, const std::string&) { EXPECT_FALSE(j["ring"].is_null()); }},
      {Machine::Fresh, R"({"cmd":"overlay_cps_probe","id":24,"addr":"00012340"})", R"({"probe_pc":"0x00012340"})"},
      // No compile command is configured: the one code provider ("gcc")
      // starts nothing.
      {Machine::Fresh, R"({"cmd":"autocompile_run","id":25})", R"({"started":0,"backend":"gcc"})"},
      {Machine::Fresh, R"({"cmd":"autocompile_status","id":26})", R"({"autocapture_enabled":0,"autocapture":{"wedged":0}})",
       nullptr, nullptr, nullptr,
       [](const json& j, const std::string&) {
         // No compile command is set, yet the status must still be an object, followed by the nine
         // figures of the automatic capture.
         EXPECT_TRUE(j["compile"].is_object()) << "the compile driver's status";
         EXPECT_EQ(j["autocapture"].size(), 9u);
       }},
      {Machine::Fresh, R"({"cmd":"overlay_capture_dump","id":27})", R"({"capture_entries":0})"},
      {Machine::Fresh, R"({"cmd":"overlay_fp_dump","id":28,"path":"../fp.json"})", nullptr, "cannot open file", nullptr,
       nullptr, [](const json&, const std::string&) { expect_no_file("fp.json"); }},
      // The ring's newest records, at most 4,000 of them.
      {Machine::Fresh, R"({"cmd":"event_ring_tail","id":29,"n":10000})", nullptr, nullptr, nullptr, [] { events(5000); },
       [](const json& j, const std::string&) {
         // Five thousand events were recorded and ten thousand asked for. The total reports what
         // was recorded and the listing stops at 4000.
         EXPECT_EQ(j["ring"]["total"], 5000);
         ASSERT_EQ(j["ring"]["events"].size(), 4000u);
       }},
      {Machine::Fresh, R"({"cmd":"event_ring_tail","id":30})", nullptr, nullptr, nullptr, [] { events(100); },
       [](const json& j, const std::string&) { EXPECT_EQ(j["ring"]["events"].size(), 64u); }},
      {Machine::Fresh, R"({"cmd":"event_ring_dump","id":31,"path":"ring.json"})", R"({"file":"ring.json","entries":10})",
       nullptr, nullptr,
       [] {
         // An empty folder makes sure the file read in the check was written by this request.
         fresh_dump_folder();
         events(10);
       },
       [](const json&, const std::string&) {
         // Parsed without exceptions, so a broken file fails the assertion instead of ending the
         // test with a throw.
         const json file = json::parse(file_bytes(DEBUG_DUMP_FOLDER "/ring.json"), nullptr, false);
         ASSERT_TRUE(file.is_array());
         EXPECT_EQ(file.size(), 10u) << "as many records as the ring holds";
       }},
      {Machine::Fresh, R"({"cmd":"event_ring_dump","id":32})", R"({"file":"event_ring.json","entries":3})", nullptr,
       nullptr, [] { events(3); },
       [](const json&, const std::string&) { EXPECT_TRUE(std::filesystem::exists(DEBUG_DUMP_FOLDER "/event_ring.json")); }},
      {Machine::Fresh, R"({"cmd":"event_ring_dump","id":33,"path":"/tmp/vor_event_ring_abs.json"})", nullptr,
       "event_ring file open failed", nullptr, [] { events(3); },
       [](const json&, const std::string&) { expect_no_file("/tmp/vor_event_ring_abs.json"); }},
      {Machine::Fresh, R"({"cmd":"event_ring_dump","id":34,"path":"../event_ring.json"})", nullptr,
       "event_ring file open failed", nullptr, [] { events(3); },
       [](const json&, const std::string&) { expect_no_file("event_ring.json"); }},
      {Machine::Fresh, R"({"cmd":"event_ring_clear","id":35})", R"({"cleared":true})", nullptr, nullptr,
       [] { events(3); },
       [](const json&, const std::string&) {
         // The event count is asked for through a second request; with the three events gone the
         // total must be 0.
         EXPECT_EQ(reply_of(ask(R"({"cmd":"event_ring_tail","id":36})"))["ring"]["total"], 0);
       }},
  };
  return cases;
}

// ---- Instruction-log and register watches ------------------------------------------------

inline void watches_cleared() {
  // The watches are globals that the commands change and nothing resets between rows, so the
  // set-ups below start from here. The gate, the freeze with its snapshot, the smear and
  // return-address watches and the call window are switched off, and the freeze count goes back to
  // its default of every first hit.
  g_insn_gate_lo = g_insn_gate_hi = 0;
  g_insn_freeze_addr = g_insn_freeze_count = 0;
  fntrace_insn_log_unfreeze();
  g_insn_freeze_nth = 1;
  g_insn_freeze_on_target = 0;
  g_freeze_snap_valid = g_s3_smear_valid = g_ra_load_snap_valid = 0;
  g_s3_smear_lo = g_s3_smear_hi = g_s3_smear_excl = 0;
  g_ra_load_watch = 0;
  g_callret_lo = g_callret_hi = 0;
  g_callret_seq = 0;
  // An armed parity trace left by an earlier case would read guest memory
  // through the bare CPU these cases dispatch on.
  parity_trace_arm(0);
}

// A freeze in progress: address, nth 5, three dispatches counted, frozen.
inline void freeze_in_progress() {
  // Sets the counters by hand and then lets a real dispatch freeze the log. Each value differs
  // from its default, so a request that resets one of them can be told from a request that leaves
  // it alone.
  watches_cleared();
  g_insn_freeze_addr = 0x00015550;
  g_insn_freeze_nth = 5;
  g_insn_freeze_count = 3;
  CPUState cpu{};
  fntrace_record(&cpu, 0x80000020);  // a dispatch below physical 0x40 freezes the log
}

// Snapshots as a filler of the watches would leave them (register i holds
// 0x1000 + i).
inline void snapshots_filled() {
  // The three watches are marked as having fired, with registers that identify themselves by
  // value. The two program counters differ, so a reply that took the wrong snapshot shows it.
  watches_cleared();
  g_freeze_snap_valid = g_ra_load_snap_valid = g_s3_smear_valid = 1;
  g_freeze_snap_pc = 0x80012340;
  g_ra_load_snap_pc = 0x80015550;
  // Register 0 gets 0x1000 and register 31 gets 0x101F. Both snapshots hold the same values, so
  // one check serves both commands.
  for (uint32_t i = 0; i < 32; i++) g_freeze_snap_gpr[i] = g_ra_load_snap_gpr[i] = 0x1000 + i;
}

// Shared by the two commands that print registers by name. The parsed reply gives the values and
// the raw text gives the order.
inline void check_named_regs(const json& j, const std::string& text) {
  static const char* const kNames[32] = {"zero", "at", "v0", "v1", "a0", "a1", "a2", "a3", "t0", "t1", "t2",
                                         "t3",   "t4", "t5", "t6", "t7", "s0", "s1", "s2", "s3", "s4", "s5",
                                         "s6",   "s7", "t8", "t9", "k0", "k1", "gp", "sp", "fp", "ra"};
  ASSERT_EQ(j["regs"].size(), 32u);
  const std::vector<std::string> order(std::begin(kNames), std::end(kNames));
  // The search starts at "regs", so that a member of the same name earlier in the reply is not
  // taken for a register.
  EXPECT_EQ(keys_in_order(text.substr(text.find("\"regs\"")), order), order);
  for (uint32_t i = 0; i < 32; i++) {
    char want[16];
    std::snprintf(want, sizeof want, "0x%08X", 0x1000 + i);
    EXPECT_EQ(j["regs"][kNames[i]], want) << kNames[i];
  }
}

// n call/return records in the core's word layout, record c with cycle
// 1000 + c, frame c and the function 0x80040000 + c at its return.
inline void callret_records(int n) {
  // Setting the window comes first and the sequence is put to 0 after it, then the records are
  // written straight into the ring. Positions 0, 2, 4 and 23 of a record come back as "cyc",
  // "frame", "tgt" and "last_func". The remaining words are cleared, so nothing of an older record
  // shines through.
  callret_set_window(0x80020000, 0x80030000);
  g_callret_seq = 0;
  for (int c = 0; c < n; c++) {
    // The ring position is the record's number modulo the ring's size, the place where the dump
    // looks for it. The sequence is raised after the record is complete.
    uint32_t* w = g_callret_ring[c % CALLRET_RING_RECORDS];
    std::memset(w, 0, sizeof(uint32_t) * CALLRET_RECORD_WORDS);
    w[0] = 1000 + (uint32_t)c;
    w[2] = (uint32_t)c;
    w[4] = 0x80020100;
    w[23] = 0x80040000 + (uint32_t)c;
    g_callret_seq++;
  }
}

inline const std::vector<Case>& insn_watch_cases() {
  // The requests here follow a common rule: a field that is left out keeps or only reports its
  // setting, and one that is given changes it. The first two rows show it for the gate, where "lo"
  // and "hi" can be set one at a time.
  static const std::vector<Case> cases = {
      {Machine::Fresh, R"({"cmd":"dirty_insn_gate","id":1,"lo":"80012000"})",
       R"({"gate_lo":"0x80012000","gate_hi":"0x00000000"})", nullptr, nullptr, watches_cleared},
      {Machine::Fresh, R"({"cmd":"dirty_insn_gate","id":2,"hi":"80013000"})",
       R"({"gate_lo":"0x80012000","gate_hi":"0x80013000"})", nullptr, nullptr, [] { g_insn_gate_lo = 0x80012000; }},
      {Machine::Fresh, R"({"cmd":"insn_freeze","id":3})", R"({"freeze_addr":"0x00015550","nth":1})", nullptr, nullptr,
       freeze_in_progress,
       [](const json&, const std::string&) {
         // Without an address the request keeps 0x00015550, puts nth back to 1, empties the
         // counter and lets the log run again.
         EXPECT_EQ(g_insn_freeze_count, 0u);
         EXPECT_FALSE(fntrace_insn_log_frozen());
       }},
      {Machine::Fresh, R"({"cmd":"insn_freeze","id":4,"addr":"80012340","nth":3})",
       R"({"freeze_addr":"0x00012340","nth":3})", nullptr, nullptr, freeze_in_progress},
      {Machine::Fresh, R"({"cmd":"insn_freeze_status","id":5})",
       R"({"freeze_addr":"0x00015550","nth":5,"count":3,"frozen":1,"insn_log_seq":0})", nullptr, nullptr,
       freeze_in_progress},
      {Machine::Fresh, R"({"cmd":"insn_freeze_target","id":6,"target":"80016000"})",
       R"({"freeze_on_target":"0x80016000"})", nullptr, nullptr,
       [] {
         // The log is frozen and a snapshot is valid, so the check can see the request undo both.
         // The order matters, because snapshots_filled() itself unfreezes the log.
         snapshots_filled();
         CPUState cpu{};
         fntrace_record(&cpu, 0x80000020);
       },
       [](const json&, const std::string&) {
         EXPECT_FALSE(fntrace_insn_log_frozen());
         EXPECT_EQ(g_freeze_snap_valid, 0u);
         // A request without a target reports the current one. It must still be the address set by
         // the row's request.
         EXPECT_EQ(reply_of(ask(R"({"cmd":"insn_freeze_target","id":7})"))["freeze_on_target"], "0x80016000")
             << "without a target the target stays";
       }},
      {Machine::Fresh, R"({"cmd":"insn_freeze_snapshot","id":8})",
       R"({"valid":1,"pc":"0x80012340","target":"0x00000000"})", nullptr, nullptr, snapshots_filled, check_named_regs},
      {Machine::Fresh, R"({"cmd":"ra_load_watch","id":9})", R"({"watch":"0x00000000","valid":1,"load_pc":"0x80015550"})",
       nullptr, nullptr, snapshots_filled, check_named_regs},
      {Machine::Fresh, R"({"cmd":"ra_load_watch","id":10,"value":"80031234"})", R"({"watch":"0x80031234","valid":0})",
       nullptr, nullptr, snapshots_filled},
      {Machine::Fresh, R"({"cmd":"s3_smear_watch","id":11,"lo":"100","hi":"80"})",
       R"({"armed":false,"lo":"0x00000100","hi":"0x00000080","excl":"0x00000000","valid":0})", nullptr, nullptr,
       snapshots_filled},
      {Machine::Fresh, R"({"cmd":"s3_smear_watch","id":12,"lo":"80010000","hi":"80020000","excl":"80015000"})",
       R"({"armed":true,"excl":"0x80015000","valid":0,"frame":0})", nullptr, nullptr, snapshots_filled,
       [](const json&, const std::string&) {
         // Setting the window has just cleared the flag. It is raised again by hand, so that the
         // query below can show that asking changes neither the window nor the flag.
         g_s3_smear_valid = 1;
         const json query = reply_of(ask(R"({"cmd":"s3_smear_watch","id":13,"hi":"0"})"));
         EXPECT_EQ(query["hi"], "0x80020000") << "without lo: a query";
         EXPECT_EQ(query["valid"], 1);
       }},
      {Machine::Fresh, R"({"cmd":"callret_watch","id":14})", R"({"armed":true,"total":100})", nullptr, nullptr,
       [] { callret_records(100); },
       [](const json& j, const std::string&) {
         // The default listing has 64 entries. Of a hundred records that is numbers 36 to 99, with
         // the cycles 1036 to 1099 and 0x80040063 as the last function.
         ASSERT_EQ(j["entries"].size(), 64u);
         EXPECT_EQ(j["entries"][0]["cyc"], 1036) << "the last 64, oldest first";
         EXPECT_EQ(j["entries"][63]["cyc"], 1099);
         EXPECT_EQ(j["entries"][63]["last_func"], "0x80040063");
         EXPECT_EQ(j["entries"][63]["tgt"], "0x80020100");
         EXPECT_EQ(j["entries"][0].size(), 23u);
       }},
      {Machine::Fresh, R"({"cmd":"callret_watch","id":15})", R"({"armed":false,"total":0,"entries":[]})", nullptr,
       nullptr, watches_cleared},
  };
  return cases;
}

// The call/return window's request rule, one step after another on one
// window: the reply's members (its error text) and the window after it.
struct CallretStep {
  // The steps build on each other, so their order is part of the test: a step starts with the
  // window its predecessor left.
  const char* request;
  const char* members;
  // Null when the step succeeds. A refused step still reports the window as it stands, so it lists
  // members as well.
  const char* error;
  uint32_t lo, hi;
  // The expected record count. In the table it is 0 after steps that set or clear the window and 5
  // after the two that leave it unchanged, so changing the window restarts the count.
  uint64_t seq;
};
inline const std::vector<CallretStep>& callret_steps() {
  // The steps cover the cases in turn. Equal bounds are stored but do not arm; "lo" alone is
  // refused and changes nothing; "disarm" counts as set when it is the number 1, while true is no
  // number and has no effect and 0 lets the new bounds through. A "lo" of 0 disarms like
  // "disarm":1 but adds a note.
  static const std::vector<CallretStep> steps = {
      {R"({"cmd":"callret_watch","id":1,"lo":"8000","hi":"8000"})",
       R"({"armed":false,"lo":"0x00008000","hi":"0x00008000","note":"empty window (hi <= lo) - NOT recording"})",
       nullptr, 0x8000, 0x8000, 0},
      {R"({"cmd":"callret_watch","id":2,"lo":"80020000","hi":"80030000"})",
       R"({"armed":true,"lo":"0x80020000","hi":"0x80030000"})", nullptr, 0x80020000, 0x80030000, 0},
      {R"({"cmd":"callret_watch","id":3,"lo":"80040000"})",
       R"({"armed":true,"lo":"0x80020000","hi":"0x80030000",
           "note":"pass BOTH lo and hi (hi > lo) to arm, or disarm=true to stop; window left unchanged"})",
       "lo without hi", 0x80020000, 0x80030000, 5},
      {R"({"cmd":"callret_watch","id":4,"disarm":true})", R"({"armed":true,"total":5})", nullptr, 0x80020000,
       0x80030000, 5},
      {R"({"cmd":"callret_watch","id":5,"disarm":0,"lo":"1000","hi":"2000"})", R"({"armed":true,"lo":"0x00001000"})",
       nullptr, 0x1000, 0x2000, 0},
      {R"({"cmd":"callret_watch","id":6,"lo":0})",
       R"j({"armed":false,"lo":"0x00000000","hi":"0x00000000","note":"disarmed (legacy lo=0 spelling; prefer disarm=true)"})j",
       nullptr, 0, 0, 0},
      {R"({"cmd":"callret_watch","id":7,"lo":"1000","hi":"2000"})", R"({"armed":true})", nullptr, 0x1000, 0x2000, 0},
      {R"({"cmd":"callret_watch","id":8,"disarm":1})", R"({"armed":false,"lo":"0x00000000","hi":"0x00000000"})", nullptr,
       0, 0, 0},
  };
  return steps;
}

// ---- GPU commands and the GTE ----------------------------------------------------------------

// Two Gouraud quads (GP0 0x38: colour, vertex, four times).
inline void draw_shaded_quads() {
  // A vertex word has y in its upper half and x in its lower, so 0x00100040 is x 64, y 16. The
  // first colour word carries the command 0x38 in its top byte, which is why the frame dump lists
  // eight words for a quad and the quad capture must print that colour as 0x102030.
  const uint32_t quads[2][8] = {
      {0x38102030, 0x00100010, 0x00405060, 0x00100040, 0x00708090, 0x00400010, 0x00A0B0C0, 0x00400040},
      {0x38FF0000, 0x00200005, 0x0000FF00, 0x00200030, 0x000000FF, 0x00500005, 0x00FFFFFF, 0x00500030},
  };
  for (const auto& q : quads)
    for (uint32_t w : q) gpu_write_gp0(w);
}

// The whole of VRAM as the drawing area (GP0 0xE3, 0xE4): nothing is culled.
inline void open_draw_area() {
  // The first word sets the upper left corner to 0,0. The second sets the lower right one, with x
  // in the low ten bits and y from bit 10, to 1023,511.
  gpu_write_gp0(0xE3000000u);
  gpu_write_gp0(0xE4000000u | (511u << 10) | 1023u);
}

// A 2 x 1 upload to (16, 8): the command, its place, its size, one data word.
inline void upload_two_pixels() {
  // The place word holds y 8 over x 16 and the size word height 1 over width 2. Two pixels of
  // sixteen bits fill exactly one data word, so the command is complete afterwards and the next
  // word starts a new one.
  for (uint32_t w : {0xA0000000u, 0x00080010u, 0x00010002u, 0x7FFF001Fu}) gpu_write_gp0(w);
}

// The set-ups reset the GPU and send a known number of commands: two quads and one upload. The
// rows then look at the same commands through the opcode counts, the ring's figures, the frame
// dump and the histories of uploads and reads.
inline const std::vector<Case>& gpucmd_cases() {
  static const std::vector<Case> cases = {
      {Machine::Fresh, R"({"cmd":"gpu_opcodes","id":1})", R"({"opcodes":{}})", nullptr, nullptr,
       [] { gpu_module_reset(); },
       [](const json& j, const std::string&) { EXPECT_TRUE(j["opcodes"].empty()); }},
      {Machine::Fresh, R"({"cmd":"gpu_opcodes","id":2})", R"({"opcodes":{"0x38":2,"0xA0":1}})", nullptr, nullptr,
       [] {
         // The data word of the upload must not be counted as a command of its own; two opcodes
         // with the counts 2 and 1 are what remains.
         gpu_module_reset();
         draw_shaded_quads();
         upload_two_pixels();
       },
       [](const json& j, const std::string&) { EXPECT_EQ(j["opcodes"].size(), 2u); }},
      {Machine::Fresh, R"({"cmd":"gpu_ring_stats","id":3})",
       R"({"total":3,"capacity":1048576,"max_words":12,"oldest_frame":0,"newest_frame":0})", nullptr, nullptr,
       [] {
         // Two quads and an upload make three entries, whatever number of words each has. No frame
         // has passed, so the oldest and the newest are both frame 0.
         gpu_module_reset();
         draw_shaded_quads();
         upload_two_pixels();
       }},
      // The frame's commands, oldest first, with their first words.
      {Machine::Fresh, R"({"cmd":"gpu_frame_dump","id":4,"frame":0})", R"({"frame":0,"count":3,"max_words":12})",
       nullptr, nullptr,
       [] {
         gpu_module_reset();
         draw_shaded_quads();
         upload_two_pixels();
       },
       [](const json& j, const std::string&) {
         // Entries come in the order of drawing. The first quad is compared word for word, the
         // other two by their first word or opcode, which is enough to fix the order.
         ASSERT_EQ(j["entries"].size(), 3u);
         const json& q = j["entries"][0];
         EXPECT_EQ(q["op"], "0x38");
         EXPECT_EQ(q["n"], 8);
         EXPECT_EQ(q["w"], json::parse(R"(["0x38102030","0x00100010","0x00405060","0x00100040","0x00708090",
                                            "0x00400010","0x00A0B0C0","0x00400040"])"));
         EXPECT_EQ(j["entries"][1]["w"][0], "0x38FF0000");
         EXPECT_EQ(j["entries"][2]["op"], "0xA0");
         EXPECT_FALSE(q.contains("csp")) << "only copies carry the call stack";
         // A count of 0 is raised to 1 and gives the first command of the frame, not the last.
         const json one = reply_of(ask(R"({"cmd":"gpu_frame_dump","id":5,"frame":0,"count":0})"));
         EXPECT_EQ(one["count"], 1) << "count 0 copies at most one entry";
         EXPECT_EQ(one["entries"][0]["op"], "0x38");
       }},
      {Machine::Fresh, R"({"cmd":"gpu_frame_dump","id":6,"frame":999999})", R"({"count":0,"entries":[]})", nullptr,
       nullptr, [] { draw_shaded_quads(); }},
      {Machine::Fresh, R"({"cmd":"gpu_frame_dump","id":7})", nullptr, "missing frame"},
      {Machine::Fresh, R"({"cmd":"gpu_frame_dump","id":8,"frame":-2})", nullptr, "missing frame"},
      {Machine::Fresh, R"({"cmd":"a0_history","id":9})", R"({"count":1})", nullptr, nullptr,
       [] {
         gpu_module_reset();
         upload_two_pixels();
       },
       [](const json& j, const std::string&) {
         // The place and the size are unpacked from the upload's second and third word. Ten words
         // of the guest's stack are listed with it.
         ASSERT_EQ(j["uploads"].size(), 1u);
         EXPECT_EQ(j["uploads"][0]["i"], 0);
         EXPECT_EQ(j["uploads"][0]["x"], 16);
         EXPECT_EQ(j["uploads"][0]["y"], 8);
         EXPECT_EQ(j["uploads"][0]["w"], 2);
         EXPECT_EQ(j["uploads"][0]["h"], 1);
         EXPECT_EQ(j["uploads"][0]["stk"].size(), 10u);
       }},
      {Machine::Fresh, R"({"cmd":"c0_history","id":10})", R"({"count":0,"reads":[]})", nullptr, nullptr,
       [] { gpu_module_reset(); }},
      // Armed, nothing drawn: an empty capture; armed, two quads drawn: both,
      // and the take disarms the capture.
      {Machine::Fresh, R"({"cmd":"capture_quads","id":11})", nullptr, nullptr, nullptr,
       [] {
         // A reset GPU's drawing area would leave the quads out, so it is opened to the whole of
         // VRAM before the check draws.
         gpu_module_reset();
         open_draw_area();
       },
       [](const json&, const std::string&) {
         // The row's own request armed the capture, and nothing was drawn. Taking the empty result
         // also disarms it, so it is armed a second time before the quads are drawn.
         EXPECT_EQ(reply_of(ask(R"({"cmd":"get_quads","id":12})"))["count"], 0);
         ask(R"({"cmd":"capture_quads","id":13})");
         draw_shaded_quads();
         const json got = reply_of(ask(R"({"cmd":"get_quads","id":14})"));
         ASSERT_EQ(got["count"], 2);
         // The corners come in drawing order as x and y pairs. The colours are printed without the
         // command byte that came with the first one.
         EXPECT_EQ(got["quads"][0]["v"], json::parse("[16,16,64,16,16,64,64,64]"));
         EXPECT_EQ(got["quads"][0]["c"], json::parse(R"(["0x102030","0x405060","0x708090","0xA0B0C0"])"));
         EXPECT_EQ(got["quads"][1]["c"][3], "0xFFFFFF");
         draw_shaded_quads();
         EXPECT_EQ(reply_of(ask(R"({"cmd":"get_quads","id":15})"))["count"], 2)
             << "the take disarmed the capture: quads drawn after it are not added";
       }},
      {Machine::Fresh, R"({"cmd":"gte_state","id":16})", nullptr, "no cpu", nullptr, [] { clear_cpu(); }},
      {Machine::Fresh, R"({"cmd":"gte_state","id":17})", R"({"gte_exec":0})", nullptr, nullptr,
       [] {
         // Registering first and filling afterwards works because the server reads the same
         // object. Control and data registers start with different digits, so a mix-up between the
         // two lists is visible.
         register_test_cpu();
         for (uint32_t i = 0; i < 32; i++) {
           test_cpu().gte_ctrl[i] = 0xC0000000u + i;
           test_cpu().gte_data[i] = 0xD0000000u + i;
         }
       },
       [](const json& j, const std::string&) {
         // Both lists have 32 entries, and the ends are compared to catch a shift. The registered
         // CPU is removed again.
         ASSERT_EQ(j["gte_ctrl"].size(), 32u);
         ASSERT_EQ(j["gte_data"].size(), 32u);
         EXPECT_EQ(j["gte_ctrl"][0], "0xC0000000");
         EXPECT_EQ(j["gte_ctrl"][31], "0xC000001F");
         EXPECT_EQ(j["gte_data"][31], "0xD000001F");
         clear_cpu();
       }},
      {Machine::Fresh, R"({"cmd":"gte_ring_dump","id":18,"count":9999,"newest":0,"frame":3})",
       R"({"total":0,"emitted":0,"entries":[]})"},
      {Machine::Fresh, R"({"cmd":"gte_intpl_dump","id":19,"offset":-3})",
       R"({"total":0,"emitted":0,"offset":0,"entries":[]})"},
      {Machine::Fresh, R"({"cmd":"gte_intpl_dump","id":20,"offset":7})", R"({"offset":7})"},
      {Machine::Fresh, R"({"cmd":"gte_frame_stats","id":21,"frames":0})", R"({"emitted":0,"frames":[]})"},
      {Machine::Fresh, R"({"cmd":"gte_latch_dump","id":22})", R"({"latch_total":0,"emitted":0,"entries":[]})"},
      // The demo's last whole frame: its GP0 commands in order, each with its
      // first words (the opcode in the first word's top byte).
      {Machine::Demo, R"({"cmd":"gpu_ring_stats","id":23})", R"({"capacity":1048576,"max_words":12})", nullptr,
       nullptr, nullptr,
       [](const json& stats, const std::string&) {
         ASSERT_GT(stats["total"].get<uint64_t>(), 0u);
         // The newest frame may still be incomplete, so the one before it is taken.
         const uint32_t frame = stats["newest_frame"].get<uint32_t>() - 1;
         char request[96];
         // The count is set to its largest useful value, since a frame of the demo can have more
         // commands than the default listing shows.
         std::snprintf(request, sizeof request, R"({"cmd":"gpu_frame_dump","id":24,"frame":%u,"count":65536})", frame);
         const json j = reply_of(ask(request));
         EXPECT_EQ(j["frame"], frame);
         ASSERT_GT(j["count"].get<int>(), 0);
         ASSERT_EQ(j["entries"].size(), j["count"].get<size_t>());
         uint32_t seq = 0;
         for (size_t i = 0; i < j["entries"].size(); i++) {
           const json& e = j["entries"][i];
           const uint32_t n = e["n"].get<uint32_t>();
           ASSERT_GE(n, 1u);
           // A command of more than twelve words is listed with its first twelve, while n still
           // gives its full length.
           ASSERT_EQ(e["w"].size(), std::min<uint32_t>(n, 12)) << i;
           EXPECT_EQ(word_of(e["w"][0]) >> 24, word_of(e["op"])) << i;
           // The first entry has nothing before it to compare with. From the second on the numbers
           // must rise strictly, which gives both the order and the absence of repeats.
           if (i) {
             EXPECT_GT(e["seq"].get<uint32_t>(), seq) << "oldest first";
           }
           seq = e["seq"].get<uint32_t>();
           // A call stack is attached to copies within VRAM, command 0x80, and to no other
           // command.
           EXPECT_EQ(e.contains("csp"), e["op"] == "0x80") << i;
         }
       }},
  };
  return cases;
}

// ---- Screenshots and the display ring -----------------------------------------------------

struct Picture {
  // Three bytes a pixel, rows from the top down, without padding: the pixel at x, y starts at (y x
  // w + x) x 3. A width of 0 stands for a file that could not be decoded.
  int w = 0, h = 0;
  std::vector<uint8_t> rgb;
};

// A PNG file decoded by stb_image (w 0 when it is not one).
inline Picture decode_png(const std::string& path) {
  Picture p;
  int n = 0;
  // The last argument asks for three channels whatever the file has, so the size computed below is
  // right for files with an alpha channel too.
  stbi_uc* px = stbi_load(path.c_str(), &p.w, &p.h, &n, 3);
  // A new Picture is returned instead of p, whose size fields may already have been written. The
  // pixels are otherwise copied out before the decoder's buffer is freed.
  if (!px) return Picture{};
  p.rgb.assign(px, px + (size_t)p.w * p.h * 3);
  stbi_image_free(px);
  return p;
}

// The 5-to-8-bit rule of a 16-bit VRAM pixel.
inline std::array<uint8_t, 3> rgb_of_vram(uint16_t p) {
  // Red is in the lowest five bits, then green, then blue. Shifting by three leaves the low bits
  // empty, so full white, 0x7FFF, becomes 248 in each channel and not 255.
  return {(uint8_t)((p & 0x1F) << 3), (uint8_t)(((p >> 5) & 0x1F) << 3), (uint8_t)(((p >> 10) & 0x1F) << 3)};
}

// The first pixel of pic that differs from want(x, y); empty when none does.
template <typename Want>
std::string first_difference(const Picture& pic, Want want) {
  // Stops at the first wrong pixel and reports both colours, because a failed picture usually has
  // thousands. An empty picture has no pixel that differs and would pass, so callers assert the
  // width before they compare.
  for (int y = 0; y < pic.h; y++)
    for (int x = 0; x < pic.w; x++) {
      const std::array<uint8_t, 3> w = want(x, y);
      const uint8_t* g = &pic.rgb[((size_t)y * pic.w + x) * 3];
      if (g[0] != w[0] || g[1] != w[1] || g[2] != w[2])
        return "at " + std::to_string(x) + "," + std::to_string(y) + ": got " + std::to_string(g[0]) + "," +
               std::to_string(g[1]) + "," + std::to_string(g[2]) + " want " + std::to_string(w[0]) + "," +
               std::to_string(w[1]) + "," + std::to_string(w[2]);
    }
  return "";
}

// The value depends on both coordinates, so a picture that is shifted, wrapped or taken from the
// wrong rows will not match. It is a formula and not stored data, which lets the checks work out
// the expected pixel at a place.
inline uint16_t vram_pattern(uint32_t x, uint32_t y) { return (uint16_t)((x * 0x9E37u) ^ (y * 0x7F4Au) ^ (x >> 3)); }

// VRAM filled with a pattern and a 320 x 240 display at (64, 16), 15-bit
// (mode 0x08000001) or 24-bit (0x08000011), enabled or not.
inline void display_pattern(uint32_t mode, bool enabled = true) {
  // The reset comes first because it would undo what follows. VRAM is filled directly, and the
  // display is then set up through GP1 as a game would do it.
  gpu_module_reset();
  uint16_t* vram = gpu_get_vram();
  for (uint32_t y = 0; y < GPU_VRAM_HEIGHT; y++)
    for (uint32_t x = 0; x < GPU_VRAM_WIDTH; x++) vram[y * GPU_VRAM_WIDTH + x] = vram_pattern(x, y);
  // The display start packs y 16 above x 64. The horizontal range runs from 0x260 to 0xC60, 2560
  // clock ticks, which at eight a pixel is 320 pixels; the vertical range from 0x10 to 0x100 gives
  // the 240 lines.
  for (uint32_t w : {mode, 0x05000000u | (16u << 10) | 64u, 0x06C60260u, 0x07040010u}) gpu_write_gp1(w);
  // The lowest bit of this command means off, so 0 shows the picture and 1 blanks it.
  gpu_write_gp1(enabled ? 0x03000000u : 0x03000001u);
  fresh_dump_folder();
}

// One recorded display frame, 6, in slot 6 (a 4 x 2 picture and a VRAM copy
// of the pattern) and frame 73 in slot 9, through a pixel store of the test's.
inline void display_ring_frames() {
  // Static, because the ring keeps pointers into it after this function has returned. It has room
  // for two frames of eight picture pixels and a whole copy of VRAM each.
  static std::vector<uint16_t> store((size_t)2 * (8 + GPU_VRAM_WIDTH * GPU_VRAM_HEIGHT));
  DebugFrameStores* f = debug_frame_stores();
  for (DebugDisplayCapture& d : f->disp) d.valid = 0;
  // A pointer that is not null is what marks the ring as started; display_ring_stopped() sets it
  // back to null.
  f->disp_px = reinterpret_cast<uint8_t*>(store.data());
  for (int k = 0; k < 2; k++) {
    // The ring has 64 slots and a frame's slot is its number modulo 64: frame 6 is in slot 6 and
    // frame 73 in slot 9. Asking for frame 70 also leads to slot 6, finds frame 6 there and must
    // be refused.
    DebugDisplayCapture& d = f->disp[k == 0 ? 6 : 9];
    d.pixels = store.data() + (size_t)k * (8 + GPU_VRAM_WIDTH * GPU_VRAM_HEIGHT);
    d.vram = d.pixels + 8;
    // The picture takes its eight pixels from row 1 of the pattern and the VRAM copy starts with
    // row 0, so the two cannot be mistaken for each other.
    for (uint32_t i = 0; i < 8; i++) d.pixels[i] = vram_pattern(i, 1);
    for (uint32_t i = 0; i < GPU_VRAM_WIDTH * GPU_VRAM_HEIGHT; i++) d.vram[i] = vram_pattern(i % 1024, i / 1024);
    d.frame = k == 0 ? 6 : 73;
    d.width = 4;
    d.height = 2;
    d.depth24 = 0;
    d.valid = 1;
  }
  fresh_dump_folder();
}

inline void display_ring_stopped() {
  // Besides giving rows a ring that was never started, this detaches the runtime from the test's
  // pixel store, and the rows that installed it call it when they are done.
  DebugFrameStores* f = debug_frame_stores();
  for (DebugDisplayCapture& d : f->disp) d.valid = 0;
  f->disp_px = nullptr;
}

inline void check_display_15(const json&, const std::string&) {
  // The expected pixel is computed from the pattern at the display's start, 64 to the right and 16
  // down, so this compares position as well as colour.
  const Picture pic = decode_png(DEBUG_DUMP_FOLDER "/shot.png");
  ASSERT_EQ(pic.w, 320);
  ASSERT_EQ(pic.h, 240);
  EXPECT_EQ(first_difference(pic, [](int x, int y) { return rgb_of_vram(vram_pattern(64 + x, 16 + y)); }), "");
}

// Most set-ups draw the same pattern and the checks decode the written file again, so a row covers
// the whole way from VRAM to the PNG. Rows with a name that leads out of the folder set up a valid
// display too, which leaves the name as the reason for the refusal.
inline const std::vector<Case>& capture_cases() {
  static const std::vector<Case> cases = {
      {Machine::Fresh, R"({"cmd":"screenshot_file","id":1,"path":"shot.png"})",
       R"({"path":"shot.png","width":320,"height":240})", nullptr, nullptr, [] { display_pattern(0x08000001u); },
       check_display_15},
      // 24-bit: three bytes a pixel from the display start's byte.
      {Machine::Fresh, R"({"cmd":"screenshot_file","id":2,"path":"shot24.png"})", R"({"width":320})", nullptr, nullptr,
       [] { display_pattern(0x08000011u); },
       [](const json& j, const std::string&) {
         // The height is taken from the reply here, while the width is fixed at 320.
         const Picture pic = decode_png(DEBUG_DUMP_FOLDER "/shot24.png");
         ASSERT_EQ(pic.w, 320);
         ASSERT_EQ(pic.h, j["height"].get<int>());
         // Reads VRAM as bytes: an even offset is the low half of a pixel and an odd one the high
         // half. Columns and rows wrap at the edges of VRAM.
         const auto byte = [](uint32_t row, uint32_t offset) {
           const uint16_t p = vram_pattern((offset / 2) & 1023, row & 511);
           return (uint8_t)(offset & 1 ? p >> 8 : p);
         };
         EXPECT_EQ(first_difference(pic,
                                    [&](int x, int y) {
                                      // The display start counts units of sixteen bits, hence 64 x
                                      // 2 bytes, and a pixel then takes three. Pixel 1 begins at
                                      // byte 131, the high half of column 65, and goes on with
                                      // both halves of column 66.
                                      const uint32_t o = 64 * 2 + (uint32_t)x * 3;
                                      return std::array<uint8_t, 3>{byte(16 + y, o), byte(16 + y, o + 1),
                                                                    byte(16 + y, o + 2)};
                                    }),
                   "");
       }},
      {Machine::Fresh, R"({"cmd":"screenshot_hires","id":3,"path":"hi24.png"})", nullptr, "24bpp scanout (unsupported)",
       nullptr, [] { display_pattern(0x08000011u); },
       [](const json&, const std::string&) { expect_no_file(DEBUG_DUMP_FOLDER "/hi24.png"); }},
      {Machine::Fresh, R"({"cmd":"screenshot_file","id":4,"path":"off.png"})", nullptr, "display disabled", nullptr,
       [] { display_pattern(0x08000001u, false); },
       [](const json&, const std::string&) { expect_no_file(DEBUG_DUMP_FOLDER "/off.png"); }},
      {Machine::Fresh, R"({"cmd":"screenshot_hires","id":5,"path":"off.png"})", nullptr, "display disabled", nullptr,
       [] { display_pattern(0x08000001u, false); }},
      // Native-wide off: exactly "screenshot_file", its default name included.
      {Machine::Fresh, R"({"cmd":"screenshot","id":6})", R"({"path":"psx_screenshot.png","width":320,"height":240})",
       nullptr, nullptr, [] { display_pattern(0x08000001u); },
       [](const json&, const std::string&) {
         // The request names no file, so this is the default name, and the picture has to be the
         // one "screenshot_file" would write.
         const Picture pic = decode_png(DEBUG_DUMP_FOLDER "/psx_screenshot.png");
         ASSERT_EQ(pic.w, 320);
         EXPECT_EQ(first_difference(pic, [](int x, int y) { return rgb_of_vram(vram_pattern(64 + x, 16 + y)); }), "");
       }},
      // The software renderer at scale 1: the 1x picture as the renderer
      // scans it out (its 8-bit channels repeat the top bits of the 5-bit ones).
      {Machine::Fresh, R"({"cmd":"screenshot_hires","id":7,"path":"shot.png"})",
       R"({"path":"shot.png","width":320,"height":240,"scale":1})", nullptr, nullptr,
       [] { display_pattern(0x08000001u); },
       [](const json&, const std::string&) {
         const Picture pic = decode_png(DEBUG_DUMP_FOLDER "/shot.png");
         ASSERT_EQ(pic.w, 320);
         ASSERT_EQ(pic.h, 240);
         EXPECT_EQ(first_difference(pic,
                                    [](int x, int y) {
                                      std::array<uint8_t, 3> c = rgb_of_vram(vram_pattern(64 + x, 16 + y));
                                      // Copies the top three bits of the channel into the empty
                                      // low ones: 248 becomes 255 and 0 stays 0.
                                      for (uint8_t& v : c) v = (uint8_t)(v | v >> 5);
                                      return c;
                                    }),
                   "");
       }},
      {Machine::Fresh, R"({"cmd":"screenshot_file","id":8,"path":"/tmp/vor_shot_abs.png"})", nullptr,
       "cannot open file", nullptr, [] { display_pattern(0x08000001u); },
       [](const json&, const std::string&) { expect_no_file("/tmp/vor_shot_abs.png"); }},
      {Machine::Fresh, R"({"cmd":"screenshot_file","id":9,"path":"../shot_up.png"})", nullptr, "cannot open file",
       nullptr, [] { display_pattern(0x08000001u); },
       [](const json&, const std::string&) { expect_no_file("shot_up.png"); }},
      {Machine::Fresh, R"({"cmd":"screenshot_hires","id":10,"path":"out/hires.png"})", nullptr, "cannot open file",
       nullptr,
       [] {
         // The pattern's set-up empties the dump folder, so the link has to be made after it.
         display_pattern(0x08000001u);
         census_link_out();
       },
       [](const json&, const std::string&) { expect_no_file("outside/hires.png"); }},
      {Machine::Fresh, R"({"cmd":"dump_buffer","id":11,"y":256,"path":"buf.png"})", R"({"path":"buf.png","y":256})",
       nullptr, nullptr, [] { display_pattern(0x08000001u); },
       [](const json&, const std::string&) {
         // A buffer dump has a fixed size of 512 x 240 and starts at column 0 of the row that was
         // asked for, independent of the display's settings.
         const Picture pic = decode_png(DEBUG_DUMP_FOLDER "/buf.png");
         ASSERT_EQ(pic.w, 512);
         ASSERT_EQ(pic.h, 240);
         EXPECT_EQ(first_difference(pic, [](int x, int y) { return rgb_of_vram(vram_pattern(x, 256 + y)); }), "");
       }},
      {Machine::Fresh, R"({"cmd":"dump_buffer","id":12,"path":"../buf.png"})", nullptr, "cannot open file", nullptr,
       [] { display_pattern(0x08000001u); }, [](const json&, const std::string&) { expect_no_file("buf.png"); }},
      {Machine::Fresh, R"({"cmd":"display_ring_get","id":13,"frame":6,"path":"ring.png"})", nullptr,
       "display ring not started", nullptr, display_ring_stopped},
      {Machine::Fresh, R"({"cmd":"display_ring_get","id":14,"frame":6,"path":"ring.png"})",
       R"({"frame":6,"path":"ring.png","width":4,"height":2})", nullptr, nullptr, display_ring_frames,
       [](const json&, const std::string&) {
         // The picture is 4 wide, so pixel x, y is number 4y + x of the eight that were stored.
         const Picture pic = decode_png(DEBUG_DUMP_FOLDER "/ring.png");
         ASSERT_EQ(pic.w, 4);
         EXPECT_EQ(first_difference(pic, [](int x, int y) { return rgb_of_vram(vram_pattern((uint32_t)(y * 4 + x), 1)); }),
                   "");
         EXPECT_EQ(reply_of(ask(R"({"cmd":"display_ring_get","id":15,"frame":70,"path":"r.png"})"))["error"],
                   "frame not in display ring")
             << "slot 6 holds frame 6";
         // Slot 5 holds no valid frame, a different cause from that of frame 70 but the same
         // answer.
         EXPECT_EQ(reply_of(ask(R"({"cmd":"display_ring_get","id":16,"frame":5,"path":"r.png"})"))["error"],
                   "frame not in display ring");
         EXPECT_EQ(reply_of(ask(R"({"cmd":"display_ring_get","id":17,"frame":6,"path":"../r.png"})"))["error"],
                   "cannot open file");
         expect_no_file("r.png");
         display_ring_stopped();
       }},
      {Machine::Fresh, R"({"cmd":"display_ring_get","id":18,"path":"ring.png"})", nullptr, "missing frame"},
      {Machine::Fresh, R"({"cmd":"display_ring_get","id":19,"frame":6})", nullptr, "missing path"},
      {Machine::Fresh, R"({"cmd":"display_ring_aux","id":20,"frame":73,"path":"vram.bin"})",
       R"({"frame":73,"path":"vram.bin","vram_words":524288})", nullptr, nullptr, display_ring_frames,
       [](const json&, const std::string&) {
         // 524288 pixels of two bytes. The file is raw, without a header, with the low byte of
         // each pixel first.
         const std::string bytes = file_bytes(DEBUG_DUMP_FOLDER "/vram.bin");
         ASSERT_EQ(bytes.size(), 1048576u);
         // Six places are enough to show the layout: the start, both sides of the first row's end,
         // one in the middle and the very last.
         for (uint32_t i : {0u, 1u, 1023u, 1024u, 300000u, 524287u}) {
           const uint16_t want = vram_pattern(i % 1024, i / 1024);
           EXPECT_EQ((uint8_t)bytes[i * 2], (uint8_t)want) << i;
           EXPECT_EQ((uint8_t)bytes[i * 2 + 1], (uint8_t)(want >> 8)) << i;
         }
         display_ring_stopped();
       }},
      {Machine::Fresh, R"({"cmd":"display_ring_aux","id":21,"frame":73,"path":"/tmp/vor_vram_abs.bin"})", nullptr,
       "cannot open file", nullptr, display_ring_frames,
       [](const json&, const std::string&) {
         expect_no_file("/tmp/vor_vram_abs.bin");
         display_ring_stopped();
       }},
      {Machine::Fresh, R"({"cmd":"display_ring_stats","id":22})",
       R"({"capacity":64,"valid":2,"oldest_frame":6,"newest_frame":73})", nullptr, nullptr, display_ring_frames,
       [](const json&, const std::string&) { display_ring_stopped(); }},
      {Machine::Fresh, R"({"cmd":"display_ring_stats","id":23})",
       R"({"capacity":64,"valid":0,"oldest_frame":0,"newest_frame":0})", nullptr, nullptr, display_ring_stopped},
      // The presenter gets the confined path; an empty one is refused by it.
      {Machine::Fresh, R"({"cmd":"present_shot","id":24,"path":"pres.png"})",
       R"({"path":"pres.png","staged":true,"seq":2})", nullptr, "present_shot_request(debug-dumps/pres.png)"},
      {Machine::Fresh, R"({"cmd":"present_shot","id":25,"path":""})", nullptr,
       "present_shot unavailable (headless, or the Vulkan backend which has no present readback)",
       "present_shot_request()"},
      {Machine::Fresh, R"({"cmd":"present_shot","id":26,"path":"../pres.png"})", nullptr, "cannot open file", ""},
      {Machine::Bare, R"({"cmd":"present_shot","id":27})", nullptr,
       "present_shot unavailable (headless, or the Vulkan backend which has no present readback)"},
      {Machine::Fresh, R"({"cmd":"present_shot_seq","id":28})", R"({"seq":2,"wrote":1})"},
      {Machine::Bare, R"({"cmd":"present_shot_seq","id":29})", R"({"seq":0,"wrote":0})"},
      {Machine::Fresh, R"({"cmd":"wide_full","id":30})", nullptr, "no wide surface (SW backend? native-wide engaged?)",
       nullptr, [] { display_pattern(0x08000001u); }},
      // The software renderer composes wide pictures; native-wide is off.
      {Machine::Fresh, R"({"cmd":"wide_shot","id":31})", nullptr,
       "native-wide not engaged (extra=0; need a wide game frame)", nullptr, [] { display_pattern(0x08000001u); }},
      // The demo drawn through OpenGL: the picture holds the frame buffer's
      // pixels as "gl_fbo_peek" reads them (the sync ran first).
      {Machine::Gl, R"({"cmd":"screenshot_file","id":32,"path":"gl.png"})", nullptr, nullptr, nullptr,
       [] { fresh_dump_folder(); },
       [](const json& j, const std::string&) {
         GpuDisplayInfo info;
         gpu_get_display_info(&info);
         // The comparison below converts pixels of fifteen bits, so the demo must not be showing a
         // 24-bit picture at this moment.
         ASSERT_FALSE(info.depth24);
         const Picture pic = decode_png(DEBUG_DUMP_FOLDER "/gl.png");
         ASSERT_EQ(pic.w, j["width"].get<int>());
         ASSERT_GT(pic.w, 0);
         char request[160];
         // The peek starts a hundred lines below the display's top and covers 64 x 8 pixels, which
         // in the picture are the rows 100 to 107 from its left edge.
         std::snprintf(request, sizeof request, R"({"cmd":"gl_fbo_peek","id":33,"x":%u,"y":%u,"w":64,"h":8})",
                       info.display_x, info.display_y + 100);
         const json peek = reply_of(ask(request));
         const std::string hex = peek["hex"].get<std::string>();
         // Four digits a pixel. The length is asserted because the loop below cuts the text at
         // computed positions.
         ASSERT_EQ(hex.size(), 64u * 8 * 4);
         bool drawn = false;
         for (int y = 0; y < 8; y++)
           for (int x = 0; x < 64; x++) {
             const size_t at = ((size_t)y * 64 + x) * 4;
             const uint16_t p = (uint16_t)std::stoul(hex.substr(at, 4), nullptr, 16);
             // Remembers whether a pixel other than black was met. Two empty pictures would agree
             // too, and the last expectation rules that out.
             drawn |= p != 0;
             const std::array<uint8_t, 3> want = rgb_of_vram(p);
             // The picture is indexed with its own width and the peek with 64; the offset of 100
             // rows applies to the picture alone, since the peek already starts there.
             const uint8_t* got = &pic.rgb[((size_t)(100 + y) * pic.w + x) * 3];
             ASSERT_TRUE(got[0] == want[0] && got[1] == want[1] && got[2] == want[2]) << x << "," << y;
           }
         EXPECT_TRUE(drawn) << "the demo drew into the peeked rows";
       }},
  };
  return cases;
}

}  // namespace diag_cmd_cases
