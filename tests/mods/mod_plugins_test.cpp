// Plugins: the registry (ids, the two kinds of one entry, the C wrappers,
// resolvers), function-entry hooks, the plan's activation and vertical-blank
// runs with the entry they run for, the four built-in plugins reading their
// packages' options (the program's switches are fakes that record each
// call), and the plugin C interface's option and resource queries.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "psx-runtime/mods/mod_builtin_plugins.h"
#include "psx-runtime/mods/mod_plugin.h"
#include "psx-runtime/mods/mod_registry.h"
#include "psx-runtime/mods/mod_runtime.h"
#include "psx-runtime/mods/mod_runtime_state.h"
#include "tests/mods/mod_runtime_fixture.h"

namespace TarvelV4 {
namespace {

using namespace test;

// One log shared by the plugin functions and the fake switches. Tests compare the whole vector, so
// order, number and arguments of the calls are checked together.
std::vector<std::string> g_calls;
void note(const std::string& call) { g_calls.push_back(call); }
void plugin_a() { note("a"); }
void plugin_b() { note("b"); }

// The plugin registry and state() outlive a test, so TearDown puts both back. An id keeps its
// first function, so without the reset a later test that registers the same id in this process
// would be refused.
class ModPluginTest : public ::testing::Test {
 protected:
  void SetUp() override { g_calls.clear(); }
  void TearDown() override {
    mod_registry_reset();
    state() = RuntimeMods();
  }
};

// ---- Registry --------------------------------------------------------------------

TEST_F(ModPluginTest, PluginIdTable) {
  // The length limit lies between 96 and 97 characters. Upper case, spaces, slashes and a dot at
  // either end are refused, while dots, hyphens, underscores and digits inside the id are
  // accepted.
  const struct {
    std::string id;
    bool ok;
  } cases[] = {
      {std::string(96, 'a'), true},
      {std::string(97, 'a'), false},
      {"", false},
      {"Fast", false},
      {"a b", false},
      {"a/b", false},
      {".ab", false},
      {"ab.", false},
      {"psx.fast-loading_2", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // The same id goes through a C++ and a C wrapper and the resolver table, which must agree on
    // one rule. The second registration of a good id succeeds because it fills the vertical-blank
    // kind, still free in that entry. For a bad id the lookup shows that no entry was left behind.
    EXPECT_EQ(mod_register_activation_plugin(c.id, plugin_a), c.ok);
    EXPECT_EQ(psx_mod_register_vblank_plugin(c.id.c_str(), plugin_b), c.ok ? 1 : 0);
    EXPECT_EQ(mod_plugin_registered(c.id), c.ok);
    EXPECT_EQ(mod_register_builtin_resolver(c.id, [](auto&&...) { return true; }), c.ok);
  }
}

TEST_F(ModPluginTest, OneEntryHoldsBothKindsAndKeepsItsFirstFunction) {
  EXPECT_FALSE(mod_plugin_registered("hud"));
  EXPECT_TRUE(mod_register_vblank_plugin("hud", plugin_b));
  EXPECT_TRUE(mod_plugin_registered("hud")) << "a vertical-blank function alone registers the id";
  EXPECT_TRUE(mod_register_activation_plugin("hud", plugin_a));
  // The activation slot is taken by plugin_a, so both the C++ and the C path refuse plugin_b. The
  // invocation below logs "a", which shows that a refused call does not replace the first
  // function.
  EXPECT_FALSE(mod_register_activation_plugin("hud", plugin_b));
  EXPECT_EQ(psx_mod_register_activation_plugin("hud", plugin_b), 0);
  EXPECT_FALSE(mod_register_activation_plugin("other", nullptr));
  EXPECT_FALSE(mod_plugin_registered("other"));
  EXPECT_EQ(psx_mod_register_activation_plugin(nullptr, plugin_a), 0);
  EXPECT_EQ(psx_mod_register_vblank_plugin(nullptr, plugin_a), 0);
  mod_invoke_activation_plugin("hud");
  mod_invoke_vblank_plugin("hud");
  mod_invoke_activation_plugin("never");
  EXPECT_EQ(g_calls, (std::vector<std::string>{"a", "b"}));

  // An empty std::function is refused and does not use up the id: the next line registers gen
  // successfully. After that the first resolver stays, and a lookup of an unknown id gives null.
  EXPECT_FALSE(mod_register_builtin_resolver("gen", ModBuiltinResolver()));
  EXPECT_TRUE(mod_register_builtin_resolver("gen", [](auto&&...) { return true; }));
  EXPECT_FALSE(mod_register_builtin_resolver("gen", [](auto&&...) { return false; }));
  ASSERT_NE(mod_builtin_resolver("gen"), nullptr);
  EXPECT_EQ(mod_builtin_resolver("nope"), nullptr);
}

// ---- Function-entry plugins --------------------------------------------------------

std::vector<std::string> g_entries;
void entry_one(CPUState*, uint32_t address) { g_entries.push_back("one@" + std::to_string(address)); }
void entry_two(CPUState*, uint32_t address) { g_entries.push_back("two@" + std::to_string(address)); }

TEST_F(ModPluginTest, FunctionEntryHooks) {
  g_entries.clear();
  // A hook is keyed by name and address together. The same name at another address and another
  // name at the same address both register, but a repeated pair is refused even though it brings a
  // different function.
  EXPECT_EQ(psx_mod_register_function_entry_plugin("one", 0x80010000u, entry_one), 1);
  EXPECT_EQ(psx_mod_register_function_entry_plugin("one", 0x80010000u, entry_two), 0) << "same name and address";
  EXPECT_EQ(psx_mod_register_function_entry_plugin("one", 0x80020000u, entry_one), 1);
  EXPECT_EQ(psx_mod_register_function_entry_plugin("two", 0x80010000u, entry_two), 1);
  EXPECT_EQ(psx_mod_register_function_entry_plugin(nullptr, 0x80030000u, entry_one), 0);
  EXPECT_EQ(psx_mod_register_function_entry_plugin("", 0x80030000u, entry_one), 0);
  EXPECT_EQ(psx_mod_register_function_entry_plugin("three", 0x80030000u, nullptr), 0);
  EXPECT_EQ(psx_mod_register_function_entry_plugin("three", 0, entry_one), 0);
  alignas(16) static unsigned char context[4096];
  CPUState* cpu = reinterpret_cast<CPUState*>(context);
  psx_mod_function_entry(cpu, 0x00010000u);  // segment bits are compared
  EXPECT_TRUE(g_entries.empty());
  psx_mod_function_entry(cpu, 0x80010000u);
  // A null CPU runs no hook. Address 0x80020000 is entered twice, yet the expected list holds one
  // entry for it, from the call with a context. At 0x80010000 the two hooks run in the order they
  // were registered.
  psx_mod_function_entry(nullptr, 0x80020000u);
  psx_mod_function_entry(cpu, 0x80020000u);
  const std::string a = std::to_string(0x80010000u), b = std::to_string(0x80020000u);
  EXPECT_EQ(g_entries, (std::vector<std::string>{"one@" + a, "two@" + a, "one@" + b}));
}

// ---- The plan's plugins --------------------------------------------------------------

std::string running() {
  // current_plugin points at the plan entry whose function is running. Reading it inside the
  // callback lets the log prove which package and feature a call was made for; outside a run it is
  // null and prints as none.
  const ModResolution::Plugin* p = state().current_plugin;
  return p ? p->plugin_id + ":" + p->package_id + "/" + p->feature_id : "none";
}
void record_activation() { note("activate " + running()); }
void record_vblank() { note("vblank " + running()); }

// Builds the runtime state by hand, without packages or a commit. The whole state is replaced
// first so nothing from an earlier plan remains; the nothing_runs cases below show that a run
// depends on both initialized and active.ok.
void arm_plan(std::vector<ModResolution::Plugin> plugins, bool ok = true) {
  RuntimeMods& s = state();
  s = RuntimeMods();
  s.initialized = true;
  s.active.ok = ok;
  s.active.plugins = std::move(plugins);
}

TEST_F(ModPluginTest, PlanPluginsRunInOrderWithTheirEntry) {
  ASSERT_TRUE(mod_register_activation_plugin("first", record_activation));
  ASSERT_TRUE(mod_register_vblank_plugin("first", record_vblank));
  ASSERT_TRUE(mod_register_vblank_plugin("second", record_vblank));
  // Plan order counts, not registration order: first was registered before second, yet vertical
  // blank runs second, then first. Activation passes over second, which has only a vertical-blank
  // function, and both runs pass over unknown, which is not registered.
  arm_plan({{"second", "p2", "f2"}, {"first", "p1", "f1"}, {"unknown", "p3", "f3"}});
  mod_runtime_activate_plugins();
  mod_runtime_on_vblank();
  EXPECT_EQ(g_calls, (std::vector<std::string>{"activate first:p1/f1", "vblank second:p2/f2", "vblank first:p1/f1"}));
  EXPECT_EQ(state().current_plugin, nullptr);

  const std::vector<std::function<void()>> nothing_runs = {
      [] { arm_plan({}); },
      [] { arm_plan({{"first", "p1", "f1"}}, false); },
      [] {
        arm_plan({{"first", "p1", "f1"}});
        state().initialized = false;
      },
  };
  for (const auto& arm : nothing_runs) {
    g_calls.clear();
    arm();
    mod_runtime_activate_plugins();
    mod_runtime_on_vblank();
    EXPECT_TRUE(g_calls.empty()) << g_calls.front();
  }
}

// ---- Built-in plugins ----------------------------------------------------------------

int fake_load(uint32_t multiplier, uint32_t release) {
  // This fake and the two below return 1 whatever they get, so the option tables check the
  // arguments a plugin hands over and not how it reacts to a refusal.
  note("load(" + std::to_string(multiplier) + "," + std::to_string(release) + ")");
  return 1;
}
int fake_disc(uint32_t divisor, uint32_t budget) {
  note("disc(" + std::to_string(divisor) + "," + std::to_string(budget) + ")");
  return 1;
}
int fake_bezel(const char* path) {
  note(std::string("bezel(") + path + ")");
  return 1;
}
void fake_geometry(int on) { note("geometry(" + std::to_string(on) + ")"); }
void fake_texture(int on) { note("texture(" + std::to_string(on) + ")"); }
void fake_cpu_mode(int on) { note("cpu_mode(" + std::to_string(on) + ")"); }

// A mods root with one built-in's package, committed: its activation runs.
struct BuiltinRun {
  TempFolder dir;
  std::string out;
  // Goes through the real sequence: write the package, initialize, let select change the manager,
  // commit, activate. select has to run between initialize and commit, because the commit resolves
  // the selections into the plan. A commit failure reports its error text here, while an
  // initialize failure is left to the caller's ASSERT_TRUE.
  bool run(const std::string& package_id, const std::string& manifest,
           const std::function<void(ModPackageManager&)>& select = nullptr) {
    const fs::path mods = dir.path() / "mods";
    fs::remove_all(mods);
    write_text(mods / "installed" / package_id / "1.0.0/manifest.toml", manifest);
    std::string error;
    if (!mod_runtime_initialize(mods, "SLUS-00001", 0x80010000u, "", &error)) return false;
    if (select) select(state().manager);
    if (!mod_runtime_commit("", &error)) {
      ADD_FAILURE() << error;
      return false;
    }
    // Emptied after the commit, so the log holds only what activation does.
    g_calls.clear();
    testing::internal::CaptureStdout();
    mod_runtime_activate_plugins();
    out = testing::internal::GetCapturedStdout();
    return true;
  }
};

void register_builtins() {
  ModBuiltinPluginServices switches{};
  switches.set_load_acceleration = fake_load;
  switches.set_disc_speed = fake_disc;
  switches.set_bezel_artwork = fake_bezel;
  switches.geometry_correction_set = fake_geometry;
  switches.texture_correction_set = fake_texture;
  switches.pgxp_set_cpu_mode = fake_cpu_mode;
  mod_register_builtin_plugins(switches);
}

struct OptionCase {
  std::string name;
  std::string options;  // the feature's [[option]] tables
  std::vector<std::string> calls;
};

// Each case gets a new folder and package, while the registered switches are shared, so the caller
// registers the built-ins first. A failed ASSERT_TRUE returns from this helper and skips the
// remaining cases. The output has to stay empty: a bad option value falls back without a message.
void run_option_table(const std::string& package_id, const std::string& feature_id, const std::string& plugin_id,
                      const std::vector<OptionCase>& cases) {
  for (const OptionCase& c : cases) {
    SCOPED_TRACE(c.name);
    BuiltinRun r;
    ASSERT_TRUE(r.run(package_id, plugin_manifest(package_id, feature_id, plugin_id, c.options)));
    EXPECT_EQ(g_calls, c.calls);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(ModPluginTest, BuiltinsAreRegisteredOnce) {
  register_builtins();
  for (const char* id : {"psx.fast-loading", "psx.cd-speed", "psx.pgxp", "psx.bezel"}) {
    EXPECT_TRUE(mod_plugin_registered(id)) << id;
  }
  register_builtins();  // the ids are taken; the switches are replaced
  mod_invoke_activation_plugin("psx.fast-loading");
  EXPECT_EQ(g_calls, (std::vector<std::string>{"load(4,0)"})) << "no plan: the defaults";
}

TEST_F(ModPluginTest, FastLoadingOptionTable) {
  register_builtins();
  const auto u = [](const std::string& v) { return fixed_option("fast-loading", "uncapped", v); };
  const auto m = [](const std::string& v) { return fixed_option("fast-loading", "multiplier", v); };
  // uncapped counts only when its text is exactly "true"; the 8 beside it makes the difference
  // visible, load(0,0) against load(8,0). The multiplier may start with a space and a plus sign,
  // but the text has to be a number to its end and above zero, otherwise 4 is used. 4294967297 is
  // 2^32 + 1 and would wrap to 1, a valid-looking multiplier, so it is held at 4294967295.
  run_option_table("psx.enhancement.fast-loading", "fast-loading", "psx.fast-loading",
                   {
                       {"uncapped", u("true") + m("8"), {"load(0,0)"}},
                       {"upper_case_true", u("TRUE") + m("8"), {"load(8,0)"}},
                       {"true_and_a_space", u("true ") + m("8"), {"load(8,0)"}},
                       {"one", u("1") + m("8"), {"load(8,0)"}},
                       {"leading_space_and_sign", u("false") + m(" +16"), {"load(16,0)"}},
                       {"trailing_letter", u("false") + m("8x"), {"load(4,0)"}},
                       {"zero", u("false") + m("0"), {"load(4,0)"}},
                       {"negative", u("false") + m("-3"), {"load(4,0)"}},
                       {"empty", u("false") + m(""), {"load(4,0)"}},
                       {"missing", "", {"load(4,0)"}},
                       // Beyond 32 bits: the host refuses it instead of a wrapped value.
                       {"beyond_32_bits", m("4294967297"), {"load(4294967295,0)"}},
                   });
}

TEST_F(ModPluginTest, CdSpeedOptionTable) {
  register_builtins();
  const auto o = [](const std::string& id, const std::string& v) { return fixed_option("cd-speed", id, v); };
  // instant selects divisor 0 together with a budget, 32 unless the option gives one. Without
  // instant the budget is 0 and the divisor comes from multiplier, by default 4. A budget of 300
  // is passed on unchanged, since range checks are left to the switch.
  run_option_table("psx.enhancement.cd-speed", "cd-speed", "psx.cd-speed",
                   {
                       {"instant_without_budget", o("instant", "true"), {"disc(0,32)"}},
                       {"instant_with_budget", o("instant", "true") + o("instant_budget", "64"), {"disc(0,64)"}},
                       {"instant_budget_the_host_refuses", o("instant", "true") + o("instant_budget", "300"),
                        {"disc(0,300)"}},
                       {"multiplier", o("instant", "false") + o("multiplier", "2"), {"disc(2,0)"}},
                       {"defaults", "", {"disc(4,0)"}},
                   });
}

TEST_F(ModPluginTest, PgxpAlwaysCorrectsAndFollowsCpuMode) {
  register_builtins();
  // The off case expects cpu_mode(0) rather than no call, so a mode left on earlier is switched
  // off.
  run_option_table("psx.enhancement.pgxp", "pgxp", "psx.pgxp",
                   {
                       {"cpu_mode", fixed_option("pgxp", "cpu_mode", "true"),
                        {"geometry(1)", "texture(1)", "cpu_mode(1)"}},
                       {"no_cpu_mode", fixed_option("pgxp", "cpu_mode", "false"),
                        {"geometry(1)", "texture(1)", "cpu_mode(0)"}},
                   });
}

TEST_F(ModPluginTest, BezelHandsOverTheSelectedArtwork) {
  register_builtins();
  BuiltinRun with;
  const fs::path art = with.dir.path() / "frame.png";
  write_text(art, "png");
  const std::string manifest = plugin_manifest("bezels", "bezel", "psx.bezel", file_resource("bezel", "artwork"));
  // The artwork path is a selection, so it has to be set on the manager before the commit.
  ASSERT_TRUE(with.run("bezels", manifest, [&](ModPackageManager& m) {
    std::string error;
    ASSERT_TRUE(m.set_feature_resource_path("bezels", "bezel", "artwork", art, &error)) << error;
  }));
  EXPECT_EQ(g_calls, (std::vector<std::string>{"bezel(" + art.string() + ")"}));
  EXPECT_EQ(with.out, "");
  BuiltinRun without;
  ASSERT_TRUE(without.run("bezels", manifest));
  EXPECT_TRUE(g_calls.empty());
  EXPECT_EQ(without.out, "tarvel: bezel artwork enabled with no image selected\n");
}

// ---- The plugin C interface's queries ---------------------------------------------------

std::vector<std::string> g_paths;
// Runs as a plugin function, because the query answers only while a plugin is current. Each buffer
// starts as "junk", so "undeclared=0:" proves that a failed query leaves an empty string and not
// the old bytes.
void probe_resources() {
  for (const char* id : {"artwork", "undeclared", "unselected"}) {
    char out[256] = "junk";
    const int ok = psx_mod_current_resource_path(id, out, sizeof out);
    g_paths.push_back(std::string(id) + "=" + std::to_string(ok) + ":" + out);
  }
  // Eight bytes are too few for the artwork path. The result must be 0 with an empty string, not a
  // cut-off path.
  char tight[8] = "junk";
  g_paths.push_back("tight=" + std::to_string(psx_mod_current_resource_path("artwork", tight, sizeof tight)) + ":" +
                    tight);
}

TEST_F(ModPluginTest, OptionValueQueries) {
  char out[16];
  std::strcpy(out, "junk");
  EXPECT_EQ(psx_mod_option_value("p", "f", "o", out, sizeof out), 0) << "no runtime";
  EXPECT_STREQ(out, "");
  // The manifest below asks for this plugin, and a plan naming an unregistered plugin is refused,
  // so it is registered before the commit even though it does nothing.
  ASSERT_TRUE(mod_register_activation_plugin("probe", [] {}));
  BuiltinRun r;
  const std::string manifest =
      plugin_manifest("p", "f", "probe", fixed_option("f", "o", "abc") + fixed_option("f", "changed", "x"));
  const fs::path mods = r.dir.path() / "mods";
  write_text(mods / "installed/p/1.0.0/manifest.toml", manifest);
  ASSERT_TRUE(mod_runtime_initialize(mods, "SLUS-00001", 0, ""));
  std::strcpy(out, "junk");
  EXPECT_EQ(psx_mod_option_value("p", "f", "o", out, sizeof out), 0) << "before any commit";
  EXPECT_STREQ(out, "");
  std::string error;
  ASSERT_TRUE(mod_runtime_commit("", &error)) << error;

  // Capacity counts the terminating zero: "abc" needs 4 bytes, so 4 succeeds and 3 fails with an
  // empty string instead of "ab". Capacity 1 has room just for that empty string.
  const struct {
    const char* option;
    char* buffer;
    uint32_t capacity;
    int result;
    const char* text;
  } rows[] = {
      {"o", out, 16, 1, "abc"}, {"o", out, 4, 1, "abc"}, {"o", out, 3, 0, ""},
      {"o", out, 1, 0, ""},     {"missing", out, 16, 0, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.option) + "/" + std::to_string(row.capacity));
    std::strcpy(out, "junk");
    EXPECT_EQ(psx_mod_option_value("p", "f", row.option, row.buffer, row.capacity), row.result);
    EXPECT_STREQ(out, row.text);
  }
  std::strcpy(out, "junk");
  EXPECT_EQ(psx_mod_option_value("p", "f", "o", nullptr, 16), 0);
  EXPECT_EQ(psx_mod_option_value("p", "f", "o", out, 0), 0);
  EXPECT_STREQ(out, "junk") << "capacity 0 leaves the buffer alone";
  EXPECT_EQ(psx_mod_option_value(nullptr, "f", "o", out, 16), 0);
  EXPECT_STREQ(out, "");

  testing::internal::CaptureStdout();
  mod_runtime_clear_for_netplay();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(psx_mod_option_value("p", "f", "o", out, sizeof out), 0) << "after the netplay clear";
}

TEST_F(ModPluginTest, ResourcePathOnlyForTheRunningPluginsFeature) {
  ASSERT_TRUE(mod_register_activation_plugin("probe", probe_resources));
  g_paths.clear();
  TempFolder dir;
  const fs::path mods = dir.path() / "mods";
  const fs::path art = dir.path() / "art.png";
  write_text(art, "png");
  write_text(mods / "installed/p/1.0.0/manifest.toml",
             plugin_manifest("p", "f", "probe", file_resource("f", "artwork") + file_resource("f", "unselected")));
  // Another package's feature holds a resource of the same id.
  write_text(mods / "installed/q/1.0.0/manifest.toml",
             feature_manifest("q", "1.0.0", feature_table("g", "default_enabled = true\n") + file_resource("g", "undeclared")));
  ASSERT_TRUE(mod_runtime_initialize(mods, "SLUS-00001", 0, ""));
  std::string error;
  ASSERT_TRUE(state().manager.set_feature_resource_path("p", "f", "artwork", art, &error)) << error;
  // The path is selected for q as well, so the plan does hold a resource named undeclared; the
  // count of 2 below confirms it. The probe's 0 for that id therefore comes from the feature check
  // and not from a missing resource.
  ASSERT_TRUE(state().manager.set_feature_resource_path("q", "g", "undeclared", art, &error)) << error;
  ASSERT_TRUE(mod_runtime_commit("", &error)) << error;
  ASSERT_EQ(state().active.resources.size(), 2u);

  char out[256];
  EXPECT_EQ(psx_mod_current_resource_path("artwork", out, sizeof out), 0) << "no plugin is running";
  EXPECT_STREQ(out, "");
  mod_runtime_activate_plugins();
  EXPECT_EQ(g_paths, (std::vector<std::string>{"artwork=1:" + art.string(), "undeclared=0:", "unselected=0:",
                                                "tight=0:"}));
}

}  // namespace
}  // namespace TarvelV4
