// Whole HotSyncs with every allocation failing in turn: each form of
// operator new, malloc, calloc and realloc (the C library's own allocations
// among them) and the anonymous mappings behind large blocks and large
// pages. The handheld's events fill several line blocks and their list is
// large enough for a block of its own.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "handheld/record_list.h"
#include "tests/reliability/reliability_fixture.h"
#include "tests/support/failing_allocator.h"

namespace sormel::test::reliability {
namespace {

class MemoryFaultTest : public ReliabilityFixture {
 protected:
  struct Run {
    int32_t result = -999;
    bool threw = false;
    CountedAllocations allocations{};
  };

  // One HotSync with the failAt-th allocation of its entry failing.
  Run SyncFailingAllocation(int64_t failAt) {
    UseTestProfile();
    SyncProperties properties{};
    Run run;
    StartCountingAllocations(failAt);
    try {
      run.result = OpenConduit(&Progress, properties);
    } catch (...) {
      run.threw = true;
    }
    run.allocations = StopCountingAllocations();
    return run;
  }
};

// After each run: nothing lost; a HotSync that reports success did all a
// HotSync without faults does; one that reports a failure left the events
// on the handheld (with at most some of their lines, in order, already in
// the file) or moved every one of them.
TEST_F(MemoryFaultTest, EachAllocationOfAHotSyncFailingInTurnLosesNothing) {
  Shape shape;
  shape.eventRecords = 24;        // more than 1 MiB of nodes: one block of large pages
  shape.buttonsPerRecord = 1500;  // some six 256 KiB blocks of lines
  hh_ = HandheldMaker(kHandheldSeed).Make(shape);
  const std::string all = hh_.AllEventLines();
  ASSERT_GT(all.size(), size_t{5} << 18);
  const auto clean = ExpectedOutcome(hh_, {}).handheld;

  int64_t points = 0;
  int64_t failedRuns = 0;
  for (int64_t nth = 1;; ++nth) {
    SCOPED_TRACE("allocation " + std::to_string(nth) + " fails");
    Stage();
    SyncHostSetMessageSink(nullptr, nullptr);  // the test's own list would count
    const Run run = SyncFailingAllocation(nth);
    ASSERT_FALSE(run.threw) << "an exception left the conduit";
    EXPECT_EQ(env_.LiveBulkBlocks(), 0);

    const std::string events = Events();
    const auto now = ReadHandheld(handheld_);
    ExpectNothingLost(hh_, oldEvents_, events, now);
    ASSERT_GE(events.size(), oldEvents_.size());
    const std::string added = events.substr(oldEvents_.size());
    if (run.result == 0) {
      EXPECT_EQ(added, all);
      EXPECT_EQ(now, clean);
    } else if (now[kEvent].empty()) {
      EXPECT_EQ(added, all);
    } else {
      EXPECT_EQ(now[kEvent], hh_.old[kEvent]);
      EXPECT_EQ(all.compare(0, added.size(), added), 0) << "lines no event gives";
    }
    if (HasFailure()) {
      std::printf("trace of the failed run:\n%s\n", Trace().c_str());
      break;
    }

    if (!run.allocations.failed) {
      // Past the last allocation: a HotSync without faults.
      EXPECT_EQ(run.result, 0);
      // The threads that write the events file allocate nothing of their
      // own, so the calling thread's allocations are all a HotSync makes
      // (a sanitizer's runtime allocates for each new thread).
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
      EXPECT_EQ(run.allocations.otherThreads, 0);
#endif
      break;
    }
    ++points;
    if (run.result != 0) ++failedRuns;
    ASSERT_LT(nth, 100000) << "the allocations never end";
  }
  std::printf("memory faults: %lld allocation points, %lld of them failed the HotSync\n",
              static_cast<long long>(points), static_cast<long long>(failedRuns));
  RecordProperty("allocation_points", static_cast<int>(points));
  EXPECT_GT(points, 100);
}

}  // namespace
}  // namespace sormel::test::reliability
