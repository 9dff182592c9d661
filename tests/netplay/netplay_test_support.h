// Test support for the netplay driver: an environment the tests set through
// the driver's environment seam, a lobby client the tests script through its
// lobby seam, output capture, and a fixture that puts the driver back into
// its start-up state around every test.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "psx-runtime/lobby/lobby.h"
#include "psx-runtime/netplay/netplay.h"
#include "psx-runtime/netplay/netplay_internal.h"

namespace np_test {

// ---- Environment -------------------------------------------------------------
std::map<std::string, std::string>& env();
// Installs the map as the driver's environment (cleared).
void use_fake_env();

// ---- Lobby client ------------------------------------------------------------
struct SentSignal {
  int kind;
  int flag;
  std::string text;
};
struct FakeLobby {
  int connected = 0;
  int in_lobby = 0;
  int is_host = 0;
  std::string url = "ws://127.0.0.1:8765";
  PsxLobbyJoinInfo join{};
  PsxLobbyTurnCredentials turn{};
  // Credentials the server "sends" once this many pumps have run after a
  // request (-1: never).
  PsxLobbyTurnCredentials answer{};
  int answer_after_pumps = -1;
  int requests = 0;
  int pumps = 0;
  std::vector<SentSignal> signals;
};
FakeLobby& lobby();
// Installs the scripted lobby (reset) as the driver's lobby client.
void use_fake_lobby();

// ---- Output --------------------------------------------------------------------
// Standard output and error of fn, joined (stdout first).
template <class Fn>
std::string captured(Fn fn) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  fn();
  std::string out = testing::internal::GetCapturedStdout();
  out += testing::internal::GetCapturedStderr();
  return out;
}

// Every regular file under a folder (none when it does not exist) with its
// bytes, by path relative to the folder.
std::map<std::string, std::string> snapshot(const std::string& dir);

// A block with the defaults and netplay on.
PsxNetplayConfig block();
// "127.0.0.1:<a free UDP port>".
std::string free_loopback_endpoint();

// Every test starts and ends without a session, with a fake environment and
// a fake lobby.
class NetplayTest : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
};

}  // namespace np_test
