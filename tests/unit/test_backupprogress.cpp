// The worker's progress record from real engine lines (tests/data/engine, see
// its README): the phases a person is shown, the counts restic leaves out, the
// throttle, a stopped pass, the time left of our own; and the words the panel
// and the tray make of the record, in English and German.

#include "core/apirestic_output.h"
#include "core/backupprogress.h"
#include "core/backupthread.h"
#include "core/clock.h"
#include "core/config.h"
#include "core/progressview.h"
#include "core/status.h"
#include "core/translator.h"
#include "tests/support/clientfixture.h"
#include "tests/support/temphome.h"

#include <QFile>
#include <QScopeGuard>
#include <QTest>

using namespace corvane;

namespace {

QList<QByteArray> fixture(const char *name)
{
    QFile file(QStringLiteral(CORVANE_TEST_DATA_DIR "/engine/") + QLatin1String(name));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QList<QByteArray> lines = file.readAll().split('\n');
    while (!lines.isEmpty() && lines.last().trimmed().isEmpty())
        lines.removeLast();
    return lines;
}

QByteArray file_bytes()
{
    QFile file(BACKUP_PROGRESS_PATH());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void use_language(const QString &language)
{
    config().add_section(QStringLiteral("general"));
    config().set(QStringLiteral("general"), QStringLiteral("language"), language);
    update_locale();
}

// A worker fed a fixture with a clock of the test's own, one record per line
// as the panel would read it after the line.
struct Replay
{
    QDateTime now = QDateTime::currentDateTime();
    BackupThread worker;
    BackupProgress values;
    QList<BackupProgressRecord> records;

    Replay()
    {
        set_clock([this] { return now; });
        worker.status_updated_at = 0;
    }
    ~Replay() { set_clock({}); }

    void run(const QList<QByteArray> &lines, int step_ms)
    {
        for (const QByteArray &line : lines) {
            now = now.addMSecs(step_ms);
            values = worker.handle_backup_line(line, values);
            records << read_backup_progress();
        }
    }
};

} // namespace

class TestBackupProgress : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void phases_of_a_slow_upload();
    void phases_of_real_streams_data();
    void phases_of_real_streams();
    void written_once_a_second();
    void stopped_pass_keeps_its_figures();
    void record_read_back_data();
    void record_read_back();
    void time_left_only_when_steady();
    void time_left_of_a_held_back_read();
    void texts_data();
    void texts();
    void counts_with_plural_forms_data();
    void counts_with_plural_forms();
    void tray_state();
    void restore_lines_of_the_real_engine();

private:
    std::unique_ptr<test::TempHome> m_home;
};

void TestBackupProgress::init()
{
    m_home = std::make_unique<test::TempHome>(true);
    test::link_translations(QStringLiteral(CORVANE_ASSET_DIR));
    use_language(QStringLiteral("en"));
}

void TestBackupProgress::cleanup()
{
    use_language(QStringLiteral("en"));
    m_home.reset();
}

