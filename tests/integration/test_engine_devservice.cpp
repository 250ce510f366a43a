// The real engine against the development service's repository storage: a
// computer record made through the service, then every repository operation
// of the program in the order a user's computer meets them.

#include "core/api.h"
#include "core/apirestic.h"
#include "core/config.h"
#include "core/paths.h"
#include "tests/support/devservice_runner.h"
#include "tests/support/temphome.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

using namespace corvane;
using namespace corvane::apirestic;
using corvane::test::DevService;

namespace {

// The same seed gives the same bytes on every run. Callers use a different seed for each file, so
// the engine does not find shared content to store once, and random bytes leave compression
// nothing to gain.
QByteArray random_bytes(int size, quint32 seed)
{
    QRandomGenerator generator(seed);
    QByteArray data(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        data[i] = char(generator.bounded(256));
    return data;
}

// Creates missing parent folders first, so nested paths such as photos/nested/b.bin can be written
// in any order. A failed check here is recorded for the running test but returns from this helper
// only.
void write_bytes(const QString &path, const QByteArray &data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(data), data.size());
}

// The marker text keeps a file that cannot be opened from looking like an empty one when contents
// are compared.
QByteArray read_bytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Parses output that holds one JSON object per line. The text "a\nb\n" splits into three pieces,
// the last one empty, so empty pieces are skipped. A line that does not parse still adds an empty
// object and so fails the callers' field checks.
QList<QJsonObject> json_lines(const QByteArray &data)
{
    QList<QJsonObject> out;
    for (const QByteArray &line : data.split('\n')) {
        if (!line.isEmpty())
            out << QJsonDocument::fromJson(line).object();
    }
    return out;
}

} // namespace

// The tests form one sequence and run in the order they are declared. Each builds on the
// repository, the record and the snapshot id left by the ones before it, so moving a test or
// running a later one alone breaks its expectations.
class TestEngineDevService : public QObject
{
    Q_OBJECT

private:
    DevService m_service;
    std::unique_ptr<test::TempHome> m_home;
    QTemporaryDir m_work;
    // The record as fetched from the service. The engine calls below take the repository they work
    // on from it.
    QJsonObject m_computer;
    QString m_data;
    // Id of the first backup's snapshot. Tagging replaces that snapshot, so the id is updated
    // there before listing and restoring use it.
    QString m_snapshot;
    // Stays open across tests because the backup and restore runs are handed a plain pointer to
    // it.
    std::unique_ptr<QFile> m_log;

    QString data_path(const QString &relative) const
    {
        return m_data + QLatin1Char('/') + relative;
    }

