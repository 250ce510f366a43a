#include "core/api.h"

#include "core/addresses.h"
#include "core/config.h"
#include "core/logger.h"
#include "core/util.h"

#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QMutex>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRandomGenerator>
#include <QSysInfo>
#include <QThreadStorage>
#include <QTimer>
#include <QUrl>

#include <memory>

#include <cmath>

namespace corvane::api {

namespace {

QMutex g_timeouts_mutex;
Timeouts g_timeouts;

// One manager per thread: a manager belongs to the thread that made it, and
// calls come from the GUI thread and from any worker.
QThreadStorage<QNetworkAccessManager *> g_managers;

QNetworkAccessManager &manager()
{
    if (!g_managers.hasLocalData()) {
        auto *created = new QNetworkAccessManager;
        // The service never redirects; following one would carry the bearer
        // token to wherever the redirect points.
        created->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
        g_managers.setLocalData(created);
    }
    return *g_managers.localData();
}

// What one read of the answer takes from the reply, and what Qt may hold for
// it meanwhile.
constexpr qint64 READ_PIECE_BYTES = 64 * 1024;

// What came back from one request. `answered` means an HTTP status arrived
// together with the whole body; anything less is a connection failure.
struct Answer
{
    bool answered = false;
    int status = 0;
    QByteArray body;
    QString failure; // why there is no answer
    bool refused = false; // an answer came, but too large to take

    QString text() const { return QString::fromUtf8(body); }
};

// Takes the body as it arrives, up to MAX_ANSWER_BYTES; beyond that it drops
// what it holds and stops the transfer.
class BodyReader
{
public:
    explicit BodyReader(QNetworkReply *reply)
        : m_reply(reply)
    {
    }

    void take()
    {
        while (!m_too_large && m_reply->bytesAvailable() > 0) {
            const QByteArray piece = m_reply->read(READ_PIECE_BYTES);
            if (piece.isEmpty())
                return;
            if (m_body.size() + piece.size() > MAX_ANSWER_BYTES) {
                refuse();
                return;
            }
            m_body += piece;
        }
    }

    // An announced length over the cap is refused before a byte is read.
    void check_announced_length()
    {
        const QVariant length = m_reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid() && length.toLongLong() > MAX_ANSWER_BYTES)
            refuse();
    }

    bool too_large() const { return m_too_large; }
    QByteArray body() const { return m_body; }

private:
    void refuse()
    {
        if (m_too_large)
            return;
        m_too_large = true;
        m_body = QByteArray();
        m_reply->abort();
    }

    QNetworkReply *m_reply;
    QByteArray m_body;
    bool m_too_large = false;
};

QString user_token()
{
    return config().get_or(QStringLiteral("meta"), QStringLiteral("auth_token"));
}

// Ids become one path segment whatever they hold.
QString segment(const QString &id)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(id));
}

// Network and proxy errors (below the content errors) mean the exchange broke
// off, even when a status line had already arrived.
bool is_transport_error(QNetworkReply::NetworkError error)
{
    return error != QNetworkReply::NoError && error < QNetworkReply::ContentAccessDenied;
}

