// Install checks for the libraries and outside tools the program needs: one
// strong assertion each, proving the bootstrap left them usable the way the
// program uses them.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <libchdr/chd.h>
#include <nice/agent.h>
#include <zlib.h>

#include <cstring>
#include <sstream>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <toml.hpp>
#include <vector>

#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image.h>
#include <stb_image_write.h>

#include "platform/platform.h"

namespace fs = std::filesystem;

namespace {

// A fresh folder under the system temp folder, removed afterwards.
class TempDir {
 public:
  // mkdtemp fills in the six X's in place, so the template has to be a writable array; path_
  // copies the finished name before that array goes out of scope.
  TempDir() {
    char tmpl[] = "/tmp/vor-deps-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() {
    // The error_code overload reports a failed removal through ec and does not throw, which
    // matters in a destructor, where an escaping exception would end the whole test run.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Runs args[0] with cwd as its working folder and returns what it printed. The checks are EXPECTs,
// so after a failed tool the caller carries on and its own assertions fail too; the tool's output
// is in the message.
std::string run_ok(std::vector<std::string> args, const fs::path& cwd) {
  std::vector<const char*> argv;
  // The pointers borrow from args, which is taken by value and so outlives the call below.
  for (auto& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  char out[8192];
  // Starting at -1 makes the zero check fail as well when no exit code was ever stored.
  int code = -1;
  int r = plat_run_capture(argv.data(), cwd.c_str(), 60000, &code, out, sizeof out);
  EXPECT_EQ(r, 1) << args[0] << ": " << out;
  EXPECT_EQ(code, 0) << args[0] << ": " << out;
  return out;
}

// Binary mode keeps the bytes exact, and the stream is flushed and closed on return, so a tool
// started next sees the complete file.
void write_file(const fs::path& p, const void* data, size_t size) {
  std::ofstream f(p, std::ios::binary);
  f.write(static_cast<const char*>(data), (std::streamsize)size);
}

// A file that cannot be opened gives an empty vector, not an error, so callers check the size
// before they index into it.
std::vector<uint8_t> read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

TEST(Deps, TomlFmtAndJsonParseAndFormat) {
  std::istringstream in("[video]\nscale = 3\nname = \"crt\"\n");
  // The second argument only names the source in parse errors; no settings.toml is opened.
  const auto data = toml::parse(in, "settings.toml");
  EXPECT_EQ(toml::find<int>(data, "video", "scale"), 3);
  EXPECT_EQ(fmt::format("{} x{:02d}", toml::find<std::string>(data, "video", "name"), 3), "crt x03");
  auto j = nlohmann::json::parse(R"({"op":"list","rooms":[1,2]})");
  EXPECT_EQ(j["rooms"].size(), 2u);
  // The text comes back identical because the default JSON object sorts its keys, \"op\" before
  // \"rooms\", and dump() without an indent adds no spaces.
  EXPECT_EQ(j.dump(), R"({"op":"list","rooms":[1,2]})");
}

TEST(Deps, ZlibRoundTripAndRawDeflate) {
  std::string text(4096, 'x');
  // Changing every seventh character breaks up the single long run: index 0 becomes 'a', 7 becomes
  // 'h' and 28 becomes 'c'.
  for (size_t i = 0; i < text.size(); i += 7) text[i] = (char)('a' + i % 26);
  // packed_size goes in as the buffer's capacity and comes out of compress2 as the real compressed
  // length, which is the length uncompress must be given.
  uLongf packed_size = compressBound(text.size());
  std::vector<Bytef> packed(packed_size);
  ASSERT_EQ(compress2(packed.data(), &packed_size, (const Bytef*)text.data(), text.size(), 1), Z_OK);
  std::vector<Bytef> back(text.size());
  uLongf back_size = back.size();
  ASSERT_EQ(uncompress(back.data(), &back_size, packed.data(), packed_size), Z_OK);
  EXPECT_EQ(std::string((char*)back.data(), back_size), text);
  // Raw deflate (window bits -15), as ZIP entries store it.
  z_stream zs{};
  // The zeroed stream selects zlib's default allocators. Only the set-up of raw mode is checked
  // here; no data is inflated.
  ASSERT_EQ(inflateInit2(&zs, -15), Z_OK);
  inflateEnd(&zs);
}

TEST(Deps, StbPngRoundTrip) {
  TempDir dir;
  const int w = 5, h = 3;
  uint8_t rgba[w * h * 4];
  // The values wrap at 256, so byte 20 is 260 - 256 = 4. Alpha varies as well, which shows that
  // the fourth channel survives the trip.
  for (int i = 0; i < w * h * 4; i++) rgba[i] = (uint8_t)(i * 13);
  fs::path png = dir.path() / "shot.png";
  ASSERT_NE(stbi_write_png(png.c_str(), w, h, 4, rgba, w * 4), 0);
  int rw = 0, rh = 0, comp = 0;
  // The last argument forces four channels whatever the file holds, so the result has the same
  // 60-byte layout as rgba.
  uint8_t* back = stbi_load(png.c_str(), &rw, &rh, &comp, 4);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(rw, w);
  EXPECT_EQ(rh, h);
  EXPECT_EQ(std::memcmp(back, rgba, sizeof rgba), 0);
  stbi_image_free(back);
}

TEST(Deps, LibchdrReadsASectorOfAChdmanImage) {
  TempDir dir;
  // 16 raw 2,352-byte sectors, each filled with its own index pattern.
  std::vector<uint8_t> bin(16 * 2352);
  // The pattern wraps at 256 and differs between sectors: sector 3 starts at i = 7056, giving 3 *
  // 16 + 28 = 76.
  for (size_t i = 0; i < bin.size(); i++) bin[i] = (uint8_t)((i / 2352) * 16 + i % 251);
  write_file(dir.path() / "disc.bin", bin.data(), bin.size());
  // The cue sheet names the image without a folder, so chdman is run inside the temp folder.
  const char* cue = "FILE \"disc.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n";
  write_file(dir.path() / "disc.cue", cue, std::strlen(cue));
  run_ok({"chdman", "createcd", "-i", "disc.cue", "-o", "disc.chd"}, dir.path());

  chd_file* chd = nullptr;
  ASSERT_EQ(chd_open((dir.path() / "disc.chd").c_str(), CHD_OPEN_READ, nullptr, &chd), CHDERR_NONE);
  const chd_header* hdr = chd_get_header(chd);
  ASSERT_EQ(hdr->unitbytes, 2448u);  // 2,352 data bytes and 96 subcode bytes per frame
  // chd_read fills a whole hunk, so the buffer takes its size from the header.
  std::vector<uint8_t> hunk(hdr->hunkbytes);
  ASSERT_EQ(chd_read(chd, 0, hunk.data()), CHDERR_NONE);
  // Frame 3 of hunk 0 holds sector 3.
  EXPECT_EQ(std::memcmp(hunk.data() + 3 * 2448, bin.data() + 3 * 2352, 2352), 0);
  chd_close(chd);
}

TEST(Deps, LibniceGathersAHostCandidateOnLoopback) {
  // A private context means that no other loop runs the agent's sources; the wait below has to
  // iterate this same context or the signal never arrives.
  GMainContext* ctx = g_main_context_new();
  NiceAgent* agent = nice_agent_new(ctx, NICE_COMPATIBILITY_RFC5245);
  ASSERT_NE(agent, nullptr);
  g_object_set(agent, "upnp", FALSE, nullptr);
  NiceAddress loopback;
  ASSERT_TRUE(nice_address_set_from_string(&loopback, "127.0.0.1"));
  // Giving the agent an explicit address keeps it from gathering on the machine's other
  // interfaces.
  ASSERT_TRUE(nice_agent_add_local_address(agent, &loopback));
  bool done = false;
  // Connected before gathering starts, so the signal cannot be missed. The unary plus turns the
  // captureless lambda into a plain function pointer, and the flag travels as user data.
  g_signal_connect(agent, "candidate-gathering-done",
                   G_CALLBACK(+[](NiceAgent*, guint, gpointer flag) { *(bool*)flag = true; }), &done);
  guint stream = nice_agent_add_stream(agent, 1);
  ASSERT_GT(stream, 0u);
  nice_agent_attach_recv(agent, stream, 1, ctx,
                         +[](NiceAgent*, guint, guint, guint, gchar*, gpointer) {}, nullptr);
  ASSERT_TRUE(nice_agent_gather_candidates(agent, stream));
  // The loop iterates without blocking, so this five-second limit is checked on every turn even if
  // no event comes.
  uint64_t deadline = plat_mono_ms() + 5000;
  while (!done && plat_mono_ms() < deadline) g_main_context_iteration(ctx, FALSE), plat_sleep_ms(1);
  ASSERT_TRUE(done);
  GSList* cands = nice_agent_get_local_candidates(agent, stream, 1);
  bool host_on_loopback = false;
  for (GSList* i = cands; i; i = i->next) {
    auto* c = static_cast<NiceCandidate*>(i->data);
    char addr[NICE_ADDRESS_STRING_LEN];
    nice_address_to_string(&c->addr, addr);
    if (c->type == NICE_CANDIDATE_TYPE_HOST && std::strcmp(addr, "127.0.0.1") == 0) host_on_loopback = true;
  }
  // The caller owns both the list and its candidates, so both are freed.
  g_slist_free_full(cands, (GDestroyNotify)nice_candidate_free);
  EXPECT_TRUE(host_on_loopback);
  g_object_unref(agent);
  g_main_context_unref(ctx);
}

TEST(Deps, TccBuildsASharedObjectThePlatformLoads) {
  TempDir dir;
  const char* src = "int overlay_abi(void) { return 22; }\n";
  write_file(dir.path() / "shard.c", src, std::strlen(src));
  run_ok({"tcc", "-shared", "-o", "shard.so", "shard.c"}, dir.path());
  char err[512] = "";
  PlatLibrary* lib = plat_library_open((dir.path() / "shard.so").c_str(), err, sizeof err);
  ASSERT_NE(lib, nullptr) << err;
  // The function's code lives in the loaded library, so the call has to come before
  // plat_library_close.
  auto fn = reinterpret_cast<int (*)(void)>(plat_library_symbol(lib, "overlay_abi"));
  ASSERT_NE(fn, nullptr);
  EXPECT_EQ(fn(), 22);
  plat_library_close(lib);
}

// The top byte is widened to unsigned before its shift, because a value of 0x80 or more shifted as
// int would reach the sign bit. The caller must make sure that off + 3 is inside the data.
uint32_t le32(const std::vector<uint8_t>& d, size_t off) {
  return d[off] | d[off + 1] << 8 | d[off + 2] << 16 | (uint32_t)d[off + 3] << 24;
}

TEST(Deps, MipsCrossCompilerBuildsAPsxExe) {
  TempDir dir;
  const char* src =
      "void _start(void) {\n"
      "  volatile unsigned *mailbox = (volatile unsigned *)0x80001000;\n"
      "  *mailbox = 0x600DF00D;\n"
      "  ((void (*)(void))0)();\n"
      "}\n";
  write_file(dir.path() / "tiny.c", src, std::strlen(src));
  // The link address has to match the text address and initial PC put in the header below. -G0
  // avoids GP-relative small data, so the program needs no GP set up.
  run_ok({"mips-linux-gnu-gcc", "-march=r3000", "-mabi=32", "-EL", "-msoft-float", "-mno-abicalls",
          "-fno-pic", "-G0", "-nostdlib", "-ffreestanding", "-O2", "-Wl,-Ttext=0x80010000",
          "-Wl,-e,_start", "-o", "tiny.elf", "tiny.c"},
         dir.path());
  run_ok({"mips-linux-gnu-objcopy", "-O", "binary", "-j", ".text", "tiny.elf", "tiny.text"}, dir.path());
  std::vector<uint8_t> text = read_file(dir.path() / "tiny.text");
  ASSERT_FALSE(text.empty());
  // Rounds up to whole 2,048-byte sectors with zero padding: 40 bytes become 2,048, and 2,048 stay
  // as they are.
  text.resize((text.size() + 2047) / 2048 * 2048);

  // The 2,048-byte PS-X EXE header: magic, initial PC and GP, text address
  // and size, initial stack, region marker.
  std::vector<uint8_t> exe(2048, 0);
  // Writes the low byte first on any host: 0x80010000 is stored as 00 00 01 80.
  auto put32 = [&](size_t off, uint32_t v) {
    for (int i = 0; i < 4; i++) exe[off + i] = (uint8_t)(v >> (8 * i));
  };
  std::memcpy(exe.data(), "PS-X EXE", 8);
  // The entry point can equal the load address because _start is the sole function in tiny.c.
  put32(0x10, 0x80010000);
  put32(0x18, 0x80010000);
  put32(0x1C, (uint32_t)text.size());
  put32(0x30, 0x801FFFF0);
  const char* marker = "Sony Computer Entertainment Inc. for North America area";
  std::memcpy(exe.data() + 0x4C, marker, std::strlen(marker));
  exe.insert(exe.end(), text.begin(), text.end());
  write_file(dir.path() / "tiny.exe", exe.data(), exe.size());

  std::vector<uint8_t> back = read_file(dir.path() / "tiny.exe");
  // This size check also guards the le32 reads below, the last of which starts right after the
  // header.
  ASSERT_EQ(back.size(), 2048 + text.size());
  EXPECT_EQ(std::memcmp(back.data(), "PS-X EXE", 8), 0);
  EXPECT_EQ(le32(back, 0x10), 0x80010000u);
  EXPECT_EQ(le32(back, 0x1C) % 2048, 0u);
  // Little-endian MIPS: the first word is a LUI (opcode 0x0F) building the
  // mailbox address.
  EXPECT_EQ(le32(back, 2048) >> 26, 0x0Fu);
}

}  // namespace
