#include "Memo.h"

#include <QAbstractTextDocumentLayout>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <QPlainTextDocumentLayout>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextLayout>
#include <QTimer>
#include <algorithm>
#include <memory>
#include <optional>

namespace flashmon {

// The memo's vertical scroll bar. Every added line moves its range and value, and a scroll bar
// redraws itself in full at each such change: with the frame beneath it, that cost more than
// drawing the new rows. Once the memo holds more rows than a slider of its least length stands
// for, most lines leave every pixel of the bar as it was; those changes draw nothing.
class TMemoScrollBar final : public QScrollBar {
public:
    explicit TMemoScrollBar(QWidget* Parent) : QScrollBar(Qt::Vertical, Parent) {}

    // While held, changes are only noted: adding a line moves the range, then the value back to
    // the end, and the bar in between need not be drawn. Release draws it if it looks different.
    void Hold() { FHeld = true; }
    void Release() {
        FHeld = false;
        if (FChanged) {
            FChanged = false;
            sliderChange(SliderValueChange);
        }
    }

protected:
    void sliderChange(SliderChange Change) override {
        if (FHeld) {
            FChanged = true;
            return;
        }
        if (Change != SliderOrientationChange && FDrawn && *FDrawn == LookNow()) return;
        QScrollBar::sliderChange(Change);
    }
    void paintEvent(QPaintEvent* Event) override {
        FDrawn = LookNow();
        QScrollBar::paintEvent(Event);
    }

private:
    // Everything the style draws a scroll bar from, besides its size, palette and the mouse.
    struct TLook {
        QRect Slider;
        QStyle::State State;
        bool AtMinimum, AtMaximum, Empty;
        bool operator==(const TLook&) const = default;
    };
    TLook LookNow() const {
        QStyleOptionSlider option;
        initStyleOption(&option);
        const QRect slider = style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, this);
        return {slider, option.state, value() == minimum(), value() == maximum(), minimum() == maximum()};
    }
    std::optional<TLook> FDrawn;  // as the last paint drew it
    bool FHeld = false;
    bool FChanged = false;
};

namespace {
// Selects from Start to where Cursor stands, the anchor at Start: text typed right after the
// selection then stays out of it.
void Select(QTextCursor& Cursor, int Start) {
    const int end = Cursor.position();
    Cursor.setPosition(Start);
    Cursor.setPosition(end, QTextCursor::KeepAnchor);
}

// A key that the memo, left to itself, would type, delete or paste with; not one that only
// moves, selects or copies.
bool EditsText(const QKeyEvent& Event) {
    switch (Event.key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Backspace:
        case Qt::Key_Delete:
        case Qt::Key_Tab:
        case Qt::Key_Backtab: return true;
        default: break;
    }
    for (const QKeySequence::StandardKey edit :
         {QKeySequence::Paste, QKeySequence::Cut, QKeySequence::Undo, QKeySequence::Redo,
          QKeySequence::DeleteStartOfWord, QKeySequence::DeleteEndOfWord, QKeySequence::DeleteEndOfLine,
          QKeySequence::DeleteCompleteLine, QKeySequence::InsertParagraphSeparator,
          QKeySequence::InsertLineSeparator}) {
        if (Event.matches(edit)) return true;
    }
    // X11 gives Ctrl+C and Ctrl+A their control characters as text.
    if (Event.matches(QKeySequence::Copy) || Event.matches(QKeySequence::SelectAll)) return false;
    return !Event.text().isEmpty();
}
}  // namespace

TMemo::TMemo(QWidget* Parent) : QPlainTextEdit(Parent) {
    FScrollBar = new TMemoScrollBar(this);
    setVerticalScrollBar(FScrollBar);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setTabChangesFocus(false);
    // Ctrl+Z, Ctrl+Y and Ctrl+Shift+Z are keys for the target, and the memo shows what the
    // target sent: no edit of it, received lines included, can be undone or redone, by key or
    // by the context menu (whose Undo and Redo then stay disabled).
    setUndoRedoEnabled(false);
    // One empty line: the text is a single line break.
    setPlainText(QStringLiteral("\n"));
    FFrame = new QTimer(this);
    FFrame->setSingleShot(true);
    FFrame->setTimerType(Qt::PreciseTimer);
    QObject::connect(FFrame, &QTimer::timeout, this, [this] { RepaintChanged(); });
    QObject::connect(document(), &QTextDocument::contentsChange, this, [this](int From, int, int) {
        FUncountedFrom = std::min(FUncountedFrom, document()->findBlock(From).blockNumber());
    });
}

