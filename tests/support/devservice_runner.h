#pragma once
// Starts the real development service (corvane-devservice) for a test: a
// throwaway data folder, a free port, the given accounts, an application
// token, the test controls and, when asked, HTTPS with a certificate made for
// the test. The service is stopped (SIGTERM) when the object goes away.
//
//     corvane::test::DevService service;
//     QVERIFY2(service.start(), qPrintable(service.error()));
//     service.set_client_env();            // the program's dev build now talks to it
//     service.fail_next("/api/v1/backups/get_my", 500);

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

namespace corvane::test {

struct DevUser
{
    QString name;
    QString password;
    qint64 quota = -1; // bytes; below 0 the service's default (10 GiB)
};

struct DevServiceOptions
{
    QList<DevUser> users = {{QStringLiteral("alice"), QStringLiteral("alice-password")}};
    // Empty: DEFAULT_APP_TOKEN.
    QString app_token;
    bool tls = false;
    bool test_controls = true;
    // Engine for maintenance runs; empty: the real engine of the build.
    QString engine_path;
    // How long a maintenance lasts when the engine cannot be started.
    int maintenance_fallback_ms = 2000;
    // Empty: a fresh temporary folder, removed with the object.
    QString data_dir;
    // Above 0: the service may hold at most this many open descriptors
    // (RLIMIT_NOFILE), to run it out of them on purpose.
    int descriptor_limit = 0;
    QStringList extra_arguments;
};

class DevService
{
public:
    // Of the documented form: a decimal id, "|", 48 letters and digits.
    static const QString DEFAULT_APP_TOKEN;

    explicit DevService(DevServiceOptions options = {});
    ~DevService();
    DevService(const DevService &) = delete;
    DevService &operator=(const DevService &) = delete;

    // Starts the service and waits until it accepts connections.
    bool start();
    // SIGTERM, then waits for the end.
    void stop();
    // Stops and starts again on the same port with the same data folder.
    bool restart();
    bool is_running() const;
    QString error() const { return m_error; }

    // "http://127.0.0.1:PORT" (https with TLS), as the service printed it.
    QString url() const { return m_url; }
    QString api_url() const { return m_url + QStringLiteral("/api/v1"); }
    QString app_token() const { return m_app_token; }
    QString data_dir() const { return m_data_dir; }
    const DevServiceOptions &options() const { return m_options; }

    // With TLS: the service's self-signed certificate (its own CA).
    QString certificate_path() const { return m_cert_path; }
    QSslCertificate certificate() const { return m_certificate; }
    // Adds the certificate to the process's default SSL configuration, so
    // every new QNetworkAccessManager of the test trusts the service.
    void trust_certificate() const;

    // Points the program's development build at this service:
    // CORVANE_BASE_URL, CORVANE_BASE_AUTH_URL and CORVANE_BASE_AUTH_TOKEN.
    void set_client_env() const;

    // The control API; each is true when the service accepted the call.
    // The next `count` requests whose path (without the query) starts with
    // `path` (or equals it, with `exact`) and whose method is `method` (any
    // when empty) are answered with `status` and `body`.
    bool fail_next(const QString &path, int status, int count = 1, const QByteArray &body = {},
                   bool exact = false, const QString &method = {});
    bool clear_faults();
    // Deletes the computer record and its repository; its uuid stays taken.
    bool delete_computer(qint64 id);
    bool set_quota(const QString &user, qint64 bytes);
    bool set_maintenance(qint64 id, bool maintenance);
    // Connections are refused (and open ones dropped) for this long.
    bool down_for(double seconds);

    struct Reply
    {
        int status = 0; // 0: no answer (see error)
        QByteArray body;
        QString error;
        QJsonObject json() const;
    };
    // One blocking request to the service; `path` is appended to url().
    Reply request(const QByteArray &method, const QString &path, const QByteArray &body = {},
                  const QList<QPair<QByteArray, QByteArray>> &headers = {}) const;
    // Signs in with the application token; the user token, or empty.
    QString login(const QString &user, const QString &password) const;

private:
    bool control(const QString &name, const QJsonObject &body);
    bool make_certificate();
    // The default configuration with the service's certificate as a CA.
    QSslConfiguration trusting_configuration() const;

    DevServiceOptions m_options;
    std::unique_ptr<QTemporaryDir> m_temp;
    std::unique_ptr<QProcess> m_process;
    QString m_data_dir;
    QString m_app_token;
    QString m_cert_path;
    QString m_key_path;
    QSslCertificate m_certificate;
    QString m_url;
    quint16 m_port = 0;
    QString m_error;
};

} // namespace corvane::test
