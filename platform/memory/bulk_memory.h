// Large zero-filled blocks straight from the operating system: the one
// memory call the record lists need, kept behind this narrow interface.
#pragma once

#include <cstddef>

namespace sormel {

// A block of at least `bytes` bytes, every byte zero, aligned to a page;
// nullptr when the system has no memory for it (or bytes is 0). The pages
// come from the system already cleared, so nothing has to be written to
// clear them; a block of a megabyte or more is backed by large pages where
// the system offers them, so it is brought in with a few faults instead of
// one per 4 KiB page. Release it with FreeBulkBlock and the same size.
void* AllocBulkBlock(size_t bytes);
void FreeBulkBlock(void* block, size_t bytes);

}  // namespace sormel
