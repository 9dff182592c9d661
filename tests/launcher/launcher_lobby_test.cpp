// The Lobby page and its Lobby Mods dialog without a window, over the
// scripted lobby table and the fake mod provider: the seat snapshot, the
// automatic match settings, the host's PLAY, drops between seats and
// tables, the memory-card toggle, the BIOS line, kicks, swaps, Lobby
// Settings, leaving, the mod plan and its downloads, and hostile tables.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "imgui.h"
#include "imgui_internal.h"
#include "launcher/launcher_lobby.h"
#include "launcher/launcher_model.h"
#include "launcher/launcher_netplay.h"
#include "launcher/launcher_views.h"
#include "tests/launcher/support/headless_imgui.h"
#include "tests/launcher/support/launcher_view_fakes.h"
#include "tests/launcher/support/lobby_script.h"

namespace {

using vor_launcher::LobbySnapshot;
using vor_test::ScriptedLobby;
using Strings = std::vector<std::string>;

// Both view resets belong to every test's setup because the views keep state outside the model: a
// running decline period or a fetched public address would otherwise reach the next test. np is
// declared before m because m->netplay points into it, so the table outlives the model.
struct Fixture {
  ScriptedLobby np;
  std::unique_ptr<LauncherModel> m{new LauncherModel{}};
  Fixture() {
    vor_launcher::netplay_views_reset();
    vor_launcher::lobby_views_reset();
    // The starting point is a two-player room on the Lobby page (view 7). The delay of 6 is the
    // manual field's value, so a test without lobby_manual_delay can tell it from the automatic
    // one.
    m->offer_netplay = 1;
    m->netplay = &np.table;
    m->view = 7;
    m->player_count = 2;
    m->profile = &launcher_profile_psx;
    m->np_input_delay = 6;
    m->np_rollback = 1;
  }
  // Reads the table anew on each call. A test that changes np must call it again, since a snapshot
  // taken earlier keeps the old seats.
  LobbySnapshot snap() {
    LobbySnapshot s;
    vor_launcher::np_lobby_snapshot(m.get(), &np.table, &s);
    return s;
  }
};

// The page and its footer drawn in a window-less UI context.
struct Page : Fixture {
  // Kept for frame(), which sizes the window from it each time; the layout test passes other
  // widths to move the page across its breakpoint.
  float width;
  vor_test::HeadlessImgui ui;
  LauncherTheme theme{};
  vor_test::FakeModProvider mods;
  explicit Page(float w = 1280) : width(w), ui(w, 900) { launcher_theme_for_platform("psx", &theme); }
  // Draws one whole frame the way the launcher stacks the page: the body in a child of fixed
  // height, then the footer outside it. Both can change the model, so state a test sets just
  // before a frame may be altered by the time the frame ends.
  void frame() {
    ui.frame_with([this] {
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(width, 900));
      ImGui::Begin("page", nullptr, ImGuiWindowFlags_NoDecoration);
      // A width of 0 takes what the window has left after its padding; 780 of the 900 pixels leave
      // the remainder to the footer.
      ImGui::BeginChild("body", ImVec2(0, 780));
      vor_launcher::draw_lobby(m.get(), &theme);
      ImGui::EndChild();
      vor_launcher::draw_lobby_footer(m.get(), &theme);
      ImGui::End();
    });
  }
  // Tests draw at least two frames after opening something or changing text, because ImGui sizes a
  // window from the frame before and hides a window that sizes itself while it is first measured.
  void frames(int n) {
    for (int i = 0; i < n; i++) frame();
  }
  // A plain substring search in the text gathered by ui. Checks that something is absent need a
  // phrase that occurs nowhere else on the page.
  bool shows(const std::string& text) const { return ui.text.find(text) != std::string::npos; }
  // The helper draws through the callback while it plays the mouse input. The extra frame
  // afterwards lets the text and items show what the click changed.
  void click_at(ImVec2 at) {
    vor_test::HeadlessImgui::click_with(at, [this] { frame(); });
    frame();
  }
  // Works from the rectangles of the last drawn frame, so at least one frame must come first. nth
  // chooses among items that share a label, counted from 0. A missing item gives false, not a
  // click elsewhere, and a disabled item is still clicked.
  bool click(const std::string& label, size_t nth = 0) {
    const vor_test::HeadlessItem* i = ui.find(label, nth);
    if (!i) return false;
    click_at(i->rect.GetCenter());
    return true;
  }
  // The frame's child window whose name holds part.
  static ImGuiWindow* child(const char* part) {
    // The context keeps windows from earlier frames, so Active filters out those not drawn in the
    // current one. ImGui builds a child's name from its parent's name, its own and an id, hence
    // the search for a part instead of a comparison.
    for (ImGuiWindow* w : GImGui->Windows)
      if (w->Active && std::strstr(w->Name, part)) return w;
    return nullptr;
  }
  // Moves the pointer onto the item and gives the tooltip three frames to appear. The pointer
  // stays there afterwards, so later frames are drawn with the item still hovered.
  bool hover_shows(const std::string& label, const std::string& text) {
    const vor_test::HeadlessItem* i = ui.find(label);
    if (!i) return false;
    ImGui::GetIO().AddMousePosEvent(i->rect.GetCenter().x, i->rect.GetCenter().y);
    frames(3);
    return shows(text);
  }
};

// ---- Snapshot ---------------------------------------------------------------------------------------------

TEST(LobbySnapshot, seat_counts_members_and_the_linked_console_flag) {
  // The table's max_slots wins when it is above 0, else the stored number is used, and the result
  // is held within 2 to 8. So 12 gives 8, 1 gives 2, and 0 with a stored 5 gives 5.
  struct Case {
    int max_slots;
    int stored;  // the lobby's stored maximum players
    int seats;
  } cases[] = {{1, 0, 2}, {0, 0, 2}, {12, 0, 8}, {0, 5, 5}, {3, 0, 3}};
  for (const Case& c : cases) {
    Fixture f;
    f.np.max_slots = c.max_slots;
    f.m->np_lobby_seats = c.stored;
    EXPECT_EQ(f.snap().seat_count, c.seats) << c.max_slots << " " << c.stored;
  }

  Fixture f;
  f.np.max_slots = 4;
  f.np.spectators = 1;  // spectators enabled, base 2, 4 seats
  f.np.spectator_base = 10;
  // member() makes a seated player; the flag set here makes the snapshot look for the slot in the
  // spectator table instead of among the seats.
  auto spectator = [](int slot, const char* name) {
    RecompLauncherCNetplayMember m = ScriptedLobby::member(slot, name);
    m.spectator = 1;
    return m;
  };
  // With base 10 the four spectator slots are 10 to 13: Watcher in 11 becomes index 1, while 14
  // and 9 lie just past either end. Slot 8 is beyond the four seats, so Eight is dropped and slots
  // 0, 1 and 3 make three seated. The last argument 0 marks Host, Bo and Cy as not ready.
  f.np.members = {ScriptedLobby::member(0, "Host", 1, 1, 0), ScriptedLobby::member(1, "Bo", 0, 0, 0),
                  ScriptedLobby::member(8, "Eight"), ScriptedLobby::member(3, "Cy", 0, 0, 0),
                  spectator(11, "Watcher"), spectator(14, "Outside"), spectator(9, "Below")};
  LobbySnapshot s = f.snap();
  EXPECT_EQ(s.seat_count, 4);
  EXPECT_EQ(s.seated, 3);
  EXPECT_EQ(s.not_ready, 2) << "the host never counts as not ready";
  EXPECT_STREQ(s.not_ready_names, "Bo, Cy");
  EXPECT_EQ(s.spectator_count, 4);
  EXPECT_TRUE(s.spectator_occupied[1]);
  // The flags are added up, so a single wrong occupant in any other spectator slot makes the sum
  // nonzero.
  EXPECT_EQ(s.spectator_occupied[0] + s.spectator_occupied[2] + s.spectator_occupied[3], 0);
  for (const auto& seat : s.seats) EXPECT_STRNE(seat.name, "Eight");
  EXPECT_FALSE(s.linked_consoles);

  // A base below 1 turns spectators off.
  f.np.spectator_base = 0;
  EXPECT_EQ(f.snap().spectator_count, 0);

  // The linked-console layout only above 3 seats.
  f.np.kind = 1;
  EXPECT_TRUE(f.snap().linked_consoles);
  // The kind still asks for linked consoles here; the seat count alone turns the layout off.
  f.np.max_slots = 3;
  EXPECT_FALSE(f.snap().linked_consoles);
  f.np.max_slots = 4;
  f.np.kind = 0;
  // Either answer is enough: with lobby_kind at 0, lobby_kind_available at 1 still gives the
  // layout.
  f.np.kind_available = 1;
  EXPECT_TRUE(f.snap().linked_consoles);
  // Both entries empty count as no, although the scripted kind_available is still 1. The snapshot
  // has to test each entry before calling it.
  f.np.table.lobby_kind = nullptr;
  f.np.table.lobby_kind_available = nullptr;
  EXPECT_FALSE(f.snap().linked_consoles);
}

