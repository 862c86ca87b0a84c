// What the fuzz targets share: a check that stops the run with a message
// (libFuzzer keeps the input that made it fail), a reader for taking values
// out of the fuzzer's bytes, and a scratch folder for files.
#pragma once

#include <stdlib.h>
#include <cstddef>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace sormel::fuzz {

[[noreturn]] inline void Fail(const char* file, int line, const char* what) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
  std::abort();
}

#define FUZZ_CHECK(condition) \
  ((condition) ? (void)0 : ::sormel::fuzz::Fail(__FILE__, __LINE__, #condition))

// Takes fixed-size values from the front of the input; past its end they
// read as zero.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  uint32_t U32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t{Byte()} << (8 * i);
    return v;
  }
  int32_t I32() { return static_cast<int32_t>(U32()); }
  double Double() {
    uint64_t bits = U32();
    bits |= uint64_t{U32()} << 32;
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
  }
  // The next n bytes (fewer at the end).
  std::string Bytes(size_t n) {
    const size_t take = n < size_ - at_ ? n : size_ - at_;
    std::string out(reinterpret_cast<const char*>(data_ + at_), take);
    at_ += take;
    return out;
  }
  std::string Rest() { return Bytes(size_ - at_); }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// A path stem (folder and file name without extension) in a folder of this
// run's own under TMPDIR, which is removed when the run ends.
inline const std::string& ScratchStem(const char* fileStem) {
  static std::string folder;
  static const std::string stem = [fileStem] {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/sormel-fuzz-XXXXXX";
    FUZZ_CHECK(mkdtemp(pattern.data()) != nullptr);
    folder = pattern;
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(folder, ignored);
    });
    return pattern + "/" + fileStem;
  }();
  return stem;
}

}  // namespace sormel::fuzz
