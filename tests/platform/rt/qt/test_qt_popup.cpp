// Popups and file dialogs of the Qt view: the buttons, Enter and Escape
// rules, texts, the new-name result and the directory history.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <errno.h>
#include <poll.h>
#include <unistd.h>
#include <signal.h>

#include <fstream>
#include <functional>

#include "platform/rt/qt/qt_view.h"
#include "platform/rt/ui/rt_ui.h"
#include "platform/rt/ui/ui_model.h"
#include "qt_test_util.h"

namespace qv {
namespace {

// Runs `act` on the modal dialog as soon as it shows.
void WhenDialogShows(std::function<void(QWidget*)> act) {
  // The popup calls block until they are answered, so the action has to be scheduled before the
  // call and then runs inside the popup's own event loop. What `act` captures by reference must
  // live until the popup returns.
  auto* timer = new QTimer;
  timer->setInterval(5);
  QObject::connect(timer, &QTimer::timeout, timer, [timer, act] {
    QWidget* dlg = QApplication::activeModalWidget();
    if (!dlg || !dlg->isVisible()) return;
    // Stopped before the action runs, so an action that leaves the dialog open is not started a
    // second time. The timer is still emitting its signal here, hence deleteLater and not delete.
    timer->stop();
    timer->deleteLater();
    act(dlg);
  });
  timer->start();
}

// Compares without the '&' that marks a shortcut letter; text() returns a copy, so the button
// itself is not changed. The result is null when no button has that text.
QPushButton* Button(QWidget* dlg, const QString& text) {
  for (QPushButton* b : dlg->findChildren<QPushButton*>())
    if (b->text().remove('&') == text) return b;
  return nullptr;
}

// Sends the key where a user's key would go: to the widget with the focus, or to the dialog itself
// if none has it.
void Key(QWidget* dlg, Qt::Key key) {
  QWidget* target = dlg->focusWidget() ? dlg->focusWidget() : dlg;
  QTest::keyClick(target, key);
}

class QtPopupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UiResetModel();
    std::string err;
    ASSERT_EQ(InstallQtView(&err), 0) << err;
  }
  void TearDown() override { UiResetModel(); }
};

// `enter` and `escape` are button numbers counted from 1, and 0 means that no button belongs to
// the key.
struct KeyCase {
  const char* name;
  int enter, escape;
  Qt::Key key;
  int expected;  // 0: the key did nothing (the test then clicks "Two")
};

class QtGenericPopupKeys : public QtPopupTest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(QtGenericPopupKeys, FollowTheRequest) {
  const KeyCase& c = GetParam();
  WhenDialogShows([c](QWidget* dlg) {
    // A key that answers the popup hides it, and the click is left out. Otherwise \"Two\" is
    // clicked, so a result of 2 says that the key did nothing; no case expects 2 from a key.
    Key(dlg, c.key);
    if (dlg->isVisible()) Button(dlg, "Two")->click();
  });
  // The first button has the focus throughout. Enter must follow its own number even so: with 3 it
  // chooses \"Three\", and with 0 it does not press the focused button either.
  int chosen = GenericMessagePopup("Question", "Go on?", "One", "Two", "Three", nullptr, 0, 1,
                                   c.enter, c.escape);
  EXPECT_EQ(chosen, c.expected ? c.expected : 2);
}

// In the last two cases only the tested key is without a button; the other one still has button 1.
// The names use letters and underscores because GoogleTest accepts no other punctuation in them.
INSTANTIATE_TEST_SUITE_P(
    Keys, QtGenericPopupKeys,
    ::testing::Values(KeyCase{"enter_chooses_its_button", 3, 1, Qt::Key_Return, 3},
                      KeyCase{"escape_chooses_its_button", 1, 3, Qt::Key_Escape, 3},
                      KeyCase{"no_enter_button", 0, 1, Qt::Key_Return, 0},
                      KeyCase{"no_escape_button", 1, 0, Qt::Key_Escape, 0}),
    [](const ::testing::TestParamInfo<KeyCase>& i) { return std::string(i.param.name); });

