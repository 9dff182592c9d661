// The active plan's boot-executable writes: the decision at the entry point
// (any segment of the entry PC, the guard over every expected byte, disc-only
// and empty plans, sparse fields), and the writes made again after a state
// load (decided, before the entry with stock, patched or mixed bytes, during
// the BIOS start, without a plan, after a rejection at the entry). Guest RAM
// is a stub behind the runtime's services that records every write and every
// range marked as code.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "psx-runtime/mods/mod_runtime.h"
#include "psx-runtime/mods/mod_runtime_state.h"
#include "tests/mods/mod_fixture.h"

namespace TarvelV4 {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// 2 MiB of RAM mirrored through the segments, as the memory map folds it.
struct StubRam {
  // The parenthesised size gives 0x200000 zero bytes, so a freshly assigned StubRam matches
  // neither the stock nor the patched bytes until a test calls put().
  std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(0x200000);
  // Addresses are logged exactly as the runtime passed them, segment bits included, in call order.
  // A test can therefore tell 0x80010101 from 0x00010101.
  std::vector<std::pair<std::uint32_t, std::uint8_t>> writes;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> marks;
};
// Global because the service callbacks are plain functions without a context argument. SetUp()
// replaces it, which also empties both logs.
StubRam g_ram;

// The mask drops the segment bits and wraps at 2 MiB: 0x80010100 and 0xA0010100 both read index
// 0x10100.
std::uint8_t stub_read(std::uint32_t address) { return g_ram.bytes[address & 0x1FFFFF]; }
void stub_write(std::uint32_t address, std::uint8_t value) {
  g_ram.bytes[address & 0x1FFFFF] = value;
  g_ram.writes.emplace_back(address, value);
}
void stub_mark(std::uint32_t physical, std::uint32_t length) { g_ram.marks.emplace_back(physical, length); }

// The entry lies below both patched ranges, so no write touches the entry address itself.
constexpr std::uint32_t kEntry = 0x80010000u;
constexpr std::uint32_t kFirst = 0x80010100u, kSecond = 0x80010200u;
// Stock and patched values differ at every position, so a comparison can't pass on a half-written
// range. The lengths, 4 and 5, also tell the two writes apart in the marks.
const Bytes kFirstStock = {0xAB, 0xCD, 0xEF, 0x01}, kFirstPatched = {0x11, 0x22, 0x33, 0x44};
const Bytes kSecondStock = {0x02, 0x03, 0x04, 0x05, 0x06}, kSecondPatched = {0x52, 0x53, 0x54, 0x55, 0x56};

// Leaves the sparse fields empty, so the write stands for one contiguous replacement.
ModResolution::Write main_write(std::uint32_t address, Bytes expected, Bytes replace) {
  ModResolution::Write w;
  w.target = ModPatchTarget::main_exe;
  w.address = address;
  w.expected = std::move(expected);
  w.replace = std::move(replace);
  return w;
}

// The fingerprint is what the runtime prints in its messages. A plan that isn't ok gets an empty
// one.
ModResolution plan_of(std::vector<ModResolution::Write> writes, bool ok = true) {
  ModResolution plan;
  plan.ok = ok;
  plan.fingerprint = ok ? "f1ngerpr1nt" : "";
  plan.writes = std::move(writes);
  return plan;
}

// The two writes of the boot executable the plan was made for.
ModResolution two_writes() {
  return plan_of({main_write(kFirst, kFirstStock, kFirstPatched), main_write(kSecond, kSecondStock, kSecondPatched)});
}

// Stores straight into the stub without going through stub_write, so RAM prepared by a test
// doesn't show up in the log of runtime writes.
void put(std::uint32_t address, const Bytes& bytes) {
  for (std::size_t i = 0; i < bytes.size(); i++) g_ram.bytes[(address + i) & 0x1FFFFF] = bytes[i];
}
Bytes at(std::uint32_t address, std::size_t n) {
  Bytes out;
  for (std::size_t i = 0; i < n; i++) out.push_back(g_ram.bytes[(address + i) & 0x1FFFFF]);
  return out;
}

// RAM holding the stock executable.
void stock_ram() {
  put(kFirst, kFirstStock);
  put(kSecond, kSecondStock);
}

struct Outcome {
  std::string out, err;
};

class ModBootWrites : public ::testing::Test {
 protected:
  // The table tests also call this by hand for each row, to start from zeroed RAM and empty logs.
  // It leaves the runtime state alone; arm() resets that.
  void SetUp() override {
    g_ram = StubRam{};
    ModGuestServices guest{};
    guest.read_byte = stub_read;
    guest.write_byte = stub_write;
    guest.mark_executable_range = stub_mark;
    mod_runtime_set_guest_services(&guest);
  }
  // Runtime state and services are global to the process, so both are cleared here to keep a plan
  // from reaching the next test.
  void TearDown() override {
    mod_runtime_set_guest_services(nullptr);
    state() = RuntimeMods();
  }
  // The runtime as a successful commit of `plan` leaves it.
  static void arm(const ModResolution& plan, std::uint32_t entry = kEntry) {
    // Assigning a new RuntimeMods drops any earlier decision. The entry is stored without its
    // segment bits (0x80010000 becomes 0x00010000), and the sector indexes are rebuilt after the
    // plan is in place because they are derived from it.
    RuntimeMods& s = state();
    s = RuntimeMods();
    s.initialized = true;
    s.entry_pc = entry & 0x1FFFFFFFu;
    s.active = plan;
    rebuild_sector_indexes(s);
  }
  // Runs the steps with both output streams captured and returns the text. Calls must not be
  // nested, since gtest allows one capture per stream at a time.
  static Outcome run(const std::function<void()>& steps) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    steps();
    Outcome o;
    o.err = testing::internal::GetCapturedStderr();
    o.out = testing::internal::GetCapturedStdout();
    return o;
  }
};

