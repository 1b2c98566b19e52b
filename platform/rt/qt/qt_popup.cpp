// Popups and file dialogs: message boxes with the button, Enter and Escape
// rules of the request, text prompts, and file and directory selection with
// the directory history.
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QStyle>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <errno.h>  // program_invocation_short_name

#include <algorithm>

#include "platform/rt/qt/qt_internal.h"

namespace qv::qtimpl {

namespace {

// Enter chooses the request's Enter button, Escape (and the close box) its
// Escape button; with none of them the key does nothing.
class ButtonKeys : public QObject {
 public:
  ButtonKeys(QDialog* dialog, std::vector<QPushButton*> buttons, int enter, int escape)
      : dialog_(dialog), buttons_(std::move(buttons)), enter_(enter), escape_(escape) {}

 protected:
  bool eventFilter(QObject* o, QEvent* e) override {
    if (e->type() == QEvent::KeyPress) {
      auto* k = static_cast<QKeyEvent*>(e);
      if (k->modifiers() & ~(Qt::KeypadModifier | Qt::ShiftModifier)) return false;
      if (k->key() == Qt::Key_Return || k->key() == Qt::Key_Enter) {
        Press(enter_);
        return true;
      }
      if (k->key() == Qt::Key_Escape) {
        Press(escape_);
        return true;
      }
    } else if (e->type() == QEvent::Close && o == dialog_) {
      if (!chosen_) {
        if (escape_) {
          Press(escape_);
        } else {
          e->ignore();
          return true;
        }
      }
    }
    return false;
  }