TEST_F(QtPopupTest, ButtonsKeepTheirOrderAndFocus) {
  QStringList order;
  QString focused;
  WhenDialogShows([&](QWidget* dlg) {
    for (QPushButton* b : dlg->findChildren<QPushButton*>()) order << b->text();
    // The cast holds because this popup has no text field, so the focus can be expected on a
    // button.
    if (QWidget* f = dlg->focusWidget()) focused = static_cast<QPushButton*>(f)->text();
    Button(dlg, "Cancel")->click();
  });
  // The last three numbers are the focused button, the Enter button and the Escape button: focus
  // on 2, Enter 1, Escape 3.
  EXPECT_EQ(GenericMessagePopup("t", "m", "Save", "Discard", "Cancel", nullptr, 0, 2, 1, 3), 3);
  EXPECT_EQ(order, (QStringList{"Save", "Discard", "Cancel"}));
  EXPECT_EQ(focused, "Discard");
}

TEST_F(QtPopupTest, ShowsTheDefaultButtonHasAFixedSizeAndATitle) {
  // enter_is_default, fixed and min_max start with the value that the checks reject, so the test
  // fails if the action never runs.
  bool enter_is_default = false, others_default = false, fixed = false, min_max = true;
  QString title;
  WhenDialogShows([&](QWidget* dlg) {
    for (QPushButton* b : dlg->findChildren<QPushButton*>()) {
      if (b->text().remove('&') == "Discard") enter_is_default = b->isDefault();
      else others_default = others_default || b->isDefault();
    }
    // Equal smallest and largest sizes leave the window no room to be resized.
    fixed = dlg->minimumSize() == dlg->maximumSize();
    min_max = dlg->windowFlags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint);
    title = dlg->windowTitle();
    Button(dlg, "Cancel")->click();
  });
  // Focus is on button 1 and Enter on button 2, which shows that the default mark follows the
  // Enter number and not the focus.
  EXPECT_EQ(GenericMessagePopup("", "m", "Save", "Discard", "Cancel", nullptr, 0, 1, 2, 3), 3);
  EXPECT_TRUE(enter_is_default);
  EXPECT_FALSE(others_default);
  EXPECT_TRUE(fixed) << "a popup is not resizable";
  EXPECT_FALSE(min_max);
  EXPECT_EQ(title, QString::fromLocal8Bit(program_invocation_short_name));
}

TEST_F(QtPopupTest, ConfirmIsYesOnEnterAndNoOnEscape) {
  WhenDialogShows([](QWidget* dlg) { Key(dlg, Qt::Key_Return); });
  EXPECT_EQ(ConfirmPopup("Overwrite", "File exists - Overwrite ?"), 1);
  WhenDialogShows([](QWidget* dlg) { Key(dlg, Qt::Key_Escape); });
  EXPECT_EQ(ConfirmPopup("Overwrite", "File exists - Overwrite ?"), 0);
}

TEST_F(QtPopupTest, TextIsCutToTheCallersBuffer) {
  WhenDialogShows([](QWidget* dlg) {
    QLineEdit* e = dlg->findChild<QLineEdit*>();
    QTest::keyClicks(e, "abcdef");
    QTest::keyClick(e, Qt::Key_Return);
  });
  // Four bytes hold three characters and the terminator, so \"abcdef\" comes back as \"abc\". The
  // old content \"zz\" must not show up in the result.
  char text[4] = "zz";
  EXPECT_EQ(GenericMessagePopup("Name", "Enter a name", "OK", "Cancel", nullptr, text, sizeof text, 1,
                                1, 2),
            1);
  EXPECT_STREQ(text, "abc");
  WhenDialogShows([](QWidget* dlg) { Key(dlg, Qt::Key_Escape); });
  char prompt[16] = "";
  // The prompt reports Escape with its own status and not with a button number as the generic
  // popup does.
  EXPECT_EQ(PromptPopup("Name", "Enter a name", prompt, sizeof prompt), UIE_NOT_DONE);
}

class QtFilePopupTest : public QtPopupTest {
 protected:
  void SetUp() override {
    QtPopupTest::SetUp();
    ASSERT_TRUE(dir.isValid());
    existing = dir.filePath("run1.sdt").toStdString();
    // The temporary stream is closed at the end of the statement, so the file is complete before a
    // dialog looks for it.
    std::ofstream(existing) << "x";
  }
  QTemporaryDir dir;
  std::string existing;
};

