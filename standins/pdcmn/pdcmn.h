// The Palm Desktop common library: its start-up call and the HotSync action
// dialog.
//
// The action dialog offers four choices and a flag for one conduit. On
// Windows it is a modal Win32 dialog parented to the active window; elsewhere
// it asks on the controlling terminal (/dev/tty). Either way a host can have
// it answered by a script instead of a person (PdcmnSetScriptedAnswer), and
// the library remembers what the last dialog showed (PdcmnLastDialog).
#pragma once

#include <cstdint>

// Unlike the other platform stand-ins this library exports a C++ class, so
// on Windows its exports are marked in the source (dllexport when building
// the DLL, dllimport for its users) instead of being listed in a .def file.
#if defined(_WIN32)
#if defined(PDCMN_BUILDING)
#define PDCMN_API __declspec(dllexport)
#else
#define PDCMN_API __declspec(dllimport)
#endif
#else
#define PDCMN_API __attribute__((visibility("default")))
#endif

extern "C" {

// Prepares the library for use by a conduit; the result is not used.
PDCMN_API int InitPdcmn5DLL();

// --- Called by the host -----------------------------------------------------
// Keeps the dialog's current choice or flag when given as the scripted one.
inline constexpr int32_t kPdcmnKeep = INT32_MIN;

// Every action dialog run from now on answers at once, without showing:
// with OK when ok is non-zero (setting the choice and the flag to the given
// values, each unless it is kPdcmnKeep), with Cancel otherwise (changing
// nothing). Stays in force until PdcmnClearScriptedAnswer.
PDCMN_API void PdcmnSetScriptedAnswer(int32_t ok, int32_t choice, int32_t flag);
// Action dialogs are shown to the user again.
PDCMN_API void PdcmnClearScriptedAnswer(void);

// How many action dialogs have been run since the library was loaded.
PDCMN_API int32_t PdcmnDialogRunCount(void);

// Calls observer(ctx) each time an action dialog run starts, after it has
// been counted and remembered and before it is shown or answered by the
// script; null stops the calls. Lets a host or test look at its own state
// while a conduit's dialog is up.
PDCMN_API void PdcmnSetDialogObserver(void (*observer)(void* ctx), void* ctx);

// How many times InitPdcmn5DLL has been called since the library was loaded.
PDCMN_API int32_t PdcmnInitCount(void);

// What the last action dialog run showed when it started: its text (copied
// into text, at most textSize - 1 characters and a terminator), the choice
// and flag it preselected, and its parent window. Returns 0, or -1 when no
// dialog has run yet (the out values are then untouched). Any out pointer may
// be null.
PDCMN_API int32_t PdcmnLastDialog(char* text, uint32_t textSize, int32_t* choice, int32_t* flag,
                                  void** parent);

}  // extern "C"

// Results of a modal run, the values of the Windows dialog results.
inline constexpr int kDialogOk = 1;      // ended with OK
inline constexpr int kDialogCancel = 2;  // cancelled, closed, or could not be shown

// A modal dialog. Derived dialogs are destroyed through this class.
class PDCMN_API CBaseDialog {
 public:
  // parent: the owner window (an HWND on Windows), may be null.
  explicit CBaseDialog(void* parent);
  virtual ~CBaseDialog();
  CBaseDialog(const CBaseDialog&) = delete;
  CBaseDialog& operator=(const CBaseDialog&) = delete;

  // Shows the dialog and returns when it is closed: kDialogOk when the user
  // ended it with OK, kDialogCancel otherwise.
  virtual int DoModal() = 0;

  void* Parent() const { return parent_; }

  // The calling thread's active window, the parent a dialog is given; null
  // where there are no windows.
  static void* ActiveWindow();

 private:
  void* parent_;
};

// The HotSync action dialog: which way a conduit synchronises next time.
class PDCMN_API CHotSyncActionDlg : public CBaseDialog {
 public:
  // Choices, in the order the dialog lists them.
  static constexpr int32_t kChoiceSynchronize = 0;        // "Synchronize the files"
  static constexpr int32_t kChoiceDesktopToHandheld = 1;  // "Desktop overwrites handheld"
  static constexpr int32_t kChoiceHandheldToDesktop = 2;  // "Handheld overwrites Desktop"
  static constexpr int32_t kChoiceDoNothing = 3;          // "Do nothing"
  static constexpr int32_t kChoiceCount = 4;
  // The text holds at most kTextCapacity - 1 characters.
  static constexpr uint32_t kTextCapacity = 256;

  // Starts with an empty text, the first choice and the flag clear.
  explicit CHotSyncActionDlg(void* parent);
  ~CHotSyncActionDlg() override;

  // After OK the choice and the flag hold the user's answer; after Cancel
  // they are as they were.
  int DoModal() override;

  // The conduit's name, shown in the dialog. Copied; a null text is empty,
  // a longer one is cut.
  void SetText(const char* text);
  const char* Text() const { return text_; }

  // The selected choice: 0 to 3 as listed above. After OK a dialog in which
  // no choice is selected reports -1.
  void SetChoice(int32_t choice) { choice_ = choice; }
  int32_t Choice() const { return choice_; }

  // "Set as default": non-zero when checked.
  void SetFlag(int32_t flag) { flag_ = flag; }
  int32_t Flag() const { return flag_; }

  // The texts of the four choices and of the flag.
  static const char* ChoiceText(int32_t choice);
  static const char* FlagText();

 private:
  char text_[kTextCapacity];
  int32_t choice_;
  int32_t flag_;
};