TEST(LobbySnapshot, names_of_other_machines_are_read_within_their_fields) {
  Fixture f;
  f.np.max_slots = 8;
  f.np.members.clear();
  // Eight guests fill all eight seats, each with a name of one repeated letter, so a read that
  // runs past a field shows up as a wrong letter or a wrong length.
  for (int i = 0; i < 8; i++) {
    RecompLauncherCNetplayMember m = ScriptedLobby::member(i, "", 0, 0, 0);
    std::memset(m.name, 'A' + i, sizeof m.name);  // no terminator
    // None of the eight is the host, so each one counts as not ready and its name goes into the
    // joined list.
    m.ready = 0;
    f.np.members.push_back(m);
  }
  const LobbySnapshot s = f.snap();
  EXPECT_EQ(s.not_ready, 8);
  const std::string names = s.not_ready_names;
  // 64 letters, a separator of 2, 64 more and another 2 make 132. The third name is cut to 27
  // letters, which gives 159, and the terminator takes the last of the 160 bytes.
  EXPECT_EQ(names.size(), 159u) << "joined within 160 bytes";
  EXPECT_EQ(names.substr(0, 66), std::string(64, 'A') + ", ");
  EXPECT_EQ(names.substr(66, 64), std::string(64, 'B')) << "a whole 64-byte name and no byte past it";
}

// The member list comes from other machines, so the snapshot must bound each slot before using it
// as an index and must accept that reading a member can fail.
TEST(LobbySnapshot, hostile_tables_leave_the_seats_alone) {
  Fixture f;
  f.np.max_slots = 4;
  f.np.members = {ScriptedLobby::member(0, "Host", 1, 1), ScriptedLobby::member(1, "Bo"),
                  ScriptedLobby::member(1, "Twin"), ScriptedLobby::member(-1, "Minus"),
                  ScriptedLobby::member(2147483647, "Far")};
  // The table claims 10000 members, but only the first five can be read. The loop over the claimed
  // count has to skip the failures and keep what it has already seated.
  f.np.member_count = 10000;
  for (int i = 5; i < 10000; i++) f.np.failing_members.insert(i);
  const LobbySnapshot s = f.snap();
  // Host and the first member in slot 1 remain. Twin is a duplicate, and slots -1 and 2147483647
  // lie outside the seats.
  EXPECT_EQ(s.seated, 2);
  EXPECT_STREQ(s.seats[1].name, "Bo") << "the first member of a seat keeps it";
  // A drop whose payload lies outside every table changes nothing.
  f.np.host = 1;
  f.np.calls.clear();
  // The host may move others, so a valid drop would record a move_member call. An empty log and an
  // empty status therefore show that the slots were rejected before any operation was tried.
  vor_launcher::lobby_drop(f.m.get(), f.snap(), 40, 1);
  vor_launcher::lobby_drop(f.m.get(), f.snap(), 1, -7);
  EXPECT_TRUE(f.np.calls.empty());
  EXPECT_STREQ(f.m->netplay_status, "");

  // Drawn too: the page survives the same table.
  Page p;
  p.np.max_slots = 4;
  // The same members and failures go into a second table, because Page carries its own
  // ScriptedLobby and does not share f's.
  p.np.members = f.np.members;
  p.np.member_count = 10000;
  p.np.failing_members = f.np.failing_members;
  p.frames(2);
  EXPECT_TRUE(p.shows("2 / 4 seated"));
}

// ---- Match settings and PLAY ---------------------------------------------------------------------------

TEST(LobbyPlay, automatic_delay_and_prediction) {
  // With rollback the delay starts at 3, first rises at 50 ms and stops at 10. Without it the
  // delay starts at 4, rises at 34 ms and stops at 20. A negative latency gives the lowest value,
  // the same as 0.
  struct Case {
    bool rollback;
    int latency, delay;
  } cases[] = {{true, 0, 3},   {true, 49, 3},   {true, 50, 4},   {true, 80, 6},     {true, 120, 7},
               {true, 160, 8}, {true, 200, 9},  {true, 260, 10}, {true, 5000, 10},  {false, 0, 4},
               {false, 33, 4}, {false, 34, 5},  {false, 100, 7}, {false, 1000, 20}, {false, -5, 4}};
  for (const Case& c : cases)
    EXPECT_EQ(vor_launcher::lobby_auto_delay(c.rollback, c.latency), c.delay) << c.rollback << " " << c.latency;
  // Prediction is the delay plus 4, held within 6 to 16: a delay of 0 would give 4 and is raised
  // to 6, 3 gives 7, and 20 would give 24 and is cut to 16.
  struct P {
    int delay, prediction;
  } ps[] = {{0, 6}, {2, 6}, {3, 7}, {10, 14}, {12, 16}, {20, 16}};
  for (const P& p : ps) EXPECT_EQ(vor_launcher::lobby_auto_prediction(p.delay), p.prediction) << p.delay;
}

