// Test support for the NAT and LAN tools: a coturn TURN/STUN server
// started with a temporary configuration and stopped by its
// destructor, and a pair of ICE owners that carry signals between two agents
// in one process.
#pragma once

#include <string>
#include <vector>

#include "platform/platform.h"
#include "rnet/rnet.h"

namespace rnet_test {

// coturn on one address (127.0.0.1 unless given; it relays on that address
// too) with long-term credentials; installed() is false when turnserver is
// missing; usable() is false (reason in why()) when it is missing or did not
// start.
class Coturn {
 public:
  explicit Coturn(const std::string& address = "127.0.0.1");
  ~Coturn();
  bool installed() const { return installed_; }
  bool usable() const { return process_ != nullptr && port_ > 0; }
  const std::string& why() const { return why_; }
  uint16_t port() const { return (uint16_t)port_; }
  const std::string& address() const { return address_; }
  static const char* user() { return "vor"; }
  static const char* password() { return "turn-secret-3141"; }

 private:
  bool installed_ = false;
  PlatProcess* process_ = nullptr;
  int port_ = 0;
  std::string address_;
  std::string dir_;
  std::string why_;
};

// Signals one agent emitted, waiting to be handed to the other.
struct SignalBox {
  std::vector<RNetSignal> pending;
  static void emit(const RNetSignal* s, void* user) { static_cast<SignalBox*>(user)->pending.push_back(*s); }
};

}  // namespace rnet_test
