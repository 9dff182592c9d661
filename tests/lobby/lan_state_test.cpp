// The LAN lobby state file: what the reader makes of files as they are found
// (legacy forms, bad numbers, short files), what the writer puts in them
// (no password, one value a line, the session BIOS line), the guest mirror,
// and that a reader in another process never sees half a lobby.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lobby_test_support.h"
#include "platform/platform.h"
#include "psx-runtime/lobby/lobby_internal.h"

using namespace lobby_test;

namespace {

// The state functions use a fixed file name in the current folder, so each test gets a folder of
// its own, and reset_all clears the hosting and mirror globals that decide where reads and writes
// go.
class LanStateFile : public ::testing::Test {
 protected:
  void SetUp() override { reset_all(); }
  void TearDown() override { reset_all(); }

  void write_lines(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& l : lines) text += l + "\n";
    write_text(cwd.file(), text);
  }

  // A final line feed adds no entry of its own, so a last entry of "" means that the file really
  // ends in an empty line.
  std::vector<std::string> file_lines() {
    std::vector<std::string> out;
    std::string text = read_text(cwd.file());
    size_t pos = 0;
    while (pos < text.size()) {
      const size_t lf = text.find('\n', pos);
      out.push_back(text.substr(pos, lf - pos));
      pos = lf + 1;
    }
    return out;
  }

  TempCwd cwd;
};

// Too long even for 64 bits, so the reader has to saturate while it converts rather than
// afterwards.
const std::string k30Digits = "123456789012345678901234567890";

// The expected fields hold for refused files too. The names list needs slot_count entries, as the
// test indexes it by seat.
struct ReadRow {
  const char* what;
  std::vector<std::string> lines;
  bool reads;
  int slot_count;
  int host_slot;
  uint32_t session_id;
  std::vector<std::string> names;  // the first slot_count seats
  bool has_password;
};

// The line order is lobby, game, endpoint, host name, guest name, started, host seat, password
// flag, session, seat count, then names and ids. A bad seat count falls back to 2, so 9 gives 2
// here, although UPDATE cuts it to 8. Without a count, in the nine-line form, the seats are built
// from the two name lines: host seat 1 puts "HostName" in seat 1 and "GuestName" in seat 0.
TEST_F(LanStateFile, reader_applies_the_line_rules) {
  const ReadRow rows[] = {
      {"seat count 9 is not kept",
       {"L", "G", "10.0.0.1:7777", "A", "B", "0", "0", "0", "5", "9", "A", "B", "idA", "idB"},
       true, 2, 0, 5, {"A", "B"}, false},
      {"host seat beyond the seats",
       {"L", "G", "10.0.0.1:7777", "A", "B", "0", "5", "0", "1", "2", "A", "B"},
       true, 2, 0, 1, {"A", "B"}, false},
      {"legacy nine lines, host in seat 1",
       {"L", "G", "10.0.0.1:7777", "HostName", "GuestName", "0", "1", "0", "3"},
       true, 2, 1, 3, {"GuestName", "HostName"}, false},
      {"empty host endpoint", {"L", "G", "", "A", "B", "0", "0", "0", "1", "2", "A", "B"}, false, 2, 0, 1, {"A", "B"},
       false},
      {"thirty-digit numbers saturate, then the clamps apply",
       {"L", "G", "10.0.0.1:7777", "A", "B", "0", k30Digits, "0", k30Digits, k30Digits, "A", "B"},
       true, 2, 0, 4294967295u, {"A", "B"}, false},
      {"negative and wordy numbers",
       {"L", "G", "10.0.0.1:7777", "A", "B", "yes", "-3", "0", "-7", "three", "A", "B"},
       true, 2, 0, 1, {"A", "B"}, false},
      {"a password text of an older file is only a marker",
       {"L", "G", "10.0.0.1:7777", "A", "B", "0", "0", "hunter2", "1", "2", "A", "B"},
       true, 2, 0, 1, {"A", "B"}, true},
      {"three lines still read", {"L", "G", "10.0.0.1:7777"}, true, 2, 0, 1, {"", ""}, false},
      {"four seats, seats beyond empty",
       {"L", "G", "10.0.0.1:7777", "A", "B", "0", "2", "1", "9", "4", "P", "Q", "A", "", "i0"},
       true, 4, 2, 9, {"P", "Q", "A", ""}, true},
  };
  for (const ReadRow& row : rows) {
    SCOPED_TRACE(row.what);
    write_lines(row.lines);
    ZqLanLobbyState s;
    // An empty endpoint makes the reader return false, yet the state is filled in, so the checks
    // below run for that row as well.
    EXPECT_EQ(zq_np_read_lan_state(&s), row.reads);
    EXPECT_EQ(s.slot_count, row.slot_count);
    EXPECT_EQ(s.host_slot, row.host_slot);
    EXPECT_EQ(s.session_id, row.session_id);
    EXPECT_EQ(s.has_password, row.has_password);
    EXPECT_TRUE(s.password.empty());
    for (int i = 0; i < row.slot_count; i++) EXPECT_EQ(s.names[i], row.names[i]) << "seat " << i;
    // Seats beyond the count must come out empty, or a later raise of the count would bring back
    // old players.
    for (int i = row.slot_count; i < kZqLanMaxSeats; i++) EXPECT_TRUE(s.names[i].empty() && s.ids[i].empty());
    EXPECT_EQ(s.host_name, s.names[s.host_slot]);
  }
}

