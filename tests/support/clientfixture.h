#pragma once
// A signed-in client for worker tests: a temporary home with a fresh
// configuration, the development service with one account, the service's
// user token in the configuration, the password in the in-memory credential
// store, and optionally the scripted engine in place of the real one.

#include "tests/support/devservice_runner.h"
#include "tests/support/fakeengine.h"
#include "tests/support/temphome.h"

#include <QJsonObject>
#include <QString>
#include <QTcpSocket>

#include <memory>

namespace corvane::test {

class ClientFixture
{
public:
    static const QString USER;
    static const QString PASSWORD;

    explicit ClientFixture(bool fake_engine, DevServiceOptions options = {});
    ~ClientFixture();

    // Starts the service, signs in and prepares the configuration; false with
    // error() set when something is missing.
    bool start();
    QString error() const { return m_error; }

    // Creates a computer record (and, with create_repo, its repository) through
    // the service client and makes it this computer's in the configuration.
    bool add_computer(const QString &name, bool create_repo);
    // start() and a computer "desk" without repository, the usual set-up.
    bool start_with_computer() { return start() && add_computer(QStringLiteral("desk"), false); }
    QJsonObject computer() const { return m_computer; }
    qint64 computer_id() const;
    // The record as the service holds it now.
    QJsonObject fetch_computer() const;

    TempHome &home() { return *m_home; }
    DevService &service() { return *m_service; }
    FakeEngine *engine() { return m_fake.get(); }

private:
    std::unique_ptr<TempHome> m_home;
    std::unique_ptr<DevService> m_service;
    std::unique_ptr<FakeEngine> m_fake;
    QJsonObject m_computer;
    QString m_error;
};

// The same client set up without the service, for tests of what stays on
// this computer: the configuration of a signed-in account whose computer is set
// up (a made-up user token and record id), the password in the in-memory
// credential store, and the service's address on a local port that refuses
// every connection. The port is held bound, so nothing else can listen there:
// every call the code under test makes fails at once and reaches nobody.
class OfflineClient
{
public:
    static const QString COMPUTER_ID;

    OfflineClient();
    ~OfflineClient();
    OfflineClient(const OfflineClient &) = delete;
    OfflineClient &operator=(const OfflineClient &) = delete;

    // False with error() set when the home or the refusing port is missing.
    bool is_valid() const { return m_error.isEmpty(); }
    QString error() const { return m_error; }
    TempHome &home() { return *m_home; }

private:
    std::unique_ptr<TempHome> m_home;
    QTcpSocket m_refusing;
    QString m_error;
};

// Symlinks the built translations into an asset root (the scripted engine's
// root has none of its own) and reloads the lookup.
void link_translations(const QString &asset_root);

} // namespace corvane::test