void TMemo::AddLine(const QString& Line) {
    InsertLine(Line);
    CatchUpView();
}

void TMemo::ShowLine(const QString& Line, bool AtOnce) {
    if (AtOnce || !FLastDrawn.isValid() || FLastDrawn.elapsed() >= FrameMs) {
        AddLine(Line);
        RepaintChanged();
        return;
    }
    if (!FViewBehind) {
        // The view as the user last saw it. Until the frame, laying out the new rows (to count
        // them) may lengthen the scroll bar under a view that was at the newest line.
        FBehindAt = verticalScrollBar()->value();
        FBehindFollowing = FBehindAt >= verticalScrollBar()->maximum();
    }
    InsertLine(Line);
    FViewBehind = true;
    if (!FFrame->isActive()) FFrame->start(static_cast<int>(std::max<qint64>(0, FrameMs - FLastDrawn.elapsed())));
}

void TMemo::InsertLine(const QString& Line) {
    // Typing the line and a break into the empty last row leaves the old empty row holding the
    // line and a new empty row below it. The layout reports such a change as one that may move
    // everything, and the view then redraws its whole viewport: up to three times the cost of a
    // repaint after an append for 80-character lines. Only the rows from the one changed down
    // can have changed, so the view is told just that (CatchUpView).
    const QSignalBlocker quiet(document()->documentLayout());
    int changedFrom;
    if (FPartialShown) {
        // The line is whole now: it takes the partial line's place, and ends its row as an
        // added line does when nothing was typed after it.
        FPartialShown = false;
        const bool last = FPartial.selectionEnd() >= document()->characterCount() - 1;
        changedFrom = document()->findBlock(FPartial.selectionStart()).blockNumber();
        FPartial.insertText(last && !FPartialNewRow ? Line + QLatin1Char('\n') : Line);
    } else {
        QTextCursor cursor(document());
        cursor.movePosition(QTextCursor::End);
        changedFrom = cursor.blockNumber();
        const bool lastRowEmpty = document()->lastBlock().length() <= 1;
        cursor.insertText(lastRowEmpty ? Line + QLatin1Char('\n') : QLatin1Char('\n') + Line);
    }
    // Lines that wait for their frame draw from the first of them (-1: everything).
    FChangedFrom = FViewBehind ? (FChangedFrom < 0 ? -1 : std::min(FChangedFrom, changedFrom)) : changedFrom;
}

void TMemo::CatchUpView() {
    QAbstractTextDocumentLayout* layout = document()->documentLayout();
    QScrollBar* bar = verticalScrollBar();
    // As the view last knew it: the user's place, and whether that was the newest line (and the
    // user has not moved since).
    const int scrolledTo = bar->value();
    const bool follow = scrolledTo >= bar->maximum() || (FViewBehind && FBehindFollowing && scrolledTo == FBehindAt);
    FViewBehind = false;
    FScrollBar->Hold();
    emit layout->documentSizeChanged(layout->documentSize());
    if (FChangedFrom >= 0) {
        for (QTextBlock block = document()->findBlockByNumber(FChangedFrom); block.isValid(); block = block.next())
            emit layout->updateBlock(block);
    }
    // Older lines go in a batch, now and then; the layout then has the whole view redrawn.
    const int trimmed = FLineLimit > 0 ? TrimOldest(false) : 0;
    RestoreView(follow, scrolledTo, trimmed);
    FScrollBar->Release();
}

