// The LAN lobby's text protocol: one message per IPv4 UDP datagram, a first
// line "VESKn VERB" and one field per further line. Here are the message
// formatters, the receivers' parsers (pure functions over the received bytes,
// so the fuzz targets drive them directly), the endpoint text rule and the
// number and line helpers shared with the state file.
//
// [SECTION] Text and numbers
// [SECTION] Endpoints
// [SECTION] Formatting
// [SECTION] Parsing
#include <climits>
#include <cstdio>
#include <cstring>

#include "psx-runtime/lobby/lobby_internal.h"

// ---- [SECTION] Text and numbers -----------------------------------------------

std::string lan_line(std::string_view value) {
  // A CR or LF inside a value would end its field early and shift every field after it, so each
  // becomes a space: "a\nb" goes out as "a b".
  std::string out(value);
  for (char& c : out)
    if (c == '\r' || c == '\n') c = ' ';
  return out;
}

// Returns at most max_bytes bytes of text, cutting only where a UTF-8 character starts. With
// max_bytes 1, the two-byte "é" gives an empty string: text[1] is a continuation byte, so n drops
// to 0.
std::string lan_cut(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  // text[n] is the first byte left out. It exists because text is longer than max_bytes here, and
  // if it continues a character, that character has to go as a whole.
  size_t n = max_bytes;
  // Back off over continuation bytes so no character is split.
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) n--;
  return std::string(text.substr(0, n));
}

namespace {

// The leading integer of text, saturated to [lo, hi]; no number gives 0.
int64_t saturating_number(std::string_view text, int64_t lo, int64_t hi) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\v' || text[i] == '\f' ||
                             text[i] == '\r' || text[i] == '\n'))
    i++;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int64_t value = 0;
  // The digits are gathered as a positive magnitude, so a negative number is bounded by -lo. For
  // INT_MIN that is 2147483648, which needs the 64-bit type.
  const int64_t limit = negative ? -lo : hi;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; i++) {
    const int digit = text[i] - '0';
    // Tested before the multiplication, so value never passes limit. With limit 2147483647 and
    // value 214748364, a digit 7 still fits, since (2147483647 - 7) / 10 is 214748364; a digit 8
    // gives 214748363 and saturates.
    if (value > (limit - digit) / 10) {
      value = limit;
      break;
    }
    value = value * 10 + digit;
  }
  return negative ? -value : value;
}

}  // namespace

int lan_to_int(std::string_view text) { return (int)saturating_number(text, INT_MIN, INT_MAX); }

// A negative number becomes 0 instead of wrapping to a large id, and one above UINT32_MAX stays at
// UINT32_MAX. Text without a number also gives 0, which most session id readers here then turn
// into 1.
uint32_t lan_to_u32(std::string_view text) {
  const int64_t v = saturating_number(text, -(int64_t)UINT32_MAX, UINT32_MAX);
  return v < 0 ? 0u : (uint32_t)v;
}

int lan_clamp(int value, int lo, int hi) { return value < lo ? lo : value > hi ? hi : value; }

// Fills a fixed char array and always ends it with a NUL, cutting the text to size - 1 bytes on a
// character boundary. size must be at least 1, or size - 1 wraps around.
void lan_copy_field(char* field, size_t size, std::string_view text) {
  const std::string cut = lan_cut(text, size - 1);
  std::memcpy(field, cut.data(), cut.size());
  field[cut.size()] = '\0';
}

// ---- [SECTION] Endpoints ------------------------------------------------------

int lan_endpoint_port(std::string_view endpoint) {
  const size_t colon = endpoint.rfind(':');
  if (colon == std::string_view::npos) return 7777;
  const int port = lan_to_int(endpoint.substr(colon + 1));
  return port >= 1 && port <= 65535 ? port : 7777;
}

// Splits at the last colon and accepts only a host that plat_sock_parse_ipv4 can read. *out is
// written on success alone, so after false the caller's address is unchanged.
bool lan_endpoint_addr(std::string_view endpoint, PlatSockAddr4* out) {
  const size_t colon = endpoint.rfind(':');
  const std::string_view host = colon == std::string_view::npos ? endpoint : endpoint.substr(0, colon);
  if (host.empty() || host.size() > 63) return false;
  // The view is not NUL-terminated at the colon, so the host is copied to get a C string.
  const std::string text(host);
  uint32_t addr_be = 0;
  if (!plat_sock_parse_ipv4(text.c_str(), &addr_be)) return false;
  *out = lan_addr(addr_be, lan_endpoint_port(endpoint));
  return true;
}

