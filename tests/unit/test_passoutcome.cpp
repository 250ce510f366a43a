// The recorded pass outcomes: the failure spells and the notices they owe, the
// state file (one line, read back, a damaged one replaced), the engine's
// failures in reasons, and what the panel and the tray make of the state.

#include "core/config.h"
#include "core/outcomeview.h"
#include "core/passoutcome.h"
#include "core/paths.h"
#include "core/status.h"
#include "core/translator.h"
#include "tests/support/temphome.h"

#include <QFile>
#include <QScopeGuard>
#include <QTest>

using namespace corvane;

namespace {

// Local time, with no zone given. The expected texts name it as 09:00 on 1 March 2025, so changing
// it means changing those too.
const QDateTime T0 = QDateTime(QDate(2025, 3, 1), QTime(9, 0));

// Builds a pass from a short word, finished `minute` minutes after T0: minute 5 gives 09:05. A
// word that is not in the table gives a default PassOutcome rather than a failure, so a typing
// mistake in a row shows up only through its results.
PassOutcome outcome_of(const QString &word, int minute)
{
    // The fields are result, reason, time and count of unread items. The time is left empty here
    // and set on the copy below.
    static const QHash<QString, PassOutcome> outcomes {
        {QStringLiteral("ok"), {PassResult::Succeeded, PassReason::None, {}}},
        {QStringLiteral("down"), {PassResult::Failed, PassReason::ServiceUnreachable, {}}},
        {QStringLiteral("engine"), {PassResult::Failed, PassReason::EngineError, {}}},
        {QStringLiteral("stopped"), {PassResult::Stopped, PassReason::None, {}}},
        {QStringLiteral("manual"), {PassResult::Skipped, PassReason::ManualSchedule, {}}},
        // A snapshot made without two items the engine could not read.
        {QStringLiteral("partial"), {PassResult::Succeeded, PassReason::None, {}, 2}},
    };
    PassOutcome outcome = outcomes.value(word);
    outcome.at = T0.addSecs(60 * minute);
    return outcome;
}

QString notice_name(Notice notice)
{
    // There is no default branch, so compilers that check enum switches can point out a new Notice
    // value. None leaves the switch and becomes "-", which keeps the rows short.
    switch (notice) {
    case Notice::Failing:
        return QStringLiteral("failing");
    case Notice::Recovered:
        return QStringLiteral("recovered");
    case Notice::None:
        break;
    }
    return QStringLiteral("-");
}

} // namespace

// Most tests come in pairs, with the _data function supplying the rows. Those that use the state
// file work in a TempHome, and forget_pass_outcome_state() plays the part of a restart: what is
// asked next has to come from the file. The panel tests build an OutcomeState directly with
// apply_outcome() and need no state file.
class TestPassOutcome : public QObject
{
    Q_OBJECT
private slots:
    void spells_owe_one_notice_each_data();
    void spells_owe_one_notice_each();
    void state_file_round_trip_and_restart();
    void unread_items_in_the_state_file();
    void unread_items_value_data();
    void unread_items_value();
    void damaged_state_file_starts_afresh_data();
    void damaged_state_file_starts_afresh();
    void engine_failures_in_reasons_data();
    void engine_failures_in_reasons();
    void not_backed_up_notice_every_three_days();
    void panel_view_data();
    void panel_view();
    void not_backed_up_in_the_language_data();
    void not_backed_up_in_the_language();
    void unread_items_in_the_language_data();
    void unread_items_in_the_language();
};

void TestPassOutcome::spells_owe_one_notice_each_data()
{
    // Passes a minute apart; the notice each pass leaves for the panel to
    // take, taken after every pass.
    QTest::addColumn<QStringList>("passes");
    // One entry for each pass, "-" where nothing is owed.
    QTest::addColumn<QStringList>("notices");
    QTest::newRow("a first pass that fails") << QStringList {"down"} << QStringList {"failing"};
    // The reason changes from the service to the engine, yet it is the same spell: a different
    // reason alone is not worth another notice.
    QTest::newRow("second failure of a spell: nothing")
        << QStringList {"ok", "down", "engine"} << QStringList {"-", "failing", "-"};
    QTest::newRow("recovery after a spell") << QStringList {"down", "down", "ok", "ok"}
                                            << QStringList {"failing", "-", "recovered", "-"};
    // After "down", the stop and the skip leave the spell open, so the second "down" is not a new
    // one. The final "ok" still counts as a recovery.
    QTest::newRow("stopped and skipped passes neither end nor begin a spell")
        << QStringList {"down", "stopped", "manual", "down", "stopped", "ok"}
        << QStringList {"failing", "-", "-", "-", "-", "recovered"};
    QTest::newRow("a new spell after a recovery")
        << QStringList {"down", "ok", "engine"} << QStringList {"failing", "recovered", "failing"};
    QTest::newRow("a stop after success owes nothing")
        << QStringList {"ok", "stopped", "ok"} << QStringList {"-", "-", "-"};
}

