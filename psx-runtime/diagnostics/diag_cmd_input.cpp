// Debug commands that drive the game's controls (a held or timed pad word,
// the sticks, a route of timed steps), request save-state operations, flip
// the turbo flag and end the process; and the retired run-control commands,
// which answer only their fixed texts. The injected input is read by
// debug_server_get_input_override and its axis getter.
#include <climits>
#include <cstdio>
#include <cstring>

#include "psx-runtime/devices/sio.h"
#include "psx-runtime/diagnostics/diag_cmd.h"
#include "psx-runtime/diagnostics/diag_internal.h"
#include "psx-runtime/savestate/savestate.h"

namespace {

// The one injected-input state that the handlers below share: the override word with its frame
// count, the axes, the route and the turbo flag.
DebugInputState& input() { return *debug_input_state(); }

// The four stick fields: the override is on when any is 0 or more; each
// byte is 128 when its field is negative or absent, else at most 255.
void set_axes(const char* req) {
  // The order fixes the index in axis[], and handle_pad_status prints "override_axes" in that same
  // order.
  static const char* const kAxes[4] = {"lx", "ly", "rx", "ry"};
  DebugInputState& in = input();
  bool any = false;
  for (int i = 0; i < 4; i++) {
    const int64_t v = debug_field_int(req, kAxes[i], -1);
    // 0 is a real stick position, so only negative values count as absent. A request with just
    // "lx":0 gives 0, 128, 128, 128 with the override on for all four; "ly":300 would be stored as
    // 255.
    any |= v >= 0;
    in.axis[i] = v < 0 ? 128 : v > 255 ? 255 : (uint8_t)v;
  }
  // Written on each call, so a set_input or press without stick fields also ends an axis override
  // left by an earlier one.
  in.axis_override = any ? 1 : 0;
}

// Ends playback but keeps the steps and route_index, so the status still shows where the route
// stopped and a later start can replay it.
void stop_route() {
  DebugInputState& in = input();
  in.route_active = 0;
  in.route_remaining = 0;
}

}  // namespace

// The field is checked before anything is written, so a refused request leaves the current input
// as it was. The word is stored with a frame count of 0, which marks it as held.
void handle_set_input(int id, const char* req) {
  uint32_t buttons = 0;
  if (!debug_json_get_hex(req, "buttons", &buttons)) return send_error(id, "missing buttons");
  input().override_word = (int32_t)buttons;
  input().override_frames = 0;
  set_axes(req);
  send_ok(id);
}

void handle_press(int id, const char* req) {
  const int64_t buttons = debug_field_int(req, "buttons", -1);
  if (buttons < 0) return send_error(id, "missing buttons");
  // Without "frames" the press lasts 2 frames. Zero or less is stored as 0, the same value that
  // handle_set_input uses for a held word.
  const int64_t frames = debug_field_int(req, "frames", 2);
  // Capped at INT32_MAX because -1 in override_word stands for no override; a larger value cast to
  // int32_t could turn negative.
  input().override_word = buttons > INT32_MAX ? INT32_MAX : (int32_t)buttons;
  input().override_frames = frames <= 0 ? 0 : frames > INT32_MAX ? INT32_MAX : (int32_t)frames;
  set_axes(req);
  send_ok(id);
}

void handle_pad_status(int id, const char*) {
  const DebugInputState& in = input();
  DebugReply r(id);
  // "pad" repeats the button word of slot 0, which also appears inside "slot0" below.
  r.raw(",\"pad\":\"0x%04X\"", (uint16_t)sio_get_pad_buttons_slot(0));
  for (int slot = 0; slot < 2; slot++) {
    uint8_t sticks[4] = {};
    sio_get_pad_sticks(slot, sticks);
    r.raw(",\"slot%d\":{\"buttons\":\"0x%04X\",\"connected\":%s,\"analog\":%s,\"sticks\":[%u,%u,%u,%u]}", slot,
          (uint16_t)sio_get_pad_buttons_slot(slot), sio_get_pad_connected(slot) ? "true" : "false",
          sio_get_pad_analog(slot) ? "true" : "false", sticks[0], sticks[1], sticks[2], sticks[3]);
  }
  r.i64("override", in.override_word);
  r.i64("override_frames", in.override_frames);
  r.raw(",\"override_axes\":[%u,%u,%u,%u]", in.axis[0], in.axis[1], in.axis[2], in.axis[3]);
  r.boolean("override_axes_valid", in.axis_override != 0);
  r.send(true);
}

// Returns the pad to no injected input: the route is stopped, the word goes back to -1 and the
// sticks to their centre value 128. route_count is untouched, so the recorded steps can still be
// started again.
void handle_clear_input(int id, const char*) {
  DebugInputState& in = input();
  stop_route();
  in.route_index = 0;
  in.override_word = -1;
  in.override_frames = 0;
  in.axis_override = 0;
  for (uint8_t& a : in.axis) a = 128;
  send_ok(id);
}

// Forgets the steps by zeroing the count; the old array contents stay until appends overwrite
// them. The override word and axes are not changed.
void handle_input_route_clear(int id, const char*) {
  DebugInputState& in = input();
  stop_route();
  in.route_count = 0;
  in.route_index = 0;
  send_ok(id);
}

