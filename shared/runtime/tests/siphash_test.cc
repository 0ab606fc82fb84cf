#include "shared/runtime/siphash.h"

#include <gtest/gtest.h>

#include <string>

namespace vantrel_runtime {
namespace {

TEST(SipHash, PublishedVectorsAndPiecewiseWrites) {
  // Key 00..0f; messages 00, 01, ... of 0, 8 and 15 bytes (the reference implementation's table).
  const std::uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
  std::string msg;
  for (int i = 0; i < 15; ++i) msg.push_back(static_cast<char>(i));
  auto h24 = [&](std::size_t n) {
    SipHash24 h(k0, k1);
    h.write(msg.data(), n);
    return h.finish();
  };
  EXPECT_EQ(h24(0), 0x726fdb47dd0e0e31ULL);
  EXPECT_EQ(h24(8), 0x93f5f5799a932462ULL);
  EXPECT_EQ(h24(15), 0xa129ca6149be45e5ULL);

  // Pieces of any size give the hash of the whole; one word is the same as its 8 bytes.
  SipHash24 pieces(k0, k1);
  pieces.write(msg.data(), 3);
  pieces.write(msg.data() + 3, 9);
  pieces.write_u8(static_cast<std::uint8_t>(msg[12]));
  pieces.write(msg.data() + 13, 2);
  EXPECT_EQ(pieces.finish(), h24(15));
  SipHash13 bytes(k0, k1);
  bytes.write(msg.data(), 8);
  EXPECT_EQ(siphash13_u64(k0, k1, 0x0706050403020100ULL), bytes.finish());
}

}  // namespace
}  // namespace vantrel_runtime
