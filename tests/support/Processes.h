#pragma once

#include <QString>

class QProcess;

// Whether any running process's command line (its arguments joined by
// blanks) mentions `text`.
bool processMentions(const QString &text);

// Whether `process` has ended, waiting up to `timeoutMs` for it. Also true
// when the event loop has already delivered its end, for which
// QProcess::waitForFinished returns false: a child that ends at once is as
// good as one that ends later.
bool hasEnded(QProcess &process, int timeoutMs);
