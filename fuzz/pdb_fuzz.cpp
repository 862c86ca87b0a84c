// The database readers on any bytes. Whatever the image, ParsePdb and
// ParsePrc each either reject it with a message saying what is wrong, or
// give a database that builds into an image which parses back to the same
// database. The resource reader also gets the image with the header's
// resource attribute set, so that every record database seed reaches it
// past that check. ParsePalmDatabase gives what the reader of the kind the
// attribute names gives.
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "palm/pdb/pdb_file.h"

namespace {

using sormel::PdbError;

// The header fields both kinds share.
template <class Db>
bool SameHeader(const Db& a, const Db& b) {
  return a.name == b.name && a.attributes == b.attributes && a.version == b.version &&
         a.creationDate == b.creationDate && a.modificationDate == b.modificationDate &&
         a.backupDate == b.backupDate && a.modificationNumber == b.modificationNumber &&
         a.type == b.type && a.creator == b.creator && a.uniqueIdSeed == b.uniqueIdSeed &&
         a.appInfo == b.appInfo && a.sortInfo == b.sortInfo;
}

bool Same(const sormel::PdbDatabase& a, const sormel::PdbDatabase& b) {
  if (!SameHeader(a, b) || a.records.size() != b.records.size()) return false;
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

bool Same(const sormel::PrcDatabase& a, const sormel::PrcDatabase& b) {
  if (!SameHeader(a, b) || a.resources.size() != b.resources.size()) return false;
  for (size_t i = 0; i < a.resources.size(); ++i) {
    const sormel::PrcResource& x = a.resources[i];
    const sormel::PrcResource& y = b.resources[i];
    if (x.type != y.type || x.id != y.id || x.data != y.data) return false;
  }
  return true;
}

PdbError Parse(std::span<const uint8_t> bytes, sormel::PdbDatabase* db, std::string* message) {
  return sormel::ParsePdb(bytes, db, message);
}
PdbError Parse(std::span<const uint8_t> bytes, sormel::PrcDatabase* db, std::string* message) {
  return sormel::ParsePrc(bytes, db, message);
}
PdbError Serialize(const sormel::PdbDatabase& db, std::vector<uint8_t>* bytes,
                   std::string* message) {
  return sormel::SerializePdb(db, bytes, message);
}
PdbError Serialize(const sormel::PrcDatabase& db, std::vector<uint8_t>* bytes,
                   std::string* message) {
  return sormel::SerializePrc(db, bytes, message);
}

// Parses bytes as a Db; when that succeeds, the database must build and
// parse back unchanged. The error, and in *db the database parsed.
template <class Db>
PdbError CheckRoundTrip(std::span<const uint8_t> bytes, Db* db) {
  std::string message;
  const PdbError error = Parse(bytes, db, &message);
  if (error != PdbError::kNone) {
    FUZZ_CHECK(!message.empty());
    return error;
  }
  FUZZ_CHECK(db->name.size() <= sormel::kPdbNameSize);
  std::vector<uint8_t> image;
  FUZZ_CHECK(Serialize(*db, &image, &message) == PdbError::kNone);
  FUZZ_CHECK(image.size() <= bytes.size() + sormel::kPdbPaddingSize);
  Db again;
  FUZZ_CHECK(Parse(image, &again, &message) == PdbError::kNone);
  FUZZ_CHECK(Same(*db, again));
  return error;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  sormel::PdbDatabase pdb;
  const PdbError pdbError = CheckRoundTrip(bytes, &pdb);
  sormel::PrcDatabase prc;
  const PdbError prcError = CheckRoundTrip(bytes, &prc);

  // An image holding the attributes is one kind or the other, never both.
  constexpr size_t kAttributesLow = sormel::kPdbAttributesOffset + 1;
  if (size > kAttributesLow) {
    const bool resources = (data[kAttributesLow] & sormel::kPdbResourceDatabase) != 0;
    FUZZ_CHECK(pdbError != PdbError::kNone || !resources);
    FUZZ_CHECK(prcError != PdbError::kNone || resources);
  }

  sormel::PalmDatabase any;
  std::string message;
  const PdbError anyError = sormel::ParsePalmDatabase(bytes, &any, &message);
  if (prcError == PdbError::kNone) {
    FUZZ_CHECK(anyError == PdbError::kNone && std::holds_alternative<sormel::PrcDatabase>(any));
    FUZZ_CHECK(Same(std::get<sormel::PrcDatabase>(any), prc));
  } else if (pdbError == PdbError::kNone) {
    FUZZ_CHECK(anyError == PdbError::kNone && std::holds_alternative<sormel::PdbDatabase>(any));
    FUZZ_CHECK(Same(std::get<sormel::PdbDatabase>(any), pdb));
  } else {
    FUZZ_CHECK(anyError != PdbError::kNone && !message.empty());
  }

  if (size > kAttributesLow && (data[kAttributesLow] & sormel::kPdbResourceDatabase) == 0) {
    std::vector<uint8_t> flipped(data, data + size);
    flipped[kAttributesLow] |= sormel::kPdbResourceDatabase;
    sormel::PrcDatabase flippedPrc;
    CheckRoundTrip(std::span<const uint8_t>(flipped), &flippedPrc);
  }
  return 0;
}