void TMemo::ShowPartial(const QString& Text) {
    if (FViewBehind) CatchUpView();
    QScrollBar* bar = verticalScrollBar();
    const bool follow = bar->value() >= bar->maximum();
    FScrollBar->Hold();
    if (FPartialShown) {
        const int start = FPartial.selectionStart();
        if (Text.isEmpty()) {
            // With the break that began its row, if it had one of its own.
            if (FPartialNewRow && start > 0) {
                const int end = FPartial.selectionEnd();
                FPartial.setPosition(start - 1);
                FPartial.setPosition(end, QTextCursor::KeepAnchor);
            }
            FPartial.removeSelectedText();
            FPartialShown = false;
        } else {
            FPartial.insertText(Text);
            Select(FPartial, start);
        }
    } else if (!Text.isEmpty()) {
        QTextCursor cursor(document());
        cursor.movePosition(QTextCursor::End);
        // As AddLine places a line: after typed text, on a row of its own.
        FPartialNewRow = document()->lastBlock().length() > 1;
        if (FPartialNewRow) cursor.insertText(QStringLiteral("\n"));
        const int start = cursor.position();
        cursor.insertText(Text);
        Select(cursor, start);
        FPartial = cursor;
        FPartialShown = true;
    }
    if (follow) bar->setValue(bar->maximum());
    FScrollBar->Release();
}

void TMemo::SetLineLimit(int Lines) {
    FLineLimit = std::max(0, Lines);
    if (FLineLimit == 0) return;
    if (FViewBehind) CatchUpView();
    QScrollBar* bar = verticalScrollBar();
    const int scrolledTo = bar->value();
    const bool follow = scrolledTo >= bar->maximum();
    RestoreView(follow, scrolledTo, TrimOldest(true));
}

// Keep the newest line in view, as a console does, unless the user is reading further up:
// the view stays on the same text.
void TMemo::RestoreView(bool Follow, int ScrolledTo, int Trimmed) {
    QScrollBar* bar = verticalScrollBar();
    if (Follow)
        bar->setValue(bar->maximum());
    else if (Trimmed > 0)
        bar->setValue(std::max(0, ScrolledTo - Trimmed));
}

int TMemo::TrimOldest(bool Now) {
    QTextDocument* doc = document();
    const int lines = doc->blockCount() - (doc->lastBlock().length() <= 1 ? 1 : 0);
    const int batch = Now ? 0 : std::max(1, FLineLimit / 100);
    if (lines <= FLineLimit + batch) return 0;
    const int excess = lines - FLineLimit;
    // The view's scroll counts rows, so a view further up moves back by the rows that go.
    int rows = 0;
    QTextBlock block = doc->begin();
    for (int i = 0; i < excess && block.isValid(); ++i, block = block.next()) rows += std::max(1, block.lineCount());
    QTextCursor cut(doc);
    cut.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor, excess);
    cut.removeSelectedText();
    FChangedFrom = -1;
    return rows;
}

int TMemo::LineCount() const {
    QTextDocument* doc = document();
    auto* layout = qobject_cast<QPlainTextDocumentLayout*>(doc->documentLayout());
    int rows = 0;
    if (layout == nullptr) {
        for (QTextBlock block = doc->begin(); block.isValid(); block = block.next())
            rows += std::max(1, block.layout()->lineCount());
    } else {
        // The document keeps each block's row count once the layout has laid the block out at
        // the current width (until then a block counts one row): only the blocks changed since
        // the last count need laying out.
        if (viewport()->width() != FCountedWidth) {
            FCountedWidth = viewport()->width();
            FUncountedFrom = 0;
        }
        for (QTextBlock block = doc->findBlockByNumber(std::max(0, FUncountedFrom)); block.isValid();
             block = block.next())
            layout->blockBoundingRect(block);
        FUncountedFrom = doc->blockCount();
        rows = doc->lineCount();
    }
    if (doc->lastBlock().length() <= 1) --rows;
    return rows;
}

void TMemo::ClearLines() {
    FPartialShown = false;
    FViewBehind = false;
    FChangedFrom = -1;
    clear();
    FUncountedFrom = 0;
}

void TMemo::changeEvent(QEvent* Event) {
    QPlainTextEdit::changeEvent(Event);
    // The rows are wrapped anew, without a change to the text.
    if (Event->type() == QEvent::FontChange || Event->type() == QEvent::StyleChange) FUncountedFrom = 0;
}

