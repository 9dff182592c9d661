// A player for the lobby tests: the host program (--launcher --headless)
// with a scripted launcher at the launcher's test seam. Each launcher run
// drives the netplay table as the netplay page does (a LAN lobby: create,
// or browse and join the "lan:" row; an online lobby: connect, create or
// join, start), pumps it until a launch is pending, fills the launch record
// into the settings block and chooses Play; the run after the last one to
// play closes the window. The host seat asks for the lobby after a number
// of ticks of each match. Every step is printed with a "LP " prefix.
//
// Environment: VOR_LP_HOME (the player's folder, made current), VOR_LP_ROLE
// ("host" or "guest"), VOR_LP_KIND ("lan" or "online"), VOR_LP_URL (the
// lobby server), VOR_LP_PLAYS (launcher runs that choose Play), VOR_LP_TICKS
// (ticks of a match before the host asks for the lobby; 0: never). From the
// second run on, the host also changes its hot-keys, rewind and BIOS.
// VOR_LP_BARRIER_RETURN=1: the host asks for the lobby at the first match's
// start barrier; VOR_LP_REMATCH_OFFLINE=1: at the second run the host
// leaves the lobby and plays alone.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "host/host_internal.h"
#include "host/host_netplay.h"
#include "launcher/launcher_model.h"
#include "launcher/launcher_shell.h"
#include "platform/platform.h"
#include "psx-runtime/core/scheduler.h"
#include "psx-runtime/netplay/netplay.h"
#include "rnet/rnet.h"

