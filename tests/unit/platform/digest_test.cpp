#include "platform/digest.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::platform {
namespace {

std::string hex(std::span<const std::uint8_t> digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const std::uint8_t b : digest) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xf]);
  }
  return out;
}

struct Vector {
  std::string_view name;
  std::string_view input;
  std::string_view sha1;
  std::string_view sha256;
};

void expectDigests(const Vector& v) {
  EXPECT_EQ(hex(sha1(v.input)), v.sha1) << v.name << " (" << v.input.size() << " bytes)";
  EXPECT_EQ(hex(sha256(v.input)), v.sha256) << v.name << " (" << v.input.size() << " bytes)";
}

TEST(Digest, KnownAnswers) {
  const std::string mebibytePlusOne((std::size_t{1} << 20) + 1, 'a');
  const std::vector<Vector> vectors = {
      {"empty", "", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"1 MiB + 1 of a", mebibytePlusOne, "7620f339d6b8cd5fa1bc597f291bf713579b9672",
       "4a3f0c0c213adea174f9a3d4c13177315b588bdb2e9c1012d3d0bf0453ca0f6a"},
      {"embedded NUL and high bytes", std::string_view("\0\xff\x80", 3),
       "e4bc8a01806054986edd720593bc12f760eca5b9",
       "f742b965f156c10374bc23aea96e3a8aff8facd6fc079defeaa30219ad86f211"},
  };
  for (const auto& v : vectors) expectDigests(v);
}

// Inputs as large as a profile file may be (48 MiB) and beyond the 64 MiB
// message limit, in a pattern that differs from one piece of the input to
// the next: a backend that hashes large inputs piecewise must neither lose,
// repeat nor reorder a piece.
TEST(Digest, LargeInputsHashWhole) {
  std::string data((std::size_t{64} << 20) + 3, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 251);
  const std::string_view all(data);
  const std::vector<Vector> vectors = {
      {"48 MiB", all.substr(0, std::size_t{48} << 20), "bfe310453e4e825612312496323b02eba787e7f5",
       "0599acb8c554ef2f4de7566088e9bce07951d592f3e6e0ccea55aa2e2a25b291"},
      {"64 MiB + 3", all, "c093c4e6ebbd2dbcd7486dda67814971f1bbda49",
       "b12d853308a261a638b1bcd09dd912fcf952ec2836e93ad91ff2ceb4e4239bcc"},
  };
  for (const auto& v : vectors) expectDigests(v);
}

}  // namespace
}  // namespace kelvane::platform
