#pragma once
// A small local HTTP(S) server on a thread of its own that records every
// request it receives and answers 200, holds the answers back until released,
// or never answers at all. For clients that post from their own threads, so
// the test thread can block while it waits.

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <QWaitCondition>

class QObject;
class QThread;

namespace corvane::test {

struct RecordedRequest
{
    QByteArray method;
    QByteArray path;
    // Header names in lower case.
    QMap<QByteArray, QByteArray> headers;
    QByteArray body;
};

struct TestCertificate
{
    QSslCertificate certificate;
    QSslKey key;
    bool is_valid() const { return !certificate.isNull() && !key.isNull(); }
};

// A self-signed certificate for 127.0.0.1 and localhost, made once per process
// with the openssl command.
TestCertificate test_certificate();
// Makes every later TLS connection of the process trust the certificate.
void trust_test_certificate(const QSslCertificate &certificate);

// A local port that nothing listens on (connections to it are refused).
quint16 closed_port();

class RecordingServer
{
public:
    enum class Answer {
        Ok, // 200 with a small JSON body
        Hold, // no answer until release()
        Never, // read the request, then stay silent
    };

    // With a valid certificate the server speaks HTTPS, otherwise plain HTTP.
    explicit RecordingServer(const TestCertificate &tls = TestCertificate(), Answer answer = Answer::Ok);
    ~RecordingServer();
    RecordingServer(const RecordingServer &) = delete;
    RecordingServer &operator=(const RecordingServer &) = delete;

    quint16 port() const { return m_port; }
    // "https://127.0.0.1:PORT" (or http).
    QString base_url() const;

    // Answers every held request and every later one.
    void release();

    QList<RecordedRequest> requests() const;
    // Waits until at least count requests have arrived; false when timeout_ms ran out.
    bool wait_for_requests(int count, int timeout_ms) const;

private:
    friend class RecordingListener;
    void record(const RecordedRequest &request);

    QThread *m_thread = nullptr;
    QObject *m_context = nullptr;
    class RecordingListener *m_listener = nullptr;
    quint16 m_port = 0;
    bool m_tls = false;

    mutable QMutex m_mutex;
    mutable QWaitCondition m_arrived;
    QList<RecordedRequest> m_requests;
};

} // namespace corvane::test