void TMemo::RepaintChanged() {
    if (FViewBehind) CatchUpView();
    FFrame->stop();
    FLastDrawn.start();
    // A repaint of any part of the window draws every part it has pending in the same pass (the
    // strip the view's scroll uncovered, the rows AddLine reported, the scroll bar), then hands
    // them to the screen; the rows that only moved are copied there, not drawn. The part asked
    // for is the rows an added line changed: the last two, as a rule; all after older lines went.
    if (FChangedFrom < 0) {
        viewport()->repaint();
        return;
    }
    const QTextBlock last = document()->lastBlock();
    QRectF rows = blockBoundingGeometry(last);
    for (QTextBlock block = last.previous(); block.isValid() && block.blockNumber() >= FChangedFrom;
         block = block.previous()) {
        const QRectF row = blockBoundingGeometry(block);
        rows |= row;
        if (row.translated(contentOffset()).bottom() < 0) break;  // above the view
    }
    const QRect changed = rows.translated(contentOffset()).toAlignedRect() & viewport()->rect();
    if (!changed.isEmpty()) {
        viewport()->repaint(changed);
    } else if (rows.translated(contentOffset()).top() >= viewport()->rect().bottom()) {
        // Below a view the user scrolled up: only the scroll bar shows the line.
        FScrollBar->repaint();
    } else {
        viewport()->repaint();
    }
}

void TMemo::keyPressEvent(QKeyEvent* Event) {
    // What is typed, and where the caret goes, is seen against the newest lines.
    if (FViewBehind) RepaintChanged();
    // Tab goes to the target, so Ctrl+Tab and Ctrl+Shift+Tab are the keyboard's way out of the
    // console, as in other text editors that take Tab.
    const bool tab = Event->key() == Qt::Key_Tab || Event->key() == Qt::Key_Backtab;
    if (tab && Event->modifiers().testFlag(Qt::ControlModifier)) {
        const bool backwards =
            Event->key() == Qt::Key_Backtab || Event->modifiers().testFlag(Qt::ShiftModifier);
        QAbstractScrollArea::focusNextPrevChild(!backwards);
        Event->accept();
        return;
    }
    if (OnKeyPress) OnKeyPress(Event);
    if (OnPasteText && Event->matches(QKeySequence::Paste)) {
        const bool ctrlV = Event->key() == Qt::Key_V && Event->modifiers().testFlag(Qt::ControlModifier);
        if (!ctrlV) OnPasteText(QGuiApplication::clipboard()->text());
        Event->accept();
        return;
    }
    if (!FLocalEcho && EditsText(*Event)) {
        Event->accept();
        return;
    }
    QPlainTextEdit::keyPressEvent(Event);
}

void TMemo::insertFromMimeData(const QMimeData* Source) {
    if (!OnPasteText) return QPlainTextEdit::insertFromMimeData(Source);
    if (Source != nullptr && Source->hasText()) OnPasteText(Source->text());
}

void TMemo::contextMenuEvent(QContextMenuEvent* Event) {
    std::unique_ptr<QMenu> menu(createStandardContextMenu(Event->pos()));
    if (OnContextMenu) OnContextMenu(menu.get());
    menu->exec(Event->globalPos());
}

void TMemo::inputMethodEvent(QInputMethodEvent* Event) {
    if (FViewBehind) RepaintChanged();
    // Text still being composed is not typed yet; only what is committed is.
    if (OnInputText && !Event->commitString().isEmpty()) OnInputText(Event->commitString());
    if (!FLocalEcho && !Event->commitString().isEmpty()) {
        // What is being composed is still shown; what is committed is not inserted.
        QInputMethodEvent composing(Event->preeditString(), Event->attributes());
        QPlainTextEdit::inputMethodEvent(&composing);
        Event->accept();
        return;
    }
    QPlainTextEdit::inputMethodEvent(Event);
}

bool TMemo::focusNextPrevChild(bool Next) {
    // Tab is a key for the target, not a way out of the console.
    if (!tabChangesFocus()) return false;
    return QPlainTextEdit::focusNextPrevChild(Next);
}

}  // namespace flashmon
