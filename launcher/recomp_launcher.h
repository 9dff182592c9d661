/* The launcher's C interface: the entry point the host runs before a
 * session, the records both sides exchange (the settings block, the host's
 * configuration record, the disc roster and the verdict records of the host
 * callbacks), the netplay callback table the lobby adapter implements with
 * its records, the look handed to the views, and the process-wide services
 * around the entry (keep-SDL switch, relaunch executable, start-up timing
 * marks, text lookup).
 *
 * Every record here is laid out field by field as both sides expect it; the
 * sizes and offsets are checked at compile time at the end of the file.
 * Texts are zero-terminated byte arrays of the given capacity (a writer keeps
 * at most capacity - 1 characters). Compiles as C and as C++. */
#ifndef VOR_RECOMP_LAUNCHER_H
#define VOR_RECOMP_LAUNCHER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Result codes of recomp_launcher_run_window ------------------------- */

enum {
  RECOMP_LAUNCHER_PLAY = 0,          /* settings copied out, game file written */
  RECOMP_LAUNCHER_EXIT = 1,          /* window closed without a choice */
  RECOMP_LAUNCHER_WINDOW_FAILED = 2, /* the window could not be created */
  RECOMP_LAUNCHER_RELAUNCH = 3       /* copied out, relaunch executable kept */
};

/* ---- Netplay launch record (236 bytes) -----------------------------------
 * What the lobby adapter writes when a match is agreed; the views copy it
 * whole into the settings block (its netplay launch block). */
typedef struct RecompLauncherCNetplayLaunch {
  int32_t pending;      /* a lobby launch was chosen */
  int32_t local_slot;   /* this player's seat */
  int32_t input_player; /* pad the local player drives */
  char bind[64];        /* local endpoint text */
  char peer[64];        /* peer endpoint text */
  uint32_t session_id;
  int32_t input_delay;  /* frames */
  int32_t prediction;   /* rollback prediction frames */
  int32_t slots;        /* the adapter's seat count; the host does not use it */
  int32_t player_count; /* players in the match; the host uses 2 when <= 0 */
  uint32_t slot_mask;   /* occupied seats, one bit per seat */
  int32_t force_input_relay;
  int32_t force_turn;
  int32_t rollback;     /* rollback mode on */
  uint8_t reserved[60]; /* zero */
} RecompLauncherCNetplayLaunch;

/* ---- Settings block --------------------------------------------------------
 * The fixed-size block of user settings crossing the interface: the host
 * fills it before the call, the launcher edits its own copy and writes it
 * back on results 0 and 3. No pointers: copied whole with a byte copy.
 * Integers are little-endian i32 unless marked; flags are 0 off, else on. */
#define RECOMP_LAUNCHER_PLAYERS 8
#define RECOMP_LAUNCHER_BUTTONS 24
#define RECOMP_LAUNCHER_SHORTCUTS 8
#define RECOMP_LAUNCHER_PATH_MAX 512