void TestBackupProgress::phases_of_a_slow_upload()
{
    // 83 MB at 2 MiB/s: everything is read within a fraction of a second, then
    // only seconds_elapsed moves for the 39 s of the upload.
    const QList<QByteArray> lines = fixture("backup_status_slow_first.jsonl");
    QCOMPARE(lines.size(), 57);
    Replay replay;
    replay.worker.begin_progress(QStringLiteral("0 files / 0 B"));
    QCOMPARE(read_backup_progress().phase, BackupPhase::Preparing);
    // The first status line shows at once, though a write came just before.
    replay.worker.status_updated_at = double(replay.now.toMSecsSinceEpoch()) / 1000.0;
    replay.values = replay.worker.handle_backup_line(lines.at(0), {});
    BackupProgressRecord first = read_backup_progress();
    QCOMPARE(first.phase, BackupPhase::Reading);
    QVERIFY(first.totals_known);
    QCOMPARE(first.total_files, 504);
    QCOMPARE(first.files_done, 0);
    QCOMPARE(first.whole_percent(), 0);
    // The status file still says what the worker wrote; the row does not.
    QCOMPARE(progress_status_text(first, QStringLiteral("Preparing for backup")),
             QStringLiteral("Backing up …"));

    replay.worker.status_updated_at = 0;
    replay.run(lines.mid(1), 1100);
    const QList<BackupProgressRecord> &r = replay.records;
    // Lines 2-15 read (no files_done on lines 2-10: 0 files), 16-56 upload.
    for (int line = 2; line <= 15; ++line)
        QCOMPARE(r.at(line - 2).phase, BackupPhase::Reading);
    QCOMPARE(r.at(0).files_done, 0);
    QVERIFY(r.at(0).bytes_done > 0);
    for (int line = 16; line <= 56; ++line) {
        QCOMPARE(r.at(line - 2).phase, BackupPhase::Uploading);
        QVERIFY(!r.at(line - 2).seconds_left);
        QCOMPARE(progress_status_text(r.at(line - 2), QStringLiteral("Processing f0209.bin")),
                 QStringLiteral("Uploading …"));
    }
    QCOMPARE(r.at(55).seconds_elapsed, 39);
    QCOMPARE(r.last().phase, BackupPhase::Finishing);
    QVERIFY(replay.values.finished);
    replay.worker.end_progress(false);
    const BackupProgressRecord done = read_backup_progress();
    QVERIFY(!done.active());
    QVERIFY(!done.stopped);
    QCOMPARE(done.selected_files, std::optional<qint64>(504));
    QCOMPARE(done.selected_text, get_selected_files());
}

void TestBackupProgress::phases_of_real_streams_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("last_percent");
    QTest::addColumn<bool>("ends_uploading");
    QTest::addColumn<qint64>("total_files");
    QTest::newRow("unlimited") << "backup_status_unlimited.jsonl" << 100 << true << qint64(504);
    QTest::newRow("large, held back") << "backup_status_slow_large.jsonl" << 100 << true
                                      << qint64(516);
    // Totals grow while files are scanned, so the percent falls at times.
    QTest::newRow("scan") << "backup_status_scan.jsonl" << 100 << true << qint64(30504);
    // Two files cannot be read: one file short at the end, never 100%.
    QTest::newRow("unreadable") << "backup_status_unreadable.jsonl" << 99 << false << qint64(505);
}

void TestBackupProgress::phases_of_real_streams()
{
    QFETCH(QString, name);
    QFETCH(int, last_percent);
    QFETCH(bool, ends_uploading);
    QFETCH(qint64, total_files);
    const QList<QByteArray> lines = fixture(qPrintable(name));
    QVERIFY(lines.size() > 10);
    Replay replay;
    replay.worker.begin_progress(QString());
    replay.run(lines, 1100);
    const QList<BackupProgressRecord> &r = replay.records;
    // Every status line says the backup runs; the summary ends it.
    for (qsizetype i = 0; i + 1 < r.size(); ++i) {
        QVERIFY2(r.at(i).phase == BackupPhase::Reading || r.at(i).phase == BackupPhase::Uploading,
                 qPrintable(QString::number(i + 1)));
        QVERIFY(r.at(i).whole_percent() <= 100);
        if (r.at(i).phase == BackupPhase::Uploading)
            QCOMPARE(r.at(i).files_done, r.at(i).total_files);
        else
            QVERIFY(r.at(i).whole_percent() < 100 || r.at(i).files_done < r.at(i).total_files
                    || r.at(i).bytes_done < r.at(i).total_bytes);
    }
    const BackupProgressRecord &last_status = r.at(r.size() - 2);
    QCOMPARE(last_status.whole_percent(), last_percent);
    QCOMPARE(last_status.phase == BackupPhase::Uploading, ends_uploading);
    QCOMPARE(last_status.total_files, total_files);
    QCOMPARE(r.last().phase, BackupPhase::Finishing);
    // No raw figure of the engine's estimate ever shows.
    for (const BackupProgressRecord &record : r)
        if (record.seconds_left)
            QVERIFY(record.phase == BackupPhase::Reading);
}

