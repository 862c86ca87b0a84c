// Integer calendar arithmetic over year indexes (year - 1900) and day numbers
// (day 1 = 1 January 1901), and the handheld's seconds count DeviceSeconds.
#pragma once

#include <cstdint>

namespace sormel {

int IsLeapYear(uint32_t year);
int DaysInMonth(int32_t month, uint32_t yearIndex);
uint32_t MonthStartOffset(uint32_t month);
uint32_t YearIndexDays(uint32_t k);
uint32_t DateToDayNumber(uint32_t yearIndex, uint32_t month, uint32_t day);
void DayNumberToDate(int32_t dayNumber, uint32_t* yearIndex, uint32_t* month, uint32_t* day);
int32_t SecondsOfDay(int32_t hour, int32_t minute, int32_t second);
uint32_t TextToDeviceSeconds(const char* text);

}  // namespace sormel