TEST(LobbyPlay, the_start_sequence_and_its_answers) {
  Fixture f;
  f.np.host = 1;
  // The last argument is the latency in milliseconds. Only Bo's 60 counts: the delay becomes 4
  // instead of the field's 6, and the prediction 4 + 4 = 8.
  f.np.members = {ScriptedLobby::member(0, "Host", 1, 1, 1, 900), ScriptedLobby::member(1, "Bo", 0, 0, 1, 60),
                  ScriptedLobby::member(2, "Cy", 0, 0, 1, -1)};
  // Names the calls to pick from the log. The expected lists run settings first, then readiness,
  // then the start, so the match begins with the values just sent.
  const auto order = {"rollback_set", "input_delay_set", "input_prediction_set", "set_ready", "request_start"};
  vor_launcher::lobby_play(f.m.get());
  EXPECT_EQ(f.np.calls_of(order), (Strings{"rollback_set 1", "input_delay_set 4", "input_prediction_set 8",
                                           "set_ready 1", "request_start"}))
      << "the highest latency of the others (60 ms; the own 900 and an unknown one ignored)";
  EXPECT_STREQ(f.m->netplay_status, "Starting match…");

  // Manual values are sent as set; without rollback no prediction.
  f.np.calls.clear();
  f.m->lobby_manual_delay = f.m->lobby_manual_prediction = 1;
  f.m->np_input_delay = 9;
  f.m->np_input_prediction = 12;
  vor_launcher::lobby_play(f.m.get());
  EXPECT_EQ(f.np.calls_of(order),
            (Strings{"rollback_set 1", "input_delay_set 9", "input_prediction_set 12", "set_ready 1", "request_start"}));
  f.np.calls.clear();
  // The manual prediction flag is still 1, yet no prediction is sent, since it has no use without
  // rollback. The delay is automatic again: 60 ms without rollback gives 5.
  f.m->np_rollback = 0;
  f.m->lobby_manual_delay = 0;
  vor_launcher::lobby_play(f.m.get());
  EXPECT_EQ(f.np.calls_of(order), (Strings{"rollback_set 0", "input_delay_set 5", "set_ready 1", "request_start"}));

  // Missing mods: not ready; no missing_mod_count: ready.
  f.np.calls.clear();
  // The host's own readiness follows its missing mods; lobby_play sends it itself, so the host has
  // no separate step for it.
  f.np.missing = 1;
  vor_launcher::lobby_play(f.m.get());
  EXPECT_TRUE(f.np.called("set_ready 0"));
  f.np.calls.clear();
  // The scripted missing count is still 1, but without the entry it cannot be asked, and
  // lobby_play takes that as nothing missing.
  f.np.table.missing_mod_count = nullptr;
  vor_launcher::lobby_play(f.m.get());
  EXPECT_TRUE(f.np.called("set_ready 1"));

  // A refused start, a missing one, and one that hands over at once.
  f.np.start_result = -1;
  vor_launcher::lobby_play(f.m.get());
  EXPECT_STREQ(f.m->netplay_status, "Could not start lobby (need at least two players, or server rejected start).");
  f.np.table.request_start = nullptr;
  // Both failures share one text, so the status is cleared first; otherwise the text left by the
  // refused start would pass the check below.
  f.m->netplay_status[0] = '\0';
  vor_launcher::lobby_play(f.m.get());
  EXPECT_STREQ(f.m->netplay_status, "Could not start lobby (need at least two players, or server rejected start).");
  // Puts the entries set to null above back into the table, so that request_start can be called
  // again.
  f.np.build_lobby();
  f.np.start_result = 0;
  // The launch is already pending when request_start returns. lobby_play must notice that itself:
  // it sets the result and leaves the status empty instead of "Starting match…".
  f.np.start_makes_pending = 1;
  vor_launcher::lobby_play(f.m.get());
  EXPECT_EQ(f.m->result, 1) << "the launch was handed over";
  EXPECT_STREQ(f.m->netplay_status, "");
}

TEST(LobbyPlay, enabled_with_two_seated_and_everyone_ready) {
  Page p;
  p.np.host = 1;
  p.np.members = {ScriptedLobby::member(0, "Host", 1, 1)};
  p.frames(2);
  // The part of an ImGui label from ## on is not displayed, so labels such as this serve as
  // handles for find() and click(), not as text for shows().
  ASSERT_TRUE(p.ui.find("##lobby_play"));
  EXPECT_TRUE(p.ui.find("##lobby_play")->disabled);
  EXPECT_TRUE(p.hover_shows("##lobby_play", "Waiting for another player to join"));
  p.np.members.push_back(ScriptedLobby::member(1, "Bo", 0, 0, 0));
  p.frames(2);
  // Two are seated now, so the reason has changed from too few players to a player who is not
  // ready. The pointer still rests on the button from hover_shows.
  EXPECT_TRUE(p.ui.find("##lobby_play")->disabled);
  EXPECT_TRUE(p.shows("Waiting for every player to install this lobby's mods"));
  p.np.members[1].ready = 1;
  p.frames(2);
  EXPECT_FALSE(p.ui.find("##lobby_play")->disabled);
  p.np.calls.clear();
  ASSERT_TRUE(p.click("##lobby_play"));
  // Exactly one start for one click, although several frames are drawn during and after it.
  EXPECT_EQ(p.np.count("request_start"), 1);

  // A guest has no PLAY.
  p.np.host = 0;
  // Only np.host changed: member 0 is still marked as host and local, so the footer takes the role
  // from the table and not from the member list.
  p.frames(2);
  EXPECT_FALSE(p.ui.find("##lobby_play"));
  EXPECT_TRUE(p.shows("Waiting for the host to start…"));
}

// ---- Drops ------------------------------------------------------------------------------------------------