    // A failed listing gives an empty array rather than stopping here. The caller's size check
    // then fails, and the warning shows the engine's own message.
    QJsonArray snapshots()
    {
        const FinishedRun run = list_snapshots(m_computer, QString());
        if (run.exit_code != 0)
            qWarning("snapshots failed: %s", run.stderr_data.constData());
        return QJsonDocument::fromJson(run.stdout_data).array();
    }

private slots:
    void initTestCase()
    {
        QVERIFY2(m_service.start(), qPrintable(m_service.error()));
        m_home = std::make_unique<test::TempHome>(true);
        set_asset_root(QStringLiteral(CORVANE_ASSET_DIR));
        set_stop_grace_period(std::chrono::seconds(10));
        QVERIFY(QFileInfo(RESTIC_PATH()).isExecutable());

        // The record comes the way the program gets it: sign-in, creation, fetch.
        m_service.set_client_env();
        const auto answer = api::login(QStringLiteral("alice"), QStringLiteral("alice-password"));
        QVERIFY(answer);
        const QString token = answer->value(QLatin1String("user"))
                                  .toObject()
                                  .value(QLatin1String("access_token"))
                                  .toString();
        QVERIFY(!token.isEmpty());
        // Fetching the record below takes only an id, so the token has to be in the configuration
        // before that request is made.
        config().set(QStringLiteral("meta"), QStringLiteral("auth_token"), token);
        const api::CreateResult created
            = api::create_new_computer(QStringLiteral("alice"), QStringLiteral("alice-password"),
                                       QStringLiteral("Engine-PC"), QStringLiteral("Linux"));
        QVERIFY2(created.computer, qPrintable(created.message));
        const api::ComputerResult fetched = api::get_computer(
            QString::number(created.computer->value(QLatin1String("id")).toInteger()));
        QCOMPARE(fetched.status, 200);
        QVERIFY(fetched.computer);
        m_computer = *fetched.computer;
        QCOMPARE(m_computer.value(QLatin1String("uuid")).toString(),
                 QStringLiteral("alice/Engine-PC"));

        // Four files to keep and one to leave out. Their sizes are counted exactly in the backup
        // test, so a change here must be carried over there.
        m_data = m_work.filePath(QStringLiteral("data"));
        write_bytes(data_path("notes.txt"), "first notes\n");
        write_bytes(data_path("photos/a.bin"), random_bytes(300000, 1));
        write_bytes(data_path("photos/nested/b.bin"), random_bytes(70000, 2));
        write_bytes(data_path("music/c.bin"), random_bytes(50000, 3));
        write_bytes(data_path("cache.skip"), "left out\n");
        test::write_text(INCLUSIONS_FILE_PATH(), m_data + QLatin1Char('\n'));
        // The pattern is upper case while the file is cache.skip, so leaving that file out also
        // shows that exclusions ignore case.
        test::write_text(EXCLUSIONS_FILE_PATH(), QStringLiteral("*.SKIP\n"));

        m_log = std::make_unique<QFile>(m_home->program_home()
                                        + QStringLiteral("/logs/engine-stderr.txt"));
        QVERIFY(m_log->open(QIODevice::WriteOnly | QIODevice::Append));
    }

    void cleanupTestCase()
    {
        set_asset_root(QString());
        set_stop_grace_period(std::chrono::seconds(5));
        // The log lies inside the temporary home, so it is closed before that home is removed.
        m_log.reset();
        m_home.reset();
    }

    void init_creates_the_repository()
    {
        const FinishedRun run = init_repo(m_computer, QString());
        QVERIFY2(run.exit_code == 0, run.stderr_data.constData());
        QVERIFY(run.stdout_text().contains(QStringLiteral("created restic repository")));
        // A second init of the same repository fails, as data.
        QVERIFY(init_repo(m_computer, QString()).exit_code != 0);
    }

    // Reads the engine's output line by line until the pipe ends and only then asks for the exit
    // code, so every message has been collected when the checks begin.
    void backup_reports_through_the_pipe()
    {
        auto process = run_backup(m_computer, QString(), m_log.get());
        QList<QJsonObject> lines;
        while (auto line = process->read_line()) {
            const QJsonDocument doc = QJsonDocument::fromJson(*line);
            QVERIFY2(doc.isObject(), line->constData());
            lines << doc.object();
        }
        QCOMPARE(process->wait(), 0);
        QVERIFY(!lines.isEmpty());
        // Everything but the last line must be a status message. With a single line this loop does
        // nothing, and that line has to be the summary.
        for (const QJsonObject &line : lines.mid(0, lines.size() - 1))
            QCOMPARE(line.value(QLatin1String("message_type")).toString(),
                     QStringLiteral("status"));
        const QJsonObject summary = lines.last();
        QCOMPARE(summary.value(QLatin1String("message_type")).toString(),
                 QStringLiteral("summary"));
        // Four files and 420012 bytes: "first notes" with its newline is 12 bytes, and the three
        // binary files add 420000. Had cache.skip been included, both numbers would be higher.
        QCOMPARE(summary.value(QLatin1String("total_files_processed")).toInteger(), 4);
        QCOMPARE(summary.value(QLatin1String("total_bytes_processed")).toInteger(),
                 12 + 300000 + 70000 + 50000);
        m_snapshot = summary.value(QLatin1String("snapshot_id")).toString();
        QVERIFY(!m_snapshot.isEmpty());
    }