void TestPassOutcome::spells_owe_one_notice_each()
{
    QFETCH(QStringList, passes);
    QFETCH(QStringList, notices);
    test::TempHome home;
    QStringList taken;
    for (int i = 0; i < passes.size(); ++i) {
        // The index doubles as the minute, so each pass is later than the one before.
        QVERIFY(record_pass_outcome(outcome_of(passes[i], i)));
        // Taking a notice also clears it. Otherwise a later pass that owes nothing would show the
        // earlier notice again.
        taken << notice_name(take_pending_notice());
    }
    QCOMPARE(taken, notices);
}

void TestPassOutcome::state_file_round_trip_and_restart()
{
    test::TempHome home;
    QVERIFY(record_pass_outcome(outcome_of(QStringLiteral("ok"), 0)));
    QVERIFY(record_pass_outcome(outcome_of(QStringLiteral("down"), 5)));
    const QByteArray written = test::read_bytes(PASS_OUTCOME_PATH());
    // One line of JSON, replaced whole.
    QCOMPARE(written.count('\n'), 1);
    // Together with the count of one newline this means exactly one line, although two passes were
    // recorded: the file is a snapshot of the state, not a journal.
    QVERIFY(written.endsWith('\n'));
    QVERIFY2(written.contains("\"result\":\"failed\"") && written.contains("service_unreachable"),
             written.constData());

    // A new start reads it back: the spell goes on, its notice still owed.
    forget_pass_outcome_state();
    // The failed pass came at minute 5, so the spell starts at T0 plus 300 seconds, while the last
    // success stays at T0.
    const OutcomeState state = pass_outcome_state();
    QVERIFY(state.failing());
    QCOMPARE(state.failing_reason, PassReason::ServiceUnreachable);
    QCOMPARE(state.failing_since, T0.addSecs(300));
    QCOMPARE(state.last_success_at, T0);
    QCOMPARE(state.last->result, PassResult::Failed);
    QCOMPARE(state.last->at, T0.addSecs(300));
    // The notice was not taken before the restart, so it must still be owed after it.
    QCOMPARE(take_pending_notice(), Notice::Failing);
    forget_pass_outcome_state();
    // Taking it has to reach the file too; otherwise each restart would announce the same failure
    // again.
    QCOMPARE(take_pending_notice(), Notice::None);
    // Another failure after the restart continues the spell read from the file and therefore owes
    // nothing new.
    QVERIFY(record_pass_outcome(outcome_of(QStringLiteral("down"), 10)));
    QCOMPARE(take_pending_notice(), Notice::None);
}

void TestPassOutcome::unread_items_in_the_state_file()
{
    test::TempHome home;
    QVERIFY(record_pass_outcome(outcome_of(QStringLiteral("partial"), 0)));
    QVERIFY2(test::read_bytes(PASS_OUTCOME_PATH()).contains("\"unread_items\":2"),
             test::read_bytes(PASS_OUTCOME_PATH()).constData());
    // Read back at the next start; the snapshot still counts as a success.
    forget_pass_outcome_state();
    OutcomeState state = pass_outcome_state();
    QCOMPARE(state.unread_items, qint64(2));
    QCOMPARE(state.last->result, PassResult::Succeeded);
    QCOMPARE(state.last_success_at, T0);
    // A stopped pass changes nothing in the last snapshot; a clean one clears it.
    QVERIFY(record_pass_outcome(outcome_of(QStringLiteral("stopped"), 5)));
    // The count belongs to the last snapshot, and a stopped pass makes none. Clearing the count
    // here would hide items that are still missing from the backup.
    QCOMPARE(pass_outcome_state().unread_items, qint64(2));
    QVERIFY(record_pass_outcome(outcome_of(QStringLiteral("ok"), 10)));
    QCOMPARE(pass_outcome_state().unread_items, qint64(0));
    // A count of zero is written by leaving the key out, so a missing key has to read as zero, as
    // the last check confirms.
    QVERIFY(!test::read_bytes(PASS_OUTCOME_PATH()).contains("unread_items"));
    forget_pass_outcome_state();
    QCOMPARE(pass_outcome_state().unread_items, qint64(0));
}