TEST(LobbyDrops, host_and_guest_moves_across_seats_and_tables) {
  // Players P1..P4 (slots 0..3), spectators S1..S4 (slots 10..13).
  // Host in P1 (slot 0), Bo in P2 (1), Cy spectating in S1 (10).
  struct Case {
    const char* what;
    int local;  // 0 the host, 1 Bo, 10 Cy
    // Slot numbers from 0, while the messages count from 1 within each table: slot 3 is P4 and
    // slot 11 is S2. A drop between the two tables uses the same operations as one within a table.
    int from, to;
    bool move, seat, swap, may_spectate;  // operations offered
    // Any negative answer is a refusal; the rows use -1 and -3, and both end in the status text
    // for the operation that was tried.
    int result;                           // what each offered operation answers
    const char* call;                     // "" none
    const char* status;
  } cases[] = {
      {"own seat", 0, 1, 1, true, true, true, false, 0, "", ""},
      {"host moves a guest", 0, 1, 2, true, true, true, false, 0, "move_member 1 2", ""},
      {"host moves onto a taken seat", 0, 1, 10, true, true, true, false, 0, "move_member 1 10", ""},
      {"host move refused", 0, 1, 3, true, true, true, false, -1, "move_member 1 3", "Could not move Bo to P4."},
      {"host to spectators, allowed", 0, 0, 11, true, true, true, true, 0, "move_member 0 11", ""},
      {"host to spectators, refused", 0, 0, 11, true, true, true, false, 0, "",
       "This room cannot run the match with the host in the spectator table."},
      {"host moves itself in play", 0, 0, 2, true, true, true, false, 0, "request_seat 2", ""},
      {"host without move", 0, 1, 2, false, true, true, false, 0, "", ""},
      {"guest to an empty seat", 1, 1, 2, true, true, true, false, 0, "request_seat 2", ""},
      {"guest seat refused", 1, 1, 2, true, true, true, false, -1, "request_seat 2",
       "Could not move to P3 (seat refused by the host)."},
      {"guest without request_seat", 1, 1, 2, true, false, true, false, 0, "",
       "Could not move to P3 (seat refused by the host)."},
      {"guest swap", 1, 1, 0, true, true, true, false, 0, "request_seat_swap 0", ""},
      {"guest swap refused", 1, 1, 0, true, true, true, false, -1, "request_seat_swap 0",
       "Could not ask Host to swap seats."},
      {"guest, taken, no swap, one table", 1, 1, 0, true, true, false, false, 0, "", ""},
      {"guest moves another", 1, 0, 2, true, true, true, false, 0, "", ""},
      {"spectator onto a taken player seat, no swaps", 10, 10, 1, true, true, false, false, 0, "", "P2 is taken."},
      {"spectator onto the host, refused", 10, 10, 0, true, true, true, false, 0, "",
       "This room cannot run the match with the host in the spectator table."},
      {"spectator onto the host, allowed", 10, 10, 0, true, true, true, true, 0, "request_seat_swap 0", ""},
      {"spectator to an empty player seat", 10, 10, 3, true, true, true, false, 0, "request_seat 3", ""},
      {"spectator swap refused", 10, 10, 1, true, true, true, false, -3, "request_seat_swap 1",
       "Could not ask Bo to swap seats."},
      {"empty source", 0, 2, 3, true, true, true, false, 0, "", ""},
  };
  // The host moves others with move_member and itself between player seats with request_seat.
  // Others can move only themselves: request_seat for an empty seat, request_seat_swap for a taken
  // one. Putting the host among the spectators, by its own move or by a swap, needs may_spectate
  // and is stopped before any call without it.
  for (const Case& c : cases) {
    // A new fixture for each row, since the entries set to null below and the status text would
    // carry over into the next.
    Fixture f;
    f.np.max_slots = 4;
    f.np.spectators = 1;
    f.np.spectator_base = 10;
    // The role and the local player are set apart: np.host says whether this side is the host, and
    // is_local on one of the three members says who it is.
    f.np.host = c.local == 0;
    RecompLauncherCNetplayMember cy = ScriptedLobby::member(10, "Cy", 0, c.local == 10);
    cy.spectator = 1;
    f.np.members = {ScriptedLobby::member(0, "Host", 1, c.local == 0), ScriptedLobby::member(1, "Bo", 0, c.local == 1),
                    cy};
    // All three operations give the same answer, so the row need not know which one will be
    // chosen; the log check below settles that.
    f.np.move_result = f.np.seat_result = f.np.swap_result = c.result;
    f.np.may_spectate = c.may_spectate;
    // An operation that is not offered is an empty entry. Depending on the row this gives silence,
    // a refusal text or \"is taken\", but never a call.
    if (!c.move) f.np.table.move_member = nullptr;
    if (!c.seat) f.np.table.request_seat = nullptr;
    if (!c.swap) f.np.table.request_seat_swap = nullptr;
    f.np.calls.clear();
    vor_launcher::lobby_drop(f.m.get(), f.snap(), c.from, c.to);
    // Holding the full list against one call or none also catches a fallback that tries a second
    // operation after the first was refused.
    const Strings calls = f.np.calls_of({"move_member", "request_seat", "request_seat_swap"});
    EXPECT_EQ(calls, c.call[0] ? Strings{c.call} : Strings{}) << c.what;
    EXPECT_STREQ(f.m->netplay_status, c.status) << c.what;
  }
}

// ---- Seats --------------------------------------------------------------------------------------------------

TEST(LobbySeats, memory_card_offer_and_the_p2_toggle) {
  // The local eligibility goes out every frame with -1 (keep the offer).
  {
    Page p;
    p.np.members = {ScriptedLobby::member(0, "Host", 1), ScriptedLobby::member(1, "Me", 0, 1)};
    // enable1 is the local memory card in slot 1. It becomes the first argument of the offer, so a
    // change in the settings reaches the lobby with the next frame.
    p.m->settings.enable1 = 1;
    p.frames(3);
    EXPECT_EQ(p.np.count("offer_memcard 1 -1"), 3);
    p.m->settings.enable1 = 0;
    p.frame();
    // Losing the card is still reported: the call goes out with 0 rather than being left out, so
    // the lobby does not go on counting on the card.
    EXPECT_EQ(p.np.count("offer_memcard 0 -1"), 1);
    p.m->profile = nullptr;  // not the PlayStation profile: nothing offered
    p.np.calls.clear();
    p.frame();
    EXPECT_EQ(p.np.count("offer_memcard"), 0);
  }
  struct Case {
    const char* what;
    bool local_is_p2, local_is_host;
    // The card is in only when all four are 1: the launcher can bring it, a card is in slot 1, it
    // has been offered, and the host allows guest cards.
    int can, has, offered, allowed;
    // P2 can click while it has a card and a launcher able to bring it, even if the host has
    // turned cards off. The host can click only once the card is offered, and another guest not at
    // all.
    bool active, clickable;
    const char* tooltip_start;
  } cases[] = {
      {"in, P2 itself", true, false, 1, 1, 1, 1, true, true, "P2's memory card is in: Bo brings"},
      {"in, seen by the host", false, true, 1, 1, 1, 1, true, true, "P2's memory card is in"},
      {"in, seen by another guest", false, false, 1, 1, 1, 1, true, false, "P2's memory card is in"},
      {"turned off by the host", false, true, 1, 1, 1, 0, false, true, "Guest memory cards are turned off"},
      {"turned off, P2 itself", true, false, 1, 1, 1, 0, false, true, "Guest memory cards are turned off"},
      {"older build", false, true, 0, 1, 1, 1, false, false, "Bo's launcher cannot bring a memory card"},
      {"no card, P2 itself", true, false, 1, 0, 0, 1, false, false, "No memory card enabled in your slot 1."},
      {"no card, seen by the host", false, true, 1, 0, 0, 1, false, false, "Bo has no slot-1 memory card to bring."},
      {"not offered, P2 itself", true, false, 1, 1, 0, 1, false, true, "Bring your memory card:"},
      {"not offered, seen by the host", false, true, 1, 1, 0, 1, false, false,
       "Bo has a memory card but has not offered it. Only Bo can turn"},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.np.host = c.local_is_host;
    RecompLauncherCNetplayMember bo = ScriptedLobby::member(1, "Bo", 0, c.local_is_p2);
    bo.can_bring_memcard = c.can;
    bo.has_slot1_memcard = c.has;
    bo.memcard_offered = c.offered;
    f.np.members = {ScriptedLobby::member(0, "Host", 1, c.local_is_host), bo};
    f.np.memcards_allowed = c.allowed;
    // The button's state and the click use the same snapshot, as they would within one frame.
    const LobbySnapshot s = f.snap();
    const vor_launcher::LobbyP2Card card = vor_launcher::lobby_p2_card(f.m.get(), s);
    EXPECT_EQ(card.active, c.active) << c.what;
    EXPECT_EQ(card.clickable, c.clickable) << c.what;
    // rfind from position 0 matches only at the very start, so the tooltip may go on with details
    // that the table leaves out.
    EXPECT_EQ(std::string(card.tooltip).rfind(c.tooltip_start, 0), 0u) << c.what << ": " << card.tooltip;
    f.np.calls.clear();
    // The click sends the local eligibility along with the new offer; with enable1 at 1 the first
    // argument below is 1.
    f.m->settings.enable1 = 1;
    vor_launcher::lobby_p2_card_click(f.m.get(), s);
    const Strings calls = f.np.calls_of({"offer_memcard", "set_guest_memcards_allowed"});
    // The click must check again whether it is permitted, not rely on the button being disabled.
    // P2 flips its own offer, and the host flips the permission for guest cards, leaving the offer
    // as it is.
    if (!c.clickable)
      EXPECT_TRUE(calls.empty()) << c.what;
    else if (c.local_is_p2)
      EXPECT_EQ(calls, Strings{c.offered ? "offer_memcard 1 0" : "offer_memcard 1 1"}) << c.what;
    else
      EXPECT_EQ(calls, Strings{c.active ? "set_guest_memcards_allowed 0" : "set_guest_memcards_allowed 1"}) << c.what;
  }
  // The "brings" line under the players.
  Page p;
  RecompLauncherCNetplayMember bo = ScriptedLobby::member(1, "Bo", 0, 0);
  bo.can_bring_memcard = bo.has_slot1_memcard = bo.memcard_offered = 1;
  p.np.members = {ScriptedLobby::member(0, "Host", 1, 1), bo};
  p.frames(2);
  EXPECT_TRUE(p.shows("P2 (Bo) brings their memory card — it is slot 2 for everyone this match."));
  EXPECT_TRUE(p.ui.find("##p2_memcard"));
  // The offer itself stands; the host's permission alone takes the line away.
  p.np.memcards_allowed = 0;
  p.frames(2);
  EXPECT_FALSE(p.shows("P2 (Bo) brings"));
}

