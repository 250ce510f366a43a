// corvane-devservice: a local stand-in for the backup service (account API and
// repository storage) for development runs and tests.

#include "devservice/httpserver.h"
#include "devservice/service.h"
#include "devservice/store.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QSocketNotifier>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>

#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Links the signal handler to the event loop: on_signal() writes to end 1, and the notifier in
// main() reads from end 0. Both stay -1 until socketpair() succeeds, so the handlers must be
// installed only after that.
int g_signal_fds[2] = {-1, -1};

// Runs in signal context, where only async-signal-safe calls such as write() are allowed. Calling
// Qt from here could deadlock or corrupt state, so the handler just wakes the event loop and the
// quitting happens there. The value of the byte carries no meaning.
void on_signal(int)
{
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(g_signal_fds[1], &byte, 1);
}

// Being noreturn, it lets callers go on after a failed check without an else branch. std::exit()
// does not unwind the stack, so the destructors of main()'s local objects do not run on this path.
[[noreturn]] void fail(const QString &text)
{
    std::fprintf(stderr, "corvane-devservice: %s\n", qPrintable(text));
    std::exit(2);
}

struct UserArgument
{
    QString name;
    QString password;
    // Stays -1 when the argument names no quota, and is handed to the store like that.
    qint64 quota = -1;
};

// NAME:PASSWORD[:QUOTA_BYTES]. The password may itself hold colons; a last
// part made only of digits is taken as the quota when there are three parts or more.
UserArgument parse_user(const QString &text)
{
    // The first colon ends the name and the last one may start a quota. For "ann:pa:ss:1000" the
    // name is "ann", the rest "pa:ss:1000" is cut at its last colon, and the password "pa:ss" with
    // quota 1000 remains. "ann:pa:ss" keeps the password "pa:ss", because "ss" is no number.
    const qsizetype first = text.indexOf(QLatin1Char(':'));
    // Catches both a missing colon (-1) and an empty name (0).
    if (first <= 0)
        fail(QStringLiteral("--user wants NAME:PASSWORD[:QUOTA_BYTES], got no name or password"));
    UserArgument user;
    user.name = text.left(first);
    QString rest = text.mid(first + 1);
    const qsizetype last = rest.lastIndexOf(QLatin1Char(':'));
    // With no second colon the rest is all password, so "ann:1234" means the password "1234" and
    // no quota.
    if (last >= 0) {
        bool ok = false;
        const qint64 quota = rest.mid(last + 1).toLongLong(&ok);
        // A last part that is negative, not a number or too large for 64 bits is no error: it
        // stays in the password, so "ann:pw:-5" gives the password "pw:-5".
        if (ok && quota >= 0) {
            user.quota = quota;
            rest = rest.left(last);
        }
    }
    user.password = rest;
    // Tested after the quota is cut off, so that "ann::1000" is refused too: its rest ":1000"
    // leaves nothing in front of the quota.
    if (user.password.isEmpty())
        fail(QStringLiteral("--user %1: the password is empty").arg(user.name));
    return user;
}