 private:
  void Press(int button) {
    if (button >= 1 && button <= static_cast<int>(buttons_.size())) {
      chosen_ = true;
      buttons_[static_cast<size_t>(button - 1)]->click();
    }
  }
  QDialog* dialog_;
  std::vector<QPushButton*> buttons_;
  int enter_, escape_;
  bool chosen_ = false;
};

// Set when the program's end closed the popup (ExecModal); the popup call
// then fails with UIE_ENDING.
bool g_ended_by_termination = false;

QWidget* DialogParent() {
  PanelWin* pw = LivePanel(GetActivePanel());
  return pw && pw->isVisible() ? pw->window() : nullptr;
}

// A popup without a title of its own is titled with the program's name.
QString PopupTitle(const std::string& title) {
  if (!title.empty()) return Q(title);
  return QString::fromLocal8Bit(program_invocation_short_name);
}

int ButtonsPopup(const UiPopupRequest& req, UiPopupAnswer* ans) {
  // A dialog of our own (not QMessageBox) so that the buttons keep the
  // order of the request and the keys follow its rules exactly. A title and
  // a close box, no minimise or maximise buttons, a size of its own.
  QDialog dlg(DialogParent(), Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                                  Qt::WindowCloseButtonHint);
  dlg.setWindowTitle(PopupTitle(req.title));
  dlg.setModal(true);
  auto* layout = new QVBoxLayout(&dlg);
  layout->setSizeConstraint(QLayout::SetFixedSize);
  auto* top = new QHBoxLayout;
  const bool has_icon = req.kind == UiPopupKind::Confirm || req.kind == UiPopupKind::Message;
  if (has_icon) {
    const QStyle::StandardPixmap icon = req.kind == UiPopupKind::Confirm
                                            ? QStyle::SP_MessageBoxQuestion
                                            : QStyle::SP_MessageBoxInformation;
    const int size = dlg.style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, &dlg);
    auto* pic = new QLabel(&dlg);
    pic->setPixmap(dlg.style()->standardIcon(icon, nullptr, &dlg).pixmap(size, size));
    pic->setAlignment(Qt::AlignTop);
    top->addWidget(pic);
  }
  auto* text = new QLabel(Q(req.message), &dlg);
  text->setTextFormat(Qt::PlainText);
  text->setWordWrap(true);
  text->setMinimumWidth(260);
  text->setTextInteractionFlags(Qt::TextSelectableByMouse);
  top->addWidget(text, 1);
  layout->addLayout(top);
  QLineEdit* edit = nullptr;
  if (req.wants_text) {
    edit = new QLineEdit(&dlg);
    edit->setMaxLength(static_cast<int>(std::min<size_t>(req.max_text, 32767)));
    layout->addWidget(edit);
  }
  auto* row = new QHBoxLayout;
  row->addStretch(1);
  std::vector<QPushButton*> buttons;
  int chosen = 0;
  for (size_t i = 0; i < req.buttons.size(); ++i) {
    auto* b = new QPushButton(AccessLabel(req.buttons[i]), &dlg);
    const int number = static_cast<int>(i) + 1;
    // The button Enter answers is drawn as the default one (the keys
    // themselves are handled below, by the request's rules).
    b->setAutoDefault(false);
    b->setDefault(number == req.enter_button);
    QObject::connect(b, &QPushButton::clicked, &dlg, [&dlg, &chosen, number] {
      chosen = number;
      dlg.accept();
    });
    row->addWidget(b);
    buttons.push_back(b);
  }
  layout->addLayout(row);
  ButtonKeys keys(&dlg, buttons, req.enter_button, req.escape_button);
  dlg.installEventFilter(&keys);
  for (QPushButton* b : buttons) b->installEventFilter(&keys);
  if (edit) edit->installEventFilter(&keys);
  if (edit) edit->setFocus();
  else if (req.active_button >= 1 && req.active_button <= static_cast<int>(buttons.size()))
    buttons[static_cast<size_t>(req.active_button - 1)]->setFocus();
  ExecModal(dlg);
  ans->button = chosen;
  ans->cancelled = chosen == 0;
  if (edit) ans->text = S(edit->text());
  return 0;
}

// File dialogs that can refuse to be cancelled.
class FileDialog : public QFileDialog {
 public:
  explicit FileDialog(QWidget* parent) : QFileDialog(parent) {}
  bool allow_cancel = true;
  void reject() override {
    if (allow_cancel) QFileDialog::reject();
  }
};

QStringList Patterns(const std::string& list) {
  QStringList out;
  for (const QString& p : Q(list).split(';', Qt::SkipEmptyParts)) {
    const QString t = p.trimmed();
    if (!t.isEmpty()) out << t;
  }
  return out;
}

void Prepare(FileDialog& dlg, const UiPopupRequest& req) {
  dlg.setOption(QFileDialog::DontUseNativeDialog, true);
  dlg.setOption(QFileDialog::DontConfirmOverwrite, true);  // the programs ask themselves
  dlg.setOption(QFileDialog::ReadOnly, !req.allow_make_directory);
  dlg.setWindowTitle(PopupTitle(req.title));
  dlg.allow_cancel = req.allow_cancel;
  QString dir = Q(req.directory);
  if (dir.isEmpty() || !QDir(dir).exists()) dir = QDir::currentPath();
  dlg.setDirectory(dir);
  QStringList history;
  QList<QUrl> side = dlg.sidebarUrls();
  for (const std::string& d : req.dir_history) {
    history << Q(d);
    const QUrl u = QUrl::fromLocalFile(Q(d));
    if (!side.contains(u)) side << u;
  }
  dlg.setHistory(history);
  dlg.setSidebarUrls(side);
  if (!req.allow_cancel) {
    for (QDialogButtonBox* box : dlg.findChildren<QDialogButtonBox*>())
      if (QPushButton* cancel = box->button(QDialogButtonBox::Cancel)) cancel->hide();
  }
  if (req.restrict_directory) {
    const QString fixed = QDir(dir).absolutePath();
    QObject::connect(&dlg, &QFileDialog::directoryEntered, &dlg, [&dlg, fixed](const QString& d) {
      if (QDir(d).absolutePath() != fixed) dlg.setDirectory(fixed);
    });
  }
}

int FilePopup(const UiPopupRequest& req, UiPopupAnswer* ans) {
  FileDialog dlg(DialogParent());
  Prepare(dlg, req);
  QStringList filters;
  const QString spec = Q(req.file_spec);
  const bool spec_is_pattern = spec.contains('*') || spec.contains('?');
  if (spec_is_pattern) filters << spec;
  for (const QString& p : Patterns(req.type_list))
    if (!filters.contains(p)) filters << p;
  if (!req.restrict_extension || filters.isEmpty()) filters << "*";
  dlg.setNameFilters(filters);
  if (!spec.isEmpty() && !spec_is_pattern) dlg.selectFile(spec);
  switch (req.button_label) {
    case VAL_SAVE_BUTTON:
      dlg.setAcceptMode(QFileDialog::AcceptSave);
      dlg.setFileMode(QFileDialog::AnyFile);
      dlg.setLabelText(QFileDialog::Accept, "Save");
      break;
    case VAL_LOAD_BUTTON:
      dlg.setAcceptMode(QFileDialog::AcceptOpen);
      dlg.setFileMode(QFileDialog::ExistingFile);
      dlg.setLabelText(QFileDialog::Accept, "Load");
      break;
    case VAL_SELECT_BUTTON:
      dlg.setAcceptMode(QFileDialog::AcceptOpen);
      dlg.setFileMode(QFileDialog::AnyFile);
      dlg.setLabelText(QFileDialog::Accept, "Select");
      break;
    default:
      dlg.setAcceptMode(QFileDialog::AcceptOpen);
      dlg.setFileMode(QFileDialog::AnyFile);
      dlg.setLabelText(QFileDialog::Accept, "OK");
      break;
  }
  if (ExecModal(dlg) != QDialog::Accepted || dlg.selectedFiles().isEmpty()) {
    ans->cancelled = true;
    return 0;
  }
  ans->path = S(dlg.selectedFiles().first());
  ans->button = 1;
  return 0;
}

int DirPopup(const UiPopupRequest& req, UiPopupAnswer* ans) {
  FileDialog dlg(DialogParent());
  Prepare(dlg, req);
  dlg.setFileMode(QFileDialog::Directory);
  dlg.setOption(QFileDialog::ShowDirsOnly, true);
  dlg.setLabelText(QFileDialog::Accept, "Select");
  if (ExecModal(dlg) != QDialog::Accepted || dlg.selectedFiles().isEmpty()) {
    ans->cancelled = true;
    return 0;
  }
  ans->path = S(dlg.selectedFiles().first());
  ans->button = 1;
  return 0;
}

}  // namespace