typedef struct RecompLauncherCSettings {
  int32_t video_mode;      /* the host writes 2 */
  int32_t window_scale;    /* 1 to 6 */
  int32_t fullscreen;      /* 0 off, 1 borderless, 2 exclusive */
  int32_t reserved_a;      /* the host writes 0 */
  int32_t linear_filter;   /* output filter: 1 "Linear", 0 "Nearest" */
  int32_t widescreen;      /* fixed 16:9 view */
  int32_t widescreen_host; /* the host's copy of widescreen; not read */
  int32_t reserved_b;      /* the host writes 1 */
  int32_t frequency;       /* 32040, 32000, 44100 or 48000 Hz */
  int32_t volume;          /* 0 to 100 */
  int32_t source[RECOMP_LAUNCHER_PLAYERS];   /* 0 none, 1 keyboard, 2 gamepad */
  int32_t deadzone[RECOMP_LAUNCHER_PLAYERS]; /* percent, 0 to 100 */
  int32_t skip_launcher;
  int32_t msu1;
  char msu1_dir[RECOMP_LAUNCHER_PATH_MAX];
  int32_t pad_mode[RECOMP_LAUNCHER_PLAYERS]; /* 1 analog, 2 digital, or a profile mode id */
  int32_t aspect_ratio;  /* 0 4:3, 1 16:9, 2 21:9, or an index into the host's labels */
  int32_t window_width;  /* 960, 1280, 1600 or 1920 */
  int32_t renderer;      /* index into the host's renderer labels */
  int32_t supersampling; /* 1 to 4 */
  int32_t antialiasing;
  int32_t texture_filtering; /* 0 nearest, 1 bilinear */
  int32_t screen_kind;
  int32_t frame_interpolation;
  int32_t frame_interpolation_fps; /* 0 display refresh, 90, 120, 144, 165 or 240 */
  int32_t spu_hq;
  int32_t auto_skip_fmv;
  int32_t turbo_loads;
  int32_t language; /* index into the host's language labels */
  char bios[RECOMP_LAUNCHER_PATH_MAX];  /* empty: the built-in open BIOS */
  char card1[RECOMP_LAUNCHER_PATH_MAX];
  char card2[RECOMP_LAUNCHER_PATH_MAX];
  int32_t enable1; /* memory card 1 inserted */
  int32_t enable2;
  char audio_device[128]; /* empty: the system default */
  char tpak_rom[4][RECOMP_LAUNCHER_PATH_MAX];
  char tpak_save[4][RECOMP_LAUNCHER_PATH_MAX];
  int32_t tpak_enabled[4]; /* -1 off, 0 automatic, 1 on */
  int32_t mouse_enabled;
  float mouse_sensitivity; /* 0.01 to 0.5 */
  int32_t mouse_invert_x;
  int32_t mouse_invert_y;
  int32_t mouse_binds[3]; /* pad button per mouse button, -1 none */
  int32_t integer_scale;
  int32_t hdpack;
  char hdpack_dir[RECOMP_LAUNCHER_PATH_MAX];
  int32_t ws_cells; /* 1 to 16; 0 means 8 */
  int32_t adaptive_view;
  char player_name[64];
  RecompLauncherCNetplayLaunch netplay; /* the netplay launch block */
  char pad_guid[RECOMP_LAUNCHER_PLAYERS][40]; /* empty: any gamepad */
  float gyro_sensitivity; /* 0.25 to 4 */
  int32_t scaling_filter; /* 1 "Sharp fractional" (then linear_filter is 0) */
  int32_t affine_filter;
  char solar_zip[16];
  char solar_country[8];
  int32_t solar_source;
  int32_t solar_manual_step;
  int32_t solar_full_sun;
  int32_t display_layout;
  int32_t geometry_correction;
  int32_t perspective_texturing;
  int32_t multitap;
  int32_t multitap_analog;
  int32_t assist_tools;
  int32_t key_binds[RECOMP_LAUNCHER_PLAYERS][RECOMP_LAUNCHER_BUTTONS];
  /* button + 1, 100 + 2 x axis + direction, or 1000 + chord mask */
  int32_t pad_binds[RECOMP_LAUNCHER_PLAYERS][RECOMP_LAUNCHER_BUTTONS];
  int32_t fast_forward_speed;
  int32_t shortcut_keys[RECOMP_LAUNCHER_SHORTCUTS];
  int32_t shortcut_pads[RECOMP_LAUNCHER_SHORTCUTS]; /* first three: rewind, save states, fast forward */
  int32_t rewind_depth;    /* 50, 100, 150 or 200 */
  int32_t rewind_interval; /* 1, 4, 8, 12, 15 or 30 */
  char identity[64];
  char shader_path[RECOMP_LAUNCHER_PATH_MAX];
  int32_t fmv_filter; /* 1 to 4 */
  int32_t vsync;      /* 1 on, 2 off, 3 adaptive */
  int32_t rom_patch_enabled;
  char rom_patch[RECOMP_LAUNCHER_PATH_MAX];
  char rom_patch_source[RECOMP_LAUNCHER_PATH_MAX];
  char rom_patch_sha1[41];
  char rom_patch_crc32[9];
  int32_t rewind;
  int32_t disc_index; /* disc of a set by its number; 0 or less: none chosen */
  int32_t virtual_stylus;
  int32_t frame_blend;
} RecompLauncherCSettings;

/* ---- Records of the host callbacks ---------------------------------------- */

/* One disc of the game's disc roster. */
typedef struct RecompLauncherCDisc {
  int32_t number;    /* 0 or less: its position in the roster plus 1 */
  const char* label; /* null or empty: "Disc %d" */
  const char* path;  /* suggested or remembered image path; may be empty */
} RecompLauncherCDisc;

/* Filled by the host's disc verifier (zero-filled by the launcher first). */
typedef struct RecompLauncherCDiscVerify {
  char serial[16];
  char region[8];
  int32_t identified; /* the image carries the expected ISO header and identity */
  int32_t verdict;    /* 1 accepted, 2 accepted with a warning, 3 rejected */
  int32_t tracks;     /* 0 or less: unknown */
  int32_t netplay_ok; /* the disc satisfies the netplay disc policy */
  char fingerprint[65];
  char note[160];
} RecompLauncherCDiscVerify;

/* Filled by the host's BIOS verifier. */
typedef struct RecompLauncherCBiosVerify {
  int32_t ok;     /* usable as it is */
  int32_t retail; /* a retail BIOS (the host: its CRC-32 differs from the validated dump) */
  char message[160];
  int32_t needs_regen; /* valid but not compiled into this build */
} RecompLauncherCBiosVerify;

/* Filled by the host's memory-card inspector. */
typedef struct RecompLauncherCMemcard {
  int32_t valid;       /* a formatted card */
  int32_t used_blocks;
  uint8_t block_used[15]; /* per save block 1 to 15: non-zero when in use */
} RecompLauncherCMemcard;

/* The Transfer Pak verdict of cartridge profiles: its 152 bytes are the
 * host's and the views' to define. */
