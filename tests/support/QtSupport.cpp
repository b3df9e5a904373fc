/*
 * Looks up recorded dialogs by their full text, and waits by running Qt's event loop 2 ms at a
 * time.
 */
#include <QTest>
#include <algorithm>

#include "RecordingDialogs.h"
#include "Until.h"

namespace flashmon::test {

bool RecordingDialogs::Has(const std::string& Entry) const {
    return std::find(Log.begin(), Log.end(), Entry) != Log.end();
}

bool SpinUntil(const std::function<bool()>& Done, std::chrono::milliseconds Timeout) {
    return Until(Done, Timeout, [] { QTest::qWait(2); });
}

}  // namespace flashmon::test
