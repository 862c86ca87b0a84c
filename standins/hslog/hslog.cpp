#include "standins/hslog/hslog.h"

#include <deque>
#include <new>
#include <string>

namespace {

struct Entry {
  std::string text;
  int32_t activity;
};

// A deque keeps every stored entry where it is when more are added, so the
// text pointers handed out by HsLogGetEntry stay valid until HsLogClear.
std::deque<Entry>& Entries() {
  static std::deque<Entry> entries;
  return entries;
}

HsLogSink g_sink = nullptr;
void* g_sinkCtx = nullptr;

}  // namespace

extern "C" {

int32_t HsLogAddEntry(const char* text, int32_t activity, int32_t /*flag*/) {
  // Nothing may be thrown across the C interface: without memory for it the
  // entry is dropped, and the caller told.
  try {
    Entry& entry = Entries().emplace_back(Entry{text != nullptr ? text : "", activity});
    if (g_sink != nullptr) g_sink(entry.text.c_str(), entry.activity, g_sinkCtx);
    return 0;
  } catch (const std::bad_alloc&) {
    return -1;
  }
}

void HsLogSetSink(HsLogSink sink, void* ctx) {
  g_sink = sink;
  g_sinkCtx = ctx;
}

int32_t HsLogEntryCount(void) {
  return static_cast<int32_t>(Entries().size());
}

int32_t HsLogGetEntry(int32_t index, const char** text, int32_t* activity) {
  const std::deque<Entry>& entries = Entries();
  if (index < 0 || static_cast<size_t>(index) >= entries.size()) return -1;
  const Entry& entry = entries[static_cast<size_t>(index)];
  if (text != nullptr) *text = entry.text.c_str();
  if (activity != nullptr) *activity = entry.activity;
  return 0;
}

void HsLogClear(void) {
  Entries().clear();
}

}  // extern "C"
