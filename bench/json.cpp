// JSON validation of three generated documents against simdjson's parse of
// the same bytes, and the version of a 48 MiB file against SHA-256 alone.
// Usage: bench_json [ROUNDS] [MIB]
#include <openssl/sha.h>
#include <simdjson.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_util.h"
#include "json/scanner.h"
#include "share/profiles.h"

namespace {

struct Rng {
  std::uint64_t s = 0x2545F4914F6CDD1Dull;
  std::uint32_t next() {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<std::uint32_t>(s >> 33);
  }
};

std::string numberDoc(std::size_t size) {
  Rng rng;
  std::string out = "[";
  char num[64];
  while (out.size() < size) {
    out += out.size() == 1 ? "[" : ",\n[";
    for (int i = 0; i < 16; ++i) {
      const std::uint32_t r = rng.next();
      switch (r % 4) {
        case 0:
          std::snprintf(num, sizeof num, "%u", r % 100000);
          break;
        case 1:
          std::snprintf(num, sizeof num, "-%u.%u", r % 1000, r % 97);
          break;
        case 2:
          std::snprintf(num, sizeof num, "%u.%06ue-%u", r % 10, r % 999999, r % 30);
          break;
        default:
          std::snprintf(num, sizeof num, "%.17g", static_cast<double>(r) / 3.0);
          break;
      }
      if (i > 0) out += ',';
      out += num;
    }
    out += ']';
  }
  out += "]";
  return out;
}

std::string stringDoc(std::size_t size) {
  Rng rng;
  static constexpr std::string_view kText =
      "The quick brown fox jumps over the lazy dog; caf\xc3\xa9 \xe2\x86\x92 stream overlay "
      "lower third \\\"live\\\" scene\\n Lorem ipsum dolor sit amet, consectetur adipiscing "
      "elit \\u00e9 sed do eiusmod tempor incididunt ut labore et dolore magna aliqua. ";
  std::string out = "[";
  while (out.size() < size) {
    out += out.size() == 1 ? "" : ",\n";
    out += R"({"title":")";
    out.append(kText.substr(0, 20 + rng.next() % 24));  // ASCII, no escape cut
    out += R"(","body":")";
    for (int i = 0; i < 8; ++i) out.append(kText);
    out += R"(","tag":"t)" + std::to_string(rng.next() % 1000) + "\"}";
  }
  out += "]";
  return out;
}

// Records nested 1,000 objects deep (simdjson's default limit is 1,024).
std::string nestedDoc(std::size_t size) {
  Rng rng;
  constexpr int kDepth = 1000;
  std::string out = "[";
  while (out.size() < size) {
    out += out.size() == 1 ? "" : ",";
    for (int d = 0; d < kDepth; ++d) {
      out += R"({"id":)" + std::to_string(rng.next() % 1000) + R"(,"on":true,"child":)";
    }
    out += "null";
    out.append(kDepth, '}');
  }
  out += "]";
  return out;
}

template <typename Fn>
double timeIt(Fn fn) {
  const double start = bench::threadCpuNow();
  fn();
  return bench::threadCpuNow() - start;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
  const std::size_t size = (argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 32) << 20;
  bench::resultText("json.simdjson_impl", simdjson::get_active_implementation()->name());

  const std::pair<const char*, std::string> docs[] = {
      {"numbers", numberDoc(size)}, {"strings", stringDoc(size)}, {"nested", nestedDoc(size)}};
  simdjson::dom::parser parser;
  for (const auto& [name, doc] : docs) {
    const std::string key = std::string("json.") + name;
    const simdjson::padded_string padded(doc);
    const auto bytes = static_cast<double>(doc.size());
    if (!kelvane::json::valid(doc)) bench::fail(key + " rejected");
    if (parser.parse(padded).error() != simdjson::SUCCESS)
      bench::fail(key + " rejected by simdjson");
    std::vector<double> ours, utf8, theirs;
    for (int r = 0; r < rounds; ++r) {
      bool ok = true;
      ours.push_back(bytes / timeIt([&] { ok = kelvane::json::valid(doc); }) / 1e9);
      utf8.push_back(bytes / timeIt([&] { ok = ok && kelvane::json::validUtf8(doc); }) / 1e9);
      simdjson::error_code err{};
      theirs.push_back(bytes / timeIt([&] { err = parser.parse(padded).error(); }) / 1e9);
      if (!ok || err != simdjson::SUCCESS) bench::fail(key + " changed its mind");
    }
    bench::result(key + ".mib", bytes / (1 << 20));
    bench::result(key + ".valid_gbps", bench::median(ours));
    bench::result(key + ".utf8_gbps", bench::median(utf8));
    bench::result(key + ".simdjson_gbps", bench::median(theirs));
  }

  // 48 MiB, the largest file the shared folder takes.
  std::string file(static_cast<std::size_t>(kelvane::share::kMaxFileSize), '\0');
  Rng rng;
  for (char& c : file) c = static_cast<char>(rng.next());
  std::vector<double> version, sha;
  for (int r = 0; r < rounds; ++r) {
    std::string v;
    version.push_back(timeIt([&] { v = kelvane::share::version(file); }));
    unsigned char digest[SHA256_DIGEST_LENGTH];
    sha.push_back(timeIt(
        [&] { SHA256(reinterpret_cast<const unsigned char*>(file.data()), file.size(), digest); }));
    if (v.size() != 16) bench::fail("version");
  }
  const auto bytes = static_cast<double>(file.size());
  bench::result("version.bytes", bytes);
  bench::result("version.ms", bench::median(version) * 1e3);
  bench::result("version.gbps", bytes / bench::median(version) / 1e9);
  bench::result("version.sha256_inproc_gbps", bytes / bench::median(sha) / 1e9);
  return 0;
}