TEST(LobbySeats, bios_lines_kick_cells_and_the_linked_console_note) {
  // Sets the three BIOS fields on a copy of the member, so that each row can describe both players
  // in one expression.
  auto with_bios = [](RecompLauncherCNetplayMember m, int known, int scph, int open) {
    m.bios_known = known;
    m.can_scph1001 = scph;
    m.prefer_openbios = open;
    return m;
  };
  struct Case {
    int host_known, host_scph, host_open, guest_known, guest_scph;
    int line;
  } cases[] = {{0, 1, 0, 1, 1, 1}, {1, 1, 1, 1, 1, 1}, {1, 1, 0, 1, 1, 2}, {1, 1, 0, 0, 1, 3}, {1, 1, 0, 1, 0, 3}};
  for (const Case& c : cases) {
    Fixture f;
    f.np.members = {with_bios(ScriptedLobby::member(0, "Host", 1, 1), c.host_known, c.host_scph, c.host_open),
                    with_bios(ScriptedLobby::member(1, "Bo"), c.guest_known, c.guest_scph, 0)};
    EXPECT_EQ(vor_launcher::lobby_bios_line(f.m.get(), f.snap()), c.line);
  }
  {
    Fixture f;  // no host among the seats: no line
    f.np.members = {ScriptedLobby::member(1, "Bo")};
    EXPECT_EQ(vor_launcher::lobby_bios_line(f.m.get(), f.snap()), 0);
  }

  Page p;
  p.np.host = 1;
  // Three seats for two players leave one empty, so the count of kick cells below covers the
  // host's seat, a guest's seat and a free one.
  p.np.max_slots = 3;
  p.np.members = {ScriptedLobby::member(0, "Host", 1, 1), ScriptedLobby::member(1, "Bo")};
  p.frames(2);
  EXPECT_EQ(p.ui.count("##kick"), 1u) << "only Bo's seat: not the host's, not the empty one";
  EXPECT_TRUE(p.shows("Host has selected OpenBIOS for this session."));
  p.np.calls.clear();
  ASSERT_TRUE(p.click("##kick"));
  // The kick goes by slot number, which is 1 for Bo, not by name.
  EXPECT_TRUE(p.np.called("kick_member 1"));
  p.np.host = 0;
  p.frames(2);
  EXPECT_EQ(p.ui.count("##kick"), 0u) << "guests do not kick";

  // Three seats of a linked-console lobby: Console B has one seat and the note while it is free.
  p.np.max_slots = 4;
  p.np.kind = 1;
  p.frames(2);
  EXPECT_TRUE(p.shows("Console B — Players 3 & 4"));
  EXPECT_TRUE(p.shows("Console B is empty — the match will start as a standard 2-player race."));
  // Slot 3 is P4, the second seat of Console B. One player in either place is enough to end the
  // note, so slot 2 can stay free.
  p.np.members.push_back(ScriptedLobby::member(3, "Di"));
  p.frames(2);
  EXPECT_FALSE(p.shows("Console B is empty"));
  p.np.max_slots = 3;  // three seats: the layout needs more than 3
  p.frames(2);
  EXPECT_FALSE(p.shows("VOR-Oruv lobby"));
}

// ---- Swaps --------------------------------------------------------------------------------------------------

TEST(LobbySwaps, keep_my_seat_declines_for_thirty_seconds) {
  Page p;
  p.np.members = {ScriptedLobby::member(0, "Host", 1), ScriptedLobby::member(1, "Me", 0, 1)};
  p.np.pending_swap = 1;
  // 64 letters leave no room for a terminator in the field. The request text must still show the
  // name whole and go on right after it.
  p.np.pending_name = std::string(64, 'Z');  // fills the whole field
  p.np.pending_slot = 0;
  p.frames(3);
  EXPECT_TRUE(p.shows(std::string(64, 'Z') + " wants to swap seats with you."));
  EXPECT_TRUE(p.shows("They are in P1; you would move there."));
  ASSERT_TRUE(p.click("Keep my seat"));
  EXPECT_TRUE(p.np.called("answer_swap_request 0"));
  // The remaining time is shown in whole seconds and a few frames have passed since the click, so
  // either rounding is accepted.
  EXPECT_TRUE(p.shows("Declining seat requests for another 30 s.") ||
              p.shows("Declining seat requests for another 31 s."));
  p.np.calls.clear();
  // A new request within the period is answered with 0 by the page itself, and the dialog must not
  // appear even briefly.
  p.np.pending_swap = 1;
  p.frames(2);
  EXPECT_TRUE(p.np.called("answer_swap_request 0")) << "answered at once while declining";
  EXPECT_FALSE(p.shows("wants to swap seats"));
  // The period runs on ImGui's clock and began a few frames ago. One second on either side of 30
  // keeps the check clear of those frames.
  const double now = ImGui::GetTime();
  EXPECT_TRUE(vor_launcher::lobby_declining(now + 29.0));
  EXPECT_FALSE(vor_launcher::lobby_declining(now + 31.0));

  // A spectator asking, and Swap.
  vor_launcher::lobby_views_reset();
  // The reset ended the decline period; without it the next request would be turned down before it
  // could be shown.
  p.np.spectators = 1;
  p.np.spectator_base = 10;
  p.np.pending_swap = 1;
  p.np.pending_name = "";
  // With base 10, slot 11 is the second spectator slot, so the text calls it S2. The empty name
  // set above gives \"Another player\".
  p.np.pending_slot = 11;
  p.frames(3);
  EXPECT_TRUE(p.shows("Another player wants to swap seats with you."));
  EXPECT_TRUE(p.shows("They are watching from S2;"));
  ASSERT_TRUE(p.click("Swap"));
  EXPECT_TRUE(p.np.called("answer_swap_request 1"));
}

