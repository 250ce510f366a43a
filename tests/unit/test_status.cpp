#include "core/clock.h"
#include "core/files.h"
#include "core/logger.h"
#include "core/paths.h"
#include "core/startup.h"
#include "core/status.h"
#include "tests/support/temphome.h"

#include <QFile>
#include <QTest>

using namespace corvane;

class TestStatus : public QObject
{
    Q_OBJECT
private slots:
    void round_trip_data();
    void round_trip();
    void shorter_text_replaces_longer();
    void missing_file_reads_empty();
    void failed_writes_keep_the_old_text_and_are_logged_once();
};

void TestStatus::round_trip_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("ascii") << QStringLiteral("Idle");
    QTest::newRow("german") << QStringLiteral("Sicherung wird vorbereitet – bitte warten");
    QTest::newRow("russian") << QStringLiteral("Обработка отчёт.txt");
    QTest::newRow("emoji and percent") << QStringLiteral("Processing 50% off 🎉.txt");
    QTest::newRow("empty") << QString();
}

void TestStatus::round_trip()
{
    QFETCH(QString, text);
    test::TempHome home;
    save_current_status(text);
    save_selected_files(text);
    save_last_backed_up(text);
    QCOMPARE(get_current_status(), text);
    QCOMPARE(get_selected_files(), text);
    QCOMPARE(get_last_backed_up(), text);
    // Stored as UTF-8 exactly, with no line end added.
    QFile file(CURRENT_STATUS_PATH());
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), text.toUtf8());
}

void TestStatus::shorter_text_replaces_longer()
{
    test::TempHome home;
    save_selected_files(QStringLiteral("1,234,567 files / 1.00 GB"));
    save_selected_files(QStringLiteral("3 files / 1.00 B"));
    QCOMPARE(get_selected_files(), QStringLiteral("3 files / 1.00 B"));
}

void TestStatus::missing_file_reads_empty()
{
    test::TempHome home;
    QFile::remove(LAST_BACKED_UP_PATH());
    QCOMPARE(get_last_backed_up(), QString());
}

void TestStatus::failed_writes_keep_the_old_text_and_are_logged_once()
{
    test::TempHome home;
    save_current_status(QStringLiteral("Idle"));
    save_selected_files(QStringLiteral("3 files / 1.00 KB"));
    heartbeat();
    const QByteArray beat = test::read_bytes(HEARTBEAT_PATH());
    auto failures_logged = [](const char *file) {
        return int(test::read_text(get_logger().file_path())
                       .count(QStringLiteral("Cannot write ") + QLatin1String(file)));
    };
    // Writes fail as a full disk or a file locked for good would make them.
    set_file_replacer([](const QString &, const QString &, QString *error) {
        *error = QStringLiteral("No space left on device");
        return ReplaceResult::Failed;
    });
    set_clock([] { return QDateTime::currentDateTime().addSecs(30); });
    // The worker and the window write once a second: one line tells.
    for (int second = 0; second < 5; ++second) {
        save_current_status(QStringLiteral("Processing a.txt"));
        save_selected_files(QStringLiteral("9 files / 9.00 KB"));
        heartbeat();
    }
    QCOMPARE(get_current_status(), QStringLiteral("Idle"));
    QCOMPARE(get_selected_files(), QStringLiteral("3 files / 1.00 KB"));
    QCOMPARE(test::read_bytes(HEARTBEAT_PATH()), beat);
    QCOMPARE(failures_logged("currentstatus.txt"), 1);
    QCOMPARE(failures_logged("selectedfiles.txt"), 1);
    QCOMPARE(failures_logged("heartbeat.txt"), 1);
    QVERIFY(test::read_text(get_logger().file_path())
                .contains(QLatin1String("No space left on device")));

    // Once a write works again, a new run of failures is told again.
    set_file_replacer({});
    save_current_status(QStringLiteral("Idle again"));
    QCOMPARE(get_current_status(), QStringLiteral("Idle again"));
    set_file_replacer(
        [](const QString &, const QString &, QString *) { return ReplaceResult::Failed; });
    save_current_status(QStringLiteral("Processing b.txt"));
    save_current_status(QStringLiteral("Processing c.txt"));
    set_file_replacer({});
    set_clock({});
    QCOMPARE(failures_logged("currentstatus.txt"), 2);
    QCOMPARE(get_current_status(), QStringLiteral("Idle again"));
}

QTEST_GUILESS_MAIN(TestStatus)
#include "test_status.moc"
