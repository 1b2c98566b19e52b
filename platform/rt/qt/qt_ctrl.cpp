// The controls of a panel as Qt widgets, kept in step with the model: the
// model's state is applied with the widgets' signals blocked, and what the
// user does goes to the model through the User* calls, after which the
// widget shows what the model kept (a coerced number, a refused text).
#include <QCheckBox>
#include <QColorDialog>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFontMetrics>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalBlocker>

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/rt/qt/qt_graph.h"
#include "platform/rt/qt/qt_internal.h"

namespace qv::qtimpl {

namespace {

// Every type other than float, double and string counts as an integer here, so an unknown type
// shows no decimals in the default format.
bool IsIntType(int dt) {
  return dt != VAL_FLOAT && dt != VAL_DOUBLE && dt != VAL_STRING;
}

// A numeric control: the model's format and precision, C-locale numbers.
class NumBox : public QDoubleSpinBox {
 public:
  explicit NumBox(QWidget* parent) : QDoubleSpinBox(parent) {
    setLocale(QLocale::c());
    setKeyboardTracking(false);  // a value arrives on Enter, focus loss or a step
    // validate() does not look at the range. A typed number outside it is pulled to the nearest
    // limit when the spin box takes it over, so with a range of 0 to 100 an entry of 250 becomes
    // 100.
    setCorrectionMode(QAbstractSpinBox::CorrectToNearestValue);
    setAccelerated(true);
  }
  // SyncCtrl copies these three from the model; the defaults hold only until its first run. They
  // are plain fields, so changing one does not redraw the text by itself.
  int format = VAL_FLOATING_PT_FORMAT;
  int precision = 2;
  int data_type = VAL_DOUBLE;

  // Turns the value into the shown text only; the spin box keeps the full value. With precision 2,
  // 15000 reads 15000.00 in the default format and 15.00e3 in engineering format, and 255 reads FF
  // in hexadecimal.
  QString textFromValue(double v) const override {
    // This has to come before the integer formats, because llround has no defined result for NaN
    // or an infinity.
    if (!std::isfinite(v)) return std::isnan(v) ? QString("NaN") : v > 0 ? QString("Inf") : QString("-Inf");
    const int prec = std::clamp(precision, 0, 15);
    switch (format) {
      case VAL_SCIENTIFIC_FORMAT: return QString::number(v, 'e', prec);
      case VAL_ENGINEERING_FORMAT: return EngineeringText(v, prec);
      case VAL_HEX_FORMAT: return QString::number(static_cast<qlonglong>(std::llround(v)), 16).toUpper();
      case VAL_DECIMAL_FORMAT: return QString::number(static_cast<qlonglong>(std::llround(v)));
      default:
        return QString::number(v, 'f', IsIntType(data_type) ? 0 : prec);
    }
  }
  // A text that does not parse gives 0. The spin box asks validate() first, so this is not the
  // place where bad input is turned away.
  double valueFromText(const QString& text) const override {
    double v = 0;
    Parse(text, &v);
    return v;
  }
  // Intermediate lets the user go on typing through texts that are not numbers yet, such as "-" or
  // "1e-". Invalid makes the spin box refuse the keystroke.
  QValidator::State validate(QString& input, int&) const override {
    const QString t = input.trimmed();
    if (t.isEmpty() || t == "-" || t == "+" || t == "." || t.endsWith('e') || t.endsWith('E') ||
        t.endsWith("e-") || t.endsWith("E-"))
      return QValidator::Intermediate;
    double v = 0;
    return Parse(t, &v) ? QValidator::Acceptable : QValidator::Invalid;
  }
  // Runs when the entry ends on an unfinished text: the field returns to the value it had. A lone
  // "-" typed over 2.5 at precision 2 turns back into 2.50.
  void fixup(QString& input) const override { input = textFromValue(value()); }

