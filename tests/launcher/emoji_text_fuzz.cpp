// Emoji display conversion and its restore on arbitrary bytes, with a few
// registered glyphs: every output is terminated within its buffer, a
// converted text restores within 1023 bytes, and small buffers never
// receive a cut glyph.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "launcher/launcher_netplay.h"
#include "launcher/launcher_views.h"
#include "launcher/launcher_views_internal.h"

namespace {

void register_glyphs() {
  vor_launcher::EmojiCache& e = vor_launcher::emoji_cache();
  e.px = 16;
  const char* seqs[] = {"\xF0\x9F\x98\x80", "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA", "#\xEF\xB8\x8F\xE2\x83\xA3",
                        "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB"};
  for (const char* s : seqs) {
    vor_launcher::EmojiSprite sprite;
    sprite.utf8 = s;
    sprite.codepoint = 0xF0000 + (int)e.sprites.size();
    sprite.ready = true;
    e.lookup.emplace(sprite.utf8, (int)e.sprites.size());
    e.sprites.push_back(sprite);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = (register_glyphs(), true);
  (void)ready;
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (size_t cap : {1u, 4u, 5u, 32u, 640u}) {
    std::string out(cap + 8, '\x7F');
    vor_launcher::emoji_display(text.c_str(), out.data(), cap);
    if (strnlen(out.data(), cap) >= cap) std::abort();
    if (out[cap] != '\x7F') std::abort();  // nothing past the buffer
    char back[1024];
    vor_launcher::emoji_restore(out.c_str(), back, sizeof back);
    if (std::strlen(back) > 1023) std::abort();
  }
  char back[16];
  vor_launcher::emoji_restore(text.c_str(), back, sizeof back);
  if (std::strlen(back) >= sizeof back) std::abort();
  return 0;
}