TEST(LobbySwaps, own_request_states) {
  Page p;
  p.np.members = {ScriptedLobby::member(0, "Host", 1), ScriptedLobby::member(1, "Me", 0, 1)};
  p.np.swap_state = 1;
  p.frames(2);
  EXPECT_TRUE(p.shows("Waiting for the other player to accept the seat swap…"));
  p.np.swap_state = -1;
  p.frames(2);
  // The refusal stays on the page until OK is clicked, and only the click clears the state in the
  // adapter.
  EXPECT_TRUE(p.shows("That player kept their seat."));
  ASSERT_TRUE(p.click("OK##swapres"));
  EXPECT_TRUE(p.np.called("clear_swap_request_state"));
  p.np.calls.clear();
  // State 2 needs no answer from the player: the page clears it in the first frame that sees it.
  p.np.swap_state = 2;
  p.frame();
  EXPECT_TRUE(p.np.called("clear_swap_request_state"));
}

// ---- Lobby Settings and leaving -------------------------------------------------------------------------------

TEST(LobbySettings, room_fields_and_match_settings) {
  {
    Fixture f;
    char ip[64], port[64];
    vor_launcher::lobby_lan_fields(f.m.get(), ip, port);
    EXPECT_STREQ(ip, "");
    EXPECT_STREQ(port, "7777");
    // The endpoint is one text of address and port. The fields come from splitting it, and
    // np_has_lobby_endpoint must be set for it to count; without it the address is empty and the
    // port is the default.
    std::snprintf(f.m->np_lobby_endpoint, sizeof f.m->np_lobby_endpoint, "%s", "192.168.1.4:7790");
    f.m->np_has_lobby_endpoint = 1;
    vor_launcher::lobby_lan_fields(f.m.get(), ip, port);
    EXPECT_STREQ(ip, "192.168.1.4");
    EXPECT_STREQ(port, "7790");
    // Online: the default URL, else the edit buffer, else "lobby server".
    EXPECT_STREQ(vor_launcher::lobby_server_text(f.m.get()), "wss://lobby.example/ws");
    f.np.url = "";
    std::snprintf(f.m->np_lobby_url, sizeof f.m->np_lobby_url, "%s", "ws://mine/ws");
    EXPECT_STREQ(vor_launcher::lobby_server_text(f.m.get()), "ws://mine/ws");
    f.m->np_lobby_url[0] = '\0';
    // An empty entry is treated like an empty URL. With the edit buffer cleared as well, only the
    // fixed words are left.
    f.np.table.default_url = nullptr;
    EXPECT_STREQ(vor_launcher::lobby_server_text(f.m.get()), "lobby server");
  }
  // A guest of a LAN lobby: fields from the endpoint, the public address
  // asked once, controls disabled and the settings re-read every frame.
  Page p;
  p.np.members = {ScriptedLobby::member(0, "Host", 1), ScriptedLobby::member(1, "Me", 0, 1)};
  p.m->lobby_joined_lan = 1;
  // LAN is set up here by the joined flag together with an empty in_lobby entry, as in the
  // multitap test below; the page must still draw as a lobby without that entry.
  p.np.table.in_lobby = nullptr;
  std::snprintf(p.m->np_lobby_endpoint, sizeof p.m->np_lobby_endpoint, "%s", "10.0.0.2:7777");
  p.m->np_has_lobby_endpoint = 1;
  p.np.external_address = "203.0.113.9";
  p.np.delay = 40;  // clamped into 2..20
  // Below the lower bound, so the model is expected to hold 2, just as the delay of 40 comes back
  // as 20.
  p.np.prediction = 1;
  p.frames(2);
  // The same dialog has two buttons: a guest opens it with Room Info, the host with Settings.
  ASSERT_TRUE(p.click("Room Info"));
  p.frames(2);
  EXPECT_TRUE(p.shows("MATCH SETTINGS"));
  EXPECT_TRUE(p.shows("(set by the host)"));
  EXPECT_EQ(p.m->np_input_delay, 20);
  EXPECT_EQ(p.m->np_input_prediction, 2);
  ASSERT_TRUE(p.ui.find("##manual_input_delay"));
  EXPECT_TRUE(p.ui.find("##manual_input_delay")->disabled);
  EXPECT_STREQ(p.m->lobby_public_ip, "203.0.113.9");
  p.np.delay = 7;
  p.frame();
  EXPECT_EQ(p.m->np_input_delay, 7) << "guests follow the adapter every frame";
  // More frames with the dialog open must not ask again; the address already in the model is
  // reused.
  p.frames(3);
  EXPECT_EQ(p.np.count("external_ip"), 1) << "asked once per process";

  // The host reads once per opening, then its edits go to the adapter.
  p.np.host = 1;
  // The local flag moves along with np.host, so the member list and the table agree on who the
  // host is.
  p.np.members[0].is_local = 1;
  p.np.members[1].is_local = 0;
  // Closing the dialog matters here: the host reads the adapter's values on opening, and the next
  // Settings click has to count as a new opening.
  p.m->lobby_info_open = 0;
  p.frames(2);
  ASSERT_TRUE(p.click("Settings"));
  p.frames(2);
  EXPECT_FALSE(p.ui.find("##manual_input_delay")->disabled);
  // Changed behind the open dialog. If the host re-read the adapter each frame as a guest does,
  // its unsent edits would be overwritten; the 7 from before must stay.
  p.np.delay = 12;
  p.frame();
  EXPECT_EQ(p.m->np_input_delay, 7) << "the host keeps its own values while the dialog is open";
  // The automatic delay gives way to the manual one here; the + below then has a value to change.
  ASSERT_TRUE(p.click("##manual_input_delay"));
  EXPECT_EQ(p.m->lobby_manual_delay, 1);
  p.np.calls.clear();
  // click() takes the first + of the frame, which is the delay's: 7 becomes 8, and the new value
  // is sent at once without waiting for Close.
  ASSERT_TRUE(p.click("+"));
  EXPECT_TRUE(p.np.called("input_delay_set 8"));
  ASSERT_TRUE(p.click("Close"));
  EXPECT_EQ(p.m->lobby_info_open, 0);
}

TEST(LobbySettings, online_room_multitap_and_public_address_failure) {
  Page p;
  p.np.host = 1;
  p.np.members = {ScriptedLobby::member(0, "Host", 1, 1)};
  // Opened through the model's flag instead of a click, which the dialog treats the same way.
  p.m->lobby_info_open = 1;
  p.frames(3);
  EXPECT_TRUE(p.shows("Lobby Server"));
  EXPECT_FALSE(p.shows("Public IP Address"));
  EXPECT_EQ(p.np.count("external_ip"), 0) << "asked only for LAN and direct lobbies";
  EXPECT_FALSE(p.ui.find("Multitap analog (hack)")) << "two players: no multitap";
  // Four players and a selectable pad mode bring in the multitap toggle, which was absent with two
  // players.
  p.m->player_count = 4;
  p.m->pad_mode_selectable = 1;
  p.frames(2);
  p.np.calls.clear();
  ASSERT_TRUE(p.click("Multitap analog (hack)"));
  EXPECT_TRUE(p.np.called("multitap_analog_set 1"));
  // The toggle must reach both places: the adapter for the other players and the local settings.
  EXPECT_EQ(p.m->settings.multitap_analog, 1);
  p.np.table.in_lobby = nullptr;
  p.m->lobby_joined_lan = 1;
  p.frames(2);
  EXPECT_STREQ(p.m->lobby_public_ip, "Unavailable");
  // The fake has no external address, so the one attempt fails. The result is kept as
  // \"Unavailable\" and not tried again in the next frame, and the failed attempt still counts as
  // a fetch.
  EXPECT_EQ(vor_launcher::lobby_view_stats().public_ip_fetches, 1);
}