PlatSockAddr4 lan_addr(uint32_t addr_be, int port) {
  PlatSockAddr4 a{};
  a.family = PLAT_AF_INET4;
  // Swaps the two port bytes, so that a little-endian machine holds them in network order: 7777 is
  // 0x1E61 and is stored as 0x611E, with 0x1E first in memory.
  a.port_be = (uint16_t)(((port & 0xFF) << 8) | ((port >> 8) & 0xFF));
  a.addr_be = addr_be;
  return a;
}

namespace {

uint32_t host_order_addr(const PlatSockAddr4& a) {
  const uint8_t* b = reinterpret_cast<const uint8_t*>(&a.addr_be);
  return ((uint32_t)b[0] << 24) | ((uint32_t)b[1] << 16) | ((uint32_t)b[2] << 8) | b[3];
}

int host_order_port(const PlatSockAddr4& a) {
  const uint8_t* b = reinterpret_cast<const uint8_t*>(&a.port_be);
  return (b[0] << 8) | b[1];
}

}  // namespace

std::string lan_addr_text(const PlatSockAddr4& addr) {
  const uint32_t a = host_order_addr(addr);
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
  return text;
}

// Both sides are in network order, so the raw values compare without conversion. The family is not
// looked at.
bool lan_same_addr_port(const PlatSockAddr4& a, const PlatSockAddr4& b) {
  return a.addr_be == b.addr_be && a.port_be == b.port_be;
}

// ---- [SECTION] Formatting -----------------------------------------------------

const char kLanBrowse[] = "VESK1 BROWSE\n";
const char kLanPing[] = "VESK1 PING\n";
const char kLanPong[] = "VESK1 PONG\n";
const char kLanKick[] = "VESK1 KICK\n";
const char kLanErrBadPassword[] = "VESK1 ERR\nbad_password\n";
const char kLanErrFull[] = "VESK1 ERR\nfull\n";

namespace {

// Message buffers and the bounds the roster entries are appended within.
constexpr size_t kBeaconBuffer = 768;
constexpr size_t kLeaveBuffer = 160;
constexpr size_t kStartBuffer = 128;
constexpr size_t kUpdate3Buffer = 1536;
// Checked before a seat is appended. An id and a name of 63 bytes each take 128 bytes with their
// line ends, so 1407 + 128 = 1535 still leaves room for the NUL in 1536.
constexpr size_t kUpdate3Bound = 1407;
constexpr size_t kUpdate4Buffer = 2048;
// A version 4 seat adds four one-digit flag lines, 8 bytes more: 1887 + 136 = 2023, below 2048.
constexpr size_t kUpdate4Bound = 1887;

void add_line(std::string& out, std::string_view value) {
  out += lan_line(value);
  out += '\n';
}

void add_number(std::string& out, long long value) {
  out += std::to_string(value);
  out += '\n';
}

// A message fits a buffer of n bytes when it leaves room for the NUL.
std::string fitted(std::string message, size_t buffer) { return message.size() < buffer ? message : std::string(); }

// Writes the four lines that read_roster_header takes back in the same order: seats, host slot,
// started, session id. Session id 0 goes out as 1, and the reader applies the same rule.
std::string roster_header(const char* first_line, const ZqLanLobbyState& s) {
  std::string out = first_line;
  add_number(out, s.slot_count);
  add_number(out, s.host_slot);
  add_number(out, s.started ? 1 : 0);
  add_number(out, s.session_id ? s.session_id : 1);
  return out;
}

}  // namespace