Answer send(const QByteArray &verb, const QString &path, const QJsonObject *body,
            const QString &token)
{
    const Timeouts limits = timeouts();
    const QUrl url(BASE_API_URL() + path);
    QNetworkRequest request(url);
    request.setRawHeader("Accept", "application/json");
    if (body)
        request.setRawHeader("Content-Type", "application/json");
    request.setRawHeader("Authorization", "Bearer " + token.toUtf8());
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    // Each call stands alone: no cookies kept from one call to the next (and
    // the manager has no cache).
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    request.setTransferTimeout(qMax(0, limits.transfer_ms)); // 0: no limit

    QNetworkAccessManager &network = manager();
    std::unique_ptr<QNetworkReply> reply;
    if (body) {
        const QByteArray data = QJsonDocument(*body).toJson(QJsonDocument::Compact);
        reply.reset(verb == "PUT" ? network.put(request, data) : network.post(request, data));
    } else if (verb == "GET") {
        reply.reset(network.get(request));
    } else {
        // A bodiless POST: sent as a custom verb so that Qt adds no form
        // content type of its own.
        request.setHeader(QNetworkRequest::ContentLengthHeader, 0);
        reply.reset(network.sendCustomRequest(request, verb));
    }

    // The body is read as it arrives; Qt holds no more than a piece of it.
    reply->setReadBufferSize(READ_PIECE_BYTES);
    BodyReader reader(reply.get());

    // The transfer time-out covers a stalled answer, the connect timer a
    // connection or TLS handshake that never completes, and the deadline an
    // answer that keeps trickling in.
    QEventLoop loop;
    QTimer connect_timer;
    connect_timer.setSingleShot(true);
    QTimer deadline_timer;
    deadline_timer.setSingleShot(true);
    bool connect_timed_out = false;
    bool deadline_passed = false;
    const auto connected = [&] {
        connect_timer.stop();
        // A request with a body starts after this function has set the limit,
        // and Qt's transfer would not learn of it: it is set again once the
        // transfer runs.
        reply->setReadBufferSize(READ_PIECE_BYTES);
    };
    QObject::connect(reply.get(), &QNetworkReply::requestSent, &loop, connected);
    QObject::connect(reply.get(), &QNetworkReply::metaDataChanged, &loop, [&] {
        connected();
        reader.check_announced_length();
    });
    QObject::connect(reply.get(), &QNetworkReply::uploadProgress, &loop, connected);
    QObject::connect(reply.get(), &QNetworkReply::readyRead, &loop, [&reader] { reader.take(); });
    QObject::connect(&connect_timer, &QTimer::timeout, &loop, [&] {
        connect_timed_out = true;
        reply->abort();
    });
    QObject::connect(&deadline_timer, &QTimer::timeout, &loop, [&] {
        deadline_passed = true;
        reply->abort();
    });
    QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
    if (limits.connect_ms > 0)
        connect_timer.start(limits.connect_ms);
    if (limits.deadline_ms > 0)
        deadline_timer.start(limits.deadline_ms);
    // Paint and timer events go on (a please-wait window stays drawn); input
    // waits in the queue until the call is over, so nothing the user does
    // reaches a window in the middle of its own call.
    if (!reply->isFinished())
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    connect_timer.stop();
    deadline_timer.stop();
    reader.take();

    Answer answer;
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (reader.too_large()) {
        answer.refused = true;
        answer.failure = QStringLiteral("the answer is larger than %1 bytes").arg(MAX_ANSWER_BYTES);
        get_logger().error(QStringLiteral("The service's answer to ") + QString::fromLatin1(verb)
                           + QLatin1Char(' ') + url.toString() + QStringLiteral(" (status ")
                           + QString::number(status.toInt()) + QStringLiteral(") was refused: ")
                           + answer.failure);
        return answer;
    }
    if (status.isValid() && !is_transport_error(reply->error()) && !deadline_passed) {
        answer.answered = true;
        answer.status = status.toInt();
        answer.body = reader.body();
        return answer;
    }
    if (connect_timed_out)
        answer.failure = QStringLiteral("no connection within %1 ms").arg(limits.connect_ms);
    else if (deadline_passed)
        answer.failure = QStringLiteral("no whole answer within %1 ms").arg(limits.deadline_ms);
    else if (reply->error() == QNetworkReply::OperationCanceledError)
        answer.failure = QStringLiteral("no progress within %1 ms").arg(limits.transfer_ms);
    else
        answer.failure = reply->errorString();
    get_logger().debug(QString::fromLatin1(verb) + QLatin1Char(' ') + url.toString()
                       + QStringLiteral(" got no answer: ") + answer.failure);
    return answer;
}

Answer send_with_user_token(const QByteArray &verb, const QString &path,
                            const QJsonObject *body = nullptr)
{
    return send(verb, path, body, user_token());
}

