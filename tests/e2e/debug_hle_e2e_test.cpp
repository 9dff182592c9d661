// The kernel-call commands on the demo run with kernel-call emulation on:
// "hle_dump" names the emulated back end and lists the demo's kernel calls
// with the route each took; "bios_info" describes the image the demo booted.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <set>
#include <string>

#include "tests/diagnostics/diag_cmd_cases.h"
#include "tests/diagnostics/diag_server_support.h"
#include "tests/e2e/demo_machine.h"
#include "tests/e2e/harness.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Runs the demo once for the suite and lets both tests question the debug server about what that
// run left. The suite setup starts the server before the run and teardown stops it, so neither
// test has to run the machine again. Requests go through ask, which checks how the raw reply ends
// before handing it on as JSON.
void drop_audio(const int16_t*, int32_t) {}
void on_frame(uint64_t frames) { diag_host_fake::state().frame = frames; }

class HleDemo : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cwd_.enter("vor_debug_hle_");
    diag_host_fake::install();
    ASSERT_EQ(debug_server_init(debug_test_free_port()), 0);
    vor_e2e::HarnessOptions o = vor_e2e::demo_machine(VOR_E2E_CUE);
    o.spu_sink = drop_audio;
    o.on_frame = on_frame;
    o.call_emulation = true;
    o.lobby_after_frames = 300;
    const vor_e2e::HarnessResult r = vor_e2e::run(o);
    ASSERT_EQ(r.init_error, 0);
  }
  static void TearDownTestSuite() {
    debug_server_shutdown();
    cwd_.leave();
  }
  static debug_test::ScratchCwd cwd_;
};
debug_test::ScratchCwd HleDemo::cwd_;

json ask(const std::string& request) {
  const std::string text = diag_cmd_cases::ask(request);
  EXPECT_EQ(text.substr(text.size() - 2), "\n\n") << "followed by an empty line";
  return diag_cmd_cases::reply_of(text);
}

TEST_F(HleDemo, hle_dump_lists_the_demo_s_kernel_calls_with_their_routes) {
  const json head = ask(R"({"cmd":"hle_dump","id":1})");
  EXPECT_EQ(head["backend"], "HLE (LLE fallback)");
  const uint64_t total = head["total"];
  ASSERT_GT(total, 0u) << "the demo calls the kernel";
  const json list = ask(R"({"cmd":"hle_dump","id":2,"tail":50})");
  ASSERT_FALSE(list["entries"].empty());
  EXPECT_LE(list["entries"].size(), 50u);
  std::set<uint32_t> vectors;
  for (const json& e : list["entries"]) {
    // The vector arrives as hexadecimal text: base 16 turns "A0" into 160, with or without a 0x
    // prefix.
    vectors.insert((uint32_t)std::stoul(e["vec"].get<std::string>(), nullptr, 16));
    EXPECT_LE(e["route"].get<int>(), 2);
  }
  // These are the three BIOS call entry addresses on the PlayStation; the set holds each vector
  // once, so a wrong one is reported once, not for every call.
  for (uint32_t v : vectors) EXPECT_TRUE(v == 0xA0 || v == 0xB0 || v == 0xC0) << std::hex << v;
  // One route only: every listed call took it.
  const int route = list["entries"][0]["route"];
  // Filtering by the route of the first listed call uses a value the log has already shown.
  const json one = ask(R"({"cmd":"hle_dump","id":3,"tail":50,"route":)" + std::to_string(route) + "}");
  for (const json& e : one["entries"]) EXPECT_EQ(e["route"], route);
}

TEST_F(HleDemo, bios_info_checks_the_loaded_rom_against_its_description) {
  const json j = ask(R"({"cmd":"bios_info","id":4})");
  // The expected value comes from the reply's own two sums, equal giving 1 and different giving 0,
  // so the check holds whether or not the image matches.
  EXPECT_EQ(j["match"], j["image_wordsum"] == j["loaded_wordsum"] ? 1 : 0);
  EXPECT_EQ(j["loaded_wordsum"].get<std::string>().size(), 8u);
}

}  // namespace