void TestBackupProgress::written_once_a_second()
{
    // Status lines a tenth of a second apart, as the engine writes them: the
    // record changes on the first line after each full second, and at once
    // for the summary.
    const QList<QByteArray> lines = fixture("backup_status_unlimited.jsonl");
    Replay replay;
    replay.worker.begin_progress(QString());
    replay.worker.status_updated_at = double(replay.now.toMSecsSinceEpoch()) / 1000.0;
    QList<QByteArray> contents {file_bytes()};
    for (const QByteArray &line : lines) {
        replay.now = replay.now.addMSecs(100);
        replay.values = replay.worker.handle_backup_line(line, replay.values);
        if (file_bytes() != contents.last())
            contents << file_bytes();
    }
    const int seconds = int(lines.size() / 10);
    // The first line at once, then one a second, then the summary.
    QVERIFY2(contents.size() <= seconds + 3, qPrintable(QString::number(contents.size())));
    QVERIFY(contents.size() >= 3);
    QCOMPARE(decode_backup_progress(contents.last())->phase, BackupPhase::Finishing);
}

void TestBackupProgress::stopped_pass_keeps_its_figures()
{
    // The figures of the last pass, as it left them.
    const QString before = QStringLiteral("1 files / 10.00 B");
    save_selected_files(before);
    BackupProgressRecord earlier;
    earlier.selected_files = 1;
    earlier.selected_bytes = 10;
    earlier.selected_text = before;
    QVERIFY(save_backup_progress(earlier));

    Replay replay;
    replay.worker.initial_selected_files = before;
    replay.worker.begin_progress(before);
    replay.run(fixture("backup_status_unlimited.jsonl").mid(0, 40), 1100);
    QVERIFY(read_backup_progress().selected_files != std::optional<qint64>(1));
    replay.worker.stop_backup();
    // Lines still in the pipe cover nothing up.
    replay.run(fixture("backup_status_unlimited.jsonl").mid(40, 5), 1100);
    replay.worker.post_backup(replay.values.files, replay.values.bytes, false);
    const BackupProgressRecord stopped = read_backup_progress();
    QVERIFY(!stopped.active());
    QVERIFY(stopped.stopped);
    QCOMPARE(get_selected_files(), before);
    QCOMPARE(stopped.selected_text, before);
    QCOMPARE(stopped.selected_files, std::optional<qint64>(1));
    QCOMPARE(shown_selected_files(1, 10), QStringLiteral("1 file / 10.00 B"));
    QCOMPARE(stopped_text(QDateTime(QDate(2025, 1, 21), QTime(17, 30))),
             QStringLiteral("Backup stopped — the last complete backup is from 05:30 PM on Jan 21 "
                            "2025"));
    QCOMPARE(stopped_text(QDateTime()),
             QStringLiteral("Backup stopped — no backup has completed yet"));
    // Until the next pass begins.
    BackupThread next;
    next.begin_progress(before);
    QVERIFY(!read_backup_progress().stopped);
}

void TestBackupProgress::record_read_back_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<bool>("valid");
    QTest::newRow("idle") << QByteArray(R"({"phase":"idle"})") << true;
    QTest::newRow("not json") << QByteArray("{phase") << false;
    QTest::newRow("unknown phase") << QByteArray(R"({"phase":"dancing"})") << false;
    QTest::newRow("array") << QByteArray("[]") << false;
    QTest::newRow("hostile numbers")
        << QByteArray(R"({"phase":"backing_up","percent_done":1e308,"total_files":-5,)"
                      R"("files_done":"x","seconds_left":1e300,"selected_files":3})")
        << true;
}

