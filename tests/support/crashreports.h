#pragma once
// A local HTTPS endpoint for crash reports: while the object lives, the
// crash-report client sends its events here; afterwards reports are off again.

#include "tests/support/scripted_server.h"

#include <QByteArrayList>

namespace corvane::test {

class CrashReports
{
public:
    CrashReports();
    ~CrashReports();
    CrashReports(const CrashReports &) = delete;
    CrashReports &operator=(const CrashReports &) = delete;

    // Waits until the queued reports went out and answers their envelope bodies.
    QByteArrayList received();

private:
    ScriptedServer m_server;
};

} // namespace corvane::test
