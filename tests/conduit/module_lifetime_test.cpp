// Module start-up and shutdown, and the library's own context around every
// exported entry, watched through what the platform stand-ins see and do.
#include "conduit/module_context.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "conduit/configure.h"
#include "conduit/entries.h"
#include "standins/hslog/hslog.h"
#include "standins/pdcmn/pdcmn.h"
#include "standins/syncmgr/syncmgr_host.h"
#include "session/process_state.h"
#include "tests/conduit/failing_nothrow_new.h"
#include "tests/support/temp_dir.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace sormel {
namespace {

namespace fs = std::filesystem;

using Bytes = std::vector<uint8_t>;

void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// --- Start-up and shutdown ------------------------------------------------------

// The library is played by a copy of a tiny module in a folder of its own,
// where a second copy named SORMELLANG.DLL may lie beside it. On Windows the
// test program itself plays the library, with no language module beside it.
class ModuleLifetimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(ModuleStartupCount(), 0) << "the test program itself starts no module";
#if defined(_WIN32)
    own_ = GetModuleHandleA(nullptr);
#else
    fs::copy_file(SORMEL_CONDUIT_PROBE_MODULE, dir_.path() / "conduit.so");
    library_ = dlopen((dir_.path() / "conduit.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library_, nullptr) << dlerror();
    own_ = dlsym(library_, "SormelConduitProbe");
    ASSERT_NE(own_, nullptr);
#endif
  }
  void TearDown() override {
#if !defined(_WIN32)
    if (library_ != nullptr) dlclose(library_);
#endif
  }

  fs::path LanguageFile() const {
    return dir_.path() / "SORMELLANG.DLL";
  }

  // The handle of SORMELLANG.DLL beside the library while it is loaded, else
  // null.
  void* LoadedLanguageModule() const {
#if defined(_WIN32)
    return nullptr;
#else
    void* handle = dlopen(LanguageFile().c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle != nullptr) dlclose(handle);  // only looked at
    return handle;
#endif
  }

  test::TempDir dir_;
  void* library_ = nullptr;
  ModuleHandle own_ = nullptr;
};

TEST_F(ModuleLifetimeTest, FirstStartupLoadsLanguageModuleAndInitsOnceLastShutdownReleasesIt) {
  enum class Language { kOwn, kLoaded };  // the language module handle after a step
  struct Step {
    bool startup;       // else a shutdown
    int32_t count;      // the start-up count afterwards
    int32_t initCalls;  // InitPdcmn5DLL calls since the case began
    Language language;
  };
  const struct {
    const char* name;
    bool languageFile;  // SORMELLANG.DLL lies beside the library
    std::vector<Step> steps;
  } cases[] = {
      {"language module beside the library",
       true,
       {
           {true, 1, 1, Language::kLoaded},
           {true, 2, 1, Language::kLoaded},
           {false, 1, 1, Language::kLoaded},
           {false, 0, 1, Language::kOwn},
           // Loaded again after the last shutdown: a first start-up again.
           {true, 1, 2, Language::kLoaded},
           {false, 0, 2, Language::kOwn},
       }},
      {"no language module: the library's own handle is used",
       false,
       {
           {true, 1, 1, Language::kOwn},
           {true, 2, 1, Language::kOwn},
           {false, 1, 1, Language::kOwn},
           {false, 0, 1, Language::kOwn},
       }},
  };
  // Any handle but the library's: a later start-up must not take it.
  static int otherModule;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
#if defined(_WIN32)
    if (c.languageFile) continue;  // no module of our own to lie beside
#else
    fs::remove(LanguageFile());
    if (c.languageFile) fs::copy_file(SORMEL_CONDUIT_PROBE_MODULE, LanguageFile());
#endif
    const int32_t initsBefore = PdcmnInitCount();
    int step = 0;
    for (const Step& s : c.steps) {
      SCOPED_TRACE(::testing::Message() << "step " << ++step);
      if (s.startup) {
        EXPECT_TRUE(ModuleStartup(ModuleStartupCount() == 0 ? own_ : &otherModule));
      } else {
        ModuleShutdown();
      }
      ASSERT_EQ(ModuleStartupCount(), s.count);
      EXPECT_EQ(PdcmnInitCount() - initsBefore, s.initCalls);
      EXPECT_EQ(OwnModuleContext().ownModule, own_);
      void* loaded = LoadedLanguageModule();
      if (s.language == Language::kLoaded) {
        EXPECT_NE(loaded, nullptr);
        EXPECT_EQ(OwnModuleContext().languageModule, loaded);
      } else {
        EXPECT_EQ(loaded, nullptr) << "the language module was not released";
        EXPECT_EQ(OwnModuleContext().languageModule, own_);
      }
    }
  }
}