typedef struct RecompLauncherCTpakVerdict {
  uint8_t bytes[152];
} RecompLauncherCTpakVerdict;

/* ---- Netplay records ------------------------------------------------------ */

/* One row of the lobby list. */
typedef struct RecompLauncherCNetplayLobby {
  char id[40]; /* a LAN lobby's id is "lan:" and its endpoint */
  char name[64];
  char game[64];
  char version[32];
  int32_t players;
  int32_t max_players;
  int32_t has_password;
  int32_t latency_ms; /* negative: unknown */
  int32_t kind;       /* 1: a lobby of two linked consoles */
  char country[4];    /* two letters */
  int32_t spectators_allowed;
  int32_t max_spectators;
  int32_t spectator_count;
} RecompLauncherCNetplayLobby;

/* One local address: dotted IPv4 text and its display name (UTF-8). */
typedef struct RecompLauncherCNetplayLocalAddress {
  char address[64];
  char name[64];
} RecompLauncherCNetplayLocalAddress;

/* One lobby member. */
typedef struct RecompLauncherCNetplayMember {
  int32_t slot;
  char name[64];
  int32_t ready;
  int32_t is_host;
  int32_t latency_ms; /* negative: unknown */
  int32_t is_local;
  int32_t bios_known;
  int32_t can_scph1001;
  int32_t prefer_openbios;
  int32_t spectator;
  int32_t can_bring_memcard;
  int32_t has_slot1_memcard;
  int32_t memcard_offered;
  char country[4];
} RecompLauncherCNetplayMember;

/* One player online on the lobby server. */
typedef struct RecompLauncherCNetplayOnlinePlayer {
  char name[64];
  char country[4];
  char lobby_name[64];
  int32_t in_lobby;
  int32_t hosting;
  int32_t is_self;
} RecompLauncherCNetplayOnlinePlayer;

/* One chat line of a lobby or of the server. */
typedef struct RecompLauncherCNetplayChatMessage {
  char author[64];
  char text[256];
  int32_t is_self;
  int32_t system;  /* a system message */
  uint32_t number; /* increasing; tells new messages */
} RecompLauncherCNetplayChatMessage;

/* One mod of a lobby's mod plan, as a guest sees it. */
typedef struct RecompLauncherCNetplayModPlanItem {
  char id[96];
  char version[32];
  char name[64];
  int32_t installed;
  char note[96]; /* why the mod is unavailable; empty when none */
  int32_t builtin;
  char host_runs[192]; /* lines separated by line feeds */
  int32_t reserved;    /* zero; keeps the record at its 492 bytes */
} RecompLauncherCNetplayModPlanItem;

/* ---- Netplay callback table (a user pointer and 89 function slots) --------
 * Every function takes the user pointer first; any slot may be null and
 * callers test each before use. Queries return non-zero for yes; actions
 * return 0 for success and a negative code for failure. Slots 1 to 45 are
 * the lobby adapter's; 46 to 89 are those of later lobby features. */
