/*
 * Wraps raw record images in an in-memory handheld database, numbering the records as it goes, and
 * overwrites single big-endian words inside such images.
 */
#include "examples/record_images.h"

#include <utility>

#include "base/coding.h"
#include "base/record_layout.h"

namespace sormel::images {

PdbDatabase ApplicationDatabase(const char* name, std::vector<Bytes> records, uint32_t created,
                                uint32_t modified) {
  PdbDatabase db;
  db.name = name;
  db.type = {'D', 'A', 'T', 'A'};
  db.creator = {layout::kCreator[0], layout::kCreator[1], layout::kCreator[2],
                layout::kCreator[3]};
  db.creationDate = created;
  db.modificationDate = modified;
  uint32_t uniqueId = 1;
  for (Bytes& data : records) {
    PdbRecord record;
    record.uniqueId = uniqueId++;
    // The vector was passed by value, so its buffers can be moved out without a copy.
    record.data = std::move(data);
    db.records.push_back(std::move(record));
  }
  // The counter already stands one past the last id: three records give 4, none gives 1.
  db.uniqueIdSeed = uniqueId;
  return db;
}

// The checked access to the word's last byte keeps the write inside the
// image.
void PutBe16(Bytes& bytes, size_t at, uint16_t value) {
  WriteBe16(&bytes.at(at + 1) - 1, value);
}

void PutBe32(Bytes& bytes, size_t at, uint32_t value) {
  // In an 8-byte image, 4 is the last offset accepted; 5 makes at() throw std::out_of_range before
  // anything is written.
  WriteBe32(&bytes.at(at + 3) - 3, value);
}

}  // namespace sormel::images
