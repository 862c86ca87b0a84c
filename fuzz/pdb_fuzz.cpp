// The .pdb reader on any bytes. Whatever the image, ParsePdb either rejects
// it with a message saying what is wrong, or gives a database that builds
// into an image which parses back to the same database.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "palm/pdb/pdb_file.h"

namespace {

bool Same(const sormel::PdbDatabase& a, const sormel::PdbDatabase& b) {
  if (a.name != b.name || a.attributes != b.attributes || a.version != b.version ||
      a.creationDate != b.creationDate || a.modificationDate != b.modificationDate ||
      a.backupDate != b.backupDate || a.modificationNumber != b.modificationNumber ||
      a.type != b.type || a.creator != b.creator || a.uniqueIdSeed != b.uniqueIdSeed ||
      a.appInfo != b.appInfo || a.sortInfo != b.sortInfo || a.records.size() != b.records.size()) {
    return false;
  }
  for (size_t i = 0; i < a.records.size(); ++i) {
    const sormel::PdbRecord& x = a.records[i];
    const sormel::PdbRecord& y = b.records[i];
    if (x.attributes != y.attributes || x.category != y.category || x.uniqueId != y.uniqueId ||
        x.data != y.data) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using sormel::PdbError;
  sormel::PdbDatabase db;
  std::string message;
  if (sormel::ParsePdb(std::span<const uint8_t>(data, size), &db, &message) != PdbError::kNone) {
    FUZZ_CHECK(!message.empty());
    return 0;
  }
  FUZZ_CHECK(db.name.size() <= sormel::kPdbNameSize);
  std::vector<uint8_t> image;
  FUZZ_CHECK(sormel::SerializePdb(db, &image, &message) == PdbError::kNone);
  FUZZ_CHECK(image.size() <= size + sormel::kPdbPaddingSize);
  sormel::PdbDatabase again;
  FUZZ_CHECK(sormel::ParsePdb(image, &again, &message) == PdbError::kNone);
  FUZZ_CHECK(Same(db, again));
  return 0;
}