// --- The context around the entries ---------------------------------------------

// Every callback of a stand-in notes the context current while it runs.
void NoteContext(void* seen) {
  static_cast<std::vector<const ModuleContext*>*>(seen)->push_back(CurrentModuleContext());
}
void NoteContextOfLogEntry(const char*, int32_t, void* seen) {
  NoteContext(seen);
}
void NoteContextOfSyncMessage(const char*, void* seen) {
  NoteContext(seen);
}

void Progress(const char*) {}

class EntryContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetProcessState();
    SyncHostReset();
    HsLogClear();
    HsLogSetSink(&NoteContextOfLogEntry, &seen_);
    SyncHostSetMessageSink(&NoteContextOfSyncMessage, &seen_);
    PdcmnSetDialogObserver(&NoteContext, &seen_);
  }
  void TearDown() override {
    HsLogSetSink(nullptr, nullptr);
    SyncHostSetMessageSink(nullptr, nullptr);
    PdcmnSetDialogObserver(nullptr, nullptr);
    PdcmnClearScriptedAnswer();
    SyncHostReset();
    HsLogClear();
    ResetProcessState();
  }

  test::TempDir dir_{/*enter=*/true};  // the trace file lands here
  std::vector<const ModuleContext*> seen_;
};

// A configuration information record for CfgConduit: version 1, current
// sync type 0.
Bytes InfoRecord(uint32_t version = 1) {
  Bytes r(kCfgInfoSize, 0);
  PutLe32(&r[kCfgInfoVersionOffset], version);
  return r;
}

