// Building database images and writing them: the checks of a database to
// write, its image made piece by piece, whole in memory (SerializePdb,
// SerializePrc) or staged into a file replaced atomically.
#include "palm/pdb/pdb_file.h"

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "palm/pdb/pdb_internal.h"
#include "platform/os/replace_file.h"

namespace sormel {

using pdb_internal::CheckKeys;
using pdb_internal::Fail;
using pdb_internal::FailAt;
using pdb_internal::Format;
using pdb_internal::Hex;
using pdb_internal::kMaxFileSize;
using pdb_internal::Put16;
using pdb_internal::Put24;
using pdb_internal::Put32;

namespace {

// The header fields both kinds share, into the header of an image.
template <class Db>
void PutHeaderFields(const Db& db, std::vector<uint8_t>& out) {
  std::copy(db.name.begin(), db.name.end(), out.begin() + kPdbNameOffset);
  Put16(out, kPdbAttributesOffset, db.attributes);
  Put16(out, kPdbVersionOffset, db.version);
  Put32(out, kPdbCreationDateOffset, db.creationDate);
  Put32(out, kPdbModificationDateOffset, db.modificationDate);
  Put32(out, kPdbBackupDateOffset, db.backupDate);
  Put32(out, kPdbModificationNumberOffset, db.modificationNumber);
  for (size_t i = 0; i < 4; ++i) {
    out[kPdbTypeOffset + i] = static_cast<uint8_t>(db.type[i]);
    out[kPdbCreatorOffset + i] = static_cast<uint8_t>(db.creator[i]);
  }
  Put32(out, kPdbUniqueIdSeedOffset, db.uniqueIdSeed);
  Put32(out, kPdbNextRecordListOffset, 0);
}

// The checks of a record's or a resource's fields when building an image.
PdbError CheckEntryFields(const PdbRecord& record, size_t i, std::string* message) {
  if (record.category > kPdbCategoryMask || (record.attributes & ~kPdbRecordFlagMask) != 0 ||
      record.uniqueId > kPdbMaxUniqueId) {
    return Fail(message, PdbError::kFieldOutOfRange,
                "record " + std::to_string(i) + ": attributes " + Hex(record.attributes, 2) +
                    ", category " + std::to_string(record.category) + ", unique id " +
                    Hex(record.uniqueId, 6) +
                    " (flags take the high nibble, categories 0..15, ids 24 bits)");
  }
  return PdbError::kNone;
}
PdbError CheckEntryFields(const PrcResource&, size_t, std::string*) {
  return PdbError::kNone;  // any four bytes of type and any 16-bit id
}

// The checks of building an image; *total receives its size.
template <class Db>
PdbError CheckImage(const Db& db, uint64_t* total, std::string* message) {
  using F = Format<Db>;
  const auto& entries = F::Entries(db);
  if (entries.size() > F::kMaxEntries) {
    return Fail(message, PdbError::kTooLarge,
                std::to_string(entries.size()) + " " + F::kNoun + "s; a database holds at most " +
                    std::to_string(F::kMaxEntries));
  }
  if (db.name.size() > kPdbNameSize) {
    return Fail(message, PdbError::kFieldOutOfRange,
                "name of " + std::to_string(db.name.size()) + " bytes; the header holds " +
                    std::to_string(kPdbNameSize));
  }
  if (!F::kResources && (db.attributes & kPdbResourceDatabase) != 0) {
    return Fail(message, PdbError::kFieldOutOfRange,
                "attributes " + Hex(db.attributes, 4) + " mark a resource database");
  }
  if (F::kResources && (db.attributes & kPdbResourceDatabase) == 0) {
    return Fail(message, PdbError::kFieldOutOfRange,
                "attributes " + Hex(db.attributes, 4) + " do not mark a resource database");
  }
  const size_t count = entries.size();
  const size_t entriesEnd = kPdbHeaderSize + count * F::kEntrySize;
  uint64_t size = entriesEnd + kPdbPaddingSize + db.appInfo.size() + db.sortInfo.size();
  for (size_t i = 0; i < count; ++i) {
    const PdbError error = CheckEntryFields(entries[i], i, message);
    if (error != PdbError::kNone) return error;
    size += entries[i].data.size();
  }
  // Repeated unique ids of records are left to the reader to refuse; a
  // repeated type and id of resources is refused here already, so that no
  // resource database is written that could not be read back.
  if constexpr (F::kResources) {
    const PdbError error = CheckKeys(entries, message);
    if (error != PdbError::kNone) return error;
  }
  if (size > kMaxFileSize) {
    return Fail(message, PdbError::kTooLarge,
                "the image would take " + std::to_string(size) +
                    " bytes, more than the 4 GiB that offsets can address");
  }
  *total = size;
  return PdbError::kNone;
}

// An entry of the image, its data at `offset`.
void PutEntry(std::vector<uint8_t>& out, size_t entry, const PdbRecord& record, uint32_t offset) {
  Put32(out, entry + kPdbEntryDataOffset, offset);
  out[entry + kPdbEntryAttributesOffset] =
      static_cast<uint8_t>(record.attributes | record.category);
  Put24(out, entry + kPdbEntryUniqueIdOffset, record.uniqueId);
}
void PutEntry(std::vector<uint8_t>& out, size_t entry, const PrcResource& resource,
              uint32_t offset) {
  for (size_t i = 0; i < 4; ++i) {
    out[entry + kPrcEntryTypeOffset + i] = static_cast<uint8_t>(resource.type[i]);
  }
  Put16(out, entry + kPrcEntryIdOffset, resource.id);
  Put32(out, entry + kPrcEntryDataOffset, offset);
}

// The start of the image of a checked database: header, entries and
// padding. The blocks follow it in the order app info, sort info, entries.
template <class Db>
std::vector<uint8_t> ImageHead(const Db& db) {
  using F = Format<Db>;
  const auto& entries = F::Entries(db);
  const size_t count = entries.size();
  const size_t entriesEnd = kPdbHeaderSize + count * F::kEntrySize;
  std::vector<uint8_t> out(entriesEnd + kPdbPaddingSize, 0);
  PutHeaderFields(db, out);
  Put16(out, kPdbRecordCountOffset, static_cast<uint16_t>(count));

  size_t at = out.size();
  auto place = [&](const std::vector<uint8_t>& block) {
    const size_t start = at;
    at += block.size();
    return static_cast<uint32_t>(start);
  };
  Put32(out, kPdbAppInfoOffsetOffset, db.appInfo.empty() ? 0 : place(db.appInfo));
  Put32(out, kPdbSortInfoOffsetOffset, db.sortInfo.empty() ? 0 : place(db.sortInfo));
  for (size_t i = 0; i < count; ++i) {
    PutEntry(out, kPdbHeaderSize + i * F::kEntrySize, entries[i], place(entries[i].data));
  }
  return out;
}

// Hands the image of a checked database to write, piece by piece in file
// order, without building it whole; false as soon as write fails.
template <class Db, class Write>
bool EmitImage(const Db& db, Write&& write) {
  const std::vector<uint8_t> head = ImageHead(db);
  if (!write(head.data(), head.size())) return false;
  if (!write(db.appInfo.data(), db.appInfo.size())) return false;
  if (!write(db.sortInfo.data(), db.sortInfo.size())) return false;
  for (const auto& entry : Format<Db>::Entries(db)) {
    if (!write(entry.data.data(), entry.data.size())) return false;
  }
  return true;
}
// Gathers small pieces into writes of up to kStagingSize bytes for
// writeAll(data, size), which writes a whole piece or fails.
constexpr size_t kStagingSize = 65536;

template <class WriteAll>
class StagedWriter {
 public:
  explicit StagedWriter(WriteAll& writeAll, uint64_t total)
      : writeAll_(writeAll),
        capacity_(static_cast<size_t>(std::min<uint64_t>(total, kStagingSize))) {
    staging_.reserve(capacity_);
  }
  bool operator()(const uint8_t* data, size_t size) {
    while (size > 0) {
      if (staging_.size() == capacity_ && !Flush()) return false;
      const size_t take = std::min(size, capacity_ - staging_.size());
      staging_.insert(staging_.end(), data, data + take);
      data += take;
      size -= take;
    }
    return true;
  }
  bool Flush() {
    if (staging_.empty()) return true;
    const bool written = writeAll_(staging_.data(), staging_.size());
    staging_.clear();
    return written;
  }

