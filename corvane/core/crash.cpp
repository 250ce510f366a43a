/*
 * Builds error events as JSON, queues them and posts them one at a time over https from a
 * background thread. The public functions turn a message or an exception into an event and hand it
 * to a single Client, which adds the user, wraps the event in an envelope and queues it. A worker
 * thread takes uploads from the front, and each finished upload starts the next. Callers and that
 * thread share the queue and settings under m_mutex. A DSN has to be configured first: without
 * one, reports are dropped, not queued.
 */
#include "core/crash.h"

#include "core/addresses.h"
#include "core/logger.h"
#include "core/text.h"
#include "core/util.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QMutexLocker>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QRegularExpression>
#include <QSysInfo>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QUuid>
#include <QWaitCondition>

#include <cstdlib>
#include <deque>
#include <memory>
#include <optional>
#include <typeinfo>

namespace corvane::crash {

namespace {

constexpr int DEFAULT_SEND_TIMEOUT_MS = 10000;
// While the service is out of reach reports pile up; keep the newest ones.
constexpr std::size_t MAX_QUEUED_REPORTS = 100;
// What the program's end waits for reports still on their way.
constexpr int SHUTDOWN_FLUSH_MS = 2000;
// The service's answer is never looked at; more than this of it ends the upload.
constexpr qint64 MAX_ANSWER_BYTES = 64 * 1024;

struct Dsn
{
    QUrl endpoint;
    QString public_key;
    // The DSN as the envelope names it (without an old-style secret key).
    QString text;
};

// https://PUBLIC_KEY@HOST[:PORT][/PATH]/PROJECT_ID. Reports carry the user's
// name, so plain http is refused.
std::optional<Dsn> parse_dsn(const QString &text)
{
    // Strict mode makes a malformed address invalid instead of letting QUrl repair it.
    const QUrl url(text.trimmed(), QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty()
        || url.userName().isEmpty() || url.hasQuery() || url.hasFragment())
        return std::nullopt;
    // A path of "/base/42/" loses its trailing slash and splits at index 5 into the prefix "/base"
    // and the project "42", which gives the endpoint path "/base/api/42/envelope/". For "/42" the
    // prefix is empty. An empty path has no slash, so it is rejected below.
    QString path = url.path();
    while (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    const QString project = path.mid(slash + 1);
    static const QRegularExpression digits(QStringLiteral("^[0-9]+$"));
    if (slash < 0 || !digits.match(project).hasMatch())
        return std::nullopt;
    const QString prefix = path.left(slash);

    Dsn dsn;
    dsn.public_key = url.userName();
    dsn.endpoint.setScheme(url.scheme());
    dsn.endpoint.setHost(url.host());
    // Without a port in the DSN this passes on -1, which leaves the scheme's default in force.
    dsn.endpoint.setPort(url.port());
    dsn.endpoint.setPath(prefix + QStringLiteral("/api/") + project + QStringLiteral("/envelope/"));
    QUrl named = url;
    named.setPassword(QString());
    named.setPath(prefix + QLatin1Char('/') + project);
    dsn.text = named.toString();
    return dsn;
}

// Maps any spelling to one of five levels: " WARN " becomes "warning", "critical" becomes "fatal",
// and an unknown or empty level counts as "error".
QString normalized_level(const QString &level)
{
    const QString l = level.trimmed().toLower();
    if (l == QLatin1String("warn"))
        return QStringLiteral("warning");
    if (l == QLatin1String("critical"))
        return QStringLiteral("fatal");
    if (l == QLatin1String("fatal") || l == QLatin1String("error") || l == QLatin1String("warning")
        || l == QLatin1String("info") || l == QLatin1String("debug"))
        return l;
    return QStringLiteral("error");
}

QString utc_timestamp()
{
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
}

// A snapshot of all that one request needs, taken at capture time, so the sending thread never
// reads the DSN or the user. The generation tells which set-up it was made under.
struct Upload
{
    QUrl endpoint;
    QByteArray auth;
    QByteArray body;
    quint64 generation = 0;
};

// Owns the queue, the settings and the reports' thread. QMutex is not recursive here, so methods
// that lock must be called with m_mutex free; start_thread_locked is the exception and needs it
// held.
class Client
{
public:
    static Client &instance()
    {
        // Never destroyed: a running QThread must not be deleted; the post
        // routine stops it while the application object goes away.
        static Client *client = new Client;
        return *client;
    }

    void configure(std::optional<Dsn> dsn)
    {
        quint64 generation = 0;
        {
            // The new generation, the emptied queue and the new DSN appear in one locked step, so
            // a concurrent capture belongs wholly to the old or the new set-up.
            QMutexLocker lock(&m_mutex);
            generation = ++m_generation;
            m_queue.clear();
            m_dsn = std::move(dsn);
            // The thread starts with the first report: start-up sets the client
            // up before the application object exists, and an event loop
            // cannot run without one.
            m_idle.wakeAll();
        }
        // A report still on its way belongs to the earlier set-up.
        post_to_thread([this, generation] {
            // The thread may already be sending a report of the new set-up when this runs. After a
            // change to generation 3, an upload of generation 2 is aborted and one of generation 3
            // goes on.
            if (m_current && m_current_generation < generation)
                m_current->abort();
            if (m_manager)
                m_manager->clearConnectionCache();
        });
    }

    bool enabled() const
    {
        // The answer can be outdated as soon as the lock is released, so capture checks the same
        // conditions again.
        QMutexLocker lock(&m_mutex);
        return m_dsn.has_value() && !m_stopped;
    }

    void set_user(const QMap<QString, QString> &user)
    {
        // Replaces the earlier user as a whole, and an empty map removes it. Reports already
        // queued keep the user they were captured with.
        QJsonObject object;
        for (auto it = user.cbegin(); it != user.cend(); ++it)
            object.insert(it.key(), it.value());
        QMutexLocker lock(&m_mutex);
        m_user = object;
    }

    void set_send_timeout(int timeout_ms)
    {
        // Read when an upload starts, so one already on its way keeps its old time-out.
        QMutexLocker lock(&m_mutex);
        m_send_timeout_ms = timeout_ms;
    }

    void capture(QJsonObject event)
    {
        Upload upload;
        {
            QMutexLocker lock(&m_mutex);
            if (!m_dsn || m_stopped)
                return;
            // The user is added under the same lock that queues the report; an event without a set
            // user gets no such field.
            if (!m_user.isEmpty())
                event.insert(QStringLiteral("user"), m_user);
            upload.endpoint = m_dsn->endpoint;
            upload.auth = QByteArrayLiteral("Sentry sentry_version=7, sentry_key=")
                + m_dsn->public_key.toUtf8() + QByteArrayLiteral(", sentry_client=corvane/")
                + QByteArray(VERSION);
            upload.body = envelope(event, m_dsn->text);
            upload.generation = m_generation;
            m_queue.push_back(std::move(upload));
            // The 101st waiting report pushes out the oldest. The one being sent has already left
            // the queue and does not count.
            while (m_queue.size() > MAX_QUEUED_REPORTS)
                m_queue.pop_front();
        }
        // Called after the lock is released, because start_sending takes it again.
        start_sending();
    }

    // Starts the reports' thread once there is something to send and an
    // application object; reports captured before it wait in the queue.
    void start_sending()
    {
        {
            QMutexLocker lock(&m_mutex);
            if (!m_dsn || m_stopped || m_queue.empty() || !QCoreApplication::instance())
                return;
            start_thread_locked();
        }
        // Posting this once per report is harmless: send_next returns at once while an upload is
        // running or the queue is empty.
        post_to_thread([this] { send_next(); });
    }

    // True means that nothing is waiting or on its way, not that all reports arrived: a failed
    // upload counts as done too. It blocks the calling thread, so it must not run on the reports'
    // thread, which does the sending.
    bool flush(int timeout_ms)
    {
        start_sending();
        QMutexLocker lock(&m_mutex);
        // Without an application object nothing can be sent yet.
        if (!m_thread)
            return m_queue.empty();
        QDeadlineTimer deadline(timeout_ms);
        // Waiting releases the mutex so the reports' thread can go on. A wake-up alone proves
        // nothing, as new reports may have been queued since, hence the loop and the last look
        // after a time-out.
        while (m_in_flight || !m_queue.empty()) {
            if (!m_idle.wait(&m_mutex, deadline))
                return !m_in_flight && m_queue.empty();
        }
        return true;
    }

private:
    Client() = default;

    static QByteArray envelope(const QJsonObject &event, const QString &dsn_text)
    {
        // Compact JSON contains no line breaks, which matters because the envelope separates its
        // header, item header and payload by newlines.
        const QByteArray payload = QJsonDocument(event).toJson(QJsonDocument::Compact);
        const QJsonObject header {
            {QStringLiteral("event_id"), event.value(QStringLiteral("event_id"))},
            {QStringLiteral("dsn"), dsn_text},
            {QStringLiteral("sent_at"), utc_timestamp()}};
        // The length counts the payload's UTF-8 bytes, without the newline that follows it.
        const QJsonObject item {
            {QStringLiteral("type"), QStringLiteral("event")},
            {QStringLiteral("content_type"), QStringLiteral("application/json")},
            {QStringLiteral("length"), qint64(payload.size())}};
        return QJsonDocument(header).toJson(QJsonDocument::Compact) + '\n'
            + QJsonDocument(item).toJson(QJsonDocument::Compact) + '\n' + payload + '\n';
    }

    // The caller holds m_mutex. The early return keeps a single thread and registers the post
    // routine only once.
    void start_thread_locked()
    {
        if (m_thread)
            return;
        m_thread = new QThread;
        m_thread->setObjectName(QStringLiteral("crash-reports"));
        m_context = new QObject;
        // Functions posted to this object run on the thread it lives in, which is how work gets
        // onto the reports' thread. It can be moved because it has no parent.
        m_context->moveToThread(m_thread);
        // Deletes the context as the thread ends, and with it the network manager, its child.
        QObject::connect(m_thread, &QThread::finished, m_context, &QObject::deleteLater);
        m_thread->start();
        qAddPostRoutine(&Client::shut_down_instance);
    }

    template<typename Function> void post_to_thread(Function function)
    {
        // The check and the posting share one lock. Since shut_down sets m_stopped before it ends
        // the thread, no post can reach a context that is already deleted.
        QMutexLocker lock(&m_mutex);
        if (m_context && !m_stopped)
            QMetaObject::invokeMethod(m_context, function, Qt::QueuedConnection);
    }

    // Runs on the reports' thread: one upload at a time, in order.
    void send_next()
    {
        Upload upload;
        int timeout_ms = DEFAULT_SEND_TIMEOUT_MS;
        {
            QMutexLocker lock(&m_mutex);
            if (m_in_flight || m_queue.empty())
                return;
            // Taking the report and marking it in flight happen under one lock; otherwise flush
            // could see an empty queue in between and return too early.
            upload = std::move(m_queue.front());
            m_queue.pop_front();
            m_in_flight = true;
            timeout_ms = m_send_timeout_ms;
        }
        // Created here, not in the constructor, so that it belongs to the reports' thread like its
        // parent.
        if (!m_manager)
            m_manager = new QNetworkAccessManager(m_context);

        QNetworkRequest request(upload.endpoint);
        request.setHeader(QNetworkRequest::ContentTypeHeader,
                          QByteArrayLiteral("application/x-sentry-envelope"));
        request.setHeader(QNetworkRequest::UserAgentHeader,
                          QByteArray(QByteArrayLiteral("corvane/") + QByteArray(VERSION)));
        request.setRawHeader(QByteArrayLiteral("X-Sentry-Auth"), upload.auth);
        // This limit starts anew whenever data moves, so it only catches a stalled transfer; the
        // single-shot timer below bounds the whole upload.
        request.setTransferTimeout(timeout_ms);
        QNetworkReply *reply = m_manager->post(request, upload.body);
        m_current = reply;
        m_current_generation = upload.generation;
        // A service that trickles or floods its answer holds neither the
        // queue nor memory: the whole upload has the time-out as its deadline,
        // and the answer is dropped as it comes.
        reply->setReadBufferSize(MAX_ANSWER_BYTES);
        // Qt starts an upload after this and would not learn of the limit.
        QObject::connect(reply, &QNetworkReply::metaDataChanged, m_context,
                         [reply] { reply->setReadBufferSize(MAX_ANSWER_BYTES); });
        // With the reply as its context the timer dies with it, so a late time-out never touches a
        // deleted reply.
        QTimer::singleShot(timeout_ms, reply, [reply] { reply->abort(); });
        // Shared ownership keeps the count alive after send_next has returned, for as long as the
        // connection below exists.
        auto answer_bytes = std::make_shared<qint64>(0);
        QObject::connect(reply, &QNetworkReply::readyRead, m_context, [reply, answer_bytes] {
            *answer_bytes += reply->skip(reply->bytesAvailable());
            if (*answer_bytes > MAX_ANSWER_BYTES)
                reply->abort();
        });
        QObject::connect(reply, &QNetworkReply::finished, m_context, [this, reply] {
            reply->deleteLater();
            // Without an HTTP status this reads 0, which the range check below treats as refused.
            const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            if (reply->error() == QNetworkReply::OperationCanceledError) {
                // Given up (time-out) or replaced by a new set-up.
                get_logger().warning(QStringLiteral("Crash report not sent: no answer in time"));
            } else if (reply->error() != QNetworkReply::NoError) {
                get_logger().warning(QStringLiteral("Crash report not sent: ")
                                     + reply->errorString());
            } else if (status < 200 || status > 299) {
                get_logger().warning(QStringLiteral("Crash report refused: HTTP ")
                                     + QString::number(status));
            }
            {
                // Sent or failed, the report is done and is not queued again. Waiters in flush are
                // woken only when nothing else is left to send.
                QMutexLocker lock(&m_mutex);
                m_in_flight = false;
                if (m_queue.empty())
                    m_idle.wakeAll();
            }
            // Goes on with the next report, outside the lock because send_next takes it itself.
            send_next();
        });
    }

    // Static because qAddPostRoutine takes a plain function pointer and has no place for an
    // object.
    static void shut_down_instance() { instance().shut_down(); }

    // Runs only after start_thread_locked has registered it, so m_thread is set. The order
    // matters: the abort is posted before m_stopped is set, because post_to_thread ignores
    // everything after that.
    void shut_down()
    {
        flush(SHUTDOWN_FLUSH_MS);
        post_to_thread([this] {
            if (m_current)
                m_current->abort();
        });
        {
            QMutexLocker lock(&m_mutex);
            m_stopped = true;
            m_queue.clear();
            m_idle.wakeAll();
        }
        m_thread->quit();
        // The flush and this wait take up to 2000 ms each, so the program's end is held up for
        // about 4 seconds at most.
        if (m_thread->wait(QDeadlineTimer(SHUTDOWN_FLUSH_MS)))
            m_manager = nullptr; // deleted with its parent on the thread's end
    }

public:
    static void application_created() { instance().start_sending(); }

private:
    // Guards the fields down to m_context; mutable so that the const enabled() can lock it.
    mutable QMutex m_mutex;
    // Signalled when the queue has run empty, is cleared by a new set-up, or the client stops.
    QWaitCondition m_idle;
    std::optional<Dsn> m_dsn;
    QJsonObject m_user;
    std::deque<Upload> m_queue;
    // True from taking a report off the queue until its reply has finished; this is what keeps
    // uploads to one at a time.
    bool m_in_flight = false;
    // Set once at the program's end and never reset, so later captures are dropped.
    bool m_stopped = false;
    quint64 m_generation = 0;
    int m_send_timeout_ms = DEFAULT_SEND_TIMEOUT_MS;
    QThread *m_thread = nullptr;
    QObject *m_context = nullptr;

    // Used on the reports' thread only.
    QNetworkAccessManager *m_manager = nullptr;
    // Becomes null by itself when the reply is deleted, so the abort calls need only a null check.
    QPointer<QNetworkReply> m_current;
    quint64 m_current_generation = 0;
};

// Reports captured before the application object existed go out once it does.
void start_queued_reports()
{
    Client::application_created();
}
Q_COREAPP_STARTUP_FUNCTION(start_queued_reports)

QJsonObject new_event(const QString &level)
{
    // The Id128 form gives the event id as 32 hex digits without braces or dashes.
    return QJsonObject {
        {QStringLiteral("event_id"), QUuid::createUuid().toString(QUuid::Id128)},
        {QStringLiteral("timestamp"), utc_timestamp()},
        {QStringLiteral("platform"), QStringLiteral("native")},
        {QStringLiteral("level"), normalized_level(level)},
        {QStringLiteral("logger"), QStringLiteral("corvane")},
        {QStringLiteral("release"), QString::fromLatin1(VERSION)},
        {QStringLiteral("environment"), IS_DEV() ? QStringLiteral("dev") : QStringLiteral("prod")},
        {QStringLiteral("sdk"),
         QJsonObject {{QStringLiteral("name"), QStringLiteral("corvane")},
                      {QStringLiteral("version"), QString::fromLatin1(VERSION)}}},
        {QStringLiteral("contexts"),
         QJsonObject {{QStringLiteral("os"),
                       QJsonObject {{QStringLiteral("name"), QSysInfo::productType()},
                                    {QStringLiteral("version"), QSysInfo::productVersion()}}}}},
    };
}

} // namespace

void init()
{
    init_with_dsn(CRASH_DSN());
}

void init_with_dsn(const QString &dsn)
{
    // An empty or blank DSN is the normal way to switch reports off, so nothing is logged.
    if (dsn.trimmed().isEmpty()) {
        Client::instance().configure(std::nullopt);
        return;
    }
    std::optional<Dsn> parsed = parse_dsn(dsn);
    if (!parsed) {
        // The address itself stays out of the log: it carries the project's key.
        get_logger().error(QStringLiteral(
            "Crash reports are off: the crash-report address is not a valid https DSN"));
    }
    // After a failed parse this passes nothing, which also switches off an earlier set-up and
    // drops its queue.
    Client::instance().configure(std::move(parsed));
}

void set_user(const QMap<QString, QString> &user)
{
    Client::instance().set_user(user);
}

void capture_message(const QString &message, const QString &level)
{
    // Checking first saves building an event that capture would drop.
    Client &client = Client::instance();
    if (!client.enabled())
        return;
    QJsonObject event = new_event(level);
    // Secrets are removed before the text enters the queue, so the envelope holds only the
    // redacted form.
    event.insert(QStringLiteral("message"),
                 QJsonObject {{QStringLiteral("formatted"), redact_secrets(message)}});
    client.capture(std::move(event));
}

void capture_exception(const std::exception &error)
{
    Client &client = Client::instance();
    if (!client.enabled())
        return;
    QJsonObject event = new_event(QStringLiteral("error"));
    // typeid on the reference gives the thrown object's own class: a std::runtime_error is
    // reported as that, not as std::exception.
    const QJsonObject value {
        {QStringLiteral("type"), type_name(typeid(error))},
        {QStringLiteral("value"), redact_secrets(QString::fromUtf8(error.what()))},
        {QStringLiteral("mechanism"),
         QJsonObject {{QStringLiteral("type"), QStringLiteral("generic")},
                      {QStringLiteral("handled"), true}}},
    };
    event.insert(QStringLiteral("exception"),
                 QJsonObject {{QStringLiteral("values"), QJsonArray {value}}});
    client.capture(std::move(event));
}

bool flush(int timeout_ms)
{
    return Client::instance().flush(timeout_ms);
}

void set_send_timeout(int timeout_ms)
{
    Client::instance().set_send_timeout(timeout_ms);
}

} // namespace corvane::crash
