/*
 * Keeps the action dialog's values and runs it, either by script or through the platform's
 * RunActionDialog. Each run is first recorded and counted, then announced to the observer, and
 * only after that answered. The script, the observer, the last shown values and the counters are
 * file-level state shared by all dialog objects, so a script set once answers every later run
 * until it is cleared.
 */
#include "standins/pdcmn/pdcmn.h"

#include <cstring>

#include "standins/pdcmn/action_dialog_ui.h"

namespace {

int initCount = 0;

// Indexed by the kChoice constants, so the order must follow their values.
constexpr const char* kChoiceTexts[CHotSyncActionDlg::kChoiceCount] = {
    "Synchronize the files",
    "Desktop overwrites handheld",
    "Handheld overwrites Desktop",
    "Do nothing",
};
constexpr char kFlagText[] = "Set as default";

// Copies at most capacity - 1 characters of text and a terminator; a null
// text is taken as empty.
void CopyBounded(char* out, uint32_t capacity, const char* text) {
  // Without this return, capacity - 1 would wrap round to the largest uint32_t and the copy would
  // have no bound.
  if (capacity == 0) return;
  uint32_t n = 0;
  if (text != nullptr) {
    while (n < capacity - 1 && text[n] != '\0') ++n;
    std::memcpy(out, text, n);
  }
  out[n] = '\0';
}

// The host's scripted answer, in force while `active`.
struct ScriptedAnswer {
  bool active = false;
  bool ok = false;
  int32_t choice = kPdcmnKeep;
  int32_t flag = kPdcmnKeep;
};
ScriptedAnswer scripted;

// What the last dialog run showed when it started.
struct ShownDialog {
  char text[CHotSyncActionDlg::kTextCapacity] = {};
  int32_t choice = 0;
  int32_t flag = 0;
  void* parent = nullptr;
};
ShownDialog lastShown;
int32_t runCount = 0;

// The host's observer of dialog runs, called while set.
void (*dialogObserver)(void*) = nullptr;
void* dialogObserverCtx = nullptr;

}  // namespace

extern "C" int InitPdcmn5DLL() {
  // Nothing to prepare in this stand-in beyond counting the calls.
  return ++initCount;
}

extern "C" void PdcmnSetScriptedAnswer(int32_t ok, int32_t choice, int32_t flag) {
  scripted.active = true;
  scripted.ok = ok != 0;
  scripted.choice = choice;
  scripted.flag = flag;
}

extern "C" void PdcmnClearScriptedAnswer(void) {
  scripted = ScriptedAnswer{};
}

extern "C" int32_t PdcmnDialogRunCount(void) {
  return runCount;
}

extern "C" void PdcmnSetDialogObserver(void (*observer)(void* ctx), void* ctx) {
  dialogObserver = observer;
  dialogObserverCtx = ctx;
}

extern "C" int32_t PdcmnInitCount(void) {
  return initCount;
}

extern "C" int32_t PdcmnLastDialog(char* text, uint32_t textSize, int32_t* choice, int32_t* flag,
                                   void** parent) {
  // lastShown holds only its initial values until the first run, and the run count tells the two
  // apart.
  if (runCount == 0) return -1;
  if (text != nullptr) CopyBounded(text, textSize, lastShown.text);
  if (choice != nullptr) *choice = lastShown.choice;
  if (flag != nullptr) *flag = lastShown.flag;
  if (parent != nullptr) *parent = lastShown.parent;
  return 0;
}

CBaseDialog::CBaseDialog(void* parent) : parent_(parent) {}
CBaseDialog::~CBaseDialog() = default;

CHotSyncActionDlg::CHotSyncActionDlg(void* parent)
    : CBaseDialog(parent), text_{}, choice_(kChoiceSynchronize), flag_(0) {}

CHotSyncActionDlg::~CHotSyncActionDlg() = default;

void CHotSyncActionDlg::SetText(const char* text) {
  CopyBounded(text_, kTextCapacity, text);
}

const char* CHotSyncActionDlg::ChoiceText(int32_t choice) {
  return choice >= 0 && choice < kChoiceCount ? kChoiceTexts[choice] : "";
}

const char* CHotSyncActionDlg::FlagText() {
  return kFlagText;
}

int CHotSyncActionDlg::DoModal() {
  // Taken before any answer, so PdcmnLastDialog reports the preselected values even after OK has
  // changed them.
  CopyBounded(lastShown.text, sizeof lastShown.text, text_);
  lastShown.choice = choice_;
  lastShown.flag = flag_;
  lastShown.parent = Parent();
  ++runCount;
  // Called before the script is looked at, so an observer that sets or clears the scripted answer
  // affects this very run.
  if (dialogObserver != nullptr) dialogObserver(dialogObserverCtx);

  if (!scripted.active) return pdcmn::RunActionDialog(Parent(), text_, &choice_, &flag_);
  if (!scripted.ok) return kDialogCancel;
  // kPdcmnKeep is INT32_MIN, which leaves -1 free to be scripted as the answer with no choice
  // selected.
  if (scripted.choice != kPdcmnKeep) choice_ = scripted.choice;
  if (scripted.flag != kPdcmnKeep) flag_ = scripted.flag;
  return kDialogOk;
}