int ExecModal(QDialog& dlg) {
  // The run-time's poll does not run while the dialog waits: the signals
  // that end the program are looked at here, ten times a second, and the
  // peers (DDE) are served meanwhile.
  bool ended = false;
  QTimer watch;
  watch.setInterval(100);
  QObject::connect(&watch, &QTimer::timeout, &dlg, [&dlg, &ended] {
    if (ended) return;
    UiServeDuringModalWait();
    if (!UiModalWaitEnds()) return;
    ended = true;
    dlg.done(QDialog::Rejected);
  });
  watch.start();
  const int result = dlg.exec();
  if (ended) g_ended_by_termination = true;
  return ended ? QDialog::Rejected : result;
}

int ShowPopupDialog(const UiPopupRequest& request, UiPopupAnswer* answer) {
  if (!answer) return UIE_NULL_POINTER;
  if (!QApplication::instance()) return UIE_NO_VIEW;
  *answer = UiPopupAnswer{};
  g_ended_by_termination = false;
  int st = 0;
  switch (request.kind) {
    case UiPopupKind::FileSelect: st = FilePopup(request, answer); break;
    case UiPopupKind::DirSelect: st = DirPopup(request, answer); break;
    default: st = ButtonsPopup(request, answer); break;
  }
  if (g_ended_by_termination) {
    *answer = UiPopupAnswer{};
    answer->cancelled = true;
    return UIE_ENDING;
  }
  return st;
}

}  // namespace qv::qtimpl
