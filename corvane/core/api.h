#pragma once
// The program's only door to the service's REST API. One blocking function per
// call, usable from any thread; each turns the answer into a plain result.
// Only get_computer lets a lost connection reach its caller (ConnectionError).

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <optional>
#include <stdexcept>

namespace corvane::api {

// The service could not be reached or gave no usable answer: no connection,
// TLS verification failed, a time-out or the deadline, the connection ended
// before the whole answer had arrived, or the answer was larger than
// MAX_ANSWER_BYTES. A whole answer with any HTTP status is not one of these.
// Thrown by get_computer only.
class ConnectionError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// The longest answer body a call takes: 4 MiB, far beyond any record or list
// the service sends. A longer answer (of any status) fails the call as if the
// connection had broken off, with an error line in the log; it is read in
// pieces and dropped as it comes, never held whole.
inline constexpr qint64 MAX_ANSWER_BYTES = 4 * 1024 * 1024;

struct Timeouts
{
    int connect_ms = 30000; // until the connection (and TLS handshake) is up
    int transfer_ms = 120000; // without any progress of the transfer
    // From the request's start to the end of the whole answer, however it
    // progresses: a service that trickles its answer holds no call longer.
    int deadline_ms = 30000;
};
Timeouts timeouts();
// Tests shorten them; the program keeps the defaults. Zero or less: no limit.
void set_timeouts(const Timeouts &timeouts);
// Drops the calling thread's kept-alive connections and TLS sessions, so the
// next call connects afresh under the TLS settings in force by then.
void reset_connections();

// POST /auth/login with the application token. The decoded answer of a 200 or
// 403; nothing on any other status, a body that is no JSON object, or a
// connection failure. Given `unreachable`, it tells whether no answer came
// back at all, so that a sign-in form can tell a lost connection from a no.
std::optional<QJsonObject> login(const QString &username, const QString &password,
                                 bool *unreachable = nullptr);

struct CreateResult
{
    std::optional<QJsonObject> computer; // the answer's "backup"
    // "ok", the service's body text (its status when the body is empty), or the
    // failure text: never empty.
    QString message;
};
// POST /backups/create, retried once under a random 10-character suffix when
// the service answers that the uuid is taken.
CreateResult create_new_computer(const QString &username, const QString &password,
                                 const QString &name, const QString &operating_system);

// PUT /backups/update/<id> with `fields` unchanged; true on 200.
bool update_computer(const QString &username, const QString &password, const QString &computer_id,
                     const QJsonObject &fields);

struct ComputerResult
{
    std::optional<QJsonObject> computer; // the answer's "backup"
    int status = 0; // the HTTP status code
};
// GET /backups/<id>. Throws ConnectionError when the service cannot be reached.
ComputerResult get_computer(const QString &computer_id);
// get_computer for callers that only need the record: nothing after logging
// `failure_prefix` followed by the response status (0 and the reason when the
// service could not be reached).
std::optional<QJsonObject> fetch_computer_or_log(const QString &computer_id,
                                                 const QString &failure_prefix);
// The record's "id" as the configuration keeps it: a number as decimal text.
QString record_id(const QJsonObject &computer);

// GET /backups/get_my: the answer's "backups".
std::optional<QJsonArray> get_computers();

// GET /user/space-usage: the whole answer, only when both "available" and "used"
// are numbers.
std::optional<QJsonObject> get_space_usage();

// POST /backups/maintenance/<computer_id of the configuration>: whether the
// answer's backup is under maintenance.
bool run_maintenance();

// Truth of a record field as the service means it: false, 0, null, "" and
// empty containers are false.
bool is_true(const QJsonValue &value);

} // namespace corvane::api