// A whole number of at least 1, or the program ends with a message.
int positive_number(const QCommandLineParser &parser, const QCommandLineOption &option)
{
    bool ok = false;
    // toInt() also clears ok for empty text and for values beyond the range of int, so these end
    // in the same message as a word would.
    const int value = parser.value(option).toInt(&ok);
    if (!ok || value < 1)
        fail(QStringLiteral("--%1 wants a whole number of at least 1, got %2")
                 .arg(option.names().constFirst(), parser.value(option)));
    return value;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("corvane-devservice"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Local development service for Corvane."));
    parser.addHelpOption();
    const QCommandLineOption listen_option(
        QStringLiteral("listen"),
        QStringLiteral("Loopback address and port to listen on (port 0: any free port)."),
        QStringLiteral("HOST:PORT"), QStringLiteral("127.0.0.1:8700"));
    const QCommandLineOption data_option(
        QStringLiteral("data"), QStringLiteral("Folder holding all state."), QStringLiteral("DIR"));
    const QCommandLineOption user_option(QStringLiteral("user"),
                                         QStringLiteral("An account (repeatable)."),
                                         QStringLiteral("NAME:PASSWORD[:QUOTA_BYTES]"));
    const QCommandLineOption app_token_option(
        QStringLiteral("app-token"),
        QStringLiteral("Application token for sign-in (default: one kept in DIR/app_token)."),
        QStringLiteral("TOKEN"));
    const QCommandLineOption cert_option(QStringLiteral("tls-cert"),
                                         QStringLiteral("PEM certificate: serve HTTPS."),
                                         QStringLiteral("FILE"));
    const QCommandLineOption key_option(QStringLiteral("tls-key"),
                                        QStringLiteral("PEM private key of the certificate."),
                                        QStringLiteral("FILE"));
    const QCommandLineOption controls_option(
        QStringLiteral("test-controls"),
        QStringLiteral("Enable the fault-injection API under /_dev/."));
    const QCommandLineOption engine_option(
        QStringLiteral("engine"),
        QStringLiteral(
            "Engine used for maintenance (default: bin/corvane.exe beside this program)."),
        QStringLiteral("PATH"));
    const QCommandLineOption fallback_option(
        QStringLiteral("maintenance-fallback-ms"),
        QStringLiteral("How long maintenance lasts when the engine cannot run."),
        QStringLiteral("MS"), QStringLiteral("2000"));
    // Only supplies the defaults shown in the help and used by the parser, which keeps HttpLimits
    // the one place where they are defined. The values in force are collected in http_limits
    // further down.
    const devservice::HttpLimits limits;
    const QCommandLineOption header_timeout_option(
        QStringLiteral("header-timeout-ms"),
        QStringLiteral(
            "Longest wait for a request's head, from its first byte or the connection's start."),
        QStringLiteral("MS"), QString::number(limits.header_timeout_ms));
    const QCommandLineOption idle_timeout_option(
        QStringLiteral("idle-timeout-ms"),
        QStringLiteral("How long a kept-alive connection may wait for its next request."),
        QStringLiteral("MS"), QString::number(limits.idle_timeout_ms));
    const QCommandLineOption body_timeout_option(
        QStringLiteral("body-timeout-ms"),
        QStringLiteral("Longest pause while a request body comes in or an answer goes out."),
        QStringLiteral("MS"), QString::number(limits.body_timeout_ms));
    const QCommandLineOption max_connections_option(
        QStringLiteral("max-connections"),
        QStringLiteral("Connections served at once; more are answered 503."), QStringLiteral("N"),
        QString::number(limits.max_connections));
    parser.addOptions({listen_option, data_option, user_option, app_token_option, cert_option,
                       key_option, controls_option, engine_option, fallback_option,
                       header_timeout_option, idle_timeout_option, body_timeout_option,
                       max_connections_option});
    // Ends the program by itself for --help and for unknown options, so the code below sees only a
    // command line that parsed.
    parser.process(app);

    if (!parser.isSet(data_option))
        fail(QStringLiteral("--data DIR is required"));
    // Made absolute because the database, token and temporary paths are all built from it and must
    // not depend on the working directory.
    const QString data_dir = QDir(parser.value(data_option)).absolutePath();
    if (!QDir().mkpath(data_dir))
        fail(QStringLiteral("cannot create %1").arg(data_dir));
    QFile::setPermissions(data_dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    const QString listen = parser.value(listen_option);
    // The last colon is the separator, since an IPv6 host has colons of its own: "[::1]:8700"
    // splits at index 5 into "[::1]" and 8700, and the brackets come off below.
    const qsizetype colon = listen.lastIndexOf(QLatin1Char(':'));
    bool port_ok = false;
    const uint port = listen.mid(colon + 1).toUInt(&port_ok);
    if (colon <= 0 || !port_ok || port > 65535)
        fail(QStringLiteral("--listen wants HOST:PORT, got %1").arg(listen));
    QString host = listen.left(colon);
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
        host = host.mid(1, host.size() - 2);
    // QHostAddress parses literal addresses only and looks up no names, so without this
    // "localhost" would give a null address and be refused.
    if (host == QLatin1String("localhost"))
        host = QStringLiteral("127.0.0.1");
    const QHostAddress address(host);
    // The service holds accounts and repositories without any hardening a
    // public server would need: it must never be reachable from another machine.
    if (address.isNull() || !address.isLoopback())
        fail(QStringLiteral("refusing to listen on %1: only loopback addresses are allowed")
                 .arg(host));

    QString app_token = parser.value(app_token_option);
    // Without a token on the command line, the one in the data folder is reused, so clients keep
    // working across restarts. A missing or blank file gets a newly made token. A token given by
    // option is used for this run and not written to the file.
    if (app_token.isEmpty()) {
        const QString token_file = data_dir + QStringLiteral("/app_token");
        QFile file(token_file);
        if (file.open(QIODevice::ReadOnly)) {
            // Trimming drops a line end that an editor may have added, which would otherwise
            // become part of the token.
            app_token = QString::fromUtf8(file.readAll()).trimmed();
        }
        if (app_token.isEmpty()) {
            app_token = QStringLiteral("1|") + devservice::random_token_text(48);
            QFile out(token_file);
            if (!out.open(QIODevice::WriteOnly) || out.write(app_token.toUtf8()) < 0)
                fail(QStringLiteral("cannot write %1").arg(token_file));
            out.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
        }
    }

    // Declared before the service, which keeps a pointer to it, so that it is destroyed after the
    // service.
    devservice::Store store;
    QString error;
    if (!store.open(data_dir + QStringLiteral("/devservice.sqlite"), &error))
        fail(QStringLiteral("cannot open the database: %1").arg(error));
    // Arguments are parsed and stored one at a time, so a malformed later one ends the program
    // after the earlier accounts were handed to the store.
    for (const QString &text : parser.values(user_option)) {
        const UserArgument user = parse_user(text);
        if (!store.upsert_account(user.name, user.password, user.quota))
            fail(QStringLiteral("cannot store the account %1").arg(user.name));
    }

    devservice::ServiceOptions options;
    options.data_dir = data_dir;
    options.app_token = app_token;
    options.test_controls = parser.isSet(controls_option);
    options.engine_path = parser.isSet(engine_option)
        ? parser.value(engine_option)
        : QCoreApplication::applicationDirPath() + QStringLiteral("/bin/corvane.exe");
    options.maintenance_fallback_ms = parser.value(fallback_option).toInt();
    devservice::HttpLimits http_limits;
    http_limits.header_timeout_ms = positive_number(parser, header_timeout_option);
    http_limits.idle_timeout_ms = positive_number(parser, idle_timeout_option);
    http_limits.body_timeout_ms = positive_number(parser, body_timeout_option);
    http_limits.max_connections = positive_number(parser, max_connections_option);

    // Either option alone turns this on, so that half a pair stops with an error instead of
    // quietly serving plain HTTP.
    const bool tls = parser.isSet(cert_option) || parser.isSet(key_option);
    QSslConfiguration tls_configuration;
    if (tls) {
        if (!parser.isSet(cert_option) || !parser.isSet(key_option))
            fail(QStringLiteral("--tls-cert and --tls-key go together"));
        const auto certificates = QSslCertificate::fromPath(parser.value(cert_option));
        if (certificates.isEmpty())
            fail(QStringLiteral("no PEM certificate in %1").arg(parser.value(cert_option)));
        QFile key_file(parser.value(key_option));
        if (!key_file.open(QIODevice::ReadOnly))
            fail(QStringLiteral("cannot read %1").arg(parser.value(key_option)));
        const QByteArray key_pem = key_file.readAll();
        QSslKey key;
        // QSslKey must be told the algorithm and comes out null when the PEM data does not match
        // it. An EC key therefore fails the first round and loads in the second.
        for (QSsl::KeyAlgorithm algorithm : {QSsl::Rsa, QSsl::Ec}) {
            key = QSslKey(key_pem, algorithm);
            if (!key.isNull())
                break;
        }
        if (key.isNull())
            fail(QStringLiteral("no RSA or EC private key in %1").arg(parser.value(key_option)));
        tls_configuration = QSslConfiguration::defaultConfiguration();
        tls_configuration.setLocalCertificateChain(certificates);
        tls_configuration.setPrivateKey(key);
        // Clients are not asked for a certificate of their own.
        tls_configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
        options.tls_cert_path = QFileInfo(parser.value(cert_option)).absoluteFilePath();
    }

    devservice::Service service(options, &store);
    // The handler holds a reference to the service, so the service must be declared first and
    // outlive the server. Large request bodies land in a folder below data_dir, normally on the
    // same file system as the rest of it, where a handler can move them into place with a plain
    // rename.
    devservice::HttpServer server(
        [&service](devservice::HttpRequest &request) { return service.handle(request); },
        data_dir + QStringLiteral("/tmp"));
    if (tls)
        server.set_tls(tls_configuration);
    server.set_limits(http_limits);
    server.set_screen(
        [&service](devservice::HttpRequest &request) { return service.screen(request); });
    if (!server.listen(address, quint16(port)))
        fail(QStringLiteral("cannot listen on %1: %2").arg(listen, server.error_string()));
    const QString url_host = address.protocol() == QAbstractSocket::IPv6Protocol
        ? QLatin1Char('[') + address.toString() + QLatin1Char(']')
        : address.toString();
    // Takes the port from the server, not from the option: with port 0 the real number is known
    // only after listen() has succeeded.
    const QString url = (tls ? QStringLiteral("https://") : QStringLiteral("http://")) + url_host
        + QLatin1Char(':') + QString::number(server.port());
    // Service and server refer to each other, so this second link is made by a call once both
    // exist and the URL is known. It has to happen before the event loop starts to deliver
    // requests.
    service.set_server(&server, url);

    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, g_signal_fds) != 0)
        fail(QStringLiteral("cannot set up signal handling"));
    QSocketNotifier notifier(g_signal_fds[0], QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &app, [&] {
        char byte;
        // Takes the byte out of the socket, since the notifier would keep firing while data is
        // waiting.
        [[maybe_unused]] const auto got = ::read(g_signal_fds[0], &byte, 1);
        QCoreApplication::quit();
    });
    struct sigaction action = {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    // System calls that a signal interrupts are resumed where the system supports it, instead of
    // failing with EINTR.
    action.sa_flags = SA_RESTART;
    // From here on a signal is not lost even before exec() runs: its byte waits in the socket pair
    // until the loop picks it up and quits.
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    std::printf("listening on %s\n", qPrintable(url));
    // Output to a pipe is block-buffered, so without the flush a program that started this one and
    // waits for the line to learn the port might never see it.
    std::fflush(stdout);

    const int code = app.exec();
    // The server goes first, so that the source of requests is closed before the service that
    // answers them shuts down. Leaving main() then destroys the server, the service and the store
    // in that order.
    server.close();
    service.shut_down();
    return code;
}
