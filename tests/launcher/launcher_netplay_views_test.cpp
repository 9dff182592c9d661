// The Netplay page drawn by the launcher's real views in this process under
// a private Xvfb, over the scripted netplay table: nothing without netplay,
// the lobby rows (failed fetches skipped, selection, double click, Join
// disabled without a netplay disc), the footer and its Actions menu, the
// players-online and server-chat panels by the window's size and the
// table's slots, the Player Name dialog, the chat log's scroll,
// emoji restored for sending, and the players-online and chat golden.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "imgui.h"
#include "launcher/launcher_model.h"
#include "launcher/launcher_netplay.h"
#include "launcher/launcher_views.h"
#include "launcher/launcher_views_internal.h"
#include "tests/launcher/support/golden_png.h"
#include "tests/launcher/support/netplay_script.h"
#include "tests/launcher/support/view_driver.h"
#include "tests/launcher/support/views_fixture.h"

namespace fs = std::filesystem;

namespace {

using vor_test::ScriptedNetplay;

// A 1100 x 880 window: wide enough for players online, high enough for the
// server chat.
constexpr char kNetplayBounds[] = "2560x1440";

// Runs each test from an empty temporary folder, so the launcher's relative settings file neither
// picks up nor changes one in the folder the tests were started from. The template argument gives
// the usable bounds a test starts with; a test that needs another window size overwrites
// LNG_FORCE_USABLE_BOUNDS before its next run.
class NetplayViews : public vor_test::ViewsTest<kNetplayBounds> {
 protected:
  // The settings file is read from and written to the current folder.
  void SetUp() override {
    vor_test::ViewsTest<kNetplayBounds>::SetUp();
    old_ = fs::current_path();
    // The process id keeps test processes running at the same time apart. Tests within one process
    // get the same path, which is why it is cleared before it is created.
    dir_ = fs::temp_directory_path() / ("vor_npv_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::current_path(dir_);
  }
  void TearDown() override {
    // Leave the folder before deleting it. The next SetUp reads the current folder into old_, and
    // that call throws when the folder no longer exists.
    fs::current_path(old_);
    fs::remove_all(dir_);
    vor_test::ViewsTest<kNetplayBounds>::TearDown();
  }
  fs::path old_, dir_;
};

// The Netplay page with a named player (no Player Name dialog in the way).
void on_netplay_page(LauncherModel* m, ScriptedNetplay& np, const char* name = "Ana") {
  m->offer_netplay = 1;
  m->netplay = &np.table;
  m->view = 3;
  std::snprintf(m->settings.player_name, sizeof m->settings.player_name, "%s", name);
}

TEST_F(NetplayViews, nothing_without_netplay_and_the_footer_by_width) {
  ScriptedNetplay np;
  vor_test::ViewDriver d;
  bool wide_footer = false, any_row = true;
  d.setup = [&](LauncherModel* m) {
    on_netplay_page(m, np);
    // Cleared after the helper, so the table, the view and the name are all in place and the flag
    // is the one thing that hides the page.
    m->offer_netplay = 0;
  };
  d.step = [&](int frame, LauncherModel*) {
    // The flag starts as true, so a run that ends before frame 4 fails the test instead of passing
    // it unseen.
    if (frame == 4) any_row = d.find("Host Lobby") || d.find("##lobby_row");
    return frame < 4;
  };
  d.run();
  EXPECT_FALSE(any_row);
  EXPECT_TRUE(np.calls.empty()) << "no table call without netplay";

  np.lobbies = {ScriptedNetplay::lobby("a", "Pals", 1, 2)};
  vor_test::ViewDriver w;
  w.setup = [&](LauncherModel* m) { on_netplay_page(m, np); };
  w.step = [&](int frame, LauncherModel*) {
    // The four buttons alone would not settle it: the absence of the Actions item shows that they
    // sit in the footer itself.
    if (frame == 4)
      wide_footer = w.find("Host Lobby") && w.find("Network Settings") && w.find("Refresh") && w.find("Join Direct") &&
                    !w.find("Actions##np_footer");
    return frame < 4;
  };
  w.run();
  EXPECT_TRUE(wide_footer);
  EXPECT_FALSE(vor_launcher::netplay_view_stats().footer_menu);

  // A narrow window collapses the footer into the Actions menu, whose
  // Refresh runs the connect-and-list steps.
  SDL_setenv_unsafe("LNG_FORCE_USABLE_BOUNDS", "700x600", 1);
  vor_test::ViewDriver n;
  bool clicked = false, menu = false;
  n.setup = [&](LauncherModel* m) { on_netplay_page(m, np); };
  n.step = [&](int frame, LauncherModel*) {
    if (frame == 4) {
      const vor_test::RecordedItem* actions = n.find("Actions##np_footer");
      // Collapsed means both things at once: the Actions button is there and Join Direct is no
      // longer drawn beside it.
      menu = actions && !n.find("Join Direct");
      if (actions) n.click(actions->cx(), actions->cy());
    }
    // Waits until the click on Actions has played out and the menu had frames to appear. The
    // clicked flag keeps Refresh to a single press, as the exact count of request_list below
    // depends on it.
    if (frame > 10 && !clicked && n.idle()) {
      if (const vor_test::RecordedItem* refresh = n.find("Refresh")) {
        // Drops the calls made while the page opened, so that only those caused by Refresh are
        // counted.
        np.calls.clear();
        n.click(refresh->cx(), refresh->cy());
        clicked = true;
      }
    }
    // Runs on to frame 30 rather than stopping at the click, which leaves frames for the press and
    // for the calls it triggers.
    return frame < 30;
  };
  n.run();
  EXPECT_TRUE(menu);
  EXPECT_TRUE(vor_launcher::netplay_view_stats().footer_menu);
  ASSERT_TRUE(clicked) << "the menu showed Refresh";
  EXPECT_EQ(np.count("request_list"), 1);
}

TEST_F(NetplayViews, lobby_rows_selection_and_joining) {
  ScriptedNetplay np;
  np.lobbies = {ScriptedNetplay::lobby("a", "Pals 🎮", 1, 2), ScriptedNetplay::lobby("b", "Gone", 1, 2),
                ScriptedNetplay::lobby("lan:10.0.0.2:7790", "LAN room", 1, 2)};
  // Index 1, "Gone", cannot be fetched, so two rows are drawn for lobbies 0 and 2. The second row,
  // found[1], is therefore lobby 2.
  np.failing_gets = {1};
  np.connected = 1;  // no status line above the table: the rows stay where they were
  np.lobbies[0].kind = 1;
  np.lobbies[0].has_password = 1;
  vor_test::ViewDriver d;
  size_t rows = 0;
  bool join_disabled = false;
  int phase = 0;
  // Phase 1 means the first click is queued, 2 the second one, 3 that both have played out.
  // Selection is checked between the clicks, because a single click must already select. The limit
  // of 60 frames ends a run whose clicks never finish, and the checks after it then fail.
  d.step = [&](int frame, LauncherModel* m) {
    if (frame == 4) {
      const auto found = d.find_all("##lobby_row");
      rows = found.size();
      const auto joins = d.find_all("Join");
      join_disabled = !joins.empty() && joins.front()->disabled;  // no disc for netplay: the profile's disc unverified
      if (rows == 2) d.click(found[1]->cx(), found[1]->cy());
      ImGui::GetIO().MouseDoubleClickTime = 5.0f;  // slow frames of a loaded machine still make a double click
      phase = 1;
    }
    if (phase == 1 && d.idle()) {
      EXPECT_EQ(m->np_selected_lobby, 2) << "the third lobby keeps its index past the failed fetch";
      const auto found = d.find_all("##lobby_row");
      if (found.size() == 2) d.click(found[1]->cx(), found[1]->cy());  // the second click of a double click
      phase = 2;
    }
    if (phase == 2 && d.idle()) phase = 3;
    return phase < 3 && frame < 60;
  };
  d.setup = [&](LauncherModel* m) {
    on_netplay_page(m, np);
    m->profile = &launcher_profile_psx;
  };
  d.run();
  EXPECT_EQ(rows, 2u) << "the failed fetch is skipped";
  EXPECT_TRUE(join_disabled);
  std::string calls;
  for (const std::string& c : np.calls) calls += c + ";";
  EXPECT_EQ(np.join_id, "lan:10.0.0.2:7790") << "a double click joins even with Join disabled; status "
                                             << d.final_model.netplay_status << " calls " << calls;
  EXPECT_EQ(d.final_model.lobby_joined_lan, 1);

  // Refresh resets the selection.
  vor_test::ViewDriver r;
  // 99 is neither the seeded 2 nor the expected -1, so a run that never reads the selection cannot
  // pass.
  int sel_after = 99;
  r.setup = [&](LauncherModel* m) {
    on_netplay_page(m, np);
    m->np_selected_lobby = 2;
    m->netplay_online_started = 1;
  };
  bool pressed = false;
  r.step = [&](int frame, LauncherModel* m) {
    if (frame == 4)
      if (const vor_test::RecordedItem* b = r.find("Refresh")) {
        r.click(b->cx(), b->cy());
        pressed = true;
      }
    // The frame test matters: the driver may also be idle before the click is queued, and the
    // selection would then be read too early.
    if (frame > 4 && r.idle()) {
      sel_after = m->np_selected_lobby;
      return false;
    }
    return frame < 40;
  };
  r.run();
  ASSERT_TRUE(pressed);
  EXPECT_EQ(sel_after, -1);

  // A list of 100,000 whose fetches all fail: no rows, frames go on.
  ScriptedNetplay big;
  big.list_count = 100000;
  vor_test::ViewDriver b;
  size_t big_rows = 1;
  b.setup = [&](LauncherModel* m) { on_netplay_page(m, big); };
  b.step = [&](int frame, LauncherModel*) {
    if (frame == 3) big_rows = b.find_all("##lobby_row").size();
    return frame < 3;
  };
  b.run();
  EXPECT_EQ(big_rows, 0u);
  // Step stops the run at frame 3, so frames 0 to 3 make four; fewer would mean the long list had
  // ended the run early.
  EXPECT_EQ(b.frames, 4);
}

TEST_F(NetplayViews, panels_follow_the_slots_and_the_window_with_hostile_texts) {
  // The last two fields are the expected panels. Players online follows the width and stays
  // without a connection; the chat needs both a connection and its slots, and still fits in the
  // 1280x800 case.
  struct Case {
    const char* name;
    const char* bounds;
    bool connected, chat_slots;
    bool players, chat;
  } cases[] = {
      {"wide and connected", "2560x1440", true, true, true, true},
      {"not connected: no chat", "2560x1440", false, true, true, false},
      {"no chat slots", "2560x1440", true, false, true, false},
      {"narrow: no players panel", "1280x800", true, true, false, true},
  };
  for (const Case& c : cases) {
    SDL_setenv_unsafe("LNG_FORCE_USABLE_BOUNDS", c.bounds, 1);
    ScriptedNetplay np;
    np.connected = c.connected;
    // Names and texts from other machines: invalid UTF-8, and fields filled
    // to their last byte without a terminator.
    RecompLauncherCNetplayOnlinePlayer bad;
    // 0xF0 opens a four-byte UTF-8 sequence that is never completed, and no zero byte follows.
    // Reading a name must stop at the field's size. The number fields get the same bytes, so
    // in_lobby is set again afterwards.
    std::memset(&bad, 0xF0, sizeof bad);
    bad.in_lobby = 1;
    np.players = {bad};
    RecompLauncherCNetplayChatMessage msg = ScriptedNetplay::message("\xF0\x9F", "\xFF\xFE\xC3", 1);
    // Overwrites the whole of both fields, terminators included. The author becomes a run of 0xE2,
    // each the start of an unfinished three-byte sequence.
    std::memset(msg.text, 'x', sizeof msg.text);
    std::memset(msg.author, 0xE2, sizeof msg.author);
    np.server_chat = {msg};
    np.lobbies = {ScriptedNetplay::lobby("", "", 1, 2)};
    std::memset(np.lobbies[0].name, 0xF0, sizeof np.lobbies[0].name);
    std::memset(np.lobbies[0].id, 'i', sizeof np.lobbies[0].id);
    // A null slot stands for a table that offers no server chat, and the page has to check it
    // before calling.
    if (!c.chat_slots) np.table.server_chat_count = nullptr;
    vor_test::ViewDriver d;
    d.setup = [&](LauncherModel* m) { on_netplay_page(m, np); };
    d.step = [&](int frame, LauncherModel*) { return frame < 4; };
    d.run();
    EXPECT_EQ(vor_launcher::netplay_view_stats().players_panel, c.players) << c.name;
    EXPECT_EQ(vor_launcher::netplay_view_stats().chat_panel, c.chat) << c.name;
  }
}

TEST_F(NetplayViews, player_name_opens_for_an_empty_name_and_saves) {
  ScriptedNetplay np;
  vor_test::ViewDriver d;
  int phase = 0, typed_at = 0;
  d.setup = [&](LauncherModel* m) { on_netplay_page(m, np, ""); };
  d.step = [&](int frame, LauncherModel* m) {
    if (phase == 0 && frame >= 8) {  // the modal has settled where it opened
      if (const vor_test::RecordedItem* field = d.find("##player_name")) {
        EXPECT_EQ(m->np_name_auto_opened, 1);
        if (const vor_test::RecordedItem* save = d.find("Save")) {
          EXPECT_TRUE(save->disabled) << "no name yet";
        }
        (void)field;
        // Fills the dialog's edit buffer directly instead of sending key presses.
        std::snprintf(m->np_player_name, sizeof m->np_player_name, "Ana");  // what the field holds once typed
        typed_at = frame;
        phase = 1;
      }
    }
    // Items are recorded as they are drawn, so Save's disabled state reflects the new name only
    // after another frame; two are allowed for it.
    if (phase == 1 && frame >= typed_at + 2) {
      if (const vor_test::RecordedItem* save = d.find("Save")) {
        EXPECT_FALSE(save->disabled);
        d.click(save->cx(), save->cy());
        phase = 2;
      }
    }
    if (phase == 2 && d.idle()) phase = 3;
    return phase < 3 && frame < 80;
  };
  d.run();
  EXPECT_EQ(phase, 3);
  EXPECT_STREQ(d.final_model.settings.player_name, "Ana");
  EXPECT_EQ(d.final_model.np_name_open, 0);
  EXPECT_TRUE(np.called("set_player_name Ana"));
  // Saving also derives the title for a hosted lobby from the name: "Ana" gives "Ana's Lobby".
  EXPECT_STREQ(d.final_model.np_lobby_title, "Ana's Lobby");
}

TEST_F(NetplayViews, server_chat_scrolls_on_new_messages_and_sends_typed_emoji) {
  ScriptedNetplay np;
  np.connected = 1;
  np.server_chat = {ScriptedNetplay::message("Bo", "hello 🎮", 1)};
  vor_test::ViewDriver d;
  int phase = 0, scrolls_quiet = -1;
  d.setup = [&](LauncherModel* m) { on_netplay_page(m, np); };
  d.step = [&](int frame, LauncherModel* m) {
    vor_launcher::NetplayViewStats& st = vor_launcher::netplay_view_stats();
    if (frame == 10) {
      scrolls_quiet = st.chat_scrolls;
      EXPECT_EQ(m->np_chat_seen, 1u);
      // The table is read through np while the run goes on, so the message appears as if it had
      // just arrived.
      np.server_chat.push_back(ScriptedNetplay::message("Cy", "new", 2));
    }
    if (frame == 14) {
      // Four frames pass after the message, so scrolling on each frame would raise the count by
      // more than one.
      EXPECT_EQ(st.chat_scrolls, scrolls_quiet + 1) << "one scroll for the one new message";
      EXPECT_EQ(m->np_chat_seen, 2u);
      // What the field holds once "gg 🎮" is typed: the emoji as its glyph.
      vor_launcher::emoji_display("gg 🎮", m->np_chat_edit, sizeof m->np_chat_edit);
      EXPECT_NE(std::string(m->np_chat_edit), "gg 🎮") << "the emoji shows as its glyph";
      phase = 1;
    }
    if (phase == 1 && d.idle()) {
      if (const vor_test::RecordedItem* send = d.find("Send")) d.click(send->cx(), send->cy());
      phase = 2;
    }
    if (phase == 2 && d.idle()) phase = 3;
    return phase < 3 && frame < 80;
  };
  d.run();
  EXPECT_EQ(scrolls_quiet, 1) << "frames without a new message do not scroll";
  // Stops the test here when nothing was sent, because the next check reads the first entry.
  ASSERT_EQ(np.sent.size(), 1u);
  EXPECT_EQ(np.sent[0], "gg 🎮") << "the glyph was restored for sending";
  EXPECT_STREQ(d.final_model.np_chat_edit, "");
}

TEST_F(NetplayViews, dialogs_open_and_the_lobby_type_sets_the_seats) {
  struct Case {
    const char* name;
    int kind_available, kind, players;
    int seats;
  } cases[] = {
      {"VOR-Oruv locks 4", 1, 1, 4, 4},
      {"Standard locks 2", 1, 0, 4, 2},
      {"no lobby types, 4-player game", 0, 0, 4, 3},
      {"no lobby types, 2-player game", 0, 0, 2, 2},
  };
  for (const Case& c : cases) {
    ScriptedNetplay np;
    np.kind_available = c.kind_available;
    np.kind = c.kind;
    vor_test::ViewDriver d;
    bool lan = false;
    d.setup = [&](LauncherModel* m) {
      on_netplay_page(m, np);
      m->player_count = c.players;
      // Starting from 3 tells the cases apart: the lobby types force 4 or 2, a 4-player game
      // without types keeps 3, and a 2-player game lowers it to 2.
      m->np_host_max_players = 3;
      m->np_host_open = 1;
    };
    d.step = [&](int frame, LauncherModel*) {
      if (frame == 6) {
        lan = d.find("LAN/Direct IP Only") != nullptr;
      }
      return frame < 6;
    };
    d.run();
    EXPECT_EQ(d.final_model.np_host_max_players, c.seats) << c.name;
    EXPECT_TRUE(lan) << c.name;
  }
  // Network Settings and Join Direct open as modals with their buttons.
  ScriptedNetplay np;
  vor_test::ViewDriver d;
  bool settings = false, direct_disabled = false;
  d.setup = [&](LauncherModel* m) {
    on_netplay_page(m, np);
    m->np_settings_open = 1;
  };
  d.step = [&](int frame, LauncherModel* m) {
    // One run covers both dialogs: the first is checked and closed, then the second gets six
    // frames to open before frame 12.
    if (frame == 6) {
      settings = d.find("##lobby_server_url") != nullptr;
      m->np_settings_open = 0;
      m->np_direct_open = 1;
      // One above 65535, the highest port number, so the button must stay disabled.
      std::snprintf(m->np_direct_port, sizeof m->np_direct_port, "65536");
    }
    if (frame == 12)
      if (const vor_test::RecordedItem* b = d.find("Join Direct##direct_join")) direct_disabled = b->disabled;
    return frame < 12;
  };
  d.run();
  EXPECT_TRUE(settings);
  EXPECT_TRUE(direct_disabled) << "port 65536";
}

// Players online and the server chat, with emoji in names and messages,
// against their golden.
TEST_F(NetplayViews, players_online_and_chat_golden) {
  auto player = [](const char* name, const char* country, int in_lobby, int hosting, int self,
                   const char* lobby) {
    RecompLauncherCNetplayOnlinePlayer p;
    // Zeroes the fields not set below, so the picture does not depend on leftover memory.
    std::memset(&p, 0, sizeof p);
    std::snprintf(p.name, sizeof p.name, "%s", name);
    std::snprintf(p.country, sizeof p.country, "%s", country);
    std::snprintf(p.lobby_name, sizeof p.lobby_name, "%s", lobby);
    p.in_lobby = in_lobby;
    p.hosting = hosting;
    p.is_self = self;
    return p;
  };
  ScriptedNetplay np;
  np.connected = 1;
  np.lobbies = {ScriptedNetplay::lobby("a", "Pals 🎮", 1, 2), ScriptedNetplay::lobby("b", "Night run", 2, 2)};
  std::snprintf(np.lobbies[0].country, sizeof np.lobbies[0].country, "DE");
  np.lobbies[1].has_password = 1;
  np.lobbies[1].latency_ms = -1;
  np.players = {player("Ana", "DE", 0, 0, 1, ""), player("Bo 🔥", "FR", 1, 1, 0, "Pals 🎮"),
                player("", "", 1, 0, 0, "")};
  np.server_chat = {ScriptedNetplay::message("", "Bo joined", 1, 0, 1),
                    ScriptedNetplay::message("Bo 🔥", "anyone up for a race? 🏁", 2),
                    ScriptedNetplay::message("Ana", "sure 😀", 3, 1)};
  const fs::path shot = dir_ / "netplay.png";
  // No step is given, so the script drives this run: it waits, saves the picture and quits. The
  // frame cap of 200 ends the run if that fails.
  SDL_setenv_unsafe("LNG_SCRIPT", ("wait:20;shot:" + shot.string() + ";quit").c_str(), 1);
  vor_test::ViewDriver d;
  d.frame_cap = 200;
  d.setup = [&](LauncherModel* m) { on_netplay_page(m, np); };
  d.run();
  ASSERT_TRUE(fs::exists(shot));
  // Checked before the picture is compared, so a missing panel is reported as such and not just as
  // differing pixels.
  EXPECT_TRUE(vor_launcher::netplay_view_stats().players_panel);
  EXPECT_TRUE(vor_launcher::netplay_view_stats().chat_panel);
  vor_test::RgbImage actual;
  ASSERT_TRUE(vor_test::load_png(shot.string(), actual));
  vor_test::expect_golden(actual, "netplay_online_chat");
}

}  // namespace
