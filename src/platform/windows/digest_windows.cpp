#include "platform/digest.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "platform/windows/win32.h"

// clang-format off
#include <bcrypt.h>
// clang-format on

namespace kelvane::platform {

namespace {

// A provider that will not open or a hash that will not run means a broken
// system, not bad input: no caller could do anything sensible with a digest
// it cannot trust, so the process stops with the reason.
void require(NTSTATUS status, const char* what) {
  if (BCRYPT_SUCCESS(status)) return;
  std::fprintf(stderr, "Windows CNG: %s failed (NTSTATUS 0x%08lx)\n", what,
               static_cast<unsigned long>(status));
  std::abort();
}

class Algorithm {
 public:
  explicit Algorithm(LPCWSTR name) {
    require(::BCryptOpenAlgorithmProvider(&handle_, name, nullptr, 0),
            "BCryptOpenAlgorithmProvider");
  }
  ~Algorithm() { ::BCryptCloseAlgorithmProvider(handle_, 0); }
  Algorithm(const Algorithm&) = delete;
  Algorithm& operator=(const Algorithm&) = delete;

  BCRYPT_ALG_HANDLE handle() const { return handle_; }

 private:
  BCRYPT_ALG_HANDLE handle_ = nullptr;
};

// Opening a provider is slow; the handles are opened once and shared, which
// CNG allows from any number of threads (each hash gets an object of its own).
struct Algorithms {
  Algorithm sha1{BCRYPT_SHA1_ALGORITHM};
  Algorithm sha256{BCRYPT_SHA256_ALGORITHM};
};

const Algorithms& algorithms() {
  static const Algorithms instance;
  return instance;
}

class Hash {
 public:
  // No object buffer: since Windows 7 CNG allocates it itself.
  explicit Hash(const Algorithm& algorithm) {
    require(::BCryptCreateHash(algorithm.handle(), &handle_, nullptr, 0, nullptr, 0, 0),
            "BCryptCreateHash");
  }
  ~Hash() { ::BCryptDestroyHash(handle_); }
  Hash(const Hash&) = delete;
  Hash& operator=(const Hash&) = delete;

  void add(std::string_view data) {
    // BCryptHashData takes a ULONG length. The pieces stay well below that
    // limit so that files of ordinary size (up to 48 MiB) already cross a
    // seam between pieces.
    constexpr std::size_t kPiece = std::size_t{16} << 20;
    while (!data.empty()) {
      const std::size_t n = std::min(data.size(), kPiece);
      // BCryptHashData does not write to its input; the parameter is merely
      // not declared const.
      auto* bytes = reinterpret_cast<PUCHAR>(const_cast<char*>(data.data()));
      require(::BCryptHashData(handle_, bytes, static_cast<ULONG>(n), 0), "BCryptHashData");
      data.remove_prefix(n);
    }
  }

  void finish(std::span<std::uint8_t> digest) {
    require(::BCryptFinishHash(handle_, digest.data(), static_cast<ULONG>(digest.size()), 0),
            "BCryptFinishHash");
  }

 private:
  BCRYPT_HASH_HANDLE handle_ = nullptr;
};

template <typename Digest>
Digest digestOf(const Algorithm& algorithm, std::string_view data) {
  Digest out{};
  Hash hash(algorithm);
  hash.add(data);
  hash.finish(out);
  return out;
}

}  // namespace

Sha1Digest sha1(std::string_view data) {
  return digestOf<Sha1Digest>(algorithms().sha1, data);
}

Sha256Digest sha256(std::string_view data) {
  return digestOf<Sha256Digest>(algorithms().sha256, data);
}

}  // namespace kelvane::platform
