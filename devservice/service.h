#pragma once
// The development service: the account API under /api/v1, the repository
// storage under /repo/, and (only when asked for) the test controls under /_dev/.

#include "devservice/httpserver.h"
#include "devservice/repository.h"
#include "devservice/store.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QProcess>
#include <QThreadPool>

namespace devservice {

struct ServiceOptions
{
    QString data_dir;
    QString engine_path;
    QString app_token;
    bool test_controls = false;
    // When the engine cannot be started, maintenance ends after this long.
    int maintenance_fallback_ms = 2000;
    // Longest a maintenance run may take before it is stopped.
    int maintenance_timeout_ms = 15 * 60 * 1000;
    // The certificate the engine must trust when the service speaks HTTPS.
    QString tls_cert_path;
};

// An injected fault: the next `count` requests whose path matches answer
// `status` with `body`.
struct Fault
{
    QByteArray path;
    bool exact = false;
    QByteArray method; // empty: any
    int status = 500;
    QByteArray body;
    int count = 1;
};

class Service : public QObject
{
    Q_OBJECT

public:
    Service(const ServiceOptions &options, Store *store, QObject *parent = nullptr);
    ~Service() override;

    void set_server(HttpServer *server, const QString &base_url);
    HttpResponse handle(HttpRequest &request);
    // Looks at a request before its body is read (HttpScreen).
    std::optional<HttpResponse> screen(HttpRequest &request);
    // Stops running maintenance runs and clears their flags.
    void shut_down();

private:
    HttpResponse handle_api(HttpRequest &request, const QString &path);
    HttpResponse handle_controls(HttpRequest &request, const QString &path);
    // Index of the fault that answers this request, or -1.
    qsizetype matching_fault(const HttpRequest &request) const;
    HttpResponse login(const HttpRequest &request);
    HttpResponse signed_in(const Account &account, const QString &token_name);
    HttpResponse create_computer(const Account &account, const HttpRequest &request);
    HttpResponse update_computer(const Account &account, qint64 id, const HttpRequest &request);
    HttpResponse start_maintenance(const Account &account, qint64 id);
    QJsonObject record_json(const Computer &computer) const;
    qint64 used_bytes(const Account &account) const;
    // Without an engine run, the maintenance ends after the fallback time.
    void finish_maintenance_later(qint64 id);
    void finish_maintenance(qint64 id);

    ServiceOptions m_options;
    Store *m_store;
    RepositoryStorage m_repos;
    HttpServer *m_server = nullptr;
    QString m_base_url;
    QList<Fault> m_faults;
    QHash<qint64, QPointer<QProcess>> m_maintenance;
    // Password checks run here, so that a burst of sign-ins leaves every
    // other call its thread.
    QThreadPool m_hashing;
};

} // namespace devservice
