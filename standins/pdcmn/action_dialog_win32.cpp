// The action dialog as a modal Win32 dialog. Its template is built in
// memory: a caption, the conduit's name, four radio buttons, the check box,
// OK and Cancel.
#include <windows.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "standins/pdcmn/action_dialog_ui.h"
#include "standins/pdcmn/pdcmn.h"

void* CBaseDialog::ActiveWindow() {
  return GetActiveWindow();
}

namespace pdcmn {
namespace {

constexpr wchar_t kTitle[] = L"Change HotSync Action";
constexpr wchar_t kFontName[] = L"MS Shell Dlg";
constexpr WORD kFontPoints = 8;

// Control ids; OK and Cancel use the system's IDOK and IDCANCEL.
constexpr WORD kIdText = 100;
// The ids must stay consecutive, because CheckRadioButton takes them as a range and DialogProc
// gets each id by adding the choice's index.
constexpr WORD kIdFirstChoice = 101;  // 101 to 104, one per choice
constexpr WORD kIdFlag = 110;

// Predefined window classes, by atom.
constexpr WORD kClassButton = 0x0080;
constexpr WORD kClassStatic = 0x0082;

// Dialog units.
constexpr short kWidth = 200;
constexpr short kMargin = 7;
constexpr short kRowHeight = 12;
constexpr short kButtonWidth = 50;
constexpr short kButtonHeight = 14;

// Builds a dialog template: a DLGTEMPLATE with its menu, class, title and
// font, then one DLGITEMTEMPLATE per control, each on a 4-byte boundary.
class TemplateWriter {
 public:
  // Writes the fields in the order the system reads them, so no call here can be moved. itemCount
  // must match the number of Item calls that follow, and the font size and name are expected only
  // because the style has DS_SETFONT.
  void Header(DWORD style, WORD itemCount, short cx, short cy, const wchar_t* title) {
    Dword(style);
    Dword(0);  // extended style
    Word(itemCount);
    Word(0);  // x
    Word(0);  // y
    Word(static_cast<WORD>(cx));
    Word(static_cast<WORD>(cy));
    Word(0);  // no menu
    Word(0);  // the standard dialog class
    Text(title);
    Word(kFontPoints);  // DS_SETFONT
    Text(kFontName);
  }

  void Item(DWORD style, short x, short y, short cx, short cy, WORD id, WORD windowClass,
            const wchar_t* title) {
    Align();
    Dword(style | WS_CHILD | WS_VISIBLE);
    Dword(0);  // extended style
    Word(static_cast<WORD>(x));
    Word(static_cast<WORD>(y));
    Word(static_cast<WORD>(cx));
    Word(static_cast<WORD>(cy));
    Word(id);
    Word(0xFFFF);  // class given by atom
    Word(windowClass);
    Text(title);
    Word(0);  // no creation data
  }

  // The words, DWORD-aligned as DialogBoxIndirectParam requires.
  const DLGTEMPLATE* Get() {
    // Rounds up to whole DWORDs: 47 words would take 24, with the spare half left zero. The
    // returned pointer refers to storage_, so it holds only while the writer lives and Get is not
    // called again.
    storage_.assign((words_.size() + 1) / 2, 0);
    std::memcpy(storage_.data(), words_.data(), words_.size() * sizeof(WORD));
    return reinterpret_cast<const DLGTEMPLATE*>(storage_.data());
  }

 private:
  void Word(WORD w) { words_.push_back(w); }
  void Dword(DWORD d) {
    Word(LOWORD(d));
    Word(HIWORD(d));
  }
  void Text(const wchar_t* text) {
    for (; *text != L'\0'; ++text) Word(static_cast<WORD>(*text));
    Word(0);
  }
  void Align() {
    // An odd count is two bytes off a DWORD boundary. The header with this title and font takes 47
    // words, so one zero word is added and the first item starts at byte 96.
    if (words_.size() % 2 != 0) Word(0);
  }

  std::vector<WORD> words_;
  std::vector<DWORD> storage_;
};

// Carries the preselected values into the dialog and the answer out. It lives on RunActionDialog's
// stack, which is enough because the modal call returns only after the dialog has ended.
struct DialogState {
  const char* text;
  int32_t choice;
  int32_t flag;
};

INT_PTR CALLBACK DialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_INITDIALOG: {
      // lParam brings this pointer only with WM_INITDIALOG, so it is kept in the window for the
      // WM_COMMAND that needs it later.
      SetWindowLongPtrW(dialog, DWLP_USER, lParam);
      const auto* state = reinterpret_cast<const DialogState*>(lParam);
      SetDlgItemTextA(dialog, kIdText, state->text);
      // With a choice outside 0 to 3 no button is checked, and OK then reports -1 unless the user
      // picks one.
      if (state->choice >= 0 && state->choice < CHotSyncActionDlg::kChoiceCount) {
        CheckRadioButton(dialog, kIdFirstChoice,
                         kIdFirstChoice + CHotSyncActionDlg::kChoiceCount - 1,
                         kIdFirstChoice + state->choice);
      }
      CheckDlgButton(dialog, kIdFlag, state->flag != 0 ? BST_CHECKED : BST_UNCHECKED);
      return TRUE;
    }
    case WM_COMMAND:
      if (LOWORD(wParam) == IDOK) {
        auto* state = reinterpret_cast<DialogState*>(GetWindowLongPtrW(dialog, DWLP_USER));
        state->choice = -1;  // no radio button checked
        for (int32_t i = 0; i < CHotSyncActionDlg::kChoiceCount; ++i) {
          if (IsDlgButtonChecked(dialog, kIdFirstChoice + i) == BST_CHECKED) state->choice = i;
        }
        state->flag = IsDlgButtonChecked(dialog, kIdFlag) == BST_CHECKED ? 1 : 0;
        EndDialog(dialog, IDOK);
        return TRUE;
      }
      // Esc and the caption's close box arrive here too, as IDCANCEL. The state is not written, so
      // nothing the user clicked is kept.
      if (LOWORD(wParam) == IDCANCEL) {
        EndDialog(dialog, IDCANCEL);
        return TRUE;
      }
      return FALSE;
    default:
      return FALSE;
  }
}

