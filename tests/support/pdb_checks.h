// Checks on parsed Palm databases shared by the tests of several layers;
// light enough for any of them (only the .pdb/.prc types and gtest).
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "palm/pdb/pdb_file.h"

namespace sormel::test {

// Every header field and both blocks of two databases are equal.
inline void ExpectSameHeader(const PalmDatabaseHeader& got, const PalmDatabaseHeader& want) {
  EXPECT_EQ(got.name, want.name);
  EXPECT_EQ(got.attributes, want.attributes);
  EXPECT_EQ(got.version, want.version);
  EXPECT_EQ(got.creationDate, want.creationDate);
  EXPECT_EQ(got.modificationDate, want.modificationDate);
  EXPECT_EQ(got.backupDate, want.backupDate);
  EXPECT_EQ(got.modificationNumber, want.modificationNumber);
  EXPECT_EQ(got.type, want.type);
  EXPECT_EQ(got.creator, want.creator);
  EXPECT_EQ(got.uniqueIdSeed, want.uniqueIdSeed);
  EXPECT_EQ(got.appInfo, want.appInfo);
  EXPECT_EQ(got.sortInfo, want.sortInfo);
}

// The same records, in the same order: id, attributes, category, bytes.
inline void ExpectSameRecords(const std::vector<PdbRecord>& got,
                              const std::vector<PdbRecord>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].uniqueId, want[i].uniqueId) << i;
    EXPECT_EQ(got[i].attributes, want[i].attributes) << i;
    EXPECT_EQ(got[i].category, want[i].category) << i;
    EXPECT_EQ(got[i].data, want[i].data) << i;
  }
}

// The same resources, in the same order: type, id, bytes.
inline void ExpectSameResources(const std::vector<PrcResource>& got,
                                const std::vector<PrcResource>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].type, want[i].type) << i;
    EXPECT_EQ(got[i].id, want[i].id) << i;
    EXPECT_EQ(got[i].data, want[i].data) << i;
  }
}

}  // namespace sormel::test
