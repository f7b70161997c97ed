// SPDX-License-Identifier: MIT
#pragma once
// One fetch through the mascot's fetch, waited for, with what it ended in as a text.

#include "platform/Text.h"
#include "tests/support/TestSupport.h"
#include "web/PageFetch.h"

#include <QElapsedTimer>
#include <QTest>

/// Fetches url with fetch: the body, "failed: " and the failure's text, or "box: " and the text
/// of a box, which no failure may open. Gives up after 10 s.
inline QString FetchOutcome(TPageFetch &fetch, const QString &url)
{
    BoxRecorder boxes;
    QString outcome;
    fetch.OnDone = [&](THTTPReader &sender) { outcome = QString::fromStdString(sender.Body()); };
    fetch.OnFailed = [&](const FetchFailure &failure) { outcome = "failed: " + ToQString(failure.text); };
    fetch.Fetch(url.toStdString());
    QElapsedTimer timer;
    timer.start();
    while (outcome.isEmpty() && timer.elapsed() < 10000)
        QTest::qWait(10);
    if (!boxes.boxes.empty())
        return "box: " + ToQString(boxes.boxes.front().text);
    return outcome;
}