 private:
  // validate() and valueFromText() share this, so a text accepted by one is read the same way by
  // the other. Hexadecimal input may carry a prefix: "0x1F" is cut to "1F" and gives 31. Other
  // formats take a decimal point whatever the language of the desktop.
  bool Parse(const QString& text, double* v) const {
    const QString t = text.trimmed();
    bool ok = false;
    if (format == VAL_HEX_FORMAT) {
      QString h = t;
      if (h.startsWith("0x", Qt::CaseInsensitive)) h = h.mid(2);
      *v = static_cast<double>(h.toLongLong(&ok, 16));
      return ok;
    }
    *v = QLocale::c().toDouble(t, &ok);
    return ok;
  }
};

// An LED: a lamp in the on or off colour.
class Led : public QWidget {
 public:
  explicit Led(QWidget* parent) : QWidget(parent) {}
  bool on = false;
  QColor on_color = Qt::green, off_color = Qt::darkGreen;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The lamp is the largest circle that fits, less 2 pixels for the outline, but at least 4
    // across. In a 20 by 30 widget the diameter is 18 and the circle starts at 1, 6.
    const int d = std::max(4, std::min(width(), height()) - 2);
    QRectF r((width() - d) / 2.0, (height() - d) / 2.0, d, d);
    p.setPen(QPen(QColor(60, 60, 60), 1));
    p.setBrush(on ? on_color : off_color);
    p.drawEllipse(r);
  }
};

// A colour numeric: a swatch that opens the colour dialog.
class ColorSwatch : public QPushButton {
 public:
  explicit ColorSwatch(QWidget* parent) : QPushButton(parent) {}
  QColor color = Qt::black;

 protected:
  void paintEvent(QPaintEvent* e) override {
    // The button is painted first and the colour over it, so the button's edge stays visible as a
    // border of 4 pixels.
    QPushButton::paintEvent(e);
    QPainter p(this);
    p.fillRect(rect().adjusted(4, 4, -4, -4), color);
  }
};

// Keeps user input apart from the model's changes.
struct Guard {
  // A count and not a flag, because the guards nest: SyncCtrl holds one while SyncCtrlItems and
  // SyncCtrlValue take their own. The slots made in MakeCtrl do nothing while it is above zero. It
  // is needed beside QSignalBlocker, which silences only the widget it is given and not a child
  // such as the line edit inside a combo box.
  explicit Guard(PanelWin* win) : pw(win) { ++pw->applying; }
  ~Guard() { --pw->applying; }
  PanelWin* pw;
};

// After a user action: show what the model kept.
void Resync(PanelWin* pw, int control) {
  // The widgets are looked up again by number, since the callbacks of the action may have changed
  // the set of controls.
  if (CtrlWidgets* cw = pw->Ctrl(control)) SyncCtrlValue(pw, control, *cw);
}

// Called after the model was given a new value, a selection or a button press. The widget is then
// set from the model, not from what the user entered: if the user types 7 and the model keeps 5,
// the field goes back to 5.
void UserDone(PanelWin* pw, int control) {
  NoteUserAction();
  // The model may have refused or changed the value; the window may be gone.
  if (LivePanel(pw->handle()) == pw) Resync(pw, control);
}

// The sizes are used as pixels, and a size of 0 or less keeps that of the base font. Bold applies
// to the control's own text and never to its separate label. An empty family, "dialog" or a name
// starting with '<' keeps the base family.
QFont FontFor(const UiControl& c, const QFont& base, bool label) {
  QFont f = base;
  const int px = label ? c.label_point_size : c.text_point_size;
  if (px > 0) f.setPixelSize(px);
  f.setBold(c.bold && !label);
  if (!c.font.empty() && c.font != "dialog" && c.font[0] != '<') f.setFamily(Q(c.font));
  return f;
}

Qt::Alignment AlignFor(int justify) {
  switch (justify) {
    case VAL_RIGHT_JUSTIFIED: return Qt::AlignRight | Qt::AlignVCenter;
    case VAL_CENTER_JUSTIFIED: return Qt::AlignHCenter | Qt::AlignVCenter;
    default: return Qt::AlignLeft | Qt::AlignVCenter;
  }
}

// MakeCtrl makes a separate QLabel for each kind that is not listed here, so a new kind that draws
// its own label must be added or the label appears twice.
bool OwnsLabel(int kind) {
  // These show their label inside the widget (or have none).
  return kind == CTRL_COMMAND_BUTTON || kind == CTRL_CHECK_BOX || kind == CTRL_TEXT_MSG ||
         kind == CTRL_TIMER || kind == CTRL_DECORATION;
}

// The program's text colour for the control as it is operable; a dimmed
// control shows its text and number greyed like the rest of it.
void SetTextColor(QPalette* pal, QPalette::ColorRole role, const QColor& c) {
  pal->setColor(QPalette::Active, role, c);
  // Inactive is used while the window does not have the focus; without this line the text could
  // change colour when the user turns to another window.
  pal->setColor(QPalette::Inactive, role, c);
  pal->setColor(QPalette::Disabled, role, QColor(128, 128, 128));
}

// Top comes before left here, while QRect takes x first. Sizes below 1 are raised to 1, so the
// result is never an empty rectangle.
QRect Rect(int top, int left, int width, int height) {
  return QRect(left, top, std::max(1, width), std::max(1, height));
}

}  // namespace