namespace {

std::string env(const char* name, const char* fallback = "") {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

int s_run = 0;
uint32_t s_return_tick = 0;
bool s_host = false;

void say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char* fmt, ...) {
  std::printf("LP ");
  va_list args;
  va_start(args, fmt);
  std::vprintf(fmt, args);
  va_end(args);
  std::fflush(stdout);
}

// Pumps the table once a frame until done answers true or ms pass.
template <typename Done>
bool pump_until(RecompLauncherCNetplayCallbacks* np, int ms, Done done) {
  const uint64_t until = plat_mono_ms() + (uint64_t)ms;
  while (plat_mono_ms() < until) {
    np->pump(np->user);
    if (done()) return true;
    plat_sleep_ms(16);
  }
  return false;
}

// The first row of the wanted kind ("lan:" ids for a LAN lobby).
bool find_row(RecompLauncherCNetplayCallbacks* np, bool lan, std::string* id) {
  const int n = np->list_count(np->user);
  for (int i = 0; i < n; i++) {
    RecompLauncherCNetplayLobby row;
    if (np->list_get(np->user, i, &row) && (std::strncmp(row.id, "lan:", 4) == 0) == lan) {
      *id = row.id;
      say("row id=%s name=%s players=%d\n", row.id, row.name, row.players);
      return true;
    }
  }
  return false;
}

// The first run's way into the lobby; false when it failed.
bool enter_lobby(RecompLauncherCNetplayCallbacks* np, RecompLauncherCSettings* settings) {
  void* u = np->user;
  const bool lan = env("VOR_LP_KIND", "lan") == "lan";
  np->set_player_name(u, s_host ? "Ann" : "Bob");
  if (!lan) {
    np->set_lobby_url(u, env("VOR_LP_URL").c_str());
    np->connect(u);
    if (!pump_until(np, 10000, [&] { return np->connected(u) && !np->connecting(u); })) return false;
    pump_until(np, 500, [] { return false; });  // the welcome
  }
  if (s_host) {
    char endpoint[96] = "0.0.0.0:7777";
    const int rc = np->create(u, "Den", endpoint, nullptr, settings, lan ? 1 : 0, 2);
    say("create rc=%d endpoint=%s\n", rc, endpoint);
    return rc == 0 && pump_until(np, 5000, [&] { return np->in_lobby(u) != 0; });
  }
  std::string id;
  const uint64_t until = plat_mono_ms() + 30000;
  while (plat_mono_ms() < until && !find_row(np, lan, &id)) {
    np->request_list(u);
    pump_until(np, 600, [] { return false; });
  }
  if (id.empty()) return false;
  char bind[64] = "";
  const int rc = np->join(u, id.c_str(), nullptr, bind);
  say("join id=%s rc=%d bind=%s\n", id.c_str(), rc, bind);
  return rc == 0;
}

int scripted_views(LauncherPlatform*, LauncherModel* m, const LauncherTheme*) {
  s_run++;
  RecompLauncherCNetplayCallbacks* np = m->netplay;
  say("run %d start_in_lobby=%d view=%d lobby_endpoint=%s table=%d\n", s_run, m->start_in_lobby, m->view,
      m->np_has_lobby_endpoint ? m->np_lobby_endpoint : "-", np ? 1 : 0);
  if (!np || s_run > std::atoi(env("VOR_LP_PLAYS", "1").c_str())) {
    say("run %d closes\n", s_run);
    m->result = 2;
    return m->result;
  }
  void* u = np->user;
  if (s_run == 1) {
    if (!enter_lobby(np, &m->settings)) {
      say("run %d could not enter the lobby\n", s_run);
      m->result = 2;
      return m->result;
    }
  } else {
    say("run %d in_lobby=%d is_host=%d members=%d launch_pending=%d\n", s_run, np->in_lobby(u), np->is_host(u),
        np->member_count(u), np->launch_pending(u));
    if (s_host && env("VOR_LP_REMATCH_OFFLINE") == "1") {
      np->leave(u);  // and plays alone
      say("run %d leaves and plays offline\n", s_run);
      m->result = 1;
      return m->result;
    }
    if (s_host) {
      // The host changes its mind between matches: hot-keys (one of them
      // not a valid code), rewind, and no BIOS of its own.
      RecompLauncherCSettings& b = m->settings;
      b.shortcut_pads[0] = 50, b.shortcut_pads[1] = 105, b.shortcut_pads[2] = 2000;
      say("run %d rewind %d -> %d\n", s_run, b.rewind, !b.rewind);
      b.rewind = !b.rewind;
      b.bios[0] = '\0';
    }
  }
  if (s_host) {
    pump_until(np, 30000, [&] { return np->member_count(u) >= 2; });
    pump_until(np, 1500, [] { return false; });  // the guest's pulses reach the host
    const int rc = np->request_start(u, &m->settings);
    say("start rc=%d\n", rc);
  }
  if (!pump_until(np, 30000, [&] { return np->launch_pending(u) != 0; })) {
    say("run %d: no launch\n", s_run);
    m->result = 2;
    return m->result;
  }
  RecompLauncherCNetplayLaunch& l = m->settings.netplay;
  const int filled = np->fill_launch(u, &l);
  np->clear_launch_pending(u);
  say("launch filled=%d slot=%d bind=%s peer=%s mask=%u count=%d session=%u delay=%d prediction=%d rollback=%d "
      "relay=%d\n",
      filled, l.local_slot, l.bind, l.peer, l.slot_mask, l.player_count, l.session_id, l.input_delay, l.prediction,
      l.rollback, l.force_input_relay);
  m->result = 1;
  return m->result;
}

int open_window(LauncherPlatform* p, const char*, int, int) {
  std::memset(p, 0, sizeof *p);
  return 1;
}

// The host seat asks for the lobby once a match has run its ticks.
void on_tick(uint32_t tick) {
  if (!s_host || s_return_tick == 0 || tick != s_return_tick) return;
  say("asking for the lobby at tick %u\n", tick);
  psx_request_return_to_lobby();
}

// VOR_LP_BARRIER_RETURN: the host asks for the lobby while the first
// match's start barrier still waits for the guest.
bool s_barrier_return = false;
bool barrier_asks_for_the_lobby() {
  if (s_barrier_return && s_host && s_run == 1) {
    s_barrier_return = false;
    say("asking for the lobby at the start barrier\n");
    psx_request_return_to_lobby();
  }
  return psx_return_to_lobby_requested() != 0;
}

}  // namespace

int main(int, char** argv) {
  const std::string home = env("VOR_LP_HOME");
  if (!home.empty()) std::filesystem::current_path(home);
  s_host = env("VOR_LP_ROLE") == "host";
  s_return_tick = (uint32_t)std::strtoul(env("VOR_LP_TICKS", "0").c_str(), nullptr, 10);
  psx_netplay_set_tick_observer(on_tick);
  s_barrier_return = env("VOR_LP_BARRIER_RETURN") == "1";
  vor_host::HostNetplayBarrierServices barrier = vor_host::host_netplay_live_barrier_services();
  barrier.return_to_lobby_requested = barrier_asks_for_the_lobby;
  vor_host::host_netplay_set_barrier_services(&barrier);
  rnet_stun_set_default_server("127.0.0.1:9");  // no STUN server off this machine
  const LauncherShellHooks hooks = {open_window, nullptr, nullptr, scripted_views, nullptr};
  launcher_shell_set_hooks(&hooks);
  std::vector<std::string> words = {argv[0], "--launcher", "--headless", "--memcard-dir", "cards"};
  std::vector<char*> args;
  for (std::string& w : words) args.push_back(w.data());
  const int rc = vor_host::host_main((int)args.size(), args.data());
  say("exit rc=%d\n", rc);
  return rc;
}
