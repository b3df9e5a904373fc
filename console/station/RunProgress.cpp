#include "RunProgress.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace flashmon::station {

bool TakeProgressLine(std::string_view Line, TRunProgress& Progress) {
    QJsonParseError error{};
    const QJsonDocument document =
        QJsonDocument::fromJson(QByteArray(Line.data(), static_cast<qsizetype>(Line.size())), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) return false;
    const QJsonObject record = document.object();
    const QJsonValue stage = record.value(QLatin1String("stage"));
    if (!stage.isString()) return false;
    Progress.Stage = stage.toString().toStdString();
    if (record.contains(QLatin1String("percent"))) Progress.Percent = record.value(QLatin1String("percent")).toInt();
    if (record.contains(QLatin1String("bytes_per_s")))
        Progress.BytesPerSecond = record.value(QLatin1String("bytes_per_s")).toDouble();
    for (const char* key : {"status", "message"}) {
        const QJsonValue text = record.value(QLatin1String(key));
        if (text.isString()) Progress.Status = text.toString().toStdString();
    }
    const QJsonValue exit = record.value(QLatin1String("exit"));
    const QJsonValue note = record.value(QLatin1String("note"));
    if (exit.isDouble()) {
        Progress.Exit = exit.toInt();
        // The closing record's note only repeats the status by name: the reason said before it
        // is the one worth showing, and the name stands in when there was none.
        if (Progress.Reason.empty() && note.isString()) Progress.Reason = note.toString().toStdString();
    } else if (note.isString()) {
        Progress.Reason = note.toString().toStdString();
    }
    return true;
}

}  // namespace flashmon::station