TEST_F(ModBootWrites, EntryPcMatchesInEverySegmentAndOnlyThere) {
  // The same physical address seen through KUSEG, KSEG0 and KSEG1; each reduces to 0x00010000.
  for (const std::uint32_t pc : {0x00010000u, 0x80010000u, 0xA0010000u}) {
    SCOPED_TRACE(pc);
    SetUp();
    stock_ram();
    arm(two_writes());
    const Outcome o = run([&] {
      // A dispatch elsewhere must leave the decision open as well as write nothing, or the next
      // call would have no effect.
      mod_runtime_on_dispatch(0x80010004u);  // inside the executable, not its entry
      EXPECT_TRUE(g_ram.writes.empty());
      mod_runtime_on_dispatch(pc);
    });
    EXPECT_EQ(o.out, "tarvel: applied mod plan f1ngerpr1nt\n");
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(at(kFirst, 4), kFirstPatched);
    EXPECT_EQ(at(kSecond, 5), kSecondPatched);
    // Marks use physical addresses, 0x80010100 becoming 0x00010100, with one range per write in
    // plan order.
    EXPECT_EQ(g_ram.marks, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0x00010100u, 4}, {0x00010200u, 5}}));
    EXPECT_TRUE(state().boot_decided);
    // Decided: the entry is not looked at again.
    put(kFirst, kFirstStock);
    // The first range holds stock bytes again and the log is empty, so a second pass over the
    // entry would have something to write and would be seen.
    g_ram.writes.clear();
    mod_runtime_on_dispatch(pc);
    EXPECT_TRUE(g_ram.writes.empty());
  }
}

// One row: a plan, the RAM it meets, and the exact messages, writes and marks that a single entry
// dispatch must produce.
struct DecisionCase {
  std::string name;
  ModResolution plan;
  std::function<void()> ram;  // RAM before the entry is dispatched
  std::string out, err;
  std::vector<std::pair<std::uint32_t, std::uint8_t>> writes;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> marks;
};

TEST_F(ModBootWrites, DecisionAtTheEntryTable) {
  ModResolution disc_only = plan_of({});
  // Stock RAM holds 0 at address 0 while this write expects 1. Taken for a boot write it would
  // fail the guard, so the applied message shows that its target was respected.
  disc_only.writes.push_back(main_write(0, {1}, {2}));
  disc_only.writes[0].target = ModPatchTarget::disc_user;
  ModResolution::Write sparse = main_write(kFirst, kFirstStock, {});
  // Each field is an offset and its bytes: 1 and 3 land at 0x80010101 and 0x80010103. Bytes 0 and
  // 2 of the range must not be rewritten.
  sparse.fields = {{1, {0x77}}, {3, {0x88}}};

  // The last row prints 0xA0010100 unmasked and fails because that byte is 0xAB in stock RAM, not
  // 0x5A.
  const std::vector<DecisionCase> cases = {
      {"second_write_differs_in_its_fourth_byte", two_writes(),
       [] {
         stock_ram();
         // Byte 3 of the second range is 0x05 in the stock executable. The first write matches in
         // full, yet the row expects no writes: every guard must pass before any byte changes.
         put(kSecond + 3, {0x99});
       },
       "", "tarvel: mod plan f1ngerpr1nt rejected at 0x80010203 (expected-byte guard failed; booting unmodified)\n",
       {}, {}},
      {"disc_writes_only_report_applied_and_leave_ram", disc_only, stock_ram,
       "tarvel: applied mod plan f1ngerpr1nt\n", "", {}, {}},
      {"empty_plan_decides_silently", plan_of({}), stock_ram, "", "", {}, {}},
      {"fields_write_and_mark_only_themselves", plan_of({sparse}), stock_ram,
       "tarvel: applied mod plan f1ngerpr1nt\n", "", {{0x80010101u, 0x77}, {0x80010103u, 0x88}},
       {{0x00010101u, 1}, {0x00010103u, 1}}},
      {"guard_address_is_the_offset_as_given", plan_of({main_write(0xA0010100u, {0x5A}, {0x00})}), stock_ram, "",
       "tarvel: mod plan f1ngerpr1nt rejected at 0xA0010100 (expected-byte guard failed; booting unmodified)\n", {},
       {}},
  };
  for (const DecisionCase& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.ram();
    arm(c.plan);
    const Outcome o = run([] { mod_runtime_on_dispatch(kEntry); });
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(g_ram.writes, c.writes);
    EXPECT_EQ(g_ram.marks, c.marks);
    // Rejected, empty and disc-only plans count as decided too.
    EXPECT_TRUE(state().boot_decided);
  }
}