typedef struct RecompLauncherCNetplayCallbacks {
  void* user;
  const char* (*default_url)(void* user);                     /* 1 */
  void (*set_lobby_url)(void* user, const char* url);          /* 2 */
  int (*connect)(void* user);                                  /* 3 */
  int (*connected)(void* user);                                /* 4 */
  void (*pump)(void* user);                                    /* 5: once per frame, never blocks */
  void (*set_player_name)(void* user, const char* name);       /* 6 */
  const char* (*player_name)(void* user);                      /* 7 */
  void (*request_list)(void* user);                            /* 8 */
  int (*list_count)(void* user);                               /* 9 */
  int (*list_get)(void* user, int index, RecompLauncherCNetplayLobby* out); /* 10 */
  int (*local_ip)(void* user, char* out, int size);            /* 11 */
  int (*external_ip)(void* user, char* out, int size);         /* 12 */
  /* 13: endpoint in and out (96 bytes); 0 ok, -4 port or endpoint unusable */
  int (*create)(void* user, const char* name, char* endpoint, const char* password,
                const RecompLauncherCSettings* settings, int lan_only, int max_players);
  /* 14: bind in and out (64 bytes); 0 ok, -2 wrong password, -3 no lobby there */
  int (*join)(void* user, const char* lobby_id, const char* password, char* bind);
  int (*leave)(void* user);                                    /* 15 */
  int (*in_lobby)(void* user);                                 /* 16 */
  int (*is_host)(void* user);                                  /* 17 */
  int (*member_count)(void* user);                             /* 18 */
  int (*member_get)(void* user, int index, RecompLauncherCNetplayMember* out); /* 19 */
  int (*move_member)(void* user, int from_slot, int to_slot);  /* 20 */
  int (*local_ready)(void* user);                              /* 21 */
  int (*all_ready)(void* user);                                /* 22 */
  int (*set_ready)(void* user, int ready);                     /* 23 */
  int (*request_start)(void* user, const RecompLauncherCSettings* settings); /* 24 */
  int (*launch_pending)(void* user);                           /* 25 */
  void (*clear_launch_pending)(void* user);                    /* 26 */
  int (*fill_launch)(void* user, RecompLauncherCNetplayLaunch* out); /* 27 */
  int (*local_address_get)(void* user, int index, RecompLauncherCNetplayLocalAddress* out); /* 28 */
  int (*kick_member)(void* user, int slot);                    /* 29 */
  const char* (*last_error)(void* user);                       /* 30 */
  void (*clear_last_error)(void* user);                        /* 31 */
  int (*input_delay_get)(void* user);                          /* 32 */
  int (*input_delay_set)(void* user, int frames);              /* 33 */
  int (*force_input_relay_get)(void* user);                    /* 34 */
  int (*force_input_relay_set)(void* user, int on);            /* 35 */
  int (*lobby_max_slots)(void* user);                          /* 36 */
  int (*force_turn_get)(void* user);                           /* 37 */
  int (*force_turn_set)(void* user, int on);                   /* 38 */
  int (*rollback_get)(void* user);                             /* 39 */
  int (*rollback_set)(void* user, int on);                     /* 40 */
  int (*input_prediction_get)(void* user);                     /* 41 */
  int (*input_prediction_set)(void* user, int frames);         /* 42 */
  int (*multitap_analog_get)(void* user);                      /* 43 */
  int (*multitap_analog_set)(void* user, int on);              /* 44 */
  int (*connecting)(void* user);                               /* 45 */
  void (*reserved_46)(void* user);
  void (*reserved_47)(void* user);
  void (*reserved_48)(void* user);
  void (*reserved_49)(void* user);
  int (*cancel_mod_downloads)(void* user);                     /* 50 */
  int (*mod_download_progress)(void* user);                    /* 51: 0..99 busy, 100+ or -1 idle */
  int (*mod_transfer_error)(void* user, char* out, int size);  /* 52: 256 bytes */
  int (*lobby_kind_available)(void* user);                     /* 53 */
  int (*lobby_kind)(void* user);                               /* 54: 0 standard, 1 linked consoles */
  int (*set_lobby_kind)(void* user, int kind);                 /* 55 */
  int (*announce_lobby_mods)(void* user);                      /* 56 */
  int (*mod_plan_count)(void* user);                           /* 57 */
  int (*mod_plan_get)(void* user, int index, RecompLauncherCNetplayModPlanItem* out); /* 58 */
  int (*missing_mod_count)(void* user);                        /* 59 */
  int (*download_missing_mods)(void* user);                    /* 60 */
  int (*can_download_mods)(void* user);                        /* 61 */
  int (*download_mod)(void* user, int index);                  /* 62: -2 already downloading */
  int (*mod_item_progress)(void* user, int index);             /* 63: 0..99 busy, -2 failed */
  int (*request_seat)(void* user, int slot);                   /* 64 */
  int (*request_seat_swap)(void* user, int slot);              /* 65 */
  int (*pending_swap_request)(void* user, char* name, int* slot); /* 66: name of 64 bytes */
  int (*answer_swap_request)(void* user, int accept);          /* 67 */
  int (*swap_request_state)(void* user);                       /* 68: 0 none, 1 waiting, 2 done, -1 refused */
  int (*clear_swap_request_state)(void* user);                 /* 69 */
  int (*allow_spectators_get)(void* user);                     /* 70 */
  int (*allow_spectators_set)(void* user, int on);             /* 71 */
  int (*spectators_enabled)(void* user);                       /* 72 */
  int (*max_spectators)(void* user);                           /* 73 */
  void (*reserved_74)(void* user);
  void (*reserved_75)(void* user);
  int (*spectator_slot_base)(void* user, int zero);            /* 76 */
  int (*offer_memcard)(void* user, int eligible, int offer);   /* 77: offer 0 off, 1 on, -1 keep */
  int (*guest_memcards_allowed)(void* user);                   /* 78 */
  int (*set_guest_memcards_allowed)(void* user, int on);       /* 79 */
  int (*lobby_chat_send)(void* user, const char* text);        /* 80 */
  int (*lobby_chat_count)(void* user);                         /* 81 */
  int (*lobby_chat_get)(void* user, int index, RecompLauncherCNetplayChatMessage* out); /* 82 */
  int (*host_may_spectate)(void* user);                        /* 83 */
  int (*online_player_count)(void* user);                      /* 84 */
  int (*online_player_get)(void* user, int index, RecompLauncherCNetplayOnlinePlayer* out); /* 85 */
  int (*server_chat_send)(void* user, const char* text);       /* 86 */
  int (*server_chat_count)(void* user);                        /* 87 */
  int (*server_chat_get)(void* user, int index, RecompLauncherCNetplayChatMessage* out); /* 88 */
  int (*check_name)(void* user, const char* name);             /* 89: 0 accepted */
} RecompLauncherCNetplayCallbacks;

/* ---- Host callbacks of the configuration record --------------------------- */

/* Progress of a background job: (job handle, fraction, status text or null). */
typedef void (*RecompLauncherCProgressFn)(void* job, float fraction, const char* status);
/* A job: (input path, output buffer, its capacity 512, error buffer, its
 * capacity 256, progress function, job handle) -> non-zero on success. */
