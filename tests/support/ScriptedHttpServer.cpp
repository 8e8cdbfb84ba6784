#include "support/ScriptedHttpServer.h"

#include <QDir>
#include <QFile>
#include <QTest>

namespace {

const char *kScript = R"PY(
import http.server, os, sys, time
root = sys.argv[1]
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def note(self):
        with open(os.path.join(root, 'requests.log'), 'a') as log:
            log.write(self.path + '\t' + self.headers.get('Cookie', '') + '\t'
                      + self.headers.get('Range', '') + '\n')
    def answer(self, status, body=b'', headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        if status not in (204, 304):
            self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        if status not in (204, 304):
            self.wfile.write(body)
    def do_GET(self):
        self.note()
        parts = self.path.strip('/').split('/')
        if parts[0] == 'status':
            self.answer(int(parts[1]))
        elif parts[0] == 'file':
            try:
                data = open(os.path.join(root, 'files', parts[1]), 'rb').read()
            except OSError:
                return self.answer(404)
            self.answer(200, data)
        elif parts[0] == 'silent':
            time.sleep(60)
        elif parts[0] == 'trickle':
            self.send_response(200)
            self.send_header('Content-Length', '300')
            self.end_headers()
            for _ in range(300):
                self.wfile.write(b'x')
                self.wfile.flush()
                time.sleep(0.2)
        elif parts[0] == 'cookie':
            self.answer(200, b'<plist><dict/></plist>', [('Set-Cookie', 'session=kept; Path=/')])
        elif parts[0] == 'bytes':
            self.answer(200, b'b' * int(parts[1]))
        elif parts[0] == 'stream':
            # No Content-Length: the body ends when the connection closes.
            self.send_response(200)
            self.send_header('Connection', 'close')
            self.end_headers()
            self.wfile.write(b's' * int(parts[1]))
            self.close_connection = True
        elif parts[0] == 'redirect':
            self.answer(302, b'', [('Location', '/file/' + parts[1])])
        elif parts[0] == 'answer':
            self.answer(int(parts[1]), open(os.path.join(root, 'files', parts[2]), 'rb').read())
        elif parts[0] == 'nolength':
            self.send_response(200)
            self.send_header('Connection', 'close')
            self.end_headers()
            self.wfile.write(open(os.path.join(root, 'files', parts[1]), 'rb').read())
            self.close_connection = True
        elif parts[0] == 'pieces':
            # The file in COUNT pieces, 25 ms apart.
            data = open(os.path.join(root, 'files', parts[2]), 'rb').read()
            count = int(parts[1])
            self.send_response(200)
            self.send_header('Content-Length', str(len(data)))
            self.end_headers()
            step = (len(data) + count - 1) // count
            for at in range(0, len(data), step):
                self.wfile.write(data[at:at + step])
                self.wfile.flush()
                time.sleep(0.025)
        elif parts[0] == 'drop':
            self.resumable(int(parts[1]), parts[2], 'rest')
        elif parts[0] == 'dropshort':
            self.resumable(int(parts[1]), parts[2], 'half')
        elif parts[0] == 'dropeach':
            self.resumable(int(parts[1]), parts[2], 'drop')
        elif parts[0] == 'busy':
            self.resumable(int(parts[2]), parts[3], 'busy', int(parts[1]))
        elif parts[0] == 'misrange':
            self.resumable(int(parts[2]), parts[3], 'from', int(parts[1]))
        elif parts[0] == 'whole':
            self.whole(parts[1])
        elif parts[0] == 'short':
            # Announces more than it sends; the chunked framing still ends
            # the body cleanly.
            self.send_response(200)
            self.send_header('Content-Length', parts[2])
            self.send_header('Transfer-Encoding', 'chunked')
            self.end_headers()
            count = int(parts[1])
            if count > 0:
                self.wfile.write(b'%x\r\n' % count + b'h' * count + b'\r\n')
            self.wfile.write(b'0\r\n\r\n')
        elif parts[0] == 'later':
            # The first request gets the file at once; later ones wait
            # until the test opens the gate.
            mark = os.path.join(root, 'served-' + parts[1])
            if os.path.exists(mark):
                while not os.path.exists(os.path.join(root, 'open-' + parts[1])):
                    time.sleep(0.02)
            open(mark, 'w').close()
            self.answer(200, open(os.path.join(root, 'files', parts[1]), 'rb').read())
        elif parts[0] == 'changed':
            self.changed(int(parts[1]), parts[2])
        elif parts[0] == 'replaced':
            self.replaced(parts[1], int(parts[2]), parts[3])
        elif parts[0] == 'endless':
            self.endless(int(parts[1]))
        elif parts[0] == 'gate':
            # Waits until the test opens the gate, then serves the file.
            while not os.path.exists(os.path.join(root, 'open-' + parts[1])):
                time.sleep(0.02)
            data = open(os.path.join(root, 'files', parts[1]), 'rb').read()
            self.answer(200, data)
        else:
            self.answer(400)
    def resumable(self, limit, name, ranges, arg=0):
        # A file with validators and byte ranges. A request from the start
        # is cut off after `limit` bytes. A range request gets the rest
        # ('rest'), the rest but stopping halfway to the end ('half'), or is
        # cut off after `limit` bytes again ('drop'); the first one gets
        # status `arg` and the later ones the rest ('busy'); every one gets
        # the file from byte `arg` on, whatever it asked for ('from').
        data = open(os.path.join(root, 'files', name), 'rb').read()
        validators = [('Accept-Ranges', 'bytes'), ('ETag', '"' + name + '-1"'),
                      ('Last-Modified', 'Mon, 02 Nov 2026 10:00:00 GMT')]
        wanted = self.headers.get('Range', '')
        start = 0
        end = len(data) - 1
        if wanted.startswith('bytes=') and wanted.endswith('-'):
            start = int(wanted[6:-1])
            mark = os.path.join(root, 'busy-' + name)
            if ranges == 'busy' and not os.path.exists(mark):
                open(mark, 'w').close()
                return self.answer(arg, b'busy, try again later\n', [('Retry-After', '1')])
            if ranges == 'from':
                start = arg
            if ranges == 'half':
                end = start + (len(data) - start) // 2 - 1
            self.send_response(206)
            self.send_header('Content-Range', 'bytes %d-%d/%d' % (start, end, len(data)))
            if ranges != 'drop':
                limit = end + 1 - start
        else:
            self.send_response(200)
        for header in validators:
            self.send_header(*header)
        self.send_header('Content-Length', str(end + 1 - start))
        self.end_headers()
        self.wfile.write(data[start:min(start + limit, end + 1)])
        self.wfile.flush()
        if start + limit <= end:
            self.close_connection = True
            self.connection.shutdown(2)
    def whole(self, name):
        # The file NAME with validators. From the start: all of it without a
        # length, on a connection then held open until the client closes it.
        # A range from the end: 416 naming the length; from before it: 206.
        data = open(os.path.join(root, 'files', name), 'rb').read()
        validators = [('Accept-Ranges', 'bytes'), ('ETag', '"' + name + '-1"'),
                      ('Last-Modified', 'Mon, 02 Nov 2026 10:00:00 GMT')]
        wanted = self.headers.get('Range', '')
        if wanted.startswith('bytes=') and wanted.endswith('-'):
            start = int(wanted[6:-1])
            if start >= len(data):
                return self.answer(416, b'<html>Requested range not satisfiable</html>\n',
                                   [('Content-Range', 'bytes */%d' % len(data))] + validators)
            return self.answer(206, data[start:], [('Content-Range', 'bytes %d-%d/%d' % (start, len(data) - 1, len(data)))]
                               + validators)
        self.send_response(200)
        for header in validators:
            self.send_header(*header)
        self.end_headers()
        self.wfile.write(data)
        self.wfile.flush()
        self.connection.settimeout(60)
        try:
            self.connection.recv(1)
        except OSError:
            pass
        self.close_connection = True
    def changed(self, limit, name):
        # The file NAME, which changes to NAME.new after the first request:
        # that request is cut off after `limit` bytes; every later one gets
        # the new file, a range request with 206 whatever If-Range says.
        mark = os.path.join(root, 'served-' + name)
        first = not os.path.exists(mark)
        open(mark, 'w').close()
        data = open(os.path.join(root, 'files', name if first else name + '.new'), 'rb').read()
        wanted = self.headers.get('Range', '')
        start = 0
        if not first and wanted.startswith('bytes=') and wanted.endswith('-'):
            start = int(wanted[6:-1])
            self.send_response(206)
            self.send_header('Content-Range', 'bytes %d-%d/%d' % (start, len(data) - 1, len(data)))
        else:
            self.send_response(200)
        self.send_header('Accept-Ranges', 'bytes')
        self.send_header('ETag', '"%s-%d"' % (name, 1 if first else 2))
        self.send_header('Last-Modified', 'Mon, 02 Nov 2026 1%d:00:00 GMT' % (0 if first else 1))
        self.send_header('Content-Length', str(len(data) - start))
        self.end_headers()
        if first:
            self.wfile.write(data[:limit])
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(2)
        else:
            self.wfile.write(data[start:])
    def replaced(self, how, limit, name):
        # The file NAME, replaced on the server by NAME.new (other
        # validators) once the test opens the gate NAME. Before that a
        # request from the start gets `limit` bytes of NAME, announcing its
        # whole length, and then the connection drops ('drop') or stays open
        # until the client closes it ('hold'); after it, all of NAME.new. A
        # range request gets 416 naming the length of the file served then,
        # whatever range or If-Range it names.
        new = os.path.exists(os.path.join(root, 'open-' + name))
        data = open(os.path.join(root, 'files', name + '.new' if new else name), 'rb').read()
        validators = [('Accept-Ranges', 'bytes'), ('ETag', '"%s-%d"' % (name, 2 if new else 1)),
                      ('Last-Modified', 'Mon, 02 Nov 2026 1%d:00:00 GMT' % (1 if new else 0))]
        wanted = self.headers.get('Range', '')
        if wanted.startswith('bytes='):
            return self.answer(416, b'<html>Requested range not satisfiable</html>\n',
                               [('Content-Range', 'bytes */%d' % len(data))] + validators)
        if new:
            return self.answer(200, data, validators)
        self.send_response(200)
        for header in validators:
            self.send_header(*header)
        self.send_header('Content-Length', str(len(data)))
        self.end_headers()
        self.wfile.write(data[:limit])
        self.wfile.flush()
        self.close_connection = True
        if how == 'drop':
            self.connection.shutdown(2)
            return
        self.connection.settimeout(60)
        try:
            self.connection.recv(1)
        except OSError:
            pass
    def endless(self, cap):
        # A body without a length that goes on until the client stops it
        # (or `cap` bytes); what went out is noted once it ends.
        self.send_response(200)
        self.send_header('Connection', 'close')
        self.end_headers()
        self.close_connection = True
        chunk = b'e' * 65536
        sent = 0
        try:
            while sent < cap:
                self.wfile.write(chunk)
                sent += len(chunk)
        except OSError:
            pass
        with open(os.path.join(root, 'sent.log'), 'a') as log:
            log.write(self.path + '\t' + str(sent) + '\n')
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(('127.0.0.1', int(sys.argv[2])), Handler)
server.daemon_threads = True
print(server.server_address[1], flush=True)
server.serve_forever()
)PY";

} // namespace

