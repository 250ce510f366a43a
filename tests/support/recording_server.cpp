/*
 * Runs a small HTTP or HTTPS listener on its own thread, parses what arrives and stores each
 * request for the test to inspect. The listener and its sockets live on the server thread, and the
 * public methods reach them through blocking calls to a context object there. The list of requests
 * is the state both threads use while the server runs; a mutex guards it and a wait condition
 * announces additions. Helpers make a throwaway certificate, have it trusted by the process, and
 * find a port without a listener.
 */
#include "recording_server.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QMutexLocker>
#include <QPointer>
#include <QProcess>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>

#include <memory>

namespace corvane::test {

namespace {

QByteArray read_all(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Returns an invalid certificate on failure, which callers detect with is_valid(). The PEM files
// are loaded before the temporary directory goes out of scope and deletes them.
TestCertificate make_certificate()
{
    QTemporaryDir dir;
    if (!dir.isValid())
        return TestCertificate();
    const QString key_path = dir.filePath(QStringLiteral("key.pem"));
    const QString cert_path = dir.filePath(QStringLiteral("cert.pem"));
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"),
                  {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                   QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                   QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"),
                   QStringLiteral("-keyout"), key_path, QStringLiteral("-out"), cert_path,
                   QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"),
                   QStringLiteral("/CN=localhost"), QStringLiteral("-addext"),
                   QStringLiteral("subjectAltName=IP:127.0.0.1,DNS:localhost")});
    // waitForFinished also answers false when the command could not be started, so a machine
    // without openssl ends up here too.
    if (!openssl.waitForFinished(60000) || openssl.exitCode() != 0) {
        qWarning("openssl could not make a test certificate: %s",
                 openssl.readAllStandardError().constData());
        return TestCertificate();
    }
    TestCertificate result;
    result.certificate = QSslCertificate(read_all(cert_path), QSsl::Pem);
    result.key = QSslKey(read_all(key_path), QSsl::Ec, QSsl::Pem);
    return result;
}

// The length is computed from the body, and the announced close matches the disconnect that
// follows the write.
QByteArray ok_answer()
{
    const QByteArray body = QByteArrayLiteral("{\"id\":\"recorded\"}");
    return QByteArrayLiteral(
               "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: ")
        + QByteArray::number(body.size()) + QByteArrayLiteral("\r\nConnection: close\r\n\r\n")
        + body;
}

// Parses one request from the front of buffer; false while it is incomplete.
bool take_request(QByteArray &buffer, RecordedRequest &request)
{
    const qsizetype header_end = buffer.indexOf("\r\n\r\n");
    if (header_end < 0)
        return false;
    // Splitting at the line feed leaves a carriage return on each line; the trimming below removes
    // it.
    const QList<QByteArray> lines = buffer.left(header_end).split('\n');
    const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
    RecordedRequest parsed;
    parsed.method = first.value(0);
    parsed.path = first.value(1);
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        // A line without a name before the colon is ignored. When a header is repeated, the last
        // value replaces the earlier ones.
        if (colon > 0)
            parsed.headers.insert(lines[i].left(colon).trimmed().toLower(),
                                  lines[i].mid(colon + 1).trimmed());
    }
    // Without the header the body counts as empty. With "POST / HTTP/1.1" and "Content-Length: 5"
    // as the whole head, header_end is 34, so the request is complete at 34 + 4 + 5 = 43 bytes.
    const qsizetype length = parsed.headers.value("content-length", "0").toLongLong();
    if (buffer.size() < header_end + 4 + length)
        return false;
    parsed.body = buffer.mid(header_end + 4, length);
    // Only a complete request is taken out, so an incomplete one is parsed again from its start
    // when more bytes come.
    buffer.remove(0, header_end + 4 + length);
    request = parsed;
    return true;
}

} // namespace

class RecordingListener : public QTcpServer
{
public:
    RecordingListener(RecordingServer *owner, const TestCertificate &tls,
                      RecordingServer::Answer answer)
        : m_owner(owner)
        , m_tls(tls)
        , m_answer(answer)
    {
    }

