#include "crypto/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/digest.h"

namespace kelvane::crypto {
namespace {

TEST(CryptoBase64, EncodesWithPadding) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  std::string everyByte;
  for (int b = 0; b < 256; ++b) everyByte.push_back(static_cast<char>(b));
  const std::vector<Case> cases = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      // High bytes must not sign-extend into the neighbouring sextets.
      {"\xff", "/w=="},
      {"\xff\xfe", "//4="},
      {"\xfb\xff\xbf", "+/+/"},
      {std::string_view("\0\0", 2), "AAA="},
      {everyByte,
       "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+"
       "P0BBQkNERUZHSElKS0xNTk9QUVJTVFVWV1hZWltcXV5fYGFiY2RlZmdoaWprbG1ub3BxcnN0dXZ3eHl6e3x9fn+"
       "AgYKDhIWGh4iJiouMjY6PkJGSk5SVlpeYmZqbnJ2en6ChoqOkpaanqKmqq6ytrq+wsbKztLW2t7i5uru8vb6/"
       "wMHCw8TFxsfIycrLzM3Oz9DR0tPU1dbX2Nna29zd3t/g4eLj5OXm5+jp6uvs7e7v8PHy8/T19vf4+fr7/P3+/"
       "w=="},
  };
  for (const auto& c : cases) EXPECT_EQ(base64(c.in), c.out) << ::testing::PrintToString(c.in);
}

// The WebSocket accept value of RFC 6455's example handshake: SHA-1 and
// Base64 together.
TEST(CryptoBase64, WebSocketAcceptOfTheRfcExample) {
  const auto digest =
      platform::sha1("dGhlIHNhbXBsZSBub25jZQ==258EAFA5-E914-47DA-95CA-C5AB0DC85B11");
  EXPECT_EQ(base64(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size())),
            "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

}  // namespace
}  // namespace kelvane::crypto