TEST_F(QtFilePopupTest, NewAndExistingNamesAndCancel) {
  char path[512];
  WhenDialogShows([this](QWidget* dlg) {
    auto* fd = static_cast<QFileDialog*>(dlg);
    fd->selectFile(dir.filePath("run2.sdt"));
    // QFileDialog declares accept() protected, so it is called by name through the meta-object
    // system.
    QMetaObject::invokeMethod(fd, "accept");
  });
  // run2.sdt is never created, so accepting it gives the result for a new file; run1.sdt from
  // SetUp gives the one for an existing file.
  EXPECT_EQ(FileSelectPopup(dir.path().toUtf8().constData(), "*.sdt", "*.sdt;*.set", "Save data",
                            VAL_SAVE_BUTTON, 0, 1, 1, 1, path, sizeof path),
            VAL_NEW_FILE_SELECTED);
  EXPECT_EQ(std::string(path), dir.filePath("run2.sdt").toStdString());
  WhenDialogShows([this](QWidget* dlg) {
    auto* fd = static_cast<QFileDialog*>(dlg);
    fd->selectFile(QString::fromStdString(existing));
    QMetaObject::invokeMethod(fd, "accept");
  });
  EXPECT_EQ(FileSelectPopup(dir.path().toUtf8().constData(), "*.sdt", "", "Load data",
                            VAL_LOAD_BUTTON, 0, 0, 1, 0, path, sizeof path),
            VAL_EXISTING_FILE_SELECTED);
  EXPECT_EQ(std::string(path), existing);
  WhenDialogShows([](QWidget* dlg) { static_cast<QFileDialog*>(dlg)->reject(); });
  EXPECT_EQ(FileSelectPopup(dir.path().toUtf8().constData(), "*.sdt", "", "Load data",
                            VAL_LOAD_BUTTON, 0, 0, 1, 0, path, sizeof path),
            VAL_NO_FILE_SELECTED);
  // path still held the name from the popup before, so the cancelled call itself has to empty it.
  EXPECT_STREQ(path, "");
}

TEST_F(QtFilePopupTest, CannotBeCancelledWhenNotAllowed) {
  char path[512];
  bool still_open = false;
  WhenDialogShows([&](QWidget* dlg) {
    auto* fd = static_cast<QFileDialog*>(dlg);
    // After the refused reject() the dialog is still waiting, so the action goes on to choose a
    // file; without that the popup call would not return.
    fd->reject();  // refused
    still_open = fd->isVisible();
    fd->selectFile(QString::fromStdString(existing));
    QMetaObject::invokeMethod(fd, "accept");
  });
  EXPECT_EQ(FileSelectPopup(dir.path().toUtf8().constData(), "*.sdt", "", "Load", VAL_LOAD_BUTTON, 0,
                            0, 0, 0, path, sizeof path),
            VAL_EXISTING_FILE_SELECTED);
  EXPECT_TRUE(still_open);
}

TEST_F(QtFilePopupTest, DirectoryHistoryAndDirectorySelection) {
  QTemporaryDir other;
  AddToFilePopupDirHistory(other.path().toUtf8().constData());
  QStringList history;
  WhenDialogShows([&](QWidget* dlg) {
    auto* fd = static_cast<QFileDialog*>(dlg);
    history = fd->history();
    fd->reject();
  });
  char path[512];
  // The result is ignored: this call only serves to read the history from the open dialog, which
  // is then cancelled.
  FileSelectPopup(dir.path().toUtf8().constData(), "*.sdt", "", "Load", VAL_LOAD_BUTTON, 0, 0, 1, 0,
                  path, sizeof path);
  EXPECT_TRUE(history.contains(other.path())) << history.join(",").toStdString();
  WhenDialogShows([&](QWidget* dlg) {
    auto* fd = static_cast<QFileDialog*>(dlg);
    fd->selectFile(other.path());
    QMetaObject::invokeMethod(fd, "accept");
  });
  EXPECT_EQ(DirSelectPopup(dir.path().toUtf8().constData(), "Data folder", 1, 1, path, sizeof path),
            VAL_DIRECTORY_SELECTED);
  // Both sides are resolved to canonical paths, so a symbolic link in the temporary directory's
  // path makes no difference.
  EXPECT_EQ(QDir(QString::fromUtf8(path)).canonicalPath(), QDir(other.path()).canonicalPath());
}

