/* The launcher model: every piece of launcher state in one flat record that
 * the views read and change only through the launcher_model_ operations,
 * and the static description of a console (LauncherSystemProfile) that
 * gives the model its behaviour. The model owns no heap memory: every text
 * is a fixed buffer, every host text or table a pointer borrowed for the
 * launcher call. Operations never return errors to the views: failures
 * become texts in model fields. Main thread only. Compiles as C and as C++.
 *
 * Sections of the record, in order:
 *   [HOST]     host inputs copied from the configuration record
 *   [PROFILE]  the selected system profile
 *   [GAME]     the game file and the disc set
 *   [SETTINGS] the live settings block and the defaults block
 *   [PAGES]    page state, confirmations, result
 *   [BIOS]     BIOS choice and setup wizard
 *   [JOB]      background job
 *   [CARDS]    memory cards
 *   [LOBBY]    netplay and lobby view state
 *   [BINDS]    binding capture and labels
 *   [CART]     cartridge-console options of profiles other than "psx"
 *   [VIEWS]    state the views keep in the model across frames */
#ifndef VOR_LAUNCHER_MODEL_H
#define VOR_LAUNCHER_MODEL_H

#include <stddef.h>
#include <stdint.h>

#include "launcher/recomp_launcher.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LAUNCHER_MAX_DISCS 8
#define LAUNCHER_HOTKEYS 16

/* ---- System profile ------------------------------------------------------- */

typedef struct LauncherButton {
  int32_t id;
  const char* name;
} LauncherButton;

typedef struct LauncherPadMode {
  int32_t id;
  const char* name;
  int32_t button_count;
} LauncherPadMode;

typedef struct LauncherModel LauncherModel;

typedef struct LauncherSystemProfile {
  const char* id;         /* compared by the multitap operations and the bindings layer */
  const char* title;      /* matched case-insensitively against system_title */
  const char* key;
  const char* media_word;
  const LauncherButton* buttons;
  int32_t button_count;   /* at most 24 are used */
  const char* pad_image;
  const char* pad_image_analog;
  const char* pad_image_digital;
  int32_t max_players;    /* upper limit of player_count */
  const LauncherPadMode* pad_modes; /* optional list */
  int32_t pad_mode_count;
  int32_t save_slots[2];
  int32_t widescreen_cells; /* the profile has adjustable widescreen cells */
  int32_t disc_based;       /* the game file is a disc image the host verifies */
  /* identifies a game file when the host's disc verifier does not answer */
  int (*identify_fallback)(LauncherModel* model, const char* path);
  uint32_t hotkey_mask;     /* hotkey slots the hotkeys panel offers */
  const char* const* panels_dashboard;  /* null-terminated */
  const char* const* panels_settings;
  const char* const* panels_controller;
  const char* const* screen_kinds;
  int32_t screen_kind_count;
  const char* const* file_patterns;
  int32_t file_pattern_count;
  const char* file_filter_text;
  const char* brand_image;
} LauncherSystemProfile;

/* The PlayStation profile "psx", the only one this program selects. */
extern const LauncherSystemProfile launcher_profile_psx;

/* ---- The model -------------------------------------------------------------- */