void TestBackupProgress::record_read_back()
{
    QFETCH(QByteArray, line);
    QFETCH(bool, valid);
    const std::optional<BackupProgressRecord> record = decode_backup_progress(line);
    QCOMPARE(record.has_value(), valid);
    if (!record)
        return;
    QVERIFY(record->whole_percent() >= 0 && record->whole_percent() <= 100);
    QVERIFY(!record->seconds_left);
    // A count without its pair says nothing.
    QVERIFY(!record->selected_files);
    QCOMPARE(decode_backup_progress(encode_backup_progress(*record)), record);

    // A file that is no record reads as no backup under way, and one the
    // worker wrote reads back as it was.
    QFile file(BACKUP_PROGRESS_PATH());
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(10000, 'x'));
    file.close();
    QVERIFY(!read_backup_progress().active());
    BackupProgressRecord full;
    full.phase = BackupPhase::Uploading;
    full.totals_known = true;
    full.total_files = full.files_done = 7;
    full.total_bytes = full.bytes_done = 7000;
    full.percent_done = 1;
    full.selected_files = 7;
    full.selected_bytes = 7000;
    full.selected_text = QStringLiteral("7 Dateien / 6,84 KB");
    QVERIFY(save_backup_progress(full));
    QCOMPARE(read_backup_progress(), full);
    // A program killed in a pass left it under way.
    settle_backup_progress();
    QVERIFY(!read_backup_progress().active());
    QCOMPARE(read_backup_progress().selected_text, full.selected_text);
}

void TestBackupProgress::time_left_only_when_steady()
{
    ProgressEstimator estimator;
    const qint64 total = 600'000'000;
    // Too early to say.
    for (int s = 0; s < 8; ++s)
        estimator.add(s, qint64(s) * 1'000'000, total);
    QVERIFY(!estimator.seconds_left());
    // A steady megabyte a second for long enough.
    for (int s = 8; s < 30; ++s)
        estimator.add(s, qint64(s) * 1'000'000, total);
    QVERIFY(estimator.seconds_left());
    QVERIFY(qAbs(*estimator.seconds_left() - (600 - 29)) <= 2);
    QVERIFY(qAbs(*estimator.bytes_per_second() - 1'000'000) < 1);
    // Reading stands for a while: the estimate grows from one second to the
    // next and is no longer shown, rather than counting up.
    std::optional<qint64> shown = estimator.seconds_left();
    for (int s = 30; s < 60; ++s) {
        estimator.add(s, 29'000'000, total);
        if (estimator.seconds_left()) {
            QVERIFY(*estimator.seconds_left() <= *shown * ProgressEstimator::AGREEMENT);
            shown = estimator.seconds_left();
        }
    }
    QVERIFY(!estimator.seconds_left());
    // Nothing left to read: no time left of reading.
    estimator.reset();
    for (int s = 0; s < 30; ++s)
        estimator.add(s, total, total);
    QVERIFY(!estimator.seconds_left());
}

void TestBackupProgress::time_left_of_a_held_back_read()
{
    // 289 MB at 2 MiB/s: reading is held back by the upload, bytes_done stands
    // for up to 34 s and jumps; the engine's own seconds_remaining counts up
    // meanwhile. What is shown never grows by more than the agreement allows
    // from one shown value to the next, and it is of the right size.
    const QList<QByteArray> lines = fixture("backup_status_slow_large.jsonl");
    Replay replay;
    replay.worker.begin_progress(QString());
    replay.run(lines, 1100);
    // Reading ends at 122 s of the run (line 169). The engine reads ahead of
    // the upload in bursts, so an estimate can be short (25 s shown at 42 s
    // here); it is never far too long.
    constexpr qint64 READ_ENDS_AT = 122;
    int shown = 0;
    std::optional<BackupProgressRecord> previous;
    for (const BackupProgressRecord &record : std::as_const(replay.records)) {
        if (!record.seconds_left) {
            previous.reset();
            continue;
        }
        ++shown;
        const qint64 truth = READ_ENDS_AT - record.seconds_elapsed;
        QVERIFY2(*record.seconds_left <= truth * 4 + 10,
                 qPrintable(QStringLiteral("%1 s shown at %2 s, %3 s in truth")
                                .arg(*record.seconds_left)
                                .arg(record.seconds_elapsed)
                                .arg(truth)));
        // Shown from one second to the next, it does not count up.
        if (previous && record.seconds_elapsed - previous->seconds_elapsed <= 2)
            QVERIFY(double(*record.seconds_left)
                    <= double(*previous->seconds_left) * ProgressEstimator::STEP_RISE + 1);
        previous = record;
    }
    QVERIFY(shown > 0);
}