void TestPassOutcome::unread_items_value_data()
{
    // Raw JSON text that goes into the line as it stands, which is how the rows can hold values of
    // the wrong type.
    QTest::addColumn<QByteArray>("value"); // of the key; empty: no key at all
    QTest::addColumn<qint64>("unread_items");
    QTest::newRow("a file of an older version") << QByteArray() << qint64(0);
    QTest::newRow("a count") << QByteArray("7") << qint64(7);
    QTest::newRow("zero") << QByteArray("0") << qint64(0);
    QTest::newRow("negative") << QByteArray("-3") << qint64(0);
    // Not rounded to 2 or 3: a value that is no whole count is dropped.
    QTest::newRow("a fraction") << QByteArray("2.5") << qint64(0);
    // A valid JSON number, but far beyond what a qint64 can hold, so it must be rejected before
    // any conversion.
    QTest::newRow("out of range") << QByteArray("1e300") << qint64(0);
    QTest::newRow("a text") << QByteArray("\"2\"") << qint64(0);
    QTest::newRow("null") << QByteArray("null") << qint64(0);
    QTest::newRow("an object") << QByteArray("{\"n\":2}") << qint64(0);
}

void TestPassOutcome::unread_items_value()
{
    QFETCH(QByteArray, value);
    QFETCH(qint64, unread_items);
    QByteArray line = "{\"result\":\"succeeded\",\"at\":\"2025-03-01T09:00:00Z\","
                      "\"last_success_at\":\"2025-03-01T09:00:00Z\"";
    // For "7" the line ends in ,"unread_items":7} and for the empty row the key is missing
    // altogether.
    if (!value.isEmpty())
        line += ",\"unread_items\":" + value;
    line += '}';
    // A bad count is no reason to forget the rest of the state.
    const std::optional<OutcomeState> state = decode_outcome_state(line);
    QVERIFY(state);
    QCOMPARE(state->unread_items, unread_items);
    QVERIFY(state->last_success_at.isValid());
    // Encoding and decoding once more must give the same count. A rejected value has become zero
    // by then and does not return.
    QCOMPARE(decode_outcome_state(encode_outcome_state(*state))->unread_items, unread_items);
}

void TestPassOutcome::damaged_state_file_starts_afresh_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::newRow("not JSON") << QByteArray("{\"result\":\"fail");
    QTest::newRow("an array") << QByteArray("[1,2]");
    // Well-formed JSON, but without a known result the whole state is dropped. A bad count of
    // unread items, by contrast, costs just the count.
    QTest::newRow("an unknown result") << QByteArray("{\"result\":\"exploded\"}");
    // The length is given because the first byte is zero: without it the array would be taken for
    // an empty C string.
    QTest::newRow("binary junk") << QByteArray("\x00\xff\x13", 3);
}

void TestPassOutcome::damaged_state_file_starts_afresh()
{
    QFETCH(QByteArray, content);
    test::TempHome home;
    // Written directly, past the recording functions, to put content there that they would not
    // produce.
    QFile file(PASS_OUTCOME_PATH());
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
    // Closing flushes the buffered bytes, so the state is read from the complete content.
    file.close();
    const OutcomeState state = pass_outcome_state();
    // A damaged file must look like no history at all: neither a last pass nor a failure to
    // report.
    QVERIFY(!state.last);
    QVERIFY(!state.failing());
    // The next pass replaces it with a good line.
    QVERIFY(record_pass_outcome(outcome_of(QStringLiteral("engine"), 0)));
    forget_pass_outcome_state();
    // Asked after a simulated restart, so the good line must really have replaced the damaged
    // file.
    QCOMPARE(pass_outcome_state().failing_reason, PassReason::EngineError);
}

