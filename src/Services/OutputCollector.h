#pragma once

#include <QString>

#include <mutex>

// The collected output of one running command, shared by the threads that
// read its pipes (or its pseudo-terminal) and the thread that runs it.
// Every access takes `lock`.
class OutputCollector
{
public:
    OutputCollector() = default;
    OutputCollector(const OutputCollector &) = delete;
    OutputCollector &operator=(const OutputCollector &) = delete;

    // Appends a decoded piece read while the process runs. Returns true when
    // the process had not finished yet: the piece is then handed on live as
    // well. A piece read after the end still joins the buffer (it belongs to
    // the result), it is only no longer handed on.
    bool appendPiece(const QString &text);
    // Appends a piece unconditionally (the rest read after the end).
    void append(const QString &text);

    // The process has ended or failed to start.
    void finish();
    bool isFinished() const;

    // All output so far, in the order in which the pieces arrived.
    QString buffer() const;

private:
    mutable std::mutex lock;
    QString m_buffer;
    bool m_isFinished = false;
};