// Enters what stands typed in a field but has not reached the model yet. Returns false when there
// is nothing to enter: no widget, a panel that is not live, a read-only field, an unchanged text
// or a kind without typed input.
bool FlushEntry(PanelWin* pw, int control) {
  CtrlWidgets* cw = pw->Ctrl(control);
  const UiControl* c = UiFindCtrl(pw->handle(), control);
  if (!cw || !cw->w || !c || !pw->live()) return false;
  const int panel = pw->handle();
  switch (c->kind) {
    case CTRL_NUMERIC: {
      // The old number is copied because interpretText() can run the program's callbacks, which
      // may change or remove the control. For the same reason c is not used afterwards and the
      // control is looked up again. A number that the model refused compares equal to the old one
      // and gives false.
      const double before = c->num;
      auto* n = static_cast<NumBox*>(cw->w.data());
      if (n->isReadOnly()) return false;
      n->interpretText();  // a changed value arrives through valueChanged
      const UiControl* after = UiFindCtrl(panel, control);
      return after && after->num != before;
    }
    case CTRL_STRING: {
      auto* e = static_cast<QLineEdit*>(cw->w.data());
      // For texts, true means that a changed text was handed to the model, even if the model then
      // refused it; the numeric case above compares what was kept instead.
      if (c->text == S(e->text()) || e->isReadOnly()) return false;
      UserOperateCtrl(panel, control, S(e->text()));
      UserDone(pw, control);
      return true;
    }
    case CTRL_PATH: {
      auto* b = static_cast<QComboBox*>(cw->w.data());
      if (c->text == S(b->currentText()) || !b->isEditable()) return false;
      UserOperateCtrl(panel, control, S(b->currentText()));
      UserDone(pw, control);
      return true;
    }
    default:
      return false;
  }
}