// The choice texts as wide strings (they are plain ASCII).
std::wstring Widen(const char* text) {
  std::wstring wide;
  for (; *text != '\0'; ++text) wide.push_back(static_cast<unsigned char>(*text));
  return wide;
}

}  // namespace

int RunActionDialog(void* parent, const char* text, int32_t* choice, int32_t* flag) {
  constexpr WORD kItems = 2 + CHotSyncActionDlg::kChoiceCount + 2;  // text, choices, flag, buttons
  // In dialog units from the top: choices at 7 + 12 + 4 = 23, flag at 23 + 48 + 4 = 75, buttons at
  // 75 + 12 + 8 = 95, and the height is 95 + 14 + 7 = 116.
  const short choicesTop = kMargin + kRowHeight + 4;
  const short flagTop = choicesTop + CHotSyncActionDlg::kChoiceCount * kRowHeight + 4;
  const short buttonsTop = flagTop + kRowHeight + 8;
  const short height = buttonsTop + kButtonHeight + kMargin;
  const short innerWidth = kWidth - 2 * kMargin;

  TemplateWriter writer;
  writer.Header(DS_MODALFRAME | DS_SETFONT | WS_POPUP | WS_CAPTION | WS_SYSMENU, kItems, kWidth,
                height, kTitle);
  // The text is empty here and filled in by WM_INITDIALOG. SS_NOPREFIX shows an & in the name as
  // it is instead of underlining the next letter.
  writer.Item(SS_LEFT | SS_NOPREFIX, kMargin, kMargin, innerWidth, kRowHeight - 2, kIdText,
              kClassStatic, L"");
  for (int32_t i = 0; i < CHotSyncActionDlg::kChoiceCount; ++i) {
    // WS_GROUP on the first button alone makes the four one group, in which checking one clears
    // the others; the flag's own WS_GROUP ends it.
    const DWORD style = BS_AUTORADIOBUTTON | (i == 0 ? WS_GROUP | WS_TABSTOP : 0);
    const std::wstring label = Widen(CHotSyncActionDlg::ChoiceText(i));
    writer.Item(style, kMargin, static_cast<short>(choicesTop + i * kRowHeight), innerWidth,
                kRowHeight - 2, static_cast<WORD>(kIdFirstChoice + i), kClassButton, label.c_str());
  }
  const std::wstring flagLabel = Widen(CHotSyncActionDlg::FlagText());
  writer.Item(BS_AUTOCHECKBOX | WS_GROUP | WS_TABSTOP, kMargin, flagTop, innerWidth, kRowHeight - 2,
              kIdFlag, kClassButton, flagLabel.c_str());
  // OK starts at 200 - 7 - 100 - 4 = 89 and Cancel at 143, so Cancel ends at 193, on the right
  // margin.
  const short okLeft = kWidth - kMargin - 2 * kButtonWidth - 4;
  writer.Item(BS_DEFPUSHBUTTON | WS_GROUP | WS_TABSTOP, okLeft, buttonsTop, kButtonWidth,
              kButtonHeight, IDOK, kClassButton, L"OK");
  writer.Item(BS_PUSHBUTTON | WS_TABSTOP, static_cast<short>(okLeft + kButtonWidth + 4), buttonsTop,
              kButtonWidth, kButtonHeight, IDCANCEL, kClassButton, L"Cancel");

  // A working copy, so the caller's choice and flag change only after OK.
  DialogState state = {text, *choice, *flag};
  const INT_PTR result =
      DialogBoxIndirectParamW(GetModuleHandleW(nullptr), writer.Get(), static_cast<HWND>(parent),
                              DialogProc, reinterpret_cast<LPARAM>(&state));
  if (result == -1) {
    std::fprintf(stderr,
                 "HotSync action dialog: cannot create the dialog (error %lu); taken as Cancel\n",
                 static_cast<unsigned long>(GetLastError()));
    return kDialogCancel;
  }
  if (result != IDOK) return kDialogCancel;
  *choice = state.choice;
  *flag = state.flag;
  return kDialogOk;
}

}  // namespace pdcmn