void TestPassOutcome::engine_failures_in_reasons_data()
{
    QTest::addColumn<int>("exit_code");
    QTest::addColumn<QString>("message");
    // Reasons are carried and compared as plain int values, so a failed comparison prints numbers,
    // not names.
    QTest::addColumn<int>("reason");
    // The exit code is enough without any message. In the next row the message is enough with the
    // general exit code 1.
    QTest::newRow("lock exit code") << 11 << "" << int(PassReason::RepositoryLocked);
    QTest::newRow("lock message")
        << 1 << "unable to create lock in backend: repository is already locked by PID 9"
        << int(PassReason::RepositoryLocked);
    QTest::newRow("storage refused the connection")
        << 1
        << "Fatal: unable to open config file: Head \"http://127.0.0.1:9/repo/x/config\": dial "
           "tcp 127.0.0.1:9: connect: connection refused"
        << int(PassReason::ServiceUnreachable);
    QTest::newRow("no such host") << 1 << "dial tcp: lookup storage.example: no such host"
                                  << int(PassReason::ServiceUnreachable);
    QTest::newRow("storage full (507)")
        << 1
        << "Save(<data/1234>) returned error, retrying: server response unexpected: 507 "
           "Insufficient Storage"
        << int(PassReason::StorageFull);
    // Anything that matches no more precise reason ends up as EngineError, including an empty
    // message.
    QTest::newRow("wrong password")
        << 1 << "Fatal: wrong password or no key found" << int(PassReason::EngineError);
    QTest::newRow("no message at all") << 1 << "" << int(PassReason::EngineError);
}

void TestPassOutcome::engine_failures_in_reasons()
{
    QFETCH(int, exit_code);
    QFETCH(QString, message);
    QFETCH(int, reason);
    QCOMPARE(int(engine_failure_reason(exit_code, message)), reason);
}

void TestPassOutcome::not_backed_up_notice_every_three_days()
{
    test::TempHome home;
    QVERIFY(record_pass_outcome(outcome_of(QStringLiteral("ok"), 0)));
    QVERIFY(record_pass_outcome(outcome_of(QStringLiteral("down"), 60)));
    // The last success is T0, so this is 4 March, 09:00. The failure an hour after T0 does not
    // restart the count.
    const QDateTime day3 = T0.addDays(NOT_BACKED_UP_DAYS);
    QVERIFY(!take_stale_notice(day3.addSecs(-1)));
    // The limit itself counts: one second earlier the answer was still no. A call that returns
    // true also starts the next waiting period, so the order of these calls matters.
    QVERIFY(take_stale_notice(day3));
    // Once while it lasts, until three more days have passed; a restart
    // does not repeat it, nor does a clock set back.
    QVERIFY(!take_stale_notice(day3.addSecs(3600)));
    forget_pass_outcome_state();
    QVERIFY(!take_stale_notice(day3.addDays(1)));
    QVERIFY(!take_stale_notice(day3.addDays(-2)));
    // 7 March, 09:00, three full days after the first notice. The refused calls in between did not
    // push it back.
    QVERIFY(take_stale_notice(day3.addDays(NOT_BACKED_UP_DAYS)));
    // A success ends it; the next stale spell is told again.
    QVERIFY(record_pass_outcome({PassResult::Succeeded, PassReason::None, day3.addDays(4)}));
    QVERIFY(!take_stale_notice(day3.addDays(5)));
    // The success came on 8 March, so 9 March is too early and 11 March, three days after it, is
    // due again. The notice taken on 7 March no longer plays a part.
    QVERIFY(take_stale_notice(day3.addDays(4 + NOT_BACKED_UP_DAYS)));
}

