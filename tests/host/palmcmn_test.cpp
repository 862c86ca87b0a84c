// The language-module stand-in: load from the caller's folder, else fall back.
#include "standins/palmcmn/palmcmn.h"
#include "tests/support/temp_dir.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

constexpr char kLanguageFile[] = "SORMELLANG.DLL";
constexpr char kProbeSymbol[] = "SormelProbeModuleValue";

// A folder holding a copy of the probe module as "owner.so", loaded, and the
// address of its function: what a conduit passes as its own module.
class PalmCmnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = sormel::test::TestFolder("palmcmn_");
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::copy_file(SORMEL_PROBE_MODULE, dir_ / "owner.so");
    owner_ = dlopen((dir_ / "owner.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(owner_, nullptr) << dlerror();
    own_ = dlsym(owner_, kProbeSymbol);
    ASSERT_NE(own_, nullptr);
  }
  void TearDown() override {
    if (owner_ != nullptr) dlclose(owner_);
    fs::remove_all(dir_);
  }
  bool IsLoaded(const fs::path& path) {
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) return false;
    dlclose(handle);
    return true;
  }
  fs::path dir_;
  void* owner_ = nullptr;
  void* own_ = nullptr;
};

TEST_F(PalmCmnTest, LoadsTheLanguageModuleBesideTheCallerAndReleasesIt) {
  const fs::path language = dir_ / kLanguageFile;
  fs::copy_file(SORMEL_PROBE_MODULE, language);
  uint32_t scratch = 0xDEADBEEF;

  void* module = PalmLoadLanguageModule(kLanguageFile, own_, &scratch);
  ASSERT_NE(module, nullptr);
  ASSERT_NE(module, own_);
  EXPECT_EQ(scratch, 0u);
  link_map* map = nullptr;
  ASSERT_EQ(dlinfo(module, RTLD_DI_LINKMAP, &map), 0);
  EXPECT_EQ(fs::path(map->l_name), language);
  EXPECT_TRUE(IsLoaded(language));

  EXPECT_EQ(PalmFreeLanguageModule(module, own_), 0);
  EXPECT_FALSE(IsLoaded(language));
  // A second release of the same handle does nothing.
  EXPECT_EQ(PalmFreeLanguageModule(module, own_), 0);
  EXPECT_TRUE(IsLoaded(dir_ / "owner.so"));
}

TEST_F(PalmCmnTest, FallsBackWhenThereIsNoLoadableModule) {
  struct Case {
    const char* what;
    void (*prepare)(const fs::path& dir);
    bool ownAsFallback;  // else an address that lies in no module
  };
  const Case cases[] = {
      {"no file", [](const fs::path&) {}, true},
      {"not a module",
       [](const fs::path& dir) { std::ofstream(dir / kLanguageFile) << "just text\n"; }, true},
      {"a folder", [](const fs::path& dir) { fs::create_directory(dir / kLanguageFile); }, true},
      {"fallback in no module",
       [](const fs::path& dir) { fs::copy_file(SORMEL_PROBE_MODULE, dir / kLanguageFile); }, false},
  };
  int onStack = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_ / kLanguageFile);
    c.prepare(dir_);
    void* fallback = c.ownAsFallback ? own_ : static_cast<void*>(&onStack);
    uint32_t scratch = 0xDEADBEEF;
    EXPECT_EQ(PalmLoadLanguageModule(kLanguageFile, fallback, &scratch), fallback);
    EXPECT_EQ(scratch, 0u);
    EXPECT_FALSE(IsLoaded(dir_ / kLanguageFile));
  }
  EXPECT_EQ(PalmLoadLanguageModule(kLanguageFile, nullptr, nullptr), nullptr);
  EXPECT_EQ(PalmLoadLanguageModule(nullptr, own_, nullptr), own_);
}

// Only modules that the library loaded itself are ever released.
TEST_F(PalmCmnTest, LeavesOtherModulesAlone) {
  EXPECT_EQ(PalmFreeLanguageModule(own_, own_), 0);
  EXPECT_EQ(PalmFreeLanguageModule(owner_, own_), 0);
  EXPECT_EQ(PalmFreeLanguageModule(nullptr, own_), 0);
  EXPECT_TRUE(IsLoaded(dir_ / "owner.so"));
}

}  // namespace
