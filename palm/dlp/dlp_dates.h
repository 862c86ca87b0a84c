// The dates of a database header (Palm dates: seconds since 1904) as DLP
// carries them (DlpDateTime), and back.
#pragma once

#include <cstdint>

#include "palm/dlp/dlp_calls.h"

namespace sormel::palm {

// A Palm date as a DLP date-time; 0 (never) is the date of year 0.
DlpDateTime DlpDateOfPalmSeconds(uint32_t secondsSince1904);

// The Palm date of a DLP date-time: 0 for the date of year 0 (never). False
// for a date that is none (month 13, 31 April, ...) or that a Palm date
// cannot hold (before 1904, after early 2040); *out is then unchanged.
bool PalmSecondsOfDlpDate(const DlpDateTime& date, uint32_t* out);

}  // namespace sormel::palm
