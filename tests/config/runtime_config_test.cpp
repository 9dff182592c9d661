// Runtime block of game.toml through load_game_config: the exact defaults of
// an empty block, fixture texts with the fields they give, every range and
// word refusal with its exact message, and the warm CD routes.
#include <gtest/gtest.h>

#include <functional>

#include "config_fixture.h"

using namespace TarvelV4;
using namespace cfgtest;

namespace {

// Pins the value of each runtime field when the text adds nothing to the file. A changed default
// shows up here first, so a deliberate change must be made in this test too.
TEST(RuntimeConfig, EmptyFileGivesTheExactDefaults) {
  Project p;
  const RuntimeConfig r = p.load("").runtime;
  EXPECT_EQ(r.language, "en");
  EXPECT_TRUE(r.openbios && r.bios_hle && r.hle_scheduler && r.antialiasing && r.low_latency_input &&
              r.offer_frame_interpolation && r.offer_skip_fmv && r.multitap_analog);
  // Switches that start off, joined with || so that one true field fails the check.
  EXPECT_FALSE(r.fast_boot || r.bios_hle_keep_intro || r.overlay_cache || r.overlay_capture_history || r.turbo_loads ||
               r.offer_turbo_loads || r.turbo_audio_sink || r.idle_skip || r.geometry_correction ||
               r.perspective_texturing || r.pgxp_cpu_mode || r.offer_vulkan || r.frame_interpolation || r.scanlines ||
               r.auto_skip_fmv || r.fmv_skip_no_xa || r.spu_hq || r.lock_mode || r.lock_device || r.legacy_pad_config);
  // The has_ flags record that a key was given, apart from the value it holds. multitap_analog is
  // true by default while has_multitap_analog is false, so code that reads the value alone cannot
  // tell a default from a choice.
  EXPECT_FALSE(r.has_debug_port || r.has_window_title || r.has_controller || r.has_memcard_dir || r.has_disc_speed ||
               r.has_instant_max_per_frame || r.has_turbo_loads || r.has_offer_turbo_loads ||
               r.has_overlay_autocompile_cmd || r.has_overlay_autocompile_cmd_tcc || r.has_overlay_region_floor ||
               r.has_tuvolo_timing || r.has_pad_modes || r.has_p1_device || r.has_p2_device || r.has_deadzone ||
               r.has_multitap_port || r.has_multitap_analog || r.has_anti_deadzone);
  // The word "software" reads as 0 in the video case below, so an empty file does not select it.
  EXPECT_EQ(r.renderer, 1);
  EXPECT_EQ(r.vsync, 1);
  EXPECT_EQ(r.supersampling, 1);
  // A width from the file must lie in 640..7680, so 0 cannot be mistaken for a given width.
  EXPECT_EQ(r.window_width, 0);
  EXPECT_EQ(r.aspect_num, 4);
  EXPECT_EQ(r.aspect_den, 3);
  EXPECT_EQ(r.buffer_ms, 180u);
  // The default is also the lowest hold accepted: 3 is refused further down.
  EXPECT_EQ(r.fmv_skip_no_xa_hold, 4);
  EXPECT_EQ(r.multitap_port, 1u);
  // Pad modes are numbers here: 1 is analog and 2 is digital, as the controller cases show.
  EXPECT_EQ(r.p1_mode, 1);
  EXPECT_EQ(r.p2_mode, 1);
  EXPECT_EQ(r.tuvolo_timing_mode, "stock");
  // 0.5 has an exact binary form, so comparing with == is sound for this field and the next.
  EXPECT_EQ(r.pgxp_tolerance, 0.5);
  EXPECT_EQ(r.scanline_strength, 0.5);
  // 0 is outside the accepted 1..4096, so it can only mean that no limit was given.
  EXPECT_EQ(r.instant_max_per_frame, 0u);
  // Unlike the limit above, 0 is a legal port in the file, so has_debug_port is what separates a
  // given 0 from this default.
  EXPECT_EQ(r.debug_port, 0);
  EXPECT_TRUE(r.languages.empty() && r.warm_cd_routes.empty() && r.overlay_native_block.empty() &&
              r.overlay_autocompile_cmd.empty() && r.memcard_dir.empty());
}

// Each case loads one text and checks the fields it is about. Values sit on the accepted edges
// where there is a range, and the refusal test takes the next value outside.
TEST(RuntimeConfig, FieldsFromEachTable) {
  struct Case {
    const char* what;
    std::string text;
    // The Project is passed as well because a relative folder is resolved against its root, which
    // differs from the fixed text of the case.
    std::function<void(const RuntimeConfig&, const Project&)> check;
  };
  const Case cases[] = {
      {"default wins over language; [runtime] wins over both",
       "[localization]\nlanguage = \"ja\"\ndefault = \"fr\"\n",
       [](const RuntimeConfig& r, const Project&) { EXPECT_EQ(r.language, "fr"); }},
      {"runtime language", "[localization]\nlanguage = \"ja\"\ndefault = \"fr\"\n[runtime]\nlanguage = \"de\"\n",
       [](const RuntimeConfig& r, const Project&) { EXPECT_EQ(r.language, "de"); }},
      {"language list skips entries without a code",
       "[localization]\nlanguages = [{code = \"en\"}, {code = \"\", label = \"X\"}, {label = \"Y\"}, "
       "{code = \"ja\", label = \"Japanese\"}]\n",
       [](const RuntimeConfig& r, const Project&) {
         // Of four entries, the one with an empty code and the one with only a label are dropped.
         // This must be an ASSERT, since the lines below index the list. It may be used here
         // because the lambda returns void.
         ASSERT_EQ(r.languages.size(), 2u);
         EXPECT_EQ(r.languages[0].code, "en");
         // The entry gave no label, so the code stands in for it.
         EXPECT_EQ(r.languages[0].label, "en");
         EXPECT_EQ(r.languages[1].code, "ja");
         EXPECT_EQ(r.languages[1].label, "Japanese");
       }},
      {"a language list that is not an array is ignored", "[localization]\nlanguages = 3\n",
       [](const RuntimeConfig& r, const Project&) { EXPECT_TRUE(r.languages.empty()); }},
      {"runtime keys",
       "[runtime]\ndebug_port = 65535\nwindow_title = \"\"\ncontroller = \"DualShock\"\nmemcard_dir = \"cards\"\n"
       "disc_speed = \"whatever\"\ninstant_max_per_frame = 4096\nfast_boot = true\nopenbios = false\n"
       "bios_hle = false\nbios_hle_keep_intro = true\nhle_scheduler = false\noverlay_cache = true\n"
       "overlay_capture_history = true\noverlay_capture_persist_dir = \"captures/run1\"\nturbo_loads = false\n"
       "offer_turbo_loads = true\nturbo_audio_sink = true\nidle_skip = true\noverlay_autocompile_cmd = \"\"\n"
       "overlay_backend = \"tcc\"\noverlay_region_floor = 0x80010000\noverlay_native_block = [\"80020000\", \"1\"]\n",
       [](const RuntimeConfig& r, const Project& p) {
         EXPECT_TRUE(r.has_debug_port);
         // The highest port accepted; 65536 is refused.
         EXPECT_EQ(r.debug_port, 65535);
         EXPECT_TRUE(r.has_window_title);  // even empty
         // The word is stored in lower case, so later comparisons need only one spelling.
         EXPECT_EQ(r.controller, "dualshock");
         // A relative folder is joined to the project root; the next case shows an absolute one
         // kept as written.
         EXPECT_EQ(r.memcard_dir, p.root / "cards");
         // Any text is stored at this stage: an unknown speed word is not refused by the loader.
         EXPECT_EQ(r.disc_speed, "whatever");
         EXPECT_EQ(r.instant_max_per_frame, 4096u);
         EXPECT_TRUE(r.fast_boot && r.bios_hle_keep_intro && r.overlay_cache && r.overlay_capture_history);
         // These three start as true, so only a real read of the file can make them false.
         EXPECT_FALSE(r.openbios || r.bios_hle || r.hle_scheduler);
         // Kept as the text given, not joined to the root as memcard_dir is.
         EXPECT_EQ(r.overlay_capture_persist_dir, "captures/run1");
         // The file says turbo_loads = false, which is also the default, so the flag is the only
         // sign that the key was present.
         EXPECT_TRUE(r.has_turbo_loads && r.has_offer_turbo_loads && r.offer_turbo_loads);
         EXPECT_TRUE(r.turbo_audio_sink && r.idle_skip);
         // An empty command counts as absent, while the empty window title above counts as given.
         // One shared rule for empty strings would break one of the two.
         EXPECT_FALSE(r.has_overlay_autocompile_cmd);  // empty: not given
         EXPECT_EQ(r.overlay_backend, "tcc");
         EXPECT_TRUE(r.has_overlay_region_floor);
         // Without its 0x80000000 prefix this is 0x10000, the lowest floor accepted. The prefix is
         // checked around but kept in the stored value.
         EXPECT_EQ(r.overlay_region_floor, 0x80010000u);
         // The entries are hex strings without 0x. The 1 shows that the floor's lower limit does
         // not apply to this list.
         EXPECT_EQ(r.overlay_native_block, (std::vector<uint32_t>{0x80020000, 1}));
       }},
      {"absolute memcard folder and string floor",
       "[runtime]\nmemcard_dir = \"/abs/cards\"\noverlay_region_floor = \"80010000\"\n",
       [](const RuntimeConfig& r, const Project&) {
         EXPECT_EQ(r.memcard_dir, fs::path("/abs/cards"));
         // The string form is read as base 16 even without 0x, so it gives the same number as the
         // integer form above.
         EXPECT_EQ(r.overlay_region_floor, 0x80010000u);
       }},
      {"compile commands are argument vectors",
       "[runtime]\noverlay_autocompile_cmd = 'py -3  \"C:\\My Tools\\c.py\" --out=\"a b\" x;rm'\n"
       "overlay_autocompile_cmd_tcc = \"\\ttcc\\t-run \"\n",
       [](const RuntimeConfig& r, const Project&) {
         // The command stands in a TOML literal string, so its backslashes reach the splitter
         // unchanged, and the splitter leaves them alone as well. Double quotes only group:
         // --out="a b" becomes the one word --out=a b. The run of two spaces makes no empty word,
         // and x;rm stays one word.
         EXPECT_TRUE(r.has_overlay_autocompile_cmd);
         EXPECT_EQ(r.overlay_autocompile_cmd,
                   (std::vector<std::string>{"py", "-3", "C:\\My Tools\\c.py", "--out=a b", "x;rm"}));
         // \t in a basic TOML string is a real tab. Tabs part words just as spaces do, and blanks
         // at either end add no word.
         EXPECT_EQ(r.overlay_autocompile_cmd_tcc, (std::vector<std::string>{"tcc", "-run"}));
       }},
      {"persist folders that stay inside", "[runtime]\noverlay_capture_persist_dir = \"1:dir/..x/./\"\n",
       [](const RuntimeConfig& r, const Project&) { EXPECT_EQ(r.overlay_capture_persist_dir, "1:dir/..x/./"); }},
      {"timing", "[tuvolo_timing]\nmode = \"Stock\"\nextra_early = 60\nextra_late = 0\n",
       [](const RuntimeConfig& r, const Project&) {
         EXPECT_TRUE(r.has_tuvolo_timing);
         // The mode word is lowered before it is stored, and 60 is the largest extra_early
         // accepted.
         EXPECT_EQ(r.tuvolo_timing_mode, "stock");
         EXPECT_EQ(r.tuvolo_timing_extra_early, 60u);
       }},
      {"an empty timing table is present", "[tuvolo_timing]\n",
       [](const RuntimeConfig& r, const Project&) { EXPECT_TRUE(r.has_tuvolo_timing); }},
      {"video",
       "[video]\nsupersampling = 4\nwindow_width = 7680\nantialiasing = false\ntexture_filtering = \"bilinear\"\n"
       "fmv_filter = \"bicubic\"\nrenderer = \"software\"\noffer_vulkan = true\ngeometry_correction = true\n"
       "perspective_texturing = true\npgxp_cpu_mode = true\npgxp_tolerance = 1.0\ncrt_filter = \"trinitron\"\n"
       "scanlines = true\nscanline_strength = 1.5\nauto_skip_fmv = true\noffer_skip_fmv = false\n"
       "fmv_skip_total_table = 0x1_8001_0000\nfmv_skip_movie_id = -1\nfmv_skip_end_total = 7\nfmv_skip_no_xa = true\n"
       "fmv_skip_no_xa_hold = 3600\nlow_latency_input = false\nvsync = \"vsync\"\nframe_interpolation = true\n"
       "frame_interpolation_fps = 90\noffer_frame_interpolation = false\naspect_ratio = \"16:9\"\n",
       [](const RuntimeConfig& r, const Project&) {
         // 4 and 7680 are the top ends of their ranges.
         EXPECT_EQ(r.supersampling, 4);
         EXPECT_EQ(r.window_width, 7680);
         EXPECT_FALSE(r.antialiasing);
         // The filter and renderer numbers match the place of the word, counted from 0, in the
         // list that the refusal message prints: bilinear is 1, bicubic 3, software 0 and
         // trinitron 3. Reordering those words would change stored meanings.
         EXPECT_EQ(r.texture_filtering, 1);
         EXPECT_EQ(r.fmv_filter, 3);
         EXPECT_EQ(r.renderer, 0);
         EXPECT_TRUE(r.offer_vulkan && r.geometry_correction && r.perspective_texturing && r.pgxp_cpu_mode);
         // The value has to be written as 1.0, because an integer 1 is refused as the wrong type.
         EXPECT_EQ(r.pgxp_tolerance, 1.0);
         EXPECT_EQ(r.crt_filter, 3);
         // 1.5 is pulled back to the limit, where an out-of-range supersampling would stop the
         // load.
         EXPECT_EQ(r.scanline_strength, 1.0);  // clamped
         EXPECT_TRUE(r.auto_skip_fmv && !r.offer_skip_fmv && r.fmv_skip_no_xa);
         // 0x180010000 needs 33 bits; dropping the top one leaves 0x80010000. The cast compares
         // the bit pattern whatever the sign of the field.
         EXPECT_EQ((uint32_t)r.fmv_skip_total_table, 0x80010000u);  // low 32 bits
         // A negative movie id passes through, so the loader puts no lower limit of 0 on it.
         EXPECT_EQ(r.fmv_skip_movie_id, -1);
         EXPECT_EQ(r.fmv_skip_end_total, 7);
         EXPECT_EQ(r.fmv_skip_no_xa_hold, 3600);
         EXPECT_FALSE(r.low_latency_input);
         EXPECT_EQ(r.vsync, 1);
         // The lowest rate accepted apart from 0; 60 is refused.
         EXPECT_EQ(r.frame_interpolation_fps, 90);
         EXPECT_FALSE(r.offer_frame_interpolation);
         EXPECT_EQ(r.aspect_num, 16);
         EXPECT_EQ(r.aspect_den, 9);
       }},
      {"vsync words, negative strength", "[video]\nvsync = \"adaptive\"\nscanline_strength = -0.2\n",
       [](const RuntimeConfig& r, const Project&) {
         // Vsync has three settings: adaptive is -1, immediate is 0 and the plain "vsync" word is
         // 1. Testing the number for non-zero would treat adaptive as on.
         EXPECT_EQ(r.vsync, -1);
         // The other end of the clamp: -0.2 becomes 0.
         EXPECT_EQ(r.scanline_strength, 0.0);
       }},
      {"immediate is off", "[video]\nvsync = \"immediate\"\nframe_interpolation_fps = 240\n",
       [](const RuntimeConfig& r, const Project&) {
         EXPECT_EQ(r.vsync, 0);
         EXPECT_EQ(r.frame_interpolation_fps, 240);
       }},
      {"audio", "[audio]\nbuffer_ms = 30\nspu_hq = true\n",
       [](const RuntimeConfig& r, const Project&) {
         // The shortest buffer accepted; 29 is refused.
         EXPECT_EQ(r.buffer_ms, 30u);
         EXPECT_TRUE(r.spu_hq);
       }},
      {"pad modes apply in table order",
       "[controller]\ndefault_analog = false\np1_mode = \"analog\"\np1_device = \"\"\np2_device = \"pad0\"\n"
       "lock_mode = true\nlock_device = true\ndeadzone = 32767\nmultitap_port = 2\nmultitap_analog = false\n"
       "legacy_pad_config = true\nanti_deadzone = 0\n",
       [](const RuntimeConfig& r, const Project&) {
         // default_analog = false first sets both players to 2, then p1_mode brings player 1 back
         // to 1. Player 2 has no key of its own and keeps 2. Applying the shared key last would
         // undo p1_mode.
         EXPECT_TRUE(r.has_pad_modes);
         EXPECT_EQ(r.p1_mode, 1);
         EXPECT_EQ(r.p2_mode, 2);
         // An empty device name counts as not given, so the flag stays off.
         EXPECT_FALSE(r.has_p1_device);
         EXPECT_TRUE(r.has_p2_device);
         EXPECT_EQ(r.p2_device, "pad0");
         EXPECT_TRUE(r.lock_mode && r.lock_device && r.legacy_pad_config);
         EXPECT_TRUE(r.has_deadzone);
         // The top of the 0..32767 range.
         EXPECT_EQ(r.deadzone, 32767u);
         EXPECT_EQ(r.multitap_port, 2u);
         EXPECT_TRUE(r.has_multitap_analog);
         EXPECT_FALSE(r.multitap_analog);
         // 0 is a legal setting, so the flag is what shows that the key was there.
         EXPECT_TRUE(r.has_anti_deadzone);
       }},
      {"an unknown pad word falls back to analog", "[controller]\np1_analog = false\np1_mode = \"dualshock\"\n",
       [](const RuntimeConfig& r, const Project&) { EXPECT_EQ(r.p1_mode, 1); }},
      {"default_mode overrides p1_analog; p2_mode overrides default_mode",
       "[controller]\np1_analog = true\ndefault_mode = \"DIGITAL\"\np2_mode = \"analog\"\n",
       [](const RuntimeConfig& r, const Project&) {
         // p1_analog gives player 1 mode 1, default_mode then sets both players to 2, and p2_mode
         // sets player 2 to 1. The per-player mode word is therefore the last to apply, and case
         // does not matter.
         EXPECT_EQ(r.p1_mode, 2);
         EXPECT_EQ(r.p2_mode, 1);
       }},
  };
  // A new Project for each case keeps text written by one case away from the next.
  for (const Case& c : cases) {
    // The checks are lambdas in one table, so the trace is what names the failing case beside the
    // line number.
    SCOPED_TRACE(c.what);
    Project p;
    // A refusal here is a failure of one case only. Left uncaught, the exception would end the
    // test and the remaining cases would not run.
    try {
      const GameConfig cfg = p.load(c.text);
      c.check(cfg.runtime, p);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  }
}

// refusal() gives back the message of the failed load, or "(accepted)" when the text loads.
// Comparing the full string pins the wording that users see, including the bad value quoted at the
// end.
TEST(RuntimeConfig, RefusalsWithTheirMessages) {
  // Common start of the floor messages. The value after it is eight hex digits when it fits in 32
  // bits, such as 0x0000FFFF, and plain decimal when it does not: 4294967296 is 2 to the power 32.
  const std::string floor = "[runtime] overlay_region_floor out of range (0x10000..0x1FFFFF physical, KSEG0/KSEG1 "
                            "prefix allowed): ";
  // Hybrid is refused by name in any case, while other unknown pad words quietly become analog.
  const std::string hybrid = "[controller] pad mode \"hybrid\" is not selectable. Hybrid is a game-owned mod policy, "
                             "not a game.toml value. Use \"analog\" or \"digital\" here.";
  struct Case {
    std::string text;
    std::string message;
  };
  // Number cases mostly sit one step outside a limit, such as 65536 for 0..65535. For the capture
  // folder, a leading slash of either kind or a drive letter as in C:dir is refused, yet 1:dir was
  // accepted above. A whole ".." part is refused behind either slash, while ..x is an ordinary
  // name.
  const Case cases[] = {
      {"[runtime]\ndebug_port = 65536\n", "[runtime] debug_port out of range (0..65535): 65536"},
      {"[runtime]\ndebug_port = -1\n", "[runtime] debug_port out of range (0..65535): -1"},
      {"[runtime]\ncontroller = \"analog\"\n", "[runtime] controller must be 'digital' or 'dualshock', got 'analog'"},
      {"[runtime]\ninstant_max_per_frame = 0\n", "[runtime] instant_max_per_frame out of range (1..4096): 0"},
      {"[runtime]\ninstant_max_per_frame = 4097\n", "[runtime] instant_max_per_frame out of range (1..4096): 4097"},
      {"[runtime]\noverlay_region_floor = 0xFFFF\n", floor + "0x0000FFFF"},
      {"[runtime]\noverlay_region_floor = 0x200000\n", floor + "0x00200000"},
      {"[runtime]\noverlay_region_floor = 4294967296\n", floor + "4294967296"},
      {"[runtime]\noverlay_region_floor = \"zz\"\n",
       "config field 'runtime.overlay_region_floor': expected hex string, got 'zz' (invalid stoul argument)"},
      {"[runtime]\noverlay_native_block = [\"q\"]\n",
       "config field 'runtime.overlay_native_block': expected hex string, got 'q' (invalid stoul argument)"},
      {"[runtime]\noverlay_capture_persist_dir = \"/abs\"\n", "runtime.overlay_capture_persist_dir must be project-relative"},
      {"[runtime]\noverlay_capture_persist_dir = '\\lead'\n", "runtime.overlay_capture_persist_dir must be project-relative"},
      {"[runtime]\noverlay_capture_persist_dir = \"C:dir\"\n", "runtime.overlay_capture_persist_dir must be project-relative"},
      {"[runtime]\noverlay_capture_persist_dir = \"a/../b\"\n", "runtime.overlay_capture_persist_dir must stay inside the project"},
      {"[runtime]\noverlay_capture_persist_dir = 'a\\..\\b'\n", "runtime.overlay_capture_persist_dir must stay inside the project"},
      {"[runtime]\noverlay_capture_persist_dir = \"a\\u0000b\"\n", "runtime.overlay_capture_persist_dir must not contain a NUL byte"},
      {"[runtime]\noverlay_autocompile_cmd = 'py \"unclosed'\n", "[runtime] overlay_autocompile_cmd has an unterminated double quote"},
      {"[tuvolo_timing]\nextra_early = 61\n", "[tuvolo_timing] extra_early out of range (0..60): 61"},
      {"[tuvolo_timing]\nextra_late = -1\n", "[tuvolo_timing] extra_late out of range (0..60): -1"},
      {"[video]\nsupersampling = 0\n", "[video] supersampling out of range (1..4): 0"},
      {"[video]\nwindow_width = 639\n", "[video] window_width out of range (640..7680): 639"},
      {"[video]\ntexture_filtering = \"Bilinear\"\n", "[video] texture_filtering must be \"nearest\" or \"bilinear\": Bilinear"},
      {"[video]\nfmv_filter = \"x\"\n", "[video] fmv_filter must be \"nearest\", \"bilinear\", \"sharp\" or \"bicubic\": x"},
      {"[video]\nrenderer = \"OpenGL\"\n", "[video] renderer must be \"software\", \"opengl\" or \"vulkan\": OpenGL"},
      {"[video]\ncrt_filter = \"lcd\"\n", "[video] crt_filter must be \"raw\"|\"crt\"|\"composite\"|\"trinitron\": lcd"},
      {"[video]\nvsync = \"enabled\"\n", "[video] vsync must be \"on\"|\"off\"|\"immediate\"|\"adaptive\": enabled"},
      {"[video]\nfmv_skip_no_xa_hold = 3\n", "[video] fmv_skip_no_xa_hold must be between 4 and 3600 vblanks"},
      {"[video]\nfmv_skip_no_xa_hold = 3601\n", "[video] fmv_skip_no_xa_hold must be between 4 and 3600 vblanks"},
      {"[video]\nframe_interpolation_fps = 60\n", "[video] frame_interpolation_fps must be 0 (display) or >= 90"},
      {"[video]\nframe_interpolation_fps = -1\n", "[video] frame_interpolation_fps must be 0 (display) or >= 90"},
      {"[video]\naspect_ratio = \"3:4\"\n",
       "[video] aspect_ratio must be \"W:H\", no narrower than 4:3 and no wider than 32:9 (e.g. \"4:3\", \"16:9\"): 3:4"},
      {"[audio]\nbuffer_ms = 29\n", "[audio] buffer_ms out of range (30..500): 29"},
      {"[audio]\nbuffer_ms = 501\n", "[audio] buffer_ms out of range (30..500): 501"},
      {"[controller]\np1_mode = \"Hybrid\"\n", hybrid},
      {"[controller]\ndeadzone = 32768\n", "[controller] deadzone out of range (0..32767): 32768"},
      {"[controller]\nanti_deadzone = -5\n", "[controller] anti_deadzone out of range (0..32767): -5"},
      {"[controller]\nmultitap_port = 3\n", "[controller] multitap_port must be 1 or 2, got 3"},
      // The first problem in reading order is the one reported.
      {"[runtime]\ndebug_port = -1\n[video]\nsupersampling = 0\n", "[runtime] debug_port out of range (0..65535): -1"},
  };
  // The text is streamed into the failure because the cases have no title of their own.
  for (const Case& c : cases) {
    Project p;
    EXPECT_EQ(p.refusal(c.text), c.message) << c.text;
  }
  // Wrong TOML types fail with the library's own error.
  {
    // Written directly, ahead of kGame, because in TOML a bare key that follows a table header
    // belongs to that table and would not be top level.
    Project p;
    write(p.config, "runtime = \"x\"\n" + kGame);  // a top-level value, not a table
    // Only the throw is checked, as the wording belongs to the library.
    EXPECT_ANY_THROW(load_game_config(p.config));
  }
  // No type is converted for the user: 1 is neither 1.0 nor true, a language entry must be a
  // table, and a floor may be an integer or a string but not a fraction.
  for (const char* text : {"[video]\npgxp_tolerance = 1\n", "[runtime]\nfast_boot = 1\n",
                           "[localization]\nlanguages = [1]\n", "[runtime]\noverlay_region_floor = 1.5\n"}) {
    Project p;
    EXPECT_NE(p.refusal(text), "(accepted)") << text;
  }
}

// Routes come from the array of tables and from the older single table. The first block covers a
// full load of both, the table after it covers limits and duplicates.
TEST(RuntimeConfig, WarmCdRoutes) {
  // Builds one array entry, so joined results append routes in order. lbas is raw text rather than
  // numbers, which lets a case pass an empty list or a value too large for 32 bits.
  auto route = [](int arm, const std::string& lbas, const std::string& extra = "") {
    return "[[runtime.warm_cd_routes]]\narm_lba = " + std::to_string(arm) + "\nlbas = [" + lbas + "]\n" + extra;
  };
  {
    Project p;
    // The capture has to start before the load, since the warning is printed while loading.
    testing::internal::CaptureStderr();
    std::string text = "[runtime.warm_cd_route]\narm_lba = 7\nlbas = [8]\n";
    // Arms run from 100 to 115, and only the first entry sets its own limit.
    for (int i = 0; i < 16; i++) text += route(100 + i, "1, 2", i == 0 ? "instant_max_per_frame = 4096\n" : "");
    const RuntimeConfig r = p.load(text).runtime;
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "tarvel: warning: [runtime.warm_cd_route] is deprecated; use [[runtime.warm_cd_routes]]\n");
    // The limit of 16 counts the array alone, so 1 + 16 routes load. ASSERT guards the fixed
    // indexes below, up to 16.
    ASSERT_EQ(r.warm_cd_routes.size(), 17u);  // the single table first
    EXPECT_EQ(r.warm_cd_routes[0].arm_lba, 7);
    EXPECT_EQ(r.warm_cd_routes[0].lbas, std::vector<int32_t>{8});
    // A route without a limit gets 32, not the 0 that the runtime-wide field has when absent.
    EXPECT_EQ(r.warm_cd_routes[0].instant_max_per_frame, 32u);
    EXPECT_EQ(r.warm_cd_routes[1].arm_lba, 100);
    EXPECT_EQ(r.warm_cd_routes[1].instant_max_per_frame, 4096u);
    EXPECT_EQ(r.warm_cd_routes[16].lbas, (std::vector<int32_t>{1, 2}));
  }
  // lbas64 holds 0 to 63, exactly the 64 entries allowed. The 65th entry is itself a valid LBA, so
  // only the count can cause the refusal.
  std::string lbas64 = "0", lbas65;
  for (int i = 1; i < 64; i++) lbas64 += ", " + std::to_string(i);
  lbas65 = lbas64 + ", 2147483647";
  // The arms differ, so these 17 routes contain no duplicates and fail on their number alone.
  std::string seventeen;
  for (int i = 0; i < 17; i++) seventeen += route(i, "1");
  struct Case {
    std::string text;
    std::string message;
  };
  // A route is identified by its arm and its first LBA. In the first case arm 0 appears twice with
  // first LBAs 0 and 5, and passes although 5 is also inside the longer list. Arm 1 with "9, 3"
  // and then "9" is a duplicate, though the lists differ. The older table takes part in this
  // check, but the entry number counts from 0 within the array only.
  const Case cases[] = {
      {route(0, lbas64) + route(0, "5") + route(2147483647, "2147483647"), "(accepted)"},
      {seventeen, "[[runtime.warm_cd_routes]] must contain 1..16 routes"},
      {"[runtime]\nwarm_cd_routes = []\n", "[[runtime.warm_cd_routes]] must contain 1..16 routes"},
      {"[runtime.warm_cd_routes]\narm_lba = 1\nlbas = [1]\n", "[[runtime.warm_cd_routes]] must contain 1..16 routes"},
      {"[runtime]\nwarm_cd_routes = [{arm_lba = 1, lbas = [1]}, 5]\n", "[[runtime.warm_cd_routes]] entries must be tables"},
      {"[[runtime.warm_cd_routes]]\narm_lba = 1\n", "[[runtime.warm_cd_routes]] entry 0 arm_lba and lbas are required"},
      {route(1, "1") + route(-1, "1"), "[[runtime.warm_cd_routes]] entry 1 arm_lba out of range: -1"},
      {route(1, lbas65), "[[runtime.warm_cd_routes]] entry 0 lbas must contain 1..64 entries"},
      {route(1, ""), "[[runtime.warm_cd_routes]] entry 0 lbas must contain 1..64 entries"},
      {route(1, "2147483648"), "[[runtime.warm_cd_routes]] entry 0 LBA out of range: 2147483648"},
      {route(1, "1", "instant_max_per_frame = 0\n"),
       "[[runtime.warm_cd_routes]] entry 0 instant_max_per_frame out of range (1..4096): 0"},
      {route(1, "1", "instant_max_per_frame = 4097\n"),
       "[[runtime.warm_cd_routes]] entry 0 instant_max_per_frame out of range (1..4096): 4097"},
      {route(1, "9, 3") + route(1, "9"), "[[runtime.warm_cd_routes]] entry 1 duplicates route arm 1 / first LBA 9"},
      {"[runtime.warm_cd_route]\narm_lba = 1\nlbas = [9]\n" + route(1, "9"),
       "[[runtime.warm_cd_routes]] entry 0 duplicates route arm 1 / first LBA 9"},
      {"[runtime.warm_cd_route]\nlbas = [9]\n", "[runtime.warm_cd_route] arm_lba and lbas are required"},
  };
  for (const Case& c : cases) {
    Project p;
    // Cases with the older table print the deprecation warning, which is kept out of the test
    // output here.
    testing::internal::CaptureStderr();
    EXPECT_EQ(p.refusal(c.text), c.message) << c.text;
    // Ends the capture and drops the text. GoogleTest allows one stderr capture at a time, so the
    // next round could not start without this.
    testing::internal::GetCapturedStderr();
  }
}

// The splitter knows only blanks and double quotes. Characters that a shell would act on must come
// out as plain text.
TEST(RuntimeConfig, CommandWordsNeverSeeAShell) {
  std::vector<std::string> words;
  // The closing quote does not end a word: "b c" followed by d gives b cd. The substitution forms
  // and > stay as they were typed.
  EXPECT_TRUE(split_command_words("  a  \"b c\"d $(x) `y` > z  ", words));
  EXPECT_EQ(words, (std::vector<std::string>{"a", "b cd", "$(x)", "`y`", ">", "z"}));
  // A pair of quotes with nothing inside is one empty word, which is how an empty argument can be
  // passed.
  EXPECT_TRUE(split_command_words("\"\"", words));
  EXPECT_EQ(words, std::vector<std::string>{""});
  // Blank text succeeds with no words. The vector still held one word from the call before, so
  // this also shows that the output is cleared.
  EXPECT_TRUE(split_command_words(" \t ", words));
  EXPECT_TRUE(words.empty());
  // A quote left open is reported by the return value; what the vector then holds is not checked.
  EXPECT_FALSE(split_command_words("a \"b", words));
}

}  // namespace