TEST_F(LanStateFile, reader_takes_ids_crlf_lines_and_a_last_line_without_newline) {
  // The carriage returns must be dropped: one left on the endpoint line would spoil its port. The
  // last line counts although nothing closes it.
  write_text(cwd.file(), "L\r\nG\r\n10.0.0.1:7777\r\nA\r\nB\r\n1\r\n0\r\n0\r\n4\r\n2\r\nA\r\nB\r\nidA\r\nidB\r\nscph1001");
  ZqLanLobbyState s;
  ASSERT_TRUE(zq_np_read_lan_state(&s));
  EXPECT_EQ(s.host_endpoint, "10.0.0.1:7777");
  EXPECT_TRUE(s.started);
  EXPECT_EQ(s.ids[0], "idA");
  EXPECT_EQ(s.ids[1], "idB");
  EXPECT_EQ(s.session_bios, "scph1001");
}

TEST_F(LanStateFile, missing_file_leaves_the_state_unchanged) {
  ZqLanLobbyState s;
  s.lobby_name = "kept";
  // Unlike a file with an empty endpoint, a missing file returns false without touching the
  // target.
  EXPECT_FALSE(zq_np_read_lan_state(&s));
  EXPECT_EQ(s.lobby_name, "kept");
}

TEST_F(LanStateFile, writer_puts_one_value_a_line_and_never_the_password) {
  ZqLanLobbyState s;
  // Both kinds of line break become spaces, since a raw one would shift all the lines after it.
  s.lobby_name = "Room\nwith\rbreaks";
  s.game_name = "PSX";
  s.host_endpoint = "10.0.0.1:7777";
  s.host_name = "Host";  // the host seat's name is empty: it takes this
  s.password = "hunter2";
  s.session_id = 0;
  s.names[1] = "Gu\nest";
  s.ids[0] = "id-host";
  s.ids[1] = "id-guest";
  ASSERT_TRUE(zq_np_write_lan_state(s));
  const std::string text = read_text(cwd.file());
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
  // Session 0 is written as 1 and the password as the flag 1. The last entry is the session BIOS
  // line, empty because the match hasn't started.
  const std::vector<std::string> want = {"Room with breaks", "PSX", "10.0.0.1:7777", "Host", "Gu est", "0", "0", "1",
                                         "1", "2", "Host", "Gu est", "id-host", "id-guest", ""};
  EXPECT_EQ(file_lines(), want);
  EXPECT_EQ(text.back(), '\n');

  // Another process learns only that a password is asked for; the hosting
  // process fills in the one it keeps in memory.
  ZqLanLobbyState other;
  ASSERT_TRUE(zq_np_read_lan_state(&other));
  EXPECT_TRUE(other.has_password);
  EXPECT_TRUE(other.password.empty());
  // Reading gives back the password only with the hosting flag set, and it comes from this
  // process's memory, never from the file.
  g_lnch_hosting_lan = true;
  g_lnch_lan_password = "hunter2";
  ZqLanLobbyState host;
  ASSERT_TRUE(zq_np_read_lan_state(&host));
  EXPECT_EQ(host.password, "hunter2");
  EXPECT_TRUE(host.has_password);
}

