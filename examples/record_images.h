// Handheld databases built for the generators: the example handheld and the
// benchmark workload write their records and databases through these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "palm/pdb/pdb_file.h"

namespace sormel::images {

using Bytes = std::vector<uint8_t>;

// A database of the application: the name, type "DATA", creator "KRZ7", the
// given creation and modification dates (seconds since 1904), the records
// with unique ids 1, 2, ... in order and the id seed after them.
PdbDatabase ApplicationDatabase(const char* name, std::vector<Bytes> records, uint32_t created,
                                uint32_t modified);

// A word at `at` of a record image, most significant byte first (the
// handheld's order). The image must reach past it.
void PutBe16(Bytes& bytes, size_t at, uint16_t value);
void PutBe32(Bytes& bytes, size_t at, uint32_t value);

}  // namespace sormel::images
