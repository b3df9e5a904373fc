// The console memo: a multi-line plain-text control with word wrap and a vertical scroll bar,
// whose line list counts displayed rows as the class library's memo does.
#pragma once

#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QTextCursor>
#include <functional>

class QTimer;

namespace flashmon {

class TMemoScrollBar;

class TMemo : public QPlainTextEdit {
public:
    explicit TMemo(QWidget* Parent = nullptr);

    // Called with each key press before the memo handles it as ordinary typing. Not called
    // for Ctrl+Tab and Ctrl+Shift+Tab, which move the focus out of the memo.
    std::function<void(QKeyEvent* Event)> OnKeyPress;
    // Called with the text an input method commits (a dead key's character, a composed Hangul
    // syllable), which comes without a key press, before the memo inserts it as ordinary typing.
    std::function<void(const QString& Text)> OnInputText;
    // Called, when assigned, instead of putting text into the memo as a paste would: with the
    // clipboard's text for the paste keys other than Ctrl+V (Shift+Insert), and with the text
    // of a middle-button paste or a drop. Ctrl+V stays a key (OnKeyPress) and pastes nothing.
    std::function<void(const QString& Text)> OnPasteText;
    // Called, when assigned, with the context menu before it opens, to change its entries.
    std::function<void(QMenu* Menu)> OnContextMenu;

    // Appends Line as a new last line. Like the class library's memo, whose text ends every
    // line it adds with a line break: an added line goes into the empty last row, or after a
    // line break when the last row holds text (typed by the user). A partial line shown is
    // replaced by Line, where it stands. The view follows the newest line unless the user has
    // scrolled up, where it stays.
    void AddLine(const QString& Line);
    // Appends Line as AddLine does and draws it as RepaintChanged does: at once when AtOnce, or
    // when the memo was last drawn a frame (FrameMs) ago or more; otherwise at the end of that
    // frame, with the lines that come meanwhile, since a screen shows no more frames than that.
    // The text is in the memo at once either way; only the view catches up at the frame.
    void ShowLine(const QString& Line, bool AtOnce);
    static constexpr int FrameMs = 25;
    // Shows Text as the line still being received, in the row that AddLine would give a line
    // now; shown again, the new text replaces it. Empty: takes it away.
    void ShowPartial(const QString& Text);
    bool PartialShown() const { return FPartialShown; }
    // Keeps the newest Lines lines (paragraphs, not rows), removing older ones in batches of
    // about a hundredth of Lines at once, so that a line costs no more than without a limit.
    // 0, the default, keeps all. Takes effect at once.
    void SetLineLimit(int Lines);
    int LineLimit() const { return FLineLimit; }
    // Typed keys and committed input-method text are inserted as ordinary typing (on, the
    // default). Off, they are only handed to OnKeyPress and OnInputText; keys that move,
    // select or copy still do.
    void SetLocalEcho(bool On) { FLocalEcho = On; }
    bool LocalEcho() const { return FLocalEcho; }
    // The number of lines as displayed rows: a wrapped line counts once for each row it
    // occupies, and a last row that is empty does not count. Lays out only the rows changed
    // since the last count: the console asks after every read.
    int LineCount() const;
    // Removes all lines.
    void ClearLines();
    // Draws now, and hands to the screen, everything that changed since the last drawing: the
    // rows added, the view's scroll and the scroll bar. What repaint() puts on the screen, at a
    // fraction of its cost: rows that only moved up are scrolled, not drawn again.
    void RepaintChanged();
    // True while lines added by ShowLine wait for their frame.
    bool ViewBehind() const { return FViewBehind; }

protected:
    void keyPressEvent(QKeyEvent* Event) override;
    void inputMethodEvent(QInputMethodEvent* Event) override;
    bool focusNextPrevChild(bool Next) override;
    void insertFromMimeData(const QMimeData* Source) override;
    void contextMenuEvent(QContextMenuEvent* Event) override;
    void changeEvent(QEvent* Event) override;

private:
    // Removes the oldest lines down to the limit once it is passed by a batch; returns the
    // rows they took.
    int TrimOldest(bool Now);
    // Puts the view back after lines were added or trimmed: on the newest line when Follow,
    // else on the same text the user was reading at ScrolledTo, Trimmed rows having gone.
    void RestoreView(bool Follow, int ScrolledTo, int Trimmed);
    // Puts Line into the document, the view not told.
    void InsertLine(const QString& Line);
    // Tells the view what the lines inserted since changed: the document's size, the rows to
    // draw, the oldest lines over the limit gone, and the scroll to the newest unless the user
    // has scrolled up.
    void CatchUpView();

    TMemoScrollBar* FScrollBar;
    // The partial line's text, selected; it began a row of its own after typed text.
    QTextCursor FPartial;
    bool FPartialShown = false;
    bool FPartialNewRow = false;
    int FLineLimit = 0;
    bool FLocalEcho = true;
    // The first block that the last AddLine changed: RepaintChanged draws from there down
    // (-1: everything, older lines went).
    int FChangedFrom = 0;
    // Lines inserted that the view has not caught up with; the frame that will draw them.
    bool FViewBehind = false;
    int FBehindAt = 0;              // the scroll bar's value when the view fell behind
    bool FBehindFollowing = false;  // ... and whether it was at the newest line
    QTimer* FFrame;
    QElapsedTimer FLastDrawn;
    // LineCount's bookkeeping: the first block changed since the last count, and the width
    // the blocks before it were counted at. A new font or width wraps every block anew.
    mutable int FUncountedFrom = 0;
    mutable int FCountedWidth = -1;
};

}  // namespace flashmon
