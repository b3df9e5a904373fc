// The station's window: a row a board (label, port, stage, progress with rate, elapsed time,
// identity, verdict), Start all / Start one / Stop one, the totals, and the station file's
// settings, read-only when the file locks them.
#pragma once

#include <QWidget>
#include <string>

#include "Station.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QTableWidget;

namespace flashmon::station {

class TStationWindow final : public QWidget {
public:
    TStationWindow(TStation& Station, QWidget* Parent = nullptr);
    ~TStationWindow() override;

    TStation& Station() { return FStation; }
    // The settings' fields, for a look whether the operator may change them.
    QLineEdit* TimeoutEdit() const { return FTimeout; }
    QTableWidget* Table() const { return FTable; }

private:
    void DrawRow(int Row);
    void DrawTotals();
    int SelectedRow() const;

    TStation& FStation;
    QTableWidget* FTable;
    QLabel* FTotals;
    QLabel* FHalted;
    QLineEdit* FTimeout;
    QLineEdit* FIdentity;
    QPushButton *FStartAll, *FStartOne, *FStopOne;
};

// flashmon --station FILE: reads the file, opens the window, runs until it is closed. The exit
// status: 0, or 2 when the file is refused or the results log cannot be opened (said on
// standard error).
int RunStationWindow(int& Argc, char** Argv, const std::string& StationFile);

}  // namespace flashmon::station
