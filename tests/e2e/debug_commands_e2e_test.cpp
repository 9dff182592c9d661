// The debug commands on the demo machine after it ran 300 frames headless
// (the case tables' demo rows), with the parity trace armed on the demo's
// frame word, the device trace armed and the RAM read watch recording frame
// 200; a store into code the demo ran, made by the command; and all of main
// RAM read through TCP.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "demo.h"
#include "psx-runtime/core/memory_internal.h"
#include "psx-runtime/devices/sio.h"
#include "tests/diagnostics/diag_cmd_cases.h"
#include "tests/diagnostics/diag_server_support.h"
#include "tests/e2e/demo_machine.h"
#include "tests/e2e/harness.h"

namespace {

namespace fs = std::filesystem;
using diag_cmd_cases::Case;
using diag_cmd_cases::Machine;
using nlohmann::json;

constexpr uint64_t kFrames = 300;
constexpr int64_t kRecordedFrame = 200;

void drop_audio(const int16_t*, int32_t) {}

// Armed once the machine is up (its bring-up installs the bus's slots).
void on_frame(uint64_t frames) {
  diag_host_fake::state().frame = frames;
  if (frames != 1) return;
  const uint32_t frame_word = DEMO_STATUS_ADDR + 4u * DS_FRAME;
  parity_trace_config(0, 0, 136, 0, &frame_word, 1);
  parity_trace_reset();
  parity_trace_arm(1);
  device_trace_reset();
  device_trace_arm(1);
  debug_read_watch_set(0, 0x200000);
}

int g_port = 0;

class DemoMachine : public ::testing::Environment {
 public:
  void SetUp() override {
    cwd_.enter("vor_debug_cmds_");
    fs::create_directories(cwd_.path() / "cards");
    diag_host_fake::install();
    g_port = debug_test_free_port();
    ASSERT_EQ(debug_server_init(g_port), 0);
    const json armed = diag_cmd_cases::reply_of(
        diag_cmd_cases::ask(R"({"cmd":"record_frame","id":1,"frame":)" + std::to_string(kRecordedFrame) + "}"));
    ASSERT_EQ(armed["armed_frame"], kRecordedFrame);
    sio_init();
    ASSERT_EQ(memcard_init_slots((cwd_.path() / "cards").c_str(), nullptr, nullptr), 0);
    vor_e2e::HarnessOptions o = vor_e2e::demo_machine(VOR_E2E_CUE);
    o.spu_sink = drop_audio;
    o.on_frame = on_frame;
    o.lobby_after_frames = kFrames;
    const vor_e2e::HarnessResult r = vor_e2e::run(o);
    ASSERT_EQ(r.init_error, 0);
    ASSERT_GE(r.frames, kFrames);
    parity_trace_arm(0);
    device_trace_arm(0);
    debug_read_watch_set(0, 0);
    diag_cmd_cases::demo_frames() = diag_host_fake::state().frame;
    debug_server_set_cpu(&vor_e2e::context());
  }
  void TearDown() override {
    debug_server_shutdown();
    cwd_.leave();
  }

 private:
  debug_test::ScratchCwd cwd_;
};
const auto* const kMachine = ::testing::AddGlobalTestEnvironment(new DemoMachine);

DIAG_CMD_SUITE(Demo, ProfileCommands, profile_cases, Machine::Demo, answer_the_demo_machine);
DIAG_CMD_SUITE(Demo, CpuCommands, cpu_cases, Machine::Demo, answer_the_demo_machine);
DIAG_CMD_SUITE(Demo, GpuCommands, gpu_cases, Machine::Demo, answer_the_demo_machine);
DIAG_CMD_SUITE(Demo, SioCommands, sio_cases, Machine::Demo, answer_the_demo_machine);
DIAG_CMD_SUITE(Demo, CdromCommands, cdrom_cases, Machine::Demo, answer_the_demo_machine);
DIAG_CMD_SUITE(Demo, ProbeCommands, probe_cases, Machine::Demo, answer_the_demo_machine);
DIAG_CMD_SUITE(Demo, DiscCommands, disc_cases, Machine::Demo, answer_the_demo_machine);
DIAG_CMD_SUITE(Demo, GpuCommandCommands, gpucmd_cases, Machine::Demo, answer_the_demo_machine);

// Words of the demo's translated code above the kernel area.
std::vector<uint32_t> translated_words() {
  std::vector<uint32_t> words;
  for (uint32_t offset = 0x10000; offset < PSX_RAM_SIZE && words.size() < 2; offset += 4)
    if (dirty_ram_is_code_word(offset)) words.push_back(offset);
  return words;
}

// The command's store is a guest store: like one, it voids the dispatcher's
// verdicts that the translated code in RAM is still the code it ran.
TEST(WriteRam, a_store_into_code_the_demo_ran_invalidates_it_as_a_guest_store_does) {
  const std::vector<uint32_t> words = translated_words();
  ASSERT_EQ(words.size(), 2u) << "the demo's code is translated";
  const uint32_t by_command = 0x80000000u | words[0], by_guest = 0x80000000u | words[1];
  const uint8_t kept = g_psx_ram[words[0]];
  const uint32_t before = dirty_ram_code_verdict_epoch();
  char request[128];
  std::snprintf(request, sizeof request, R"({"cmd":"write_ram","id":5,"addr":"0x%08X","val":"0x%02X"})", by_command,
                kept);
  EXPECT_EQ(diag_cmd_cases::ask(request), "{\"id\":5,\"ok\":true}\n");
  const uint32_t after_command = dirty_ram_code_verdict_epoch();
  EXPECT_NE(after_command, before) << "the cached verdicts are void";
  EXPECT_EQ(g_psx_ram[words[0]], kept);
  psx_write_byte(by_guest, g_psx_ram[words[1]]);
  EXPECT_EQ(dirty_ram_code_verdict_epoch() - after_command, after_command - before) << "as a guest store does";
}

// All of main RAM in one reply of 4 MiB of hex through the server's socket.
TEST(ReadRam, the_whole_2_mib_window_arrives_through_tcp) {
  std::string reply;
  {
    debug_test::PollLoop emulation;
    reply = debug_test::talk(g_port, R"({"cmd":"read_ram","id":77,"addr":"0x80000000","len":2097152})"
                                     "\n");
  }
  const json j = json::parse(reply, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << reply.substr(0, 200);
  EXPECT_EQ(j["id"], 77);
  EXPECT_EQ(j["len"], 2097152);
  const std::string hex = j["hex"];
  ASSERT_EQ(hex.size(), 4194304u);
  static const char kDigits[] = "0123456789abcdef";
  size_t differ = 0;
  for (size_t i = 0; i < 2097152; i++)
    differ += hex[2 * i] != kDigits[g_psx_ram[i] >> 4] || hex[2 * i + 1] != kDigits[g_psx_ram[i] & 15];
  EXPECT_EQ(differ, 0u);
}

}  // namespace
