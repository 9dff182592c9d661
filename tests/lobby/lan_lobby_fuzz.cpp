// Fuzzes what the LAN lobby reads from outside: any bytes as a datagram to
// each receiver's parser (host: JOIN, LEAVE; guest: the four UPDATE forms,
// START; browser: BEACON) and as the state file. Parsers must return, keep
// their clamps, and leave a refused message's target untouched; the state
// file read back from what the writer made of it must give the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "psx-runtime/lobby/lobby_internal.h"
#include "tests/support/fuzz_work_dir.h"

namespace {

void check_roster(const ZqLanLobbyState& s) {
  if (s.slot_count < 2 || s.slot_count > kZqLanMaxSeats) std::abort();
  if (s.host_slot < 0 || s.host_slot >= s.slot_count) std::abort();
  if (s.session_id == 0) std::abort();
}

void check_bios(const ZqLanSeatBios* bios) {
  for (int i = 0; i < kZqLanMaxSeats; i++)
    if (bios[i].known && !bios[i].can_openbios && !bios[i].can_scph1001) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A receiver sees at most its buffer, up to the first NUL.
  std::string bytes(reinterpret_cast<const char*>(data), size > 1535 ? 1535 : size);
  bytes.resize(std::string(bytes.c_str()).size());
  const std::string_view d = bytes;
  PlatSockAddr4 from = lan_addr(0x0701A8C0u, 50000);

  LanJoin join;
  if (lan_parse_join3(d, &join) && join.name.size() > 63) std::abort();
  lan_parse_join1(d, from, &join);
  lan_parse_leave(d);

  ZqLanLobbyState untouched;
  untouched.lobby_name = "mirror";
  for (auto parse : {lan_parse_update3, lan_parse_update2, lan_parse_update1}) {
    ZqLanLobbyState s = untouched;
    if (parse(d, &s))
      check_roster(s);
    else if (lan_state_file_text(s) != lan_state_file_text(untouched))
      std::abort();
  }
  ZqLanSeatBios bios[kZqLanMaxSeats];
  ZqLanLobbyState s4 = untouched;
  if (lan_parse_update4(d, &s4, bios)) check_roster(s4);
  check_bios(bios);

  LanStart start;
  lan_parse_start(d, &start);
  if (start.has_delay && (start.input_delay < 2 || start.input_delay > 20)) std::abort();
  if (start.has_prediction && (start.input_prediction < 2 || start.input_prediction > 16)) std::abort();

  ZqLanDiscoveredLobby e;
  if (lan_parse_beacon(d, from, &e) && (e.seats < 2 || e.seats > 8 || e.session_id == 0)) std::abort();

  // The state file: the reader through the file itself, then the writer's
  // text read back.
  static const std::filesystem::path dir = vor_fuzz::work_dir("lan_lobby_fuzz");
  std::filesystem::current_path(dir);
  {
    std::ofstream out(dir / "netplay_lan_lobby.txt", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), (std::streamsize)size);
  }
  ZqLanLobbyState read;
  zq_np_read_lan_state(&read);
  check_roster(read);
  const std::string once = lan_state_file_text(read);
  if (lan_state_file_text(lan_parse_state_file(once)) != once) std::abort();
  return 0;
}