// Every return path of every entry, early error returns included.
TEST_F(EntryContextTest, EveryEntryRunsInOwnContextAndRestoresTheCallersOnEveryReturn) {
  struct Call {
    const char* name;
    std::function<int32_t()> call;
    int32_t expected;
    bool callsBack;  // a stand-in calls back while the entry runs
  };
  const auto openConduit = [](ProgressFn progress) {
    SyncProperties properties{};
    return OpenConduit(progress, properties);
  };
  const auto getInfo = [](int32_t type, bool nullRequest, uint32_t requestVersion, bool nullAnswer,
                          bool nullSize, uint32_t size) {
    Bytes request(kInfoRequestSize, 0);
    PutLe32(&request[kInfoRequestVersionOffset], requestVersion);
    PutLe32(&request[kInfoRequestSizeOffset], kInfoRequestSize);
    Bytes answer(16, 0);
    return GetConduitInfo(type, nullRequest ? nullptr : request.data(),
                          nullAnswer ? nullptr : answer.data(), nullSize ? nullptr : &size);
  };
  const auto cfg = [](int32_t type, bool nullRecord, bool nullSize, uint32_t size,
                      uint32_t version) {
    Bytes record = InfoRecord(version);
    return CfgConduit(type, nullRecord ? nullptr : record.data(), nullSize ? nullptr : &size);
  };
  const auto configure = [] {
    Bytes record(kPrefRecordMinSize, 0);
    return ConfigureConduit(record.data());
  };
  const auto withoutMemory = [](const std::function<int32_t()>& call) {
    test::SetNothrowNewFails(true);
    const int32_t result = call();
    test::SetNothrowNewFails(false);
    return result;
  };
  const Call calls[] = {
      {"OpenConduit, null progress function", [&] { return openConduit(nullptr); }, -1, false},
      {"OpenConduit, registration fails",
       [&] {
         SyncHostReset();
         SyncHostInjectFault("register", 1, 5);
         return openConduit(&Progress);
       },
       5, true},
      {"OpenConduit, session result",
       [&] {
         SyncHostReset();
         SyncHostInjectFault("open", 1, 9);
         return openConduit(&Progress);
       },
       9, true},
      {"GetConduitName, length 0",
       [] {
         char name[8];
         return GetConduitName(name, 0);
       },
       0, false},
      {"GetConduitName, length 8",
       [] {
         char name[8];
         return GetConduitName(name, sizeof name);
       },
       0, false},
      {"GetConduitVersion", [] { return GetConduitVersion(); }, 257, false},
      {"GetConduitInfo, null answer", [&] { return getInfo(0, false, 1, true, false, 8); }, 4209,
       false},
      {"GetConduitInfo, null size", [&] { return getInfo(0, false, 1, false, true, 8); }, 4215,
       false},
      {"GetConduitInfo, null request", [&] { return getInfo(0, true, 1, false, false, 8); }, 4212,
       false},
      {"GetConduitInfo, bad request", [&] { return getInfo(0, false, 2, false, false, 8); }, 4213,
       false},
      {"GetConduitInfo, name", [&] { return getInfo(0, false, 1, false, false, 8); }, 0, false},
      {"GetConduitInfo, bad size", [&] { return getInfo(1, true, 1, false, false, 8); }, 4211,
       false},
      {"GetConduitInfo, version", [&] { return getInfo(1, true, 1, false, false, 4); }, 0, false},
      {"GetConduitInfo, unknown type", [&] { return getInfo(3, true, 1, false, false, 4); }, 4208,
       false},
      {"CfgConduit, null record", [&] { return cfg(0, true, false, kCfgInfoSize, 1); }, 4212,
       false},
      {"CfgConduit, null size", [&] { return cfg(0, false, true, kCfgInfoSize, 1); }, 4216, false},
      {"CfgConduit, bad size", [&] { return cfg(0, false, false, 351, 1); }, 4218, false},
      {"CfgConduit, bad type", [&] { return cfg(1, false, false, kCfgInfoSize, 1); }, 4217, false},
      {"CfgConduit, bad version", [&] { return cfg(0, false, false, kCfgInfoSize, 2); }, 4219,
       false},
      {"CfgConduit, no memory for the dialog",
       [&] { return withoutMemory([&] { return cfg(0, false, false, kCfgInfoSize, 1); }); }, -1,
       false},
      {"CfgConduit, OK",
       [&] {
         PdcmnSetScriptedAnswer(1, kPdcmnKeep, kPdcmnKeep);
         return cfg(0, false, false, kCfgInfoSize, 1);
       },
       0, true},
      {"CfgConduit, cancelled",
       [&] {
         PdcmnSetScriptedAnswer(0, kPdcmnKeep, kPdcmnKeep);
         return cfg(0, false, false, kCfgInfoSize, 1);
       },
       -1, true},
      {"ConfigureConduit, null record", [] { return ConfigureConduit(nullptr); }, -1, false},
      {"ConfigureConduit, no memory for the dialog", [&] { return withoutMemory(configure); }, -1,
       false},
      {"ConfigureConduit, OK",
       [&] {
         PdcmnSetScriptedAnswer(1, kPdcmnKeep, kPdcmnKeep);
         return configure();
       },
       0, true},
      {"ConfigureConduit, cancelled",
       [&] {
         PdcmnSetScriptedAnswer(0, kPdcmnKeep, kPdcmnKeep);
         return configure();
       },
       -1, true},
  };
  // Called by the host (no context current), and from inside one of the
  // library's own entries (its own context current), as ConfigureConduit
  // calls GetConduitName.
  for (const bool nested : {false, true}) {
    SCOPED_TRACE(nested ? "called from inside an entry" : "called by the host");
    std::optional<ModuleContextGuard> caller;
    if (nested) caller.emplace();
    const ModuleContext* callers = CurrentModuleContext();
    ASSERT_EQ(callers, nested ? &OwnModuleContext() : nullptr);
    for (const Call& c : calls) {
      SCOPED_TRACE(c.name);
      seen_.clear();
      EXPECT_EQ(c.call(), c.expected);
      EXPECT_EQ(CurrentModuleContext(), callers);
      if (c.callsBack) {
        EXPECT_FALSE(seen_.empty()) << "no stand-in called back";
      }
      for (const ModuleContext* inside : seen_) EXPECT_EQ(inside, &OwnModuleContext());
    }
  }
}

}  // namespace
}  // namespace sormel
