// Snapshot records as the restore shows them: their order across time-zone
// offsets, their labels, and the engine pattern that restores a listed path.

#include "core/restorethread.h"
#include "core/snapshotsthread.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QLocale>
#include <QTest>

using namespace corvane;

namespace {

// Holds just the two fields these tests depend on: the id tells records apart after sorting, the
// time drives order and label.
QJsonObject record(const QString &id, const QString &time)
{
    return QJsonObject {{QStringLiteral("id"), id}, {QStringLiteral("time"), time}};
}

} // namespace

// Qt Test runs each slot once per row of the slot with the same name plus _data. QFETCH finds the
// values by column name, so variable names and column names must agree.
class TestSnapshots : public QObject
{
    Q_OBJECT
private slots:
    void order_by_instant_data();
    void order_by_instant();
    void instant_of_a_time_data();
    void instant_of_a_time();
    void label_data();
    void label();
    void label_is_english_in_any_language();
    void include_pattern_data();
    void include_pattern();
};

void TestSnapshots::order_by_instant_data()
{
    QTest::addColumn<QStringList>("times"); // id i has times[i]
    QTest::addColumn<QStringList>("newest_first");

    // 10:30+02:00 is 08:30 UTC, before 09:15Z, though its text sorts after.
    QTest::newRow("two offsets") << QStringList {"2024-05-01T10:30:00.5+02:00",
                                                 "2024-05-01T09:15:00Z"}
                                 << QStringList {"1", "0"};
    // 23:00-05:00 is 04:00 UTC on May 2, an hour after the other record, though its text shows the
    // earlier date.
    QTest::newRow("west of Greenwich")
        << QStringList {"2024-05-01T23:00:00-05:00", "2024-05-02T03:00:00+00:00"}
        << QStringList {"0", "1"};
    // All three share the same second and differ by a nanosecond each. A comparison in
    // milliseconds would see them as equal.
    QTest::newRow("nanoseconds decide")
        << QStringList {"2024-05-01T10:00:00.000000001Z", "2024-05-01T10:00:00.000000002Z",
                        "2024-05-01T10:00:00Z"}
        << QStringList {"1", "0", "2"};
    // Readable times come first, newest first: 2021, then 2020. The rest follow in descending text
    // order, "zz" before "yesterday".
    QTest::newRow("unreadable times last, by their text")
        << QStringList {"yesterday", "2020-01-01T00:00:00Z", "zz", "2021-01-01T00:00:00Z"}
        << QStringList {"3", "1", "2", "0"};
    QTest::newRow("empty list") << QStringList {} << QStringList {};
}

void TestSnapshots::order_by_instant()
{
    QFETCH(QStringList, times);
    QFETCH(QStringList, newest_first);
    QJsonArray records;
    // The id is the position in the input, so the expected lists name input positions in sorted
    // order.
    for (int i = 0; i < times.size(); ++i)
        records.append(record(QString::number(i), times.at(i)));
    QStringList ids;
    for (const QJsonValue &r : sort_snapshots(records))
        ids << r.toObject().value(QStringLiteral("id")).toString();
    QCOMPARE(ids, newest_first);
}

// An instant is a pair: whole seconds since 1970-01-01 UTC, and the fraction in nanoseconds. In
// unreadable rows both numbers are fillers that are not compared.
void TestSnapshots::instant_of_a_time_data()
{
    QTest::addColumn<QString>("time");
    QTest::addColumn<bool>("readable");
    QTest::addColumn<qint64>("seconds");
    QTest::addColumn<int>("nanoseconds");
    QTest::newRow("UTC") << "1970-01-01T00:00:01Z" << true << qint64(1) << 0;
    // 01:00 at +01:00 is midnight UTC, hence 0 seconds, and .25 is 250000000 ns.
    QTest::newRow("offset and fraction")
        << "1970-01-01T01:00:00.25+01:00" << true << qint64(0) << 250000000;
    // Ten digits are still readable; the tenth, finer than a nanosecond, is dropped.
    QTest::newRow("more than nine digits")
        << "2000-01-01T00:00:00.1234567891Z" << true << qint64(946684800) << 123456789;
    // Without an offset the text names no single instant, so it counts as unreadable.
    QTest::newRow("no zone") << "2024-05-01T10:00:00" << false << qint64(0) << 0;
    QTest::newRow("no such day") << "2023-02-30T10:00:00Z" << false << qint64(0) << 0;
    QTest::newRow("trailing text") << "2024-05-01T10:00:00Z and more" << false << qint64(0) << 0;
    QTest::newRow("empty") << "" << false << qint64(0) << 0;
}