void TestBackupProgress::texts_data()
{
    QTest::addColumn<QString>("language");
    QTest::addColumn<int>("phase");
    QTest::addColumn<bool>("estimate");
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("row");
    QTest::addColumn<QString>("tray");
    QTest::newRow("en reading")
        << "en" << int(BackupPhase::Reading) << false << "23% · 1.20 GB of 5.30 GB"
        << "Backing up …" << "Backing up: 23%";
    QTest::newRow("en reading, steady")
        << "en" << int(BackupPhase::Reading) << true
        << "23% · 1.20 GB of 5.30 GB · about 14 min left · 2.00 MB/s"
        << "Backing up …" << "Backing up: 23%";
    QTest::newRow("en uploading")
        << "en" << int(BackupPhase::Uploading) << false
        << "All 2 files read (5.30 GB), sending them" << "Uploading …" << "Uploading …";
    QTest::newRow("de reading")
        << "de" << int(BackupPhase::Reading) << false << "23 % · 1,20 GB von 5,30 GB"
        << "Sicherung läuft …" << "Sicherung: 23 %";
    QTest::newRow("de reading, steady")
        << "de" << int(BackupPhase::Reading) << true
        << "23 % · 1,20 GB von 5,30 GB · noch etwa 14 Min. · 2,00 MB/s" << "Sicherung läuft …"
        << "Sicherung: 23 %";
    QTest::newRow("de uploading")
        << "de" << int(BackupPhase::Uploading) << false
        << "Alle 2 Dateien gelesen (5,30 GB), werden gesendet" << "Wird hochgeladen …"
        << "Wird hochgeladen …";
}

void TestBackupProgress::texts()
{
    QFETCH(QString, language);
    QFETCH(int, phase);
    QFETCH(bool, estimate);
    QFETCH(QString, line);
    QFETCH(QString, row);
    QFETCH(QString, tray);
    use_language(language);
    BackupProgressRecord record;
    record.phase = BackupPhase(phase);
    record.totals_known = true;
    record.total_files = 2;
    record.total_bytes = qint64(5.3 * (1 << 30));
    record.bytes_done = qint64(1.2 * (1 << 30));
    record.percent_done = 0.2345;
    if (estimate) {
        record.seconds_left = 14 * 60 + 10;
        record.bytes_per_second = 2.0 * (1 << 20);
    }
    QCOMPARE(progress_text(record), line);
    // The worker's own "Preparing" gives way; a file it names stays.
    const QString preparing = translate(QStringLiteral("MainWindow"), "Preparing for backup");
    QCOMPARE(progress_status_text(record, preparing), row);
    if (record.phase == BackupPhase::Reading)
        QCOMPARE(progress_status_text(record, processing_text(QStringLiteral("big2.bin"))),
                 processing_text(QStringLiteral("big2.bin")));
    QCOMPARE(tray_state_text(record, true, {}, QDateTime::currentDateTime()), tray);
    QCOMPARE(progress_summary(record),
             record.phase == BackupPhase::Uploading
                 ? row
                 : translate(QStringLiteral("MainWindow"), "Backing up: %{progress}",
                             {{QStringLiteral("progress"), line}}));
    // Nothing while idle; totals not known yet: no share.
    QCOMPARE(progress_text(BackupProgressRecord {}), QString());
    BackupProgressRecord early;
    early.phase = BackupPhase::Reading;
    QCOMPARE(progress_text(early), translate(QStringLiteral("MainWindow"), "Looking for files …"));
}

void TestBackupProgress::counts_with_plural_forms_data()
{
    QTest::addColumn<QString>("language");
    QTest::addColumn<qint64>("files");
    QTest::addColumn<QString>("text");
    QTest::newRow("en 1") << "en" << qint64(1) << "1 file / 1.50 KB";
    QTest::newRow("en 2") << "en" << qint64(2) << "2 files / 1.50 KB";
    QTest::newRow("en 1234") << "en" << qint64(1234) << "1,234 files / 1.50 KB";
    QTest::newRow("de 1") << "de" << qint64(1) << "1 Datei / 1,50 KB";
    QTest::newRow("de 2") << "de" << qint64(2) << "2 Dateien / 1,50 KB";
    QTest::newRow("pl 3") << "pl" << qint64(3) << "3 pliki / 1,50 KB";
    QTest::newRow("pl 5") << "pl" << qint64(5) << "5 plików / 1,50 KB";
}

