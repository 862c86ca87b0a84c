// The sync action configuration entries.
#include "conduit/configure.h"

#include <cstring>
#include <memory>
#include <new>

#include "base/coding.h"
#include "conduit/entry_guard.h"
#include "conduit/module_context.h"
#include "standins/pdcmn/pdcmn.h"

using sormel::ReadLe32;
using sormel::WriteLe32;

namespace {

// The request record holds at most this many characters of the user name.
constexpr uint32_t kRequestUserNameMax = kInfoRequestUserNameSize - 1;
static_assert(kRequestUserNameMax <= kCfgInfoUserNameRoom,
              "the name scan stays inside the information record");

// CfgConduit gets the name through GetConduitInfo with an answer of this
// size, ConfigureConduit through GetConduitName with a buffer of this size.
constexpr uint32_t kInfoAnswerSize = 256;
constexpr uint16_t kNameBufferSize = 80;

// CfgConduit: the choice shown for the host's current sync type, taken as
// unsigned (so every negative type shows "Do nothing").
int32_t PreselectedChoice(uint32_t currentSyncType) {
  switch (currentSyncType) {
    case 0:
    case 1:
      return CHotSyncActionDlg::kChoiceSynchronize;
    case 2:
      return CHotSyncActionDlg::kChoiceHandheldToDesktop;
    case 3:
      return CHotSyncActionDlg::kChoiceDesktopToHandheld;
    default:
      return CHotSyncActionDlg::kChoiceDoNothing;
  }
}

// CfgConduit: the sync type for the choice the dialog reports after OK.
int32_t ChosenSyncType(int32_t choice) {
  switch (choice) {
    case CHotSyncActionDlg::kChoiceSynchronize:
      return kSyncTypeSynchronize;
    case CHotSyncActionDlg::kChoiceDesktopToHandheld:
      return kSyncTypePcToHandheld;
    case CHotSyncActionDlg::kChoiceHandheldToDesktop:
      return kSyncTypeHandheldToPc;
    default:  // "Do nothing", or no choice at all
      return kSyncTypeDoNothing;
  }
}

uint32_t PreferenceWord(int32_t flag) {
  return flag != 0 ? kPreferenceDefault : kPreferenceOnce;
}

// The dialog, parented to the active window and destroyed through its base.
// No exception may leave an entry, so when memory runs out `dialog` is null
// and the entry ends as if the dialog had been cancelled.
struct ActionDialog {
  ActionDialog()
      : dialog(new (std::nothrow) CHotSyncActionDlg(CBaseDialog::ActiveWindow())), owner(dialog) {}
  CHotSyncActionDlg* dialog;
  std::unique_ptr<CBaseDialog> owner;
};

}  // namespace

namespace sormel {

void BuildInfoRequest(const uint8_t* info, uint8_t* request) {
  std::memset(request, 0, kInfoRequestSize);
  WriteLe32(request + kInfoRequestVersionOffset, 1);
  WriteLe32(request + kInfoRequestSizeOffset, kInfoRequestSize);
  WriteLe32(request + kInfoRequestCreatorOffset, ReadLe32(info + kCfgInfoCreatorOffset));
  WriteLe32(request + kInfoRequestUserIdOffset, ReadLe32(info + kCfgInfoUserIdOffset));
  // A bounded scan: the host's name need not be terminated within the first
  // 63 characters (or at all), and nothing past them is read.
  const uint8_t* name = info + kCfgInfoUserNameOffset;
  uint32_t length = 0;
  while (length < kRequestUserNameMax && name[length] != 0) ++length;
  std::memcpy(request + kInfoRequestUserNameOffset, name, length);
  // The terminator and the rest of the name field are already zero.
}

}  // namespace sormel

namespace {

int32_t Configure(int32_t cfgType, void* info, uint32_t* size) {
  if (info == nullptr) return kErrNullCfgInfo;
  if (size == nullptr) return kErrNullCfgSize;
  if (*size != kCfgInfoSize) return kErrBadCfgSize;
  if (cfgType != kCfgTypeAction) return kErrBadCfgType;
  auto* record = static_cast<uint8_t*>(info);
  if (ReadLe32(record + kCfgInfoVersionOffset) != kCfgInfoVersion) return kErrBadCfgVersion;

  uint8_t request[kInfoRequestSize];
  sormel::BuildInfoRequest(record, request);

  ActionDialog action;
  if (action.dialog == nullptr) return kCfgCancelled;
  char answer[kInfoAnswerSize] = {};
  uint32_t answerSize = sizeof answer;
  // The request is well formed, so this cannot fail; were it to, the answer
  // stays empty and the dialog shows no name.
  GetConduitInfo(kInfoConduitName, request, answer, &answerSize);
  answer[sizeof answer - 1] = '\0';
  action.dialog->SetText(answer);
  action.dialog->SetChoice(PreselectedChoice(ReadLe32(record + kCfgInfoCurrentTypeOffset)));

  if (action.dialog->DoModal() != kDialogOk) return kCfgCancelled;
  WriteLe32(record + kCfgInfoChosenTypeOffset,
            static_cast<uint32_t>(ChosenSyncType(action.dialog->Choice())));
  WriteLe32(record + kCfgInfoPreferenceOffset, PreferenceWord(action.dialog->Flag()));
  return 0;
}

int32_t ConfigurePreferences(void* preferences) {
  // The host passes its record by reference; a null address has no record
  // to show or answer into, so nothing is done.
  if (preferences == nullptr) return kCfgCancelled;
  auto* record = static_cast<uint8_t*>(preferences);

  ActionDialog action;
  if (action.dialog == nullptr) return kCfgCancelled;
  WriteLe32(record + kPrefRecordPreferenceOffset, kPreferenceUnset);

  char name[kNameBufferSize];
  GetConduitName(name, kNameBufferSize);
  action.dialog->SetText(name);

  // Only a PC-to-handheld type is preselected, and as the first choice;
  // every other type leaves the dialog's own starting choice.
  const auto syncType = static_cast<int32_t>(ReadLe32(record + kPrefRecordSyncTypeOffset));
  if (syncType == kSyncTypePcToHandheld) {
    action.dialog->SetChoice(CHotSyncActionDlg::kChoiceSynchronize);
  }

  if (action.dialog->DoModal() != kDialogOk) return kCfgCancelled;
  if (action.dialog->Choice() == CHotSyncActionDlg::kChoiceDesktopToHandheld) {
    WriteLe32(record + kPrefRecordSyncTypeOffset, static_cast<uint32_t>(kSyncTypePcToHandheld));
  }
  WriteLe32(record + kPrefRecordPreferenceOffset, PreferenceWord(action.dialog->Flag()));
  return 0;
}

}  // namespace

extern "C" {

int32_t CfgConduit(int32_t cfgType, void* info, uint32_t* size) {
  sormel::ModuleContextGuard context;
  return sormel::RunGuarded([&] { return Configure(cfgType, info, size); });
}

int32_t ConfigureConduit(void* preferences) {
  sormel::ModuleContextGuard context;
  return sormel::RunGuarded([&] { return ConfigurePreferences(preferences); });
}

}  // extern "C"
