// The event file writer: appends the lines of the handheld's Event records
// (decoded by textfiles/event_decoder.h) to the PC's event file and puts
// them on stable storage.
#pragma once

#include <cstdint>

#include "handheld/record_list.h"

namespace sormel {

// Appends one line "time,source id,button code" per event of every Event
// node of list to pathStem + ".TXT" (created when missing, only ever appended
// to) and puts the file on stable storage, with its folder entry when the
// file is new or was empty. When the file ends in a cut line (no line end
// after its last byte), a line end is written before the first new line, so
// no new line is glued to it. Returns 0 when every line is on
// disk; 7 when some time offset was out of range (every line still written);
// 2 when the file cannot be opened, the path is longer than 259 characters
// (nothing written), or a write, flush or close failed (lines already written
// stay; the caller must not discard the handheld's events).
int32_t WriteEvtToTextFile(const char* pathStem, const RecordNode* list);

}  // namespace sormel