// The line order has to match lan_parse_beacon, which knows fields only by position. A message too
// long for its buffer comes back empty, and lan_send drops empty messages.
std::string lan_format_beacon(const ZqLanLobbyState& s) {
  std::string out = "VESK1 BEACON\n";
  add_line(out, s.lobby_name.empty() ? "LAN Lobby" : s.lobby_name);
  add_line(out, s.game_name.empty() ? "PSX" : s.game_name);
  add_line(out, s.host_endpoint);
  add_number(out, lan_named_seats(s));
  add_number(out, s.slot_count < 2 ? 2 : s.slot_count);
  // Only whether a password is asked for is announced, never the password itself.
  add_number(out, s.has_password || !s.password.empty() ? 1 : 0);
  add_number(out, s.session_id ? s.session_id : 1);
  add_number(out, lan_clamp(g_lnch_lobby_input_delay, 2, 20));
  add_number(out, lan_clamp(g_lnch_lobby_input_prediction, 2, 16));
  add_number(out, g_lnch_rollback ? 1 : 0);
  return fitted(out, kBeaconBuffer);
}

std::string lan_format_join(const std::string& player_id, const std::string& name, const std::string& password) {
  std::string head = "VESK3 JOIN\n";
  add_line(head, player_id);
  add_line(head, name);
  add_line(head, password);
  char message[448];
  // length goes into the append call and comes back changed by it. It stays -1 when the three
  // lines do not fit in message, and a negative length afterwards makes the whole JOIN an empty
  // string.
  int length = -1;
  if (head.size() < sizeof message) {
    std::memcpy(message, head.c_str(), head.size() + 1);
    length = (int)head.size();
  }
  zq_np_append_lan_bios_join(message, &length);
  return length < 0 ? std::string() : std::string(message, (size_t)length);
}

std::string lan_format_leave(const std::string& player_id) {
  std::string out = "VESK3 LEAVE\n";
  add_line(out, player_id);
  return fitted(out, kLeaveBuffer);
}

// Appends an id line and a name line per seat while the text is within the bound. If the loop
// stops before all n seats are written, the result is empty rather than a partial roster.
std::string lan_format_update3(const ZqLanLobbyState& s) {
  std::string out = roster_header("VESK3 UPDATE\n", s);
  const int n = lan_clamp(s.slot_count, 0, kZqLanMaxSeats);
  int written = 0;
  while (!out.empty() && out.size() <= kUpdate3Bound && written < n) {
    add_line(out, s.ids[written]);
    add_line(out, s.names[written]);
    written++;
  }
  // A roster short of seats would be ignored by every guest.
  return written == n ? fitted(out, kUpdate3Buffer) : std::string();
}

// Like version 3, with four BIOS flag lines after each name. bios must have an entry for every
// seat up to the clamped slot count.
std::string lan_format_update4(const ZqLanLobbyState& s, const ZqLanSeatBios* bios) {
  std::string out = roster_header("VESK4 UPDATE\n", s);
  const int n = lan_clamp(s.slot_count, 0, kZqLanMaxSeats);
  int written = 0;
  while (!out.empty() && out.size() <= kUpdate4Bound && written < n) {
    const ZqLanSeatBios& b = bios[written];
    add_line(out, s.ids[written]);
    add_line(out, s.names[written]);
    add_number(out, b.known ? 1 : 0);
    add_number(out, b.prefer_openbios ? 1 : 0);
    add_number(out, b.can_openbios ? 1 : 0);
    add_number(out, b.can_scph1001 ? 1 : 0);
    written++;
  }
  return written == n ? fitted(out, kUpdate4Buffer) : std::string();
}

std::string lan_format_start(const ZqLanLobbyState& s, const char* token) {
  std::string out = "VESK1 START\n";
  add_number(out, s.session_id ? s.session_id : 1);
  add_number(out, lan_clamp(g_lnch_lobby_input_delay, 2, 20));
  add_number(out, lan_clamp(g_lnch_lobby_input_prediction, 2, 16));
  add_number(out, g_lnch_rollback ? 1 : 0);
  // A null or empty token is sent as "openbios", the same value lan_parse_start puts in for an
  // empty token line.
  add_line(out, token && token[0] ? token : "openbios");
  return fitted(out, kStartBuffer);
}

// ---- [SECTION] Parsing --------------------------------------------------------

bool lan_has_prefix(std::string_view datagram, const char* prefix, size_t n) {
  return datagram.size() >= n && std::memcmp(datagram.data(), prefix, n) == 0;
}