TEST(LobbyLeave, leave_and_the_page_after_the_lobby) {
  Page p;
  p.np.members = {ScriptedLobby::member(0, "Host", 1), ScriptedLobby::member(1, "Me", 0, 1)};
  // These three describe the joined room. They are filled so that the checks below can tell a
  // field that was cleared from one that was never set.
  p.m->lobby_joined_lan = 1;
  p.m->np_lobby_seats = 4;
  p.m->netplay_online_started = 1;
  p.frames(2);
  ASSERT_TRUE(p.click("Leave Lobby"));
  EXPECT_TRUE(p.np.called("leave"));
  EXPECT_EQ(p.m->view, 3);
  EXPECT_EQ(p.m->lobby_joined_lan, 0);
  // The dialogs' flags go too (their modals keep the button out of reach).
  p.m->view = 7;
  p.m->lobby_info_open = p.m->lobby_mods_open = 1;
  vor_launcher::lobby_leave(p.m.get());
  // The flags are added so that one check covers both dialogs; either left at 1 would open its
  // dialog again in the next lobby.
  EXPECT_EQ(p.m->lobby_info_open + p.m->lobby_mods_open, 0);
  EXPECT_EQ(p.m->np_lobby_seats, 0);
  EXPECT_EQ(p.m->netplay_online_started, 0);
  // Out of the lobby while the page still draws.
  p.m->view = 7;
  // The table says the lobby is gone while the view is still 7. The page must show the short
  // notice and not draw seats from a table that no longer has any.
  p.np.in_lobby = 0;
  p.frame();
  EXPECT_TRUE(p.shows("Leaving lobby…"));
  EXPECT_FALSE(p.shows("PLAYERS"));
}

TEST(LobbyLayout, side_panel_beside_the_seats_from_920_pixels) {
  struct Case {
    // 960 less the window's padding is still at least 920, while 900 is below it even before the
    // padding.
    float window;
    bool beside;
  } cases[] = {{1280, true}, {960, true}, {900, false}};  // the page's width is the window's less its padding
  for (const Case& c : cases) {
    Page p(c.window);
    p.np.members = {ScriptedLobby::member(0, "Host", 1, 1)};
    p.frames(2);
    ImGuiWindow* seats = Page::child("lobby_seats");
    ImGuiWindow* side = Page::child("lobby_side");
    // Stops the test here if either panel was not drawn, since the position checks below use both
    // pointers.
    ASSERT_TRUE(seats && side) << c.window;
    if (c.beside) {
      EXPECT_NEAR(side->Pos.x - (seats->Pos.x + seats->Size.x), 20.0f, 0.5f) << c.window;
      // Beside the seats the panel has a fixed width of 380 and a gap of 20; below them its height
      // is fixed at 320 instead.
      EXPECT_FLOAT_EQ(side->Size.x, 380.0f);
      EXPECT_FLOAT_EQ(side->Pos.y, seats->Pos.y);
    } else {
      EXPECT_FLOAT_EQ(side->Pos.x, seats->Pos.x) << c.window;
      EXPECT_GT(side->Pos.y, seats->Pos.y + seats->Size.y);
      EXPECT_FLOAT_EQ(side->Size.y, 320.0f);
    }
  }
}

// The player's adapter leaves slots 46 to 89 empty: spectators, swaps,
// memory cards, the lobby chat and the guest's plan hide.
TEST(LobbyAdapterShape, the_later_slots_empty) {
  // Runs once as a guest and once as the host, since the two roles call different entries and show
  // different texts in the mods dialog.
  for (int host = 0; host <= 1; host++) {
    Page p;
    constexpr size_t first_null = offsetof(RecompLauncherCNetplayCallbacks, reserved_46);
    // Zeroes everything from the first empty slot to the end of the struct in place. Pointers of
    // all zero bytes are null on this platform, so each entry there reads as not offered.
    std::memset(reinterpret_cast<char*>(&p.np.table) + first_null, 0, sizeof p.np.table - first_null);
    p.np.host = host;
    p.np.max_slots = 4;
    RecompLauncherCNetplayMember bo = ScriptedLobby::member(1, "Bo", 0, !host);
    // Bo is given every reason for a card button, so its absence below comes from the empty
    // entries and not from the member's data.
    bo.can_bring_memcard = bo.has_slot1_memcard = bo.memcard_offered = 1;
    p.np.members = {ScriptedLobby::member(0, "Ann", 1, host), bo};
    p.m->mods = &p.mods.table;
    p.m->lobby_mods_open = 1;
    p.m->lobby_joined_lan = 1;
    p.frames(3);
    EXPECT_TRUE(p.shows("2 / 4 seated"));
    EXPECT_TRUE(p.shows("This build does not have lobby chat."));
    EXPECT_FALSE(p.shows("Spectators"));
    EXPECT_FALSE(p.ui.find("##p2_memcard"));
    EXPECT_FALSE(p.shows("VOR-Oruv"));
    if (host) {
      EXPECT_TRUE(p.shows("No mod features installed."));
    } else {
      EXPECT_TRUE(p.shows("The host has not enabled any mods — vanilla match."));
      EXPECT_FALSE(p.shows("unavailable"));
      EXPECT_FALSE(p.ui.find("Download"));
    }
    // Drops fall back to the texts of missing operations.
    p.np.calls.clear();
    // Moves Bo from P2 to P4. move_member lies before the cleared range, so the host's drop still
    // works; the guest, who is Bo here, needs request_seat, which is gone.
    vor_launcher::lobby_drop(p.m.get(), p.snap(), 1, 3);
    if (host)
      EXPECT_TRUE(p.np.called("move_member 1 3"));
    else
      EXPECT_STREQ(p.m->netplay_status, "Could not move to P4 (seat refused by the host).");
  }
}

TEST(LobbyChat, the_lobby_chat_or_its_absence) {
  Page p;
  p.np.members = {ScriptedLobby::member(0, "Host", 1), ScriptedLobby::member(1, "Me", 0, 1)};
  // Only the letters are checked below, so the test does not depend on how the emoji is drawn.
  p.np.lobby_chat = {ScriptedLobby::message("Host", "hi 😀", 1)};
  p.frames(2);
  EXPECT_TRUE(p.shows("CHAT"));
  EXPECT_TRUE(p.shows("hi"));
  p.np.table.lobby_chat_get = nullptr;
  p.frames(2);
  EXPECT_TRUE(p.shows("This build does not have lobby chat."));
}

// ---- Lobby Mods ------------------------------------------------------------------------------------------------