// Makes the widgets of one control and connects them, but sets neither place nor state; SyncCtrl
// has to follow. The widgets are children of the panel's content, which owns them. The slots keep
// the panel and control numbers and not the reference to c, and look the control up when they run.
// A panel that is not live gets the same widgets without connections.
CtrlWidgets MakeCtrl(PanelWin* pw, const UiControl& c) {
  CtrlWidgets cw;
  cw.kind = c.kind;
  QWidget* parent = pw->content();
  const int panel = pw->handle();
  const int id = c.id;
  const bool live = pw->live();
  switch (c.kind) {
    case CTRL_TIMER:
      return cw;  // ticks in the model; nothing to draw
    case CTRL_NUMERIC: {
      auto* w = new NumBox(parent);
      if (live)
        QObject::connect(w, &QDoubleSpinBox::valueChanged, w, [pw, panel, id](double v) {
          if (pw->applying) return;
          UserOperateCtrl(panel, id, v);
          UserDone(pw, id);
        });
      cw.w = w;
      break;
    }
    case CTRL_COLOR_NUMERIC: {
      auto* w = new ColorSwatch(parent);
      if (live)
        QObject::connect(w, &QPushButton::clicked, w, [pw, panel, id, w] {
          if (pw->applying) return;
          QColor chosen = QColorDialog::getColor(w->color, w);
          // A cancelled dialog returns an invalid colour; the model is left alone then.
          if (!chosen.isValid()) return;
          // rgb() carries the opacity in its top byte. The mask leaves red, green and blue in the
          // layout ToQColor reads: 255, 128, 0 becomes 0xFF8000.
          UserOperateCtrl(panel, id, static_cast<double>(chosen.rgb() & 0xFFFFFF));
          UserDone(pw, id);
        });
      cw.w = w;
      break;
    }
    case CTRL_STRING: {
      auto* w = new QLineEdit(parent);
      if (live) {
        // Leaving the field with a changed text enters it (Enter goes
        // through the view's key handling, see FlushEntry).
        QObject::connect(w, &QLineEdit::editingFinished, w, [pw, panel, id, w] {
          if (pw->applying) return;
          const UiControl* m = UiFindCtrl(panel, id);
          // editingFinished comes on Enter and again on leaving the field. After the first entry
          // the field and the model agree, so this comparison keeps the same text from being
          // entered twice.
          if (!m || m->text == S(w->text())) return;
          UserOperateCtrl(panel, id, S(w->text()));
          UserDone(pw, id);
        });
      }
      cw.w = w;
      break;
    }
    case CTRL_PATH: {
      auto* w = new QComboBox(parent);
      w->setEditable(true);
      // Otherwise the combo box would add typed texts to its list by itself; the list is to show
      // the model's history, which SyncCtrlItems fills in.
      w->setInsertPolicy(QComboBox::NoInsert);
      if (live) {
        QObject::connect(w->lineEdit(), &QLineEdit::editingFinished, w, [pw, panel, id, w] {
          if (pw->applying) return;
          const UiControl* m = UiFindCtrl(panel, id);
          if (!m || m->text == S(w->currentText())) return;
          UserOperateCtrl(panel, id, S(w->currentText()));
          UserDone(pw, id);
        });
        // activated is sent only for a choice by the user, and also when the same entry is chosen
        // again. There is no comparison with the model here, so choosing it again enters it again.
        QObject::connect(w, &QComboBox::activated, w, [pw, panel, id, w](int) {
          if (pw->applying) return;
          UserOperateCtrl(panel, id, S(w->currentText()));
          UserDone(pw, id);
        });
      }
      cw.w = w;
      break;
    }
    case CTRL_TEXT_MSG: {
      auto* w = new QLabel(parent);
      // With automatic detection a text that looks like markup would be rendered as such instead
      // of shown letter by letter.
      w->setTextFormat(Qt::PlainText);
      w->setWordWrap(false);
      cw.w = w;
      break;
    }
    case CTRL_TEXT_BOX: {
      auto* w = new QPlainTextEdit(parent);
      w->setLineWrapMode(QPlainTextEdit::NoWrap);
      w->setReadOnly(true);  // the programs write their text boxes; the user reads them
      cw.w = w;
      break;
    }
    case CTRL_COMMAND_BUTTON: {
      auto* w = new QPushButton(parent);
      // In a dialog an auto-default button would take the Enter key for itself.
      w->setAutoDefault(false);
      if (live)
        QObject::connect(w, &QPushButton::clicked, w, [pw, panel, id] {
          if (pw->applying) return;
          UserCommitCtrl(panel, id);
          UserDone(pw, id);
        });
      cw.w = w;
      break;
    }
    case CTRL_BINARY_SWITCH:
    case CTRL_TOGGLE_BUTTON: {
      auto* w = new QPushButton(parent);
      w->setCheckable(true);
      w->setAutoDefault(false);
      if (live)
        QObject::connect(w, &QPushButton::toggled, w, [pw, panel, id](bool on) {
          // toggled is sent for setChecked() as well as for a click, so a change that comes from
          // the model must be told apart from one made by the user.
          if (pw->applying) return;
          UserOperateCtrl(panel, id, on ? 1.0 : 0.0);
          UserDone(pw, id);
        });
      cw.w = w;
      break;
    }
    case CTRL_CHECK_BOX: {
      auto* w = new QCheckBox(parent);
      if (live)
        QObject::connect(w, &QCheckBox::toggled, w, [pw, panel, id](bool on) {
          if (pw->applying) return;
          UserOperateCtrl(panel, id, on ? 1.0 : 0.0);
          UserDone(pw, id);
        });
      cw.w = w;
      break;
    }
    case CTRL_LED:
      cw.w = new Led(parent);
      break;
    case CTRL_RING: {
      auto* w = new QComboBox(parent);
      if (live)
        QObject::connect(w, &QComboBox::activated, w, [pw, panel, id](int index) {
          if (pw->applying) return;
          UserSelectIndex(panel, id, index);
          UserDone(pw, id);
        });
      cw.w = w;
      break;
    }
    case CTRL_LIST_BOX: {
      auto* w = new QListWidget(parent);
      w->setSelectionMode(QAbstractItemView::SingleSelection);
      if (live) {
        QObject::connect(w, &QListWidget::currentRowChanged, w, [pw, panel, id](int row) {
          // The row is -1 when the list loses its current item, which is no choice of the user.
          if (pw->applying || row < 0) return;
          const UiControl* m = UiFindCtrl(panel, id);
          if (!m || m->index == row) return;
          UserSelectIndex(panel, id, row);
          UserDone(pw, id);
        });
        QObject::connect(w, &QListWidget::itemChanged, w, [pw, panel, id, w](QListWidgetItem* item) {
          if (pw->applying) return;
          const UiControl* m = UiFindCtrl(panel, id);
          const int row = w->row(item);
          if (!m || !m->check_mode || row < 0 || row >= static_cast<int>(m->items.size())) return;
          const bool checked = item->checkState() == Qt::Checked;
          // itemChanged reports any change of an item, its text included. Only a tick that differs
          // from the model's is passed on.
          if (m->items[static_cast<size_t>(row)].checked == checked) return;
          UserCheckListItem(panel, id, row, checked);
          NoteUserAction();
          // The ticks belong to the items, which SyncCtrlValue does not touch, so the item list is
          // synced here to show what the model kept.
          if (CtrlWidgets* cw2 = pw->Ctrl(id)) SyncCtrlItems(pw, id, *cw2);
        });
      }
      cw.w = w;
      break;
    }
    case CTRL_PICTURE: {
      auto* w = new QLabel(parent);
      w->setAlignment(Qt::AlignLeft | Qt::AlignTop);
      cw.w = w;
      break;
    }
    case CTRL_DECORATION: {
      auto* w = new QFrame(parent);
      w->setFrameShape(QFrame::Box);
      cw.w = w;
      break;
    }
    case CTRL_GRAPH: {
      auto* w = new GraphView(panel, id, live, parent);
      // The same widget as cw.w, kept with its own type so that SyncCtrl can call GraphView
      // methods without a cast.
      cw.graph = w;
      cw.w = w;
      break;
    }
    default: {
      auto* w = new QLabel(parent);
      cw.w = w;
      break;
    }
  }
  if (!OwnsLabel(c.kind)) {
    cw.label = new QLabel(parent);
    cw.label->setTextFormat(Qt::PlainText);
    // With a buddy set, the letter that AccessLabel marks with & becomes a shortcut that moves the
    // focus to the control.
    if (cw.w) cw.label->setBuddy(cw.w);
  }
  if (cw.w) cw.w->setProperty("qv_ctrl", id);
  return cw;
}