void TestPassOutcome::panel_view_data()
{
    QTest::addColumn<QStringList>("passes");
    QTest::addColumn<QString>("status_file");
    QTest::addColumn<int>("hours_later"); // after T0
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("last_backed_up");
    QTest::addColumn<bool>("warning");
    // panel_view() passes this same text in as the last-backed-up line, so rows that expect it say
    // that the view leaves the line alone.
    const QString backed = QStringLiteral("You are backed up as of 09:00 AM on Mar 01 2025");
    QTest::newRow("all well") << QStringList {"ok"} << "Idle" << 1 << "Idle" << backed << false;
    QTest::newRow("failed: the row says why, the last success stays named")
        << QStringList {"ok", "down"} << "Idle" << 1
        << "Last backup failed: the service cannot be reached" << backed << true;
    // A status other than "Idle" means that work is going on and takes the row. The failure is not
    // forgotten, though: the warning stays on until a pass succeeds.
    QTest::newRow("failed, but a new pass is under way: its status shows")
        << QStringList {"ok", "engine"} << "Preparing for backup" << 1 << "Preparing for backup"
        << backed << true;
    QTest::newRow("recovered") << QStringList {"ok", "down", "ok"} << "Idle" << 1 << "Idle"
                               << backed << false;
    // No success is known here, but fewer than three days have passed, so the given line still
    // stands.
    QTest::newRow("stopped after a failure: still failing")
        << QStringList {"down", "stopped"} << "Idle" << 1
        << "Last backup failed: the service cannot be reached" << backed << true;
    // Exactly 72 hours after the success. The skipped pass a minute later does not count as a
    // backup, and the warning comes on without any failure.
    QTest::newRow("three days on a manual schedule")
        << QStringList {"ok", "manual"} << "Idle" << 72 << "Idle"
        << "Not backed up since 09:00 AM on Mar 01 2025" << true;
    // With no success to count from, the days run from the start of the failing spell: the text
    // names 09:00, the time of the first failure, not of the second.
    QTest::newRow("never succeeded, three days failing")
        << QStringList {"engine", "engine"} << "Idle" << 73
        << "Last backup failed: the backup engine reported an error"
        << "Not backed up since 09:00 AM on Mar 01 2025" << true;
    QTest::newRow("just under three days")
        << QStringList {"ok", "manual"} << "Idle" << 71 << "Idle" << backed << false;
    // The snapshot exists (the check stays), but not everything is in it.
    const QString left_out
        = QStringLiteral("Last backup left out 2 items it could not read (see the backup log)");
    QTest::newRow("items left out")
        << QStringList {"partial"} << "Idle" << 1 << left_out << backed << false;
    QTest::newRow("items left out, a new pass under way: its status shows")
        << QStringList {"partial"} << "Preparing for backup" << 1 << "Preparing for backup"
        << backed << false;
    // Neither a stop nor a skip makes a snapshot, so the remark about the last one remains true.
    QTest::newRow("items left out, then stopped and skipped: still said")
        << QStringList {"partial", "stopped", "manual"} << "Idle" << 1 << left_out << backed
        << false;
    QTest::newRow("items left out, then a clean pass")
        << QStringList {"partial", "ok"} << "Idle" << 1 << "Idle" << backed << false;
    // A failure outranks the remark about left-out items, since the status row holds one message.
    QTest::newRow("items left out, then a failure: the failure shows")
        << QStringList {"partial", "down"} << "Idle" << 1
        << "Last backup failed: the service cannot be reached" << backed << true;
    // A pass with items left out is still a success: it ends the spell and turns the warning off.
    QTest::newRow("a failure ended by a pass that left items out")
        << QStringList {"down", "partial"} << "Idle" << 1 << left_out << backed << false;
}

void TestPassOutcome::panel_view()
{
    QFETCH(QStringList, passes);
    QFETCH(QString, status_file);
    QFETCH(int, hours_later);
    QFETCH(QString, status);
    QFETCH(QString, last_backed_up);
    QFETCH(bool, warning);
    OutcomeState state;
    // Folds the passes into one state without touching a file. For "ok", "down" the result is a
    // last success at T0 and a spell since 09:01.
    for (int i = 0; i < passes.size(); ++i)
        state = apply_outcome(state, outcome_of(passes[i], i));
    const OutcomeView view = outcome_view(
        state, status_file, QStringLiteral("You are backed up as of 09:00 AM on Mar 01 2025"),
        T0.addSecs(3600 * hours_later));
    QCOMPARE(view.status, status);
    QCOMPARE(view.last_backed_up, last_backed_up);
    QCOMPARE(view.warning, warning);
    // The note goes with the "Not backed up" line and not with the warning: a failure within the
    // first three days sets the warning but leaves the note empty.
    QCOMPARE(view.note.isEmpty(), !last_backed_up.startsWith(QLatin1String("Not backed up")));
}

namespace {

// The catalogues of `language` for one test (in a temporary home); the guard
// puts the program's own texts back.
auto in_language(const QString &language)
{
    // CORVANE_ASSET_DIR must be defined by the build as a string literal, since QStringLiteral
    // accepts nothing else.
    set_asset_root(QStringLiteral(CORVANE_ASSET_DIR));
    config().add_section(QStringLiteral("general"));
    // Set before init_translator(), which has to find the language already in the configuration.
    config().set(QStringLiteral("general"), QStringLiteral("language"), language);
    init_translator();
    // The caller must keep the guard in a named variable. If the result were discarded, it would
    // run at once and the test would see the program's own texts.
    return qScopeGuard([] {
        // The asset root goes back first, so that the second init_translator() no longer works
        // with the test's catalogues.
        set_asset_root(QString());
        init_translator();
    });
}

} // namespace

