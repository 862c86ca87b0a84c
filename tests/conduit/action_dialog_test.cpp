// The HotSync action dialog of the Palm Desktop common library: scripted
// answers, the record of what was shown, and the terminal dialog driven
// through a pseudo-terminal as a person would answer it.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/pdcmn/pdcmn.h"

namespace {

struct Answer {
  int result;
  int32_t choice;
  int32_t flag;
};

class ActionDialogTest : public ::testing::Test {
 protected:
  void TearDown() override { PdcmnClearScriptedAnswer(); }
};

TEST_F(ActionDialogTest, ScriptedAnswerSetsOrKeepsChoiceAndFlag) {
  const struct {
    int32_t ok;
    int32_t choice;
    int32_t flag;
    Answer expected;  // from a dialog that starts on choice 2, flag 1
  } cases[] = {
      {1, 0, 0, {kDialogOk, 0, 0}},          {1, 3, 1, {kDialogOk, 3, 1}},
      {7, -1, 5, {kDialogOk, -1, 5}},        {1, kPdcmnKeep, 0, {kDialogOk, 2, 0}},
      {1, 1, kPdcmnKeep, {kDialogOk, 1, 1}}, {0, 0, 0, {kDialogCancel, 2, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.ok << " " << c.choice << " " << c.flag);
    PdcmnSetScriptedAnswer(c.ok, c.choice, c.flag);
    // Twice: the answer stays in force.
    for (int run = 0; run < 2; ++run) {
      std::unique_ptr<CBaseDialog> owner;
      auto* dialog = new CHotSyncActionDlg(nullptr);
      owner.reset(dialog);
      dialog->SetChoice(2);
      dialog->SetFlag(1);
      EXPECT_EQ(dialog->DoModal(), c.expected.result);
      EXPECT_EQ(dialog->Choice(), c.expected.choice);
      EXPECT_EQ(dialog->Flag(), c.expected.flag);
    }
  }
}

TEST_F(ActionDialogTest, RecordsWhatEachRunShowed) {
  PdcmnSetScriptedAnswer(1, 0, 0);
  const int32_t before = PdcmnDialogRunCount();
  int parentMark = 0;
  const std::string longText(300, 't');
  const struct {
    const char* text;
    int32_t choice;
    int32_t flag;
    void* parent;
    std::string shownText;
  } cases[] = {
      {"Sormel", 1, 0, nullptr, "Sormel"},
      {nullptr, 3, 1, &parentMark, ""},
      {longText.c_str(), -1, 0, nullptr, longText.substr(0, 255)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shownText.size());
    CHotSyncActionDlg dialog(c.parent);
    dialog.SetText(c.text);
    dialog.SetChoice(c.choice);
    dialog.SetFlag(c.flag);
    dialog.DoModal();
    char text[300];
    int32_t choice = 99;
    int32_t flag = 99;
    void* parent = &choice;
    ASSERT_EQ(PdcmnLastDialog(text, sizeof text, &choice, &flag, &parent), 0);
    EXPECT_EQ(std::string(text), c.shownText);
    EXPECT_EQ(choice, c.choice);
    EXPECT_EQ(flag, c.flag);
    EXPECT_EQ(parent, c.parent);
  }
  EXPECT_EQ(PdcmnDialogRunCount(), before + 3);

  // A short text buffer gets the start of the text, terminated.
  char small[4] = {'z', 'z', 'z', 'z'};
  ASSERT_EQ(PdcmnLastDialog(small, sizeof small, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(std::string(small), "ttt");
}

TEST_F(ActionDialogTest, ChoiceAndFlagTexts) {
  EXPECT_STREQ(CHotSyncActionDlg::ChoiceText(0), "Synchronize the files");
  EXPECT_STREQ(CHotSyncActionDlg::ChoiceText(1), "Desktop overwrites handheld");
  EXPECT_STREQ(CHotSyncActionDlg::ChoiceText(2), "Handheld overwrites Desktop");
  EXPECT_STREQ(CHotSyncActionDlg::ChoiceText(3), "Do nothing");
  EXPECT_STREQ(CHotSyncActionDlg::ChoiceText(4), "");
  EXPECT_STREQ(CHotSyncActionDlg::FlagText(), "Set as default");
  EXPECT_EQ(CBaseDialog::ActiveWindow(), nullptr);
}

// --- The terminal dialog ----------------------------------------------------------

// One exchange: wait until the terminal shows `prompt`, then type `keys`.
struct Step {
  const char* prompt;
  const char* keys;
};

struct TerminalRun {
  bool finished = false;  // the child reported an answer and exited normally
  Answer answer = {};
  std::string screen;  // everything the terminal showed
  std::string failure;
};

constexpr auto kPatience = std::chrono::seconds(10);

// Reads what the terminal shows into screen until it contains `wanted` at or
// after `from`; false on timeout or when the terminal closes.
bool WaitFor(int master, std::string& screen, size_t& from, const std::string& wanted) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  for (;;) {
    const size_t at = screen.find(wanted, from);
    if (at != std::string::npos) {
      from = at + wanted.size();
      return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd wait = {master, POLLIN, 0};
    if (poll(&wait, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[256];
    const ssize_t n = read(master, chunk, sizeof chunk);
    if (n <= 0) return false;
    screen.append(chunk, static_cast<size_t>(n));
  }
}

// Runs a dialog with the given text, choice and flag in a child process whose
// controlling terminal is a new pseudo-terminal, and answers it by `steps`.
TerminalRun RunOnTerminal(int32_t choice, int32_t flag, const std::vector<Step>& steps) {
  TerminalRun run;
  int report[2];
  if (pipe(report) != 0) {
    run.failure = "pipe failed";
    return run;
  }
  int master = -1;
  const pid_t child = forkpty(&master, nullptr, nullptr, nullptr);
  if (child < 0) {
    run.failure = "forkpty failed";
    return run;
  }
  if (child == 0) {
    close(report[0]);
    PdcmnClearScriptedAnswer();
    CHotSyncActionDlg dialog(nullptr);
    dialog.SetText("Sormel");
    dialog.SetChoice(choice);
    dialog.SetFlag(flag);
    const int result = dialog.DoModal();
    char line[64];
    const int n = std::snprintf(line, sizeof line, "%d %d %d", result,
                                static_cast<int>(dialog.Choice()), static_cast<int>(dialog.Flag()));
    const bool sent = write(report[1], line, static_cast<size_t>(n)) == n;
    _exit(sent ? 0 : 3);
  }
  close(report[1]);

  size_t from = 0;
  for (const Step& step : steps) {
    if (!WaitFor(master, run.screen, from, step.prompt)) {
      run.failure = std::string("no prompt \"") + step.prompt + "\"";
      break;
    }
    const size_t length = std::char_traits<char>::length(step.keys);
    if (write(master, step.keys, length) != static_cast<ssize_t>(length)) {
      run.failure = "cannot type";
      break;
    }
  }
  // Wait for the child's report, showing what the terminal still shows; a
  // dialog still waiting for input after the last step is a failure.
  char line[64] = {};
  ssize_t n = 0;
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (run.failure.empty()) {
    if (std::chrono::steady_clock::now() > deadline) {
      run.failure = "the dialog did not end";
      break;
    }
    pollfd waits[2] = {{report[0], POLLIN, 0}, {master, POLLIN, 0}};
    if (poll(waits, 2, 100) <= 0) continue;
    if (waits[1].revents & POLLIN) {
      char chunk[256];
      const ssize_t got = read(master, chunk, sizeof chunk);
      if (got > 0) run.screen.append(chunk, static_cast<size_t>(got));
    }
    if (waits[0].revents & (POLLIN | POLLHUP)) {
      n = read(report[0], line, sizeof line - 1);
      break;
    }
  }
  if (!run.failure.empty()) kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  close(report[0]);
  close(master);
  int result = 0;
  int gotChoice = 0;
  int gotFlag = 0;
  if (n > 0 && std::sscanf(line, "%d %d %d", &result, &gotChoice, &gotFlag) == 3 &&
      WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    run.finished = true;
    run.answer = {result, gotChoice, gotFlag};
  } else if (run.failure.empty()) {
    run.failure = "the dialog's process did not report";
  }
  return run;
}

constexpr char kChoicePrompt[] = "Choice 0-3";
constexpr char kFlagPrompt[] = "Set as default, y or n";
constexpr char kConfirmPrompt[] = "OK or Cancel";

TEST(TerminalDialogTest, ShowsTheDialogWithCurrentChoiceAndFlag) {
  const TerminalRun run =
      RunOnTerminal(2, 1, {{kChoicePrompt, "\n"}, {kFlagPrompt, "\n"}, {kConfirmPrompt, "\n"}});
  ASSERT_TRUE(run.finished) << run.failure << "\n" << run.screen;
  const char* expectedLines[] = {
      "Change HotSync Action\r\n",
      "  Conduit: Sormel\r\n",
      "  0 ( ) Synchronize the files\r\n",
      "  1 ( ) Desktop overwrites handheld\r\n",
      "  2 (*) Handheld overwrites Desktop\r\n",
      "  3 ( ) Do nothing\r\n",
      "    [x] Set as default\r\n",
      "Choice 0-3 (Enter keeps 2): ",
      "Set as default, y or n (Enter keeps y): ",
  };
  for (const char* line : expectedLines)
    EXPECT_NE(run.screen.find(line), std::string::npos) << line;
}

TEST(TerminalDialogTest, TakesTypedAnswers) {
  const struct {
    const char* name;
    int32_t choice;
    int32_t flag;
    std::vector<Step> steps;
    Answer expected;
  } cases[] = {
      {"Enter keeps everything",
       2,
       0,
       {{kChoicePrompt, "\n"}, {kFlagPrompt, "\n"}, {kConfirmPrompt, "\n"}},
       {kDialogOk, 2, 0}},
      {"choice 3 and default",
       0,
       0,
       {{kChoicePrompt, "3\n"}, {kFlagPrompt, "y\n"}, {kConfirmPrompt, "o\n"}},
       {kDialogOk, 3, 1}},
      {"flag cleared, blanks around answers",
       1,
       1,
       {{kChoicePrompt, " 0 \n"}, {kFlagPrompt, "N\n"}, {kConfirmPrompt, "\n"}},
       {kDialogOk, 0, 0}},
      {"wrong answers asked again",
       0,
       0,
       {{kChoicePrompt, "4\n"},
        {"Please answer 0, 1, 2 or 3.", ""},
        {kChoicePrompt, "12\n"},
        {kChoicePrompt, "a very long answer that does not fit\n"},
        {kChoicePrompt, "1\n"},
        {kFlagPrompt, "yes\n"},
        {"Please answer y or n.", ""},
        {kFlagPrompt, "y\n"},
        {kConfirmPrompt, "x\n"},
        {"Please answer o or c.", ""},
        {kConfirmPrompt, "\n"}},
       {kDialogOk, 1, 1}},
      {"nothing selected stays so",
       -1,
       0,
       {{"Enter keeps none", "\n"}, {kFlagPrompt, "\n"}, {kConfirmPrompt, "\n"}},
       {kDialogOk, -1, 0}},
      {"cancelled at the end",
       0,
       0,
       {{kChoicePrompt, "1\n"}, {kFlagPrompt, "y\n"}, {kConfirmPrompt, "c\n"}},
       {kDialogCancel, 0, 0}},
      {"interrupt at the choice", 0, 1, {{kChoicePrompt, "\x03"}}, {kDialogCancel, 0, 1}},
      {"interrupt at the flag",
       0,
       0,
       {{kChoicePrompt, "2\n"}, {kFlagPrompt, "\x03"}},
       {kDialogCancel, 0, 0}},
      {"interrupt while typing",
       3,
       0,
       {{kChoicePrompt, "1\n"}, {kFlagPrompt, "y\n"}, {kConfirmPrompt, "o\x03"}},
       {kDialogCancel, 3, 0}},
      {"end of input at the choice", 2, 0, {{kChoicePrompt, "\x04"}}, {kDialogCancel, 2, 0}},
      {"end of input at the confirmation",
       2,
       0,
       {{kChoicePrompt, "0\n"}, {kFlagPrompt, "\n"}, {kConfirmPrompt, "\x04"}},
       {kDialogCancel, 2, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TerminalRun run = RunOnTerminal(c.choice, c.flag, c.steps);
    ASSERT_TRUE(run.finished) << run.failure << "\n" << run.screen;
    EXPECT_EQ(run.answer.result, c.expected.result) << run.screen;
    EXPECT_EQ(run.answer.choice, c.expected.choice);
    EXPECT_EQ(run.answer.flag, c.expected.flag);
  }
}

TEST(TerminalDialogTest, WithoutTerminalIsCancelled) {
  // A process in a session of its own has no controlling terminal.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setsid();
    const int devNull = open("/dev/null", O_WRONLY);
    if (devNull >= 0) dup2(devNull, 2);  // the reason goes to stderr
    CHotSyncActionDlg dialog(nullptr);
    dialog.SetChoice(1);
    const int result = dialog.DoModal();
    _exit(result == kDialogCancel && dialog.Choice() == 1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
