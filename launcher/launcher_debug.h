/* Launcher automation and UDP port helpers.
 *
 * Automation: the environment variable LNG_SCRIPT holds commands separated
 * by ";" ("view:settings;wait:3;shot:a.png;quit") that the launcher runs one
 * a frame, so a tester can drive it without a person. Without the variable
 * the module is inert. The frame loop calls launcher_debug_init once before
 * its first frame and launcher_debug_step after drawing a frame and before
 * presenting it, so "shot:" captures the frame about to be shown. Messages
 * go to the standard error stream with the prefix "[dbg] ".
 *
 * Ports: whether an IPv4 UDP port can be bound here, a free port near a
 * wanted one, the local bind address of a joining netplay guest, and the
 * port of an endpoint text ("host:port"). Failures are 0 or -1, never a
 * message. Main thread only. Compiles as C and as C++. */
#ifndef VOR_LAUNCHER_DEBUG_H
#define VOR_LAUNCHER_DEBUG_H

#include <stddef.h>
#include <stdint.h>

#include "launcher/launcher_model.h"
#include "launcher/launcher_shell.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Automation --------------------------------------------------------------- */

/* Loads LNG_SCRIPT afresh (each launcher run replays its script from the
 * first command). */
void launcher_debug_init(void);
/* 1 when the loaded script holds at least one command. */
int launcher_debug_active(void);
/* Runs at most one command (nothing once the model's result is set); when
 * every command has run, the result becomes 2. */
void launcher_debug_step(LauncherPlatform* platform, LauncherModel* model);

/* Writes the current framebuffer (width x height from the origin) as an RGB
 * PNG, top row first. 1 when written, else 0. */
int launcher_capture_png(const char* path, int32_t width, int32_t height);
/* Synthetic input through SDL's event queue: a left click at (x, y) in
 * window coordinates (pointer moved there first), and a key press and
 * release of an SDL keycode, both for the platform's window. */
void synth_click(LauncherPlatform* platform, float x, float y);
void synth_key(LauncherPlatform* platform, int32_t keycode);

/* ---- UDP ports and endpoints ------------------------------------------------------ */

/* 1 when an IPv4 UDP socket binds to 0.0.0.0 on port (1..65535) right now;
 * the port is not held. */
int launcher_udp_port_available(int32_t port);
/* The first bindable port of start, start+1, ... (count below 1: 32; start
 * outside 1..65535: 7777), never past 65535; -1 when none. */
int32_t launcher_udp_find_free_port(int32_t start, int32_t count);
/* "0.0.0.0:<port>" with the first free port of 7778..7809 into buf: 0, or
 * -1 (no free port, no buffer, a capacity below 16, a cut text). */
int launcher_udp_prepare_guest_bind(char* buf, size_t capacity);
/* The port after the last ":" of "host:port"; 7777 when there is none or it
 * lies outside 1..65535. */
int32_t launcher_endpoint_port(const char* endpoint);
/* Rewrites text as "<host>:<port>" (host: before the last ":", at most 63
 * characters, "0.0.0.0" when empty): 0, or -1 with the text unchanged for a
 * capacity below 4, no text or a port outside 1..65535, and -1 when the
 * result does not fit. */
int launcher_endpoint_set_port(char* text, size_t capacity, int32_t port);

#ifdef __cplusplus
}
#endif

#endif