    void snapshots_and_tags()
    {
        QJsonArray list = snapshots();
        QCOMPARE(list.size(), 1);
        QJsonObject snapshot = list.first().toObject();
        QCOMPARE(snapshot.value(QLatin1String("id")).toString(), m_snapshot);
        QCOMPARE(snapshot.value(QLatin1String("paths")).toArray(), QJsonArray {m_data});
        QVERIFY(!snapshot.contains(QLatin1String("tags")));
        // A date and time down to the second, such as 2024-05-01T10:20:30, has 19 characters. A
        // longer value therefore carries more, such as fractions or a zone.
        QVERIFY(snapshot.value(QLatin1String("time")).toString().size() > 19);

        QCOMPARE(add_tag(m_computer, QString(), QStringLiteral("initial"), m_snapshot).exit_code,
                 0);
        // Still one snapshot: the tagged one takes the place of the old one instead of standing
        // beside it.
        list = snapshots();
        QCOMPARE(list.size(), 1);
        snapshot = list.first().toObject();
        QCOMPARE(snapshot.value(QLatin1String("tags")).toArray(), QJsonArray {"initial"});
        // Tagging rewrites the snapshot under a new id.
        QVERIFY(snapshot.value(QLatin1String("id")).toString() != m_snapshot);
        m_snapshot = snapshot.value(QLatin1String("id")).toString();
    }

    void ls_lists_the_nodes()
    {
        const FinishedRun run = list_files_in_snapshot(m_computer, QString(), m_snapshot);
        QCOMPARE(run.exit_code, 0);
        // A closing newline shows that the last line was not cut off.
        QVERIFY(run.stdout_data.endsWith('\n'));
        const QList<QJsonObject> lines = json_lines(run.stdout_data);
        QVERIFY(lines.size() > 1);
        QCOMPARE(lines.first().value(QLatin1String("struct_type")).toString(),
                 QStringLiteral("snapshot"));
        QStringList paths;
        // The first line describes the snapshot itself and is left out. Folders are listed as
        // nodes too, so the checks below look for given paths and do not count them.
        for (const QJsonObject &node : lines.mid(1)) {
            QCOMPARE(node.value(QLatin1String("struct_type")).toString(), QStringLiteral("node"));
            paths << node.value(QLatin1String("path")).toString();
        }
        for (const char *file : {"notes.txt", "photos/a.bin", "photos/nested/b.bin", "music/c.bin"})
            QVERIFY2(paths.contains(data_path(QLatin1String(file))), file);
        QVERIFY(!paths.contains(data_path("cache.skip")));
    }

    // Restores one file and one whole folder out of the snapshot, then compares the contents with
    // the originals and checks that an unselected folder stayed out.
    void restore_selected_paths()
    {
        const QString target = m_work.filePath(QStringLiteral("restored"));
        auto process = run_restore(m_computer, QString(), m_snapshot, target,
                                   {data_path("notes.txt"), data_path("photos")}, m_log.get());
        QStringList types;
        while (auto line = process->read_line()) {
            const QJsonObject object = QJsonDocument::fromJson(*line).object();
            types << object.value(QLatin1String("message_type")).toString();
            if (types.last() == QLatin1String("status")) {
                // A status line without the field reads as -1 and fails the range check, where a
                // default of 0 would pass unnoticed.
                const double done = object.value(QLatin1String("percent_done")).toDouble(-1);
                QVERIFY(done >= 0 && done <= 1);
            }
        }
        QCOMPARE(process->wait(), 0);
        QCOMPARE(types.last(), QStringLiteral("summary"));

        // The engine rebuilds the full original path below the target. With data in /w/data and
        // the target /w/restored, the notes end up in /w/restored/w/data/notes.txt.
        const QString root = target + m_data;
        for (const char *file : {"notes.txt", "photos/a.bin", "photos/nested/b.bin"})
            QVERIFY2(read_bytes(root + QLatin1Char('/') + QLatin1String(file))
                         == read_bytes(data_path(QLatin1String(file))),
                     file);
        QVERIFY(!QFile::exists(root + QStringLiteral("/music/c.bin")));
    }

