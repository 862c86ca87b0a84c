// What one HotSync of a test handheld must leave behind, worked out by
// walking the session's road by hand: the result, the trace file, the
// HotSync log, the lines added to the event file and every handheld
// database, when one Sync Manager call fails, the event file breaks off, or
// configuration files cannot be read.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tests/reliability/test_handheld.h"

namespace sormel::test::reliability {

using HotSyncLog = std::vector<std::pair<int32_t, std::string>>;

inline constexpr int32_t kCannotOpenFile = 2;

struct Conditions {
  std::string failingOp;  // "register", "open", ...; empty: no call fails
  uint32_t failingCall = 0;
  int32_t status = 0;
  // Bytes of new lines the event file takes before every further write
  // fails; npos: no limit. 0 also stands for a file that cannot be opened.
  size_t eventFileRoom = std::string::npos;
  // Configuration files the readers can open (the others yield nothing).
  std::array<bool, 5> readable{true, true, true, true, true};
  // Configuration files that open but cannot be read to their end: the
  // reader yields nothing and the step fails with 2.
  std::array<bool, 5> readError{};
  // The database whose close cannot write its upload back (-1: none), and
  // the status of that close.
  int closeFailsFor = -1;
  int32_t closeStatus = 0;
};

struct Outcome {
  int32_t result = 0;
  std::string trace;
  HotSyncLog log;
  std::string eventsAdded;
  std::array<std::vector<Bytes>, 5> handheld;
  std::map<std::string, uint32_t> calls;  // Sync Manager calls made, per op
};

inline Outcome ExpectedOutcome(const TestHandheld& h, const Conditions& c) {
  Outcome out;
  out.handheld = h.old;
  // Counts a call of op; true when it is the one that fails.
  const auto call = [&](const char* op) {
    return ++out.calls[op] == c.failingCall && c.failingOp == op;
  };
  const auto addTrace = [&](const std::string& text) { out.trace += text; };
  int32_t last = 0;
  // A recorded error leaves no trace line of its own: the trace shows it by
  // the steps that do not follow.
  const auto fail = [&](int32_t e) { last = e; };

  addTrace("OpenConduit starting\n SyncRegisterConduit ..");
  if (call("register")) {
    addTrace("Failed. return value " + std::to_string(c.status) + "\n");
    out.result = c.status;
    return out;
  }
  addTrace("OK\nYornsOpenConduit\nLoading Profiles\n");
  out.log = {{19, ""}};
  static constexpr const char* kReaderTraces[5] = {"ReadClkFromTextFile", "ReadBtnFromTextFile ",
                                                   nullptr, "ReadUpdFormTextFile",
                                                   "ReadprfFormTextFile"};
  for (int pass = 0; pass < 2; ++pass) {
    addTrace(std::string("Starting Synch operation: ") + (pass == 0 ? "Download" : "Upload") +
             "\n");
    for (int j = 0; j < 5; ++j) {
      const bool hasReader = j != kEvent;
      const size_t textRecords = c.readable[j] && !c.readError[j] ? h.uploaded[j].size() : 0;
      if (pass == 1 && hasReader) {
        addTrace(std::string(kReaderTraces[j]) + " " + std::to_string(textRecords) + " records\n");
        if (c.readError[j]) fail(kCannotOpenFile);
      }
      addTrace("OpenRemoteDatabase... ");
      if (call("open")) {
        addTrace("Failed..\n");
        out.log.push_back({8, "Sormel"});
        out.log.push_back({21, "Sormel"});
        out.result = c.status;
        return out;
      }
      std::vector<Bytes>& db = out.handheld[j];
      if (pass == 0) {
        addTrace("CopyHHtoPC.\n");
        bool failed = false;
        bool list = false;
        size_t read = 0;
        if (call("count")) {
          failed = true;
        } else if (!db.empty()) {
          list = true;
          // One read per record and a last one that finds none.
          for (size_t k = 0; k <= db.size() && !failed; ++k) {
            failed = call("read");
            if (!failed && k < db.size()) ++read;
          }
        }
        if (failed) fail(c.status);
        if (j == kEvent && list) {
          addTrace("WriteEvtToTextFile.\n");
          const std::string lines = h.EventLinesOfFirst(read);
          out.eventsAdded = lines.substr(0, c.eventFileRoom);
          if (lines.size() > c.eventFileRoom || c.eventFileRoom == 0) {
            failed = true;
            fail(kCannotOpenFile);
          }
        }
        if (!failed) {
          addTrace("SyncPurgeAllRecs..\n");
          if (call("purge")) {
            fail(c.status);
          } else {
            db.clear();
          }
        }
      } else if (hasReader) {
        addTrace("CopyPCtoHH.\n");
        for (size_t k = 0; k < textRecords; ++k) {
          if (call("write")) {
            fail(c.status);
            break;
          }
          db.push_back(h.uploaded[j][k]);
        }
        if (j == c.closeFailsFor) {
          // The upload never reaches the file: it keeps what the download
          // pass left.
          db.clear();
          fail(c.closeStatus);
        }
      }
    }
  }
  out.result = last;
  out.log.push_back({last == 0 ? 20 : 21, "Sormel"});
  return out;
}

}  // namespace sormel::test::reliability
