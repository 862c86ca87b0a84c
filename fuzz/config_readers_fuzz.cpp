// The four configuration readers on any file content. Each returns a chain
// of exactly as many well-linked nodes of its kind as it counts, and every
// record byte that no field fills stays zero. The office's check of the same
// content counts the same records and names lines of the file only.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_check.h"
#include "handheld/record_list.h"
#include "office/config_check.h"
#include "session/process_state.h"
#include "textfiles/config_readers.h"

namespace {

using sormel::RecordKind;
using sormel::RecordNode;

// A folder of our own for the file the readers read.
const std::string& Stem() {
  return sormel::fuzz::ScratchStem("KRZ7conf");
}

struct ZeroRange {
  size_t from, to;  // payload bytes [from, to) that no field fills
};

struct Reader {
  RecordNode* (*read)(const char*, int32_t*);
  RecordKind kind;
  ZeroRange zeros[3];
};

// The payload room is the record size rounded up to an even number; the
// extra byte is never filled either.
const Reader kReaders[] = {
    {sormel::ReadClkFromTextFile, RecordKind::Clock, {{4, 8}, {44, 45}, {46, 50}}},
    {sormel::ReadBtnFromTextFile, RecordKind::Button, {{4, 8}, {47, 82}, {0, 0}}},
    {sormel::ReadUpdFormTextFile, RecordKind::Update, {{4, 8}, {13, 14}, {0, 0}}},
    {sormel::ReadprfFormTextFile, RecordKind::Preferences, {{21, 574}, {0, 0}, {0, 0}}},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = Stem() + ".TXT";
  std::FILE* file = std::fopen(path.c_str(), "wb");
  FUZZ_CHECK(file != nullptr);
  FUZZ_CHECK(std::fwrite(data, 1, size, file) == size);
  FUZZ_CHECK(std::fclose(file) == 0);

  for (const Reader& reader : kReaders) {
    sormel::ResetProcessState();
    int32_t count = -1;
    const sormel::RecordListPtr list(reader.read(Stem().c_str(), &count));
    FUZZ_CHECK(sormel::FaultCode == 0);
    int32_t nodes = 0;
    const RecordNode* previous = nullptr;
    for (const RecordNode* node = list.get(); node != nullptr; node = node->next) {
      FUZZ_CHECK(node->kind == reader.kind);
      FUZZ_CHECK(node->previous == previous);
      FUZZ_CHECK(node->recordId == 0 && node->reserved == 0);
      for (const ZeroRange& zero : reader.zeros) {
        for (size_t i = zero.from; i < zero.to; ++i) FUZZ_CHECK(node->payload()[i] == 0);
      }
      if (reader.kind == RecordKind::Preferences) FUZZ_CHECK(node->payload()[20] == 0xFF);
      previous = node;
      ++nodes;
    }
    FUZZ_CHECK(nodes == count);

    // The check reads the file under its database's name.
    const std::string folder = Stem().substr(0, Stem().size() - std::string("KRZ7conf").size());
    const std::string named = folder + sormel::KindInfoOf(reader.kind)->databaseName + ".TXT";
    std::FILE* copy = std::fopen(named.c_str(), "wb");
    FUZZ_CHECK(copy != nullptr);
    FUZZ_CHECK(std::fwrite(data, 1, size, copy) == size);
    FUZZ_CHECK(std::fclose(copy) == 0);
    const sormel::office::ConfigFileCheck check =
        sormel::office::CheckConfigFile(folder, reader.kind);
    FUZZ_CHECK(check.present && check.records == count);
    for (const sormel::office::ConfigProblem& problem : check.problems)
      FUZZ_CHECK(problem.line >= 1 && problem.line <= check.lines);
  }
  return 0;
}