// A failed answer for the log: the status and what describe_body() shows of
// the body (masked, cut short, or only its length).
QString status_and_body(const Answer &answer)
{
    return QString::number(answer.status) + QStringLiteral(": ") + describe_body(answer.body);
}

// The answer as a JSON object; otherwise nothing, with the reason in `why`.
std::optional<QJsonObject> decode_object(const QByteArray &body, QString *why)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError) {
        *why = QStringLiteral("the answer is no JSON: ") + error.errorString();
        return std::nullopt;
    }
    if (!document.isObject()) {
        *why = QStringLiteral("the answer is no JSON object");
        return std::nullopt;
    }
    return document.object();
}

std::optional<QJsonObject> decode_member_object(const QByteArray &body, const QString &key,
                                                QString *why)
{
    const std::optional<QJsonObject> answer = decode_object(body, why);
    if (!answer)
        return std::nullopt;
    const QJsonValue member = answer->value(key);
    if (!member.isObject()) {
        *why = QStringLiteral("the answer has no object \"") + key + QStringLiteral("\"");
        return std::nullopt;
    }
    return member.toObject();
}

QString random_suffix()
{
    static const QLatin1String alphabet(
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789");
    QString suffix;
    for (int i = 0; i < 10; ++i)
        suffix += QChar(alphabet[QRandomGenerator::system()->bounded(int(alphabet.size()))]);
    return suffix;
}

QJsonObject creation_body(const QString &username, const QString &password, const QString &name,
                          const QString &operating_system)
{
    return QJsonObject {
        {QStringLiteral("name"), name},
        {QStringLiteral("uuid"), QString(username + QLatin1Char('/') + name)},
        {QStringLiteral("operating_system"), operating_system},
        {QStringLiteral("client_version"), QString::fromLatin1(VERSION)},
        {QStringLiteral("restic_username"), username},
        {QStringLiteral("restic_password"), password},
    };
}

const QString CREATE_CONNECTION_ERROR = QStringLiteral("Computer creation connection error.");
const QString CREATE_GLOBAL_ERROR = QStringLiteral("Computer creation global exception worked");

// Why the service refused a creation, for the user: its own words, or its
// status when it said nothing (an empty text would read as no failure at all).
QString refusal_text(const Answer &answer)
{
    const QString text = answer.text();
    if (!text.trimmed().isEmpty())
        return text;
    return QStringLiteral("the service answered with status %1 and no message").arg(answer.status);
}

CreateResult created(const Answer &answer)
{
    QString why;
    const std::optional<QJsonObject> computer
        = decode_member_object(answer.body, QStringLiteral("backup"), &why);
    if (!computer) {
        get_logger().error(CREATE_GLOBAL_ERROR);
        get_logger().debug(QStringLiteral("Computer creation answer unusable: ") + why);
        return {std::nullopt, CREATE_GLOBAL_ERROR};
    }
    return {computer, QStringLiteral("ok")};
}

} // namespace

Timeouts timeouts()
{
    QMutexLocker lock(&g_timeouts_mutex);
    return g_timeouts;
}

void set_timeouts(const Timeouts &timeouts)
{
    QMutexLocker lock(&g_timeouts_mutex);
    g_timeouts = timeouts;
}

void reset_connections()
{
    g_managers.setLocalData(nullptr);
}

std::optional<QJsonObject> login(const QString &username, const QString &password,
                                 bool *unreachable)
{
    Logger &log = get_logger();
    const QString path = QStringLiteral("/auth/login");
    log.debug(QStringLiteral("Login request to ") + BASE_API_URL() + path);
    const QJsonObject body {
        {QStringLiteral("username"), username},
        {QStringLiteral("password"), password},
        {QStringLiteral("token_name"),
         QString(QStringLiteral("restic_") + QSysInfo::machineHostName())},
    };
    const Answer answer = send("POST", path, &body, BASE_AUTH_TOKEN());
    if (unreachable)
        *unreachable = !answer.answered;
    if (!answer.answered) {
        log.error(QStringLiteral("Login connection error."));
        return std::nullopt;
    }
    // A refused sign-in (403) carries the service's explanation for the login
    // dialog, so it is handed back like a success.
    if (answer.status != 200 && answer.status != 403) {
        log.error(QStringLiteral("Login failed ") + status_and_body(answer));
        return std::nullopt;
    }
    QString why;
    std::optional<QJsonObject> decoded = decode_object(answer.body, &why);
    if (!decoded)
        log.error(QStringLiteral("Login failed: ") + why);
    return decoded;
}