struct LauncherModel {
  /* [HOST] Copied from RecompLauncherCConfig at init; each field has the
   * name of its slot (player_count for max_players, rom_sha1_expected for
   * rom_sha1). Texts are borrowed; offer flags are 1 when the slot was
   * non-zero. The setup slots stay empty unless codegen_present. */
  const char* game_title;  /* "Unknown Game" when the host gives none */
  const char* game_region; /* "" when none */
  const char* system_title;
  const char* media_word;  /* "ROM" when none */
  const char* msu1_info;
  const char* msu1_patch_path;
  const char* sram_path;
  const char* boxart_path;
  const char* password_text_path;
  const char* password_aux_a;
  const char* password_record_path;
  const char* password_aux_b;
  const char* generate_label;
  const char* generate_help;
  const char* bios_regen_label;
  const char* prepare_status_text;
  const char* prepare_done_text;
  const char* rebuild_status_text;
  const char* rebuild_done_text;
  const char* pgo_status_text;
  const char* pgo_done_text;
  const char* fmv_timing_status_text;
  const char* fmv_timing_done_text;
  const char* assist_tools_text;
  const char* credits_text;
  const char* identity_label;
  const char* patch_cache_dir;
  const char* patched_sha1_expected;
  const char* const* language_labels;
  const char* const* aspect_labels;
  const char* const* audio_device_labels;
  const char* const* renderer_labels;
  const char* const* display_layout_labels;
  const char* const* shortcut_labels;
  int32_t language_count;
  int32_t aspect_label_count;
  int32_t audio_device_count;
  int32_t renderer_label_count;
  int32_t display_layout_count;
  int32_t player_count;
  int32_t fixed_pad_mode;
  int32_t aspect_flags;
  int32_t aspect_extra;
  int32_t tpak_controller_count;
  int32_t shortcut_count;
  int32_t fast_forward_min;
  int32_t fast_forward_max;
  int32_t password_file_min_size;
  int32_t password_record_offset;
  uint32_t rom_crc32;
  const uint8_t (*rom_sha256)[32];
  uint64_t rom_sha256_count;
  const char* const* rom_sha1_expected;
  uint64_t rom_sha1_expected_count;
  int32_t shortcut_defaults[2 * RECOMP_LAUNCHER_SHORTCUTS]; /* 8 keys, then 8 gamepad codes */
  uint8_t rom_crc32_known;
  uint8_t offer_widescreen;
  uint8_t offer_msu1;
  uint8_t offer_pad_mode;
  uint8_t pad_mode_selectable;
  uint8_t hide_controller_panel;
  uint8_t offer_window;
  uint8_t offer_renderer;
  uint8_t offer_supersampling;
  uint8_t offer_antialiasing;
  uint8_t offer_texture_filter;
  uint8_t offer_screen_kind;
  uint8_t offer_frame_interpolation;
  uint8_t offer_spu_hq;
  uint8_t offer_skip_fmv;
  uint8_t offer_reserved;
  uint8_t offer_bios_choice;
  uint8_t deadzone_steps;
  uint8_t offer_controller_view_extra;
  uint8_t offer_mouse;
  uint8_t offer_integer_scale;
  uint8_t offer_hdpack;
  uint8_t offer_light_gun;
  uint8_t offer_solar;
  uint8_t offer_adaptive_view;
  uint8_t offer_netplay; /* offer_netplay set and a netplay table given */
  uint8_t start_in_lobby;
  uint8_t first_run_setup;
  uint8_t offer_gyro;
  uint8_t offer_scaling_filter;
  uint8_t offer_affine_filter;
  uint8_t offer_bios_regen;
  uint8_t build_after_generate;
  uint8_t relaunch_after_build;
  uint8_t setup_requires_generate;
  uint8_t offer_toolchain_step;
  uint8_t offer_perspective;
  uint8_t offer_rewind;
  uint8_t offer_vsync;
  uint8_t codegen_present;
  uint8_t offer_assist_tools;
  uint8_t offer_shortcuts;
  uint8_t offer_identity;
  uint8_t offer_shader;
  uint8_t offer_fmv_filter;
  uint8_t offer_rom_patch;
  uint8_t offer_virtual_stylus;
  uint8_t offer_frame_blend;
  RecompLauncherCVerifyDiscFn verify_disc;
  RecompLauncherCInspectMemcardFn inspect_memcard;
  RecompLauncherCVerifyBiosFn verify_bios;
  RecompLauncherCTpakVerifyFn tpak_verify;
  RecompLauncherCRomPatchFn rom_patch_apply;
  RecompLauncherCJobFn prepare_disc;
  RecompLauncherCJobFn generate;
  RecompLauncherCJobFn rebuild;
  RecompLauncherCJobFn pgo_optimize;
  RecompLauncherCJobFn fmv_timing_optimize;
  RecompLauncherCToolchainReadyFn toolchain_ready;
  RecompLauncherCToolchainJobFn ensure_toolchain;
  RecompLauncherCToolchainUpdateFn toolchain_update_available;
  RecompLauncherCToolchainNoteFn toolchain_repair_note;
  RecompLauncherCPersistSetupFn persist_setup;
  RecompLauncherCPersistDiscsFn persist_setup_discs;
  void* persist_user;
  RecompLauncherCNetplayCallbacks* netplay; /* kept whenever given */
  struct RecompLauncherCModProvider* mods;
  void* views_extra_a;
  void* views_extra_b;

