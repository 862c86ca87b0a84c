// The HotSync action dialog of the Palm Desktop common library: scripted
// answers, the record of what was shown, and the terminal dialog driven
// through a pseudo-terminal as a person would answer it.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "standins/pdcmn/pdcmn.h"
#include "tests/conduit/terminal_session.h"

namespace {

// Checks that CHotSyncActionDlg gives back the right result, choice and flag, whether a scripted
// answer or typed keys settle it. The scripted tests set one process-wide answer, run dialogs and
// compare their state, or what PdcmnLastDialog recorded of them. The terminal tests go through
// AnswerOnTerminal, which runs a dialog on a new terminal, feeds it the steps and parses the
// answer line it prints. Throughout, a cancelled dialog must keep the choice and flag it started
// with.
struct Answer {
  int result;
  int32_t choice;
  int32_t flag;
};

class ActionDialogTest : public ::testing::Test {
 protected:
  // The scripted answer outlives the dialog that used it, so without this it would carry over into
  // the next test.
  void TearDown() override { PdcmnClearScriptedAnswer(); }
};

TEST_F(ActionDialogTest, ScriptedAnswerSetsOrKeepsChoiceAndFlag) {
  // Any non-zero ok counts as OK, as the row with 7 shows, and kPdcmnKeep leaves just its own
  // field alone. With ok 0 the scripted choice and flag are ignored: {0, 0, 0} still ends at 2 and
  // 1.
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
      // Deletion goes through the base class pointer, which is defined only while CBaseDialog has
      // a virtual destructor.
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
  // Earlier tests in the same process may have run dialogs, so only the difference from here is
  // checked.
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
    // Larger than the 255 characters expected of the 300-character text, so the cut seen is the
    // record's own and not this buffer's.
    char text[300];
    // The 99s and the non-null parent below match no case, so an output that PdcmnLastDialog
    // failed to set shows up.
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
  // The last dialog recorded had the long text, so four bytes hold "ttt" and the terminator. Null
  // is passed for the outputs not wanted.
  ASSERT_EQ(PdcmnLastDialog(small, sizeof small, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(std::string(small), "ttt");
}

TEST_F(ActionDialogTest, ChoiceAndFlagTexts) {
  EXPECT_STREQ(CHotSyncActionDlg::ChoiceText(0), "Synchronize the files");
  EXPECT_STREQ(CHotSyncActionDlg::ChoiceText(1), "Desktop overwrites handheld");
  EXPECT_STREQ(CHotSyncActionDlg::ChoiceText(2), "Handheld overwrites Desktop");
  EXPECT_STREQ(CHotSyncActionDlg::ChoiceText(3), "Do nothing");
  // One past the last choice gives an empty string, not a null pointer.
  EXPECT_STREQ(CHotSyncActionDlg::ChoiceText(4), "");
  EXPECT_STREQ(CHotSyncActionDlg::FlagText(), "Set as default");
  EXPECT_EQ(CBaseDialog::ActiveWindow(), nullptr);
}

// --- The terminal dialog ----------------------------------------------------------

using sormel::test::Step;
using sormel::test::TerminalRun;

// Runs a dialog that starts with the text "Sormel" and the given choice and
// flag on a new terminal, answers it by `steps` and reads its answer from
// the line it prints last.
struct TerminalAnswer {
  // True only when the run had no failure, exited with 0 and printed a line that parsed; otherwise
  // answer holds just zeros and must not be compared.
  bool finished = false;
  Answer answer = {};
  TerminalRun run;
};

TerminalAnswer AnswerOnTerminal(int32_t choice, int32_t flag, const std::vector<Step>& steps) {
  TerminalAnswer got;
  got.run = sormel::test::RunOnTerminal(
      [&] {
        // A scripted answer still in force would settle the dialog before the terminal was asked.
        PdcmnClearScriptedAnswer();
        CHotSyncActionDlg dialog(nullptr);
        dialog.SetText("Sormel");
        dialog.SetChoice(choice);
        dialog.SetFlag(flag);
        const int result = dialog.DoModal();
        // The leading newline gives the answer a line of its own even when the dialog ended in the
        // middle of a prompt.
        std::printf("\nanswer %d %d %d\n", result, static_cast<int>(dialog.Choice()),
                    static_cast<int>(dialog.Flag()));
        std::fflush(stdout);
        return 0;
      },
      steps);
  // The search runs from the end because "answer " also occurs earlier on some screens, as in
  // "Please answer y or n." or in echoed typing.
  const size_t at = got.run.screen.rfind("answer ");
  int result = 0;
  int gotChoice = 0;
  int gotFlag = 0;
  // The npos test has to come before sscanf, which starts reading at that offset.
  if (got.run.failure.empty() && got.run.exited && got.run.exitStatus == 0 &&
      at != std::string::npos &&
      std::sscanf(got.run.screen.c_str() + at, "answer %d %d %d", &result, &gotChoice, &gotFlag) ==
          3) {
    got.finished = true;
    got.answer = {result, gotChoice, gotFlag};
  }
  return got;
}

// These are only the fixed beginnings of the prompts; the "(Enter keeps ...)" part that follows
// changes with the dialog's state.
constexpr char kChoicePrompt[] = "Choice 0-3";
constexpr char kFlagPrompt[] = "Set as default, y or n";
constexpr char kConfirmPrompt[] = "OK or Cancel";

TEST(TerminalDialogTest, ShowsTheDialogWithCurrentChoiceAndFlag) {
  const TerminalAnswer got =
      AnswerOnTerminal(2, 1, {{kChoicePrompt, "\n"}, {kFlagPrompt, "\n"}, {kConfirmPrompt, "\n"}});
  ASSERT_TRUE(got.finished) << got.run.failure << "\n" << got.run.screen;
  EXPECT_EQ(got.answer.result, kDialogOk);
  // The terminal turns each newline written into "\r\n". The two prompts have no line end, since
  // the answer is typed behind them.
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
  for (const char* line : expectedLines) {
    EXPECT_NE(got.run.screen.find(line), std::string::npos) << line << "\n" << got.run.screen;
  }
}

TEST(TerminalDialogTest, TakesTypedAnswers) {
  const struct {
    const char* name;
    int32_t choice;
    int32_t flag;
    // Each step pairs a text awaited on the screen with the keys sent in reply. An empty reply
    // sends nothing and just requires the message; "\x03" is Ctrl-C and "\x04" is Ctrl-D.
    std::vector<Step> steps;
    // Cancelling discards answers already typed: "interrupt while typing" starts at 3 and 0, takes
    // 1 and y, and still ends at 3 and 0.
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
    const TerminalAnswer got = AnswerOnTerminal(c.choice, c.flag, c.steps);
    // Stops here when no answer was read, since the comparisons below would then test the zeros of
    // an empty Answer.
    ASSERT_TRUE(got.finished) << got.run.failure << "\n" << got.run.screen;
    EXPECT_EQ(got.answer.result, c.expected.result) << got.run.screen;
    EXPECT_EQ(got.answer.choice, c.expected.choice);
    EXPECT_EQ(got.answer.flag, c.expected.flag);
  }
}

TEST(TerminalDialogTest, WithoutTerminalIsCancelled) {
  // A process in a session of its own has no controlling terminal.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // setsid fails for the leader of a process group, which a freshly forked child is not.
    setsid();
    const int devNull = open("/dev/null", O_WRONLY);
    if (devNull >= 0) dup2(devNull, 2);  // the reason goes to stderr
    CHotSyncActionDlg dialog(nullptr);
    dialog.SetChoice(1);
    const int result = dialog.DoModal();
    // The verdict travels in the exit status, because a failed expectation in the child would not
    // reach the parent's test results. _exit also skips the exit handlers and buffered output
    // inherited from the parent.
    _exit(result == kDialogCancel && dialog.Choice() == 1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // A child killed by a signal has no exit status to read, so this is settled first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
