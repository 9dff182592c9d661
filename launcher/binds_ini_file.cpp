// Plain INI files of the bindings: reading a bindings file whole and
// replacing it durably, the [KeyMap] section of config.ini as both the
// launcher's hotkey labels and the session's hotkeys read it, and the
// rewrite of one key of one section (launcher_ini_kv_write) that keeps
// every other line. Also the small text helpers of the bindings files.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "launcher/binds_files.h"
#include "platform/file.h"

namespace vor_binds {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view skip_blanks(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && is_blank(s[i])) i++;
  return s.substr(i);
}

// Also drops carriage returns, since split_lines removes just one from the end of a line.
std::string_view trim_blanks_right(std::string_view s) {
  while (!s.empty() && (is_blank(s.back()) || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Compares the start of s with word ignoring case.
bool starts_with_ignore_case(std::string_view s, std::string_view word) {
  return s.size() >= word.size() && iequals(s.substr(0, word.size()), word);
}

// s (after blanks) is key, optional blanks and "=".
bool assigns_key(std::string_view s, std::string_view key) {
  // An empty key is refused because it would match a line that starts with "=". The prefix alone
  // is not enough either: for key "Save", the line "SaveState = F5" leaves "State = F5", which
  // does not begin with "=".
  if (key.empty() || !starts_with_ignore_case(s, key)) return false;
  s = skip_blanks(s.substr(key.size()));
  return !s.empty() && s[0] == '=';
}

// The name of a header line ("[" after blanks) up to "]" or the end.
bool header(std::string_view line, std::string_view& name) {
  line = skip_blanks(line);
  if (line.empty() || line[0] != '[') return false;
  // The name is a view into the caller's line and is not trimmed, so "[ KeyMap ]" does not match
  // "KeyMap".
  name = line.substr(1);
  const size_t close = name.find(']');
  if (close != std::string_view::npos) name = name.substr(0, close);
  return true;
}

// A hotkey value without its comment: a "#" after the first character that
// does not follow "+" ("Shift+#" and "#" alone name the hash key).
std::string_view keymap_value(std::string_view value) {
  // In "Shift+# # note" the "#" at index 6 follows "+" and stays, while the one at index 8 cuts
  // the value to "Shift+# ". The blank left at the end is for the caller to trim.
  for (size_t i = 1; i < value.size(); i++)
    if (value[i] == '#' && value[i - 1] != '+') return value.substr(0, i);
  return value;
}

}  // namespace

std::string trim(std::string_view s) {
  // The kept text is the half-open range b to e. The b < e tests make an all-blank input end as an
  // empty string, and the unsigned char casts matter because isspace is undefined for negative
  // values.
  size_t b = 0, e = s.size();
  while (b < e && std::isspace((unsigned char)s[b])) b++;
  while (e > b && std::isspace((unsigned char)s[e - 1])) e--;
  return std::string(s.substr(b, e - b));
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = (char)std::tolower((unsigned char)c);
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (std::tolower((unsigned char)a[i]) != std::tolower((unsigned char)b[i])) return false;
  return true;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  // The views point into text, which must outlive them. "a\n" moves start to 2, the size, so the
  // loop ends without an extra line, while an empty line in the middle is kept.
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

int read_file(const char* path, std::string& text) {
  text.clear();
  if (!path || !path[0]) return PLAT_FILE_MISSING;
  return plat_file_read_string(path, kMaxFileBytes, text);
}

bool write_file(const char* path, const std::string& text, int read_status, std::string& err) {
  err.clear();
  // A missing file passes, so a first write can create it.
  if (read_status != PLAT_FILE_OK && read_status != PLAT_FILE_MISSING) {
    err = std::string("not replaced: the file there is ") + plat_file_status_text(read_status);
    return false;
  }
  return plat_file_write_string(path, text, &err);
}

std::vector<std::pair<std::string, std::string>> ini_section_entries(std::string_view text, std::string_view section) {
  std::vector<std::pair<std::string, std::string>> out;
  // Lines above the first header belong to no section. A section that appears twice contributes
  // both times, and repeated keys stay as separate entries.
  bool inside = false;
  for (std::string_view raw : split_lines(text)) {
    const std::string_view line = trim_blanks_right(skip_blanks(raw));
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    std::string_view name;
    if (header(line, name)) {
      inside = iequals(name, section);
      continue;
    }
    // Splits at the first "=", so the value may itself contain one.
    const size_t eq = line.find('=');
    if (!inside || eq == std::string_view::npos) continue;
    const std::string_view key = trim_blanks_right(line.substr(0, eq));
    const std::string_view value = skip_blanks(line.substr(eq + 1));
    out.emplace_back(std::string(key), std::string(value));
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> keymap_entries(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out = ini_section_entries(text, "KeyMap");
  // Cutting the comment from "F5 # save" leaves "F5 ", hence the second trim.
  for (auto& entry : out) entry.second = std::string(trim_blanks_right(keymap_value(entry.second)));
  return out;
}

// Works on copies of the lines and joins them again with "\n", so CRLF endings become LF and the
// result always ends with a newline.
std::string ini_kv_rewrite(std::string_view text, const char* section, const char* key, const char* value) {
  const std::string_view sec = section ? section : "";
  const std::string_view k = key ? key : "";
  std::vector<std::string> lines;
  for (std::string_view l : split_lines(text)) lines.emplace_back(l);

  char buf[768];
  // The line is cut to the 767 characters the buffer holds, and a null value writes an empty one.
  std::snprintf(buf, sizeof buf, "%s = %s", key ? key : "", value ? value : "");
  const std::string new_line = buf;

  // lines.size() stands for "section not found"; otherwise the first matching header is the one
  // edited.
  size_t head = lines.size();
  for (size_t i = 0; i < lines.size(); i++) {
    std::string_view name;
    if (header(lines[i], name) && iequals(name, sec)) {
      head = i;
      break;
    }
  }
  if (head == lines.size()) {
    // Separates the new section from the text above, but adds no blank line at the top of an empty
    // file.
    if (!lines.empty() && !lines.back().empty()) lines.emplace_back();
    std::snprintf(buf, sizeof buf, "[%.95s]", section ? section : "");
    lines.emplace_back(buf);
    lines.push_back(new_line);
  } else {
    size_t end = head + 1;
    std::string_view ignored;
    while (end < lines.size() && !header(lines[end], ignored)) end++;
    // target equal to end means no line was found yet, which also stops both loops at their first
    // match.
    size_t target = end;
    for (size_t i = head + 1; i < end && target == end; i++) {
      const std::string_view l = skip_blanks(lines[i]);
      if (!l.empty() && l[0] != '#' && l[0] != ';' && assigns_key(l, k)) target = i;
    }
    // Runs only when no active line sets the key, so an active line wins even below a commented
    // one. A line such as "# key = old" is then replaced in place; lines commented with ";" are
    // left alone.
    for (size_t i = head + 1; i < end && target == end; i++) {
      const std::string_view l = skip_blanks(lines[i]);
      if (!l.empty() && l[0] == '#' && assigns_key(skip_blanks(l.substr(1)), k)) target = i;
    }
    if (target != end) {
      lines[target] = new_line;
    } else {
      // Inserts after the section's last non-blank line, keeping the gap before the next header.
      // With "[A]", "x = 1", "", "[B]", after is 2 and the new line lands above the blank one.
      size_t after = head + 1;
      for (size_t i = head + 1; i < end; i++)
        if (!trim(lines[i]).empty()) after = i + 1;
      lines.insert(lines.begin() + (std::ptrdiff_t)after, new_line);
    }
  }
  std::string out;
  for (const std::string& l : lines) {
    out += l;
    out += '\n';
  }
  return out;
}

}  // namespace vor_binds

extern "C" char* read_whole(const char* path, size_t* out_length) {
  if (out_length) *out_length = 0;
  if (!path || !path[0]) return nullptr;
  void* data = nullptr;
  size_t size = 0;
  if (plat_file_read_all(path, vor_binds::kMaxFileBytes, &data, &size) != PLAT_FILE_OK) return nullptr;
  if (out_length) *out_length = size;
  return static_cast<char*>(data);
}

extern "C" int launcher_ini_kv_write(const char* path, const char* section, const char* key, const char* value) {
  if (!path || !path[0] || !section || !key) return 0;
  std::string text;
  // The read status must reach write_file, which uses it to refuse replacing a file whose contents
  // were not obtained.
  const int status = vor_binds::read_file(path, text);
  std::string err;
  if (!vor_binds::write_file(path, vor_binds::ini_kv_rewrite(text, section, key, value), status, err)) {
    std::fprintf(stderr, "launcher: cannot write %s: %s\n", path, err.c_str());
    return 0;
  }
  return 1;
}
