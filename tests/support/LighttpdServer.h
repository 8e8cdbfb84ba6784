#pragma once

#include <QList>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// lighttpd serving a folder on 127.0.0.1 at a free port, with its own
// configuration and access log in a temporary folder; stopped when the
// object goes.
//
//   LighttpdServer server(dir);
//   ASSERT_TRUE(server.isRunning());
//   QUrl(server.baseURL() + "/file.txt");
//   server.requests();      // {"GET /file.txt", ...} in order
//
// With Scheme::https it speaks TLS with a certificate for 127.0.0.1 made
// for the run (openssl), and offers HTTP/2 as well as HTTP/1.1; a client
// trusts it through TrustedCertificates.
class LighttpdServer {
public:
    enum class Scheme { http, https };
    explicit LighttpdServer(const QString &documentRoot, Scheme scheme = Scheme::http);
    ~LighttpdServer();
    LighttpdServer(const LighttpdServer &) = delete;
    LighttpdServer &operator=(const LighttpdServer &) = delete;

    bool isRunning() const { return m_port > 0; }
    int port() const { return m_port; }
    // "http://127.0.0.1:PORT" (https with Scheme::https)
    QString baseURL() const;
    // The server's certificate (https only).
    QList<QSslCertificate> certificates() const;
    // Method and path of every request answered so far, in order.
    QStringList requests() const;
    // The protocol of every request answered so far ("HTTP/1.1",
    // "HTTP/2.0"), in order.
    QStringList protocols() const;
    // How many answered requests had a path containing `part`.
    int requestCount(const QString &part) const;
    void stop();

private:
    bool startOnce(const QString &documentRoot);
    bool makeCertificate();
    QStringList requestLines() const;

    const Scheme m_scheme;
    QTemporaryDir m_dir;
    QProcess m_process;
    int m_port = 0;
};

// Adds certificates to the trusted ones of this process's default TLS
// configuration, which requests made afterwards take, while it lives.
class TrustedCertificates {
public:
    explicit TrustedCertificates(const QList<QSslCertificate> &certificates);
    ~TrustedCertificates();
    TrustedCertificates(const TrustedCertificates &) = delete;
    TrustedCertificates &operator=(const TrustedCertificates &) = delete;

private:
    QSslConfiguration m_previous;
};
