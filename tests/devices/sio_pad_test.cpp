// Controllers: scripted byte exchanges through the port (digital and analog
// polls, configuration mode, analog lock, rumble map and motors, legacy
// configuration behaviour) and the host interface.
#include "tests/devices/sio_fixture.h"

namespace sio_test {
namespace {

using Pad = SioTest;

// One exchange of a script: bytes sent, answers and acknowledges expected.
struct Step {
  std::vector<uint8_t> tx;
  std::vector<uint8_t> rx;
  // One character per byte sent: '1' if the device acknowledged it, '0' if not. A complete
  // exchange ends without an acknowledge, so a five-byte digital poll gives "11110", while "100"
  // means that nothing more came after the first byte.
  std::string acks;
};

struct Script {
  const char *name;
  // Runs once, straight after sio_init, so each script starts from reset state plus these calls.
  // The steps then share one port: the mode, lock and rumble map set by one exchange carry into
  // the next, which makes their order part of the test.
  void (*setup)();
  std::vector<Step> steps;
};

void digital_fffe() {
  sio_connect_pad(0);
  sio_set_pad_state_slot(0, 0xFFFE);
}
void analog_sticks() {
  sio_connect_pad(0);
  // The last two values go out before the first two: after the buttons the poll answers 0x30,
  // 0x40, 0x10, 0x20.
  sio_set_pad_analog(0, 1, 0x10, 0x20, 0x30, 0x40);
  sio_set_pad_state_slot(0, 0x1234);
}
void digital() { sio_connect_pad(0); }
void legacy() {
  sio_connect_pad(0);
  sio_set_legacy_cfg(1);
}
void not_config_capable() {
  sio_connect_pad(0);
  sio_set_pad_config_capable(0, 0);
}
void port2_only() { sio_connect_pad(1); }

// Answer of a nine-byte configuration exchange with no data to report: identifier 0xF3, 0x5A, then
// six zeros. Leaving the mode with 0x43 still gets this form, since the new mode shows only from
// the following exchange.
const std::vector<uint8_t> kConfigZero = {0xFF, 0xF3, 0x5A, 0, 0, 0, 0, 0, 0};

// The second answer byte tells the mode: 0x41 digital, 0x73 analog, 0xF3 configuration. Its low
// digit counts the 16-bit words after 0x5A, so 1 gives 2 bytes and a five-byte exchange, 3 gives 6
// bytes and a nine-byte one. Entering configuration mode is answered in the old form, so that step
// has five bytes and the next has nine.
const Script kScripts[] = {
    {"digital poll", digital_fffe, {{{0x01, 0x42, 0, 0, 0}, {0xFF, 0x41, 0x5A, 0xFE, 0xFF}, "11110"}}},
    {"analog poll",
     analog_sticks,
     {{{0x01, 0x42, 0, 0, 0, 0, 0, 0, 0}, {0xFF, 0x73, 0x5A, 0x34, 0x12, 0x30, 0x40, 0x10, 0x20}, "111111110"}}},
    {"configuration mode entered and left",
     digital,
     {{{0x01, 0x43, 0x00, 0x01, 0x00}, {0xFF, 0x41, 0x5A, 0xFF, 0xFF}, "11110"},
      {{0x01, 0x42, 0, 0, 0, 0, 0, 0, 0}, {0xFF, 0xF3, 0x5A, 0xFF, 0xFF, 0x80, 0x80, 0x80, 0x80}, "111111110"},
      {{0x01, 0x45, 0, 0, 0, 0, 0, 0, 0}, {0xFF, 0xF3, 0x5A, 0x03, 0x00, 0x01, 0x02, 0x01, 0x00}, "111111110"},
      {{0x01, 0x46, 0, 0, 0, 0, 0, 0, 0}, {0xFF, 0xF3, 0x5A, 0x00, 0x00, 0x01, 0x02, 0x00, 0x0A}, "111111110"},
      {{0x01, 0x47, 0, 0, 0, 0, 0, 0, 0}, {0xFF, 0xF3, 0x5A, 0x00, 0x00, 0x02, 0x00, 0x01, 0x00}, "111111110"},
      {{0x01, 0x4C, 0, 0, 0, 0, 0, 0, 0}, {0xFF, 0xF3, 0x5A, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00}, "111111110"},
      {{0x01, 0x43, 0x00, 0x00, 0, 0, 0, 0, 0}, kConfigZero, "111111110"},
      {{0x01, 0x42, 0, 0, 0}, {0xFF, 0x41, 0x5A, 0xFF, 0xFF}, "11110"}}},
    {"analog switched on and locked in configuration mode",
     digital,
     {{{0x01, 0x43, 0x00, 0x01, 0x00}, {0xFF, 0x41, 0x5A, 0xFF, 0xFF}, "11110"},
      {{0x01, 0x44, 0x00, 0x01, 0x03, 0, 0, 0, 0}, kConfigZero, "111111110"},
      {{0x01, 0x45, 0, 0, 0, 0, 0, 0, 0}, {0xFF, 0xF3, 0x5A, 0x03, 0x01, 0x01, 0x02, 0x01, 0x00}, "111111110"},
      {{0x01, 0x43, 0x00, 0x00, 0, 0, 0, 0, 0}, kConfigZero, "111111110"},
      {{0x01, 0x42, 0, 0, 0, 0, 0, 0, 0}, {0xFF, 0x73, 0x5A, 0xFF, 0xFF, 0x80, 0x80, 0x80, 0x80}, "111111110"}}},
    {"rumble map then motors",
     digital,
     {{{0x01, 0x43, 0x00, 0x01, 0x00}, {0xFF, 0x41, 0x5A, 0xFF, 0xFF}, "11110"},
      {{0x01, 0x4D, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF}, {0xFF, 0xF3, 0x5A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
       "111111110"},
      {{0x01, 0x4D, 0, 0, 0, 0, 0, 0, 0}, {0xFF, 0xF3, 0x5A, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF}, "111111110"},
      {{0x01, 0x43, 0x00, 0x00, 0, 0, 0, 0, 0}, kConfigZero, "111111110"},
      {{0x01, 0x42, 0x00, 0x80, 0xFF}, {0xFF, 0x41, 0x5A, 0xFF, 0xFF}, "11110"}}},
    {"legacy configuration answers but never enters the mode",
     legacy,
     {{{0x01, 0x43, 0x00, 0x01, 0, 0, 0, 0, 0}, kConfigZero, "111111110"},
      {{0x01, 0x45, 0, 0, 0, 0, 0, 0, 0}, {0xFF, 0xF3, 0x5A, 0x03, 0x00, 0x01, 0x02, 0x01, 0x00}, "111111110"},
      {{0x01, 0x44}, {0xFF, 0xFF}, "10"},
      {{0x01, 0x4D, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF}, kConfigZero, "111111110"},
      {{0x01, 0x42, 0x00, 0x80, 0xFF}, {0xFF, 0x41, 0x5A, 0xFF, 0xFF}, "11110"}}},
    {"configuration commands disabled",
     not_config_capable,
     {{{0x01, 0x43, 0x00}, {0xFF, 0xFF, 0xFF}, "100"},
      {{0x01, 0x42, 0, 0, 0}, {0xFF, 0x41, 0x5A, 0xFF, 0xFF}, "11110"}}},
    {"commands without an answer",
     digital,
     {{{0x01, 0x40, 0}, {0xFF, 0xFF, 0xFF}, "100"},
      {{0x01, 0x4E, 0}, {0xFF, 0xFF, 0xFF}, "100"},
      {{0x01, 0x44, 0}, {0xFF, 0xFF, 0xFF}, "100"},
      {{0x01, 0x45, 0}, {0xFF, 0xFF, 0xFF}, "100"}}},
    {"empty port", port2_only, {{{0x01, 0x42, 0}, {0xFF, 0xFF, 0xFF}, "000"}}},
};

TEST_F(Pad, ScriptedExchanges) {
  for (const Script &s : kScripts) {
    SCOPED_TRACE(s.name);
    sio_init();
    s.setup();
    for (size_t i = 0; i < s.steps.size(); i++) {
      const Step &step = s.steps[i];
      const std::vector<ByteResult> r = exchange(step.tx);
      EXPECT_EQ(rx_of(r), step.rx) << "exchange " << i;
      EXPECT_EQ(acks_of(r), step.acks) << "exchange " << i;
    }
  }
}

// Motor bytes in a poll act only through the map set by 0x4D. Here 0x00 in the first map position
// steers the first motor byte (0x80) to small, and 0x01 in the second steers 0xFF to large.
TEST_F(Pad, RumbleBytesDriveTheMappedMotors) {
  sio_connect_pad(0);
  exchange({0x01, 0x42, 0x00, 0x80, 0xFF});
  uint8_t small = 9, large = 9;
  EXPECT_EQ(sio_get_pad_rumble(0, &small, &large), 0) << "map 0xFF after reset: nothing driven";
  EXPECT_EQ(large, 0);
  exchange({0x01, 0x43, 0x00, 0x01, 0x00});
  exchange({0x01, 0x4D, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF});
  exchange({0x01, 0x43, 0x00, 0x00, 0, 0, 0, 0, 0});
  exchange({0x01, 0x42, 0x00, 0x80, 0xFF});
  EXPECT_EQ(sio_get_pad_rumble(0, &small, &large), 0x80);
  EXPECT_EQ(small, 0x80);
  EXPECT_EQ(large, 0xFF);
  EXPECT_EQ(sio_get_pad_rumble(0, nullptr, nullptr), 0x80);
  sio_set_pad_connected(0, 0);
  EXPECT_EQ(sio_get_pad_rumble(0, &small, &large), 0);
  // Reconnecting tells cleared motors from hidden ones: levels kept over the disconnection would
  // show up again here.
  sio_set_pad_connected(0, 1);
  EXPECT_EQ(sio_get_pad_rumble(0, &small, &large), 0) << "disconnecting stopped the motors";
}

TEST_F(Pad, LockedAnalogModeKeepsAHostRequestQueued) {
  sio_connect_pad(0);
  exchange({0x01, 0x43, 0x00, 0x01, 0x00});
  // 0x01 switches analog on and 0x03 locks it, so the host's request for digital below must not
  // change the identifier from 0x73.
  exchange({0x01, 0x44, 0x00, 0x01, 0x03, 0, 0, 0, 0});
  exchange({0x01, 0x43, 0x00, 0x00, 0, 0, 0, 0, 0});
  sio_request_pad_type(0, 0);
  EXPECT_EQ(rx_of(exchange({0x01, 0x42, 0, 0, 0, 0, 0, 0, 0}))[1], 0x73);
  EXPECT_EQ(sio_get_pad_analog(0), 1);
  // Unlock (0x02 at position 4): the queued switch applies at the next poll.
  exchange({0x01, 0x43, 0x00, 0x01, 0, 0, 0, 0, 0});
  // The 0x01 keeps analog on while 0x02 releases the lock, so the change to 0x41 at the end comes
  // from the host's request and not from this command.
  exchange({0x01, 0x44, 0x00, 0x01, 0x02, 0, 0, 0, 0});
  exchange({0x01, 0x43, 0x00, 0x00, 0, 0, 0, 0, 0});
  sio_request_pad_type(0, 0);
  EXPECT_EQ(rx_of(exchange({0x01, 0x42, 0, 0, 0}))[1], 0x41);
}

TEST_F(Pad, HostTypeRequestAppliesAtTheNextPoll) {
  sio_connect_pad(0);
  sio_request_pad_type(0, 1);
  EXPECT_EQ(sio_get_pad_analog(0), 0) << "not before the guest polls";
  // The switch takes effect before the identifier is sent, so the poll that applies it already
  // answers in nine-byte analog form.
  EXPECT_EQ(rx_of(exchange({0x01, 0x42, 0, 0, 0, 0, 0, 0, 0}))[1], 0x73);
  sio_request_pad_type(0, 1); // already analog: queue cleared
  // Sets digital directly. Had the request above stayed queued, the next poll would switch back to
  // analog and answer 0x73 instead of 0x41.
  sio_set_pad_analog(0, 0, 0x80, 0x80, 0x80, 0x80);
  EXPECT_EQ(rx_of(exchange({0x01, 0x42, 0, 0, 0}))[1], 0x41);
}

TEST_F(Pad, SecondPortAnswersOnlyWhenSelected) {
  sio_connect_pad(1);
  sio_set_pad_state_slot(1, 0xABCD);
  EXPECT_EQ(acks_of(exchange({0x01, 0x42, 0, 0, 0}, 0)), "00000");
  EXPECT_EQ(rx_of(exchange({0x01, 0x42, 0, 0, 0}, 1)), (std::vector<uint8_t>{0xFF, 0x41, 0x5A, 0xCD, 0xAB}));
}

TEST_F(Pad, HostGettersAndSettersForSlotsOutOfRange) {
  sio_set_pad_state_slot(0, 0x1111);
  sio_set_pad_state_slot(2, 0x2222);
  sio_set_pad_sticks(5, 1, 2, 3, 4);
  sio_connect_pad(2);
  sio_set_pad_analog(-1, 1, 0, 0, 0, 0);
  EXPECT_EQ(sio_get_pad_buttons(), 0x1111);
  EXPECT_EQ(sio_get_pad_buttons_slot(2), -1);
  EXPECT_EQ(sio_get_pad_connected(2), 0);
  EXPECT_EQ(sio_get_pad_analog(2), 0);
  // Zeros here make the expected 0x80 (stick centre) proof that the getter fills the buffer even
  // for a slot out of range.
  uint8_t sticks[4] = {};
  sio_get_pad_sticks(2, sticks);
  EXPECT_EQ(std::vector<uint8_t>(sticks, sticks + 4), std::vector<uint8_t>(4, 0x80));
  sio_set_pad_sticks(1, 1, 2, 3, 4);
  sio_get_pad_sticks(1, sticks);
  EXPECT_EQ(std::vector<uint8_t>(sticks, sticks + 4), (std::vector<uint8_t>{1, 2, 3, 4}));
  sio_get_pad_sticks(1, nullptr);
  EXPECT_EQ(sio_get_multitap(), 0);
  EXPECT_EQ(sio_pad_on_multitap(0), 0);
  sio_set_multitap_analog(7);
  EXPECT_EQ(sio_get_multitap_analog(), 1);
}

TEST_F(Pad, CanonicalNetplayStartState) {
  sio_connect_pad(1);
  sio_set_pad_analog(0, 1, 1, 2, 3, 4);
  // Buttons are active low: 0x0000 is everything pressed and 0xFFFF, expected after the call, is
  // nothing pressed.
  sio_set_pad_state_slot(0, 0x0000);
  sio_set_pad_config_capable(1, 0);
  sio_write(kCtrl, kCtrlSelect1);
  sio_connect_pad(0);
  // Leaves an exchange half done, so the start state has to be set while the port is in use, not
  // from idle.
  send_byte(0x01, kCtrlSelect1);
  sio_netplay_canonicalize_session_pads();
  EXPECT_EQ(sio_get_pad_connected(0), 1);
  EXPECT_EQ(sio_get_pad_connected(1), 1);
  EXPECT_EQ(sio_get_pad_analog(0), 0);
  EXPECT_EQ((uint16_t)sio_get_pad_buttons_slot(0), 0xFFFF);
  sio_write(kCtrl, 0);
  // Pad 2 answers configuration commands again.
  EXPECT_EQ(acks_of(exchange({0x01, 0x43, 0x00, 0x01, 0x00}, 1)), "11110");
}

}  // namespace
}  // namespace sio_test