TEST_F(LanStateFile, session_bios_line_is_written_only_while_started) {
  ZqLanLobbyState s;
  s.host_endpoint = "10.0.0.1:7777";
  s.names[0] = "Host";
  s.names[1] = "Guest";
  // Set without started, so the writer has to leave the line empty; a BIOS from an earlier match
  // must not look like a settled one.
  s.session_bios = "scph1001";
  ASSERT_TRUE(zq_np_write_lan_state(s));
  EXPECT_EQ(file_lines().back(), "");
  ZqLanLobbyState r;
  ASSERT_TRUE(zq_np_read_lan_state(&r));
  EXPECT_TRUE(r.session_bios.empty());

  s.started = true;
  ASSERT_TRUE(zq_np_write_lan_state(s));
  // Ten header lines, two names, two ids and the BIOS line make 15.
  EXPECT_EQ(file_lines().size(), 15u);
  EXPECT_EQ(file_lines().back(), "scph1001");
  ASSERT_TRUE(zq_np_read_lan_state(&r));
  EXPECT_EQ(r.session_bios, "scph1001");
}

TEST_F(LanStateFile, mirror_takes_reads_and_writes_while_joined_to_another_machine) {
  write_lines({"File", "G", "10.0.0.1:7777", "A", "B", "0", "0", "0", "1", "2", "A", "B"});
  const std::string before = read_text(cwd.file());
  // From here on zq_np_write_lan_state and zq_np_read_lan_state work on a copy in memory, so
  // joining another machine's lobby can't overwrite a lobby file in this folder.
  g_lnch_remote_lan = true;
  ZqLanLobbyState s;
  s.lobby_name = "Mirror";
  s.host_endpoint = "10.0.0.9:7777";
  s.names[0] = "H";
  // The mirror applies the seat limit as well: 12 comes back as 8. The host name is taken from
  // seat 0, as host_name was never set.
  s.slot_count = 12;
  ASSERT_TRUE(zq_np_write_lan_state(s));
  ZqLanLobbyState r;
  ASSERT_TRUE(zq_np_read_lan_state(&r));
  EXPECT_EQ(r.lobby_name, "Mirror");
  EXPECT_EQ(r.slot_count, 8);
  EXPECT_EQ(r.host_name, "H");
  EXPECT_EQ(read_text(cwd.file()), before);
  // The browser and the join read the file all the same.
  ASSERT_TRUE(lan_read_state_file(&r));
  EXPECT_EQ(r.lobby_name, "File");
}

TEST_F(LanStateFile, failed_write_reports_false_and_leaves_no_temporary_file) {
  fs::create_directories(cwd.file() / "sub");  // a folder where the file should be
  ZqLanLobbyState s;
  s.host_endpoint = "10.0.0.1:7777";
  EXPECT_FALSE(zq_np_write_lan_state(s));
  int entries = 0;
  // Counts whatever lies beside the blocked path, which would be a temporary file the failed write
  // left behind.
  for (const auto& e : fs::directory_iterator(cwd.dir())) entries += e.path() != cwd.file();
  EXPECT_EQ(entries, 0);
}

