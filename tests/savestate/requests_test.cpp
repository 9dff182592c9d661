// Save and load requests against stub devices and fake core hooks on a fake
// clock: the resume-PC candidates to the chosen PC or a deferral, the
// 2,000 ms limit, netplay refusals, and loads that either complete (resync,
// host, resume) or leave the machine exactly as it was.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/file.h"
#include "psx-runtime/savestate/savestate.h"
#include "tests/savestate/stub_machine.h"
#include "tests/support/fifo_trap.h"

namespace {

namespace fs = std::filesystem;

// Drives the save-state request queue, with the core replaced by hooks that read and write g. A
// savestate_request_* call queues or refuses; the work is done in a later savestate_poll, which
// picks the resume PC from the values in g and reports through the hooks. Those append to
// g.events, so a test finds both the outcome and its order there. The module's state is global:
// the fixture resets it, then installs the stub machine, the hooks and the folder, and undoes this
// after each test.
constexpr uint32_t kBios = 0x600DB105u, kEntry = 0x80010000u;

struct Fake {
  int32_t site = 0;
  uint32_t site_pc = 0, compiled = 0, last = 0, sticky = 0;
  bool safe = true;
  int netplay = 0, host = 1, hle = 1;
  double now = 1000;
  std::vector<std::string> events;
  uint32_t resumed_pc = 0;
};
// Global because the hooks are plain function pointers: their lambdas cannot capture, so the
// inputs they return and the events they log have to live outside them.
Fake g;

PsxSaveStateHooks fake_hooks() {
  // Value initialisation leaves the hooks that are not set below null, display_size and
  // display_pixel among them; the picture test adds those itself.
  PsxSaveStateHooks h{};
  h.resume_site = [] { return g.site; };
  h.resume_site_pc = [] { return g.site_pc; };
  h.resume_safe_at = [](uint32_t) { return g.safe ? 1 : 0; };
  h.compiled_irq_resume_pc = [] { return g.compiled; };
  h.last_irq_check_pc = [] { return g.last; };
  h.netplay_sticky_pc = [] { return g.sticky; };
  h.hle_scheduler = [] { return g.hle; };
  h.resync_cycles = [](CPUState*) { g.events.push_back("resync_cycles"); };
  h.resync_interrupts = [] { g.events.push_back("resync_interrupts"); };
  h.cdrom_accelerate = [] { g.events.push_back("cdrom_accelerate"); };
  h.frontend_loaded = [] { g.events.push_back("frontend_loaded"); };
  h.resume_at = [](uint32_t pc) {
    g.events.push_back("resume_at");
    g.resumed_pc = pc;
  };
  h.frontend_notify = [](int load, int slot, int ok) {
    g.events.push_back(std::string(load ? "notify load " : "notify save ") + std::to_string(slot) + (ok ? " ok" : " failed"));
  };
  h.netplay_active = [] { return g.netplay; };
  h.netplay_is_host = [] { return g.host; };
  h.mono_ms = [] { return g.now; };
  return h;
}

class Requests : public ::testing::Test {
 protected:
  void SetUp() override {
    g = Fake{};
    psx_savestate_reset();
    stub::install();
    const PsxSaveStateHooks h = fake_hooks();
    psx_savestate_set_hooks(&h);
    savestate_configure(dir.c_str(), kBios, kEntry, "openbios", 0);
    stub::fill_cpu(cpu, 1);
    stub::fill(1);
  }
  // The hooks and the stub machine are process-wide, so they are taken out before the next test.
  // The error_code form of remove_all does not throw if the folder cannot be deleted.
  void TearDown() override {
    psx_savestate_reset();
    psx_savestate_set_hooks(nullptr);
    boot_state_set_machine(nullptr);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // Reads the slot file back and decodes it into a CPUState of its own, so the fixture's cpu keeps
  // its values. Returns 0 when the slot cannot be read or the image is rejected; the tests compare
  // with non-zero PCs, so a failure cannot pass as a match.
  uint32_t saved_pc(int slot) {
    uint8_t* image = nullptr;
    size_t n = 0;
    if (!savestate_read_slot(slot, &image, &n)) return 0;
    CPUState c;
    const int ok = boot_state_load_buffer(image, n, kBios, kEntry, &c);
    std::free(image);
    return ok ? c.pc : 0;
  }
  fs::path dir = fs::temp_directory_path() / ("requests_" + std::to_string(std::random_device{}()));
  CPUState cpu;
};

// Each row: the candidates the core offers, and the PC the save takes (0: deferred).
struct Candidates {
  const char* name;
  int32_t site;
  uint32_t site_pc, hint, cpu_pc, compiled, last, sticky, ra;
  bool safe;
  uint32_t want;
};

TEST_F(Requests, CandidateListsGiveTheChosenPcOrADeferral) {
  // Small differences between rows matter. With a hint of 0x80000048 and a CPU PC of 0xBFC00180,
  // both skipped, the compiled PC 0x80060000 is taken; with a hint of 0 the same compiled PC is
  // refused and the save waits. The unsafe row has a usable hint and CPU PC, yet a latched site
  // that fails resume_safe_at defers the save instead of falling through to them.
  const Candidates table[] = {
      {"latched site first", 1, 0x80020000, 0x80030000, 0x80040000, 0, 0, 0, 0x80050000, true, 0x80020000},
      {"no site: the hint", 0, 0x80020000, 0x80030000, 0x80040000, 0, 0, 0, 0, true, 0x80030000},
      {"hint 0: the CPU PC", 0, 0, 0, 0x80040000, 0x80060000, 0, 0, 0, true, 0x80040000},
      {"exception vector skipped", 0, 0, 0x80000080, 0x80040000, 0, 0, 0, 0, true, 0x80040000},
      {"misaligned hint skipped", 0, 0, 0x80030002, 0x80040000, 0, 0, 0, 0, true, 0x80040000},
      {"sentinel and reset vector skipped", 0, 0, 0x80000048, 0xBFC00180, 0x80060000, 0, 0, 0, true, 0x80060000},
      {"rollback sticky PC last", 0, 0, 0x80000000, 0, 0, 0, 0x80070000, 0, true, 0x80070000},
      {"hint 0 and a PC other than the CPU's: deferred", 0, 0, 0, 0, 0x80060000, 0, 0, 0, true, 0},
      {"only r31: deferred", 0, 0, 0, 0, 0, 0, 0, 0x80050000, true, 0},
      {"unsafe site: deferred", 2, 0x80020000, 0x80030000, 0x80040000, 0, 0, 0, 0, false, 0},
  };
  for (const Candidates& c : table) {
    SCOPED_TRACE(c.name);
    g.site = c.site, g.site_pc = c.site_pc, g.compiled = c.compiled, g.last = c.last, g.sticky = c.sticky;
    g.safe = c.safe;
    cpu.pc = c.cpu_pc;
    cpu.r[31] = c.ra;
    ASSERT_EQ(savestate_request_save(0), 1);
    savestate_poll(&cpu, c.hint);
    if (c.want) {
      EXPECT_EQ(savestate_pending(), 0);
      EXPECT_EQ(savestate_last_save_pc(), c.want);
      EXPECT_EQ(saved_pc(0), c.want);
    } else {
      EXPECT_EQ(savestate_pending(), 1);
      EXPECT_EQ(savestate_last_save_pc(), 0u);
    }
    // The reset drops a request that the row left pending, which would otherwise run in the next
    // row. The hooks and the folder are set again after it.
    psx_savestate_reset();
    const PsxSaveStateHooks h = fake_hooks();
    psx_savestate_set_hooks(&h);
    savestate_configure(dir.c_str(), kBios, kEntry, "openbios", 0);
    // Three rows running expect 0x80040000. Without this removal saved_pc could read the file of
    // the row before and pass.
    fs::remove(fs::path(dir) / "openbios" / "state_80010000_slot00.pst");
  }
}

TEST_F(Requests, ADeferredSaveFailsAfter2000MsAndAQueuedLoadWaitsForIt) {
  cpu.pc = 0;
  cpu.r[31] = 0x80050000;
  ASSERT_EQ(savestate_request_save(3), 1);
  ASSERT_EQ(savestate_request_load(1), 1);
  testing::internal::CaptureStderr();
  savestate_poll(&cpu, 0);
  // The clock starts at 1000, so this poll is at 2999, 1999 ms in, and still waits. The next is at
  // 3000: exactly 2000 ms is already too long.
  g.now += 1999;
  savestate_poll(&cpu, 0);
  EXPECT_EQ(savestate_pending(), 1);
  EXPECT_TRUE(g.events.empty()) << "the load waits while the save is deferred";
  g.now += 1;
  savestate_poll(&cpu, 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("savestate: deferring slot 3"), std::string::npos);
  EXPECT_NE(err.find("savestate: SAVE FAILED slot 3 \xE2\x80\x94 no safe resume PC"), std::string::npos) << err;
  EXPECT_EQ(savestate_take_save_failed(), 1);
  EXPECT_EQ(savestate_take_save_failed(), 0);
  ASSERT_GE(g.events.size(), 2u);
  EXPECT_EQ(g.events[0], "notify save 3 failed");
  EXPECT_EQ(g.events[1], "notify load 1 failed") << "then the queued load, of an empty slot";
  EXPECT_EQ(savestate_slot_exists(3), 0) << "no partial file";
  char json[200];
  savestate_status_json(json, sizeof json);
  // generation stands at 2 after one save and one load, though both failed. The last_ fields
  // describe the load because it finished second.
  EXPECT_STREQ(json, "\"generation\":2,\"pending\":0,\"last_ok\":0,\"last_op\":\"load\",\"last_slot\":1");
}

TEST_F(Requests, ACompletedLoadResynchronisesThenResumesAtTheRestoredPc) {
  cpu.pc = 0x80044000;
  const std::vector<uint8_t> saved_machine = stub::snapshot();
  ASSERT_EQ(savestate_request_save(2), 1);
  savestate_poll(&cpu, 0x80044000);
  ASSERT_EQ(savestate_slot_exists(2), 1);
  g.events.clear();
  // Machine and CPU are overwritten from another seed, and the poll below gets the hint
  // 0x80099000, so the old state and PC can come back from the image alone.
  stub::fill(9);
  CPUState live;
  stub::fill_cpu(live, 9);
  ASSERT_EQ(savestate_request_load(2), 1);
  savestate_poll(&live, 0x80099000);
  // Compared as a whole list, so the order counts: cycles and interrupts are resynchronised before
  // the frontend hears of the load, and resume_at comes last, when nothing is left to do.
  const std::vector<std::string> want = {"resync_cycles", "resync_interrupts", "cdrom_accelerate",
                                         "frontend_loaded", "notify load 2 ok",  "resume_at"};
  EXPECT_EQ(g.events, want);
  EXPECT_EQ(g.resumed_pc, 0x80044000u);
  EXPECT_EQ(stub::snapshot(), saved_machine);
  EXPECT_EQ(savestate_take_load_completed(), 1);
}

// A file that cannot be opened gives an empty vector, just as an empty file does, so comparing two
// results proves something only when one is known to have content.
std::vector<uint8_t> file_bytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

uint32_t g_shade;  // the colour of the display the thumbnails are taken of

// A save writes the slot's picture and image to the disk before it replaces
// either, the picture first. A save whose image cannot be written (or whose
// flushes fail) keeps the old pair and says so; one whose picture cannot be
// flushed still saves the image and says what was lost.
TEST_F(Requests, ASaveReplacesThePictureWithTheImageOrKeepsBoth) {
  PsxSaveStateHooks h = fake_hooks();
  h.display_size = [](uint32_t* w, uint32_t* hh, int* blanked) { *w = 320, *hh = 240, *blanked = 0; };
  h.display_pixel = [](uint32_t, uint32_t) { return g_shade; };
  psx_savestate_set_hooks(&h);
  char buf[1100];
  ASSERT_EQ(savestate_slot_path(1, buf, sizeof buf), 1);
  const std::string pst = buf, thumb = pst.substr(0, pst.size() - 3) + "thumb";
  // Runs one complete save of slot 1 and returns what it printed. The events are cleared first, so
  // the checks after it see that save's notification alone. The shade tells the pictures apart,
  // the PC the images.
  auto save = [this](uint32_t shade, uint32_t pc) {
    g_shade = shade;
    cpu.pc = pc;
    g.events.clear();
    EXPECT_EQ(savestate_request_save(1), 1);
    testing::internal::CaptureStderr();
    savestate_poll(&cpu, pc);
    return testing::internal::GetCapturedStderr();
  };
  save(0x112233, 0x80044000);
  ASSERT_EQ(g.events, std::vector<std::string>{"notify save 1 ok"});
  const std::vector<uint8_t> old_image = file_bytes(pst), old_picture = file_bytes(thumb);
  // Guards the comparisons below: if no picture had been written, old and new would both read as
  // empty and match.
  ASSERT_EQ(old_picture.size(), (size_t)SAVESTATE_THUMB_FILE_BYTES);

  // A folder at the temporary name makes opening it for writing fail. The new picture is already
  // on the disk by then, so the checks also show that it does not replace the old one ahead of the
  // image.
  fs::create_directories(pst + ".tmp");  // the image cannot be written
  std::string err = save(0x445566, 0x80045000);
  EXPECT_EQ(g.events, std::vector<std::string>{"notify save 1 failed"});
  EXPECT_NE(err.find("SAVE FAILED"), std::string::npos) << err;
  fs::remove_all(pst + ".tmp");
  EXPECT_EQ(file_bytes(pst), old_image);
  EXPECT_EQ(file_bytes(thumb), old_picture);

  // The picture is flushed first and the image second, so two failures hit both, while the single
  // failure further down hits the picture alone.
  plat_file_fail_next_syncs(2);  // neither file reaches the disk
  err = save(0x445566, 0x80045000);
  EXPECT_EQ(g.events, std::vector<std::string>{"notify save 1 failed"});
  EXPECT_NE(err.find("flush failed"), std::string::npos) << err;
  EXPECT_EQ(file_bytes(pst), old_image);
  EXPECT_EQ(file_bytes(thumb), old_picture);

  plat_file_fail_next_syncs(1);  // only the picture is lost
  err = save(0x445566, 0x80045000);
  EXPECT_EQ(g.events, std::vector<std::string>{"notify save 1 ok"});
  EXPECT_NE(err.find("thumbnail not saved"), std::string::npos) << err;
  EXPECT_EQ(saved_pc(1), 0x80045000u);
  EXPECT_EQ(file_bytes(thumb), old_picture);

  err = save(0x778899, 0x80046000);
  EXPECT_EQ(g.events, std::vector<std::string>{"notify save 1 ok"});
  EXPECT_EQ(saved_pc(1), 0x80046000u);
  EXPECT_NE(file_bytes(thumb), old_picture);
  for (const std::string& p : {pst, thumb}) EXPECT_FALSE(fs::exists(p + ".tmp")) << p;
  plat_file_fail_next_syncs(0);
}

TEST_F(Requests, ALoadWhoseResumePcIsRefusedLeavesTheMachineAsItWas) {
  // An image whose PC is the exception vector (a peer's, say).
  cpu.pc = 0x80000080;
  uint8_t* image = nullptr;
  size_t n = 0;
  // Built directly, because a save request skips the vector as a candidate and would not write
  // such an image.
  ASSERT_EQ(boot_state_save_buffer(&cpu, kBios, kEntry, &image, &n), 1);
  stub::fill(7);
  const std::vector<uint8_t> before = stub::snapshot();
  CPUState live;
  stub::fill_cpu(live, 7);
  const CPUState live_before = live;
  ASSERT_EQ(savestate_request_load_blob_protocol(image, n), 1);
  // Freed before the poll that loads it, so the request has to hold its own copy of the bytes.
  std::free(image);
  savestate_poll(&live, 0x80010000);
  EXPECT_EQ(stub::snapshot(), before);
  EXPECT_EQ(std::memcmp(&live, &live_before, sizeof live), 0);
  EXPECT_EQ(savestate_take_load_failed(), 1);
  EXPECT_EQ(g.resumed_pc, 0u);
  ASSERT_FALSE(g.events.empty());
  EXPECT_EQ(g.events.back(), "notify load 0 failed");
}

TEST_F(Requests, RefusalsBeforeAnythingIsQueued) {
  // With netplay on and the host flag at 1, the plain load is refused with the host's message. The
  // flag then goes to 0 and the save gets the guest's.
  g.netplay = 1;
  testing::internal::CaptureStderr();
  EXPECT_EQ(savestate_request_load(0), 0);
  g.host = 0;
  EXPECT_EQ(savestate_request_save(0), 0);
  EXPECT_EQ(savestate_request_load_protocol(0), 1) << "the synchronised path is open during netplay";
  g.netplay = 0;
  EXPECT_EQ(savestate_request_save(12), 0);
  g.hle = 0;
  EXPECT_EQ(savestate_request_load(1), 0);
  const uint8_t byte = 0;
  // Back on before the blob calls, so that their refusals come from the zero length and the null
  // pointer, not from the scheduler setting.
  g.hle = 1;
  EXPECT_EQ(savestate_request_load_blob_protocol(&byte, 0), 0);
  EXPECT_EQ(savestate_request_load_blob_protocol(nullptr, 10), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("savestate: during netplay use host Shift+F / F (synced path)"), std::string::npos);
  EXPECT_NE(err.find("savestate: netplay guest cannot save/load (host-only)"), std::string::npos);
  EXPECT_NE(err.find("PSX_HLE_SCHEDULER=0 run cannot load states"), std::string::npos);
  psx_savestate_reset();
  testing::internal::CaptureStderr();
  EXPECT_EQ(savestate_request_save(0), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "savestate: not configured\n");
}

// A slot load that cannot read its file says why, and never waits on a FIFO.
TEST_F(Requests, ALoadThatCannotReadItsSlotSaysWhy) {
  char path[1100];
  ASSERT_EQ(savestate_slot_path(1, path, sizeof path), 1);
  fs::create_directories(path);
  ASSERT_EQ(savestate_slot_path(2, path, sizeof path), 1);
  // Opening a FIFO for reading normally blocks until a writer comes, so a plain open of this slot
  // would hang the caller.
  test_support::FifoTrap fifo(path);
  ASSERT_TRUE(fifo.made());
  ASSERT_EQ(savestate_slot_path(3, path, sizeof path), 1);
  std::ofstream(path, std::ios::binary).flush();  // empty
  struct Case {
    int slot;
    const char* why;
  } cases[] = {{0, "missing"}, {1, "a directory"}, {2, "not a regular file"}, {3, "empty"}};
  for (const Case& c : cases) {
    ASSERT_EQ(savestate_slot_path(c.slot, path, sizeof path), 1);
    CPUState live;
    stub::fill_cpu(live, 4);
    testing::internal::CaptureStderr();
    ASSERT_EQ(savestate_request_load(c.slot), 1);
    savestate_poll(&live, 0x80010000);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("savestate: LOAD FAILED slot " + std::to_string(c.slot) + " " + path + ": " + c.why),
              std::string::npos)
        << err;
    // Taking the flag clears it, so the next slot cannot pass on this one's failure.
    EXPECT_EQ(savestate_take_load_failed(), 1);
  }
  fifo.disarm();
  EXPECT_FALSE(fifo.tripped()) << "the load waited on the FIFO";
}

}  // namespace
