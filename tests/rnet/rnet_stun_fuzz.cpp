// libFuzzer target for the STUN Binding response parser. Each input is parsed
// with a fixed transaction id and once more with the id it carries, so the
// attribute walk behind the transaction check gets explored. An accepted
// response must yield a usable unicast address and port, and the two entry
// points must agree.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "rnet/rnet.h"

namespace {

void check(const uint8_t* data, size_t size, const uint8_t* tx) {
  uint32_t addr = 0;
  uint16_t port = 0;
  const int rc = rnet_stun_parse_binding_response_ex(data, size, tx, &addr, &port);
  if (rc != -1 && rc != 0 && rc != 1) abort();
  uint32_t only = 0;
  if (rnet_stun_parse_binding_response(data, size, tx, &only) != rc) abort();
  if (rc != 0) return;
  if (only != addr || port == 0 || (addr >> 24) == 0 || (addr >> 24) >= 224) abort();
  if (size < 24 || (size - 20) % 4 != 0 || std::memcmp(data + 8, tx, 12) != 0) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const uint8_t fixed[12] = {0};
  check(data, size, fixed);
  if (size >= 20) {
    uint8_t tx[12];
    std::memcpy(tx, data + 8, 12);
    check(data, size, tx);
    // The same bytes with a consistent header, so attribute walks are reached.
    uint8_t* copy = static_cast<uint8_t*>(std::malloc(size));
    if (!copy) return 0;
    std::memcpy(copy, data, size);
    const size_t body = (size - 20) & ~(size_t)3;
    copy[0] = 0x01; copy[1] = 0x01;
    copy[2] = (uint8_t)(body >> 8); copy[3] = (uint8_t)body;
    copy[4] = 0x21; copy[5] = 0x12; copy[6] = 0xA4; copy[7] = 0x42;
    check(copy, 20 + body, tx);
    std::free(copy);
  }
  return 0;
}