CreateResult create_new_computer(const QString &username, const QString &password,
                                 const QString &name, const QString &operating_system)
{
    Logger &log = get_logger();
    log.info(QStringLiteral("Inside create new computer"));
    log.info(QStringLiteral("Name: ") + name + QStringLiteral("; OS: ") + operating_system);
    const QString user = username.toLower();
    const QString path = QStringLiteral("/backups/create");

    const QJsonObject body = creation_body(user, password, name, operating_system);
    const Answer answer = send_with_user_token("POST", path, &body);
    if (!answer.answered) {
        log.error(CREATE_CONNECTION_ERROR);
        return {std::nullopt, CREATE_CONNECTION_ERROR};
    }
    // The answer of a created record holds the repository password and storage
    // keys, hence the redaction.
    log.info(status_and_body(answer));
    if (answer.status == 201)
        return created(answer);

    if (answer.status == 400
        && answer.text().contains(QStringLiteral("The uuid has already been taken."))) {
        const QJsonObject retry_body
            = creation_body(user, password, name + random_suffix(), operating_system);
        log.debug(BASE_API_URL() + path);
        const Answer retry = send_with_user_token("POST", path, &retry_body);
        if (!retry.answered) {
            log.error(CREATE_CONNECTION_ERROR);
            return {std::nullopt, CREATE_CONNECTION_ERROR};
        }
        if (retry.status == 201)
            return created(retry);
        log.error(QStringLiteral("Computer creation failed."));
        log.error(status_and_body(retry));
        return {std::nullopt, refusal_text(retry)};
    }

    log.error(QStringLiteral("Computer creation failed. ") + describe_body(answer.body));
    return {std::nullopt, refusal_text(answer)};
}

bool update_computer(const QString &username, const QString &password, const QString &computer_id,
                     const QJsonObject &fields)
{
    // The account's credentials are not needed here: the user token speaks for it.
    Q_UNUSED(username);
    Q_UNUSED(password);
    const Answer answer = send_with_user_token(
        "PUT", QStringLiteral("/backups/update/") + segment(computer_id), &fields);
    if (!answer.answered) {
        get_logger().error(QStringLiteral("Computer update connection error."));
        return false;
    }
    return answer.status == 200;
}

ComputerResult get_computer(const QString &computer_id)
{
    const Answer answer
        = send_with_user_token("GET", QStringLiteral("/backups/") + segment(computer_id));
    if (!answer.answered)
        throw ConnectionError(
            QString((answer.refused ? QStringLiteral("The service's answer was refused: ")
                                    : QStringLiteral("The service could not be reached: "))
                    + answer.failure)
                .toStdString());
    if (answer.status != 200) {
        get_logger().error(QStringLiteral("Computer fetch failed. ") + status_and_body(answer));
        return {std::nullopt, answer.status};
    }
    QString why;
    const std::optional<QJsonObject> computer
        = decode_member_object(answer.body, QStringLiteral("backup"), &why);
    if (!computer)
        get_logger().error(why);
    return {computer, answer.status};
}

std::optional<QJsonObject> fetch_computer_or_log(const QString &computer_id,
                                                 const QString &failure_prefix)
{
    try {
        const ComputerResult result = get_computer(computer_id);
        if (result.computer)
            return result.computer;
        get_logger().error(failure_prefix + QString::number(result.status));
    } catch (const ConnectionError &error) {
        get_logger().error(failure_prefix + QStringLiteral("0 (") + QString::fromUtf8(error.what())
                           + QLatin1Char(')'));
    }
    return std::nullopt;
}

