#pragma once
// The scripted engine installed as bin/corvane.exe (and bin/corvane_restore.exe)
// under a temporary asset root for the lifetime of the object. The script says
// what each invocation prints, how long it waits, how it takes SIGINT and how
// it exits; every invocation leaves its arguments and environment behind.

#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace corvane::test {

class FakeEngine
{
public:
    struct Invocation
    {
        QStringList args; // after the executable
        QMap<QString, QString> env;
        QString stdin_state; // "eof", "data", "open" or "closed"
    };

    FakeEngine();
    ~FakeEngine();
    FakeEngine(const FakeEngine &) = delete;
    FakeEngine &operator=(const FakeEngine &) = delete;

    bool is_valid() const { return m_valid; }
    QString asset_root() const { return m_dir.path(); }
    QString executable() const;

    // Replaces the script (format described in fake_engine/fake_engine.cpp).
    void set_script(const QString &script);
    // Every invocation since the last clear, oldest first.
    QList<Invocation> invocations() const;
    // How many interrupts the engine noted.
    int interrupts_received() const;
    // The arguments of every invocation that started while another one of the
    // same executable still ran.
    QStringList overlaps() const;
    void clear_records();

private:
    // bin/<name><suffix> under the asset root.
    QString engine_file(const char *name, const char *suffix) const;

    QTemporaryDir m_dir;
    bool m_valid = false;
};

} // namespace corvane::test