// Sets only the value, the text or the selection. The casts here and in the other sync functions
// are unchecked: each kind must be cast to the class that MakeCtrl made for it.
void SyncCtrlValue(PanelWin* pw, int control, CtrlWidgets& cw) {
  const UiControl* c = UiFindCtrl(pw->handle(), control);
  if (!c || !cw.w) return;
  Guard guard(pw);
  QSignalBlocker block(cw.w.data());
  switch (c->kind) {
    case CTRL_NUMERIC:
      // The spin box limits and rounds what it is given, so the range and the decimals must be set
      // before; SyncCtrl therefore syncs the value last.
      static_cast<NumBox*>(cw.w.data())->setValue(c->num);
      break;
    case CTRL_COLOR_NUMERIC: {
      auto* w = static_cast<ColorSwatch*>(cw.w.data());
      w->color = ToQColor(static_cast<int>(c->num));
      w->update();
      break;
    }
    case CTRL_STRING: {
      auto* w = static_cast<QLineEdit*>(cw.w.data());
      // Setting an equal text would still move the cursor and drop the selection while the user is
      // in the field.
      if (S(w->text()) != c->text) w->setText(Q(c->text));
      break;
    }
    case CTRL_PATH: {
      auto* w = static_cast<QComboBox*>(cw.w.data());
      if (S(w->currentText()) != c->text) w->setEditText(Q(c->text));
      break;
    }
    case CTRL_TEXT_MSG:
      static_cast<QLabel*>(cw.w.data())->setText(Q(c->text));
      break;
    case CTRL_BINARY_SWITCH:
    case CTRL_TOGGLE_BUTTON: {
      auto* w = static_cast<QPushButton*>(cw.w.data());
      const bool on = c->num != 0.0;
      w->setChecked(on);
      std::string text = on ? c->on_text : c->off_text;
      if (text.empty()) {
        char letter = 0;
        // Without a text for the state, a toggle button shows its label and a switch shows On or
        // Off.
        text = c->kind == CTRL_TOGGLE_BUTTON ? UiPlainLabel(c->label, &letter) : std::string(on ? "On" : "Off");
      }
      w->setText(Q(text));
      break;
    }
    case CTRL_CHECK_BOX:
      static_cast<QCheckBox*>(cw.w.data())->setChecked(c->num != 0.0);
      break;
    case CTRL_LED: {
      auto* w = static_cast<Led*>(cw.w.data());
      w->on = c->num != 0.0;
      w->update();
      break;
    }
    case CTRL_RING:
      static_cast<QComboBox*>(cw.w.data())->setCurrentIndex(c->index);
      break;
    case CTRL_LIST_BOX: {
      auto* w = static_cast<QListWidget*>(cw.w.data());
      // An index outside the list leaves no row selected.
      if (c->index >= 0 && c->index < w->count()) w->setCurrentRow(c->index);
      else w->setCurrentRow(-1);
      break;
    }
    default:
      break;
  }
}

