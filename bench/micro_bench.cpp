// Micro-benchmarks of the operations a HotSync spends its time in: decoding
// and printing event records, the time conversions, the line splitter, the
// configuration readers and the 1-Wire check byte.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/workload.h"
#include "handheld/record_list.h"
#include "session/process_state.h"
#include "tests/support/datetime_reference.h"
#include "textfiles/config_readers.h"
#include "textfiles/event_decoder.h"
#include "textfiles/event_writer.h"
#include "textfiles/line_split.h"
#include "timecal/calendar.h"
#include "timecal/datetime_text.h"

namespace {

using sormel::RecordListPtr;
using sormel::RecordNode;
namespace fs = std::filesystem;
namespace bench = sormel::bench;

// A scratch folder under the system's temporary folder, removed at exit.
class ScratchDir {
 public:
  ScratchDir() {
    std::random_device seed;
    // The random number keeps the folders of two runs apart, so that one run's cleanup does not
    // remove another's files.
    path_ = fs::temp_directory_path() / ("sormel-bench-" + std::to_string(seed()));
    fs::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The folder is made on the first call and shared by the benchmarks that write files. As a
// function-local static it is removed at normal exit, after the last of them has run.
ScratchDir& Scratch() {
  static ScratchDir dir;
  return dir;
}

// Event records of the generated workload as the download pass hands them to
// the writer: nodes with the count in PC byte order.
struct EventList {
  RecordListPtr list;
  uint64_t lines = 0;
};

// Generates the records first, then copies each one into a node of its own. MakeEventRecords
// stores numbers most significant byte first, so ConvertByteOrder has to run once on each node,
// after the copy and before the list is used.
EventList MakeEventList(uint64_t events) {
  bench::WorkloadShape shape;
  shape.events = events;
  bench::EventDatabase db = bench::MakeEventRecords(shape);
  EventList out;
  out.lines = db.lines;
  sormel::RecordListBuilder builder;
  for (const bench::Bytes& record : db.records) {
    RecordNode* node = sormel::AllocRecordNode(sormel::RecordKind::Event);
    if (node == nullptr) break;
    std::copy(record.begin(), record.end(), node->payload());
    sormel::ConvertByteOrder(node);
    builder.Append(node);
  }
  out.list = builder.Release();
  return out;
}

const EventList& SharedEvents() {
  // Built once, on first use. The library may call a benchmark function several times while it
  // looks for an iteration count, and this keeps those calls from generating the 200000 events
  // again.
  static const EventList events = MakeEventList(200000);
  return events;
}

// --- Event writer ----------------------------------------------------------

void BM_WriteEvtToTextFile(benchmark::State& state) {
  const EventList& events = SharedEvents();
  const fs::path file = Scratch().path() / "Events.TXT";
  const std::string stem = (Scratch().path() / "Events").string();
  for (auto _ : state) {
    // The clock stands still while the old file is removed and the process state is reset, so that
    // each pass starts alike and only the writer is timed.
    state.PauseTiming();
    fs::remove(file);
    sormel::ResetProcessState();
    state.ResumeTiming();
    const int32_t result = sormel::WriteEvtToTextFile(stem.c_str(), events.list.get());
    if (result != 0) state.SkipWithError("the event writer failed");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * events.lines));
  // The file is removed before each pass, so its size is the output of one pass and is multiplied
  // by the iterations. It has to be read before the final remove.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fs::file_size(file)));
  fs::remove(file);
}
// Rates by wall-clock time: the flush to disk is part of the work.
BENCHMARK(BM_WriteEvtToTextFile)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same decoding and printing into memory: the cost of the conversion
// alone, without the file system.
bool CountBytes(const char* /*text*/, size_t length, void* context) {
  *static_cast<uint64_t*>(context) += length;
  return true;
}

void BM_DecodeEventLinesToMemory(benchmark::State& state) {
  const EventList& events = SharedEvents();
  uint64_t bytes = 0;
  for (auto _ : state) {
    sormel::ResetProcessState();
    if (!sormel::DecodeEventLines(events.list.get(), CountBytes, &bytes)) {
      state.SkipWithError("the sink refused a block");
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * events.lines));
  // CountBytes has added up the bytes of all passes, so this is already the total and is not
  // multiplied by the iterations as the line count is.
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_DecodeEventLinesToMemory)->Unit(benchmark::kMillisecond);

// --- Time conversions ------------------------------------------------------

std::vector<uint32_t> DeviceSecondsSample() {
  // The fixed seed gives each caller the same values, so the direct route to an OLE date and the
  // one through text are measured on equal input.
  std::mt19937 random(11);
  // The base below is 35430 days of 86400 seconds, from 1 January 1904 to 1 January 2001, and the
  // span is 13149 days, or 36 years. The largest sum, 4197225599, still fits in 32 bits.
  std::vector<uint32_t> values(4096);
  // Times of 2001 to 2036, where the handheld's events lie.
  for (uint32_t& v : values) v = 3061152000u + random() % 1136073600u;
  return values;
}

void BM_DeviceSecondsToOleDate(benchmark::State& state) {
  const std::vector<uint32_t> values = DeviceSecondsSample();
  size_t i = 0;
  for (auto _ : state) {
    // The index walks round the sample, and DoNotOptimize keeps the compiler from dropping a call
    // whose result nobody uses.
    benchmark::DoNotOptimize(sormel::DeviceSecondsToOleDate(values[i++ % values.size()]));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_DeviceSecondsToOleDate);

// The defined route through text, for comparison.
void BM_DeviceSecondsToOleDateThroughText(benchmark::State& state) {
  const std::vector<uint32_t> values = DeviceSecondsSample();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        sormel::reference::DeviceSecondsToOleDate(values[i++ % values.size()]));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_DeviceSecondsToOleDateThroughText);

void BM_OleDateToText(benchmark::State& state) {
  std::vector<double> dates;
  for (uint32_t v : DeviceSecondsSample()) dates.push_back(sormel::DeviceSecondsToOleDate(v));
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(sormel::OleDateToText(dates[i++ % dates.size()]));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_OleDateToText);

void BM_TextToDeviceSeconds(benchmark::State& state) {
  std::vector<std::string> texts;
  // Printed before the loop, so that only the parsing is timed.
  for (uint32_t v : DeviceSecondsSample()) texts.emplace_back(sormel::DeviceSecondsToText(v));
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(sormel::TextToDeviceSeconds(texts[i++ % texts.size()].c_str()));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_TextToDeviceSeconds);

// --- Line splitter and configuration readers -------------------------------

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // Moves end just past the newline, so each line keeps its own. Text without a final newline
    // still gives its last piece: "a\nb" becomes "a\n" and "b", and empty text gives no lines.
    end = end == std::string::npos ? text.size() : end + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

void BM_SplitQuotedLine(benchmark::State& state) {
  // The clock file's lines: four fields, some names quoted.
  bench::WorkloadShape shape;
  const std::vector<std::string> lines = Lines(bench::ClockText(shape));
  char fields[sormel::kSplitMaxFields * sormel::kSplitMaxFieldWidth + 1] = {};
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(sormel::SplitQuotedLine(fields, sormel::kSplitMaxFieldWidth, 4,
                                                     lines[i++ % lines.size()].c_str()));
    // Makes the compiler assume that the memory is read here, so that the splitter's writes into
    // fields count as needed.
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_SplitQuotedLine);

using Reader = RecordNode* (*)(const char*, int32_t*);

// One whole reader over its generated file; items are lines.
void ReaderBenchmark(benchmark::State& state, Reader reader, const char* name,
                     const std::string& text) {
  const fs::path stem = Scratch().path() / name;
  {
    // The enclosing block closes the stream, and so flushes it, before the reader opens the file.
    // Binary mode keeps the line ends as they were generated.
    std::ofstream out(stem.string() + ".TXT", std::ios::binary | std::ios::trunc);
    out << text;
  }
  int32_t count = 0;
  for (auto _ : state) {
    // The reader is given the path without ".TXT". The list lasts until the end of the pass, so
    // releasing it is part of the measured time.
    RecordListPtr list(reader(stem.string().c_str(), &count));
    if (!list) state.SkipWithError("the reader read nothing");
  }
  // count comes from the last pass. Each pass reads the same file, so multiplying by the
  // iterations gives the total.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * static_cast<uint64_t>(count)));
}

void BM_ReadClkFromTextFile(benchmark::State& state) {
  ReaderBenchmark(state, sormel::ReadClkFromTextFile, "KRZ7clok",
                  bench::ClockText(bench::WorkloadShape{}));
}
BENCHMARK(BM_ReadClkFromTextFile)->Unit(benchmark::kMicrosecond);

void BM_ReadBtnFromTextFile(benchmark::State& state) {
  ReaderBenchmark(state, sormel::ReadBtnFromTextFile, "KRZ7ibut",
                  bench::ButtonText(bench::WorkloadShape{}));
}
BENCHMARK(BM_ReadBtnFromTextFile)->Unit(benchmark::kMicrosecond);

void BM_ReadUpdFormTextFile(benchmark::State& state) {
  ReaderBenchmark(state, sormel::ReadUpdFormTextFile, "KRZ7updt",
                  bench::UpdateText(bench::WorkloadShape{}));
}
BENCHMARK(BM_ReadUpdFormTextFile)->Unit(benchmark::kMicrosecond);

void BM_ReadprfFormTextFile(benchmark::State& state) {
  ReaderBenchmark(state, sormel::ReadprfFormTextFile, "KRZ7pref",
                  bench::PreferencesText(bench::WorkloadShape{}));
}
BENCHMARK(BM_ReadprfFormTextFile)->Unit(benchmark::kMicrosecond);

// --- 1-Wire check byte -----------------------------------------------------

void BM_OneWireCrc8(benchmark::State& state) {
  std::mt19937 random(3);
  // Holds 1024 codes of 7 bytes end to end. The last one starts at 7 * 1023 = 7161 and ends with
  // the vector's last byte, 7167.
  std::vector<uint8_t> codes(7 * 1024);
  for (uint8_t& b : codes) b = static_cast<uint8_t>(random());
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(sormel::OneWireCrc8(&codes[7 * (i++ % 1024)], 7));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 7));
}
BENCHMARK(BM_OneWireCrc8);

}  // namespace

BENCHMARK_MAIN();