// A terminate signal while a dialog waits for the user closes it unanswered
// (after the program's signal callback has run); later popups are not shown.
TEST_F(QtPopupTest, DialogsCloseUnansweredWhenTheProgramIsEnding) {
  // `closed` is the result expected when the end of the program closes the popup. For the generic
  // popup it is 0, which is no button number; the others return UIE_ENDING. The file popup does
  // not allow cancelling and must close all the same.
  struct Case {
    const char* kind;
    std::function<int()> show;
    int closed;
  };
  // The entries of the table write into these buffers through references, so the buffers are
  // declared first and outlive it.
  char text[64], path[512];
  const Case cases[] = {
      {"message", [] { return MessagePopup("Error", "auto.set is missing"); }, UIE_ENDING},
      {"confirm", [] { return ConfirmPopup("Question", "Go on?"); }, UIE_ENDING},
      {"generic",
       [] { return GenericMessagePopup("Q", "Go on?", "Yes", "No", nullptr, nullptr, 0, 1, 1, 2); }, 0},
      {"prompt", [&] { return PromptPopup("Name", "Your name?", text, sizeof text); }, UIE_ENDING},
      {"file",
       [&] { return FileSelectPopup("/tmp", "*.sdt", "", "Load", VAL_LOAD_BUTTON, 0, 0, 0, 0, path, sizeof path); },
       UIE_ENDING},
      {"directory", [&] { return DirSelectPopup("/tmp", "Folder", 1, 0, path, sizeof path); }, UIE_ENDING},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    int got = 0;
    ASSERT_EQ(SetSignalCallback([&got](int signo) { got = signo; }), 0);
    bool shown = false;
    WhenDialogShows([&shown](QWidget* dlg) {
      shown = true;
      ::raise(SIGTERM);
      // A dialog that the end does not close is closed later, answered: the
      // test then fails instead of hanging.
      QPointer<QDialog> d = qobject_cast<QDialog*>(dlg);
      // The QPointer turns null once the dialog is destroyed, so a timer that fires after the
      // popup has ended does nothing.
      QTimer::singleShot(5000, [d] {
        if (d) d->done(0);
      });
    });
    EXPECT_EQ(c.show(), c.closed);
    EXPECT_TRUE(shown);
    EXPECT_EQ(got, SIGTERM);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    // Another popup now: none shows (a dialog that did would be closed by
    // the guard, and the test fail).
    shown = false;
    // WhenDialogShows would not do here: its timer runs on until a dialog appears, and none is
    // expected. This one is stopped right after the call.
    QTimer guard;
    guard.setInterval(5);
    QObject::connect(&guard, &QTimer::timeout, [&shown] {
      if (auto* dlg = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
        shown = true;
        dlg->done(0);
      }
    });
    guard.start();
    EXPECT_EQ(c.show(), c.closed);
    guard.stop();
    EXPECT_FALSE(shown);
    // The callback holds a reference to `got`, which ends with this round of the loop.
    SetSignalCallback(nullptr);
  }
}

// While a popup waits for the user, the descriptors of the poll (the DDE
// sockets) are served: a peer is answered at once, the popup stays open,
// and a peer's request to end closes it unanswered.
TEST_F(QtPopupTest, PeersAreServedWhileAPopupWaits) {
  for (const bool end : {false, true}) {
    SCOPED_TRACE(end ? "the peer asks the program to end" : "the peer hands something over");
    // The pipe plays the connection: its read end is registered with the poll, and a byte written
    // to the other end is the peer's request.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    int served = 0;
    const int id = RegisterPollFd(fds[0], POLLIN, [&served, end](int fd, short) {
      char c;
      // Reading the byte empties the pipe, so the descriptor is no longer ready and the callback
      // is expected to run just once.
      if (::read(fd, &c, 1) == 1) ++served;
      if (end) RequestProgramEnd();
    });
    ASSERT_GT(id, 0);
    bool still_open = false;
    WhenDialogShows([&](QWidget* dlg) {
      // Written only when the dialog is already showing, so the callback can be reached only
      // through the loop in which the popup waits.
      ASSERT_EQ(::write(fds[1], "x", 1), 1);
      QPointer<QDialog> d = qobject_cast<QDialog*>(dlg);
      QTimer::singleShot(1000, [d, &still_open] {
        still_open = d && d->isVisible();
        if (d) Button(d, "OK")->click();
      });
    });
    const int st = MessagePopup("Warning", "Something to read");
    EXPECT_EQ(served, 1);
    EXPECT_EQ(st, end ? UIE_ENDING : 0);
    EXPECT_EQ(still_open, !end);
    // Taken out of the poll before the descriptors are closed, so the poll never holds a number
    // that is closed or already reused.
    UnregisterPollFd(id);
    ::close(fds[0]);
    ::close(fds[1]);
    // The second round asks for the end of the program and starts, like the first, from a fresh
    // model and a newly installed view.
    UiResetModel();
    std::string err;
    ASSERT_EQ(InstallQtView(&err), 0) << err;
  }
}

}  // namespace
}  // namespace qv