void TestPassOutcome::not_backed_up_in_the_language_data()
{
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("text");
    // English keeps the worker's form; the others write the time their own way.
    QTest::newRow("en") << "en"
                        << "Not backed up since 09:00 AM on Mar 01 2025";
    QTest::newRow("de") << "de"
                        << "Nicht gesichert seit 01.03.2025 09:00";
    QTest::newRow("fr") << "fr"
                        << "Aucune sauvegarde depuis 01/03/2025 09:00";
    QTest::newRow("ru") << "ru"
                        << "Нет резервной копии с 01.03.2025 09:00";
}

void TestPassOutcome::not_backed_up_in_the_language()
{
    QFETCH(QString, language);
    QFETCH(QString, text);
    test::TempHome home;
    // Declared after `home`, so it is destroyed first and the texts are put back while the
    // temporary home still exists.
    const auto restore = in_language(language);
    // The state file's times are UTC; the panel shows them as the worker
    // writes the last-backed-up time, in local time.
    QCOMPARE(not_backed_up_text(T0.toUTC()), text);
    // Both sides name the same instant, one given in UTC and one in local time. Showing the UTC
    // value unconverted would fail wherever local time differs from UTC.
    QCOMPARE(shown_time(T0.toUTC()), backed_up_time_text(T0));
    // The notification must say the same as the panel, so its summary is held to the same text.
    QCOMPARE(not_backed_up_notification(T0.toUTC()).summary, text);
}

void TestPassOutcome::unread_items_in_the_language_data()
{
    QTest::addColumn<QString>("language");
    QTest::addColumn<qint64>("count");
    QTest::addColumn<QString>("text");
    // The singular needs its own wording, "1 item", where the next row has "2 items".
    QTest::newRow("en 1") << "en" << qint64(1)
                          << "Last backup left out 1 item it could not read (see the backup log)";
    QTest::newRow("en 2") << "en" << qint64(2)
                          << "Last backup left out 2 items it could not read (see the backup log)";
    // From a thousand on, the number is grouped as the language does it, here with a comma.
    QTest::newRow("en 1200") << "en" << qint64(1200)
                             << "Last backup left out 1,200 items it could not read (see the "
                                "backup log)";
    QTest::newRow("de 1") << "de" << qint64(1)
                          << "Die letzte Sicherung hat 1 Element ausgelassen, das nicht gelesen "
                             "werden konnte (siehe Sicherungsprotokoll)";
    QTest::newRow("de 2") << "de" << qint64(2)
                          << "Die letzte Sicherung hat 2 Elemente ausgelassen, die nicht gelesen "
                             "werden konnten (siehe Sicherungsprotokoll)";
    // Russian uses the singular form for 21, as for other numbers that end in 1 but not in 11. A
    // simple test for "equals 1" would choose the wrong form.
    QTest::newRow("ru 21") << "ru" << qint64(21)
                           << "В последнюю копию не попал 21 элемент, который не "
                              "удалось прочитать (см. журнал копирования)";
    // Polish has a separate form for 2 to 4, which a plain choice between singular and plural
    // cannot give.
    QTest::newRow("pl 3") << "pl" << qint64(3)
                          << "Ostatnia kopia zapasowa pominęła 3 elementy, których nie udało "
                             "się odczytać (zobacz dziennik kopii zapasowej)";
}

void TestPassOutcome::unread_items_in_the_language()
{
    QFETCH(QString, language);
    QFETCH(qint64, count);
    QFETCH(QString, text);
    test::TempHome home;
    const auto restore = in_language(language);
    QCOMPARE(unread_items_text(count), text);
    OutcomeState state;
    // The fourth field is the count, so this is a successful pass that left `count` items out.
    state = apply_outcome(state, {PassResult::Succeeded, PassReason::None, T0, count});
    // The worker writes "Idle" in the language of the moment.
    const QString idle = translate(QStringLiteral("MainWindow"), "Idle");
    // The view has to recognise the translated "Idle". If it compared with the English word alone,
    // it would take this for a running pass and show the idle text instead of the remark.
    QCOMPARE(outcome_view(state, idle, QString(), T0.addSecs(60)).status, text);
}

// No test here opens a window, so a main() without a GUI application is enough, even for the
// panel's texts.
QTEST_GUILESS_MAIN(TestPassOutcome)
#include "test_passoutcome.moc"
