#include "Services/OutputCollector.h"

bool OutputCollector::appendPiece(const QString &text)
{
    std::lock_guard guard(lock);
    m_buffer += text;
    return !m_isFinished;
}

void OutputCollector::append(const QString &text)
{
    std::lock_guard guard(lock);
    m_buffer += text;
}

void OutputCollector::finish()
{
    std::lock_guard guard(lock);
    m_isFinished = true;
}

bool OutputCollector::isFinished() const
{
    std::lock_guard guard(lock);
    return m_isFinished;
}

QString OutputCollector::buffer() const
{
    std::lock_guard guard(lock);
    return m_buffer;
}