void TestBackupProgress::counts_with_plural_forms()
{
    QFETCH(QString, language);
    QFETCH(qint64, files);
    QFETCH(QString, text);
    use_language(language);
    QCOMPARE(shown_selected_files(files, 1536), text);
    // The status file keeps the form it has always had in English.
    if (language == QLatin1String("en"))
        QCOMPARE(selected_files_text(files, 1536),
                 files == 1 ? QStringLiteral("1 files / 1.50 KB") : text);
}

void TestBackupProgress::tray_state()
{
    const QDateTime now(QDate(2025, 3, 1), QTime(18, 0));
    OutcomeState outcomes;
    BackupProgressRecord idle;
    QCOMPARE(tray_state_text(idle, false, outcomes, now), QStringLiteral("No backup yet"));
    outcomes.last_success_at = QDateTime(QDate(2025, 3, 1), QTime(14, 5));
    QCOMPARE(tray_state_text(idle, false, outcomes, now), QStringLiteral("Last backup: today 2:05 PM"));
    outcomes.last_success_at = QDateTime(QDate(2025, 2, 28), QTime(14, 5));
    QCOMPARE(tray_state_text(idle, false, outcomes, now),
             QStringLiteral("Last backup: yesterday 2:05 PM"));
    outcomes.failing_since = now;
    outcomes.failing_reason = PassReason::StorageFull;
    QCOMPARE(tray_state_text(idle, false, outcomes, now),
             QStringLiteral("Last backup failed: the storage is full"));
    idle.stopped = true;
    QCOMPARE(tray_state_text(idle, false, outcomes, now), QStringLiteral("Backup stopped"));
    use_language(QStringLiteral("de"));
    outcomes.failing_since = QDateTime();
    idle.stopped = false;
    QCOMPARE(tray_state_text(idle, false, outcomes, now),
             QStringLiteral("Letzte Sicherung: gestern 14:05"));
}

void TestBackupProgress::restore_lines_of_the_real_engine()
{
    // As restic 0.18 writes them (restore --json): a count that is 0 is left out.
    const auto first = apirestic::restore_status_from_line(
        R"({"message_type":"status","percent_done":0,"total_files":5,"total_bytes":30000012})");
    QVERIFY(first && first->has_totals);
    QCOMPARE(first->files_restored, 0);
    QCOMPARE(first->total_files, 5);
    const auto during = apirestic::restore_status_from_line(
        R"({"message_type":"status","percent_done":0.6503407731970241,"total_files":5,)"
        R"("files_restored":3,"total_bytes":30000012,"bytes_restored":19510231})");
    QVERIFY(during);
    QCOMPARE(during->files_restored, 3);
    QCOMPARE(during->bytes_restored, 19510231);
    QVERIFY(qAbs(during->fraction - 0.65034) < 1e-4);
    const auto summary = apirestic::restore_status_from_line(
        R"({"message_type":"summary","total_files":5,"files_restored":5,"total_bytes":30000012,)"
        R"("bytes_restored":30000012})");
    QVERIFY(summary && summary->summary);
    QCOMPARE(summary->fraction, 1.0);
    QCOMPARE(summary->files_restored, 5);
    // More restored than the total is shown as the total.
    const auto odd = apirestic::restore_status_from_line(
        R"({"message_type":"status","percent_done":7,"total_files":2,"files_restored":9})");
    QCOMPARE(odd->fraction, 1.0);
    QCOMPARE(odd->files_restored, 2);
    QVERIFY(!apirestic::restore_status_from_line(R"({"message_type":"verbose_status"})"));
}

QTEST_GUILESS_MAIN(TestBackupProgress)

#include "test_backupprogress.moc"
