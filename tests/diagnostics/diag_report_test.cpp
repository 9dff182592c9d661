// Run report, exit and crash handlers and the unrecoverable stop: a table of
// ways a run ends, each in a child process in a temporary folder, checked by
// the report and the dump it leaves; a crash during the report's own write;
// and the report's members written in-process.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "diag_server_support.h"
#include "diag_test_support.h"
#include "psx-runtime/core/guest_time.h"
#include "psx-runtime/core/interp.h"
#include "psx-runtime/core/memory_internal.h"
#include "psx-runtime/core/scheduler.h"
#include "psx-runtime/diagnostics/diag_internal.h"
#include "psx-runtime/diagnostics/diagnostics.h"

using nlohmann::json;

namespace {

// Static storage, because setup_child registers its address and the report reads the registers
// while the process is ending.
CPUState s_cpu;
// Two MiB of guest RAM for the in-process tests that point g_psx_ram at it.
std::vector<uint8_t> s_ram(0x200000);

// Enough of a bus for the children that run no guest code; run_scripted_freeze replaces it with
// the real one.
uint32_t zero_read_word(uint32_t) { return 0; }

// Runs first in each child, so the handlers belong to the child and not to the test process. The
// register values are markers that the checks look for: r[31] comes back as the return address,
// and 0x401 in cop0[12] has bits 0 and 10 set, which the report shows as iec and im2.
void setup_child() {
  psx_crash_trace_install_handlers();
  std::memset(&s_cpu, 0, sizeof s_cpu);
  s_cpu.pc = 0x80010000u;
  s_cpu.r[31] = 0x80012345u;
  s_cpu.r[29] = 0x801FFF00u;
  s_cpu.cop0[12] = 0x00000401u;
  s_cpu.read_word = zero_read_word;
  debug_server_set_cpu(&s_cpu);
}

// Expects exactly one finished dump; the suffix test leaves out files with the same prefix but
// another ending. With no dump it records the failure and returns a null value instead of indexing
// an empty list.
json freeze_dump_in_cwd() {
  const auto names = files_with_prefix("psx_freeze_dump_psx-runtime_");
  std::vector<std::string> finals;
  for (const auto& n : names)
    if (n.size() > 5 && n.substr(n.size() - 5) == ".json") finals.push_back(n);
  EXPECT_EQ(finals.size(), 1u) << "freeze dumps in the folder";
  return finals.empty() ? json() : read_json(finals[0]);
}

// Volatile, so the compiler cannot see a constant bad address and drop or change the store. The
// value is not zero, so the reported 0x10 differs from the 0x0 of a signal sent without a fault.
volatile uintptr_t s_bad_address = 0x10;

// A store rather than a load, which the report must show as a write access.
void crash_now() { *reinterpret_cast<volatile int*>(s_bad_address) = 1; }

// ---- The ways a run ends --------------------------------------------------

void run_guest_break() {
  setup_child();
  psx_break(&s_cpu, 0x12, 0x80010000u);
}

void run_host_sigsegv() {
  setup_child();
  crash_now();
}

// SIGSEGV sent by a process, not raised by a fault: no fault address.
void run_sent_sigsegv() {
  // The handler has to end the process. The endless pause keeps the function from returning, which
  // the death test would count as a failure.
  setup_child();
  kill(getpid(), SIGSEGV);
  for (;;) pause();
}

void run_null_stop() {
  setup_child();
  // Without a reason the stop reports the text "(fatal)", both on stderr and in the report.
  psx_fatal_halt(nullptr);
}

void run_abort() {
  setup_child();
  abort();
}

void run_sigterm() {
  setup_child();
  // Set before the signal, as check_atexit_close expects this origin to survive: SIGTERM, SIGINT
  // and SIGHUP must all end with code 0 through the atexit report, and must not put an origin of
  // their own in its place.
  psx_crash_trace_set_exit_origin("sdl_window_close");
  raise(SIGTERM);
  for (;;) pause();
}

void run_sigint() {
  setup_child();
  psx_crash_trace_set_exit_origin("sdl_window_close");
  raise(SIGINT);
  for (;;) pause();
}

void run_sighup() {
  setup_child();
  psx_crash_trace_set_exit_origin("sdl_window_close");
  raise(SIGHUP);
  for (;;) pause();
}

void run_window_close() {
  setup_child();
  // The plain exit that the three signal cases are compared with; they share its check.
  psx_crash_trace_set_exit_origin("sdl_window_close");
  exit(0);
}

void run_fail_fast_dispatch() {
  setup_child();
  psx_diagnostics_connect_core();
  psx_traps_reset_config();
  // The second address is the first without its segment bits: 0x80123450 & 0x1FFFFFFF =
  // 0x00123450. Both must appear in the report's tail, with the return address from setup_child.
  psx_unknown_dispatch(&s_cpu, 0x80123450u, 0x00123450u);
}

// A guest loop that never reaches vertical blank: with interrupts off the
// guest polls a flag its vertical-blank handler would set, stepping through
// the interpreter on the real bus and guest time; no frame is presented.
constexpr uint32_t kLoopPc = 0x80100000u;
// Lies 0x100 bytes above the loop, clear of its three instructions. Nothing in this scenario sets
// it, so the guest keeps waiting.
constexpr uint32_t kVblankFlag = 0x80100100u;

// The exit code tells the outcomes apart: 0 once a finished dump appears, 3 if the loop runs out,
// 4 if memory cannot be set up. Only 0 passes in kEndCases.
void run_scripted_freeze() {
  setup_child();
  // A blank image of the full ROM size is enough for memory_init, because the guest code runs from
  // RAM.
  std::vector<uint8_t> rom(PSX_BIOS_ROM_SIZE, 0);
  FILE* f = std::fopen("bios.bin", "wb");
  std::fwrite(rom.data(), 1, rom.size(), f);
  std::fclose(f);
  psx_cycles_reset_for_boot();
  interrupts_init();
  memory_reset();
  if (memory_init("bios.bin") != MEMORY_INIT_OK) exit(4);
  // From here the guest uses the real bus instead of zero_read_word; the RAM write of the loop's
  // code below goes through the same bus.
  s_cpu.read_word = psx_read_word;
  s_cpu.write_word = psx_write_word;
  s_cpu.read_half = psx_read_half;
  s_cpu.write_half = psx_write_half;
  s_cpu.read_byte = psx_read_byte;
  s_cpu.write_byte = psx_write_byte;
  s_cpu.ld_pending_reg = PSX_REG_NONE;
  s_cpu.ld_last_retired = PSX_REG_NONE;
  // Overrides the 0x401 from setup_child, so that no interrupt can break the wait.
  s_cpu.cop0[12] = 0;  // interrupts off
  // Register 9 is t1, the base of the lw; check_scripted_freeze finds the same address in the
  // dump.
  s_cpu.r[9] = kVblankFlag;
  psx_irq_set_cause_ptr(&s_cpu.cop0[13]);
  // wait: lw t0, 0(t1); beq t0, zero, wait; nop
  const uint32_t code[] = {(0x23u << 26) | (9u << 21) | (8u << 16), (0x04u << 26) | (8u << 21) | 0xFFFEu, 0};
  // The words are 0x8D280000 (lw), 0x1100FFFE (beq) and 0 (nop). The branch offset 0xFFFE is -2
  // words from the delay slot: 0x80100008 - 8 = 0x80100000, back at the lw. The nop fills the
  // delay slot.
  for (uint32_t k = 0; k < 3; k++) psx_write_word(kLoopPc + 4 * k, code[k]);
  // Started once the guest is ready to run. The name passed here returns as the dump's "backend"
  // and in its file name.
  freeze_heartbeat_start("psx-runtime");
  uint32_t pc = kLoopPc;
  // The bound is practically endless; the loop is meant to end through the exit below, once the
  // watchdog has written its dump from outside this loop.
  for (uint64_t i = 0; i < (1ull << 40); i++) {
    uint32_t next = 0;
    // The fetch takes a physical address, hence the mask: 0x80100000 becomes 0x00100000. When a
    // branch is taken the new address is in s_cpu.pc, otherwise in next.
    const int taken = exec_one_fetched(&s_cpu, pc, fetch_word(pc & 0x1FFFFFFFu), &next);
    pc = taken ? s_cpu.pc : next;
    // Listing the folder costs far more than a guest step, so it is done once in 65,536 steps.
    if ((i & 0xFFFF) != 0) continue;
    for (const auto& n : files_with_prefix("psx_freeze_dump_"))
      if (n.size() > 5 && n.substr(n.size() - 5) == ".json") {
        usleep(300000);  // a few more ticks rewrite the heartbeat file
        exit(0);
      }
  }
  exit(3);
}

void check_guest_break(const json& r) {
  EXPECT_EQ(r["reason"], "BREAK @ PC=0x80010000, code=0x00012");
  EXPECT_EQ(r["cpu"]["pc"], "0x80010000");
  EXPECT_EQ(r["cpu"]["gpr"][31], "0x80012345");
  // Bits 0 and 10 of the 0x401 that setup_child put in cop0[12].
  EXPECT_EQ(r["cpu"]["iec"], 1);
  EXPECT_EQ(r["cpu"]["im2"], 1);
  // A guest BREAK is a deliberate stop, not a host fault, so there is no fault member, yet the
  // host stack is still reported.
  EXPECT_FALSE(r.contains("seh"));
  EXPECT_TRUE(r["native_stack"].is_object());
  EXPECT_EQ(read_text("psx_crash.txt"), "BREAK @ PC=0x80010000, code=0x00012\n");
  const json d = freeze_dump_in_cwd();
  EXPECT_EQ(d["wedge_kind"], 4);
  EXPECT_EQ(d["wedge_kind_name"], "fatal");
  EXPECT_EQ(d["cpu"]["pc"], "0x80010000");
  // Empty for a stop the program makes itself; compare check_scripted_freeze, where the dump holds
  // the stuck thread's stack.
  EXPECT_EQ(d["main_stack"], json::array());
}

void check_host_sigsegv(const json& r) {
  EXPECT_EQ(r["reason"], "seh");
  ASSERT_TRUE(r["seh"].is_object());
  // The code is the signal number: SIGSEGV is 11, or 0x0B. The address and access match the store
  // in crash_now.
  EXPECT_EQ(r["seh"]["code"], "0x0000000B");
  EXPECT_EQ(r["seh"]["access"], "write");
  EXPECT_EQ(r["seh"]["fault_addr"], "0x10");
  EXPECT_NE(r["seh"]["module"], "?");
  EXPECT_TRUE(r["seh"]["stack_scan"].is_array());
  EXPECT_GT(r["native_stack"]["total_frames"].get<int>(), 0);
  EXPECT_EQ(freeze_dump_in_cwd()["wedge_kind"], 4);
}

void check_sent_sigsegv(const json& r) {
  EXPECT_EQ(r["reason"], "seh");
  ASSERT_TRUE(r["seh"].is_object());
  EXPECT_EQ(r["seh"]["si_code"], 0);  // SI_USER
  EXPECT_EQ(r["seh"]["fault_addr"], "0x0");
  // With no faulting instruction there is no read or write to name.
  EXPECT_EQ(r["seh"]["access"], "?");
}

void check_null_stop(const json& r) {
  EXPECT_EQ(r["reason"], "(fatal)");
  EXPECT_EQ(r["exit_origin"], "unknown");
  EXPECT_EQ(freeze_dump_in_cwd()["wedge_kind"], 4);
}

void check_abort(const json& r) {
  // SIGABRT is signal 6. It is reported by number and, unlike SIGSEGV, without a fault member, but
  // it still leaves a fatal dump.
  EXPECT_EQ(r["reason"], "signal_6");
  EXPECT_FALSE(r.contains("seh"));
  EXPECT_EQ(freeze_dump_in_cwd()["wedge_kind"], 4);
}

void check_atexit_close(const json& r) {
  EXPECT_EQ(r["reason"], "atexit");
  EXPECT_EQ(r["exit_origin"], "sdl_window_close");
  // An orderly end writes a report but no freeze dump.
  EXPECT_TRUE(files_with_prefix("psx_freeze_dump_").empty());
}

void check_fail_fast(const json& r) {
  // rfind with position 0 finds the text only at the very start, so this is a prefix test that
  // leaves the rest of the reason open.
  EXPECT_EQ(r["reason"].get<std::string>().rfind("FAIL-FAST unknown dispatch: addr=0x80123450", 0), 0u);
  EXPECT_EQ(r["unknown_dispatch_tail"]["total"], 1);
  ASSERT_EQ(r["unknown_dispatch_tail"]["entries"].size(), 1u);
  EXPECT_EQ(r["unknown_dispatch_tail"]["entries"][0]["addr"], "0x80123450");
  EXPECT_EQ(r["unknown_dispatch_tail"]["entries"][0]["phys"], "0x00123450");
  EXPECT_EQ(r["unknown_dispatch_tail"]["entries"][0]["ra"], "0x80012345");
}

void check_scripted_freeze(const json& r) {
  EXPECT_EQ(r["reason"], "atexit");
  const json d = freeze_dump_in_cwd();
  // Kind 1 is the watchdog's own finding, as opposed to kind 4 for the fatal stops. The run itself
  // still ends in an ordinary exit, hence the atexit reason.
  EXPECT_EQ(d["wedge_kind"], 1);
  EXPECT_EQ(d["wedge_kind_name"], "hard_freeze");
  EXPECT_EQ(d["backend"], "psx-runtime");
  EXPECT_GE(d["heartbeat_ring"].size(), 20u);
  EXPECT_GT(d["main_stack"].size(), 0u) << "the emulation thread's stack";
  EXPECT_EQ(d["frame_history"], json::array());
  EXPECT_EQ(d["wtrace"], json::array());
  // Cycles and instructions above zero with a frame count of 0 show a guest that was running
  // without getting a picture out, not one that never started.
  EXPECT_GT(d["psx_cycle_count"].get<uint64_t>(), 0u) << "guest time ran";
  EXPECT_GT(d["dirty_ram_insns"].get<uint64_t>(), 0u) << "guest instructions ran";
  EXPECT_EQ(d["frame_count"], 0);
  EXPECT_EQ(d["cpu"]["gpr"][9], "0x80100100");
  const json hb = read_json("psx_freeze_heartbeat.json");
  // One dump of the two allowed was made, although the ticks went on after it.
  EXPECT_EQ(hb["automatic_freeze_dumps"], 1);
  EXPECT_EQ(hb["automatic_freeze_dump_limit"], 2);
  EXPECT_TRUE(hb["fatal"].is_null());
  // The exit may cut a tick short: its temporary file can stay behind, the
  // heartbeat file itself is whole (it parsed above).
}

// "quit" over TCP: the client reads the success reply before the process
// ends; the emulation loop polls only once the client has it, so the reply
// cannot have come from anything but the I/O thread.
void run_tcp_quit() {
  setup_child();
  const int port = debug_test_free_port();
  // _Exit skips the atexit handlers, so a failed start leaves no report that could pass for a
  // finished run.
  if (debug_server_init(port) != 0) std::_Exit(3);
  std::atomic<bool> replied{false};
  std::thread client([&] {
    // The temporary stream is destroyed at the end of this statement, so the reply is on disk
    // before the flag is set. With a named stream the process could end while the text was still
    // in its buffer.
    std::ofstream("quit_reply.txt") << debug_test::talk(port, "{\"cmd\":\"quit\",\"id\":7}\n");
    replied = true;
  });
  // The process is expected to end inside debug_server_poll, so there is no point at which the
  // thread could be joined.
  client.detach();
  // Waits for about 20 seconds at most: 20,000 rounds of 1 ms.
  for (int i = 0; i < 20000; i++) {
    if (replied) debug_server_poll();
    plat_sleep_ms(1.0);
  }
  std::_Exit(4);  // the poll never ended the process
}

void check_tcp_quit(const json& r) {
  EXPECT_EQ(r["exit_origin"], "tcp_quit");
  // The id of the request comes back in the reply.
  EXPECT_EQ(read_text("quit_reply.txt"), "{\"id\":7,\"ok\":true}\n");
}

// One way to end a run: the function the child executes, how the process must end, a pattern for
// its stderr and a check of the report. An empty pattern accepts any output, and code is ignored
// when signal is not 0.
struct EndCase {
  const char* name;
  void (*run)();
  int signal;     // 0: exits with `code`
  int code;
  const char* stderr_regex;
  void (*check)(const json& report);
};

const EndCase kEndCases[] = {
    {"guest_break", run_guest_break, 0, 1, "FATAL: BREAK @ PC=0x80010000", check_guest_break},
    {"host_sigsegv", run_host_sigsegv, SIGSEGV, 0, "", check_host_sigsegv},
    {"sigsegv_sent_by_a_process", run_sent_sigsegv, SIGSEGV, 0, "", check_sent_sigsegv},
    {"unrecoverable_stop_null_reason", run_null_stop, 0, 1, "FATAL: \\(fatal\\)", check_null_stop},
    {"abort_signal", run_abort, SIGABRT, 0, "", check_abort},
    {"sigterm", run_sigterm, 0, 0, "", check_atexit_close},
    {"sigint", run_sigint, 0, 0, "", check_atexit_close},
    {"console_hang_up", run_sighup, 0, 0, "", check_atexit_close},
    {"window_close_exit", run_window_close, 0, 0, "", check_atexit_close},
    {"fail_fast_unknown_dispatch", run_fail_fast_dispatch, 0, 1, "FAIL-FAST unknown dispatch", check_fail_fast},
    {"scripted_freeze", run_scripted_freeze, 0, 0, "", check_scripted_freeze},
    {"tcp_quit", run_tcp_quit, 0, 0, "", check_tcp_quit},
};

class RunEndTest : public TempCwd {};

// Each case gets a folder of its own, because freeze_dump_in_cwd expects a single dump and a
// report left by one case would hide that another wrote none.
TEST_F(RunEndTest, every_end_leaves_its_report_and_dump) {
  for (const EndCase& c : kEndCases) {
    SCOPED_TRACE(c.name);
    const std::string sub = dir_ + "/" + c.name;
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    // The child inherits the parent's working folder, so the parent moves first and can then read
    // the files in place.
    ASSERT_EQ(chdir(sub.c_str()), 0);
    if (c.signal)
      EXPECT_EXIT(c.run(), testing::KilledBySignal(c.signal), c.stderr_regex);
    else
      EXPECT_EXIT(c.run(), testing::ExitedWithCode(c.code), c.stderr_regex);
    ASSERT_TRUE(file_exists("psx_last_run_report.json"));
    // A leftover temporary file would mean that the report was not moved to its final name.
    EXPECT_FALSE(file_exists("psx_last_run_report.json.tmp"));
    const json r = read_json("psx_last_run_report.json");
    // A report that could not be read gives null; the members are then not looked up.
    if (!r.is_null()) c.check(r);
    // Back to the parent folder, so the next case does not start inside this one and TearDown
    // begins from the test's folder.
    ASSERT_EQ(chdir(dir_.c_str()), 0);
  }
}

// ---- A crash during the report's own write -----------------------------------

void crash_at_phase1(int phase) {
  if (phase == 1) crash_now();
}
void crash_at_phase2(int phase) {
  if (phase == 2) crash_now();
}

// The stop reason must survive a crash in the later, riskier part of the report. A null
// native_stack and the absent unknown_dispatch_tail tell the provisional report from the complete
// one.
TEST_F(RunEndTest, crash_after_provisional_write_leaves_the_provisional_report) {
  EXPECT_EXIT(
      {
        setup_child();
        g_diag_report_phase_hook = crash_at_phase1;
        psx_fatal_halt("stop during report");
      },
      testing::KilledBySignal(SIGSEGV), "FATAL: stop during report");
  const json r = read_json("psx_last_run_report.json");
  EXPECT_EQ(r["reason"], "stop during report");
  EXPECT_TRUE(r["native_stack"].is_null());
  EXPECT_TRUE(r["ce_profile"].is_object());
  EXPECT_FALSE(r.contains("unknown_dispatch_tail"));
  // The watchdog's last gasp still ran for the stop.
  EXPECT_EQ(freeze_dump_in_cwd()["wedge_kind"], 4);
}

// The second fault strikes while the first is being handled. The process must still die of SIGSEGV
// instead of looping, and the report keeps the details of the first fault.
TEST_F(RunEndTest, fault_inside_the_fault_report_leaves_the_provisional_report) {
  EXPECT_EXIT(
      {
        setup_child();
        g_diag_report_phase_hook = crash_at_phase1;
        crash_now();
      },
      testing::KilledBySignal(SIGSEGV), "");
  const json r = read_json("psx_last_run_report.json");
  EXPECT_EQ(r["reason"], "seh");
  EXPECT_EQ(r["seh"]["access"], "write");
  EXPECT_TRUE(r["native_stack"].is_null());
}

// The first dump runs before the hook is set and so completes. The second dies in phase 2, which
// must leave the first report untouched under the final name.
TEST_F(RunEndTest, crash_halfway_through_the_file_keeps_the_previous_report) {
  EXPECT_EXIT(
      {
        setup_child();
        psx_crash_trace_dump("earlier", nullptr);
        g_diag_report_phase_hook = crash_at_phase2;
        psx_fatal_halt("second");
      },
      testing::KilledBySignal(SIGSEGV), "");
  const json r = read_json("psx_last_run_report.json");
  EXPECT_EQ(r["reason"], "earlier");
  EXPECT_TRUE(r["dirty_block_tail"].is_object()) << "the complete earlier report";
  // The half-written text stays in the temporary file only.
  const std::string tmp = read_text("psx_last_run_report.json.tmp");
  EXPECT_FALSE(tmp.empty());
  // With exceptions off, a parse error gives a discarded value: the temporary text is there but is
  // not whole JSON.
  EXPECT_TRUE(json::parse(tmp, nullptr, false).is_discarded());
}

// ---- Members, written in-process -------------------------------------------

class ReportTest : public TempCwd {
 protected:
  // The report and the debug hooks keep their state for the whole process, so each test starts and
  // ends with a reset. The RAM pointer is saved because a test may aim it at s_ram.
  void SetUp() override {
    TempCwd::SetUp();
    psx_crash_trace_reset();
    debug_hooks_reset();
    saved_ram_ = g_psx_ram;
  }
  void TearDown() override {
    g_psx_ram = saved_ram_;
    psx_crash_trace_reset();
    debug_hooks_reset();
    TempCwd::TearDown();
  }
  // Writes a report without fault details and reads it back. Each call replaces the previous file,
  // so a test can call it repeatedly.
  json dump(const char* reason) {
    psx_crash_trace_dump(reason, nullptr);
    return read_json("psx_last_run_report.json");
  }
  uint8_t* saved_ram_ = nullptr;
};

TEST_F(ReportTest, reason_is_escaped_and_empty_shows_unknown) {
  // Quotes and backslashes are escaped, while control characters are dropped: "now", newline, tab,
  // "ok" comes back as "nowok".
  EXPECT_EQ(dump("say \"hi\" \\ now\n\tok")["reason"], "say \"hi\" \\ nowok");
  const std::string raw = read_text("psx_last_run_report.json");
  // Looks at the raw text as well, because the parser has already undone the escapes in the value
  // above.
  EXPECT_NE(raw.find("\"reason\": \"say \\\"hi\\\" \\\\ nowok\""), std::string::npos);
  EXPECT_EQ(dump("")["reason"], "(unknown)");
  EXPECT_EQ(dump(nullptr)["reason"], "(unknown)");
  std::string longest(1000, 'x');
  // A long reason is cut, not refused: 383 of the 1000 characters remain.
  EXPECT_EQ(dump(longest.c_str())["reason"].get<std::string>().size(), 383u);
}

TEST_F(ReportTest, no_registered_cpu_gives_null_cpu_and_zero_peeks) {
  const json r = dump("x");
  EXPECT_TRUE(r["cpu"].is_null());
  EXPECT_EQ(r["ram_peeks"]["ra"]["addr"], "0x00000000");
  EXPECT_EQ(r["ram_peeks"]["s0"]["addr"], "0x00000000");
  EXPECT_EQ(r["ram_peeks"]["jal_target"]["len"], 0);
  EXPECT_EQ(r["ram_peeks"]["jal_target"]["hex"], "");
  EXPECT_EQ(r["exit_origin"], "unknown");
  // The largest 32-bit value, which is -1 read as unsigned, stands here while no frame has been
  // profiled.
  EXPECT_EQ(r["ce_profile"]["cur_frame"], 4294967295u);
  EXPECT_EQ(r["dispatch_tail"]["count"], 0);
  EXPECT_EQ(r["overlay_loader"]["loads_allowed"], 1);
  EXPECT_EQ(r["autocompile_degraded"], 0);
  EXPECT_EQ(r["timestamp"].get<std::string>().size(), 20u);
}

TEST_F(ReportTest, jal_below_ra_gives_a_peek_at_its_target) {
  std::fill(s_ram.begin(), s_ram.end(), 0);
  g_psx_ram = s_ram.data();
  CPUState cpu{};
  // A JAL returns past its delay slot, so the call lies 8 bytes below ra: 0x80001010 - 8 =
  // 0x80001008, offset 0x1008 in RAM.
  cpu.r[31] = 0x80001010u;
  // The shift binds tighter than the mask, so the field is (0x80004000 >> 2) & 0x03FFFFFF = 0x1000
  // and the word is 0x0C001000. The field times 4 is 0x4000, and the top four address bits come
  // from the caller's segment.
  const uint32_t jal = (3u << 26) | (0x80004000u >> 2 & 0x03FFFFFFu);
  std::memcpy(&s_ram[0x1008], &jal, 4);
  s_ram[0x4000] = 0xAB;
  // Registers a local; TearDown resets the hooks after it is gone, so nothing may dump in between.
  debug_server_set_cpu(&cpu);
  json r = dump("x");
  EXPECT_EQ(r["ram_peeks"]["jal_target"]["addr"], "0x80004000");
  EXPECT_EQ(r["ram_peeks"]["jal_target"]["len"], 64);
  EXPECT_EQ(r["ram_peeks"]["jal_target"]["hex"].get<std::string>().substr(0, 4), "ab00");
  // The peek at ra starts 32 bytes before it: 0x80001010 - 0x20 = 0x80000FF0, so the code leading
  // up to the call is included.
  EXPECT_EQ(r["ram_peeks"]["ra"]["addr"], "0x80000FF0");
  EXPECT_EQ(r["ram_peeks"]["ra"]["len"], 64);
  EXPECT_EQ(r["ram_peeks"]["overlay_80165000"]["len"], 64);

  const uint32_t addiu = 9u << 26;  // no J or JAL there
  std::memcpy(&s_ram[0x1008], &addiu, 4);
  r = dump("x");
  EXPECT_EQ(r["ram_peeks"]["jal_target"]["addr"], "0x00000000");
  EXPECT_EQ(r["ram_peeks"]["jal_target"]["len"], 0);
  // Subtracting 8 from this would wrap around to the top of the address space, so no target may be
  // looked up.
  cpu.r[31] = 4;  // below 8
  EXPECT_EQ(dump("x")["ram_peeks"]["jal_target"]["len"], 0);
}

TEST_F(ReportTest, unknown_dispatch_tail_holds_the_last_fifty_after_a_wrap) {
  const uint32_t total = 65536 + 100;
  // A hundred more records than the ring holds. The running number counts on past the wrap, while
  // the slot starts again at 0.
  for (uint32_t i = 0; i < total; i++) psx_unknown_dispatch_record(0x80000000u | (i * 4), i * 4, 1, 2, 3);
  EXPECT_EQ(crash_trace_unknown_seq_get(), total);
  PsxUnknownDispatchRecord rec;
  // Slot 5 was written first by record 5 and again by 65536 + 5 = 65541.
  crash_trace_unknown_get(&rec, 5);  // slot 5 now holds record 65,541
  EXPECT_EQ(rec.seq, 65541u);
  const json r = dump("x");
  const json& tail = r["unknown_dispatch_tail"];
  EXPECT_EQ(tail["total"], total);
  EXPECT_EQ(tail["count"], 50);
  ASSERT_EQ(tail["entries"].size(), 50u);
  // The tail runs from 65636 - 50 = 65586 to 65635, oldest first.
  EXPECT_EQ(tail["entries"][0]["seq"], total - 50);
  EXPECT_EQ(tail["entries"][49]["seq"], total - 1);
  EXPECT_EQ(tail["entries"][49]["phys"], "0x0004018C");  // (65,635 * 4)
  EXPECT_EQ(tail["entries"][49]["frame"], 0);
}

TEST_F(ReportTest, unknown_target_set_stops_at_1024_but_counts_known_hits) {
  // Starts at 1 and uses multiples of 4, giving 1024 different non-zero targets that fill the set
  // exactly.
  for (uint32_t i = 1; i <= 1024; i++) psx_unknown_dispatch_record(0, i * 4, 0, 0, 0);
  EXPECT_EQ(crash_trace_unknown_unique_count(), 1024u);
  psx_unknown_dispatch_record(0, 0x99990, 0, 0, 0);
  EXPECT_EQ(crash_trace_unknown_unique_count(), 1024u);
  // A target that found no room reports 0 hits, the same as one that was never seen.
  EXPECT_EQ(crash_trace_unknown_hits(0x99990), 0u);
  // Address 8 was already counted once, at i = 2, so a full set must still raise it to 2.
  psx_unknown_dispatch_record(0, 8, 0, 0, 0);
  EXPECT_EQ(crash_trace_unknown_hits(8), 2u);
}

TEST_F(ReportTest, exit_origin_keeps_the_last_non_null_text) {
  psx_crash_trace_set_exit_origin("tcp_quit");
  // A null origin is ignored and does not clear the earlier one.
  psx_crash_trace_set_exit_origin(nullptr);
  EXPECT_EQ(dump("x")["exit_origin"], "tcp_quit");
}

TEST(DebugHooks, getters_without_a_cpu_and_null_status_pointers) {
  debug_hooks_reset();
  EXPECT_EQ(debug_guest_ra(), 0u);
  EXPECT_EQ(debug_guest_sp(), 0u);
  // Each output pointer is optional; passing none must not crash.
  debug_server_get_status(nullptr, nullptr, nullptr);
  // Starting from -1 shows that the call really wrote the three values, since two of them are
  // expected to be 0.
  int listening = -1, port = -1, err = -1;
  debug_server_get_status(&listening, &port, &err);
  EXPECT_EQ(listening, 0);
  EXPECT_EQ(port, 4370);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(debug_server_get_tcp_stall_ms(), 0u);
  EXPECT_EQ(debug_server_is_connected(), 0);
  CPUState cpu{};
  cpu.r[31] = 0x80001234u;
  cpu.r[29] = 0x801FFF00u;
  debug_server_set_cpu(&cpu);
  EXPECT_EQ(debug_guest_ra(), 0x80001234u);
  EXPECT_EQ(debug_guest_sp(), 0x801FFF00u);
  debug_server_trace_ram_read_watch(0x80001000u, 5);  // no window: nothing
  // The registered CPU is a local of this test, so it is unregistered before it goes out of scope.
  debug_hooks_reset();
}

}  // namespace