namespace {

// Fields are cut line by line at each "\n".
class LineCursor {
 public:
  // substr throws when the start lies past the end, so a datagram shorter than its first line
  // gives an empty cursor instead. The cursor and the fields it returns point into the datagram,
  // which must outlive them.
  LineCursor(std::string_view datagram, size_t start) : text_(datagram.substr(start < datagram.size() ? start : datagram.size())) {}

  bool at_end() const { return text_.empty(); }

  // A field that must end: false without a following "\n".
  bool ended(std::string_view* out) {
    const size_t lf = text_.find('\n');
    // The cursor does not move on failure, so the unfinished text is still there to read.
    if (lf == std::string_view::npos) return false;
    *out = text_.substr(0, lf);
    text_.remove_prefix(lf + 1);
    return true;
  }

  // A field that runs to its "\n" or to the end; *had_lf tells which.
  std::string_view rest(bool* had_lf = nullptr) {
    // Without an "\n", lf is npos and substr takes all that remains. At the end of the text this
    // gives an empty field, which is how the parsers recognise optional lines that were not sent.
    const size_t lf = text_.find('\n');
    std::string_view out = text_.substr(0, lf);
    if (had_lf) *had_lf = lf != std::string_view::npos;
    text_.remove_prefix(lf == std::string_view::npos ? text_.size() : lf + 1);
    return out;
  }

 private:
  std::string_view text_;
};

// Display names and player ids from the network keep at most 63 bytes, so
// that every roster of eight seats fits its message.
constexpr size_t kPeerTextMax = 63;

// The both-zero rule: flags that allow no BIOS can run OpenBIOS.
ZqLanSeatBios known_flags(bool prefer_openbios, bool can_openbios, bool can_scph1001) {
  ZqLanSeatBios b{1, prefer_openbios ? 1 : 0, can_openbios ? 1 : 0, can_scph1001 ? 1 : 0};
  if (!b.can_openbios && !b.can_scph1001) b.can_openbios = 1;
  return b;
}

// The four header lines of VESK2..VESK4 UPDATE.
bool read_roster_header(LineCursor& c, ZqLanLobbyState* s) {
  std::string_view seats, host, started, session;
  // All four lines are read before *s changes, so a short header leaves it as it was.
  if (!c.ended(&seats) || !c.ended(&host) || !c.ended(&started) || !c.ended(&session)) return false;
  // Out-of-range values are repaired, not refused: a seat count of 1 becomes 2, and a host slot at
  // or above the seat count becomes 0.
  s->slot_count = lan_clamp(lan_to_int(seats), 2, kZqLanMaxSeats);
  const int host_slot = lan_to_int(host);
  s->host_slot = host_slot >= 0 && host_slot < s->slot_count ? host_slot : 0;
  s->started = lan_to_int(started) != 0;
  const uint32_t id = lan_to_u32(session);
  s->session_id = id ? id : 1;
  // Clears every seat, including those past slot_count, so that names from an earlier, larger
  // roster do not linger.
  for (int i = 0; i < kZqLanMaxSeats; i++) {
    s->names[i].clear();
    s->ids[i].clear();
  }
  return true;
}

}  // namespace

// Start 11 is the length of "VESK3 JOIN\n". Id and name must end in "\n", while the password may
// run to the end. The BIOS lines are optional: if one is missing or empty, or the token is not a
// known one, the join still succeeds with the BIOS unknown.
bool lan_parse_join3(std::string_view d, LanJoin* out) {
  LineCursor c(d, 11);
  std::string_view id, name;
  if (!c.ended(&id) || !c.ended(&name)) return false;
  out->player_id = lan_cut(id, kPeerTextMax);
  out->name = lan_cut(name, kPeerTextMax);
  out->password = std::string(c.rest());
  out->bios = kZqLanSeatBiosUnknown;
  if (c.at_end()) return true;
  const std::string_view token = c.rest();
  if (c.at_end()) return true;
  const std::string_view can_open = c.rest();
  if (c.at_end()) return true;
  const std::string_view can_scph = c.rest();
  if (token.empty() || can_open.empty() || can_scph.empty()) return true;
  if (token != "openbios" && token != "scph1001") return true;
  out->bios = known_flags(token == "openbios", lan_to_int(can_open) != 0, lan_to_int(can_scph) != 0);
  return true;
}