  /* [PROFILE] */
  const LauncherSystemProfile* profile; /* null: a profile this program does not build */

  /* [GAME] The game file and the disc set. */
  uint8_t rom_selected;
  char rom_path[512];
  char rom_name[128];      /* file-name part; "(none)" */
  char rom_size_text[48];  /* "%.2f MB (%ld Mbit)", or "--" */
  char rom_sha1[41];       /* cartridge profiles */
  uint8_t rom_crc32_match;
  uint8_t rom_sha256_match;
  uint8_t rom_sha1_match;
  char prepared_rom_path[512]; /* a prepared or patched copy to play instead */
  char prepared_rom_sha1[41];
  const RecompLauncherCDisc* disc_roster; /* null without a set */
  int32_t disc_count;                     /* 0 to 8 */
  int32_t disc_selected;                  /* -1 without a set */
  char disc_path[LAUNCHER_MAX_DISCS][512];      /* chosen per entry; empty: the roster's */
  char disc_label_buf[LAUNCHER_MAX_DISCS][32];
  char disc_serial[16];
  char disc_region[8];
  uint8_t disc_identified;
  int32_t disc_verdict; /* 0 none, 1 accepted, 2 with a warning, 3 rejected */
  int32_t disc_tracks;
  int32_t disc_netplay_ok;
  char disc_fingerprint[65];
  char disc_note[160];
  uint8_t msu1_patch_pending;
  uint8_t msu1_patch_answered;
  char password_display[128];

  /* [SETTINGS] */
  RecompLauncherCSettings settings;
  RecompLauncherCSettings defaults;
  uint8_t has_defaults;

  /* [PAGES] */
  int32_t view;   /* 0 Dashboard .. 7 Lobby */
  int32_t result; /* 0 running, 1 play, 2 window closed, 3 relaunch */
  int32_t player; /* the player whose controller page is open, 0 to 7 */
  uint8_t skip_launcher_confirm_open;
  uint8_t restore_defaults_confirm_open;

  /* [BIOS] BIOS choice and setup wizard. */
  uint8_t bios_ok;
  uint8_t bios_retail;
  uint8_t bios_needs_regen;
  char bios_message[256];
  uint8_t bios_confirm_open;
  char bios_pending[512];
  uint8_t bios_regen_requested;
  uint8_t bios_prior_saved;
  char bios_prior[512];
  uint8_t bios_play_prompt_open;
  uint8_t setup_active;
  int32_t setup_step; /* 0 build tools pending, 1 done */
  uint8_t toolchain_download;
  char toolchain_zip[512];
  uint8_t toolchain_ok;
  uint8_t toolchain_update;
  uint8_t toolchain_update_skipped;
  char toolchain_update_version[64];
  char toolchain_update_note[64];

  /* [JOB] */
  uint8_t job_busy;
  float job_spinner;
  float job_progress; /* -1 unknown */
  char job_title[128];
  char job_status[256];
  char job_error[256];
  uint8_t pgo_confirm_open;
  uint8_t fmv_timing_confirm_open;
  uint8_t build_done;
  char relaunch_exe[512];