typedef int (*RecompLauncherCJobFn)(const char* input, char* out, int out_capacity, char* error,
                                    int error_capacity, RecompLauncherCProgressFn progress, void* job);
/* The build tools: (mode 0 archive / 1 download / 2 update, archive path or
 * null, error buffer, capacity, progress function, job handle). */
typedef int (*RecompLauncherCToolchainJobFn)(int mode, const char* archive, char* error, int error_capacity,
                                             RecompLauncherCProgressFn progress, void* job);
typedef int (*RecompLauncherCVerifyDiscFn)(const char* path, RecompLauncherCDiscVerify* out);
typedef int (*RecompLauncherCInspectMemcardFn)(const char* path, RecompLauncherCMemcard* out);
typedef int (*RecompLauncherCVerifyBiosFn)(const char* path, RecompLauncherCBiosVerify* out);
typedef int (*RecompLauncherCTpakVerifyFn)(const char* cartridge, const char* save, RecompLauncherCTpakVerdict* out);
typedef int (*RecompLauncherCRomPatchFn)(const uint8_t* source, size_t source_length, const uint8_t* patch,
                                         size_t patch_length, uint8_t** out, size_t* out_length);
typedef void (*RecompLauncherCPersistSetupFn)(void* user, const char* game_file, const char* bios);
typedef void (*RecompLauncherCPersistDiscsFn)(void* user, const char* const* discs, int count, const char* bios);
typedef int (*RecompLauncherCToolchainReadyFn)(void* ignored);
typedef int (*RecompLauncherCToolchainUpdateFn)(char* version, int version_capacity, char* note, int note_capacity);
typedef const char* (*RecompLauncherCToolchainNoteFn)(void);

/* The mod runtime's provider table for the mods page (recomp_launcher_mods.h). */
struct RecompLauncherCModProvider;

/* ---- Configuration record --------------------------------------------------
 * The host owns it and everything it points to for the whole launcher call;
 * the launcher copies what it needs into its model and never writes to it.
 * Zero-filled by the host first: every slot it does not fill is 0 or null.
 * An i32 offer flag means offered when non-zero; a null callback means the
 * feature is absent. */