void handle_input_route_append(int id, const char* req) {
  DebugInputState& in = input();
  const int64_t frames = debug_field_int(req, "frames", -1);
  // A missing field reads as -1 and so fails the same range checks as a bad value. All checks come
  // before the write, and none is passed while a route is playing, so the steps do not change
  // under it.
  const int64_t buttons = debug_field_int(req, "buttons", -1);
  if (in.route_active) return send_error(id, "input route is active");
  if (frames < 1) return send_error(id, "frames must be positive");
  if (buttons < 0 || buttons > 0xFFFF) return send_error(id, "buttons must be a 16-bit pad word");
  if (in.route_count >= DEBUG_INPUT_ROUTE) return send_error(id, "input route is full");
  // The checks above guarantee a free place in the array and a word that fits 16 bits. Only the
  // frame count is capped: 5000000000 is stored as 4294967295.
  in.route[in.route_count++] = DebugInputStep{frames > UINT32_MAX ? UINT32_MAX : (uint32_t)frames, (uint16_t)buttons};
  DebugReply r(id);
  r.u64("steps", in.route_count);
  r.send(true);
}

// Needs at least one step, because route[0] is read below. Starting a route that is already active
// begins it again at the first step.
void handle_input_route_start(int id, const char*) {
  DebugInputState& in = input();
  if (in.route_count == 0) return send_error(id, "input route is empty");
  // Drops a held or timed word and the stick override, so that nothing set earlier remains beside
  // the route.
  in.override_word = -1;
  in.override_frames = 0;
  in.axis_override = 0;
  in.route_index = 0;
  in.route_remaining = in.route[0].frames;
  // Set only after the index and the remaining frames describe the first step.
  in.route_active = 1;
  DebugReply r(id);
  r.u64("steps", in.route_count);
  r.u64("start_frame", diag_host_frame_count());
  r.send(true);
}

// There is no resume: a later start goes back to step 0 whatever index was reached.
void handle_input_route_stop(int id, const char*) {
  stop_route();
  send_ok(id);
}

void handle_input_route_status(int id, const char*) {
  const DebugInputState& in = input();
  DebugReply r(id);
  r.boolean("active", in.route_active != 0);
  r.u64("steps", in.route_count);
  r.u64("index", in.route_index);
  r.u64("remaining", in.route_remaining);
  r.send(true);
}

// Checks slot and op, then asks for the operation; a good reply means that the request was
// accepted.
void handle_savestate(int id, const char* req) {
  int64_t slot = -1;
  if (!debug_json_get_i64(req, "slot", &slot) || slot < 0) return send_error(id, "missing slot");
  char op[16];
  if (!json_get_str(req, "op", op, sizeof op)) return send_error(id, "missing op");
  const bool save = std::strcmp(op, "save") == 0;
  if (!save && std::strcmp(op, "load") != 0) return send_error(id, "op must be save|load");
  // A slot the save-state module cannot even be asked for is refused as it
  // would refuse it: never cut down to a small slot number.
  int accepted = 0;
  // 4294967297 cut to an int would become slot 1; here it leaves accepted at 0 and gets the common
  // refusal below.
  if (slot <= INT_MAX) {
    const DiagHostServices* host = diag_host();
    // During netplay the request goes through the host services and not straight to the save-state
    // module. The hooks are optional: without netplay_is_host the caller is treated as a guest,
    // and without the request hook accepted stays 0.
    if (host->netplay_active && host->netplay_active()) {
      if (!host->netplay_is_host || !host->netplay_is_host())
        return send_error(id, "savestate refused (netplay guest; host-only)");
      int (*request)(int) = save ? host->netplay_request_save : host->netplay_request_load;
      accepted = request ? request((int)slot) : 0;
    } else {
      accepted = save ? savestate_request_save((int)slot) : savestate_request_load((int)slot);
    }
  }
  if (!accepted)
    return send_error(id,
                      "savestate request refused (LLE run cannot load states; check slot / configuration / netplay host)");
  DebugReply r(id);
  r.text("op", save ? "save" : "load");
  r.i64("slot", slot);
  r.send();
}

void handle_savestate_status(int id, const char*) {
  char members[256] = "";
  savestate_status_json(members, sizeof members);
  DebugReply r(id);
  r.members(members);
  r.send();
}

void handle_turbo(int id, const char* req) {
  int64_t v = -1;
  // "enabled" is tried first and "on" is the second spelling; a negative value counts as absent in
  // both. Any other nonzero value is stored as 1, so 5 is reported back as 1.
  if (!debug_json_get_i64(req, "enabled", &v) || v < 0) {
    v = -1;
    if (!debug_json_get_i64(req, "on", &v) || v < 0) return send_error(id, "missing enabled");
  }
  input().turbo = v != 0 ? 1 : 0;
  DebugReply r(id);
  r.i64("enabled", input().turbo);
  r.send();
}

void handle_turbo_state(int id, const char*) {
  DebugReply r(id);
  r.i64("enabled", input().turbo);
  r.send();
}

// This and the three handlers after it change no state; a client still sending these commands gets
// an error naming what to use instead, or why nothing is left to do.
void handle_pause(int id, const char*) {
  send_error(id,
             "pause is removed; query a ring buffer (fn_entry_tail, wtrace_dump, gpu_frame_dump, etc.) instead of "
             "synthesizing a snapshot");
}

void handle_continue(int id, const char*) { send_error(id, "continue is removed (pause is removed; nothing to resume)"); }

void handle_step(int id, const char*) {
  send_error(id,
             "step is removed; query a ring buffer over the window of interest instead of advancing N frames "
             "synchronously");
}

void handle_run_to_frame(int id, const char*) {
  send_error(id, "run_to_frame is removed; use frame_range / read_frame_ram against the live frame ring buffer instead");
}

// Through the harness: the reply, then the next poll ends the process. A
// client on the socket gets its reply from the I/O thread first.
void handle_quit(int id, const char*) {
  send_ok(id);
  debug_server_request_quit();
}
