/*
 * Relays TCP on loopback through a Worker that runs on the relay's own thread. For each accepted
 * connection the Worker opens a socket to the target port and copies bytes both ways, keeping at
 * most kHeldBytes queued per direction, so a slow reader holds back the other end. The Worker
 * writes the relay's atomic counters, and the test thread reads them through bytesToClients() and
 * clientStalled(). The constructor blocks until listening has started; the destructor joins the
 * thread, whose end deletes the worker and its sockets.
 */
#include "support/TcpRelay.h"

#include <QList>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

namespace {

// What the relay holds at most for each direction of a connection.
constexpr qint64 kHeldBytes = 1024 * 1024;

} // namespace

class TcpRelay::Worker : public QObject
{
public:
    Worker(TcpRelay *relay, quint16 targetPort) : m_relay(relay), m_targetPort(targetPort) {}

    int listen()
    {
        connect(&m_server, &QTcpServer::newConnection, this, &Worker::accept);
        return m_server.listen(QHostAddress::LocalHost) ? m_server.serverPort() : 0;
    }

private:
    // Sums what all live client sockets still have queued. When that rises from zero the stall
    // clock restarts, so a stall is measured from when bytes began waiting.
    void noteWaiting()
    {
        qint64 bytes = 0;
        for (const QPointer<QTcpSocket> &client : m_clients)
            if (client)
                bytes += client->bytesToWrite();
        if (m_relay->m_waiting == 0 && bytes > 0)
            m_relay->m_lastTakenMs = m_relay->m_clock.elapsed();
        m_relay->m_waiting = bytes;
    }

    void accept()
    {
        while (QTcpSocket *client = m_server.nextPendingConnection()) {
            // Clients are children of the worker, and each upstream is a child of its client, so
            // both go when the worker is deleted.
            client->setParent(this);
            m_clients.append(client);
            auto *upstream = new QTcpSocket(client);
            // Qt reads no more from either side while this much waits here.
            upstream->setReadBufferSize(kHeldBytes);
            client->setReadBufferSize(kHeldBytes);
            // Client bytes move only once upstream is connected and under the cap; bytes that
            // arrive earlier stay buffered until connected or bytesWritten fires.
            const auto toServer = [client, upstream] {
                if (upstream->state() == QAbstractSocket::ConnectedState && upstream->bytesToWrite() < kHeldBytes)
                    upstream->write(client->read(kHeldBytes));
            };
            const auto toClient = [this, client, upstream] {
                while (client->bytesToWrite() < kHeldBytes && upstream->bytesAvailable() > 0) {
                    client->write(upstream->read(kHeldBytes));
                    noteWaiting();
                }
                // Once upstream has closed and drained, the client is closed too, so it sees the
                // end of a body that ends with the connection.
                if (upstream->state() == QAbstractSocket::UnconnectedState && upstream->bytesAvailable() == 0)
                    client->disconnectFromHost();
            };
            connect(client, &QTcpSocket::readyRead, upstream, toServer);
            connect(upstream, &QTcpSocket::connected, upstream, toServer);
            connect(upstream, &QTcpSocket::bytesWritten, upstream, toServer);
            connect(upstream, &QTcpSocket::readyRead, client, toClient);
            connect(upstream, &QTcpSocket::disconnected, client, toClient);
            // Each confirmed write counts as taken, resets the stall clock and pulls more from
            // upstream.
            connect(client, &QTcpSocket::bytesWritten, client, [this, toClient](qint64 bytes) {
                m_relay->m_taken += bytes;
                m_relay->m_lastTakenMs = m_relay->m_clock.elapsed();
                noteWaiting();
                toClient();
            });
            connect(client, &QTcpSocket::disconnected, client, [this, client] {
                // deleteLater because this runs inside the socket's own signal.
                client->deleteLater();
                m_clients.removeAll(client);
                noteWaiting();
            });
            upstream->connectToHost(QHostAddress::LocalHost, m_targetPort);
        }
    }

    TcpRelay *const m_relay;
    const quint16 m_targetPort;
    QTcpServer m_server{this};
    QList<QPointer<QTcpSocket>> m_clients;
};

TcpRelay::TcpRelay(quint16 targetPort) : m_thread(std::make_unique<QThread>())
{
    m_clock.start();
    m_worker = new Worker(this, targetPort);
    m_worker->moveToThread(m_thread.get());
    // The worker and its sockets go on their own thread as it ends.
    QObject::connect(m_thread.get(), &QThread::finished, m_worker, &QObject::deleteLater);
    m_thread->start();
    // Waits for listen() on the worker thread, so m_port is set, or 0 on failure, before the
    // constructor returns.
    QMetaObject::invokeMethod(m_worker, [this] { m_port = m_worker->listen(); }, Qt::BlockingQueuedConnection);
}

TcpRelay::~TcpRelay()
{
    // Quits the event loop and joins the thread so no worker code touches the relay after it is
    // gone.
    m_thread->quit();
    m_thread->wait();
}

bool TcpRelay::clientStalled(int ms) const
{
    // E.g. 4096 bytes waiting with nothing taken for 600 ms gives true for ms = 500; nothing
    // waiting is never a stall.
    return m_waiting > 0 && m_clock.elapsed() - m_lastTakenMs >= ms;
}
