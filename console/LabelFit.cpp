// The designed labels and buttons never clip their captions: the design's sizes were made for
// one face, and the window takes whatever fixed-pitch face the system has (FormFontFamily). A
// control whose caption needs more room than its design gives grows to fit, keeping its place
// (or moving left, where it would pass the client area's right edge).
#include <QAbstractButton>
#include <QEvent>
#include <QLabel>
#include <QMetaObject>
#include <algorithm>

#include "Monu.h"

namespace flashmon {

namespace {

void Fit(QWidget& Control, QSize Designed) {
    const QSize hint = Control.sizeHint();
    const QSize size(std::max(Designed.width(), hint.width()), std::max(Designed.height(), hint.height()));
    int left = Control.x();
    if (const QWidget* parent = Control.parentWidget()) {
        left = std::max(0, std::min(left, parent->width() - size.width()));
    }
    Control.setGeometry(left, Control.y(), size.width(), size.height());
}

// Fits its control again whenever the control's face or style changes.
class TFitOnFontChange final : public QObject {
public:
    TFitOnFontChange(QWidget& Control) : QObject(&Control), FDesigned(Control.size()), FLeft(Control.x()) {
        Control.installEventFilter(this);
        Refit(Control);
    }

private:
    bool eventFilter(QObject* Watched, QEvent* Event) override {
        const QEvent::Type type = Event->type();
        // After the control has taken the change: its size hint follows only then.
        if (type == QEvent::FontChange || type == QEvent::StyleChange) {
            QMetaObject::invokeMethod(this, [this, Watched] { Refit(*static_cast<QWidget*>(Watched)); },
                                      Qt::QueuedConnection);
        }
        return false;
    }
    void Refit(QWidget& Control) const {
        Control.move(FLeft, Control.y());
        Fit(Control, FDesigned);
    }

    QSize FDesigned;
    int FLeft;
};

}  // namespace

void TForm1::KeepLabelsUnclipped() {
    // The status line also grows with each caption (SetStatus).
    for (QLabel* label : Client->findChildren<QLabel*>(Qt::FindDirectChildrenOnly)) new TFitOnFontChange(*label);
    for (QAbstractButton* button : Client->findChildren<QAbstractButton*>(Qt::FindDirectChildrenOnly)) {
        new TFitOnFontChange(*button);
    }
}

}  // namespace flashmon
