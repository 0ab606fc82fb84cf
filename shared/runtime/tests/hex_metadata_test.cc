#include <gtest/gtest.h>

#include "shared/runtime/hex.h"
#include "shared/runtime/metadata.h"

namespace vantrel_runtime {
namespace {

TEST(Hex, RoundTripAndErrors) {
  const std::string bytes("\x00\x7f\xff\x10", 4);
  EXPECT_EQ(hex_encode(bytes), "007fff10");
  auto back = hex_decode("007FfF10").value();
  EXPECT_EQ(std::string(back.begin(), back.end()), bytes);
  EXPECT_EQ(hex_decode("abc").error().message, "odd number of digits");
  EXPECT_EQ(hex_decode("0g").error().message, "invalid character 'g' at position 1");
}

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Metadata, KeepsValuesToPrintableAscii) {
  EXPECT_TRUE(metadata_value_is_legal("00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01"));
  EXPECT_TRUE(metadata_value_is_legal(""));
  EXPECT_FALSE(metadata_value_is_legal("a\tb"));
  EXPECT_FALSE(metadata_value_is_legal("caf\xC3\xA9"));
  EXPECT_FALSE(metadata_value_is_legal("x\x7F"));
  EXPECT_EQ(sanitize_metadata_value("caf\xC3\xA9 \xF0\x9F\x98\x80\n\xFF!"), "caf? ?\?\?!");
  EXPECT_EQ(sanitize_metadata_value("~ok~"), "~ok~");
  EXPECT_TRUE(metadata_value_is_legal(sanitize_metadata_value(std::string("\x00\x01\x80", 3))));

  EXPECT_TRUE(metadata_key_is_legal("traceparent"));
  EXPECT_TRUE(metadata_key_is_legal("vantrel-diagnostics-key"));
  EXPECT_TRUE(metadata_key_is_legal("a_b.c-9"));
  EXPECT_FALSE(metadata_key_is_legal(""));
  EXPECT_FALSE(metadata_key_is_legal("Trace"));
  EXPECT_FALSE(metadata_key_is_legal("a b"));
  EXPECT_TRUE(metadata_entry_is_legal("x-bin", "\xFF\x00"));
  EXPECT_FALSE(metadata_entry_is_legal("x", "\xFF"));
}

}  // namespace
}  // namespace vantrel_runtime
