/*
 * Checks the short status texts that one part of the program writes to files and another reads
 * back, and how these texts are worded per language. Writing goes through a replaceable file
 * replacer, which lets a test simulate a full disk. The translated texts depend on the asset root,
 * the configured language and init_translator(), in that order. Replacer, clock and asset root are
 * global, so the tests that change them put them back at their end.
 */
#include "core/clock.h"
#include "core/config.h"
#include "core/files.h"
#include "core/logger.h"
#include "core/paths.h"
#include "core/startup.h"
#include "core/status.h"
#include "core/translator.h"
#include "core/util.h"
#include "tests/support/temphome.h"

#include <QFile>
#include <QTest>

using namespace corvane;

// None of the slots shares members with another; each builds its own TempHome.
class TestStatus : public QObject
{
    Q_OBJECT
private slots:
    void round_trip_data();
    void round_trip();
    void shorter_text_replaces_longer();
    void missing_file_reads_empty();
    void failed_writes_keep_the_old_text_and_are_logged_once();

    void worker_texts_in_the_language_data();
    void worker_texts_in_the_language();
};

void TestStatus::round_trip_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("ascii") << QStringLiteral("Idle");
    QTest::newRow("german") << QStringLiteral("Sicherung wird vorbereitet – bitte warten");
    QTest::newRow("russian") << QStringLiteral("Обработка отчёт.txt");
    // The emoji takes two UTF-16 units in a QString and four bytes in UTF-8, and the percent sign
    // must not be taken for formatting.
    QTest::newRow("emoji and percent") << QStringLiteral("Processing 50% off 🎉.txt");
    QTest::newRow("empty") << QString();
}

void TestStatus::round_trip()
{
    QFETCH(QString, text);
    // One text goes into three files; the reads after the three writes would show a mix-up of
    // files only by a missing text, so this test is about the encoding.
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
    // If the text were written over the old one without cutting it, the end of the longer line
    // would remain.
    save_selected_files(QStringLiteral("3 files / 1.00 B"));
    QCOMPARE(get_selected_files(), QStringLiteral("3 files / 1.00 B"));
}

void TestStatus::missing_file_reads_empty()
{
    test::TempHome home;
    // The result is ignored on purpose: whether or not the file existed, it is gone afterwards.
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
    // Counts the log lines for one file name, reading the log anew at each call.
    auto failures_logged = [](const char *file) {
        return int(test::read_text(get_logger().file_path())
                       .count(QStringLiteral("Cannot write ") + QLatin1String(file)));
    };
    // Writes fail as a full disk or a file locked for good would make them.
    set_file_replacer([](const QString &, const QString &, QString *error) {
        *error = QStringLiteral("No space left on device");
        // The reason set above must reach the log, which is checked after the loop.
        return ReplaceResult::Failed;
    });
    // With the clock 30 seconds ahead, a heartbeat that got through would carry another stamp, so
    // the comparison with beat can reveal it.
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
    // Five failed rounds give one line per file, which shows that the repeats are suppressed for
    // each file separately.
    QCOMPARE(failures_logged("currentstatus.txt"), 1);
    QCOMPARE(failures_logged("selectedfiles.txt"), 1);
    QCOMPARE(failures_logged("heartbeat.txt"), 1);
    QVERIFY(test::read_text(get_logger().file_path())
                .contains(QLatin1String("No space left on device")));

    // Once a write works again, a new run of failures is told again.
    set_file_replacer({});
    // A successful write ends the run of failures for this file.
    save_current_status(QStringLiteral("Idle again"));
    QCOMPARE(get_current_status(), QStringLiteral("Idle again"));
    set_file_replacer(
        [](const QString &, const QString &, QString *) { return ReplaceResult::Failed; });
    // Two more failures add one line, so the count goes from 1 to 2.
    save_current_status(QStringLiteral("Processing b.txt"));
    save_current_status(QStringLiteral("Processing c.txt"));
    // Both replacements are removed before the last checks, because a failing QCOMPARE returns
    // from the function at once.
    set_file_replacer({});
    set_clock({});
    QCOMPARE(failures_logged("currentstatus.txt"), 2);
    QCOMPARE(get_current_status(), QStringLiteral("Idle again"));
}

void TestStatus::worker_texts_in_the_language_data()
{
    QTest::addColumn<QString>("language");
    QTest::addColumn<qint64>("files");
    QTest::addColumn<qint64>("bytes");
    // selected files, processing, backed up at 2026-12-21 04:21
    QTest::addColumn<QStringList>("texts");
    // English keeps the forms it has always had, "1 files" included.
    QTest::newRow("en") << "en" << qint64(1234) << qint64(1536)
                        << QStringList {"1,234 files / 1.50 KB", "Processing 50% off.txt",
                                        "04:21 AM on Dec 21 2026"};
    QTest::newRow("en, one file") << "en" << qint64(1) << qint64(0)
                                  << QStringList {"1 files / 0.00 B", "Processing 50% off.txt",
                                                  "04:21 AM on Dec 21 2026"};
    // 40915000 bytes divided by 1048576 are 39.0196, shown as 39,02 with the German decimal comma.
    QTest::newRow("de, one file") << "de" << qint64(1) << qint64(40915000)
                                  << QStringList {"1 Datei / 39,02 MB",
                                                  "Wird verarbeitet: 50% off.txt",
                                                  "21.12.2026 04:21"};
    QTest::newRow("de") << "de" << qint64(1234) << qint64(1536)
                        << QStringList {"1.234 Dateien / 1,50 KB", "Wird verarbeitet: 50% off.txt",
                                        "21.12.2026 04:21"};
    // Amounts below 1024 stay in bytes but still get two decimals.
    QTest::newRow("pl, few") << "pl" << qint64(3) << qint64(512)
                             << QStringList {"3 pliki / 512,00 B", "Przetwarzanie: 50% off.txt",
                                             "21.12.2026 04:21"};
    // 11 ends in 1 but takes the Russian form for many.
    QTest::newRow("ru, many") << "ru" << qint64(11) << qint64(2048)
                              << QStringList {"11 файлов / 2,00 KB", "Обработка: 50% off.txt",
                                              "21.12.2026 04:21"};
}

void TestStatus::worker_texts_in_the_language()
{
    QFETCH(QString, language);
    QFETCH(qint64, files);
    QFETCH(qint64, bytes);
    QFETCH(QStringList, texts);
    test::TempHome home;
    // The real catalogues are used; the root and the language must be set before
    // init_translator().
    set_asset_root(QStringLiteral(CORVANE_ASSET_DIR));
    config().add_section(QStringLiteral("general"));
    config().set(QStringLiteral("general"), QStringLiteral("language"), language);
    init_translator();
    QCOMPARE(selected_files_text(files, bytes), texts.at(0));
    // The file name is filled in as a value, so its own percent sign has to come out unchanged.
    QCOMPARE(processing_text(QStringLiteral("50% off.txt")), texts.at(1));
    QCOMPARE(backed_up_time_text(QDateTime(QDate(2026, 12, 21), QTime(4, 21))), texts.at(2));
    // Resets the root and starts the translator again, so that the texts loaded here do not stay
    // for later tests.
    set_asset_root(QString());
    init_translator();
}

// The tested functions need no window, so a main() without a GUI is enough.
QTEST_GUILESS_MAIN(TestStatus)
#include "test_status.moc"