typedef struct RecompLauncherCConfig {
  const char* game_title;               /*   1 null: "Unknown Game" */
  const char* game_region;              /*   2 */
  uint32_t rom_crc32;                   /*   3 cartridge profiles */
  int32_t rom_crc32_known;              /*   4 */
  const uint8_t (*rom_sha256)[32];      /*   5 expected 32-byte digests */
  uint64_t rom_sha256_count;            /*   6 */
  const char* const* rom_sha1;          /*   7 expected SHA-1 texts, 40 hex digits each */
  uint64_t rom_sha1_count;              /*   8 */
  int32_t offer_widescreen;             /*   9 */
  int32_t max_players;                  /*  10 0: 2, else 1..8 */
  int32_t offer_msu1;                   /*  11 */
  const char* msu1_info;                /*  12 */
  const char* msu1_patch_path;          /*  13 */
  const char* sram_path;                /*  14 */
  const char* system_title;             /*  15 "PLAYSTATION" */
  const char* platform_key;             /*  16 "psx" */
  const char* config_ini_path;          /*  17 */
  const char* keybinds_ini_path;        /*  18 */
  int32_t offer_pad_mode;               /*  19 */
  int32_t pad_mode_selectable;          /*  20 */
  int32_t fixed_pad_mode;               /*  21 0..2 */
  int32_t hide_controller_panel;        /*  22 */
  int32_t aspect_flags;                 /*  23 bit 1: 16:9, bit 2: 21:9 */
  int32_t offer_window;                 /*  24 */
  int32_t offer_renderer;               /*  25 */
  int32_t offer_supersampling;          /*  26 */
  int32_t offer_antialiasing;           /*  27 */
  int32_t offer_texture_filter;         /*  28 */
  int32_t offer_screen_kind;            /*  29 */
  int32_t offer_frame_interpolation;    /*  30 */
  int32_t offer_spu_hq;                 /*  31 */
  int32_t offer_skip_fmv;               /*  32 */
  int32_t offer_reserved;               /*  33 */
  int32_t offer_bios_choice;            /*  34 */
  int32_t deadzone_steps;               /*  35 steps of 5 up to 50; player 2 shares player 1's */
  const char* media_word;               /*  36 null: "ROM" */
  const char* const* language_labels;   /*  37 */
  int32_t language_count;               /*  38 */
  RecompLauncherCVerifyDiscFn verify_disc;         /*  39 */
  RecompLauncherCInspectMemcardFn inspect_memcard; /*  40 */
  const char* boxart_path;              /*  41 null: "assets/img/boxart.tga" */
  const char* const* aspect_labels;     /*  42 */
  int32_t aspect_label_count;           /*  43 */
  int32_t aspect_extra;                 /*  44 */
  const char* const* audio_device_labels; /* 45 */
  int32_t audio_device_count;           /*  46 */
  const char* const* renderer_labels;   /*  47 */
  int32_t renderer_label_count;         /*  48 */
  int32_t tpak_controller_count;        /*  49 0..4 */
  RecompLauncherCTpakVerifyFn tpak_verify; /* 50 */
  int32_t offer_controller_view_extra;  /*  51 */
  int32_t offer_mouse;                  /*  52 */
  int32_t offer_integer_scale;          /*  53 */
  int32_t offer_hdpack;                 /*  54 */
  const char* password_text_path;       /*  55 */
  const char* password_aux_a;           /*  56 */
  const char* password_record_path;     /*  57 */
  const char* password_aux_b;           /*  58 */
  int32_t password_file_min_size;       /*  59 */
  int32_t password_record_offset;       /*  60 */
  int32_t offer_light_gun;              /*  61 */
  int32_t offer_solar;                  /*  62 */
  int32_t offer_adaptive_view;          /*  63 */
  int32_t offer_netplay;                /*  64 */
  RecompLauncherCNetplayCallbacks* netplay; /* 65 */
  int32_t start_in_lobby;               /*  66 */
  const char* lobby_endpoint;           /*  67 at most 95 characters kept */
  int32_t first_run_setup;              /*  68 */
  RecompLauncherCVerifyBiosFn verify_bios; /* 69 */
  RecompLauncherCJobFn prepare_disc;    /*  70 */
  const char* generate_label;           /*  71 */
  const char* generate_help;            /*  72 */
  RecompLauncherCPersistSetupFn persist_setup; /* 73 */
  void* persist_user;                   /*  74 */
  struct RecompLauncherCModProvider* mods; /* 75 */
  int32_t offer_gyro;                   /*  76 */
  int32_t offer_scaling_filter;         /*  77 */
  int32_t offer_affine_filter;          /*  78 */
  const char* const* display_layout_labels; /* 79 */
  int32_t display_layout_count;         /*  80 */
  int32_t offer_bios_regen;             /*  81 */
  const char* bios_regen_label;         /*  82 */
  const char* prepare_status_text;      /*  83 */
  const char* prepare_done_text;        /*  84 */
  RecompLauncherCJobFn generate;        /*  85 */
  RecompLauncherCJobFn rebuild;         /*  86 */
  int32_t build_after_generate;         /*  87 */
  int32_t relaunch_after_build;         /*  88 */
  const char* rebuild_status_text;      /*  89 */
  const char* rebuild_done_text;        /*  90 */
  RecompLauncherCJobFn pgo_optimize;    /*  91 */
  const char* pgo_status_text;          /*  92 */
  const char* pgo_done_text;            /*  93 */
  RecompLauncherCJobFn fmv_timing_optimize; /* 94 */
  const char* fmv_timing_status_text;   /*  95 */
  const char* fmv_timing_done_text;     /*  96 */
  int32_t setup_requires_generate;      /*  97 */
  int32_t offer_toolchain_step;         /*  98 */
  RecompLauncherCToolchainReadyFn toolchain_ready;  /*  99 */
  RecompLauncherCToolchainJobFn ensure_toolchain;   /* 100 */
  int32_t offer_perspective;            /* 101 */
  int32_t offer_rewind;                 /* 102 */
  int32_t offer_vsync;                  /* 103 */
  int32_t codegen_present;              /* 104 gates the setup slots */
  RecompLauncherCToolchainUpdateFn toolchain_update_available; /* 105 */
  RecompLauncherCToolchainNoteFn toolchain_repair_note;        /* 106 */
  void* views_extra_a;                  /* 107 */
  void* views_extra_b;                  /* 108 */
  const RecompLauncherCSettings* defaults; /* 109 restore-defaults block */
  int32_t offer_assist_tools;           /* 110 */
  const char* assist_tools_text;        /* 111 */
  const char* credits_text;             /* 112 */
  int32_t offer_shortcuts;              /* 113 */
  const char* const* shortcut_labels;   /* 114 */
  int32_t shortcut_count;               /* 115 0..8 */
  int32_t offer_identity;               /* 116 */
  const char* identity_label;           /* 117 */
  int32_t offer_shader;                 /* 118 */
  int32_t offer_fmv_filter;             /* 119 */
  const int32_t* shortcut_default_keys; /* 120 8 keys; null: the block's values */
  const int32_t* shortcut_default_pads; /* 121 8 gamepad codes */
  int32_t fast_forward_min;             /* 122 0 or less: 2 */
  int32_t fast_forward_max;             /* 123 */
  int32_t offer_rom_patch;              /* 124 */
  RecompLauncherCRomPatchFn rom_patch_apply; /* 125 */
  const char* patch_cache_dir;          /* 126 */
  const char* patched_sha1_expected;    /* 127 */
  const RecompLauncherCDisc* disc_roster; /* 128 */
  int32_t disc_roster_count;            /* 129 leading entries with a path, at most 8 */
  const char* icon_path;                /* 130 */
  RecompLauncherCPersistDiscsFn persist_setup_discs; /* 131 */
  int32_t offer_virtual_stylus;         /* 132 */
  int32_t offer_frame_blend;            /* 133 */
} RecompLauncherCConfig;