ScriptedHttpServer::ScriptedHttpServer()
{
    if (!m_dir.isValid())
        return;
    QFile script(m_dir.filePath(QStringLiteral("server.py")));
    if (!script.open(QIODevice::WriteOnly))
        return;
    script.write(kScript);
    script.close();
    m_port = launch(0);
}

ScriptedHttpServer::~ScriptedHttpServer()
{
    stop();
}

int ScriptedHttpServer::launch(int port)
{
    m_process.start(QStringLiteral("python3"),
                    {m_dir.filePath(QStringLiteral("server.py")), m_dir.path(), QString::number(port)});
    if (!m_process.waitForStarted(10000))
        return 0;
    if (!QTest::qWaitFor([this] { return m_process.canReadLine() || m_process.state() != QProcess::Running; }, 20000))
        return 0;
    return m_process.readLine().trimmed().toInt();
}

void ScriptedHttpServer::stop()
{
    m_process.kill();
    m_process.waitForFinished();
}

bool ScriptedHttpServer::restart()
{
    stop();
    return m_port > 0 && launch(m_port) == m_port;
}

QString ScriptedHttpServer::baseURL() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(m_port);
}

bool ScriptedHttpServer::put(const QString &name, const QByteArray &bytes)
{
    QDir().mkpath(m_dir.filePath(QStringLiteral("files")));
    QFile file(m_dir.filePath(QStringLiteral("files/") + name));
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

QStringList ScriptedHttpServer::column(int index) const
{
    QFile file(m_dir.filePath(QStringLiteral("requests.log")));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList values;
    for (const QString &line : QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        values.append(line.section(QLatin1Char('\t'), index, index));
    return values;
}

std::optional<qint64> ScriptedHttpServer::sentBytes(const QString &path) const
{
    QFile file(m_dir.filePath(QStringLiteral("sent.log")));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    for (const QString &line : QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        if (line.section(QLatin1Char('\t'), 0, 0) == path)
            return line.section(QLatin1Char('\t'), 1, 1).toLongLong();
    return std::nullopt;
}

QStringList ScriptedHttpServer::paths() const
{
    return column(0);
}

QStringList ScriptedHttpServer::cookies() const
{
    return column(1);
}

QStringList ScriptedHttpServer::ranges() const
{
    return column(2);
}

bool ScriptedHttpServer::hasMark(const QString &name) const
{
    return QFile::exists(m_dir.filePath(name));
}

bool ScriptedHttpServer::openGate(const QString &name)
{
    QFile file(m_dir.filePath(QStringLiteral("open-") + name));
    return file.open(QIODevice::WriteOnly);
}
