/*
 * Points the crash-report client at a local HTTPS server that answers each request with the same
 * accepted reply, then reads the reports back from the requests that server recorded.
 */
#include "tests/support/crashreports.h"

#include "core/crash.h"

#include <QJsonObject>

namespace corvane::test {

CrashReports::CrashReports()
    : m_server(test_certificate(QStringLiteral("server.pem")), test_private_key())
{
    trust_test_ca();
    const QJsonObject accepted {{QStringLiteral("id"), QStringLiteral("recorded")}};
    m_server.set_fallback(ScriptedReply::json(200, accepted).with_header("Connection", "close"));
    crash::init_with_dsn(QStringLiteral("https://publickey1@127.0.0.1:%1/42").arg(m_server.port()));
}

CrashReports::~CrashReports() { crash::init_with_dsn(QString()); }

QByteArrayList CrashReports::received()
{
    // Flushing comes first, since queued reports are not yet among the server's requests.
    crash::flush(20000);
    QByteArrayList bodies;
    for (const RecordedRequest &request : m_server.requests())
        bodies << request.body;
    return bodies;
}

} // namespace corvane::test