/* ---- The look handed to the views: 17 RGBA colours, 11 metrics, 1 flag --- */
typedef struct LauncherTheme {
  float window_bg[4];
  float surface_low[4];
  float panel_bg[4];
  float surface_high[4];
  float control_bg[4];
  float control_hover[4];
  float border[4];
  float accent[4];
  float accent_deep[4];
  float on_accent[4];
  float link[4];
  float text[4];
  float text_muted[4];
  float success[4];
  float warning[4];
  float focus[4];
  float scanline[4];
  float gap_xs;
  float gap_sm;
  float gap_md;
  float gap_lg;
  float radius_small;
  float radius_large;
  float row_height;
  float font_size;
  float size_large;
  float size_small;
  float glow_width;
  int32_t scanlines; /* draw the background line overlay */
} LauncherTheme;

/* ---- Entry and process-wide services --------------------------------------- */

/* Opens the launcher window, builds the model from the settings block, the
 * configuration record (may be null) and the host's game file (may be null),
 * runs the views until the user chooses and returns a result code above.
 * reserved is accepted and ignored. On 0 and 3 the settings block is written
 * back and out (when non-null with a non-zero capacity) receives the game
 * file to play, truncated to the capacity. */
int recomp_launcher_run_window(const char* title, RecompLauncherCSettings* settings,
                               const RecompLauncherCConfig* config, const char* reserved,
                               const char* game_file, char* out, size_t out_capacity);

/* 1: closing the launcher window keeps SDL initialised (the game needs it). */
void recomp_launcher_set_preserve_sdl(int preserve);

/* The relaunch executable remembered by the last call that returned 3: 0
 * for a null buffer, a capacity of 0 or none remembered; else copied
 * (truncated to the capacity) and 1. */
int recomp_launcher_relaunch_exe(char* buffer, size_t capacity);

/* One start-up timing line on the error stream when PSX_LAUNCHER_BOOT_TIMING
 * (or, unset or empty, LNG_BOOT_TIMING) begins with anything but "0". */
void launcher_boot_timing_mark(const char* label);

/* Text lookup: the language is "en"; a text is itself ("" for null). */
const char* launcher_i18n_language(void);
const char* launcher_i18n_text(const char* text);

/* The theme for a platform key (null: the default palette). */
void launcher_theme_for_platform(const char* platform_key, LauncherTheme* out);

/* ---- Layout checks ----------------------------------------------------------- */

#ifdef __cplusplus
#define RECOMP_LAUNCHER_ASSERT(cond, what) static_assert(cond, what)
#else
#define RECOMP_LAUNCHER_ASSERT(cond, what) _Static_assert(cond, what)
#endif

