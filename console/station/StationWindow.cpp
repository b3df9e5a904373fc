/*
 * Shows a TStation as a table with one line per board, and passes the operator's clicks and edits
 * back to it. The window keeps no board state of its own: the station calls OnRowChanged or
 * OnHalted, and DrawRow and DrawTotals read everything again from it. RunStationWindow ties the
 * parts together: it reads the station file, opens the results log, then shows the window and runs
 * the event loop. The station must outlive the window, which holds a reference to it and takes its
 * callbacks back when destroyed.
 */
#include "StationWindow.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>
#include <cstdio>

namespace flashmon::station {

namespace {

QString Q(const std::string& Text) { return QString::fromLocal8Bit(Text.c_str()); }

// The order must match the header labels set in the constructor. cColumns comes last so that its
// value is the number of columns.
enum TColumn { cLabel, cPort, cStage, cProgress, cElapsed, cIdentity, cVerdict, cColumns };

// Minutes and two-digit seconds, with fractions cut off: 125.9 gives 2:05. Minutes run on past the
// hour, so 3725 gives 62:05.
QString Clock(double Seconds) {
    const int s = static_cast<int>(Seconds);
    return QStringLiteral("%1:%2").arg(s / 60).arg(s % 60, 2, 10, QLatin1Char('0'));
}

// The two leading spaces set the rate off from the percentage it is appended to. Plain bytes are
// shown below 10240, so 9600 reads "9600 B/s" while 11520, or 11.25 KiB, reads "11 KiB/s". Without
// a rate the text is empty.
QString Rate(double BytesPerSecond) {
    if (BytesPerSecond <= 0) return {};
    if (BytesPerSecond >= 10240) return QStringLiteral("  %1 KiB/s").arg(BytesPerSecond / 1024, 0, 'f', 0);
    return QStringLiteral("  %1 B/s").arg(BytesPerSecond, 0, 'f', 0);
}

}  // namespace

TStationWindow::TStationWindow(TStation& Station, QWidget* Parent) : QWidget(Parent), FStation(Station) {
    const TStationFile& file = Station.File();
    setWindowTitle(QStringLiteral("Station: %1").arg(Q(file.Name)));
    auto* layout = new QVBoxLayout(this);

    auto* settings = new QGroupBox(file.Locked ? QStringLiteral("Settings (locked by the station file)")
                                               : QStringLiteral("Settings"));
    auto* form = new QFormLayout(settings);
    // The first 16 of the 64 digits are enough to compare by eye; the full digest was checked when
    // the file was read.
    auto* image = new QLabel(QStringLiteral("%1  (SHA-256 %2)").arg(Q(file.Image), Q(file.ImageSha256.substr(0, 16))));
    image->setTextInteractionFlags(Qt::TextSelectableByMouse);
    form->addRow(QStringLiteral("Image:"), image);
    FTimeout = new QLineEdit(QString::number(file.TimeoutSeconds));
    FTimeout->setObjectName(QStringLiteral("timeout"));
    FTimeout->setValidator(new QIntValidator(1, 86400, FTimeout));
    form->addRow(QStringLiteral("Time-out (s):"), FTimeout);
    FIdentity = new QLineEdit(Q(file.IdentityPattern));
    FIdentity->setObjectName(QStringLiteral("identity"));
    form->addRow(QStringLiteral("Identity pattern:"), FIdentity);
    // Locked: shown, but out of the operator's reach, so every board is flashed alike.
    for (QLineEdit* edit : {FTimeout, FIdentity}) edit->setEnabled(!file.Locked);
    form->addRow(QStringLiteral("Results log:"), new QLabel(Q(file.ResultsBase + ".csv, .jsonl")));
    layout->addWidget(settings);

    // Table row n stands for station row n throughout. The number of rows is taken once, here.
    FTable = new QTableWidget(static_cast<int>(Station.Rows().size()), cColumns);
    FTable->setHorizontalHeaderLabels({QStringLiteral("Board"), QStringLiteral("Port"), QStringLiteral("Stage"),
                                       QStringLiteral("Progress"), QStringLiteral("Elapsed"), QStringLiteral("Identity"),
                                       QStringLiteral("Verdict")});
    FTable->setSelectionBehavior(QAbstractItemView::SelectRows);
    FTable->setSelectionMode(QAbstractItemView::SingleSelection);
    FTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
    FTable->verticalHeader()->hide();
    FTable->horizontalHeader()->setSectionResizeMode(cVerdict, QHeaderView::Stretch);
    FTable->setColumnWidth(cPort, 200);
    FTable->setColumnWidth(cProgress, 200);
    for (int row = 0; row < FTable->rowCount(); ++row) {
        // The cells must exist before DrawRow is called, as it uses them without a test for null.
        // The progress column gets a bar in place of an item.
        for (int column = 0; column < cColumns; ++column)
            if (column != cProgress) FTable->setItem(row, column, new QTableWidgetItem);
        auto* bar = new QProgressBar;
        bar->setRange(0, 100);
        bar->setValue(0);
        FTable->setCellWidget(row, cProgress, bar);
        DrawRow(row);
    }
    if (FTable->rowCount() > 0) FTable->selectRow(0);
    layout->addWidget(FTable, 1);
    FTable->setFocus();

    auto* buttons = new QHBoxLayout;
    FStartAll = new QPushButton(QStringLiteral("Start &all"));
    FStartOne = new QPushButton(QStringLiteral("&Start one"));
    FStopOne = new QPushButton(QStringLiteral("S&top one"));
    for (QPushButton* button : {FStartAll, FStartOne, FStopOne}) buttons->addWidget(button);
    buttons->addStretch(1);
    FTotals = new QLabel;
    FTotals->setObjectName(QStringLiteral("totals"));
    buttons->addWidget(FTotals);
    layout->addLayout(buttons);
    FHalted = new QLabel;
    FHalted->setObjectName(QStringLiteral("halted"));
    FHalted->setWordWrap(true);
    FHalted->setStyleSheet(QStringLiteral("color: #b00000; font-weight: bold"));
    FHalted->setVisible(false);
    layout->addWidget(FHalted);

    connect(FStartAll, &QPushButton::clicked, this, [this] { FStation.StartAll(); });
    connect(FStartOne, &QPushButton::clicked, this, [this] { FStation.Start(SelectedRow()); });
    connect(FStopOne, &QPushButton::clicked, this, [this] { FStation.Stop(SelectedRow()); });
    // Set only now that every widget is made, because a call from the station draws into them at
    // once. The totals are drawn along with the row, since an attempt that ends changes both.
    FStation.OnRowChanged = [this](int Row) {
        DrawRow(Row);
        DrawTotals();
    };
    FStation.OnHalted = [this] { DrawTotals(); };
    // What the operator may change applies to the attempts that start after it.
    connect(FTimeout, &QLineEdit::editingFinished, this, [this] {
        // A time-out outside 1 to 86400 is not passed on, and the station keeps the one it had.
        // The lock is tested here as well as by the disabled field, so the rule does not hang on
        // the widget's state alone.
        if (!FStation.File().Locked && FTimeout->hasAcceptableInput()) FStation.SetTimeout(FTimeout->text().toInt());
    });
    connect(FIdentity, &QLineEdit::editingFinished, this, [this] {
        if (!FStation.File().Locked) FStation.SetIdentityPattern(FIdentity->text().toLocal8Bit().toStdString());
    });
    // The first drawing fills the totals and also picks up a station that is halted already, for
    // which no callback would come.
    DrawTotals();
    resize(1000, 160 + 32 * FTable->rowCount() + 120);
}

// The callbacks hold a plain pointer to this window. Left in place, the station's next change
// would call into a destroyed object.
TStationWindow::~TStationWindow() {
    FStation.OnRowChanged = nullptr;
    FStation.OnHalted = nullptr;
}

// Whole rows are selected, one at a time, so the top of the first range is the chosen row; -1
// means that none is selected.
int TStationWindow::SelectedRow() const {
    const QList<QTableWidgetSelectionRange> ranges = FTable->selectedRanges();
    return ranges.isEmpty() ? -1 : ranges.front().topRow();
}

void TStationWindow::DrawRow(int Row) {
    const TBoardRow& row = FStation.Rows()[static_cast<std::size_t>(Row)];
    FTable->item(Row, cLabel)->setText(Q(row.Label));
    FTable->item(Row, cPort)->setText(Q(row.Port));
    FTable->item(Row, cStage)->setText(Q(row.Progress.Stage));
    // The cast relies on the constructor having put a QProgressBar in this column of each row.
    auto* bar = static_cast<QProgressBar*>(FTable->cellWidget(Row, cProgress));
    bar->setValue(row.Progress.Percent);
    // The bar itself replaces %p with the percentage, giving for example "45%  11 KiB/s". The rate
    // is dropped once the attempt has ended.
    bar->setFormat(QStringLiteral("%p%") + (row.Verdict == TVerdict::Running ? Rate(row.Progress.BytesPerSecond) : QString()));
    // While the attempt runs the time comes from its live timer, afterwards from the length stored
    // at its end, so a finished row stops counting.
    const double seconds = row.Verdict == TVerdict::Running ? static_cast<double>(row.Elapsed.elapsed()) / 1000.0 : row.Seconds;
    FTable->item(Row, cElapsed)->setText(row.Verdict == TVerdict::Idle ? QString() : Clock(seconds));
    FTable->item(Row, cIdentity)->setText(Q(row.Identity));
    QString verdict = QString::fromLatin1(VerdictText(row.Verdict));
    if (row.Verdict == TVerdict::Fail) verdict += QStringLiteral(" (") + Q(row.Reason) + QLatin1Char(')');
    QTableWidgetItem* item = FTable->item(Row, cVerdict);
    item->setText(verdict);
    // A long failure reason may be cut off by the column's width; the tooltip has it whole.
    item->setToolTip(verdict);
    item->setForeground(row.Verdict == TVerdict::Pass   ? QColor(0, 120, 0)
                        : row.Verdict == TVerdict::Fail ? QColor(176, 0, 0)
                                                        : palette().color(QPalette::Text));
}

void TStationWindow::DrawTotals() {
    FTotals->setText(QStringLiteral("Passed: %1   Failed: %2   Boards per hour: %3")
                         .arg(FStation.Passed())
                         .arg(FStation.Failed())
                         .arg(FStation.BoardsPerHour(), 0, 'f', 0));
    const bool halted = !FStation.Halted().empty();
    FHalted->setText(Q(FStation.Halted()));
    FHalted->setVisible(halted);
    // Only the start buttons go off on a halt. Stop stays usable because runs under way go on.
    FStartAll->setEnabled(!halted);
    FStartOne->setEnabled(!halted);
}

// Returns 2 when the station file or the results log is refused, otherwise the event loop's exit
// code. The file is read before QApplication is made, so a mistake in it is reported even where no
// display can be opened. Argc is a reference because QApplication keeps using it for as long as it
// lives.
int RunStationWindow(int& Argc, char** Argv, const std::string& StationFile) {
    std::string error;
    std::optional<TStationFile> file = ReadStationFile(StationFile, error);
    if (!file) {
        std::fprintf(stderr, "flashmon: %s\n", error.c_str());
        return 2;
    }
    QApplication application(Argc, Argv);
    // Must come after the application object, which applicationFilePath needs. The program's own
    // path makes each headless run another start of this same executable.
    TStation station(std::move(*file), QCoreApplication::applicationFilePath());
    if (!station.Open(error)) {
        std::fprintf(stderr, "flashmon: %s\n", error.c_str());
        return 2;
    }
    // Declared last and so destroyed first, while the station it points to still exists.
    TStationWindow window(station);
    window.show();
    return application.exec();
}

}  // namespace flashmon::station
