// Date-time texts and OLE dates: DeviceSeconds and event date fields turned
// into OLE dates (through text, as the platform's date class parses it),
// offsets added with day roll-over, and the texts printed in the event file.
#pragma once

#include <cstdint>

namespace sormel {

const char* DeviceSecondsToText(uint32_t deviceSeconds);
const char* DateFieldToText(const uint8_t* dateField);
const char* SwapTextHalves(const char* text);
double DeviceSecondsToOleDate(uint32_t deviceSeconds);
double DateFieldToOleDate(const uint8_t* dateField);  // nullptr: 1 January 1904
double OleDateAddOffset(double date, int32_t hours, int32_t minutes, int32_t seconds);
const char* OleDateToText(double date);

// SharedOleDate back to 0.0, status valid (part of ResetProcessState).
void ResetSharedOleDate();

}  // namespace sormel
