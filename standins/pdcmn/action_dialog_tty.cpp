// The action dialog on the controlling terminal, for systems without
// windows. It lists the choices with the current one marked, then asks for
// the choice, the flag and the confirmation, one line each. The end of input
// or an interrupt (Ctrl-C) at any prompt cancels the dialog.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "standins/pdcmn/action_dialog_ui.h"
#include "standins/pdcmn/pdcmn.h"

void* CBaseDialog::ActiveWindow() {
  return nullptr;
}

namespace pdcmn {
namespace {

constexpr char kTerminalPath[] = "/dev/tty";
constexpr char kTitle[] = "Change HotSync Action";
// Answers are short; a longer line is read to its end and rejected.
constexpr size_t kAnswerCapacity = 16;

volatile sig_atomic_t interrupted = 0;
void OnInterrupt(int) {
  interrupted = 1;
}

enum class Input { kLine, kEnd, kInterrupted };

// While alive, an interrupt no longer ends the process but is noted, and is
// let through only while the dialog waits for input (so it cannot slip in
// between the test of the note and the wait). The caller's handler and
// signal mask come back afterwards; an interrupt that arrived meanwhile has
// been taken as the answer and is not passed on.
class InterruptCatcher {
 public:
  InterruptCatcher() {
    interrupted = 0;
    struct sigaction action = {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: the wait returns on an interrupt
    sigaction(SIGINT, &action, &savedAction_);
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    pthread_sigmask(SIG_BLOCK, &block, &savedMask_);
    waitMask_ = savedMask_;
    sigdelset(&waitMask_, SIGINT);
  }
  ~InterruptCatcher() {
    // Unblock first, so a pending interrupt reaches OnInterrupt, not the
    // caller's handler.
    pthread_sigmask(SIG_SETMASK, &savedMask_, nullptr);
    sigaction(SIGINT, &savedAction_, nullptr);
  }
  InterruptCatcher(const InterruptCatcher&) = delete;
  InterruptCatcher& operator=(const InterruptCatcher&) = delete;

  const sigset_t* WaitMask() const { return &waitMask_; }

 private:
  struct sigaction savedAction_ = {};
  sigset_t savedMask_;
  sigset_t waitMask_;
};

void WriteText(int fd, const char* text) {
  size_t left = std::strlen(text);
  while (left > 0) {
    const ssize_t n = write(fd, text, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the terminal is gone; the next read will tell
    text += n;
    left -= static_cast<size_t>(n);
  }
}

// Reads one line into line (capacity kAnswerCapacity), without its line end
// and with leading and trailing blanks removed. tooLong tells that the line
// did not fit; it has then been read to its end all the same.
Input ReadAnswer(int fd, const InterruptCatcher& catcher, char* line, bool* tooLong) {
  size_t length = 0;
  *tooLong = false;
  for (;;) {
    if (interrupted) return Input::kInterrupted;
    pollfd wait = {fd, POLLIN, 0};
    const int ready = ppoll(&wait, 1, nullptr, catcher.WaitMask());
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Input::kEnd;
    }
    char c = 0;
    const ssize_t n = read(fd, &c, 1);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return Input::kEnd;
    if (c == '\n' || c == '\r') break;
    if (length < kAnswerCapacity - 1) {
      line[length++] = c;
    } else {
      *tooLong = true;
    }
  }
  while (length > 0 && (line[length - 1] == ' ' || line[length - 1] == '\t')) --length;
  line[length] = '\0';
  size_t start = 0;
  while (line[start] == ' ' || line[start] == '\t') ++start;
  std::memmove(line, line + start, length - start + 1);
  return Input::kLine;
}

bool IsChoice(int32_t choice) {
  return choice >= 0 && choice < CHotSyncActionDlg::kChoiceCount;
}

void ShowDialog(int fd, const char* text, int32_t choice, int32_t flag) {
  char line[CHotSyncActionDlg::kTextCapacity + 64];
  std::snprintf(line, sizeof line, "\n%s\n  Conduit: %s\n", kTitle, text);
  WriteText(fd, line);
  for (int32_t i = 0; i < CHotSyncActionDlg::kChoiceCount; ++i) {
    std::snprintf(line, sizeof line, "  %d (%c) %s\n", static_cast<int>(i), i == choice ? '*' : ' ',
                  CHotSyncActionDlg::ChoiceText(i));
    WriteText(fd, line);
  }
  std::snprintf(line, sizeof line, "    [%c] %s\n", flag != 0 ? 'x' : ' ',
                CHotSyncActionDlg::FlagText());
  WriteText(fd, line);
}

// The three questions. Each is asked again until it gets a valid answer.
// Returns kDialogOk with the answer in choice and flag, or kDialogCancel.
int AskAnswers(int fd, const InterruptCatcher& catcher, int32_t* choice, int32_t* flag) {
  char answer[kAnswerCapacity];
  bool tooLong = false;
  char prompt[96];

  // A dialog with no choice selected keeps none on Enter and reports -1.
  int32_t newChoice = IsChoice(*choice) ? *choice : -1;
  for (;;) {
    if (IsChoice(newChoice)) {
      std::snprintf(prompt, sizeof prompt,
                    "Choice 0-3 (Enter keeps %d): ", static_cast<int>(newChoice));
    } else {
      std::snprintf(prompt, sizeof prompt, "Choice 0-3 (Enter keeps none): ");
    }
    WriteText(fd, prompt);
    const Input got = ReadAnswer(fd, catcher, answer, &tooLong);
    if (got != Input::kLine) return kDialogCancel;
    if (!tooLong && answer[0] == '\0') break;
    if (!tooLong && answer[0] >= '0' && answer[0] <= '3' && answer[1] == '\0') {
      newChoice = answer[0] - '0';
      break;
    }
    WriteText(fd, "Please answer 0, 1, 2 or 3.\n");
  }

  int32_t newFlag = *flag != 0 ? 1 : 0;
  for (;;) {
    std::snprintf(prompt, sizeof prompt,
                  "%s, y or n (Enter keeps %c): ", CHotSyncActionDlg::FlagText(),
                  newFlag != 0 ? 'y' : 'n');
    WriteText(fd, prompt);
    const Input got = ReadAnswer(fd, catcher, answer, &tooLong);
    if (got != Input::kLine) return kDialogCancel;
    if (!tooLong && answer[0] == '\0') break;
    if (!tooLong && answer[1] == '\0' && (answer[0] == 'y' || answer[0] == 'Y')) {
      newFlag = 1;
      break;
    }
    if (!tooLong && answer[1] == '\0' && (answer[0] == 'n' || answer[0] == 'N')) {
      newFlag = 0;
      break;
    }
    WriteText(fd, "Please answer y or n.\n");
  }

  for (;;) {
    WriteText(fd, "OK or Cancel, o or c (Enter is OK): ");
    const Input got = ReadAnswer(fd, catcher, answer, &tooLong);
    if (got != Input::kLine) return kDialogCancel;
    if (!tooLong &&
        (answer[0] == '\0' || ((answer[0] == 'o' || answer[0] == 'O') && answer[1] == '\0'))) {
      *choice = newChoice;
      *flag = newFlag;
      return kDialogOk;
    }
    if (!tooLong && (answer[0] == 'c' || answer[0] == 'C') && answer[1] == '\0') {
      return kDialogCancel;
    }
    WriteText(fd, "Please answer o or c.\n");
  }
}

}  // namespace

int RunActionDialog(void* /*parent: no windows here*/, const char* text, int32_t* choice,
                    int32_t* flag) {
  const int fd = open(kTerminalPath, O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr,
                 "HotSync action dialog: cannot open the terminal %s (%s); taken as Cancel\n",
                 kTerminalPath, std::strerror(errno));
    return kDialogCancel;
  }
  int result = kDialogCancel;
  {
    InterruptCatcher catcher;
    ShowDialog(fd, text, *choice, *flag);
    result = AskAnswers(fd, catcher, choice, flag);
  }
  WriteText(fd, result == kDialogOk ? "OK\n" : "\nCancelled\n");
  close(fd);
  return result;
}

}  // namespace pdcmn