TEST_F(LanStateFile, exit_hook_deletes_the_file_only_while_hosting) {
  ZqLanLobbyState s;
  s.host_endpoint = "10.0.0.1:7777";
  ASSERT_TRUE(zq_np_write_lan_state(s));
  // Without the hosting flag the file may belong to another process that hosts from this folder,
  // so it must stay.
  zq_np_lan_atexit_cleanup();
  EXPECT_TRUE(fs::exists(cwd.file()));
  g_lnch_hosting_lan = true;
  g_lnch_lan_password = "pw";
  zq_np_lan_atexit_cleanup();
  EXPECT_FALSE(fs::exists(cwd.file()));
  EXPECT_FALSE(g_lnch_hosting_lan);
  EXPECT_TRUE(g_lnch_lan_password.empty());
}

// A second process reads the file in a loop while this one rewrites it
// 1,000 times; every read must find a whole lobby.
TEST_F(LanStateFile, reader_in_another_process_never_sees_half_a_lobby) {
  ZqLanLobbyState s;
  s.host_endpoint = "10.0.0.1:7777";
  // Lobby, host and guest carry the same number, so a mix of two writes can be told from a whole
  // lobby. The long id changes its letter each time and makes the file bigger.
  auto fill = [&s](int i) {
    s.lobby_name = "Lobby " + std::to_string(i);
    s.names[0] = "Host " + std::to_string(i);
    s.names[1] = "Guest " + std::to_string(i);
    s.ids[1] = std::string(200, 'a' + i % 26);
  };
  // The first lobby is written before the child starts, so the child never finds the file missing.
  fill(0);
  ASSERT_TRUE(zq_np_write_lan_state(s));
  const std::string out = (cwd.dir() / "reader.txt").string();
  const char* argv[] = {LOBBY_CHILD_EXE, "--gtest_filter=Child.state_file_reader", nullptr};
  // Set before the spawn so that the child inherits the folder, and removed right after it, before
  // the assertion can leave the test.
  setenv("LOBBY_WORK", cwd.dir().c_str(), 1);
  PlatSpawnOptions options{};
  // The options hold only a pointer, so the string out must outlive the spawn call.
  options.stdout_path = out.c_str();
  options.stdin_null = 1;
  char err[256] = {0};
  PlatProcess* child = plat_spawn(argv, &options, err, sizeof err);
  unsetenv("LOBBY_WORK");
  ASSERT_NE(child, nullptr) << err;
  // Waits up to 2,000 x 5 ms, about ten seconds, for the child to report ready. Rewriting earlier
  // could finish before the first read and prove nothing.
  for (int i = 0; i < 2000 && !fs::exists(cwd.dir() / "reader.ready"); i++) plat_sleep_ms(5);
  // Not fatal, so that a child that never got ready is still stopped, waited for and closed below.
  EXPECT_TRUE(fs::exists(cwd.dir() / "reader.ready"));
  int failed_writes = 0;
  for (int i = 1; i <= 1000; i++) {
    fill(i);
    failed_writes += zq_np_write_lan_state(s) ? 0 : 1;
  }
  // Written only after the last rewrite, so the child keeps reading through all of them.
  write_text(cwd.dir() / "reader.stop", "");
  int code = -1;
  const int waited = plat_process_wait(child, 30000, &code);
  // A child that hasn't ended within 30 seconds is killed, so it can't outlive the test and its
  // folder. The assertions come after the close for the same reason.
  if (waited != 1) plat_process_kill(child);
  plat_process_close(child);
  EXPECT_EQ(failed_writes, 0);
  ASSERT_EQ(waited, 1);
  const std::string log = read_text(out);
  EXPECT_EQ(code, 0) << log;
  // GoogleTest also exits with 0 when the filter matches no test, so the log has to show that one
  // really ran and passed.
  EXPECT_NE(log.find("[  PASSED  ] 1 test."), std::string::npos) << log;
}

}  // namespace