  /* [CARDS] slot 0 = card 1, 1 = card 2 */
  uint16_t memcard_used_mask[2];
  uint8_t memcard_inspected[2];

  /* [LOBBY] */
  char np_player_name[64];
  char np_lobby_url[256];
  char np_lobby_title[96];
  char np_host_port[16];     /* "7777" */
  char np_host_address[64];  /* "Detecting..." */
  char np_extra_text[64];
  char np_direct_address[64]; /* "127.0.0.1" */
  char np_direct_port[16];    /* "7777" */
  char np_lobby_endpoint[96];
  uint8_t np_has_lobby_endpoint;
  int32_t np_selected_lobby;  /* -1 */
  int32_t np_input_delay;     /* 6 */
  int32_t np_second_count;    /* 10 */
  uint8_t np_rollback;        /* 1 */
  int32_t np_lobby_seats;     /* player_count kept within 2..8 */
  uint8_t np_lobby_mode;
  uint8_t netplay_online_started;
  char netplay_status[160];

  /* [BINDS] */
  uint8_t capture_active;
  int32_t capture_button;
  int32_t capture_slot;
  uint8_t capture_pad;
  uint8_t capture_mouse_ok;
  uint8_t capture_shortcut;
  uint8_t map_all_active;
  uint8_t capture_wait_rest;
  int32_t map_all_step;
  uint8_t hotkey_capture_active;
  int32_t hotkey_capture_slot;
  uint8_t camera_capture_active;
  int32_t camera_capture_action;
  int32_t pad_instance[RECOMP_LAUNCHER_PLAYERS];
  char pad_display_name[RECOMP_LAUNCHER_PLAYERS][64];
  char key_label[RECOMP_LAUNCHER_PLAYERS][RECOMP_LAUNCHER_BUTTONS][32];
  char key_alt_label[RECOMP_LAUNCHER_PLAYERS][RECOMP_LAUNCHER_BUTTONS][32];
  char pad_label[RECOMP_LAUNCHER_PLAYERS][RECOMP_LAUNCHER_BUTTONS][32];
  char hotkey_label[LAUNCHER_HOTKEYS][32];

  /* [CART] */
  uint8_t light_gun_mouse;     /* the light gun aims with the mouse */
  uint8_t light_gun_crosshair; /* and shows a crosshair */
  char camera_label[12][32];   /* NES camera keys */
  RecompLauncherCTpakVerdict tpak_verdict[4];
  uint8_t tpak_verdict_valid[4];
  char patch_status[256];      /* the last ROM patch message */

  /* [VIEWS] */
  char mods_status[256];          /* the Mods page's status line */
  int32_t mods_selected_feature;  /* the Mods page's selected feature (a provider index) */
  int32_t mods_selected_package;  /* and its selected package (a provider index) */
  uint8_t mods_installed_view;    /* the Installed packages view, else the Features view */
  char mods_search[96];           /* the search text of both views */
  const char* rom_patch_note;     /* the host's note in the ROM patch box; null: none */
  uint8_t lobby_joined_lan;       /* joined a LAN lobby (without an in_lobby entry) */
  uint8_t lobby_info_open;        /* the lobby's room information dialog */
  uint8_t lobby_mods_open;        /* the lobby's mods dialog */

