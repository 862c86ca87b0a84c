// A temporary folder for one test, removed afterwards; optionally made the
// current folder for the test's duration (the trace file goes there).
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace sormel::test {

class TempDir {
 public:
  explicit TempDir(bool enter = false) : enter_(enter) {
    // A fresh name per attempt; create_directory fails on a name in use.
    static std::mt19937_64 random{std::random_device{}()};
    const auto base = std::filesystem::temp_directory_path();
    do {
      path_ = base / ("sormel-test-" + std::to_string(random()));
    } while (!std::filesystem::create_directory(path_));
    if (enter_) {
      previous_ = std::filesystem::current_path();
      std::filesystem::current_path(path_);
    }
  }
  ~TempDir() {
    if (enter_) std::filesystem::current_path(previous_);
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  bool enter_;
  std::filesystem::path path_;
  std::filesystem::path previous_;
};

// The running test's own folder under the tests' temporary folder, not made
// yet: `prefix`, the test's name and a random number, so that two runs of
// one test at once (two builds' suites on one machine) never share it.
inline std::filesystem::path TestFolder(const std::string& prefix) {
  static std::mt19937 random{std::random_device{}()};
  const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  return std::filesystem::path(::testing::TempDir()) /
         (prefix + name + "_" + std::to_string(random() % 1000000));
}

inline std::string ReadFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A file that was written in text mode, its line ends read back as '\n'
// (the C runtime on Windows writes each one as "\r\n").
inline std::string ReadTextFile(const std::filesystem::path& file) {
  std::string text = ReadFile(file);
#if defined(_WIN32)
  std::string folded;
  folded.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    folded += text[i];
  }
  text.swap(folded);
#endif
  return text;
}

inline void WriteFile(const std::filesystem::path& file, const std::string& content) {
  std::ofstream out(file, std::ios::binary);
  out << content;
}

}  // namespace sormel::test