 private:
  WriteAll& writeAll_;
  size_t capacity_;
  std::vector<uint8_t> staging_;
};

template <class Db>
PdbError SerializeImage(const Db& db, std::vector<uint8_t>* bytes, std::string* message) {
  uint64_t total = 0;
  const PdbError checked = CheckImage(db, &total, message);
  if (checked != PdbError::kNone) return checked;
  std::vector<uint8_t> out;
  out.reserve(static_cast<size_t>(total));
  EmitImage(db, [&](const uint8_t* data, size_t size) {
    out.insert(out.end(), data, data + size);
    return true;
  });
  *bytes = std::move(out);
  return PdbError::kNone;
}

}  // namespace

PdbError SerializePdb(const PdbDatabase& db, std::vector<uint8_t>* bytes, std::string* message) {
  return SerializeImage(db, bytes, message);
}

PdbError SerializePrc(const PrcDatabase& db, std::vector<uint8_t>* bytes, std::string* message) {
  return SerializeImage(db, bytes, message);
}

namespace {

// The database to write and its image's size, for ReplaceFileAtomically.
template <class Db>
struct ImageToWrite {
  const Db* db;
  uint64_t total;
};

// The image goes to the file in pieces gathered into writes of up to
// 64 KiB; it is never built whole in memory.
template <class Db>
bool EmitImageTo(FileWriter& writer, void* context) {
  const auto& image = *static_cast<const ImageToWrite<Db>*>(context);
  auto writeAll = [&writer](const uint8_t* data, size_t size) { return writer.Write(data, size); };
  StagedWriter<decltype(writeAll)> staged(writeAll, image.total);
  return EmitImage(*image.db, staged) && staged.Flush();
}

template <class Db>
PdbError WriteImageAtomically(const std::string& path, const Db& db, std::string* message) {
  uint64_t total = 0;
  std::string what;
  const PdbError checked = CheckImage(db, &total, &what);
  if (checked != PdbError::kNone) return FailAt(message, checked, path, what);
  ImageToWrite<Db> image{&db, total};
  FileFailure failure;
  if (!ReplaceFileAtomically(path, EmitImageTo<Db>, &image, &failure)) {
    return FailAt(message, PdbError::kFileIo, failure.path, failure.text);
  }
  return PdbError::kNone;
}

}  // namespace

PdbError WritePdbFileAtomically(const std::string& path, const PdbDatabase& db,
                                std::string* message) {
  return WriteImageAtomically(path, db, message);
}

PdbError WritePrcFileAtomically(const std::string& path, const PrcDatabase& db,
                                std::string* message) {
  return WriteImageAtomically(path, db, message);
}

}  // namespace sormel