// Brings the list, the lines or the history in step and then the value, because refilling a combo
// box loses its current entry.
void SyncCtrlItems(PanelWin* pw, int control, CtrlWidgets& cw) {
  const UiControl* c = UiFindCtrl(pw->handle(), control);
  if (!c || !cw.w) return;
  Guard guard(pw);
  QSignalBlocker block(cw.w.data());
  switch (c->kind) {
    case CTRL_RING: {
      auto* w = static_cast<QComboBox*>(cw.w.data());
      w->clear();
      for (const UiListItem& it : c->items) w->addItem(Q(it.label));
      break;
    }
    case CTRL_LIST_BOX: {
      auto* w = static_cast<QListWidget*>(cw.w.data());
      // Rebuild only what differs, so the user's scroll position stays.
      while (w->count() > static_cast<int>(c->items.size())) delete w->takeItem(w->count() - 1);
      for (size_t i = 0; i < c->items.size(); ++i) {
        QListWidgetItem* item = w->item(static_cast<int>(i));
        if (!item) {
          // Giving the list as parent appends the item to it, so the new item is row i. With 2
          // rows and 4 items, rows 2 and 3 are made here.
          item = new QListWidgetItem(w);
        }
        const UiListItem& it = c->items[i];
        if (item->text() != Q(it.label)) item->setText(Q(it.label));
        Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
        if (c->check_mode) flags |= Qt::ItemIsUserCheckable;
        item->setFlags(flags);
        if (c->check_mode) item->setCheckState(it.checked ? Qt::Checked : Qt::Unchecked);
        else item->setData(Qt::CheckStateRole, QVariant());
      }
      if (c->first_visible_line >= 0 && c->first_visible_line < w->count())
        w->scrollToItem(w->item(c->first_visible_line), QAbstractItemView::PositionAtTop);
      break;
    }
    case CTRL_TEXT_BOX: {
      auto* w = static_cast<QPlainTextEdit*>(cw.w.data());
      QString all;
      for (size_t i = 0; i < c->lines.size(); ++i) {
        if (i) all += '\n';
        all += Q(c->lines[i]);
      }
      // setPlainText() resets the cursor, the selection and the scroll position, so it runs only
      // for a changed text.
      if (w->toPlainText() != all) {
        w->setPlainText(all);
      }
      // Follows the text because the range of the scroll bar depends on it. Lines are not wrapped,
      // so the bar counts the same lines as the model.
      if (QScrollBar* sb = w->verticalScrollBar()) sb->setValue(c->first_visible_line);
      break;
    }
    case CTRL_PATH: {
      auto* w = static_cast<QComboBox*>(cw.w.data());
      // clear() empties the edit field and the first addItem() fills it, so the text is saved and
      // put back before SyncCtrlValue compares it with the model.
      const QString text = w->currentText();
      w->clear();
      for (const std::string& h : c->history) w->addItem(Q(h));
      w->setEditText(text);
      break;
    }
    default:
      break;
  }
  // SyncCtrlValue blocks the signals itself, and the guard still counts until the return, so the
  // slots stay quiet in between.
  block.unblock();
  SyncCtrlValue(pw, control, cw);
}