void TestSnapshots::instant_of_a_time()
{
    QFETCH(QString, time);
    QFETCH(bool, readable);
    QFETCH(qint64, seconds);
    QFETCH(int, nanoseconds);
    const auto instant = snapshot_instant(time);
    QCOMPARE(instant.has_value(), readable);
    // A mismatch above has already left the function, so the optional holds a value whenever it is
    // read here.
    if (readable)
        QCOMPARE(*instant, std::make_pair(seconds, nanoseconds));
}

// Labels show the clock time as recorded, on a 12-hour clock, without fraction or offset.
void TestSnapshots::label_data()
{
    QTest::addColumn<QString>("time");
    QTest::addColumn<QString>("label");
    // Hour 0 must appear as 12 AM, and hour 12 in the next row as 12 PM.
    QTest::newRow("half past midnight") << "2021-01-21T00:30:00.123+01:00"
                                        << "Jan 21 2021 12:30:00 AM";
    QTest::newRow("half past noon") << "2021-01-21T12:30:00Z"
                                    << "Jan 21 2021 12:30:00 PM";
    // Converting to UTC would give 01:30 AM on Jan 22; the label keeps 17:30 as 05:30 PM.
    QTest::newRow("afternoon, no conversion") << "2021-01-21T17:30:00.987654321-08:00"
                                              << "Jan 21 2021 05:30:00 PM";
    // A local clock that skips this hour must not move the recorded time.
    QTest::newRow("inside a daylight-saving gap") << "2021-03-28T02:30:00+01:00"
                                                  << "Mar 28 2021 02:30:00 AM";
    QTest::newRow("unreadable time shows as text") << "not a time at all"
                                                   << "not a time at all";
}

void TestSnapshots::label()
{
    QFETCH(QString, time);
    QFETCH(QString, label);
    QCOMPARE(snapshot_label(record(QStringLiteral("x"), time)), label);
}

void TestSnapshots::label_is_english_in_any_language()
{
    // A default-constructed QLocale takes the current default, kept here so it can be put back.
    const QLocale before;
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    const QString label
        = snapshot_label(record(QStringLiteral("x"), QStringLiteral("2021-12-03T18:05:09Z")));
    // Restored before the comparison, because a failing QCOMPARE returns at once and would leave
    // German set for later tests.
    QLocale::setDefault(before);
    QCOMPARE(label, QStringLiteral("Dec 03 2021 06:05:09 PM"));
}

void TestSnapshots::include_pattern_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("pattern");
    QTest::newRow("plain path unchanged") << "/home/anna/Jürgen Groß/report 1.pdf"
                                          << "/home/anna/Jürgen Groß/report 1.pdf";
    // Each of [, * and ? is wrapped in brackets, which makes it a class of one literal character.
    // The closing ] stays bare, since no open class precedes it.
    QTest::newRow("glob characters literal") << "/d/a[1]*?.txt"
                                             << "/d/a[[]1][*][?].txt";
    // After C++ unescaping, the path has one backslash and the pattern has two inside the
    // brackets, as a backslash also escapes within a class.
    QTest::newRow("backslash literal") << "/d/back\\slash"
                                       << "/d/back[\\\\]slash";
    QTest::newRow("quote and line break as they are") << "/d/say \"hi\"\nnow"
                                                      << "/d/say \"hi\"\nnow";
    // U+FFFD stands where the original byte was lost, so it cannot be matched literally. Each one
    // becomes a ?, which matches any single character there, so similarly named files can match
    // too.
    QTest::newRow("a byte that was not UTF-8")
        << QStringLiteral("/d/bad\uFFFD\uFFFDname") << "/d/bad??name";
    QTest::newRow("root") << "/"
                          << "/";
}

void TestSnapshots::include_pattern()
{
    QFETCH(QString, path);
    QFETCH(QString, pattern);
    // Patterns are compared as text only; no matching against real files takes place here.
    QCOMPARE(restore_include_pattern(path), pattern);
}

QTEST_GUILESS_MAIN(TestSnapshots)
#include "test_snapshots.moc"
