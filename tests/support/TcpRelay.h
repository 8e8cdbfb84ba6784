#pragma once

#include <QElapsedTimer>

#include <atomic>
#include <memory>

class QThread;

// Passes every TCP connection made to it on 127.0.0.1 through to a port of
// 127.0.0.1, bytes unchanged (TLS too), on a thread of its own. It holds
// little of its own: what the client does not take holds the server back.
// Counts what the clients' sockets took, and tells when a client has
// stopped taking what is there for it.
//
//   TcpRelay relay(server.port());
//   QUrl(QStringLiteral("https://127.0.0.1:%1/file").arg(relay.port()));
class TcpRelay
{
public:
    explicit TcpRelay(quint16 targetPort);
    ~TcpRelay();
    TcpRelay(const TcpRelay &) = delete;
    TcpRelay &operator=(const TcpRelay &) = delete;

    bool isListening() const { return m_port > 0; }
    int port() const { return m_port; }
    // Bytes from the server that the clients' sockets have taken.
    qint64 bytesToClients() const { return m_taken; }
    // True when bytes wait for a client that has taken none for `ms`.
    bool clientStalled(int ms = 500) const;

private:
    class Worker;
    friend class Worker;

    QElapsedTimer m_clock;
    std::atomic<qint64> m_taken{0};
    std::atomic<qint64> m_waiting{0}; // handed to the clients' sockets, not yet taken
    std::atomic<qint64> m_lastTakenMs{0};
    std::unique_ptr<QThread> m_thread;
    Worker *m_worker = nullptr; // lives on m_thread
    int m_port = 0;
};