RECOMP_LAUNCHER_ASSERT(sizeof(RecompLauncherCNetplayLaunch) == 236, "launch record is 236 bytes");
RECOMP_LAUNCHER_ASSERT(offsetof(RecompLauncherCNetplayLaunch, session_id) == 140, "launch session id");
RECOMP_LAUNCHER_ASSERT(offsetof(RecompLauncherCNetplayLaunch, rollback) == 172, "launch rollback");
RECOMP_LAUNCHER_ASSERT(offsetof(RecompLauncherCSettings, source) == 40, "settings source");
RECOMP_LAUNCHER_ASSERT(offsetof(RecompLauncherCSettings, msu1_dir) == 112, "settings msu1_dir");
RECOMP_LAUNCHER_ASSERT(offsetof(RecompLauncherCSettings, pad_mode) == 624, "settings pad_mode");
RECOMP_LAUNCHER_ASSERT(offsetof(RecompLauncherCSettings, bios) == 708, "settings bios");
RECOMP_LAUNCHER_ASSERT(offsetof(RecompLauncherCSettings, enable1) == 2244, "settings enable1");
RECOMP_LAUNCHER_ASSERT(offsetof(RecompLauncherCSettings, tpak_rom) == 2380, "settings tpak_rom");
RECOMP_LAUNCHER_ASSERT(offsetof(RecompLauncherCSettings, mouse_sensitivity) == 6496, "settings mouse");
RECOMP_LAUNCHER_ASSERT(offsetof(RecompLauncherCSettings, player_name) == 7048, "settings player_name");
RECOMP_LAUNCHER_ASSERT(offsetof(RecompLauncherCSettings, netplay) == 7112, "settings netplay block");
RECOMP_LAUNCHER_ASSERT(offsetof(RecompLauncherCSettings, pad_guid) == 7348, "settings pad_guid");
RECOMP_LAUNCHER_ASSERT(offsetof(RecompLauncherCSettings, multitap) == 7728, "settings multitap");
RECOMP_LAUNCHER_ASSERT(offsetof(RecompLauncherCSettings, key_binds) == 7740, "settings key_binds");
RECOMP_LAUNCHER_ASSERT(offsetof(RecompLauncherCSettings, pad_binds) == 8508, "settings pad_binds");
RECOMP_LAUNCHER_ASSERT(offsetof(RecompLauncherCSettings, shortcut_pads) == 9312, "settings shortcut_pads");
RECOMP_LAUNCHER_ASSERT(offsetof(RecompLauncherCSettings, fmv_filter) == 9928, "settings fmv_filter");
RECOMP_LAUNCHER_ASSERT(offsetof(RecompLauncherCSettings, rom_patch_crc32) == 11005, "settings crc32 text");
RECOMP_LAUNCHER_ASSERT(offsetof(RecompLauncherCSettings, rewind) == 11016, "settings rewind");
RECOMP_LAUNCHER_ASSERT(offsetof(RecompLauncherCSettings, disc_index) == 11020, "settings disc_index");
RECOMP_LAUNCHER_ASSERT(sizeof(RecompLauncherCSettings) == 11032, "settings block is 11,032 bytes");
RECOMP_LAUNCHER_ASSERT(sizeof(RecompLauncherCDiscVerify) == 268, "disc verdict record");
RECOMP_LAUNCHER_ASSERT(offsetof(RecompLauncherCDiscVerify, fingerprint) == 40, "disc verdict fingerprint");
RECOMP_LAUNCHER_ASSERT(offsetof(RecompLauncherCDiscVerify, note) == 105, "disc verdict note");
RECOMP_LAUNCHER_ASSERT(sizeof(RecompLauncherCBiosVerify) == 172, "BIOS verdict record");
RECOMP_LAUNCHER_ASSERT(offsetof(RecompLauncherCBiosVerify, needs_regen) == 168, "BIOS verdict needs_regen");
RECOMP_LAUNCHER_ASSERT(sizeof(RecompLauncherCMemcard) == 24, "memory-card summary record");
RECOMP_LAUNCHER_ASSERT(sizeof(RecompLauncherCNetplayLobby) == 236, "lobby row");
RECOMP_LAUNCHER_ASSERT(offsetof(RecompLauncherCNetplayLobby, kind) == 216, "lobby row kind");
RECOMP_LAUNCHER_ASSERT(sizeof(RecompLauncherCNetplayLocalAddress) == 128, "local address");
RECOMP_LAUNCHER_ASSERT(sizeof(RecompLauncherCNetplayMember) == 116, "lobby member");
RECOMP_LAUNCHER_ASSERT(offsetof(RecompLauncherCNetplayMember, spectator) == 96, "member spectator flag");
RECOMP_LAUNCHER_ASSERT(sizeof(RecompLauncherCNetplayOnlinePlayer) == 144, "online player");
RECOMP_LAUNCHER_ASSERT(sizeof(RecompLauncherCNetplayChatMessage) == 332, "chat message");
RECOMP_LAUNCHER_ASSERT(sizeof(RecompLauncherCNetplayModPlanItem) == 492, "mod plan item");
RECOMP_LAUNCHER_ASSERT(sizeof(LauncherTheme) == 17 * 16 + 11 * 4 + 4, "theme");
#if UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
RECOMP_LAUNCHER_ASSERT(sizeof(RecompLauncherCNetplayCallbacks) == 720, "netplay table: 90 pointers");
RECOMP_LAUNCHER_ASSERT(offsetof(RecompLauncherCNetplayCallbacks, fill_launch) == 27 * 8, "netplay slot 27");
RECOMP_LAUNCHER_ASSERT(offsetof(RecompLauncherCNetplayCallbacks, connecting) == 45 * 8, "netplay slot 45");
RECOMP_LAUNCHER_ASSERT(offsetof(RecompLauncherCNetplayCallbacks, check_name) == 89 * 8, "netplay slot 89");
RECOMP_LAUNCHER_ASSERT(sizeof(RecompLauncherCDisc) == 24, "disc roster entry");
RECOMP_LAUNCHER_ASSERT(offsetof(RecompLauncherCConfig, rom_sha256) == 24, "config slot 5");
RECOMP_LAUNCHER_ASSERT(offsetof(RecompLauncherCConfig, system_title) == 96, "config slot 15");
RECOMP_LAUNCHER_ASSERT(offsetof(RecompLauncherCConfig, verify_disc) == 224, "config slot 39");
RECOMP_LAUNCHER_ASSERT(offsetof(RecompLauncherCConfig, netplay) == 376, "config slot 65");
RECOMP_LAUNCHER_ASSERT(offsetof(RecompLauncherCConfig, codegen_present) == 644, "config slot 104");
RECOMP_LAUNCHER_ASSERT(offsetof(RecompLauncherCConfig, disc_roster) == 808, "config slot 128");
RECOMP_LAUNCHER_ASSERT(offsetof(RecompLauncherCConfig, offer_frame_blend) == 844, "config slot 133");
RECOMP_LAUNCHER_ASSERT(sizeof(RecompLauncherCConfig) == 848, "configuration record");
#endif

#ifdef __cplusplus
}
#endif

#endif