struct LoadCase {
  std::string name;
  std::function<void()> before;  // what happened before the state load (RAM, dispatches)
  std::function<void()> image;   // the RAM the state image restores
  std::string out, err;
  bool written;      // the plan's bytes are in RAM afterwards
  bool decided;      // boot_decided afterwards
  bool entry_later;  // a later entry dispatch still applies the plan
};

TEST_F(ModBootWrites, StateLoadTable) {
  const std::string reapplied = "tarvel: reapplied mod plan f1ngerpr1nt after savestate restore\n";
  const auto stock_image = [] { stock_ram(); };
  // An image saved after the plan was applied already holds the replacement bytes, so the guard
  // has to accept those as well as the stock ones.
  const auto patched_image = [] {
    put(kFirst, kFirstPatched);
    put(kSecond, kSecondPatched);
  };
  // Stock or patched is judged for each write separately, not for the plan as a whole.
  const auto mixed_image = [] {
    put(kFirst, kFirstPatched);
    put(kSecond, kSecondStock);
  };
  const auto other_executable = [] {
    put(kFirst, {0xDE, 0xAD, 0xBE, 0xEF});
    put(kSecond, kSecondStock);
  };
  // Zeroed RAM matches neither form, so the load reports a failed guard but must leave the
  // decision to the entry.
  const auto bios_start = [] { std::fill(g_ram.bytes.begin(), g_ram.bytes.end(), 0); };
  const auto nothing = [] {};
  const auto booted = [] {
    stock_ram();
    mod_runtime_on_dispatch(kEntry);
  };
  const auto rejected_at_boot = [] {
    put(kFirst, {0xDE, 0xAD, 0xBE, 0xEF});
    mod_runtime_on_dispatch(kEntry);
  };
  const std::string guard_failed =
      "tarvel: mod plan f1ngerpr1nt rejected after savestate restore at 0x80010100 (expected-byte guard failed)\n";

  // The same foreign image gives opposite results: a plan accepted at the entry is written over it
  // without a check, while a rejected plan is checked again and refused.
  const std::vector<LoadCase> cases = {
      {"decided_plan_is_written_again_without_a_guard", booted, other_executable, reapplied, "", true, true, false},
      {"before_the_entry_with_stock_bytes", nothing, stock_image, reapplied, "", true, true, false},
      {"before_the_entry_with_patched_bytes", nothing, patched_image, reapplied, "", true, true, false},
      {"before_the_entry_with_mixed_bytes", nothing, mixed_image, reapplied, "", true, true, false},
      {"during_the_bios_start_the_entry_decides_later", nothing, bios_start, "", guard_failed, false, false, true},
      // A plan rejected at the entry never writes into that executable unguarded.
      {"after_a_rejection_at_the_entry_other_executable", rejected_at_boot, other_executable, "", guard_failed, false,
       true, false},
      {"after_a_rejection_at_the_entry_the_plan_s_executable", rejected_at_boot, stock_image, reapplied, "", true, true,
       false},
  };
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    arm(two_writes());
    // The output is dropped here so that the later capture holds only what the state load prints.
    run(c.before);
    c.image();
    // Clears what the boot dispatch wrote, leaving the log to the state load alone.
    g_ram.writes.clear();
    const Bytes first_before = at(kFirst, 4);
    const Outcome o = run([] { mod_runtime_on_savestate_loaded(); });
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
    if (c.written) {
      EXPECT_EQ(at(kFirst, 4), kFirstPatched);
      EXPECT_EQ(at(kSecond, 5), kSecondPatched);
    } else {
      EXPECT_TRUE(g_ram.writes.empty());
      EXPECT_EQ(at(kFirst, 4), first_before);
    }
    EXPECT_EQ(state().boot_decided, c.decided);
    // The entry dispatched afterwards: the program has copied the executable.
    stock_ram();
    // Only the row whose decision is still open prints here; a load that applied the plan has
    // already settled it.
    const Outcome later = run([] { mod_runtime_on_dispatch(kEntry); });
    EXPECT_EQ(later.out, c.entry_later ? "tarvel: applied mod plan f1ngerpr1nt\n" : "");
  }
}

