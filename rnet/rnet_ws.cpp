// WebSocket text frames (RFC 6455) as the online lobby client speaks them,
// with the upgrade's key and accept values and the SHA-1 they rest on. The
// client owns its socket and event loop; these are the byte-level pieces.
//
// [SECTION] SHA-1
// [SECTION] Base64 and the upgrade values
// [SECTION] Frames
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"
#include "platform/socket.h"
#include "rnet/rnet.h"

// ---- [SECTION] SHA-1 ------------------------------------------------------------

namespace {

struct Sha1 {
  uint32_t h[5];
  uint64_t length;  // bytes taken so far
  uint8_t block[64];
  size_t used;
};

uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// One 64-byte block into the state (FIPS 180-4, 6.1.2).
void sha1_process(uint32_t h[5], const uint8_t* block) {
  uint32_t w[80];
  for (int t = 0; t < 16; t++)
    w[t] = ((uint32_t)block[4 * t] << 24) | ((uint32_t)block[4 * t + 1] << 16) |
           ((uint32_t)block[4 * t + 2] << 8) | block[4 * t + 3];
  for (int t = 16; t < 80; t++) w[t] = rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
  for (int t = 0; t < 80; t++) {
    uint32_t f, k;
    if (t < 20) {
      f = (b & c) | (~b & d);
      k = 0x5A827999u;
    } else if (t < 40) {
      f = b ^ c ^ d;
      k = 0x6ED9EBA1u;
    } else if (t < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8F1BBCDCu;
    } else {
      f = b ^ c ^ d;
      k = 0xCA62C1D6u;
    }
    const uint32_t temp = rotl(a, 5) + f + e + k + w[t];
    e = d;
    d = c;
    c = rotl(b, 30);
    b = a;
    a = temp;
  }
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
  h[4] += e;
}

void sha1_update(Sha1* s, const uint8_t* data, size_t length) {
  s->length += length;
  while (length > 0) {
    const size_t take = length < 64 - s->used ? length : 64 - s->used;
    std::memcpy(s->block + s->used, data, take);
    s->used += take;
    data += take;
    length -= take;
    if (s->used == 64) {
      sha1_process(s->h, s->block);
      s->used = 0;
    }
  }
}

}  // namespace

extern "C" void rnet_sha1(const void* data, size_t length, uint8_t out[20]) {
  Sha1 s{{0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u}, 0, {}, 0};
  if (data && length) sha1_update(&s, static_cast<const uint8_t*>(data), length);
  // Padding: 0x80, zeros up to 56 bytes of the last block, the bit length.
  const uint64_t bits = s.length * 8;
  const uint8_t one = 0x80, zero = 0;
  sha1_update(&s, &one, 1);
  while (s.used != 56) sha1_update(&s, &zero, 1);
  uint8_t len_be[8];
  for (int i = 0; i < 8; i++) len_be[i] = (uint8_t)(bits >> (56 - 8 * i));
  sha1_update(&s, len_be, 8);
  for (int i = 0; i < 5; i++) {
    out[4 * i] = (uint8_t)(s.h[i] >> 24);
    out[4 * i + 1] = (uint8_t)(s.h[i] >> 16);
    out[4 * i + 2] = (uint8_t)(s.h[i] >> 8);
    out[4 * i + 3] = (uint8_t)s.h[i];
  }
}

// ---- [SECTION] Base64 and the upgrade values --------------------------------------

namespace {

const char kWsGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Standard base64 with padding; out holds 4 * ceil(n / 3) + 1 bytes.
void base64(const uint8_t* data, size_t n, char* out) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  size_t o = 0;
  for (size_t i = 0; i < n; i += 3) {
    const uint32_t v = ((uint32_t)data[i] << 16) | (i + 1 < n ? (uint32_t)data[i + 1] << 8 : 0) |
                       (i + 2 < n ? data[i + 2] : 0);
    out[o++] = kAlphabet[(v >> 18) & 63];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=';
    out[o++] = i + 2 < n ? kAlphabet[v & 63] : '=';
  }
  out[o] = '\0';
}

}  // namespace

extern "C" int rnet_ws_accept_key(const char* key, char out[RNET_WS_ACCEPT_SIZE]) {
  if (!key || !out) return -1;
  const size_t key_len = std::strlen(key);
  const size_t guid_len = sizeof kWsGuid - 1;
  if (key_len + guid_len > 127) return -1;
  char joined[128];
  std::memcpy(joined, key, key_len);
  std::memcpy(joined + key_len, kWsGuid, guid_len);
  uint8_t digest[20];
  rnet_sha1(joined, key_len + guid_len, digest);
  base64(digest, sizeof digest, out);
  return 0;
}

