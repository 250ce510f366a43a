/*
 * Answers a backup service's HTTP requests: a JSON account API under /api/v1/, repository storage
 * under /repo/, and optional test controls under /_dev/. screen() sets the body limit or refuses
 * early, and handle() does the routing, letting queued faults answer ahead of API and storage.
 * Login hashes passwords on a thread pool and posts the result back to this object, where the
 * token is issued. Maintenance runs as a child process or a plain timer, and both are tracked in
 * m_maintenance until finish_maintenance() clears the stored flag. set_server() has to come before
 * requests are served, because records and the engine's repository address are built from
 * m_base_url.
 */
#include "devservice/service.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QProcessEnvironment>
#include <QTimer>

#include <csignal>

namespace devservice {

namespace {

HttpResponse message(int status, const QString &text)
{
    return HttpResponse::json(status, QJsonObject {{QStringLiteral("message"), text}});
}

HttpResponse not_found()
{
    return message(404, QStringLiteral("Not found."));
}

HttpResponse method_not_allowed()
{
    return message(405, QStringLiteral("Method not allowed."));
}

// The text goes out twice, as the general message and under the field it concerns: {"message": t,
// "errors": {"name": [t]}}. The default is 422; a uuid already in use passes 400 instead.
HttpResponse validation_error(const QString &field, const QString &text, int status = 422)
{
    return HttpResponse::json(
        status,
        QJsonObject {{QStringLiteral("message"), text},
                     {QStringLiteral("errors"), QJsonObject {{field, QJsonArray {text}}}}});
}

// An empty body, broken JSON and a top-level array all give nothing, which callers turn into a
// 400. Even a call that needs no fields must therefore send "{}" if it goes through here.
std::optional<QJsonObject> json_body(const HttpRequest &request)
{
    if (!request.body_file.isEmpty())
        return std::nullopt; // far larger than any API call sends
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(request.body, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    return document.object();
}

// Returns an empty string when the header is missing or of another scheme, so callers must not
// take an empty token for a match.
QString bearer_token(const HttpRequest &request)
{
    const QByteArray header = request.header("authorization");
    if (!header.startsWith("Bearer "))
        return QString();
    return QString::fromUtf8(header.mid(7).trimmed());
}

std::optional<qint64> path_id(const QString &text)
{
    bool ok = false;
    const qint64 id = text.toLongLong(&ok);
    // Converting back and comparing leaves one spelling per id: "7" passes, while "007", "+7" and
    // " 7" parse as 7 but are refused.
    if (!ok || id <= 0 || text != QString::number(id))
        return std::nullopt;
    return id;
}

// Whole numbers only; JSON numbers arrive as doubles.
std::optional<qint64> whole_number(const QJsonValue &value)
{
    if (!value.isDouble())
        return std::nullopt;
    const double d = value.toDouble();
    // 3.0 survives the round trip through qint64 and passes; 2.5 becomes 2, differs and is
    // refused. Zero is allowed, so callers that look up ids rely on the store to reject it.
    if (d < 0 || d != double(qint64(d)))
        return std::nullopt;
    return qint64(d);
}

bool valid_name_text(const QString &text)
{
    // The limit counts UTF-16 units, so a character outside the basic plane uses two of the 255.
    if (text.isEmpty() || text.size() > 255)
        return false;
    for (const QChar c : text) {
        if (c.category() == QChar::Other_Control)
            return false;
    }
    return true;
}

// A computer's name becomes part of its repository's address at creation,
// where "#" and "?" would end the path and "%" start an escape.
bool fits_an_address(const QString &text)
{
    for (const char c : {'#', '?', '%'}) {
        if (text.contains(QLatin1Char(c)))
            return false;
    }
    return true;
}

} // namespace

Service::Service(const ServiceOptions &options, Store *store, QObject *parent)
    : QObject(parent)
    , m_options(options)
    , m_store(store)
    , m_repos(store, options.data_dir)
{
}

// shut_down() still writes to the store, so the store has to outlive this object. Login results
// already posted but not delivered are dropped with the object, and those requests get no answer
// from it.
Service::~Service()
{
    // Their answers are posted to this object, which must outlive them.
    m_hashing.waitForDone();
    shut_down();
}

void Service::set_server(HttpServer *server, const QString &base_url)
{
    m_server = server;
    m_base_url = base_url;
}

HttpResponse Service::handle(HttpRequest &request)
{
    const QString path = QString::fromUtf8(request.path);
    // Controls are matched before faults, so a fault on "/" cannot block the call that clears it.
    if (path.startsWith(QLatin1String("/_dev/"))) {
        if (!m_options.test_controls)
            return not_found();
        // mid(5) keeps the slash: "/_dev/fail" becomes "/fail". The API path below is cut the same
        // way, "/api/v1/auth/login" to "/auth/login".
        return handle_controls(request, path.mid(5));
    }
    if (const qsizetype index = matching_fault(request); index >= 0) {
        Fault &fault = m_faults[index];
        // fault refers into m_faults, so the response is built before the entry can be removed.
        HttpResponse response = HttpResponse::plain(fault.status, fault.body);
        if (fault.body.startsWith('{') || fault.body.startsWith('['))
            response.set_header("Content-Type", "application/json");
        // count is the number of requests still to fail: with 2, the first leaves 1 and the second
        // reaches 0 and removes the entry.
        if (--fault.count <= 0)
            m_faults.removeAt(index);
        return response;
    }
    if (path.startsWith(QLatin1String("/api/v1/")))
        return handle_api(request, path.mid(7));
    if (path.startsWith(QLatin1String("/repo/")))
        return m_repos.handle(request);
    return not_found();
}

// The oldest matching fault wins, so two faults on one path are used up in the order they were
// added. Paths are compared as sent, without decoding escapes, and an empty method matches every
// method.
qsizetype Service::matching_fault(const HttpRequest &request) const
{
    for (qsizetype i = 0; i < m_faults.size(); ++i) {
        const Fault &fault = m_faults[i];
        const bool path_matches
            = fault.exact ? request.path == fault.path : request.path.startsWith(fault.path);
        if (path_matches && (fault.method.isEmpty() || fault.method == request.method))
            return i;
    }
    return -1;
}

// Returns an answer when the request should stop here, or nothing when it may go on. It uses up no
// fault; the count drops only in handle().
std::optional<HttpResponse> Service::screen(HttpRequest &request)
{
    // The account API and the controls take small JSON objects; only the
    // repository storage takes large bodies.
    if (!request.path.startsWith("/repo/")) {
        request.body_limit = HttpServer::MEMORY_BODY_LIMIT;
        return std::nullopt;
    }
    // A fault answers as handle() will, whoever asks.
    if (matching_fault(request) >= 0)
        return std::nullopt;
    // Wrong credentials or an unknown repository end the request here. Checks of the method and
    // the object name are left to handle().
    return m_repos.refusal(request);
}

// Login stands before the token check because it is where a token comes from. Other paths need a
// valid token first, so even an unknown path answers 401 without one. A wrong method on a known
// path gives 405.
HttpResponse Service::handle_api(HttpRequest &request, const QString &path)
{
    const QByteArray &method = request.method;
    // "/backups/update/12" becomes "backups", "update", "12". An extra trailing slash adds an
    // empty part and so matches none of the routes.
    const QStringList parts = path.mid(1).split(QLatin1Char('/'));
    auto allow = [&](const char *wanted) { return method == wanted; };

    if (path == QLatin1String("/auth/login"))
        return allow("POST") ? login(request) : method_not_allowed();

    const auto account = m_store->account_by_token(bearer_token(request));
    if (!account)
        return message(401, QStringLiteral("Unauthenticated."));

    if (path == QLatin1String("/user/space-usage")) {
        if (!allow("GET"))
            return method_not_allowed();
        return HttpResponse::json(200,
                                  QJsonObject {{QStringLiteral("available"), account->quota},
                                               {QStringLiteral("used"), used_bytes(*account)}});
    }
    // value(0) copes with any number of parts; the indexed accesses below are each guarded by a
    // size check.
    if (parts.value(0) != QLatin1String("backups"))
        return not_found();
    if (parts.size() == 2 && parts[1] == QLatin1String("create")) {
        return allow("POST") ? create_computer(*account, request) : method_not_allowed();
    }
    if (parts.size() == 2 && parts[1] == QLatin1String("get_my")) {
        if (!allow("GET"))
            return method_not_allowed();
        QJsonArray list;
        for (const Computer &c : m_store->computers_of(account->id))
            list.append(record_json(c));
        return HttpResponse::json(200, QJsonObject {{QStringLiteral("backups"), list}});
    }
    if (parts.size() == 3 && parts[1] == QLatin1String("update")) {
        const auto id = path_id(parts[2]);
        if (!id)
            return not_found();
        return allow("PUT") ? update_computer(*account, *id, request) : method_not_allowed();
    }
    if (parts.size() == 3 && parts[1] == QLatin1String("maintenance")) {
        const auto id = path_id(parts[2]);
        if (!id)
            return not_found();
        return allow("POST") ? start_maintenance(*account, *id) : method_not_allowed();
    }
    if (parts.size() == 2) {
        const auto id = path_id(parts[1]);
        if (!id)
            return not_found();
        if (!allow("GET"))
            return method_not_allowed();
        const auto computer = m_store->computer(*id);
        // Another account's record answers like one that does not exist, so ids cannot be used to
        // find out what others have.
        if (!computer || computer->user_id != account->id)
            return not_found();
        return HttpResponse::json(200,
                                  QJsonObject {{QStringLiteral("backup"), record_json(*computer)}});
    }
    return not_found();
}

// Checks the caller in two steps: the bearer token must be the configured app token, and then the
// user name and password must fit. The slow second step is deferred, so the response returned here
// carries no final status, only the function that will deliver the answer.
HttpResponse Service::login(const HttpRequest &request)
{
    // With no app token configured every login is refused. Without that test, a request lacking
    // the header would yield an empty token equal to the empty setting. The comparison takes
    // constant time so that its duration does not show how much of a guess was right.
    if (m_options.app_token.isEmpty()
        || !constant_time_equal(bearer_token(request).toUtf8(), m_options.app_token.toUtf8()))
        return message(401, QStringLiteral("Unauthenticated."));
    const auto body = json_body(request);
    if (!body)
        return message(400, QStringLiteral("The body must be a JSON object."));
    const QJsonValue username = body->value(QStringLiteral("username"));
    const QJsonValue password = body->value(QStringLiteral("password"));
    if (!username.isString() || username.toString().isEmpty())
        return validation_error(QStringLiteral("username"),
                                QStringLiteral("The username field is required."));
    if (!password.isString() || password.toString().isEmpty())
        return validation_error(QStringLiteral("password"),
                                QStringLiteral("The password field is required."));
    // Looked up before the work moves to another thread; the worker receives a copy. An unknown
    // name leaves stored empty and is not reported yet.
    const auto stored = m_store->stored_password(username.toString());
    const QString token_name = body->value(QStringLiteral("token_name")).toString();
    HttpResponse response;
    // Everything is captured by value, because the request and the parsed body are gone by the
    // time this runs.
    response.deferred = [this, stored, password = password.toString(),
                         token_name](HttpReply reply) {
        m_hashing.start([this, stored, password, token_name, reply] {
            // An unknown user is checked against a decoy hash, so that the answer takes about as
            // long as for a wrong password and does not reveal which names exist.
            const bool matches = Store::verify_password(
                password, stored ? stored->hash : Store::decoy_password_hash());
            // The worker must not issue tokens or reply itself; the queued call brings the result
            // back to this object's thread.
            QMetaObject::invokeMethod(
                this,
                [this, stored, matches, token_name, reply] {
                    // stored is tested as well as matches, so a password that happened to fit the
                    // decoy still signs nobody in. Both failures share one message.
                    reply(stored && matches
                              ? signed_in(stored->account, token_name)
                              : message(
                                  403,
                                  QStringLiteral("These credentials do not match our records.")));
                },
                Qt::QueuedConnection);
        });
    };
    return response;
}

HttpResponse Service::signed_in(const Account &account, const QString &token_name)
{
    const QString token = m_store->issue_token(account.id, token_name);
    // An empty token is how issue_token() reports failure, so it must not reach the client as a
    // success.
    if (token.isEmpty())
        return message(500, QStringLiteral("Could not issue a token."));
    return HttpResponse::json(
        200,
        QJsonObject {{QStringLiteral("user"),
                      QJsonObject {{QStringLiteral("id"), account.id},
                                   {QStringLiteral("username"), account.username},
                                   {QStringLiteral("access_token"), token}}}});
}

// All fields are checked before the store is called, so a refused request leaves no record behind.
// The repository's directories are not made here; the client creates them later with a POST to the
// repository's address.
HttpResponse Service::create_computer(const Account &account, const HttpRequest &request)
{
    const auto body = json_body(request);
    if (!body)
        return message(400, QStringLiteral("The body must be a JSON object."));
    // A missing key gives an undefined value, which fails the isString() tests below just as a
    // wrong type does.
    auto text = [&](const char *key) { return body->value(QLatin1String(key)); };
    Computer computer;
    computer.user_id = account.id;
    if (!text("name").isString() || !valid_name_text(text("name").toString()))
        return validation_error(QStringLiteral("name"),
                                QStringLiteral("The name field is required."));
    if (!fits_an_address(text("name").toString()))
        return validation_error(QStringLiteral("name"),
                                QStringLiteral("The name must not contain #, ? or %."));
    computer.name = text("name").toString();
    const QString uuid = text("uuid").toString();
    // The uuid is also the repository's address, /repo/<user>/<name>/: two
    // levels, the first one the account's own user name.
    const QStringList uuid_parts = uuid.split(QLatin1Char('/'));
    // For the account "ann", "ann/laptop" passes; "bob/laptop" has the wrong owner, "ann/a/b" has
    // three parts and "ann/" an empty second one. "." and ".." are refused because URL handling
    // removes such segments, and the address would then point elsewhere.
    if (uuid_parts.size() != 2 || uuid_parts[0] != account.username
        || !valid_name_text(uuid_parts[1]) || !fits_an_address(uuid_parts[1])
        || uuid_parts[1] == QLatin1String(".") || uuid_parts[1] == QLatin1String(".."))
        return validation_error(
            QStringLiteral("uuid"),
            QStringLiteral("The uuid must be the user name, \"/\" and the computer name."));
    computer.uuid = uuid;
    for (const char *key : {"restic_username", "restic_password"}) {
        if (!text(key).isString() || text(key).toString().isEmpty())
            return validation_error(
                QLatin1String(key),
                QStringLiteral("The %1 field is required.").arg(QLatin1String(key)));
    }
    computer.restic_username = text("restic_username").toString();
    computer.restic_password = text("restic_password").toString();
    for (const char *key : {"operating_system", "client_version"}) {
        // Both fields are optional: missing and null are accepted, and toString() below turns
        // either into an empty string.
        if (!text(key).isUndefined() && !text(key).isNull() && !text(key).isString())
            return validation_error(
                QLatin1String(key),
                QStringLiteral("The %1 field must be a string.").arg(QLatin1String(key)));
    }
    computer.operating_system = text("operating_system").toString();
    computer.client_version = text("client_version").toString();
    bool uuid_taken = false;
    const auto created = m_store->create_computer(computer, &uuid_taken);
    // Tested ahead of the general failure, so that a uuid already in use gets its own answer
    // instead of a 500.
    if (uuid_taken)
        return validation_error(QStringLiteral("uuid"),
                                QStringLiteral("The uuid has already been taken."), 400);
    if (!created)
        return message(500, QStringLiteral("Could not create the computer."));
    return HttpResponse::json(201, QJsonObject {{QStringLiteral("backup"), record_json(*created)}});
}

// Changes are collected in a copy and saved once at the end, so one bad field refuses the whole
// request and nothing is stored.
HttpResponse Service::update_computer(const Account &account, qint64 id, const HttpRequest &request)
{
    auto computer = m_store->computer(id);
    if (!computer || computer->user_id != account.id)
        return not_found();
    const auto body = json_body(request);
    if (!body)
        return message(400, QStringLiteral("The body must be a JSON object."));
    // Only the fields sent change; identity, credentials and the maintenance
    // flag are the service's own and are not taken from a client.
    Computer changed = *computer;
    // Keys not named below are skipped without an error, so a client may send back a whole record
    // it has received.
    for (auto it = body->begin(); it != body->end(); ++it) {
        const QString key = it.key();
        const QJsonValue value = it.value();
        if (key == QLatin1String("name")) {
            if (!value.isString() || !valid_name_text(value.toString()))
                return validation_error(key, QStringLiteral("The name must be a non-empty text."));
            // Renaming leaves the uuid and thereby the repository's address alone, which is why
            // "#", "?" and "%" are allowed here though not at creation.
            changed.name = value.toString();
        } else if (key == QLatin1String("operating_system")
                   || key == QLatin1String("client_version")) {
            if (!value.isString())
                return validation_error(key, QStringLiteral("The %1 must be a text.").arg(key));
            (key == QLatin1String("operating_system") ? changed.operating_system
                                                      : changed.client_version)
                = value.toString();
        } else if (key == QLatin1String("last_backed_up_num_files")
                   || key == QLatin1String("last_backed_up_size")) {
            // Null leaves number empty and so clears the stored figure, which is not the same as
            // sending 0.
            std::optional<qint64> number;
            if (!value.isNull()) {
                number = whole_number(value);
                if (!number)
                    return validation_error(
                        key, QStringLiteral("The %1 must be a whole number.").arg(key));
            }
            (key == QLatin1String("last_backed_up_size") ? changed.last_backed_up_size
                                                         : changed.last_backed_up_num_files)
                = number;
        } else if (key == QLatin1String("last_backed_up_at")) {
            if (!value.isNull() && !value.isString())
                return validation_error(key,
                                        QStringLiteral("The last_backed_up_at must be a text."));
            // toString() gives an empty string for null, and record_json() shows an empty time as
            // null again.
            changed.last_backed_up_at = value.toString();
        }
    }
    if (!m_store->save_computer_fields(changed))
        return message(500, QStringLiteral("Could not update the computer."));
    // Read back so that the answer shows what the store now holds, not what was sent.
    computer = m_store->computer(id);
    return HttpResponse::json(200,
                              QJsonObject {{QStringLiteral("backup"), record_json(*computer)}});
}

// A call for a computer already in maintenance starts nothing and just returns its record, so a
// client may repeat it. An entry in m_maintenance is what marks a run in progress: a process for a
// real run, a null pointer for a timed one.
HttpResponse Service::start_maintenance(const Account &account, qint64 id)
{
    const auto computer = m_store->computer(id);
    if (!computer || computer->user_id != account.id)
        return not_found();
    if (!m_maintenance.contains(id)) {
        // Set before the record is read again at the end, so the answer already shows maintenance
        // as on.
        m_store->set_maintenance(id, true);
        const QString engine = m_options.engine_path;
        // With no engine to run, maintenance is only acted out: the flag stays on for
        // maintenance_fallback_ms and then goes off.
        if (!QFileInfo(engine).isExecutable()) {
            finish_maintenance_later(id);
        } else {
            const QString home = m_options.data_dir + QStringLiteral("/engine-home");
            const QString cache = m_options.data_dir + QStringLiteral("/engine-cache");
            const QString tmp = m_options.data_dir + QStringLiteral("/tmp");
            const QString logs = m_options.data_dir + QStringLiteral("/logs");
            for (const QString &dir : {home, cache, tmp, logs})
                QDir().mkpath(dir);
            // Starts out empty, so the child sees only the variables inserted below and nothing
            // from the service's own environment, PATH included.
            QProcessEnvironment env;
            // The engine reaches the repository over HTTP through this service's own address, like
            // any client, and not through the directory on disk. It therefore needs the computer's
            // credentials and is subject to queued faults too.
            env.insert(QStringLiteral("RESTIC_REPOSITORY"),
                       QStringLiteral("rest:") + m_base_url + QStringLiteral("/repo/")
                           + computer->uuid + QLatin1Char('/'));
            // The same password both decrypts the repository and, below, signs in to the storage.
            // Passing it in the environment keeps it out of the argument list.
            env.insert(QStringLiteral("RESTIC_PASSWORD"), computer->restic_password);
            env.insert(QStringLiteral("RESTIC_REST_USERNAME"), computer->restic_username);
            env.insert(QStringLiteral("RESTIC_REST_PASSWORD"), computer->restic_password);
            env.insert(QStringLiteral("RESTIC_CACHE_DIR"), cache);
            env.insert(QStringLiteral("HOME"), home);
            env.insert(QStringLiteral("TMPDIR"), tmp);
            QStringList arguments {QStringLiteral("prune")};
            // Lets the engine accept a certificate that the system's own authorities do not vouch
            // for.
            if (!m_options.tls_cert_path.isEmpty())
                arguments << QStringLiteral("--cacert") << m_options.tls_cert_path;
            auto *process = new QProcess(this);
            process->setProgram(engine);
            process->setArguments(arguments);
            process->setProcessEnvironment(env);
            // If the engine asks for input it reads end of file at once instead of waiting for
            // somebody to type.
            process->setStandardInputFile(QProcess::nullDevice());
            const QString log = logs + QStringLiteral("/maintenance-%1.log").arg(id);
            // Output and errors share one log per computer, opened for appending so that later
            // runs do not wipe earlier ones.
            process->setStandardOutputFile(log, QIODevice::Append);
            process->setStandardErrorFile(log, QIODevice::Append);
            // Entered before start(), so that the handlers below find the run whenever they fire.
            m_maintenance.insert(id, process);
            // The exit code is not looked at: the flag is cleared after a failed prune as well,
            // and the log is where the outcome can be read.
            connect(process, &QProcess::finished, this, [this, id, process] {
                process->deleteLater();
                finish_maintenance(id);
            });
            connect(process, &QProcess::errorOccurred, this,
                    [this, id, process](QProcess::ProcessError error) {
                        // Only a process that never started gets no finished signal. After a crash
                        // both signals arrive, and acting on both would end the run twice.
                        if (error != QProcess::FailedToStart)
                            return;
                        process->deleteLater();
                        finish_maintenance_later(id);
                    });
            // restic releases its repository lock on SIGINT; a kill follows if it does not stop.
            QTimer::singleShot(m_options.maintenance_timeout_ms, process, [process] {
                ::kill(pid_t(process->processId()), SIGINT);
                // Ten seconds to react to the signal. Both timers have the process as their
                // context and are dropped once it is deleted.
                QTimer::singleShot(10000, process, &QProcess::kill);
            });
            process->start();
        }
    }
    const auto current = m_store->computer(id);
    return HttpResponse::json(200, QJsonObject {{QStringLiteral("backup"), record_json(*current)}});
}

// The null entry keeps further start requests from beginning a second run and tells shut_down()
// that there is no process to stop.
void Service::finish_maintenance_later(qint64 id)
{
    m_maintenance.insert(id, nullptr);
    QTimer::singleShot(m_options.maintenance_fallback_ms, this,
                       [this, id] { finish_maintenance(id); });
}

void Service::finish_maintenance(qint64 id)
{
    // A run may already have been ended by shut_down() when its timer fires; the missing entry
    // makes the late call do nothing.
    if (!m_maintenance.contains(id))
        return;
    m_maintenance.remove(id);
    m_store->set_maintenance(id, false);
}

// Stops one process after another, so it can block for up to about twelve seconds for each. The
// map is empty afterwards, so the destructor's call does no harm after an explicit one.
void Service::shut_down()
{
    // The keys are copied because finish_maintenance() removes entries while the loop runs.
    const auto ids = m_maintenance.keys();
    for (qint64 id : ids) {
        QPointer<QProcess> process = m_maintenance.value(id);
        if (process && process->state() != QProcess::NotRunning) {
            // Without this, the handlers could fire inside waitForFinished() and end the run from
            // there. The process object is then freed as a child of this service.
            process->disconnect(this);
            ::kill(pid_t(process->processId()), SIGINT);
            if (!process->waitForFinished(10000)) {
                process->kill();
                process->waitForFinished(2000);
            }
        }
        // Clears the stored flag too; otherwise the computer would still be marked as in
        // maintenance at the next start, with nothing left to end it.
        finish_maintenance(id);
    }
}

// Contains the restic credentials in plain text, so callers must first make sure that the record
// belongs to the account asking. Figures never reported appear as null, which keeps them apart
// from a real 0.
QJsonObject Service::record_json(const Computer &c) const
{
    auto optional_number = [](const std::optional<qint64> &value) {
        return value ? QJsonValue(*value) : QJsonValue(QJsonValue::Null);
    };
    return QJsonObject {
        {QStringLiteral("id"), c.id},
        {QStringLiteral("name"), c.name},
        {QStringLiteral("uuid"), c.uuid},
        {QStringLiteral("user_id"), c.user_id},
        {QStringLiteral("maintenance"), c.maintenance},
        {QStringLiteral("restic_username"), c.restic_username},
        {QStringLiteral("restic_password"), c.restic_password},
        {QStringLiteral("storage"),
         QJsonArray {QJsonObject {
             {QStringLiteral("type"), QStringLiteral("backup")},
             {QStringLiteral("upload_url"), QString(m_base_url + QStringLiteral("/repo"))},
             {QStringLiteral("s3_key"), QString()},
             {QStringLiteral("s3_secret"), QString()}}}},
        {QStringLiteral("operating_system"), c.operating_system},
        {QStringLiteral("client_version"), c.client_version},
        {QStringLiteral("last_backed_up_num_files"), optional_number(c.last_backed_up_num_files)},
        {QStringLiteral("last_backed_up_size"), optional_number(c.last_backed_up_size)},
        {QStringLiteral("last_backed_up_at"),
         c.last_backed_up_at.isEmpty() ? QJsonValue(QJsonValue::Null)
                                       : QJsonValue(c.last_backed_up_at)},
        {QStringLiteral("created_at"), c.created_at},
        {QStringLiteral("updated_at"), c.updated_at},
    };
}

// Adds up files on disk on each call, so the figure is current but gets slower as the repositories
// grow.
qint64 Service::used_bytes(const Account &account) const
{
    qint64 total = 0;
    for (const Computer &c : m_store->computers_of(account.id))
        total += m_repos.used_bytes(c.id);
    return total;
}

// Reached only with test_controls switched on. path comes without "/_dev", and answers have their
// own shape, {"ok": true} or {"ok": false, "message": ...}.
HttpResponse Service::handle_controls(HttpRequest &request, const QString &path)
{
    auto ok = [] { return HttpResponse::json(200, QJsonObject {{QStringLiteral("ok"), true}}); };
    auto bad = [](int status, const QString &text) {
        return HttpResponse::json(
            status, QJsonObject {{QStringLiteral("ok"), false}, {QStringLiteral("message"), text}});
    };
    if (request.method != "POST")
        return bad(405, QStringLiteral("control calls are POST"));
    // Calls without parameters, such as /clear_faults, also need a JSON object; "{}" will do.
    const auto body = json_body(request);
    if (!body)
        return bad(400, QStringLiteral("the body must be a JSON object"));

    // Left-out fields mean a prefix match, any method, status 500 and one request. {"path":
    // "/api/", "status": 503, "count": 2} makes the next two requests below /api/ answer 503,
    // after which they work again.
    if (path == QLatin1String("/fail")) {
        Fault fault;
        fault.path = body->value(QStringLiteral("path")).toString().toUtf8();
        const QString match
            = body->value(QStringLiteral("match")).toString(QStringLiteral("prefix"));
        fault.exact = match == QLatin1String("exact");
        // Upper case because matching_fault() compares the method exactly, so "get" would never
        // match.
        fault.method = body->value(QStringLiteral("method")).toString().toUpper().toUtf8();
        fault.status = body->value(QStringLiteral("status")).toInt(500);
        fault.count = body->value(QStringLiteral("count")).toInt(1);
        fault.body = body->value(QStringLiteral("body")).toString().toUtf8();
        // A count of 0 has to be refused: handle() answers first and counts down afterwards, so
        // such a fault would still hit one request.
        if (!fault.path.startsWith('/') || fault.count < 1 || fault.status < 100
            || fault.status > 599
            || (match != QLatin1String("exact") && match != QLatin1String("prefix")))
            return bad(400,
                       QStringLiteral("need path (starting with /), status 100-599, count >= 1, "
                                      "match \"prefix\" or \"exact\""));
        m_faults.append(fault);
        return ok();
    }
    if (path == QLatin1String("/clear_faults")) {
        m_faults.clear();
        return ok();
    }
    if (path == QLatin1String("/delete_computer")) {
        const auto id = whole_number(body->value(QStringLiteral("id")));
        // The files go only after the store has marked the record, so an unknown id removes
        // nothing from the disk.
        if (!id || !m_store->mark_deleted(*id))
            return bad(404, QStringLiteral("no such computer"));
        m_repos.remove_repository(*id);
        return ok();
    }
    if (path == QLatin1String("/set_quota")) {
        const auto bytes = whole_number(body->value(QStringLiteral("bytes")));
        if (!bytes)
            return bad(400, QStringLiteral("need bytes, a whole number"));
        if (!m_store->set_quota(body->value(QStringLiteral("user")).toString(), *bytes))
            return bad(404, QStringLiteral("no such user"));
        return ok();
    }
    if (path == QLatin1String("/set_maintenance")) {
        const auto id = whole_number(body->value(QStringLiteral("id")));
        const QJsonValue flag = body->value(QStringLiteral("maintenance"));
        if (!id || !flag.isBool())
            return bad(400, QStringLiteral("need id and maintenance (true or false)"));
        // Changes the stored flag alone. m_maintenance is not touched, so no timer ends this
        // state; it lasts until another call here or the end of a real run.
        if (!m_store->computer(*id) || !m_store->set_maintenance(*id, flag.toBool()))
            return bad(404, QStringLiteral("no such computer"));
        return ok();
    }
    if (path == QLatin1String("/down")) {
        const QJsonValue seconds = body->value(QStringLiteral("seconds"));
        // The upper bound also keeps the conversion below within an int: 3600 seconds are
        // 3,600,000 ms. Fractions work, 2.5 giving 2500.
        if (!seconds.isDouble() || seconds.toDouble() < 0 || seconds.toDouble() > 3600)
            return bad(400, QStringLiteral("need seconds, 0 to 3600"));
        HttpResponse response = ok();
        response.close_connection = true;
        const int ms = int(seconds.toDouble() * 1000);
        HttpServer *server = m_server;
        // Going down waits until the answer has been sent, or the caller would lose its connection
        // instead of getting the confirmation.
        response.after_sent = [server, ms] {
            if (server)
                server->go_down(ms);
        };
        return response;
    }
    return bad(404, QStringLiteral("no such control"));
}

} // namespace devservice
