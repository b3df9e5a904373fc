// The designed labels and buttons show their whole captions with whatever face the system
// gives the window.
#include <QAbstractButton>
#include <QFontDatabase>
#include <QLabel>
#include <QPushButton>

#include "ConsoleFixture.h"

namespace flashmon::test {
namespace {

using LabelFitTest = ConsoleTest;

// The faces the window may get: the package's, the coding faces Debian ships, and every other
// fixed-pitch face installed here.
QStringList FormFaces() {
    // The named faces come first and in this order, as far as they are installed; the test below
    // pairs faces with title faces by position in this list.
    QStringList faces;
    const QStringList installed = QFontDatabase::families();
    for (const char* wanted : {"NanumGothicCoding", "Liberation Mono", "DejaVu Sans Mono"}) {
        if (installed.contains(QString::fromLatin1(wanted), Qt::CaseInsensitive)) faces << QString::fromLatin1(wanted);
    }
    for (const QString& family : installed) {
        if (QFontDatabase::isFixedPitch(family) && !faces.contains(family)) faces << family;
    }
    return faces;
}

TEST_F(LabelFitTest, NoCaptionClipsWithAnyInstalledFace) {
    const QStringList faces = FormFaces();
    // With no face at all the loop below would pass without checking anything.
    ASSERT_FALSE(faces.isEmpty());
    // Label2's own face, or what stands in for it.
    const QStringList titleFaces = {Form->Label2->font().family(), QStringLiteral("Liberation Sans"),
                                    QStringLiteral("DejaVu Sans")};
    // The title's face rotates along with the form's: faces 0, 1 and 2 meet the three title faces
    // in turn, and face 3 meets Label2's own again. That family was read before the loop, which
    // overwrites it.
    for (int i = 0; i < faces.size(); ++i) {
        QFont face(faces[i]);
        face.setPixelSize(13);
        face.setStyleHint(QFont::TypeWriter);
        Form->setFont(face);
        QFont title = Form->Label2->font();
        title.setFamily(titleFaces[i % titleFaces.size()]);
        Form->Label2->setFont(title);
        // Lets the window react to the new fonts before anything is measured.
        QCoreApplication::processEvents();
        std::vector<QWidget*> controls;
        for (QLabel* l : Form->Client->findChildren<QLabel*>(Qt::FindDirectChildrenOnly)) controls.push_back(l);
        for (QAbstractButton* b : Form->Client->findChildren<QAbstractButton*>(Qt::FindDirectChildrenOnly))
            controls.push_back(b);
        // Keeps the test from passing because the search found no controls.
        ASSERT_GE(controls.size(), 6u);
        for (QWidget* control : controls) {
            SCOPED_TRACE(faces[i].toStdString() + " / " + title.family().toStdString() + ": " +
                         control->property("text").toString().toStdString());
            // The size hint is the room the whole caption needs in the current font. A control
            // that has grown to it must still lie inside the client area.
            const QSize hint = control->sizeHint();
            EXPECT_GE(control->width(), hint.width());
            EXPECT_GE(control->height(), hint.height());
            EXPECT_TRUE(Form->Client->rect().contains(control->geometry())) << control->x() << "," << control->width();
        }
    }
}

TEST_F(LabelFitTest, ControlsKeepTheirDesignedPlaceWhereTheyFit) {
    // Buttons are held to place and size, as x, y, width, height: Connect ends at 144 + 105 = 249,
    // left of Quit at 272. The labels are held to their position alone.
    EXPECT_EQ(Form->Connect->geometry(), QRect(144, 16, 105, 49));
    EXPECT_EQ(Form->Quit->geometry(), QRect(272, 16, 105, 49));
    EXPECT_EQ(Form->Fopen->geometry(), QRect(16, 16, 105, 49));
    EXPECT_EQ(Form->Label1->pos(), QPoint(16, 80));
    EXPECT_EQ(Form->Label2->pos(), QPoint(352, 88));
}

}  // namespace
}  // namespace flashmon::test
