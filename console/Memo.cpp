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
}

void TMemo::AddLine(const QString& Line) {
    QAbstractTextDocumentLayout* layout = document()->documentLayout();
    FScrollBar->Hold();
    {
        // Typing the line and a break into the empty last row leaves the old empty row holding
        // the line and a new empty row below it. The layout reports such a change as one that
        // may move everything, and the view then redraws its whole viewport: up to three times the
        // cost of a repaint after an append for 80-character lines. Only the last two rows can
        // have changed (nothing lies below them), so the view is told just that, below.
        const QSignalBlocker quiet(layout);
        QTextCursor cursor(document());
        cursor.movePosition(QTextCursor::End);
        const bool lastRowEmpty = document()->lastBlock().length() <= 1;
        cursor.insertText(lastRowEmpty ? Line + QLatin1Char('\n') : QLatin1Char('\n') + Line);
    }
    emit layout->documentSizeChanged(layout->documentSize());
    const QTextBlock last = document()->lastBlock();
    if (last.previous().isValid()) emit layout->updateBlock(last.previous());
    emit layout->updateBlock(last);
    // Keep the newest line in view, as a console does.
    verticalScrollBar()->setValue(verticalScrollBar()->maximum());
    FScrollBar->Release();
}

int TMemo::LineCount() const {
    auto* layout = qobject_cast<QPlainTextDocumentLayout*>(document()->documentLayout());
    int rows = 0;
    for (QTextBlock block = document()->begin(); block.isValid(); block = block.next()) {
        // Lays the block out at the current width if it has not been yet.
        if (layout != nullptr) layout->blockBoundingRect(block);
        rows += std::max(1, block.layout()->lineCount());
    }
    if (document()->lastBlock().length() <= 1) --rows;
    return rows;
}

void TMemo::ClearLines() { clear(); }

void TMemo::RepaintChanged() {
    // A repaint of any part of the window draws every part it has pending in the same pass (the
    // strip the view's scroll uncovered, the rows AddLine reported, the scroll bar), then hands
    // them to the screen; the rows that only moved are copied there, not drawn. The part asked
    // for is the last two rows, the ones an added line changes.
    const QTextBlock last = document()->lastBlock();
    QRectF rows = blockBoundingGeometry(last);
    if (last.previous().isValid()) rows |= blockBoundingGeometry(last.previous());
    const QRect changed = rows.translated(contentOffset()).toAlignedRect() & viewport()->rect();
    viewport()->repaint(changed.isEmpty() ? viewport()->rect() : changed);
}

void TMemo::keyPressEvent(QKeyEvent* Event) {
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
    // Text still being composed is not typed yet; only what is committed is.
    if (OnInputText && !Event->commitString().isEmpty()) OnInputText(Event->commitString());
    QPlainTextEdit::inputMethodEvent(Event);
}

bool TMemo::focusNextPrevChild(bool Next) {
    // Tab is a key for the target, not a way out of the console.
    if (!tabChangesFocus()) return false;
    return QPlainTextEdit::focusNextPrevChild(Next);
}

}  // namespace flashmon
