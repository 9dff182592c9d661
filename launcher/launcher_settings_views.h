// The Settings page's panels and the Controller page's pieces that other
// views share: the stepper control (volume, deadzone), the text of a stored
// gamepad binding code, the audio rows and the input-source items. Only
// launcher/ and tests/launcher/ include it. Launcher thread only; the
// drawing functions run inside one UI frame.
#pragma once

#include <cstddef>

#include "launcher/launcher_model.h"
#include "launcher/launcher_shell.h"

namespace vor_launcher {

// "-" (32 x 30), the value and suffix centred in 58 pixels, "+" (32 x 30),
// under id. Writes -5 or +5 to *delta when a button is clicked and leaves
// it untouched otherwise (callers set it to 0 first).
void stepper(const char* id, int value, const char* suffix, int* delta);

// The text of a stored gamepad code: button + 1 (1..99), axis end
// 100 + 2 x axis + direction (100..999), chord 1000 + mask; "(unbound)"
// for anything else. At most 47 characters; returns buf.
char* settings_pad_label(int code, char* buf, size_t capacity);

// The scan code's name, "(unbound)" for codes below 1 or without a name.
const char* settings_key_label(int code);

// One table row per host shortcut (label, key button, pad button) in the
// current three-column table; a row being captured shows the prompt.
void draw_shortcut_rows(LauncherModel* model, int count, float button_width, const char* key_prompt,
                        const char* pad_prompt);

// The rows of the audio panel.
void draw_audio_controls(LauncherModel* model, const LauncherTheme* theme);

// The items of player's input-source combo (between BeginCombo and EndCombo).
void draw_source_selectables(LauncherModel* model, int player);

// The Controller page's view for the model's controller-page player.
void draw_controller_config_view(LauncherModel* model, const LauncherTheme* theme);

// The gyro meter's output for a sensor value and a sensitivity, within
// -1536..1536.
float gyro_meter_output(float sensor, float sensitivity);

}  // namespace vor_launcher