TEST(LobbyMods, the_host_picks_features) {
  Page p;
  p.np.host = 1;
  p.np.members = {ScriptedLobby::member(0, "Host", 1, 1)};
  p.m->mods = &p.mods.table;
  vor_test::FakeModFeature tunes;
  tunes.name = "Tunes";
  tunes.enabled = true;
  tunes.package_name = "Tune pack";
  p.mods.features = {tunes};
  // Called after each change to features and before the next frame, here and when the list is
  // emptied further down.
  p.mods.rebuild();
  p.frames(2);
  ASSERT_TRUE(p.click("Mods"));
  p.frames(2);
  EXPECT_TRUE(p.shows("Everyone in this lobby runs the mods you pick here."));
  // The feature starts enabled, so the click asks for 0. The provider is changed first and the
  // lobby told afterwards, once for one click.
  ASSERT_TRUE(p.click("##en"));
  EXPECT_EQ(p.mods.count("feature_enable pkg Tunes 0"), 1);
  EXPECT_EQ(p.np.count("announce_lobby_mods"), 1);
  // A failing provider: no announce, its text in the status line.
  p.mods.fail["feature_enable"] = 0;
  // The provider answers 0 for failure. The lobby must not be told of a change that did not
  // happen, and the host sees the provider's own words instead.
  p.mods.error_text = "locked by a plan";
  p.np.calls.clear();
  ASSERT_TRUE(p.click("##en"));
  EXPECT_EQ(p.np.count("announce_lobby_mods"), 0);
  EXPECT_STREQ(p.m->mods_status, "locked by a plan");
  p.frames(2);
  EXPECT_TRUE(p.shows("locked by a plan"));
  // No features at all.
  p.mods.features.clear();
  p.mods.rebuild();
  p.frames(2);
  EXPECT_TRUE(p.shows("No mod features installed."));
  ASSERT_TRUE(p.click("Close"));
  EXPECT_EQ(p.m->lobby_mods_open, 0);
}

TEST(LobbyMods, the_guest_sees_the_plan_and_downloads) {
  Page p;
  p.np.members = {ScriptedLobby::member(0, "Host", 1), ScriptedLobby::member(1, "Me", 0, 1)};
  p.m->mods = &p.mods.table;
  p.m->lobby_mods_open = 1;
  // Tunes and Maps are installed and Skins is not, so the missing count of 1 set below matches the
  // plan. Skins has index 1, the number the row's arrow sends.
  p.np.plan = {ScriptedLobby::item("Tunes", "1.1.0", 1), ScriptedLobby::item("Skins", "2.0", 0),
               ScriptedLobby::item("Maps", "0.3", 1)};
  p.np.missing = 1;
  p.frames(2);
  EXPECT_TRUE(p.shows("1 mod(s) unavailable. The match cannot start until they are."));
  // find() compares the label itself, unlike shows(), so the two button captions can be told
  // apart.
  EXPECT_TRUE(p.ui.find("Download")) << "one missing: Download, not Download All";
  EXPECT_FALSE(p.ui.find("Download All"));
  EXPECT_TRUE(p.shows("not installed"));
  p.np.calls.clear();
  ASSERT_TRUE(p.click("Download"));
  EXPECT_TRUE(p.np.called("download_missing_mods"));
  p.np.download_all_result = -1;
  ASSERT_TRUE(p.click("Download"));
  EXPECT_STREQ(p.m->mods_status,
               "The download did not start. Leave and re-join to be offered these mods, or install them yourself.");

  // Row arrows: 0 clears the status, -2 and others have their texts.
  EXPECT_EQ(p.ui.count("##get"), 3u);
  // Rows with an installed mod have an arrow too, so the second arrow belongs to the second row,
  // which is Skins.
  ASSERT_TRUE(p.click("##get", 1));
  EXPECT_TRUE(p.np.called("download_mod 1"));
  // The text of the failed download above must be gone: a row download that starts clears it.
  EXPECT_STREQ(p.m->mods_status, "");
  p.np.download_result = -2;
  ASSERT_TRUE(p.click("##get", 1));
  EXPECT_STREQ(p.m->mods_status, "Already downloading — let it finish, then get Skins.");
  p.np.download_result = -5;
  ASSERT_TRUE(p.click("##get", 1));
  EXPECT_STREQ(p.m->mods_status, "Could not start the download for Skins.");

  // Progress: 50 a bar and Cancel; -2 a failed row with its arrow again.
  p.np.overall_progress = 50;
  // Only Skins is under way, so its arrow goes and the other two rows keep theirs.
  p.np.item_progress[1] = 50;
  p.frames(2);
  EXPECT_FALSE(p.ui.find("Download"));
  EXPECT_EQ(p.ui.count("##get"), 2u);
  ASSERT_TRUE(p.click("Cancel"));
  EXPECT_TRUE(p.np.called("cancel_mod_downloads"));
  // -1 means that nothing is running, which brings the Download button back in place of Cancel.
  // The row's own -2 lasts beyond the transfer, so the failure stays visible and can be tried
  // again.
  p.np.overall_progress = -1;
  p.np.item_progress[1] = -2;
  p.frames(2);
  EXPECT_TRUE(p.ui.find("Download"));
  EXPECT_TRUE(p.shows("download failed"));
  EXPECT_EQ(p.ui.count("##get"), 3u);

  // A wrong-dump note, a transfer error, and a build that cannot download.
  p.np.plan[1] = ScriptedLobby::item("Skins", "2.0", 0, "needs another disc image");
  p.np.transfer_error = "host went away";
  // Skins is still missing, so only the lack of the ability to download takes the button and the
  // arrows away.
  p.np.can_download = 0;
  p.frames(2);
  EXPECT_TRUE(p.shows("One or more mods target a different dump of this game than yours."));
  EXPECT_TRUE(p.shows("Transfer failed: host went away"));
  EXPECT_TRUE(p.shows("This build cannot download mods from the host yet."));
  EXPECT_EQ(p.ui.count("##get"), 0u) << "the arrow is inert";
  EXPECT_FALSE(p.ui.find("Download"));

  // Everything installed; and an empty plan.
  p.np.missing = 0;
  // Skins is still marked as not installed in the plan, so this line goes by the missing count and
  // not by the rows.
  p.frames(2);
  EXPECT_TRUE(p.shows("You have every mod this lobby needs."));
  // The missing count is still 0, but an empty plan comes first: nothing is needed, so the page
  // does not speak of having every mod.
  p.np.plan.clear();
  p.frames(2);
  EXPECT_TRUE(p.shows("The host has not enabled any mods — vanilla match."));
  EXPECT_FALSE(p.shows("You have every mod"));
}

TEST(LobbyMods, row_details) {
  struct Case {
    // A failed download goes before any note, a note before \"not installed\", and an installed
    // mod without either shows nothing, even with a transfer at 50.
    int installed;
    const char* note;
    int progress;
    const char* detail;
  } cases[] = {{0, "", -1, "not installed"}, {1, "", -1, ""},       {0, "too new", -1, "too new"},
               {1, "", -2, "download failed"}, {0, "x", -2, "download failed"}, {1, "", 50, ""}};
  for (const Case& c : cases) {
    const RecompLauncherCNetplayModPlanItem item = ScriptedLobby::item("A", "1", c.installed, c.note);
    EXPECT_STREQ(vor_launcher::lobby_mod_detail(item, c.progress), c.detail);
  }
}

}  // namespace
