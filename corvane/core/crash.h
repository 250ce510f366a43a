#pragma once
// The crash-report client: events in the envelope format that Sentry-compatible
// servers accept, sent from a background queue. An empty DSN switches it off.
// Reports never carry passwords, tokens or engine environments.

#include <QMap>
#include <QString>

#include <exception>

namespace corvane::crash {

// Reads the DSN of this build (CRASH_DSN()) and starts the client. Release
// "1.5.4", environment "prod" ("dev" in development builds).
void init();
// The same with an explicit DSN (tests point it at a local server).
void init_with_dsn(const QString &dsn);
void set_user(const QMap<QString, QString> &user);
// level: "error", "warning", "info", ...
void capture_message(const QString &message, const QString &level = QStringLiteral("error"));
void capture_exception(const std::exception &error);
// Waits up to timeout_ms for queued reports to go out (tests, program end).
bool flush(int timeout_ms);
// How long one upload may take before it is given up (10 s; tests shorten it).
void set_send_timeout(int timeout_ms);

} // namespace corvane::crash
