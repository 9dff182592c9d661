// WebSocket text frames (RFC 6455) as the online lobby client speaks them,
// with the upgrade's key and accept values (on rnet_sha1, rnet_sha1.cpp). The
// client owns its socket and event loop; these are the byte-level pieces.
//
// [SECTION] Base64 and the upgrade values
// [SECTION] Frames
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"
#include "platform/socket.h"
#include "rnet/rnet.h"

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