QString record_id(const QJsonObject &computer)
{
    const QJsonValue id = computer.value(QStringLiteral("id"));
    if (!id.isDouble())
        return id.toString();
    // Whole numbers as integers; a value no 64-bit integer holds is written out
    // rather than converted (the conversion would be undefined).
    const double value = id.toDouble();
    if (std::fabs(value) < 9.2e18)
        return QString::number(qint64(value));
    return QString::number(value, 'f', 0);
}

std::optional<QJsonArray> get_computers()
{
    Logger &log = get_logger();
    const Answer answer = send_with_user_token("GET", QStringLiteral("/backups/get_my"));
    if (!answer.answered) {
        log.error(QStringLiteral("Computers fetch connection error."));
        return std::nullopt;
    }
    if (answer.status != 200) {
        log.info(QStringLiteral("Computers fetch failed."));
        return std::nullopt;
    }
    QString why;
    const std::optional<QJsonObject> decoded = decode_object(answer.body, &why);
    if (decoded && !decoded->value(QStringLiteral("backups")).isArray())
        why = QStringLiteral("the answer has no array \"backups\"");
    else if (decoded)
        return decoded->value(QStringLiteral("backups")).toArray();
    log.error(QStringLiteral("Computers fetch failed: ") + why);
    return std::nullopt;
}

std::optional<QJsonObject> get_space_usage()
{
    Logger &log = get_logger();
    const Answer answer = send_with_user_token("GET", QStringLiteral("/user/space-usage"));
    if (!answer.answered) {
        log.error(QStringLiteral("Computers fetch connection error."));
        return std::nullopt;
    }
    if (answer.status != 200) {
        log.error(QStringLiteral("Computers fetch failed. ") + status_and_body(answer));
        return std::nullopt;
    }
    QString why;
    std::optional<QJsonObject> usage = decode_object(answer.body, &why);
    // The worker subtracts the two; without both numbers it would find the
    // storage exhausted and stop the program.
    if (usage
        && (!usage->value(QStringLiteral("available")).isDouble()
            || !usage->value(QStringLiteral("used")).isDouble())) {
        why = QStringLiteral("the answer lacks the numbers \"available\" and \"used\"");
        usage.reset();
    }
    if (!usage)
        log.error(QStringLiteral("Space usage fetch failed: ") + why);
    return usage;
}

bool run_maintenance()
{
    Logger &log = get_logger();
    const QString computer_id
        = config().get_or(QStringLiteral("meta"), QStringLiteral("computer_id"));
    const Answer answer = send_with_user_token(
        "POST", QStringLiteral("/backups/maintenance/") + segment(computer_id));
    if (!answer.answered) {
        log.error(QStringLiteral("Computers fetch connection error."));
        return false;
    }
    if (answer.status != 200) {
        log.error(QStringLiteral("Computers fetch failed. ") + status_and_body(answer));
        return false;
    }
    QString why;
    const std::optional<QJsonObject> computer
        = decode_member_object(answer.body, QStringLiteral("backup"), &why);
    if (!computer) {
        log.error(QStringLiteral("Maintenance request failed: ") + why);
        return false;
    }
    return is_true(computer->value(QStringLiteral("maintenance")));
}

bool is_true(const QJsonValue &value)
{
    switch (value.type()) {
    case QJsonValue::Bool:
        return value.toBool();
    case QJsonValue::Double:
        return value.toDouble() != 0.0;
    case QJsonValue::String:
        return !value.toString().isEmpty();
    case QJsonValue::Array:
        return !value.toArray().isEmpty();
    case QJsonValue::Object:
        return !value.toObject().isEmpty();
    case QJsonValue::Null:
    case QJsonValue::Undefined:
        return false;
    }
    return false;
}

} // namespace corvane::api
