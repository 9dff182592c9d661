// libFuzzer target for rnet_proto_decode. Each input is decoded as it is and
// once more with magic and trailer repaired, so the length rules behind the
// checksum get explored. A datagram that decodes must re-encode to bytes
// that decode to the same record and that agree with the input on every
// byte the decoder reads.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "rnet/rnet.h"
#include "rnet_reencode.h"

namespace {

constexpr uint32_t kMagic = 0x524E4554u;

bool has_inner_nul(const RNetMessage& m) {
  if (m.type == RNET_MSG_MODSET) return std::strlen(m.modset_text) != m.text_length;
  if (m.type == RNET_MSG_MODSET_ACK) return std::strlen(m.modset_ack_text) != m.text_length;
  return false;
}

void check(const uint8_t* data, size_t size) {
  static RNetMessage first, second, normalised;
  if (rnet_proto_decode(data, size, kMagic, &first) != 0) return;
  uint8_t again[RNET_DATAGRAM_MAX + 64];
  int n = rnet_test_reencode(first, kMagic, again, sizeof again);
  if (n < 0) abort();  // a valid record must always encode
  if (has_inner_nul(first)) return;  // a text is a C string: it ends at its first zero
  if ((size_t)n > size) abort();     // never longer than what was read
  if (rnet_proto_decode(again, (size_t)n, kMagic, &second) != 0) abort();
  // The encoders send the two flags as 0 or 1; the decoder copies the byte.
  normalised = first;
  normalised.have = first.have ? 1 : 0;
  normalised.match = first.match ? 1 : 0;
  if (std::memcmp(&normalised, &second, sizeof first) != 0) abort();
  // Byte for byte, except where the encoder writes zero (bytes the decoder
  // skips) or normalises a flag to 1.
  for (int i = 0; i < n - RNET_TRAILER_SIZE; i++) {
    if (again[i] == data[i] || again[i] == 0) continue;
    if (again[i] == 1 && ((first.type == RNET_MSG_STATE_PROBE_REPLY && i == 13) ||
                          (first.type == RNET_MSG_RB_POST && i == 11)))
      continue;
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  check(data, size);
  if (size >= 18 && size <= 4096) {
    std::vector<uint8_t> fixed(data, data + size);
    for (int i = 0; i < 4; i++) fixed[(size_t)i] = (uint8_t)(kMagic >> (8 * i));
    uint32_t h = rnet_checksum(fixed.data(), size - 4);
    for (int i = 0; i < 4; i++) fixed[size - 4 + (size_t)i] = (uint8_t)(h >> (8 * i));
    check(fixed.data(), size);
  }
  return 0;
}