// Applies everything the model holds for a control: label, place, font and colours, then the
// settings of its kind, and last the items and the value. It can be run again after any change of
// the control.
void SyncCtrl(PanelWin* pw, int control, CtrlWidgets& cw) {
  const UiControl* c = UiFindCtrl(pw->handle(), control);
  if (!c) return;
  Guard guard(pw);
  char letter = 0;
  const std::string plain = UiPlainLabel(c->label, &letter);
  if (cw.label) {
    QSignalBlocker block(cw.label.data());
    cw.label->setText(AccessLabel(c->label));
    cw.label->setTextFormat(Qt::PlainText);
    cw.label->setFont(FontFor(*c, pw->font(), true));
    // A label the run-time placed itself is as wide as its text in the font
    // drawn (the model's width is an estimate from the number of letters),
    // so that labels side by side neither cover nor cut each other.
    int label_width = c->label_width;
    // The width is measured after the font is set and on the text without its & marks. A text 57
    // pixels wide gets a label of 59.
    if (!c->label_placed && !plain.empty())
      label_width = QFontMetrics(cw.label->font()).horizontalAdvance(Q(plain)) + 2;
    cw.label->setGeometry(Rect(c->label_top, c->label_left, label_width, c->label_height));
    cw.label->setVisible(c->visible && c->label_visible && !plain.empty());
    cw.label->setEnabled(!c->dimmed);
    QPalette pal = cw.label->palette();
    SetTextColor(&pal, QPalette::WindowText, ToQColor(c->text_color));
    cw.label->setPalette(pal);
  }
  if (!cw.w) return;
  QWidget* w = cw.w;
  QSignalBlocker block(w);
  w->setGeometry(Rect(c->top, c->left, c->width, c->height));
  w->setVisible(c->visible);
  w->setEnabled(!c->dimmed);
  w->setFont(FontFor(*c, pw->font(), false));
  const bool indicator = c->mode == VAL_INDICATOR;
  // A field too low for a frame around its text (a panel that scaled its
  // contents down) is drawn without one, so the text keeps its height.
  const bool framed = c->height >= QFontMetrics(w->font()).height() + 4;
  const QColor fg = ToQColor(c->text_color), bg = ToQColor(c->text_bgcolor);
  QPalette pal = w->palette();
  SetTextColor(&pal, QPalette::Text, fg);
  SetTextColor(&pal, QPalette::WindowText, fg);
  // The program's text colour is not used on buttons: they keep the colour they have and only take
  // over the grey for the dimmed state.
  SetTextColor(&pal, QPalette::ButtonText, pal.color(QPalette::Active, QPalette::ButtonText));
  if (c->text_bgcolor != VAL_TRANSPARENT) pal.setColor(QPalette::Base, bg);
  switch (c->kind) {
    case CTRL_NUMERIC: {
      auto* n = static_cast<NumBox*>(w);
      // These come before the decimals and the range, since setting those redraws the text through
      // textFromValue.
      n->format = c->format;
      n->precision = c->precision;
      n->data_type = c->data_type;
      // Keep every digit the user types; the text shows the precision.
      n->setDecimals(c->format == VAL_SCIENTIFIC_FORMAT || c->format == VAL_ENGINEERING_FORMAT ? 300 : 17);
      double lo = UiDataTypeMin(c->data_type), hi = UiDataTypeMax(c->data_type);
      // The field allows what both the data type and the control allow: a type from 0 to 255 and a
      // control range from -10 to 100 give 0 to 100. A maximum that is not above the minimum
      // counts as no range.
      if (c->check_range != VAL_IGNORE && c->max > c->min) {
        lo = std::max(lo, c->min);
        hi = std::min(hi, c->max);
      }
      n->setRange(lo, hi);
      n->setSingleStep(c->increment > 0 ? c->increment : 1.0);
      n->setReadOnly(indicator);
      n->setButtonSymbols(indicator || !c->show_incdec ? QAbstractSpinBox::NoButtons
                                                       : QAbstractSpinBox::UpDownArrows);
      // Numbers set to the left are drawn on the right all the same; the other settings are kept.
      n->setAlignment(AlignFor(c->justify == VAL_LEFT_JUSTIFIED ? VAL_RIGHT_JUSTIFIED : c->justify));
      // With a font 14 pixels high the frame is drawn from a control height of 18 on.
      n->setFrame(framed);
      n->setPalette(pal);
      break;
    }
    case CTRL_STRING: {
      auto* e = static_cast<QLineEdit*>(w);
      e->setReadOnly(indicator || c->no_edit_text);
      e->setEchoMode(c->password_mask ? QLineEdit::Password : QLineEdit::Normal);
      // A negative length stands for no limit, for which the default of QLineEdit is used.
      e->setMaxLength(c->max_entry_length >= 0 ? std::max(0, c->max_entry_length) : 32767);
      e->setAlignment(AlignFor(c->justify));
      e->setFrame(framed);
      e->setPalette(pal);
      break;
    }
    case CTRL_PATH:
      static_cast<QComboBox*>(w)->setEditable(!indicator);
      w->setPalette(pal);
      break;
    case CTRL_TEXT_MSG: {
      auto* l = static_cast<QLabel*>(w);
      l->setAlignment(AlignFor(c->justify));
      if (c->text_bgcolor != VAL_TRANSPARENT) {
        pal.setColor(QPalette::Window, bg);
        // A label paints its background only with this switched on; the palette colour alone would
        // have no effect.
        l->setAutoFillBackground(true);
      } else {
        l->setAutoFillBackground(false);
      }
      l->setPalette(pal);
      break;
    }
    case CTRL_TEXT_BOX: {
      auto* t = static_cast<QPlainTextEdit*>(w);
      t->setFrameShape(c->frame_visible ? QFrame::StyledPanel : QFrame::NoFrame);
      t->setPalette(pal);
      break;
    }
    case CTRL_COMMAND_BUTTON:
      static_cast<QPushButton*>(w)->setText(AccessLabel(c->label));
      w->setFocusPolicy(indicator ? Qt::NoFocus : Qt::StrongFocus);
      // Overrides the state set from dimmed above: an indicator button cannot be pressed even when
      // it is not dimmed.
      if (indicator) w->setEnabled(false);
      break;
    case CTRL_BINARY_SWITCH:
    case CTRL_TOGGLE_BUTTON:
    case CTRL_CHECK_BOX:
      if (c->kind == CTRL_CHECK_BOX) {
        static_cast<QCheckBox*>(w)->setText(AccessLabel(c->label));
        // The box is drawn at the style's size whatever the scale: the
        // control widens to keep its text whole.
        w->resize(std::max(w->width(), w->sizeHint().width()), w->height());
      }
      // An indicator shows its state but takes no clicks.
      w->setAttribute(Qt::WA_TransparentForMouseEvents, indicator);
      // Ignoring the mouse is not enough, since a focused widget could still be operated from the
      // keyboard.
      w->setFocusPolicy(indicator ? Qt::NoFocus : Qt::StrongFocus);
      break;
    case CTRL_LED: {
      auto* l = static_cast<Led*>(w);
      l->on_color = ToQColor(c->on_color);
      l->off_color = ToQColor(c->off_color);
      l->update();
      break;
    }
    case CTRL_RING:
    case CTRL_LIST_BOX:
      if (c->kind == CTRL_RING) static_cast<QComboBox*>(w)->setFrame(framed);
      w->setAttribute(Qt::WA_TransparentForMouseEvents, indicator);
      w->setFocusPolicy(indicator ? Qt::NoFocus : Qt::StrongFocus);
      w->setPalette(pal);
      break;
    case CTRL_PICTURE: {
      auto* l = static_cast<QLabel*>(w);
      l->setFrameShape(c->frame_visible ? QFrame::Box : QFrame::NoFrame);
      QPixmap pm;
      for (const auto& [image, bitmap] : c->bitmaps) {
        const UiBitmapInfo* b = UiFindBitmap(bitmap);
        if (!b || b->panel == pw->handle()) continue;  // never a picture of itself
        QImage img = RenderImage(b->panel, b->control, b->include_label, b->top, b->left, b->height,
                                 b->width);
        if (!img.isNull()) pm = QPixmap::fromImage(img);
        // The first bitmap that is known and belongs to another panel decides, even when its image
        // comes out empty; the picture is blank then.
        break;
      }
      // The picture is scaled to fit the control with its proportions kept: 200 by 100 in a
      // control of 100 by 100 becomes 100 by 50.
      if (!pm.isNull() && c->fit_mode == VAL_SIZE_TO_PICTURE)
        pm = pm.scaled(w->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation);
      l->setAlignment(c->fit_mode == VAL_PICT_CENTER ? Qt::AlignCenter : Qt::AlignLeft | Qt::AlignTop);
      l->setPixmap(pm);
      break;
    }
    case CTRL_DECORATION: {
      auto* f = static_cast<QFrame*>(w);
      QPalette fp = f->palette();
      fp.setColor(QPalette::WindowText, ToQColor(c->frame_color));
      f->setPalette(fp);
      // A decoration goes behind the other widgets of the panel, so that it does not cover them or
      // catch their clicks.
      f->lower();
      break;
    }
    case CTRL_GRAPH:
      cw.graph->Invalidate();
      break;
    default:
      break;
  }
  block.unblock();
  // SyncCtrlItems ends with SyncCtrlValue, so the value is set on both paths.
  if (c->kind == CTRL_RING || c->kind == CTRL_LIST_BOX || c->kind == CTRL_TEXT_BOX ||
      c->kind == CTRL_PATH)
    SyncCtrlItems(pw, control, cw);
  else
    SyncCtrlValue(pw, control, cw);
}

}  // namespace qv::qtimpl