    void stop_releases_the_lock()
    {
        // Enough data under a small upload limit that the engine is still busy.
        write_bytes(data_path("big/d.bin"), random_bytes(4000000, 4));
        // At 256 KiB a second, 4000000 bytes take about 15 seconds to upload, which leaves time to
        // stop the run midway. Being random, the data cannot shrink through compression.
        config().set(QStringLiteral("general"), QStringLiteral("max_upload_kibs"),
                     QStringLiteral("256"));
        auto process = run_backup(m_computer, QString(), m_log.get());
        // Waiting for a first line makes sure that the engine is really running before it is told
        // to stop.
        QVERIFY(process->read_line().has_value());
        process->terminate();
        // Reads whatever the engine still writes while it shuts down, until the pipe closes.
        while (process->read_line()) { }
        QVERIFY(process->wait() != 0);
        // The setting outlives this test, so it is changed back to keep the small limit from
        // slowing later backups.
        config().set(QStringLiteral("general"), QStringLiteral("max_upload_kibs"),
                     QStringLiteral("0"));

        RunOptions options;
        options.capture_output = true;
        // The flag keeps this command from taking a lock of its own. The output has to be captured
        // because an empty listing is the proof that the stopped run left no lock.
        const FinishedRun locks = run_command({RESTIC_PATH(), "list", "locks", "--no-lock"},
                                              _get_restic_env(m_computer, QString()), options);
        QCOMPARE(locks.exit_code, 0);
        QCOMPARE(locks.stdout_data, QByteArray());
        // Brings the data folder back to its original files, so the next backup does not upload
        // the large one.
        QFile::remove(data_path("big/d.bin"));
    }

    void maintenance_operations()
    {
        auto second = run_backup(m_computer, QString(), m_log.get());
        QCOMPARE(second->wait(), 0);
        // The two are the tagged snapshot and the one just made. The stopped backup added none.
        QCOMPARE(snapshots().size(), 2);

        QCOMPARE(run_forget_snapshots_policy(m_computer, QString()).exit_code, 0);
        QCOMPARE(snapshots().size(), 2); // the tagged one and the latest both stay
        QCOMPARE(run_prune(m_computer, QString()).exit_code, 0);
        // Unlocking succeeds even when there is nothing to unlock.
        QCOMPARE(unlock_repo(m_computer, QString()).exit_code, 0);
    }

    void cache_size_and_clean_up()
    {
        const Environment env = _get_restic_env(m_computer, QString());
        const double before = _get_current_cache_size(env);
        // Earlier operations have filled the cache. If it were empty, the checks below would pass
        // without showing anything.
        QVERIFY(before > 0);

        // Within the allowed share the cache stays.
        QCOMPARE(run_cache_cleanup(m_computer, QString(), qint64(before * 1000)).exit_code, 0);
        // Comparing floating-point sizes exactly works here because untouched files add up to the
        // same value again.
        QCOMPARE(_get_current_cache_size(env), before);
        // Beyond it every cache folder goes.
        QCOMPARE(run_cache_cleanup(m_computer, QString(), qint64(1)).exit_code, 0);
        QCOMPARE(_get_current_cache_size(env), 0.0);
        // The program works without its cache.
        QCOMPARE(snapshots().size(), 2);
    }
};

QTEST_GUILESS_MAIN(TestEngineDevService)
#include "test_engine_devservice.moc"