extern "C" int rnet_ws_make_key(char out[RNET_WS_KEY_SIZE]) {
  if (!out) return -1;
  uint8_t nonce[16];
  if (plat_random_bytes(nonce, sizeof nonce) != 0) return -1;
  base64(nonce, sizeof nonce, out);
  return 0;
}

// ---- [SECTION] Frames -------------------------------------------------------------

namespace {

// Sends all of data: the bytes sent before a failure (== n on success).
size_t send_all(RNetSocket sock, const uint8_t* data, size_t n) {
  size_t sent = 0;
  while (sent < n) {
    const int r = plat_sock_send(sock, data + sent, n - sent);
    if (r <= 0) break;
    sent += (size_t)r;
  }
  return sent;
}

// Receives exactly n bytes from a blocking socket: n, 0 at end of stream,
// -1 on an error. *would_block is set when nothing at all had arrived.
int recv_exact(RNetSocket sock, uint8_t* buf, size_t n, int* would_block) {
  size_t got = 0;
  if (would_block) *would_block = 0;
  while (got < n) {
    int wb = 0;
    const int r = plat_sock_recv(sock, buf + got, n - got, &wb);
    if (r == 0) return 0;
    if (r < 0) {
      if (wb && got == 0 && would_block) *would_block = 1;
      return -1;
    }
    got += (size_t)r;
  }
  return (int)n;
}

}  // namespace

extern "C" int rnet_ws_write_text(RNetSocket sock, const char* text, int mask) {
  if (!text) return -1;
  const size_t n = std::strlen(text);
  if (n > RNET_WS_TEXT_MAX) return -1;
  // Header (at most 2 + 2 + 4 bytes) and payload go out as one buffer.
  uint8_t* frame = static_cast<uint8_t*>(std::malloc(n + 8));
  if (!frame) return -1;
  size_t h = 0;
  const uint8_t mask_bit = mask ? 0x80 : 0x00;
  frame[h++] = 0x81;  // final text frame
  if (n <= 125) {
    frame[h++] = (uint8_t)(mask_bit | n);
  } else {
    frame[h++] = (uint8_t)(mask_bit | 126);
    frame[h++] = (uint8_t)(n >> 8);
    frame[h++] = (uint8_t)n;
  }
  if (mask) {
    uint8_t key[4];
    if (plat_random_bytes(key, sizeof key) != 0) {
      std::free(frame);
      return -1;
    }
    std::memcpy(frame + h, key, 4);
    h += 4;
    for (size_t i = 0; i < n; i++) frame[h + i] = (uint8_t)text[i] ^ key[i & 3];
  } else {
    std::memcpy(frame + h, text, n);
  }
  const size_t sent = send_all(sock, frame, h + n);
  std::free(frame);
  if (sent == h + n) return 0;
  return sent == 0 ? -1 : -2;
}

extern "C" int rnet_ws_read_text(RNetSocket sock, char* buf, size_t cap, int* closed) {
  if (!buf || cap == 0) return -1;
  uint8_t head[2];
  int would_block = 0;
  const int r = recv_exact(sock, head, 2, &would_block);
  if (r == 0) {
    if (closed) *closed = 1;
    return -1;
  }
  if (r < 0) return would_block ? 0 : -1;
  const int opcode = head[0] & 0x0F;
  const bool masked = (head[1] & 0x80) != 0;
  uint64_t length = head[1] & 0x7F;
  if (opcode == 8) {
    if (closed) *closed = 1;
    return -1;
  }
  if (opcode != 1 && opcode != 9) return -1;
  if (length == 127) return -1;
  if (length == 126) {
    uint8_t ext[2];
    if (recv_exact(sock, ext, 2, nullptr) != 2) return -1;
    length = ((uint64_t)ext[0] << 8) | ext[1];
  }
  uint8_t key[4] = {0, 0, 0, 0};
  if (masked && recv_exact(sock, key, 4, nullptr) != 4) return -1;
  if (opcode == 9) {
    // A ping is dropped whole (no pong), so the next read starts at a frame.
    uint8_t skip[125];
    if (length > sizeof skip) return -1;
    if (length && recv_exact(sock, skip, (size_t)length, nullptr) != (int)length) return -1;
    return 0;
  }
  if (length >= cap) return -1;
  if (length && recv_exact(sock, reinterpret_cast<uint8_t*>(buf), (size_t)length, nullptr) != (int)length)
    return -1;
  if (masked)
    for (uint64_t i = 0; i < length; i++) buf[i] = (char)((uint8_t)buf[i] ^ key[i & 3]);
  buf[length] = '\0';
  return (int)length;
}