bool lan_parse_join1(std::string_view d, const PlatSockAddr4& from, LanJoin* out) {
  LineCursor c(d, 11);
  std::string_view name;
  if (!c.ended(&name)) return false;
  out->name = lan_cut(name, kPeerTextMax);
  out->password = std::string(c.rest());
  char id[32];
  std::snprintf(id, sizeof id, "vesk1-%08x-%04x", host_order_addr(from), host_order_port(from));
  out->player_id = id;
  out->bios = kZqLanSeatBiosUnknown;
  return true;
}

std::string lan_parse_leave(std::string_view d) {
  LineCursor c(d, 12);
  // Cut to the same length as in lan_parse_join3, so that an overlong id still equals the one kept
  // from its JOIN.
  return lan_cut(c.rest(), kPeerTextMax);
}

bool lan_parse_update3(std::string_view d, ZqLanLobbyState* state) {
  LineCursor c(d, 13);
  // Parsing works on a copy, so a datagram that breaks off midway leaves *state untouched.
  // Starting from the old state also keeps what an UPDATE does not carry, such as the lobby name
  // and endpoint.
  ZqLanLobbyState s = *state;
  if (!read_roster_header(c, &s)) return false;
  for (int i = 0; i < s.slot_count; i++) {
    std::string_view id;
    if (!c.ended(&id)) return false;
    s.ids[i] = std::string(id);
    // Only the last seat's name can lack its "\n": after any earlier one, the next id would be
    // missing and the datagram refused.
    s.names[i] = std::string(c.rest());
  }
  // Derives the host and guest names from the new seats. If the host's seat came in empty, it is
  // filled with the host name kept from the old state.
  zq_np_lan_sync_legacy_names(s);
  *state = std::move(s);
  return true;
}

bool lan_parse_update4(std::string_view d, ZqLanLobbyState* state, ZqLanSeatBios* bios) {
  // Done before any check, so after false the caller's flags are all unknown even though *state is
  // unchanged.
  for (int i = 0; i < kZqLanMaxSeats; i++) bios[i] = kZqLanSeatBiosUnknown;
  LineCursor c(d, 13);
  ZqLanLobbyState s = *state;
  if (!read_roster_header(c, &s)) return false;
  ZqLanSeatBios read[kZqLanMaxSeats];
  for (int i = 0; i < kZqLanMaxSeats; i++) read[i] = kZqLanSeatBiosUnknown;
  for (int i = 0; i < s.slot_count; i++) {
    std::string_view id, name, known, prefer, can_open, can_scph;
    // Every one of the six lines must end in "\n", the last seat's included, so a roster cut short
    // anywhere is refused.
    if (!c.ended(&id) || !c.ended(&name) || !c.ended(&known) || !c.ended(&prefer) || !c.ended(&can_open) ||
        !c.ended(&can_scph))
      return false;
    s.ids[i] = std::string(id);
    s.names[i] = std::string(name);
    if (lan_to_int(known) != 0)
      read[i] = known_flags(lan_to_int(prefer) != 0, lan_to_int(can_open) != 0, lan_to_int(can_scph) != 0);
  }
  for (int i = 0; i < kZqLanMaxSeats; i++) bios[i] = read[i];
  zq_np_lan_sync_legacy_names(s);
  *state = std::move(s);
  return true;
}

bool lan_parse_update2(std::string_view d, ZqLanLobbyState* state) {
  LineCursor c(d, 13);
  ZqLanLobbyState s = *state;
  if (!read_roster_header(c, &s)) return false;
  // Version 2 has names but no ids, so the ids stay cleared by the header. Names missing at the
  // end read as empty seats and do not fail the parse.
  for (int i = 0; i < s.slot_count; i++) s.names[i] = std::string(c.rest());
  zq_np_lan_sync_legacy_names(s);
  *state = std::move(s);
  return true;
}