TEST_F(ModBootWrites, StateLoadWithoutAPlanInForceDoesNothing) {
  stock_ram();
  ModResolution failed = two_writes();
  // The writes and the stock RAM would pass the guard, so the silence can come only from the ok
  // flag.
  failed.ok = false;
  arm(failed);
  const Outcome o = run([] { mod_runtime_on_savestate_loaded(); });
  EXPECT_EQ(o.out + o.err, "");
  EXPECT_TRUE(g_ram.writes.empty());
  state().initialized = false;
  arm(two_writes());
  // Must follow arm(), which sets the flag to true.
  state().initialized = false;
  const Outcome uninitialised = run([] {
    mod_runtime_on_savestate_loaded();
    mod_runtime_on_dispatch(kEntry);
  });
  EXPECT_EQ(uninitialised.out + uninitialised.err, "");
  EXPECT_TRUE(g_ram.writes.empty());
}

TEST_F(ModBootWrites, StateLoadOfAPlanWithoutBootWritesIsSilent) {
  ModResolution disc_only = plan_of({main_write(0, {1}, {2})});
  disc_only.writes[0].target = ModPatchTarget::disc_raw;
  arm(disc_only);
  run([] { mod_runtime_on_dispatch(kEntry); });
  const Outcome decided = run([] { mod_runtime_on_savestate_loaded(); });
  EXPECT_EQ(decided.out + decided.err, "");
  // Arming again clears the decision made above, so this load happens before the entry.
  arm(disc_only);
  const Outcome before_entry = run([] { mod_runtime_on_savestate_loaded(); });
  EXPECT_EQ(before_entry.out + before_entry.err, "");
  // The load settles the decision even though the plan has nothing to write to RAM.
  EXPECT_TRUE(state().boot_decided);
  EXPECT_TRUE(g_ram.writes.empty());
}

// Goes through a real manifest and commit instead of arm(), to check the flags that a commit
// itself resets.
TEST_F(ModBootWrites, ACommitReArmsTheDecisionAndForgetsTheRejection) {
  test::TempFolder dir;
  const fs::path mods = dir.path() / "mods";
  // Same address and bytes as kFirst, kFirstStock and kFirstPatched, so the helpers above fit this
  // plan.
  test::write_text(mods / "installed/w/1.0.0/manifest.toml",
                   test::legacy_manifest("w", "1.0.0") +
                       "[[patch]]\ntarget = \"main_exe\"\naddress = 0x80010100\nexpected = \"AB CD EF 01\"\n"
                       "replace = \"11 22 33 44\"\n");
  ASSERT_TRUE(mod_runtime_initialize(mods, "SLUS-00001", kEntry, ""));
  std::string error;
  ASSERT_TRUE(state().manager.set_enabled("w", true, &error)) << error;
  ASSERT_TRUE(mod_runtime_commit("", &error)) << error;
  put(kFirst, {0xDE, 0xAD, 0xBE, 0xEF});
  const Outcome rejected = run([] { mod_runtime_on_dispatch(kEntry); });
  EXPECT_NE(rejected.err.find("rejected at 0x80010100"), std::string::npos) << rejected.err;
  // Nothing was changed in the selection; committing again is enough to clear both flags.
  ASSERT_TRUE(mod_runtime_commit("", &error)) << error;
  EXPECT_FALSE(state().boot_decided);
  EXPECT_FALSE(state().boot_rejected);
  stock_ram();
  const Outcome applied = run([] { mod_runtime_on_dispatch(kEntry); });
  // The fingerprint is computed by the commit here, so it is read back from the active plan.
  EXPECT_EQ(applied.out, "tarvel: applied mod plan " + state().active.fingerprint + "\n");
  EXPECT_EQ(at(kFirst, 4), kFirstPatched);
}

}  // namespace
}  // namespace TarvelV4
