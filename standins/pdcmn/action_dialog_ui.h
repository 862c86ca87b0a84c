// The part of the action dialog that a person sees: a Win32 dialog on
// Windows, the controlling terminal elsewhere. Internal to the library.
#pragma once

#include <cstdint>

namespace pdcmn {

// Shows the dialog with the given text, choice and flag preselected and
// waits for the answer. Returns kDialogOk and stores the answer in choice and
// flag, or returns kDialogCancel and leaves them alone when the user cancels
// or the dialog cannot be shown (the reason then goes to stderr).
int RunActionDialog(void* parent, const char* text, int32_t* choice, int32_t* flag);

}  // namespace pdcmn