  /* [NETPLAY VIEWS] The Netplay page, its dialogs and the server chat. The
   * page's auto-connect flag is netplay_online_started, the joined endpoint
   * np_lobby_endpoint, the lobby's maximum players np_lobby_seats, the host
   * lobby name np_lobby_title, the advertised address np_host_address and
   * the preferred port np_host_port. */
  char np_lobby_password[64];     /* shared by Join Lobby and Join Direct */
  uint8_t np_join_prompt_open;    /* the Join Lobby password prompt */
  uint8_t np_name_open;           /* Player Name */
  uint8_t np_name_auto_opened;    /* opened by the page for an empty name */
  char np_name_error[128];
  uint8_t np_settings_open;       /* Network Settings */
  uint8_t np_host_open;           /* Host Lobby */
  char np_host_password[64];
  uint8_t np_host_lan_only;       /* LAN/Direct IP Only */
  int32_t np_host_max_players;
  char np_lobby_name_error[128];
  char np_preferred_address[64];
  RecompLauncherCNetplayLocalAddress np_local_addresses[8];
  int32_t np_local_address_count;
  uint8_t np_direct_open;         /* Join Direct */
  char np_chat_edit[256];         /* the server chat's edit buffer */
  uint32_t np_chat_seen;          /* the last message number shown */
  uint8_t np_chat_refocus;
  int32_t np_input_prediction;    /* the Lobby page's prediction frames, 2..16; 0 not chosen */

  /* [LOBBY VIEWS] The Lobby page's match settings besides np_input_delay,
   * np_input_prediction and np_rollback, the room's public address and the
   * lobby chat. Lobby Settings opens with lobby_info_open. */
  uint8_t lobby_manual_delay;
  uint8_t lobby_manual_prediction;
  uint8_t lobby_force_relay;
  uint8_t lobby_force_turn;
  char lobby_public_ip[64];
  uint8_t lobby_public_ip_fetched;
  char lobby_chat_edit[256];
  uint32_t lobby_chat_seen;
  uint8_t lobby_chat_refocus;

  /* [SETUP VIEWS] */
  uint8_t setup_auto_finish;      /* the setup wizard finishes by itself once setup can finish;
                                   * no slot of the host record sets it, so it stays 0 here */
};

/* ---- Construction and commit ------------------------------------------------ */

/* Builds the model from the settings block, the configuration record and
 * the host's game file (each may be null). */
void launcher_model_init(LauncherModel* model, const RecompLauncherCSettings* settings,
                         const RecompLauncherCConfig* config, const char* game_file);
/* Copies the model's whole settings block out (nothing for a null destination). */
void launcher_model_commit(const LauncherModel* model, RecompLauncherCSettings* out);

/* ---- Game file and disc set ------------------------------------------------- */

void launcher_model_set_rom(LauncherModel* model, const char* path);
const char* launcher_model_rom_path(const LauncherModel* model);
/* The prepared copy when there is one, else rom_path; "" for a null model. */
const char* launcher_model_effective_rom_path(const LauncherModel* model);
/* 1 when a game file is selected, an expected hash is known and every known one matched. */
int launcher_model_rom_verified(const LauncherModel* model);
int32_t launcher_model_disc_count(const LauncherModel* model);
int32_t launcher_model_disc_selected(const LauncherModel* model);
int32_t launcher_model_disc_number(const LauncherModel* model, int32_t index);
const char* launcher_model_disc_label(LauncherModel* model, int32_t index);
const char* launcher_model_disc_path(const LauncherModel* model, int32_t index);
void launcher_model_select_disc(LauncherModel* model, int32_t index);
void launcher_model_set_disc_path(LauncherModel* model, int32_t index, const char* path);
const char* launcher_model_disc_suggested_name(const LauncherModel* model, int32_t index);
int launcher_model_disc_ready(const LauncherModel* model, int32_t index);
int launcher_model_discs_ready_count(const LauncherModel* model);
int launcher_model_autofill_sibling_discs(LauncherModel* model);
void launcher_model_password_reload(LauncherModel* model);

/* ---- Provided by the launcher's other parts ------------------------------------
 * Model construction calls these at its steps 12 and 14. */

/* Refreshes the used-block summary of memory card slot 0 or 1. */
void lm_inspect_memcard(LauncherModel* model, int slot);
/* Re-verifies the chosen BIOS. */
void launcher_model_refresh_bios_status(LauncherModel* model);
/* Decides whether the setup wizard opens at start and checks the build tools. */
void launcher_model_setup_at_start(LauncherModel* model);

#ifdef __cplusplus
}
#endif

#endif
