// Emoji text of the launcher: emoji sequences in names and chat become one
// private-use character each (U+F0000 + the sprite's index), drawn by the
// colour glyph the font atlas bakes for it, and turn back into their UTF-8
// bytes before text leaves the launcher. Also the chat panel the server
// chat and the lobby chat share.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "imgui.h"
#include "launcher/launcher_netplay.h"
#include "launcher/launcher_view_helpers.h"
#include "launcher/launcher_views.h"
#include "launcher/launcher_views_internal.h"
#include "launcher/recomp_emoji.h"

namespace vor_launcher {

namespace {

// A sprite's position in the table is its character's offset from here, so sprites may only be
// appended; removing or moving one would change the meaning of text already converted.
constexpr int kEmojiFirst = 0xF0000;
constexpr int kMaxSprites = 1024;
// Tested before a new sprite is rendered, so the sprite that crosses the limit is still kept and
// only later ones are refused.
constexpr int kEmojiBudget = 8 * 1024 * 1024 - 1;  // pixel bytes of all sprites

// The code point of a sequence, registering and rendering an unknown one;
// 0 when it has no glyph (yet).
int sequence_codepoint(const char* seq, size_t length) {
  EmojiCache& e = emoji_cache();
  if (e.px < 1) return 0;
  const std::string key(seq, length);
  auto it = e.lookup.find(key);
  if (it != e.lookup.end()) {
    const EmojiSprite& s = e.sprites[(size_t)it->second];
    // A sequence that could not be rendered stays in the table and yields 0 from then on, without
    // another attempt here.
    return s.ready ? s.codepoint : 0;
  }
  // Both limits stop new sequences only; those already registered were answered above.
  if ((int)e.sprites.size() >= kMaxSprites || e.sprite_bytes > kEmojiBudget) return 0;
  EmojiSprite sprite;
  sprite.utf8 = key;
  sprite.codepoint = kEmojiFirst + (int)e.sprites.size();
  emoji_render_sprite(sprite, e.px, e.sprite_bytes);
  // The new glyph is not in the font atlas yet, so the atlas has to be baked again before the
  // character can be drawn.
  if (sprite.ready) views().emoji_atlas_dirty = true;
  const int index = (int)e.sprites.size();
  e.lookup.max_load_factor(1.0f);
  e.lookup.emplace(key, index);
  // Stored even when rendering failed, so that the lookup finds it next time. The index taken
  // above is right only because nothing is added in between.
  e.sprites.push_back(std::move(sprite));
  return e.sprites.back().ready ? e.sprites.back().codepoint : 0;
}

// Appends up to n bytes while a byte besides the terminator is free.
void append_cut(char* out, size_t cap, size_t& used, const char* src, size_t n) {
  while (n > 0 && used + 1 < cap) {
    out[used++] = *src++;
    n--;
  }
}

// The byte length a lead byte announces, given what is left.
size_t char_length(unsigned char lead, size_t left) {
  if (lead >= 0xC0 && lead <= 0xDF && left >= 2) return 2;
  if (lead >= 0xE0 && lead <= 0xEF && left >= 3) return 3;
  if (lead >= 0xF0 && lead <= 0xF7 && left >= 4) return 4;
  // ASCII, stray continuation bytes and sequences cut off by the end of the text count as one
  // byte, so a caller always advances and never steps over the terminator.
  return 1;
}

}  // namespace

void emoji_display(const char* text, char* out, size_t cap) {
  if (!out || cap == 0) return;
  size_t used = 0;
  // Written before text is read, so text and out must be different buffers.
  out[0] = '\0';
  if (!text) return;
  const size_t length = std::strlen(text);
  size_t at = 0;
  while (at < length && used + 1 < cap) {
    size_t pos = 0, seq_len = 0;
    // Each round copies the plain text up to the next sequence and then the sequence itself; when
    // none is left, the rest is copied in one go.
    if (!recomp_emoji_scan(text, length, at, &pos, &seq_len)) {
      append_cut(out, cap, used, text + at, length - at);
      break;
    }
    append_cut(out, cap, used, text + at, pos - at);
    if (used + 1 >= cap) break;
    const int cp = sequence_codepoint(text + pos, seq_len);
    if (cp) {
      if (used + 4 + 1 > cap) break;  // the glyph's four bytes do not fit: end before it
      // Encodes the code point as four UTF-8 bytes: 0xF0001, the second sprite, becomes F3 B0 80
      // 81.
      out[used++] = (char)(0xF0 | (cp >> 18));
      out[used++] = (char)(0x80 | ((cp >> 12) & 0x3F));
      out[used++] = (char)(0x80 | ((cp >> 6) & 0x3F));
      out[used++] = (char)(0x80 | (cp & 0x3F));
    } else {
      // Without a glyph the sequence keeps its own bytes, so nothing is lost and a later
      // conversion can try again.
      append_cut(out, cap, used, text + pos, seq_len);
    }
    at = pos + seq_len;
  }
  out[used] = '\0';
}

void emoji_restore(const char* text, char* out, size_t cap) {
  if (!out || cap == 0) return;
  out[0] = '\0';
  if (!text) return;
  const size_t limit = cap - 1 < kEmojiTextMax ? cap - 1 : kEmojiTextMax;
  const EmojiCache& e = emoji_cache();
  const size_t length = std::strlen(text);
  size_t used = 0, at = 0;
  while (at < length) {
    const unsigned char* p = (const unsigned char*)text + at;
    const size_t n = char_length(p[0], length - at);
    const char* piece = text + at;
    size_t piece_len = n;
    if (n == 4) {
      const int cp = ((p[0] & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) | (p[3] & 0x3F);
      const int index = cp - kEmojiFirst;
      // Characters outside the range of registered sprites, ordinary four-byte ones included, are
      // copied unchanged.
      if (index >= 0 && index < (int)e.sprites.size()) {
        piece = e.sprites[(size_t)index].utf8.data();
        piece_len = e.sprites[(size_t)index].utf8.size();
      }
    }
    // Ends before a piece that does not fit, so a restored sequence is never cut in half.
    if (used + piece_len > limit) break;
    std::memcpy(out + used, piece, piece_len);
    used += piece_len;
    // Advances by the length read, not the length written: a four-byte glyph character may expand
    // to a longer sequence.
    at += n;
  }
  out[used] = '\0';
}

bool emoji_convert_edit(const char* buf, int cursor, char (&out)[1024], int* new_cursor) {
  char restored[1024];
  // Restoring first lets the scan see a sequence whole again when more of it was typed after its
  // beginning had already become a glyph.
  emoji_restore(buf, restored, sizeof restored);
  emoji_display(restored, out, sizeof out);
  const int buf_len = (int)std::strlen(buf);
  if (std::strcmp(out, buf) == 0) return false;
  cursor = std::clamp(cursor, 0, std::min(buf_len, 1023));
  char before[1024], before_restored[1024], before_converted[1024];
  std::memcpy(before, buf, (size_t)cursor);
  before[cursor] = '\0';
  // The text before the cursor is converted the same way and its length is the new cursor. With
  // "hi " and an 8-byte sequence before it, the cursor moves from 11 to 7 once the sequence has a
  // glyph.
  emoji_restore(before, before_restored, sizeof before_restored);
  emoji_display(before_restored, before_converted, sizeof before_converted);
  *new_cursor = std::min((int)std::strlen(before_converted), (int)std::strlen(out));
  return true;
}

int emoji_input_callback(ImGuiInputTextCallbackData* data) {
  if (!data || data->EventFlag != ImGuiInputTextFlags_CallbackEdit) return 0;
  char converted[1024];
  int cursor = 0;
  if (!emoji_convert_edit(data->Buf, data->CursorPos, converted, &cursor)) return 0;
  // A result that would not fit with its terminator leaves the field as typed.
  if ((int)std::strlen(converted) >= data->BufSize) return 0;
  // ImGui tracks length and changes through these two calls. They move the cursor as well, so it
  // is set afterwards, with the selection collapsed onto it.
  data->DeleteChars(0, data->BufTextLen);
  data->InsertChars(0, converted);
  data->CursorPos = data->SelectionStart = data->SelectionEnd = cursor;
  return 0;
}

// Returns 1 when sent, 0 when there was nothing to send and -1 on failure. After a failure the
// text stays in the field for another try and the status line shows failure_text.
int chat_send(LauncherModel* m, const ChatPanelIo& io, const char* failure_text, char* edit, size_t) {
  const char* start = edit;
  while (*start == ' ') start++;
  if (!*start) return 0;  // spaces only: nothing is sent and the field keeps them
  size_t end = std::strlen(edit);
  while (end > 0 && edit[end - 1] == ' ') edit[--end] = '\0';
  char restored[1024];
  // Glyph characters have a meaning only in this process's sprite table, so the receiver must get
  // the original bytes.
  emoji_restore(start, restored, sizeof restored);
  const int rc = io.send ? io.send(io.user, restored) : -1;
  if (rc == 0) {
    edit[0] = '\0';
    return 1;
  }
  std::snprintf(m->netplay_status, sizeof m->netplay_status, "%s", failure_text ? failure_text : "");
  return -1;
}

void draw_chat_panel(LauncherModel* m, const LauncherTheme* t, const ChatPanelIo& io, const char* id,
                     const char* title, const char* empty_text, const char* hint, const char* failure_text,
                     char* edit, size_t edit_size, uint32_t* last_seen, uint8_t* refocus) {
  ImGui::PushID(id);
  ImGui::TextColored(v4(t->link), "%s", title);
  ImGui::Spacing();
  // Leaves room for the input row below, but never less than 80: with 400 available and a frame
  // height of 24 the log gets 366.
  const float log_h = std::max(80.0f, ImGui::GetContentRegionAvail().y - (ImGui::GetFrameHeight() + 10.0f));
  ImGui::BeginChild("##chat_log", ImVec2(0, log_h), ImGuiChildFlags_Borders);
  ImGui::PushTextWrapPos(ImGui::GetContentRegionAvail().x);
  const int count = io.count ? io.count(io.user) : 0;
  uint32_t last_number = 0;
  if (count < 1) {
    ImGui::TextColored(v4(t->text_muted), "%s", empty_text);
  } else {
    for (int i = 0; i < count; i++) {
      RecompLauncherCNetplayChatMessage msg;
      std::memset(&msg, 0, sizeof msg);
      if (!io.get || !io.get(io.user, i, &msg)) continue;
      last_number = msg.number;
      // One byte more than the message field, so a field filled to its last byte still has room
      // for a terminator.
      char text_in[sizeof msg.text + 1], text[640];
      field_copy(text_in, msg.text);
      emoji_display(text_in, text, sizeof text);
      if (msg.system) {
        ImGui::TextColored(v4(t->text_muted), "%s", text);
        continue;
      }
      char author_in[sizeof msg.author + 1], author[128];
      field_copy(author_in, msg.author);
      emoji_display(author_in[0] ? author_in : "?", author, sizeof author);
      ImGui::TextColored(msg.is_self ? v4(t->success) : v4(t->accent), "%s", author);
      ImGui::SameLine(0.0f, 6.0f);
      ImGui::TextUnformatted(text);
    }
  }
  // Scrolls only when the newest number changes, so a reader who has scrolled up is not pulled
  // down every frame. It has to happen before EndChild, while the log is the current window and
  // its last line has just been drawn.
  if (last_number != *last_seen) {
    ImGui::SetScrollHereY(1.0f);
    *last_seen = last_number;
    netplay_view_stats().chat_scrolls++;
  }
  ImGui::PopTextWrapPos();
  ImGui::EndChild();

  // Enter takes the focus from the field, so the request is kept for the next frame and applied
  // just before the field is drawn, since it targets the next widget.
  if (*refocus) {
    ImGui::SetKeyboardFocusHere();
    *refocus = 0;
  }
  // The 80 are the gap of 8 and the button's width of 72.
  ImGui::SetNextItemWidth(ImGui::GetContentRegionAvail().x - 80.0f);
  const bool entered = ImGui::InputTextWithHint("##chat_edit", hint, edit, edit_size < 256 ? edit_size : 256,
                                                ImGuiInputTextFlags_EnterReturnsTrue | ImGuiInputTextFlags_CallbackEdit,
                                                emoji_input_callback);
  if (entered) *refocus = 1;
  ImGui::SameLine(0.0f, 8.0f);
  const bool send = ImGui::Button(T("Send"), ImVec2(72, 0));
  if (entered || send) chat_send(m, io, failure_text, edit, edit_size);
  ImGui::PopID();
}

}  // namespace vor_launcher