    // Must run on the server thread, since it writes to sockets that live there. The mode changes
    // first, so requests read later are answered at once.
    void release()
    {
        m_answer = RecordingServer::Answer::Ok;
        for (const QPointer<QTcpSocket> &socket : std::as_const(m_held)) {
            // The pointer is null when the client hung up while its request was held and the
            // socket has been deleted.
            if (socket)
                answer(socket);
        }
        m_held.clear();
    }

protected:
    void incomingConnection(qintptr descriptor) override
    {
        auto *socket = new QSslSocket(this);
        if (!socket->setSocketDescriptor(descriptor)) {
            delete socket;
            return;
        }
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        // The lambda shares ownership of the buffer, which keeps partial requests between reads
        // and goes away with the connection.
        auto buffer = std::make_shared<QByteArray>();
        connect(socket, &QTcpSocket::readyRead, this, [this, socket, buffer] {
            buffer->append(socket->readAll());
            RecordedRequest request;
            // One read may complete several requests, or none.
            while (take_request(*buffer, request)) {
                // Recorded before any answer is written, so a client that has its answer can count
                // on the request being in the list.
                m_owner->record(request);
                switch (m_answer) {
                case RecordingServer::Answer::Ok:
                    answer(socket);
                    break;
                case RecordingServer::Answer::Hold:
                    m_held.append(socket);
                    break;
                case RecordingServer::Answer::Never:
                    break;
                }
            }
        });
        // The certificate and key must be in place before the handshake starts. VerifyNone means
        // that the client is not asked for a certificate.
        if (m_tls.is_valid()) {
            socket->setLocalCertificate(m_tls.certificate);
            socket->setPrivateKey(m_tls.key);
            socket->setPeerVerifyMode(QSslSocket::VerifyNone);
            socket->startServerEncryption();
        }
    }

private:
    static void answer(QTcpSocket *socket)
    {
        socket->write(ok_answer());
        // Qt sends pending data before it closes, so the answer just written still goes out.
        socket->disconnectFromHost();
    }

    RecordingServer *m_owner;
    TestCertificate m_tls;
    RecordingServer::Answer m_answer;
    QList<QPointer<QTcpSocket>> m_held;
};

TestCertificate test_certificate()
{
    // The static runs the openssl command on the first call only; a failed attempt is kept as well
    // and not repeated.
    static const TestCertificate certificate = make_certificate();
    return certificate;
}

// Affects sockets that take up the default configuration after this call; existing ones keep
// theirs.
void trust_test_certificate(const QSslCertificate &certificate)
{
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.addCaCertificate(certificate);
    QSslConfiguration::setDefaultConfiguration(configuration);
}

// Port 0 lets the system choose a free port, which closing the probe gives up again. Nothing
// reserves it afterwards.
quint16 closed_port()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

RecordingServer::RecordingServer(const TestCertificate &tls, Answer answer)
    : m_tls(tls.is_valid())
{
    m_thread = new QThread;
    m_thread->setObjectName(QStringLiteral("recording-server"));
    m_context = new QObject;
    m_context->moveToThread(m_thread);
    m_thread->start();
    // Blocks until the listener has been set up, so m_port can be read without a lock once the
    // constructor returns. It stays 0 when listening failed. The listener is created inside the
    // call because it must belong to the server thread.
    QMetaObject::invokeMethod(
        m_context,
        [this, tls, answer] {
            m_listener = new RecordingListener(this, tls, answer);
            m_listener->setParent(m_context);
            if (m_listener->listen(QHostAddress::LocalHost, 0))
                m_port = m_listener->serverPort();
        },
        Qt::BlockingQueuedConnection);
}

RecordingServer::~RecordingServer()
{
    // The context takes the listener and its sockets with it, so it has to be deleted on their own
    // thread while the event loop still runs. Only then may the thread be stopped and deleted.
    QMetaObject::invokeMethod(
        m_context, [this] { delete m_context; }, Qt::BlockingQueuedConnection);
    m_thread->quit();
    m_thread->wait();
    delete m_thread;
}

QString RecordingServer::base_url() const
{
    return (m_tls ? QStringLiteral("https://") : QStringLiteral("http://"))
        + QStringLiteral("127.0.0.1:") + QString::number(m_port);
}

void RecordingServer::release()
{
    QMetaObject::invokeMethod(
        m_context, [this] { m_listener->release(); }, Qt::BlockingQueuedConnection);
}

QList<RecordedRequest> RecordingServer::requests() const
{
    QMutexLocker lock(&m_mutex);
    return m_requests;
}

// Counts all requests since construction, not just those arriving during the call. The wait gives
// up the mutex, so record() can add to the list meanwhile.
bool RecordingServer::wait_for_requests(int count, int timeout_ms) const
{
    QMutexLocker lock(&m_mutex);
    QDeadlineTimer deadline(timeout_ms);
    while (m_requests.size() < count) {
        if (!m_arrived.wait(&m_mutex, deadline))
            return m_requests.size() >= count;
    }
    return true;
}

void RecordingServer::record(const RecordedRequest &request)
{
    QMutexLocker lock(&m_mutex);
    m_requests.append(request);
    m_arrived.wakeAll();
}

} // namespace corvane::test