// The two-seat form: host name, guest name, host slot, started. All required lines are checked
// before *state is written, so no working copy is needed. The session id is left as it was.
bool lan_parse_update1(std::string_view d, ZqLanLobbyState* state) {
  LineCursor c(d, 13);
  std::string_view host_name, guest_name, host_slot;
  if (!c.ended(&host_name) || !c.ended(&guest_name) || !c.ended(&host_slot)) return false;
  const std::string_view started = c.rest();
  ZqLanLobbyState& s = *state;
  s.host_name = std::string(host_name);
  s.guest_name = std::string(guest_name);
  s.host_slot = host_slot == "1" ? 1 : 0;
  s.started = lan_to_int(started) != 0;
  s.slot_count = 2;
  for (int i = 0; i < kZqLanMaxSeats; i++) {
    s.names[i].clear();
    s.ids[i].clear();
  }
  // With two seats, 1 - host_slot is the other one: host slot 1 puts the guest in seat 0.
  s.names[s.host_slot] = s.host_name;
  s.names[1 - s.host_slot] = s.guest_name;
  return true;
}

bool lan_parse_start(std::string_view d, LanStart* out) {
  LineCursor c(d, 12);
  *out = LanStart{};
  bool had_lf = false;
  out->session_id = lan_to_u32(c.rest(&had_lf));
  // A START that stops after the session id is valid. has_fields stays false, which tells the
  // caller that no settings followed.
  if (!had_lf) return true;
  out->has_fields = true;
  // The declarators are evaluated from left to right, so their order here is the line order on the
  // wire.
  const std::string_view delay = c.rest(), prediction = c.rest(), rollback = c.rest(), token = c.rest();
  // The has_ flags separate a line that was empty or absent from one holding 0: "0" sets has_delay
  // and is clamped to 2, while an empty line leaves input_delay at its default.
  if ((out->has_delay = !delay.empty())) out->input_delay = lan_clamp(lan_to_int(delay), 2, 20);
  if ((out->has_prediction = !prediction.empty())) out->input_prediction = lan_clamp(lan_to_int(prediction), 2, 16);
  if ((out->has_rollback = !rollback.empty())) out->rollback = lan_to_int(rollback) != 0 ? 1 : 0;
  out->token = token.empty() ? "openbios" : std::string(token);
  return true;
}

bool lan_parse_beacon(std::string_view d, const PlatSockAddr4& from, ZqLanDiscoveredLobby* out) {
  LineCursor c(d, 13);
  std::string_view name, game, endpoint, players, seats, password;
  // Six ended lines and at least the start of a seventh are required. The settings after the
  // session id may be absent and get defaults below.
  if (!c.ended(&name) || !c.ended(&game) || !c.ended(&endpoint) || !c.ended(&players) || !c.ended(&seats) ||
      !c.ended(&password) || c.at_end())
    return false;
  const std::string_view session = c.rest(), delay = c.rest(), prediction = c.rest(), rollback = c.rest();
  *out = ZqLanDiscoveredLobby{};
  const std::string joined = from.family == PLAT_AF_INET4
                                 ? lan_addr_text(from) + ":" + std::to_string(lan_endpoint_port(endpoint))
                                 : std::string(endpoint);
  lan_copy_field(out->endpoint, sizeof out->endpoint, joined);
  lan_copy_field(out->name, sizeof out->name, name);
  lan_copy_field(out->game, sizeof out->game, game);
  out->players = lan_to_int(players);
  out->seats = lan_clamp(lan_to_int(seats), 2, kZqLanMaxSeats);
  out->has_password = lan_to_int(password) != 0 ? 1 : 0;
  const uint32_t id = lan_to_u32(session);
  out->session_id = id ? id : 1;
  // The values for absent lines, delay 2, prediction 4 and rollback on, equal the defaults the
  // lobby settings start with.
  out->input_delay = delay.empty() ? 2 : lan_clamp(lan_to_int(delay), 2, 20);
  out->input_prediction = prediction.empty() ? 4 : lan_clamp(lan_to_int(prediction), 2, 16);
  out->rollback = rollback.empty() ? 1 : (lan_to_int(rollback) != 0 ? 1 : 0);
  // A beacon carries no latency, so the entry starts at -1, which no measured time can be.
  out->latency_ms = -1;
  return true;
}
