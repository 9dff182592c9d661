// Manifest reader: one table of small manifests (with payload files where a
// row needs them), each with the fields it must give or the exact message it
// must fail with, across format versions 1 to 6 and their key gates.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "psx-runtime/mods/mod_manifest.h"
#include "platform/platform.h"
#include "psx-runtime/mods/mod_values.h"

namespace TarvelV4 {
namespace {

namespace fs = std::filesystem;

// Any message of the TOML library (missing key, wrong type, syntax error).
const char* const kTomlError = "<toml library error>";

// Rows are written as aggregates, so the order of the fields matters and trailing ones may be left
// out: no message means accepted, no check means only the common checks run. A refused row that
// needs files has to pass nullptr for check.
struct ManifestCase {
  std::string name;
  std::string text;
  std::string message;  // empty: accepted; "{root}" stands for the package folder
  std::function<void(const ModPackage&)> check;
  std::map<std::string, std::string> files;  // payloads, by name inside the package folder
};

// The package keys every row needs, then one [[target]] table; a row's text
// may go on with keys of that target before its own tables.
std::string head(int format, const std::string& top = "") {
  // The top text goes before [[target]] because a bare key belongs to the table opened last in
  // TOML; "channel" written after the target header would become a key of the target. For the same
  // reason a row may put kDiscTarget directly after head().
  return "format_version = " + std::to_string(format) +
         "\nid = \"pkg\"\nversion = \"1.0.0\"\nname = \"Pkg\"\n" + top +
         "[[target]]\ngame_id = \"SLUS-00001\"\n";
}

// Sixty-four lower-case hex digits satisfy the form of a SHA-256; no disc with this hash is
// needed. These constants build on one another, and within one file they are initialised in the
// order they are written.
const std::string kDiscHash = std::string(64, 'd');
const std::string kDiscTarget = "disc_sha256 = \"" + kDiscHash + "\"\n";
// The text ends inside the [[feature]] table, so a row can add keys such as channel or hidden to
// it just by appending lines.
const std::string kFeature = "[[feature]]\nid = \"f\"\nname = \"F\"\n";
// overlay() hashes this text, so a row that wants its overlay accepted must write exactly these
// bytes to the file it names.
const std::string kPayload = "payload bytes";

// An empty feature leaves the key out, which is the form for legacy packages, where the reader
// assigns the option to "legacy" itself. The label is "Label " plus the id, and the constraint
// message test relies on that wording.
std::string integer_option(const std::string& feature, const std::string& id, long min, long max,
                           long def, long step = 1) {
  std::string text = "[[option]]\n";
  if (!feature.empty()) text += "feature = \"" + feature + "\"\n";
  return text + "id = \"" + id + "\"\nlabel = \"Label " + id + "\"\ntype = \"integer\"\nmin = " +
         std::to_string(min) + "\nmax = " + std::to_string(max) + "\nstep = " + std::to_string(step) +
         "\ndefault = " + std::to_string(def) + "\n";
}

// The valid values are "a" and "b" with default "a"; rows that need an invalid value use "c" or
// "x".
std::string choice_option(const std::string& feature, const std::string& id) {
  std::string text = "[[option]]\n";
  if (!feature.empty()) text += "feature = \"" + feature + "\"\n";
  return text + "id = \"" + id +
         "\"\nlabel = \"Mode\"\ntype = \"choice\"\ndefault = \"a\"\n"
         "choice = [{value = \"a\", label = \"A\"}, {value = \"b\", label = \"B\"}]\n";
}

// A literal patch of the legacy feature at a disc_raw offset.
std::string raw_patch(long offset, const std::string& expected, const std::string& replace) {
  // The text ends with a newline inside the patch table, so a row can append order, when or
  // when_integer to this patch.
  return "[[patch]]\ntarget = \"disc_raw\"\noffset = " + std::to_string(offset) + "\nexpected = \"" +
         expected + "\"\nreplace = \"" + replace + "\"\n";
}

// The rest carries the content form (replace, replace_from or fields) or nothing. The address is a
// long long because rows also write negative addresses and addresses of 4 GiB and more.
std::string exe_patch(long long address, const std::string& expected, const std::string& rest) {
  return "[[patch]]\ntarget = \"main_exe\"\naddress = " + std::to_string(address) + "\nexpected = \"" +
         expected + "\"\n" + rest;
}

// lui a0, 0x8001 / ori a0, a0, 0x1234 as little-endian bytes.
const std::string kLuiOri = "01 80 04 3C 34 12 84 34";

// The hash is worked out from kPayload whatever file name is given, so changing the bytes of the
// file in a row is enough to make the checksum fail. The manifest states no size; the reader takes
// it from the file.
std::string overlay(const std::string& rest, const std::string& file = "x.bin") {
  return "[[overlay]]\nfeature = \"f\"\ntarget = \"disc_user\"\noffset = 4096\nfile = \"" + file +
         "\"\nsha256 = \"" + fingerprint_text(kPayload) + "\"\n" + rest;
}

// The hashes are well formed but made up. The accepted row pairs them with a three-byte file, so
// the reader checks their form and that the patch file exists, and does not compare the patch with
// its hash.
std::string derived_disc(const std::string& rest) {
  return "[[derived_disc]]\npatch = \"delta.vcdiff\"\npatch_sha256 = \"" + std::string(64, 'a') +
         "\"\noutput_size = 1000\noutput_sha256 = \"" + std::string(64, 'b') + "\"\n" + rest;
}

// A refused row names the first check that fails, so its text must be valid in whatever is checked
// earlier; several rows break two rules on purpose to pin the order of checks. The rows do not
// depend on each other, as each one runs in its own folder.
std::vector<ManifestCase> cases() {
  const std::map<std::string, std::string> payload = {{"x.bin", kPayload}};
  const std::map<std::string, std::string> delta = {{"delta.vcdiff", "VCD"}};
  std::vector<ManifestCase> c;

  // ---- Format versions: each accepts the keys it introduced. ----
  c.push_back({"v1_legacy_package_gets_one_legacy_feature", head(1, "author = \"Me\"\ndescription = \"D\"\n") +
                   raw_patch(16, "00 11", "22 33"),
               "", [](const ModPackage& p) {
                 // The manifest has no feature key, so the reader makes one feature "legacy" out
                 // of the package's name, author and description and gives it the patch. Resolver,
                 // save compatibility and group are the defaults for keys left out.
                 EXPECT_EQ(p.format_version, 1);
                 EXPECT_EQ(p.resolver, "declarative");
                 EXPECT_EQ(p.save_compatibility, "shared");
                 EXPECT_EQ(p.origin, ModPackageOrigin::installed);
                 ASSERT_EQ(p.features.size(), 1u);
                 const ModFeature& f = p.features[0];
                 EXPECT_EQ(f.id, "legacy");
                 EXPECT_TRUE(f.legacy);
                 EXPECT_EQ(f.name, "Pkg");
                 EXPECT_EQ(f.author, "Me");
                 EXPECT_EQ(f.description, "D");
                 EXPECT_EQ(f.group, "General");
                 EXPECT_FALSE(f.default_enabled || f.hidden);
                 ASSERT_EQ(p.patches.size(), 1u);
                 EXPECT_EQ(p.patches[0].feature, "legacy");
                 EXPECT_EQ(p.patches[0].replace, (std::vector<std::uint8_t>{0x22, 0x33}));
               }});
  c.push_back({"v2_replace_from_option_form", head(2) + integer_option("", "n", 0, 200, 5) +
                   exe_patch(0x80010000, "00 00 00 00",
                             "replace_from = {option = \"n\", encoding = \"u16le\", offset = 2, addend = 55}\n"),
               "", [](const ModPackage& p) {
                 // The numbers sit inside the limits: two bytes at offset 2 end at the fourth and
                 // last guard byte, and the largest value, 200 + 55 = 255, fits u16le.
                 const ModPatch& patch = p.patches.at(0);
                 EXPECT_EQ(patch.replace_from_option, "n");
                 EXPECT_EQ(patch.replace_from_encoding, ModValueEncoding::u16le);
                 EXPECT_EQ(patch.replace_from_offset, 2u);
                 EXPECT_EQ(patch.replace_from_addend, 55);
                 // A main_exe patch gives an address, and the record keeps it in the same offset
                 // field that disc patches use.
                 EXPECT_EQ(patch.offset, 0x80010000u);
                 // An integer default is kept as text, like the values of the other option types.
                 EXPECT_EQ(p.options.at(0).default_value, "5");
               }});
  c.push_back({"v3_mips_encoding_omit_when_default_and_constraints",
               head(3) + integer_option("", "lo", 0, 10, 1) + integer_option("", "hi", 0, 10, 2) +
                   "[[constraint]]\nfeature = \"legacy\"\nkind = \"ordered_integer\"\n"
                   "direction = \"nondecreasing\"\noptions = [\"lo\", \"hi\"]\n" +
                   exe_patch(0x80010000, kLuiOri,
                             "replace_from = {option = \"hi\", encoding = \"mips_lui_ori_u32\", "
                             "omit_when_default = true}\n"),
               "", [](const ModPackage& p) {
                 // The pair encoding needs the eight guard bytes of kLuiOri at an address
                 // divisible by four, and 0x80010000 is one.
                 EXPECT_EQ(p.patches.at(0).replace_from_encoding, ModValueEncoding::mips_lui_ori_u32);
                 EXPECT_TRUE(p.patches.at(0).omit_when_default);
                 ASSERT_EQ(p.constraints.size(), 1u);
                 // The order of the list is kept because it carries the meaning: "lo" may not
                 // exceed "hi". The defaults 1 and 2 satisfy that, as the reader demands.
                 EXPECT_EQ(p.constraints[0].options, (std::vector<std::string>{"lo", "hi"}));
               }});
  c.push_back({"v4_sparse_fields_when_integer_requires_feature_and_when_feature",
               head(4) + kDiscTarget + kFeature + "[[feature]]\nid = \"g\"\nname = \"G\"\n" +
                   integer_option("f", "n", 0, 100, 10, 10) + choice_option("g", "mode") +
                   "[[constraint]]\nfeature = \"f\"\nkind = \"requires_feature\"\n"
                   "requires_feature = \"g\"\nrequires_option = \"mode\"\nrequires_value = \"b\"\n"
                   "[[patch]]\nfeature = \"f\"\ntarget = \"main_exe\"\naddress = 0x80010000\n"
                   "expected = \"" + kLuiOri + " 00 00\"\n"
                   "fields = [{offset = 0, option = \"n\", encoding = \"mips_lui_ori_u32\"},"
                   " {offset = 2, replace = \"AA\"}, {offset = 8, option = \"n\", encoding = \"u8\", addend = 1}]\n"
                   "when_integer = {option = \"n\", op = \"ge\", value = 20}\n" +
                   overlay("when_feature = {package = \"other.pkg\", feature = \"x\", enabled = false}\n"),
               "", [](const ModPackage& p) {
                 // The guard has ten bytes. The pair field writes its immediates at 0, 1, 4 and 5,
                 // the literal takes byte 2 and the u8 field byte 8, so nothing overlaps although
                 // the literal lies inside the pair. The largest u8 value is 100 + 1 = 101.
                 const ModPatch& patch = p.patches.at(0);
                 ASSERT_EQ(patch.fields.size(), 3u);
                 EXPECT_EQ(patch.fields[0].encoding, ModValueEncoding::mips_lui_ori_u32);
                 EXPECT_EQ(patch.fields[1].replace, std::vector<std::uint8_t>{0xAA});
                 EXPECT_EQ(patch.fields[2].addend, 1);
                 EXPECT_TRUE(patch.has_when_integer);
                 EXPECT_EQ(patch.when_integer_op, ModIntegerPredicateOp::ge);
                 EXPECT_EQ(patch.when_integer_value, 20);
                 EXPECT_EQ(p.constraints.at(0).kind, ModConstraintKind::requires_feature);
                 const ModOverlay& o = p.overlays.at(0);
                 EXPECT_TRUE(o.has_when_feature);
                 // The package named here is not part of the manifest; the reader takes the
                 // reference as it is and checks the form of the ids.
                 EXPECT_EQ(o.when_package, "other.pkg");
                 EXPECT_FALSE(o.when_enabled);
                 EXPECT_EQ(o.target, ModPatchTarget::disc_user);
                 EXPECT_EQ(o.offset, 4096u);
                 // Measured from the payload file, since the manifest gives no size.
                 EXPECT_EQ(o.size, kPayload.size());
                 EXPECT_EQ(o.file, p.root / "x.bin");
               },
               payload});
  c.push_back({"v5_resources_and_plugins",
               head(5) + kFeature + "[[resource]]\nfeature = \"f\"\nid = \"pack\"\nlabel = \"Pack\"\n"
                   "format = \"folder\"\nrequired = true\nfile_patterns = \"*.bin\"\n"
                   "[[plugin]]\nfeature = \"f\"\nid = \"widescreen\"\n[[plugin]]\nfeature = \"f\"\nid = \"hud\"\norder = -3\n",
               "", [](const ModPackage& p) {
                 const ModResource& r = p.resources.at(0);
                 // "folder" is kept as written; a resource without a format reads as "file".
                 EXPECT_EQ(r.format, "folder");
                 EXPECT_TRUE(r.required);
                 EXPECT_EQ(r.file_patterns, "*.bin");
                 ASSERT_EQ(p.plugins.size(), 2u);
                 EXPECT_EQ(p.plugins[0].order, 0);
                 // A plugin order may be negative.
                 EXPECT_EQ(p.plugins[1].order, -3);
               }});
  c.push_back({"v6_feature_channel_and_package_channel_default",
               head(6, "channel = \"experimental\"\n") + kFeature +
                   "[[feature]]\nid = \"g\"\nname = \"G\"\nchannel = \"developer\"\n",
               "", [](const ModPackage& p) {
                 // A feature without a channel takes the one of its package, here experimental,
                 // while a channel of its own wins over it, as for "g".
                 EXPECT_EQ(p.channel, ModChannel::experimental);
                 EXPECT_EQ(p.features.at(0).channel, ModChannel::experimental);
                 EXPECT_EQ(p.features.at(1).channel, ModChannel::developer);
                 EXPECT_FALSE(p.features.at(0).legacy);
               }});
  // Versions 0 and 7 are the nearest values outside the accepted range of 1 to 6.
  c.push_back({"format_version_0_is_unsupported", head(0), "unsupported format_version"});
  c.push_back({"format_version_7_is_unsupported", head(7), "unsupported format_version"});

  // ---- Version gates of keys. ----
  c.push_back({"gate_constraint_needs_v3", head(1) + integer_option("", "a", 0, 1, 0) + integer_option("", "b", 0, 1, 0) +
                   "[[constraint]]\nfeature = \"legacy\"\nkind = \"ordered_integer\"\ndirection = \"nondecreasing\"\n"
                   "options = [\"a\", \"b\"]\n",
               "constraints require format_version 3"});
  // In the gate rows the rest of the manifest is kept valid, here an option of 0 to 1 that fits
  // u8, so that the version alone can cause the refusal.
  c.push_back({"gate_replace_from_needs_v2", head(1) + integer_option("", "n", 0, 1, 0) +
                   exe_patch(0, "00", "replace_from = {option = \"n\", encoding = \"u8\"}\n"),
               "replace_from requires format_version 2"});
  // Format 2 already knows replace_from, so it is the encoding that fails here and not the key.
  c.push_back({"gate_mips_encoding_needs_v3", head(2) + integer_option("", "n", 0, 1, 0) +
                   exe_patch(0, kLuiOri, "replace_from = {option = \"n\", encoding = \"mips_lui_ori_u32\"}\n"),
               "typed MIPS encodings and omit_when_default require format_version 3"});
  // This shares its message with the row before, although the encoding here is a plain u8.
  c.push_back({"gate_omit_when_default_needs_v3", head(2) + integer_option("", "n", 0, 1, 0) +
                   exe_patch(0, "00", "replace_from = {option = \"n\", encoding = \"u8\", omit_when_default = true}\n"),
               "typed MIPS encodings and omit_when_default require format_version 3"});
  c.push_back({"gate_sparse_fields_need_v4", head(3) + exe_patch(0, "00", "fields = [{replace = \"01\"}]\n"),
               "sparse patch fields require format_version 4"});
  c.push_back({"gate_when_integer_needs_v4", head(3) + integer_option("", "n", 0, 1, 0) +
                   exe_patch(0, "00", "replace = \"01\"\nwhen_integer = {option = \"n\", op = \"eq\", value = 0}\n"),
               "when_integer requires format_version 4"});
  // The constraint points feature "f" at itself; the version gate answers before the reference is
  // looked at.
  c.push_back({"gate_requires_feature_needs_v4", head(3) + kFeature +
                   "[[constraint]]\nfeature = \"f\"\nkind = \"requires_feature\"\nrequires_feature = \"f\"\n",
               "requires_feature constraints require format_version 4"});
  // The payload file and the disc hash are supplied so that no other overlay rule can refuse the
  // manifest.
  c.push_back({"gate_when_feature_needs_v4", head(3) + kDiscTarget + kFeature +
                   overlay("when_feature = {package = \"a\", feature = \"b\", enabled = true}\n"),
               "overlay when_feature requires format_version 4", nullptr, payload});
  c.push_back({"gate_resources_need_v5", head(4) + "[[resource]]\nid = \"r\"\nlabel = \"R\"\n",
               "resources require format_version 5"});
  // The explicit feature is needed: without it the manifest would be a legacy package, and those
  // may not have plugins at all.
  c.push_back({"gate_plugins_need_v5", head(4) + kFeature + "[[plugin]]\nfeature = \"f\"\nid = \"p\"\n",
               "plugins require format_version 5"});
  // The value is a number where a channel name belongs. The answer is still the version message,
  // so the gate comes before the value is read.
  c.push_back({"gate_feature_channel_needs_v6", head(5) + kFeature + "channel = 6\n",
               "per-feature channel requires format_version 6"});

  // ---- Package keys, in their step order. ----
  c.push_back({"author_link_checked_before_format_version",
               head(7, "[[author_link]]\nname = \"Site\"\nurl = \"ftp://x\"\n"),
               "author link URL must use http or https"});
  // An inline array of tables means the same as repeated [[author_link]] headers. The URLs differ,
  // so it is the repeated name that is refused.
  c.push_back({"author_link_duplicate_name",
               head(1, "author_link = [{name = \"A\", url = \"http://a\"}, {name = \"A\", url = \"http://b\"}]\n"),
               "empty or duplicate author link name"});
  c.push_back({"author_link_empty_name", head(1, "author_link = [{name = \"\", url = \"http://a\"}]\n"),
               "empty or duplicate author link name"});
  // Format 7 would be refused by itself, so getting the URL message proves that the source URL is
  // checked first.
  c.push_back({"source_url_checked_before_format_version", head(7, "source_url = \"www.example.org\"\n"),
               "source URL must use http or https"});
  c.push_back({"source_url_without_name_is_project_page",
               head(1, "source_url = \"http://\"\nauthor_link = [{name = \"A\", url = \"https://a\"}]\n"), "",
               [](const ModPackage& p) {
                 EXPECT_EQ(p.source_url, "http://");
                 EXPECT_EQ(p.source_name, "Project page");
                 ASSERT_EQ(p.author_links.size(), 1u);
                 EXPECT_EQ(p.author_links[0].url, "https://a");
               }});
  // An empty URL counts as none: it causes no scheme error and gets no default name.
  c.push_back({"empty_source_url_leaves_both_empty", head(1, "source_url = \"\"\n"), "",
               [](const ModPackage& p) {
                 EXPECT_EQ(p.source_url, "");
                 EXPECT_EQ(p.source_name, "");
               }});
  c.push_back({"unknown_package_channel", head(1, "channel = \"beta\"\n"),
               "channel must be stable, experimental or developer"});
  // The text is written out because head() fixes the id to "pkg". It has no target either, so the
  // id check must come before the target check; the next two rows work the same way.
  c.push_back({"invalid_package_id", "format_version = 1\nid = \"Pkg\"\nversion = \"1.0.0\"\nname = \"P\"\n",
               "invalid package id"});
  // A version needs three parts, and "1.2" has two.
  c.push_back({"invalid_semantic_version", "format_version = 1\nid = \"pkg\"\nversion = \"1.2\"\nname = \"P\"\n",
               "invalid semantic version"});
  c.push_back({"empty_package_name", "format_version = 1\nid = \"pkg\"\nversion = \"1.2.3\"\nname = \"\"\n",
               "package name is empty"});
  c.push_back({"unknown_resolver", head(1, "resolver = \"script\"\n"), "resolver must be declarative or builtin:<id>"});
  c.push_back({"builtin_resolver_and_isolated_saves", head(1, "resolver = \"builtin:x\"\nsave_compatibility = \"isolated\"\n"),
               "", [](const ModPackage& p) {
                 EXPECT_EQ(p.resolver, "builtin:x");
                 EXPECT_EQ(p.save_compatibility, "isolated");
               }});
  c.push_back({"unknown_save_compatibility", head(1, "save_compatibility = \"both\"\n"),
               "save_compatibility must be shared or isolated"});
  // The wording of such errors belongs to the TOML library, so the row asks only for the path
  // prefix and some text after it.
  c.push_back({"missing_id_is_a_toml_error", "format_version = 1\nversion = \"1.0.0\"\nname = \"P\"\n", kTomlError});
  c.push_back({"format_version_of_wrong_type_is_a_toml_error",
               "format_version = \"1\"\nid = \"pkg\"\nversion = \"1.0.0\"\nname = \"P\"\n", kTomlError});
  // The array itself is fine; it is the string inside it that cannot be read as a dependency
  // table.
  c.push_back({"array_where_a_table_is_needed_is_a_toml_error", head(1, "dependency = [\"base\"]\n"), kTomlError});
  c.push_back({"syntax_error_is_a_toml_error", "format_version = = 1\n", kTomlError});
  // The brackets are also never closed, which is a syntax error. The nesting message shows that
  // the depth is measured before the parser, which would recurse into them, sees the text.
  c.push_back({"deep_nesting_is_refused_without_a_crash", head(1) + "x = " + std::string(100000, '['),
               "manifest nests arrays or inline tables more than 64 levels deep"});
  // Each part of a dotted key or table header is one more table inside the
  // parser: 40 KB of parts would overflow its stack, 64 levels pass.
  std::string parts;
  for (int i = 0; i < 20000; i++) parts += "a.";
  c.push_back({"deep_dotted_key_is_refused_without_a_crash", head(1) + parts + "b = 1\n",
               "manifest nests arrays or inline tables more than 64 levels deep"});
  // The same parts in a table header, since a limit on keys alone would let this form through.
  c.push_back({"deep_dotted_table_header_is_refused_without_a_crash", head(1) + "[" + parts + "b]\n",
               "manifest nests arrays or inline tables more than 64 levels deep"});
  // Joins count copies of the part with dots: dotted("k", 3) gives "k.k.k". There is no dot at the
  // end, so the key has exactly count parts, for counts from 1 up.
  const auto dotted = [](const std::string& part, int count) {
    std::string key = part;
    for (int i = 1; i < count; i++) key += "." + part;
    return key;
  };
  // Neither part goes over the limit alone: 40 inline tables and a key of 30 parts. Together they
  // make 70 levels, so braces and key parts must be added up.
  c.push_back({"dotted_key_inside_inline_tables_counts_with_them",
               head(1) + "x = " + std::string(40, '{') + dotted("k", 30) + " = 1" + std::string(40, '}') + "\n",
               "manifest nests arrays or inline tables more than 64 levels deep"});
  // Dots in values (floats) do not add up along a line.
  std::string floats = "x = [";
  // This puts a hundred dots on one line, from "0.5" to "99.5". Counting them as key parts would
  // pass the limit of 64 and refuse an ordinary array.
  for (int i = 0; i < 100; i++) floats += std::to_string(i) + ".5, ";
  // This is the accepted side of the limit: a key of 64 parts and a table header of 63. The keys
  // start with different letters so that the header does not reopen a table the dotted key has
  // made.
  c.push_back({"dotted_keys_of_64_levels_and_a_line_of_floats_pass",
               head(1) + floats + "0.5]\n" + dotted("k", 64) + " = 1\n[" + dotted("h", 63) + "]\n", "",
               [](const ModPackage& p) { EXPECT_EQ(p.id, "pkg"); }});
  // 0x91 is a continuation byte and cannot start a character. The text has no package keys at all,
  // so the encoding is checked before anything is looked up.
  c.push_back({"invalid_utf8_in_a_literal_key", "'\x91\x8ao'", "manifest is not valid UTF-8"});
  // 0xE9 is the Latin-1 form of an accented e; in UTF-8 it opens a three-byte character, and here
  // a quote follows it.
  c.push_back({"invalid_utf8_in_a_string", head(1, "author = \"caf\xe9\"\n"), "manifest is not valid UTF-8"});
  // These bytes would encode U+D800, a surrogate, which UTF-8 does not allow. The row also shows
  // that comments are checked along with keys and values.
  c.push_back({"invalid_utf8_in_a_comment", "# \xed\xa0\x80\n" + head(1), "manifest is not valid UTF-8"});
  // Characters of two, three and four bytes are covered, in a value and in a comment, and the
  // author text must come back byte for byte.
  c.push_back({"utf8_text_is_kept_as_written", head(1, "author = \"Caf\xc3\xa9 \xf0\x9f\x8e\xae\"\n# \xe2\x82\xac\n"), "",
               [](const ModPackage& p) { EXPECT_EQ(p.author, "Caf\xc3\xa9 \xf0\x9f\x8e\xae"); }});
  // A hundred brackets stand in a basic string, in a multi-line literal string and in a comment.
  // Counted as nesting, each group would pass 64, so the depth count has to know where strings and
  // comments begin and end.
  c.push_back({"brackets_inside_strings_do_not_count_as_nesting",
               head(1, "description = \"" + std::string(100, '[') + "\"\nlicense = '''" + std::string(100, '{') +
                           "'''\n# " + std::string(100, '[') + "\n"),
               "", [](const ModPackage& p) { EXPECT_EQ(p.description, std::string(100, '[')); }});

  // ---- Targets, dependencies, conflicts. ----
  c.push_back({"no_target_key", "format_version = 1\nid = \"pkg\"\nversion = \"1.0.0\"\nname = \"P\"\n",
               "package has no [[target]] entries"});
  // An empty array is treated like an absent key: a package has to name at least one target.
  c.push_back({"empty_target_array", "format_version = 1\nid = \"pkg\"\nversion = \"1.0.0\"\nname = \"P\"\ntarget = []\n",
               "package has no [[target]] entries"});
  c.push_back({"empty_game_id", "format_version = 1\nid = \"pkg\"\nversion = \"1.0.0\"\nname = \"P\"\n[[target]]\ngame_id = \"\"\n",
               "target game_id is empty"});
  // A dependency without a version gets "*". A range such as "^1.2.0" is kept as text.
  c.push_back({"dependencies_and_conflicts", head(1, "conflicts = [\"other\"]\n") + "[[dependency]]\nid = \"base\"\n"
                   "[[dependency]]\nid = \"lib\"\nversion = \"^1.2.0\"\n",
               "", [](const ModPackage& p) {
                 ASSERT_EQ(p.dependencies.size(), 2u);
                 EXPECT_EQ(p.dependencies[0].version, "*");
                 EXPECT_EQ(p.dependencies[1].version, "^1.2.0");
                 EXPECT_EQ(p.conflicts, std::vector<std::string>{"other"});
               }});
  c.push_back({"invalid_dependency_id", head(1) + "[[dependency]]\nid = \"Base\"\n", "invalid dependency id"});
  // The first entry is valid, so the row shows that the check goes on past it to the entry that
  // starts with a dot.
  c.push_back({"invalid_conflict_id", head(1, "conflicts = [\"ok\", \".bad\"]\n"), "invalid conflict id"});

  // ---- Features. ----
  c.push_back({"empty_feature_array", head(1, "feature = []\n"), "package has no [[feature]] entries"});
  // Flags are read leniently: the string "yes" does not count as true and gives no error either,
  // while a real boolean is taken. The keys after kFeature belong to feature "f".
  c.push_back({"feature_defaults_and_lax_flags",
               head(1) + kFeature + "default_enabled = \"yes\"\nhidden = true\n[[feature]]\nid = \"g\"\nname = \"G\"\n"
                   "group = \"Video\"\ndefault_enabled = true\n",
               "", [](const ModPackage& p) {
                 ASSERT_EQ(p.features.size(), 2u);
                 EXPECT_FALSE(p.features[0].default_enabled) << "a string is not a boolean";
                 EXPECT_TRUE(p.features[0].hidden);
                 EXPECT_EQ(p.features[0].group, "General");
                 EXPECT_EQ(p.features[1].group, "Video");
                 EXPECT_TRUE(p.features[1].default_enabled);
               }});
  // A repeated id and a badly formed one share a message; this row covers the repeat and the next
  // one the form.
  c.push_back({"duplicate_feature_id", head(1) + kFeature + kFeature, "invalid or duplicate feature id"});
  c.push_back({"invalid_feature_id", head(1) + "[[feature]]\nid = \"F\"\nname = \"F\"\n", "invalid or duplicate feature id"});
  c.push_back({"empty_feature_name", head(1) + "[[feature]]\nid = \"f\"\nname = \"\"\n", "feature name is empty"});
  c.push_back({"unknown_feature_channel", head(6) + kFeature + "channel = \"nightly\"\n",
               "channel must be stable, experimental or developer"});

  // ---- Options. ----
  c.push_back({"legacy_option_ignores_its_feature_key",
               head(1) + "[[option]]\nfeature = \"nope\"\nid = \"b\"\nlabel = \"B\"\ntype = \"boolean\"\n", "",
               [](const ModPackage& p) { EXPECT_EQ(p.options.at(0).feature, "legacy"); }});
  // A boolean default is read as text, so TOML's bare true is not taken and the option falls back
  // to "false"; the quoted "true" is taken.
  c.push_back({"boolean_default_toml_true_reads_as_false",
               head(1) + "[[option]]\nid = \"b\"\nlabel = \"B\"\ntype = \"boolean\"\ndefault = true\n"
                         "[[option]]\nid = \"c\"\nlabel = \"C\"\ntype = \"boolean\"\ndefault = \"true\"\n",
               "", [](const ModPackage& p) {
                 EXPECT_EQ(p.options.at(0).default_value, "false");
                 EXPECT_EQ(p.options.at(1).default_value, "true");
                 EXPECT_EQ(p.options.at(1).type, ModOptionType::boolean);
               }});
  // A quoted default is compared with "true" and "false", and another word is refused rather than
  // read as false.
  c.push_back({"boolean_default_yes", head(1) + "[[option]]\nid = \"b\"\nlabel = \"B\"\ntype = \"boolean\"\ndefault = \"yes\"\n",
               "boolean default must be true or false"});
  // The reader does not ask for distinct choice values; both entries are kept in order, each with
  // its own label.
  c.push_back({"choice_values_may_repeat",
               head(1) + "[[option]]\nid = \"m\"\nlabel = \"M\"\ntype = \"choice\"\ndefault = \"a\"\n"
                         "choice = [{value = \"a\", label = \"A\"}, {value = \"a\", label = \"A2\"}]\n",
               "", [](const ModPackage& p) {
                 ASSERT_EQ(p.options.at(0).choices.size(), 2u);
                 EXPECT_EQ(p.options[0].choices[1].label, "A2");
               }});
  c.push_back({"choice_default_not_declared",
               head(1) + "[[option]]\nid = \"m\"\nlabel = \"M\"\ntype = \"choice\"\ndefault = \"z\"\n"
                         "choice = [{value = \"a\", label = \"A\"}]\n",
               "choice default is not declared"});
  // With no choices there is nothing a default could match, so the empty list gets the same
  // message as an unknown default.
  c.push_back({"choice_without_choices",
               head(1) + "[[option]]\nid = \"m\"\nlabel = \"M\"\ntype = \"choice\"\ndefault = \"a\"\nchoice = []\n",
               "choice default is not declared"});
  // The grid starts at min: 0, 3, 6, 9. The default 9 lies on it, and the maximum 10 need not.
  c.push_back({"integer_default_on_the_step_grid", head(1) + integer_option("", "n", 0, 10, 9, 3), "",
               [](const ModPackage& p) {
                 EXPECT_EQ(p.options.at(0).default_value, "9");
                 EXPECT_EQ(p.options.at(0).step, 3);
               }});
  // 10 is within the bounds, but 10 - 0 leaves remainder 1 when divided by the step 3.
  c.push_back({"integer_default_off_the_step_grid", head(1) + integer_option("", "n", 0, 10, 10, 3),
               "invalid integer bounds/default"});
  // The distance from min to default is 18446744073709551615, which no signed 64-bit number can
  // hold. It is odd and so not a multiple of the step 2; the reader has to reach that answer
  // without overflowing.
  c.push_back({"integer_over_the_full_signed_range",
               head(1) + "[[option]]\nid = \"n\"\nlabel = \"N\"\ntype = \"integer\"\nmin = -9223372036854775808\n"
                         "max = 9223372036854775807\nstep = 2\ndefault = 9223372036854775807\n",
               "invalid integer bounds/default"});
  // The grid also works with a negative minimum: -5 lies 4 steps of 1 above -9.
  c.push_back({"integer_step_absent_is_one_and_default_is_canonical",
               head(1) + "[[option]]\nid = \"n\"\nlabel = \"N\"\ntype = \"integer\"\nmin = -9\nmax = 9\ndefault = -5\n", "",
               [](const ModPackage& p) {
                 EXPECT_EQ(p.options.at(0).step, 1);
                 EXPECT_EQ(p.options.at(0).default_value, "-5");
               }});
  c.push_back({"unknown_option_type", head(1) + "[[option]]\nid = \"n\"\nlabel = \"N\"\ntype = \"float\"\n",
               "unknown option type"});
  // Once a manifest declares features, an option must name one of them; the fallback to "legacy"
  // no longer applies.
  c.push_back({"option_of_unknown_feature", head(1) + kFeature + integer_option("g", "n", 0, 1, 0),
               "option references unknown feature"});
  // Option ids must be unique within a feature, and the next row shows that two features may use
  // the same id.
  c.push_back({"option_id_repeated_in_one_feature", head(1) + kFeature + integer_option("f", "n", 0, 1, 0) +
                   integer_option("f", "n", 0, 1, 0),
               "invalid or duplicate option id"});
  c.push_back({"option_id_repeated_across_features",
               head(1) + kFeature + "[[feature]]\nid = \"g\"\nname = \"G\"\n" + integer_option("f", "n", 0, 1, 0) +
                   integer_option("g", "n", 0, 1, 0),
               "", [](const ModPackage& p) { EXPECT_EQ(p.options.size(), 2u); }});
  c.push_back({"disabled_by_itself", head(1) + "[[option]]\nid = \"b\"\nlabel = \"B\"\ntype = \"boolean\"\ndisabled_by = \"b\"\n",
               "option disabled_by references itself"});
  // The option "n" exists in the same feature, so it is the integer type that rules it out as a
  // switch.
  c.push_back({"disabled_by_a_non_boolean", head(1) + integer_option("", "n", 0, 1, 0) +
                   "[[option]]\nid = \"b\"\nlabel = \"B\"\ntype = \"boolean\"\ndisabled_by = \"n\"\n",
               "option disabled_by must name a boolean option in the same feature"});

  // ---- Resources and constraints. ----
  c.push_back({"resource_defaults_in_a_legacy_package", head(5) + "[[resource]]\nid = \"r\"\nlabel = \"R\"\nrequired = 1\n", "",
               [](const ModPackage& p) {
                 const ModResource& r = p.resources.at(0);
                 EXPECT_EQ(r.feature, "legacy");
                 EXPECT_EQ(r.format, "file");
                 EXPECT_FALSE(r.required);
               }});
  c.push_back({"resource_format_unknown", head(5) + "[[resource]]\nid = \"r\"\nlabel = \"R\"\nformat = \"url\"\n",
               "resource format must be file or directory"});
  c.push_back({"resource_label_empty", head(5) + "[[resource]]\nid = \"r\"\nlabel = \"\"\n", "resource label is empty"});
  // The labels differ, so the id alone decides what counts as a repeat.
  c.push_back({"resource_id_repeated", head(5) + "[[resource]]\nid = \"r\"\nlabel = \"R\"\n[[resource]]\nid = \"r\"\nlabel = \"S\"\n",
               "invalid or duplicate resource id"});
  c.push_back({"resource_of_unknown_feature", head(5) + kFeature + "[[resource]]\nfeature = \"g\"\nid = \"r\"\nlabel = \"R\"\n",
               "resource references unknown feature"});
  // The defaults are a = 5 and b = 2, so the list a, b breaks "nondecreasing" and satisfies
  // "nonincreasing". The ordering rows below depend on these two numbers.
  const std::string two_ints = integer_option("", "a", 0, 10, 5) + integer_option("", "b", 0, 10, 2);
  // The options argument is TOML array text, brackets and quotes included.
  const auto ordered = [](const std::string& direction, const std::string& options) {
    return "[[constraint]]\nfeature = \"legacy\"\nkind = \"ordered_integer\"\ndirection = \"" + direction +
           "\"\noptions = " + options + "\n";
  };
  // An ordering that the defaults break is refused when the manifest is read. The message speaks
  // of the labels and not of the ids.
  c.push_back({"constraint_defaults_violate_the_order", head(3) + two_ints + ordered("nondecreasing", "[\"a\", \"b\"]"),
               "constraint defaults are invalid: Label a must be less than or equal to Label b"});
  c.push_back({"constraint_nonincreasing_holds_on_defaults", head(3) + two_ints + ordered("nonincreasing", "[\"a\", \"b\"]"), "",
               [](const ModPackage& p) { EXPECT_EQ(p.constraints.at(0).direction, ModOrderDirection::nonincreasing); }});
  c.push_back({"constraint_direction_unknown", head(3) + two_ints + ordered("up", "[\"a\", \"b\"]"),
               "ordered_integer direction must be nondecreasing or nonincreasing"});
  c.push_back({"constraint_with_one_option", head(3) + two_ints + ordered("nonincreasing", "[\"a\"]"),
               "ordered_integer requires at least two options"});
  // Option "c" belongs to the same feature, so here it is the type that fails.
  c.push_back({"constraint_on_a_boolean_option",
               head(3) + two_ints + "[[option]]\nid = \"c\"\nlabel = \"C\"\ntype = \"boolean\"\n" +
                   ordered("nonincreasing", "[\"a\", \"c\"]"),
               "ordered_integer must reference same-feature integer options"});
  // The defaults 5, 2, 5 also break the order, so the duplicate must be found before the defaults
  // are compared.
  c.push_back({"constraint_duplicate_option", head(3) + two_ints + ordered("nonincreasing", "[\"a\", \"b\", \"a\"]"),
               "ordered_integer contains a duplicate option"});
  c.push_back({"constraint_unknown_kind", head(3) + "[[constraint]]\nfeature = \"legacy\"\nkind = \"excludes\"\n",
               "unknown constraint kind"});
  // Direction and options are left out as well; the message shows that the owner is checked before
  // them.
  c.push_back({"constraint_of_unknown_feature", head(3) + "[[constraint]]\nfeature = \"f\"\nkind = \"ordered_integer\"\n",
               "constraint references unknown feature"});
  // The option "mode" belongs to "g" and feature "f" has none, which lets the rows below tell the
  // two features apart.
  const std::string two_features = kFeature + "[[feature]]\nid = \"g\"\nname = \"G\"\n" + choice_option("g", "mode");
  const auto requires_entry = [](const std::string& rest) {
    return "[[constraint]]\nfeature = \"f\"\nkind = \"requires_feature\"\n" + rest;
  };
  c.push_back({"requires_unknown_feature", head(4) + two_features + requires_entry("requires_feature = \"h\"\n"),
               "requires_feature references unknown feature"});
  // An option without a value would be half a condition, so the two keys are accepted together or
  // not at all.
  c.push_back({"requires_option_without_value", head(4) + two_features + requires_entry("requires_feature = \"g\"\nrequires_option = \"mode\"\n"),
               "requires_feature option constraint requires both requires_option and requires_value"});
  // The option "own" exists, but in "f". Options named by requires_option are looked up in the
  // required feature, here "g".
  c.push_back({"requires_option_of_the_own_feature",
               head(4) + two_features + choice_option("f", "own") +
                   requires_entry("requires_feature = \"g\"\nrequires_option = \"own\"\nrequires_value = \"a\"\n"),
               "requires_feature references unknown option"});
  c.push_back({"requires_invalid_value",
               head(4) + two_features + requires_entry("requires_feature = \"g\"\nrequires_option = \"mode\"\nrequires_value = \"c\"\n"),
               "requires_feature references invalid option value"});

  // ---- Patches: targets, placement and content forms. ----
  c.push_back({"disc_raw_patch_ending_at_the_sector_end", head(1) + raw_patch(2350, "00 11", "22 33"), "",
               [](const ModPackage& p) { EXPECT_EQ(p.patches.at(0).offset, 2350u); }});
  // A raw sector has 2352 bytes. Two bytes from 2350 end exactly at its end, as in the row before;
  // three bytes reach into the next sector.
  c.push_back({"disc_raw_patch_crossing_a_sector", head(1) + raw_patch(2350, "00 11 22", "22 33 44"),
               "disc patch may not cross a sector boundary"});
  // A user-data sector has 2048 bytes, so offset 4095 is the last byte of the second one and a
  // two-byte patch crosses over.
  c.push_back({"disc_user_patch_crossing_a_sector",
               head(1) + "[[patch]]\ntarget = \"disc_user\"\noffset = 4095\nexpected = \"0011\"\nreplace = \"2233\"\n",
               "disc patch may not cross a sector boundary"});
  // The offset is sector 4294967296 times 2352, so the sector number is the first one that does
  // not fit in 32 bits.
  c.push_back({"disc_patch_beyond_the_index_range", head(1) + raw_patch(2352LL * 4294967296LL, "00", "01"),
               "disc patch LBA exceeds runtime index range"});
  // Four bytes from 0xFFFFFFFC end exactly at 4 GiB, so the end may equal the limit; the fifth
  // byte in the next row goes past it.
  c.push_back({"main_exe_patch_ending_at_the_top_address", head(1) + exe_patch(4294967292LL, "00 11 22 33", "replace = \"01020304\"\n"),
               "", [](const ModPackage& p) { EXPECT_EQ(p.patches.at(0).target, ModPatchTarget::main_exe); }});
  c.push_back({"main_exe_patch_past_the_top_address", head(1) + exe_patch(4294967292LL, "00 11 22 33 44", "replace = \"0102030405\"\n"),
               "main_exe patch exceeds 32-bit guest address space"});
  // Here the start address itself is out of range, so a one-byte patch is refused too.
  c.push_back({"main_exe_address_at_four_gib", head(1) + exe_patch(4294967296LL, "00", "replace = \"01\"\n"),
               "main_exe patch exceeds 32-bit guest address space"});
  // For patches "disc" is another name for disc_raw; an overlay refuses the same word further
  // down.
  c.push_back({"disc_target_reads_as_disc_raw",
               head(1) + "[[patch]]\ntarget = \"disc\"\noffset = 0\nexpected = \"00\"\nreplace = \"01\"\n", "",
               [](const ModPackage& p) { EXPECT_EQ(p.patches.at(0).target, ModPatchTarget::disc_raw); }});
  // Offset and expected bytes are absent, so the target must be checked before they are read.
  c.push_back({"patch_target_unknown", head(1) + "[[patch]]\ntarget = \"ram\"\n",
               "patch target must be main_exe, disc_raw, or disc_user"});
  c.push_back({"patch_address_negative", head(1) + exe_patch(-4, "00", "replace = \"01\"\n"), "patch address is negative"});
  c.push_back({"patch_offset_negative", head(1) + raw_patch(-1, "00", "01"), "patch offset is negative"});
  // The hex text takes digits with optional spaces and no 0x prefix.
  c.push_back({"patch_expected_with_0x", head(1) + raw_patch(0, "0x12", "0011"), "patch expected must be non-empty hex"});
  // Spaces are skipped, so a single one leaves no bytes, and a guard without bytes is refused.
  c.push_back({"patch_expected_empty", head(1) + raw_patch(0, " ", "00"), "patch expected must be non-empty hex"});
  c.push_back({"patch_without_content", head(1) + exe_patch(0, "00", ""),
               "patch requires exactly one of replace, replace_from, or fields"});
  // An empty replace_from table still counts as present: the forms are counted by their keys
  // before their contents are looked at.
  c.push_back({"patch_with_two_contents", head(2) + exe_patch(0, "00", "replace = \"01\"\nreplace_from = {}\n"),
               "patch requires exactly one of replace, replace_from, or fields"});
  // Replacement and guard must cover the same bytes; here two bytes are expected and one is given.
  c.push_back({"patch_replace_length_differs", head(1) + raw_patch(0, "00 11", "22"),
               "patch expected/replace must be equal-length non-empty hex"});
  // The patch has no other key, so its owner is checked before its target.
  c.push_back({"patch_of_unknown_feature", head(1) + kFeature + "[[patch]]\nfeature = \"g\"\n",
               "patch references unknown feature"});
  // The default order is the position in the manifest, so the third patch gets 2 although the
  // second one set its own order. An explicit order may be negative.
  c.push_back({"patch_order_defaults_to_its_index",
               head(1) + raw_patch(0, "00", "01") + raw_patch(1, "00", "01") + "order = -7\n" + raw_patch(2, "00", "01"), "",
               [](const ModPackage& p) {
                 ASSERT_EQ(p.patches.size(), 3u);
                 EXPECT_EQ(p.patches[0].order, 0);
                 EXPECT_EQ(p.patches[1].order, -7);
                 EXPECT_EQ(p.patches[2].order, 2);
               }});

  // Option form.
  const std::string n255 = integer_option("", "n", 0, 255, 0);
  // The defaults give a guard of four zero bytes at an aligned address, so a row has to state only
  // what it wants to break.
  const auto from = [](const std::string& table, const std::string& expected = "00 00 00 00", long long address = 0x80010000) {
    return exe_patch(address, expected, "replace_from = {" + table + "}\n");
  };
  // Of the two unknown keys the message names "bogus" and not "zz".
  c.push_back({"replace_from_unknown_key", head(3) + n255 + from("option = \"n\", encoding = \"u8\", bogus = 1, zz = 2"),
               "replace_from has unknown field: bogus"});
  c.push_back({"replace_from_negative_offset", head(3) + n255 + from("option = \"n\", encoding = \"u8\", offset = -1"),
               "replace_from offset must not be negative"});
  c.push_back({"replace_from_unknown_encoding", head(3) + n255 + from("option = \"n\", encoding = \"u24le\""),
               "replace_from encoding is unsupported"});
  c.push_back({"replace_from_boolean_option",
               head(3) + "[[option]]\nid = \"n\"\nlabel = \"N\"\ntype = \"boolean\"\n" + from("option = \"n\", encoding = \"u8\""),
               "replace_from must reference a same-feature integer option"});
  // Four bytes from offset 1 need guard bytes 1 to 4, and the guard ends at byte 3.
  c.push_back({"replace_from_past_the_guard", head(3) + n255 + from("option = \"n\", encoding = \"u32le\", offset = 1"),
               "replace_from value exceeds expected byte range"});
  // The whole range of the option must fit and not just its default: 255 + 1 = 256 is too large
  // for a u8.
  c.push_back({"replace_from_range_does_not_fit", head(3) + n255 + from("option = \"n\", encoding = \"u8\", addend = 1"),
               "replace_from option range/addend does not fit encoding"});
  // The guard bytes are a proper pair, but 0x80010002 is not divisible by four, so they cannot be
  // two whole instructions.
  c.push_back({"replace_from_mips_on_an_unaligned_address",
               head(3) + n255 + from("option = \"n\", encoding = \"mips_lui_ori_u32\"", kLuiOri, 0x80010002),
               "typed MIPS LUI/ORI encoding requires one aligned complete main_exe instruction pair at offset zero "
               "without an addend"});
  // The pair form demands a guard of exactly eight bytes, and a ninth one is enough to refuse it.
  c.push_back({"replace_from_mips_with_a_longer_guard",
               head(3) + n255 + from("option = \"n\", encoding = \"mips_lui_ori_u32\"", kLuiOri + " 00"),
               "typed MIPS LUI/ORI encoding requires one aligned complete main_exe instruction pair at offset zero "
               "without an addend"});
  // The second instruction becomes ori a1, a0, 0x1234. It no longer writes the register that lui
  // loads, so the two immediates do not form one value in one register.
  c.push_back({"replace_from_mips_on_unlinked_registers",
               head(3) + n255 + from("option = \"n\", encoding = \"mips_lui_ori_u32\"", "01 80 04 3C 34 12 85 34"),
               "typed MIPS encoding guard is not a linked LUI/ORI register pair"});

  // Sparse form.
  const auto fields = [](const std::string& list, const std::string& expected = "00 00 00 00 00 00 00 00") {
    // The default guard has eight zero bytes, offsets 0 to 7. Rows with the MIPS encoding pass
    // kLuiOri, because that form inspects the guard's instructions.
    return exe_patch(0x80010000, expected, "fields = [" + list + "]\n");
  };
  c.push_back({"sparse_fields_empty", head(4) + fields(""), "sparse patch fields must not be empty"});
  c.push_back({"sparse_field_not_a_table", head(4) + fields("1"), kTomlError});
  c.push_back({"sparse_field_unknown_key", head(4) + fields("{replace = \"01\", width = 1}"),
               "sparse patch field has unknown field: width"});
  c.push_back({"sparse_field_negative_offset", head(4) + fields("{replace = \"01\", offset = -2}"),
               "sparse patch field offset must not be negative"});
  // The field offers a literal and an option at once, and nothing would say which one decides the
  // bytes.
  c.push_back({"sparse_field_both_forms", head(4) + n255 + fields("{replace = \"01\", option = \"n\"}"),
               "sparse patch field requires exactly one of literal replace or option encoding"});
  c.push_back({"sparse_field_neither_form", head(4) + fields("{offset = 1}"),
               "sparse patch field requires exactly one of literal replace or option encoding"});
  // The key is present, so the field counts as a literal one and then fails because it has no
  // bytes.
  c.push_back({"sparse_literal_empty", head(4) + fields("{replace = \"\"}"), "sparse patch literal field must be non-empty hex"});
  // An option without an encoding does not say how many bytes to write, so there is no default for
  // it.
  c.push_back({"sparse_dynamic_without_encoding", head(4) + n255 + fields("{option = \"n\", addend = 1}"),
               "sparse dynamic field requires option and encoding"});
  c.push_back({"sparse_dynamic_unknown_encoding", head(4) + n255 + fields("{option = \"n\", encoding = \"u64le\"}"),
               "sparse dynamic field encoding is unsupported"});
  c.push_back({"sparse_dynamic_unknown_option", head(4) + n255 + fields("{option = \"m\", encoding = \"u8\"}"),
               "sparse dynamic field must reference a same-feature integer option"});
  // The option reaches 256, one more than a u8 can hold.
  c.push_back({"sparse_dynamic_range_does_not_fit", head(4) + integer_option("", "n", 0, 256, 0) +
                   fields("{option = \"n\", encoding = \"u8\"}"),
               "sparse dynamic field option range/addend does not fit encoding"});
  c.push_back({"sparse_mips_field_with_an_addend", head(4) + n255 + fields("{option = \"n\", encoding = \"mips_lui_ori_u32\", addend = 1}", kLuiOri),
               "sparse typed MIPS field requires an aligned linked main_exe LUI/ORI guard without an addend"});
  // The pair does stand at offset 2 of the guard, but that puts it at 0x80010002, which is not
  // aligned. Alignment is judged by base address plus field offset.
  c.push_back({"sparse_mips_field_unaligned", head(4) + n255 + fields("{offset = 2, option = \"n\", encoding = \"mips_lui_ori_u32\"}",
                                                                       "00 00 " + kLuiOri),
               "sparse typed MIPS field requires an aligned linked main_exe LUI/ORI guard without an addend"});
  // Eight bytes from offset 4 would end at 12, and the guard ends at 8.
  c.push_back({"sparse_mips_field_past_the_guard", head(4) + n255 + fields("{offset = 4, option = \"n\", encoding = \"mips_lui_ori_u32\"}"),
               "sparse typed MIPS field requires an aligned linked main_exe LUI/ORI guard without an addend"});
  // Two bytes from offset 7 end at 9, one past the eight bytes of the guard.
  c.push_back({"sparse_field_past_the_guard", head(4) + fields("{offset = 7, replace = \"01 02\"}"),
               "sparse patch field exceeds expected guard"});
  // The first field covers bytes 0 and 1, the second byte 1, so they would both write byte 1.
  c.push_back({"sparse_literal_fields_overlap", head(4) + fields("{offset = 0, replace = \"01 02\"}, {offset = 1, replace = \"03\"}"),
               "sparse patch fields overlap"});
  // The pair writes its immediates at bytes 0, 1, 4 and 5. The u32 field from offset 3 covers 3 to
  // 6 and so meets bytes 4 and 5.
  c.push_back({"sparse_u32_over_a_mips_immediate",
               head(4) + n255 + fields("{option = \"n\", encoding = \"mips_lui_ori_u32\"}, {offset = 3, option = \"n\", encoding = \"u32le\"}", kLuiOri),
               "sparse patch fields overlap"});
  // The literals cover bytes 2, 6 and 7, which the pair leaves alone. Overlap is therefore judged
  // by the bytes a field writes and not by the eight bytes the pair spans.
  c.push_back({"sparse_literal_between_mips_immediates",
               head(4) + n255 + fields("{option = \"n\", encoding = \"mips_lui_ori_u32\"}, {offset = 2, replace = \"3C\"},"
                                       " {offset = 6, replace = \"84 34\"}", kLuiOri),
               "", [](const ModPackage& p) { EXPECT_EQ(p.patches.at(0).fields.size(), 3u); }});

  // Conditions and integer predicates.
  const std::string mode = choice_option("", "mode");
  c.push_back({"condition_when_option_without_value", head(1) + mode + raw_patch(0, "00", "01") + "when_option = \"mode\"\n",
               "patch condition requires both when_option and when_value"});
  // The two ways to write a condition go into one sorted map, and naming "n" twice with the same
  // value is harmless. The single fields when_option and when_value repeat the first entry of the
  // map, "mode", although the manifest wrote "n" there.
  c.push_back({"condition_repeated_with_the_same_value",
               head(1) + mode + n255 + raw_patch(0, "00", "01") +
                   "when_option = \"n\"\nwhen_value = \"3\"\nwhen = {n = \"3\", mode = \"b\"}\n", "",
               [](const ModPackage& p) {
                 const ModPatch& patch = p.patches.at(0);
                 EXPECT_EQ(patch.conditions, (ModConditions{{"mode", "b"}, {"n", "3"}}));
                 EXPECT_EQ(patch.when_option, "mode") << "the smallest key";
                 EXPECT_EQ(patch.when_value, "b");
               }});
  // The same option would have to be "a" and "b" at once, so the patch could not apply under any
  // setting.
  c.push_back({"condition_repeated_with_another_value",
               head(1) + mode + raw_patch(0, "00", "01") + "when_option = \"mode\"\nwhen_value = \"a\"\nwhen = {mode = \"b\"}\n",
               "patch has conflicting conditions for mode"});
  c.push_back({"condition_on_an_unknown_option", head(1) + mode + raw_patch(0, "00", "01") + "when = {speed = \"1\"}\n",
               "patch references unknown option"});
  // Condition values are checked against the option's choices, and "c" is neither "a" nor "b".
  c.push_back({"condition_with_an_invalid_value", head(1) + mode + raw_patch(0, "00", "01") + "when = {mode = \"c\"}\n",
               "patch condition has invalid option value"});
  // Condition values are text, even for integer options, so a bare 1 is a type error.
  c.push_back({"condition_value_not_a_string", head(1) + mode + raw_patch(0, "00", "01") + "when = {mode = 1}\n", kTomlError});
  // The selectable values are 0, 10, 20 up to 100, which the grid rows below need.
  const std::string n_step = integer_option("", "n", 0, 100, 0, 10);
  // The tested table is added to a valid patch in format 4, the first version that knows
  // when_integer.
  const auto when_int = [&](const std::string& table) {
    return head(4) + n_step + raw_patch(0, "00", "01") + "when_integer = {" + table + "}\n";
  };
  c.push_back({"when_integer_unknown_key", when_int("option = \"n\", op = \"eq\", value = 0, strict = true"),
               "when_integer has unknown field: strict"});
  c.push_back({"when_integer_unknown_op", when_int("option = \"n\", op = \"==\", value = 0"),
               "when_integer op must be eq, ne, lt, le, gt, or ge"});
  c.push_back({"when_integer_on_a_choice", head(4) + mode + raw_patch(0, "00", "01") +
                   "when_integer = {option = \"mode\", op = \"eq\", value = 0}\n",
               "when_integer must reference a same-feature integer option"});
  // The maximum is 100, and 101 is refused even for an ordering comparison, which would hold for
  // each selectable value.
  c.push_back({"when_integer_outside_bounds", when_int("option = \"n\", op = \"lt\", value = 101"),
               "when_integer value is outside option bounds"});
  // The option moves in steps of 10 and can never be 15, so "ne" would always hold and "eq" never.
  // Such a comparison is refused.
  c.push_back({"when_integer_equality_off_the_grid", when_int("option = \"n\", op = \"ne\", value = 15"),
               "when_integer equality value is not selectable"});
  // An ordering comparison needs no selectable value: below 15 means 0 or 10, which is a useful
  // condition.
  c.push_back({"when_integer_ordering_off_the_grid", when_int("option = \"n\", op = \"lt\", value = 15"), "",
               [](const ModPackage& p) {
                 EXPECT_EQ(p.patches.at(0).when_integer_op, ModIntegerPredicateOp::lt);
                 EXPECT_EQ(p.patches.at(0).when_integer_option, "n");
               }});

  // ---- Overlays. ----
  const std::string fs_head = head(4) + kDiscTarget + kFeature;
  // The array is empty, yet the key alone is enough for the refusal. The next two rows show the
  // same for plugin and derived_disc.
  c.push_back({"overlay_in_a_legacy_package", head(1, "overlay = []\n"), "disc overlays require explicit [[feature]] ownership"});
  c.push_back({"plugin_in_a_legacy_package", head(5, "plugin = []\n"), "plugins require explicit [[feature]] ownership"});
  c.push_back({"derived_disc_in_a_feature_style_package", head(1, "derived_disc = []\n") + kFeature,
               "derived_disc is a legacy conversion artifact and may not be used by feature-style packages"});
  // Unlike a patch, an overlay has to say which sector form it means; the word "disc" is not
  // accepted for it.
  c.push_back({"overlay_target_disc_is_refused",
               fs_head + "[[overlay]]\nfeature = \"f\"\ntarget = \"disc\"\n", "overlay target must be disc_raw or disc_user"});
  c.push_back({"overlay_of_unknown_feature", fs_head + "[[overlay]]\nfeature = \"g\"\n", "overlay references unknown feature"});
  c.push_back({"overlay_offset_negative", fs_head + "[[overlay]]\nfeature = \"f\"\ntarget = \"disc_raw\"\noffset = -1\n",
               "overlay offset is negative"});
  // The row fails on the path text: "../x.bin" leaves the package folder.
  c.push_back({"overlay_file_outside_the_package", fs_head + overlay("", "../x.bin"), "overlay file path is unsafe", nullptr, payload});
  // The path is folded before it is judged, so "a/../x.bin" stays inside the package even though
  // no folder "a" exists, and the record keeps the folded form.
  c.push_back({"overlay_file_folded_back_inside", fs_head + overlay("expected_sha256 = \"" + std::string(64, 'e') + "\"\n", "a/../x.bin"),
               "", [](const ModPackage& p) {
                 EXPECT_EQ(p.overlays.at(0).expected_sha256, std::string(64, 'e'));
                 EXPECT_EQ(p.overlays.at(0).order, 0);
                 EXPECT_EQ(p.overlays.at(0).file, p.root / "x.bin");
               },
               payload});
  // The length is right and only the case is wrong. The form is checked before the payload, which
  // would not match this hash either.
  c.push_back({"overlay_hash_upper_case",
               fs_head + "[[overlay]]\nfeature = \"f\"\ntarget = \"disc_raw\"\noffset = 0\nfile = \"x.bin\"\nsha256 = \"" +
                   std::string(64, 'A') + "\"\n",
               "overlay hashes must be lowercase SHA-256", nullptr, payload});
  c.push_back({"overlay_expected_hash_short", fs_head + overlay("expected_sha256 = \"abc\"\n"),
               "overlay hashes must be lowercase SHA-256", nullptr, payload});
  // No file is written for this row, and the message carries the full path of the payload, hence
  // the "{root}" mark.
  c.push_back({"overlay_payload_missing", fs_head + overlay(""), "cannot open {root}/x.bin"});
  c.push_back({"overlay_payload_empty", fs_head + overlay(""), "overlay payload is empty", nullptr, {{"x.bin", ""}}});
  // The file holds other bytes than kPayload, from which the hash in the manifest was made.
  c.push_back({"overlay_payload_checksum", fs_head + overlay(""), "overlay payload checksum failed", nullptr, {{"x.bin", "other"}}});
  c.push_back({"overlay_condition_on_an_unknown_option", fs_head + overlay("when_option = \"m\"\nwhen_value = \"1\"\n"),
               "overlay references unknown option", nullptr, payload});
  c.push_back({"overlay_when_feature_unknown_key",
               fs_head + overlay("when_feature = {package = \"a\", feature = \"b\", enabled = true, version = \"1\"}\n"),
               "overlay when_feature has unknown field: version", nullptr, payload});
  // The reader cannot know whether another package exists, but it does check the form of the id,
  // and a capital letter is not allowed.
  c.push_back({"overlay_when_feature_invalid_id",
               fs_head + overlay("when_feature = {package = \"A\", feature = \"b\", enabled = true}\n"),
               "overlay when_feature references an invalid id", nullptr, payload});
  // The payload is fine and the first target has a hash; the second target without one is enough
  // to refuse the overlays.
  c.push_back({"overlays_need_every_target_disc_hash",
               head(4) + kDiscTarget + "[[target]]\ngame_id = \"SLUS-00002\"\n" + kFeature + overlay("") + overlay(""),
               "feature disc overlays require an exact disc_sha256 on every [[target]]", nullptr, payload});
  // Both rules are broken here, the checksum and the target hash. The checksum is reported, so the
  // overlays are read in full before the targets are looked at.
  c.push_back({"overlay_checked_before_the_target_disc_hash",
               head(4) + "[[target]]\ngame_id = \"SLUS-00002\"\n" + kFeature + overlay(""),
               "overlay payload checksum failed", nullptr, {{"x.bin", "other"}}});

  // ---- Plugins and derived discs. ----
  c.push_back({"plugin_id_invalid", head(5) + kFeature + "[[plugin]]\nfeature = \"f\"\nid = \"Wide\"\n", "invalid plugin id"});
  c.push_back({"plugin_of_unknown_feature", head(5) + kFeature + "[[plugin]]\nfeature = \"g\"\nid = \"p\"\n",
               "plugin references unknown feature"});
  // Plugin conditions use the same form as patch conditions but have a message of their own.
  c.push_back({"plugin_condition_with_an_invalid_value",
               head(5) + kFeature + choice_option("f", "mode") + "[[plugin]]\nfeature = \"f\"\nid = \"p\"\nwhen = {mode = \"x\"}\n",
               "plugin condition has invalid option value"});
  // The hashes stand for no real data. The condition comes from a when table and still fills
  // when_option and when_value.
  c.push_back({"derived_disc_accepted", head(1) + mode + derived_disc("when = {mode = \"b\"}\n"), "",
               [](const ModPackage& p) {
                 const ModDerivedDisc& d = p.derived_discs.at(0);
                 EXPECT_EQ(d.kind, "vcdiff");
                 EXPECT_EQ(d.patch, p.root / "delta.vcdiff");
                 EXPECT_EQ(d.output_size, 1000);
                 EXPECT_EQ(d.when_option, "mode");
                 EXPECT_EQ(d.when_value, "b");
               },
               delta});
  c.push_back({"derived_disc_kind_unknown", head(1) + derived_disc("kind = \"bsdiff\"\n"), "derived_disc kind must be vcdiff", nullptr, delta});
  // An absolute path is refused as unsafe. The empty hashes show that the path is checked before
  // them.
  c.push_back({"derived_disc_patch_unsafe", head(1) + "[[derived_disc]]\npatch = \"/etc/x\"\npatch_sha256 = \"\"\n"
                   "output_size = 1\noutput_sha256 = \"\"\n",
               "derived_disc patch path is unsafe"});
  // The file "d" does not exist either, so the form of the hashes is checked before the file is
  // looked for.
  c.push_back({"derived_disc_hash_invalid", head(1) + "[[derived_disc]]\npatch = \"d\"\npatch_sha256 = \"\"\n"
                   "output_size = 1\noutput_sha256 = \"\"\n",
               "derived_disc hashes must be lowercase SHA-256"});
  // The size must be at least 1; both hashes are well formed and the patch file is there, so
  // nothing else can fail.
  c.push_back({"derived_disc_output_size_zero", head(1) + "[[derived_disc]]\npatch = \"delta.vcdiff\"\npatch_sha256 = \"" +
                   std::string(64, 'a') + "\"\noutput_size = 0\noutput_sha256 = \"" + std::string(64, 'b') + "\"\n",
               "derived_disc output_size must be positive", nullptr, delta});
  c.push_back({"derived_disc_condition_on_an_unknown_option", head(1) + derived_disc("when_option = \"m\"\nwhen_value = \"1\"\n"),
               "derived_disc references unknown option", nullptr, delta});
  // This message names the patch as the manifest wrote it, unlike the overlay message, which gives
  // the full path.
  c.push_back({"derived_disc_asset_missing", head(1) + derived_disc(""), "derived_disc patch asset is missing: delta.vcdiff"});
  return c;
}

// GoogleTest finds this by argument lookup, so it has to stay in the namespace of ManifestCase. It
// makes a failing row show its name instead of a dump of the struct.
void PrintTo(const ManifestCase& row, std::ostream* os) { *os << row.name; }

// Each row gets a folder of its own with a random number in its name, so rows cannot see each
// other's payloads and test processes running side by side do not meet.
class ManifestTable : public ::testing::TestWithParam<ManifestCase> {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("mod_manifest_test_" + std::to_string(std::random_device{}()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_P(ManifestTable, GivesItsFieldsOrItsExactMessage) {
  const ManifestCase& row = GetParam();
  // Payloads are written before the manifest is read, because the reader opens and hashes them
  // while reading. The stream is a temporary, so it is closed and its data written out at the end
  // of the statement.
  for (const auto& [name, bytes] : row.files) {
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
  }
  const fs::path path = dir_ / "manifest.toml";
  std::ofstream(path, std::ios::binary) << row.text;

  ModPackage package;
  // The marker shows that an accepted manifest leaves the caller's error text alone; an empty
  // string could not tell that from a cleared one.
  std::string error = "untouched";
  const bool ok = ModPackageManager::read_manifest(path, package, &error);
  if (row.message.empty()) {
    ASSERT_TRUE(ok) << error;
    EXPECT_EQ(error, "untouched");
    // The reader takes the folder of the manifest as the package root, and file paths in the
    // records are built on it.
    EXPECT_EQ(package.root, dir_);
    // These checks hold for each accepted row: head() fixes the id, and a package has at least one
    // target and one feature, the latter made by the reader if need be.
    EXPECT_EQ(package.id, "pkg");
    EXPECT_FALSE(package.targets.empty());
    EXPECT_FALSE(package.features.empty());
    if (row.check) row.check(package);
    return;
  }
  ASSERT_FALSE(ok);
  // A refusal carries the path of the manifest, a colon and a space before its message.
  const std::string prefix = path.string() + ": ";
  if (row.message == kTomlError) {
    // A search that may start only at position 0 is a test for the prefix. The rest of the text
    // must not be empty, but its wording is left to the library.
    EXPECT_EQ(error.rfind(prefix, 0), 0u) << error;
    EXPECT_GT(error.size(), prefix.size());
    return;
  }
  std::string message = row.message;
  // The folder name is known only at run time, so the mark, six characters long, is replaced here.
  // It is replaced once, which is enough for a single path in a message.
  const std::size_t root = message.find("{root}");
  if (root != std::string::npos) message.replace(root, 6, dir_.string());
  // The whole text is compared, so a changed word in a reader message has to be changed in its row
  // as well.
  EXPECT_EQ(error, prefix + message);
}

// cases() runs when the tests are registered, and its rows are copied. The row name becomes part
// of the test name, so it must be unique and may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Rows, ManifestTable, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<ManifestCase>& info) { return info.param.name; });

TEST(ManifestReader, MissingFileFailsWithThePathAndWithoutAnErrorPointer) {
  // This folder is not created, so opening the manifest is what fails.
  const fs::path path = fs::temp_directory_path() / "mod_manifest_test_missing" / "manifest.toml";
  ModPackage package;
  package.id = "stale";
  std::string error;
  EXPECT_FALSE(ModPackageManager::read_manifest(path, package, &error));
  // Only the prefix is compared, as the rest of the wording is not what this test is about.
  EXPECT_EQ(error.rfind(path.string() + ": ", 0), 0u) << error;
  EXPECT_EQ(package.id, "") << "the record is reset first";
  // The error pointer is optional: without one the call still reports the failure by its result.
  EXPECT_FALSE(ModPackageManager::read_manifest(path, package, nullptr));
}

// A named pipe opened for reading waits for a writer that never comes; the
// reader refuses it (and anything else that is not a regular file) unopened.
TEST(ManifestReader, FifoAsManifestOrOverlayPayloadFailsWithoutBlocking) {
  const fs::path dir = fs::temp_directory_path() / ("mod_manifest_fifo_" + std::to_string(std::random_device{}()));
  // Two manifests are needed: one that is itself a pipe, in a folder of its own, and a regular one
  // that names a pipe as its payload.
  fs::create_directories(dir / "pipe");
  const fs::path pipe_manifest = dir / "pipe" / "manifest.toml";
  const fs::path manifest = dir / "manifest.toml";
  // Nothing ever opens these pipes for writing, so a reader that opened one in blocking mode would
  // hang the test here instead of failing it.
  ASSERT_EQ(::mkfifo(pipe_manifest.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dir / "x.bin").c_str(), 0600), 0);
  // The manifest is valid up to the payload, with a feature and a disc hash, so the reader does
  // get as far as "x.bin".
  std::ofstream(manifest, std::ios::binary)
      << head(4) + kDiscTarget + kFeature + overlay("");

  ModPackage package;
  std::string error;
  EXPECT_FALSE(ModPackageManager::read_manifest(pipe_manifest, package, &error));
  // The path appears twice: once as the usual prefix and once in the message about the file that
  // could not be opened, which here is the manifest itself.
  EXPECT_EQ(error, pipe_manifest.string() + ": cannot open " + pipe_manifest.string());
  EXPECT_FALSE(ModPackageManager::read_manifest(manifest, package, &error));
  // The prefix names the manifest being read and the message the payload, so the user can tell
  // which of the two files is at fault.
  EXPECT_EQ(error, manifest.string() + ": cannot open " + (dir / "x.bin").string());
  std::vector<std::uint8_t> bytes;
  // Called directly, read_file gives the bare message; the prefix seen above is added by the
  // manifest reader.
  EXPECT_FALSE(read_file(dir / "x.bin", bytes, &error));
  EXPECT_EQ(error, "cannot open " + (dir / "x.bin").string());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace TarvelV4
