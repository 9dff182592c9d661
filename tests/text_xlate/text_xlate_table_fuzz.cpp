// Fuzzes the table loader: any bytes as the one table file of the
// translations folder, loaded for a language that applies every array. The
// load must return or raise toml11's type error (an element that is no
// table), never crash; a raised load leaves translation off.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <toml.hpp>

#include "psx-runtime/text_xlate/text_xlate.h"
#include "psx-runtime/text_xlate/text_xlate_internal.h"
#include "tests/support/fuzz_work_dir.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::filesystem::path root = vor_fuzz::work_dir("text_xlate_table_fuzz");
  std::filesystem::create_directories(root / "translations");
  {
    std::ofstream out(root / "translations" / "t.toml", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  text_xlate_reset();
  try {
    text_xlate_init(root.c_str(), "en");
  } catch (const toml::type_error&) {
    if (text_xlate::state().apply_armed.load()) std::abort();
  }
  text_xlate_set_language("fr");  // never raises
  char json[4096];
  text_xlate_debug_json("stats", json, sizeof json);
  text_xlate_debug_json("glyph", json, sizeof json);
  text_xlate_debug_json("vpatch", json, sizeof json);
  return 0;
}
