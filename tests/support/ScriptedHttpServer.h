#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <optional>

// A small HTTP server on 127.0.0.1 (python3) for the answers a real server
// rarely gives on request. The first path segment picks the answer; the
// rest of the path is ignored, so any server path can be put behind it:
//   /status/N/...    status N, empty body
//   /file/NAME/...   200 with the bytes of a file put() in place
//   /silent/...      headers never come (for time-outs)
//   /trickle/...     200, then one byte every 0.2 s for a minute
//   /cookie/...      200 with a Set-Cookie header
//   /bytes/N/...     200 with N bytes "b"
//   /stream/N/...    200 with N bytes "s" and no Content-Length (the body
//                    ends when the connection closes)
//   /redirect/NAME   302 to /file/NAME
//   /answer/N/NAME/... status N with the bytes of the file NAME
//   /nolength/NAME/... 200 with the file NAME and no Content-Length
//   /drop/K/NAME/... the file NAME with byte ranges, an ETag and a
//                    Last-Modified date: a request from the start announces
//                    the whole length and the connection drops after K
//                    bytes; a request for "bytes=N-" gets the rest (206)
//   /dropshort/K/NAME/...  the same, but the rest stops halfway to the
//                    total its Content-Range names
//   /dropeach/K/NAME/...  the same, but every request is cut off after K
//                    bytes
//   /busy/N/K/NAME/...  the same, but the first range request gets status
//                    N (with Retry-After and a short text)
//   /misrange/S/K/NAME/...  the same, but a range request gets a 206 with
//                    the file from byte S on, whatever range it asked for
//   /whole/NAME/...  the file NAME with validators; a request from the
//                    start gets all of it without a length, and the
//                    connection stays open until the client closes it; a
//                    range request from the end gets 416 with "bytes */LEN",
//                    from before it the rest (206)
//   /pieces/COUNT/NAME/... the file NAME in COUNT pieces 25 ms apart
//   /short/N/L/...   200 announcing Content-Length L, then N bytes "h" in
//                    chunked framing, which ends the body cleanly
//   /gate/NAME/...   waits until openGate(NAME), then serves the file NAME
//   /later/NAME/...  serves the file NAME at once the first time; later
//                    requests wait until openGate(NAME)
//   /changed/K/NAME/... the file NAME with validators, changed on the server
//                    after the first request: that one is cut off after K
//                    bytes, later ones get NAME.new with another ETag and
//                    Last-Modified, a range request as 206 (If-Range ignored)
//   /replaced/HOW/K/NAME/... the file NAME with validators, replaced by
//                    NAME.new (other validators) once openGate(NAME) is
//                    called: before that a request from the start gets K
//                    bytes of NAME, announcing its whole length, and then
//                    the connection drops (HOW "drop") or stays open until
//                    the client closes it (HOW "hold"); after it, all of
//                    NAME.new. A range request gets 416 with "bytes */LEN",
//                    LEN the length of the file served then (If-Range
//                    ignored)
//   /endless/CAP/...  200 without a length, then bytes "e" until the client
//                    stops reading or CAP bytes went out (sentBytes())
// Every request is noted with its Cookie and Range headers (cookies(),
// ranges()).
class ScriptedHttpServer {
public:
    ScriptedHttpServer();
    ~ScriptedHttpServer();
    ScriptedHttpServer(const ScriptedHttpServer &) = delete;
    ScriptedHttpServer &operator=(const ScriptedHttpServer &) = delete;

    bool isRunning() const { return m_port > 0; }
    // "http://127.0.0.1:PORT"
    QString baseURL() const;
    // Puts a file in place for /file/NAME.
    bool put(const QString &name, const QByteArray &bytes);
    // What an /endless answer sent, once it has ended.
    std::optional<qint64> sentBytes(const QString &path) const;
    // Request paths in order.
    QStringList paths() const;
    // The Cookie header of each request in order ("" without one).
    QStringList cookies() const;
    // The Range header of each request in order ("" without one).
    QStringList ranges() const;
    // Whether a route has left the mark NAME.
    bool hasMark(const QString &name) const;
    // Lets the requests waiting at /gate/NAME go on.
    bool openGate(const QString &name);
    // Ends the server: connections to its port are refused until restart(),
    // which serves again on the same port with the same files and log.
    void stop();
    bool restart();

private:
    // Starts the server on `port` (0: any free one); its port, 0 on failure.
    int launch(int port);
    QStringList column(int index) const;

    QTemporaryDir m_dir;
    QProcess m_process;
    int m_port = 0;
};
