// The engine's output taken apart without a process: line splitting with its
// limit, backup messages, display texts, restore progress and error messages.

#include "core/apirestic_output.h"

#include <QJsonDocument>
#include <QtTest>

using namespace corvane::apirestic;

// Feeds hand-made bytes and texts straight into the functions that read the engine's output and
// compares what they return. Most tests come in pairs: a _data slot fills a table, and the slot of
// the same name runs once per row and fetches the columns by name. LineSplitter and
// UnreadItemCounter keep bytes between calls, so they are fed in pieces of chosen sizes and then
// asked to finish: the result must not depend on where a read happens to end. The optional types
// are registered here because QTest columns carry values through Qt's meta-type system.
Q_DECLARE_METATYPE(std::optional<qint64>)
Q_DECLARE_METATYPE(std::optional<QString>)

namespace {

// Every line the splitter hands on for these pieces; a cut line is marked "!".
QStringList split(const QByteArrayList &pieces, qsizetype max)
{
    // A new splitter for each call, so no bytes or cut state of one row can reach the next.
    LineSplitter splitter(max);
    QStringList out;
    auto take = [&out](const LineSplitter::Line &line) {
        out << (line.cut ? QStringLiteral("!") : QString()) + QString::fromUtf8(line.text);
    };
    for (const QByteArray &piece : pieces) {
        splitter.feed(piece);
        // Drained after each piece, because one piece can end several lines: "abcdefg\n1\n2\n"
        // gives three. An empty result means that no further line is ready yet, not that the input
        // is over.
        while (const auto line = splitter.next_line())
            take(*line);
    }
    // What is left without a line end comes out here: for "a\nb" the loop above yields "a" and
    // this one "b". It must follow the last feed.
    while (const auto line = splitter.finish())
        take(*line);
    return out;
}

} // namespace

// QTest finds the tables by name, so a test and its _data slot have to be renamed together.
class TestApiresticOutput : public QObject
{
    Q_OBJECT

private slots:
    void line_splitting_data()
    {
        QTest::addColumn<QByteArrayList>("pieces");
        QTest::addColumn<int>("max");
        QTest::addColumn<QStringList>("lines");
        // The "\r" and "\n" that end "de" arrive in a later piece than its text, so the "\r" can
        // be dropped only once the pieces are joined.
        QTest::newRow("lines across pieces")
            << QByteArrayList {"ab", "c\nde", "\r\nf"} << 100 << QStringList {"abc", "de", "f"};
        // An empty line is handed on as an empty text, while the final "\n" does not start another
        // line: four line ends give four lines.
        QTest::newRow("empty lines and CRLF")
            << QByteArrayList {"a\r\n\r\n\nb\n"} << 100 << QStringList {"a", "", "", "b"};
        // The limit counts the text without its line end: "abcd" plus "\n" is five bytes, yet
        // passes a limit of 4.
        QTest::newRow("a line of exactly the limit is whole")
            << QByteArrayList {"abcd\nxy\n"} << 4 << QStringList {"abcd", "xy"};
        QTest::newRow("one byte over the limit is cut, the next line intact")
            << QByteArrayList {"abcde\nxy\n"} << 4 << QStringList {"!abcd", "xy"};
        // The fourth byte makes the line too long. "d" and "e" are dropped, and the "\n" has to
        // end the dropping so that "z" starts a new line.
        QTest::newRow("an over-long line byte by byte")
            << QByteArrayList {"a", "b", "c", "d", "e", "\n", "z", "\n"} << 3
            << QStringList {"!abc", "z"};
        // "gh" still belongs to the line cut at "abc" and must not show up as a line of its own.
        // "more" is over the limit of 3 and has no end, so it is cut as well.
        QTest::newRow("the cut line's end comes with the next lines")
            << QByteArrayList {"abcdef", "gh\nok\n", "more"} << 3
            << QStringList {"!abc", "ok", "!mor"};
        QTest::newRow("lines held after a cut in the same piece")
            << QByteArrayList {"abcdefg\n1\n2\n"} << 3 << QStringList {"!abc", "1", "2"};
        // The cut line is handed on once: finish() must neither repeat it nor return the dropped
        // "ghi".
        QTest::newRow("an over-long line that never ends")
            << QByteArrayList {"abcdef", "ghi"} << 3 << QStringList {"!abc"};
        QTest::newRow("a last line without line end")
            << QByteArrayList {"a\nb"} << 100 << QStringList {"a", "b"};
        // No input gives no line at all, not one empty line.
        QTest::newRow("nothing") << QByteArrayList {} << 100 << QStringList {};
    }
    void line_splitting()
    {
        QFETCH(QByteArrayList, pieces);
        QFETCH(int, max);
        QFETCH(QStringList, lines);
        QCOMPARE(split(pieces, max), lines);
    }

    // A line of 20 MB arriving in pipe-sized pieces is never held beyond the
    // limit, and what follows it comes through whole.
    void long_line_is_held_to_the_limit()
    {
        // Built without a limit, so the default applies; the size check below expects it to be
        // MAX_ENGINE_LINE_BYTES.
        LineSplitter splitter;
        // 320 pieces of 64 KiB make 20971520 bytes, the 20 MB line.
        const QByteArray piece(64 * 1024, 'x');
        splitter.feed("{\"message_type\":\"status\"}\n");
        QCOMPARE(splitter.next_line()->text, QByteArray("{\"message_type\":\"status\"}"));
        QList<LineSplitter::Line> lines;
        qsizetype most_pending = 0;
        for (int i = 0; i < 320; ++i) {
            splitter.feed(piece);
            // Measured between feed() and next_line(), while the new piece is still counted. That
            // is why the bound below allows one piece on top of the limit.
            most_pending = std::max(most_pending, splitter.pending());
            while (auto line = splitter.next_line())
                lines << *line;
        }
        // The "x\n" ends the long line. Without it "after" would count as part of the dropped
        // rest.
        splitter.feed("x\nafter\n");
        while (auto line = splitter.next_line())
            lines << *line;
        QVERIFY(most_pending <= MAX_ENGINE_LINE_BYTES + piece.size());
        // The status line was taken before the list was filled, so what remains is the cut line
        // and "after".
        QCOMPARE(lines.size(), 2);
        QVERIFY(lines[0].cut);
        QCOMPARE(lines[0].text.size(), MAX_ENGINE_LINE_BYTES);
        QVERIFY(!lines[1].cut);
        QCOMPARE(lines[1].text, QByteArray("after"));
        QCOMPARE(splitter.pending(), 0);
    }

    void backup_messages_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<std::optional<qint64>>("files");
        QTest::addColumn<std::optional<qint64>>("bytes");
        QTest::addColumn<std::optional<QString>>("current");
        QTest::addColumn<bool>("summary");
        // The two empty values differ in type because a cell must have exactly the type its column
        // was declared with.
        const std::optional<qint64> none;
        const std::optional<QString> no_file;
        // Of several current files the first one is taken.
        QTest::newRow("progress") << QByteArray(
            R"({"message_type":"status","files_done":3,"bytes_done":1536,)"
            R"("current_files":["/a/b.txt","/c"]})")
                                  << std::optional<qint64>(3) << std::optional<qint64>(1536)
                                  << std::optional<QString>("/a/b.txt") << false;
        // The counts are taken as a pair: 3 files without a byte count give neither number.
        QTest::newRow("files without bytes: no counts")
            << QByteArray(R"({"files_done":3})") << none << none << no_file << false;
        // The totals 9 and 99 replace the running counts of 1, which may stand in the same
        // message.
        QTest::newRow("summary totals win over progress counts")
            << QByteArray(R"({"message_type":"summary","files_done":1,"bytes_done":1,)"
                          R"("total_files_processed":9,"total_bytes_processed":99})")
            << std::optional<qint64>(9) << std::optional<qint64>(99) << no_file << true;
        QTest::newRow("summary without totals")
            << QByteArray(R"({"message_type":"summary"})") << none << none << no_file << true;
        // 1e30 does not fit into a qint64. As the counts go together, the valid 5 bytes are
        // dropped with it.
        QTest::newRow("a count beyond 64 bits is no count")
            << QByteArray(R"({"files_done":1e30,"bytes_done":5})") << none << none << no_file
            << false;
        // 2.9 becomes 2, not 3, and the text "17" is read as a number.
        QTest::newRow("fractions cut, digits as text taken")
            << QByteArray(R"({"files_done":2.9,"bytes_done":"17"})") << std::optional<qint64>(2)
            << std::optional<qint64>(17) << no_file << false;
        // A plain string is not taken as a path, although it looks like one.
        QTest::newRow("current_files that is no list")
            << QByteArray(R"({"current_files":"/a"})") << none << none << no_file << false;
        QTest::newRow("current_files empty")
            << QByteArray(R"({"current_files":[]})") << none << none << no_file << false;
    }
    void backup_messages()
    {
        QFETCH(QByteArray, json);
        QFETCH(std::optional<qint64>, files);
        QFETCH(std::optional<qint64>, bytes);
        QFETCH(std::optional<QString>, current);
        QFETCH(bool, summary);
        // Text that does not parse would become an empty object here and pass for a message
        // without fields, so the JSON in the rows must be well formed.
        const BackupMessage message = backup_message(QJsonDocument::fromJson(json).object());
        QCOMPARE(message.files, files);
        QCOMPARE(message.bytes, bytes);
        QCOMPARE(message.current_file, current);
        QCOMPARE(message.summary, summary);
    }

    void backup_lines_data()
    {
        QTest::addColumn<QByteArray>("line");
        // The kind travels as int, which spares registering the enum as a meta-type; both sides of
        // the comparison are cast.
        QTest::addColumn<int>("kind");
        QTest::newRow("blank") << QByteArray(" \t\r") << int(BackupLine::Blank);
        QTest::newRow("object with spaces around")
            << QByteArray("  {\"a\":1}  ") << int(BackupLine::Message);
        // Valid JSON still counts as NotJson unless it is an object, since the messages are
        // objects.
        QTest::newRow("JSON but no object") << QByteArray("[1]") << int(BackupLine::NotJson);
        // What the splitter leaves of an over-long message has lost its closing brackets and no
        // longer parses, so it ends up with the lines that are not JSON.
        QTest::newRow("a cut line")
            << QByteArray("{\"current_files\":[\"/aaa") << int(BackupLine::NotJson);
    }
    void backup_lines()
    {
        QFETCH(QByteArray, line);
        QFETCH(int, kind);
        QCOMPARE(int(parse_backup_line(line).kind), kind);
    }

    void display_texts_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("shown");
        // One UTF-16 unit, so the ellipsis takes a single place of the limit.
        const QString ellipsis(QChar(0x2026));
        QTest::newRow("short text unchanged") << "Processing a.txt"
                                              << "Processing a.txt";
        QTest::newRow("exactly the limit") << QString(MAX_STATUS_CHARS, QLatin1Char('a'))
                                           << QString(MAX_STATUS_CHARS, QLatin1Char('a'));
        // The start keeps 11 + 69 = 80 units and the end 75 + 4 = 79, which with the ellipsis
        // makes 160. These lengths are written out for that limit and have to change with it.
        QTest::newRow("long text keeps both ends")
            << QStringLiteral("Processing ") + QString(1000000, QLatin1Char('n'))
                + QStringLiteral(".pdf")
            << QStringLiteral("Processing ") + QString(69, QLatin1Char('n')) + ellipsis
                + QString(75, QLatin1Char('n')) + QStringLiteral(".pdf");
    }
    void display_texts()
    {
        QFETCH(QString, text);
        QFETCH(QString, shown);
        const QString out = shorten_for_display(text);
        QCOMPARE(out, shown);
        QVERIFY(out.size() <= MAX_STATUS_CHARS);
    }

    // Characters outside the basic plane are two code units: never split.
    void display_text_keeps_character_pairs()
    {
        // 200 characters of two units each make 400 units, longer than each limit tried below.
        QString text;
        for (int i = 0; i < 200; ++i)
            text += QString::fromUcs4(U"\U0001F600");
        // After the ellipsis a limit of 160 leaves 159 units and one of 10 leaves 9. Whole pairs
        // cannot fill an odd number, so the result may be shorter than the limit, and the check is
        // "<=".
        for (const qsizetype max : {160, 161, 10, 11}) {
            const QString out = shorten_for_display(text, max);
            QVERIFY(out.size() <= max);
            QVERIFY2(out.isValidUtf16(), qPrintable(QString::number(max)));
        }
    }

    void path_base_names_data()
    {
        QTest::addColumn<QString>("path");
        // The rule is passed in rather than taken from the platform, so both can be tested on the
        // same machine.
        QTest::addColumn<bool>("windows");
        QTest::addColumn<QString>("name");
        QTest::newRow("unix path") << "/home/a/50% off.txt" << false << "50% off.txt";
        // Outside Windows a backslash is an ordinary character of a file name and must not end a
        // folder.
        QTest::newRow("backslash kept elsewhere") << "/a/b\\c" << false << "b\\c";
        // With the Windows rule both separators count, even mixed in one path, and the last of
        // either kind decides.
        QTest::newRow("windows path") << "C:\\Users\\a/b\\c.txt" << true << "c.txt";
        QTest::newRow("no separator") << "name" << false << "name";
    }
    void path_base_names()
    {
        QFETCH(QString, path);
        QFETCH(bool, windows);
        QFETCH(QString, name);
        QCOMPARE(path_base_name(path, windows), name);
    }

    void restore_progress_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<std::optional<QString>>("progress");
        const std::optional<QString> none;
        // The fraction becomes a percentage with two decimals: 0.421 is shown as "42.10".
        QTest::newRow("status") << QByteArray(R"({"message_type":"status","percent_done":0.421})")
                                << std::optional<QString>("42.10");
        QTest::newRow("status, all done, spaces around")
            << QByteArray("  {\"message_type\":\"status\",\"percent_done\":1}\r")
            << std::optional<QString>("100.00");
        // A summary has no percent_done; its arrival alone means 100.
        QTest::newRow("summary") << QByteArray(R"({"message_type":"summary","files_restored":3})")
                                 << std::optional<QString>("100.00");
        // Held to the range 0 to 1 before it is shown: 7 gives "100.00", not "700.00", and -0.5 in
        // the next row gives "0.00".
        QTest::newRow("fraction above one shown as done")
            << QByteArray(R"({"message_type":"status","percent_done":7})")
            << std::optional<QString>("100.00");
        QTest::newRow("negative fraction shown as nothing done")
            << QByteArray(R"({"message_type":"status","percent_done":-0.5})")
            << std::optional<QString>("0.00");
        // No value instead of "0.00", so the caller can tell a line that says nothing about
        // progress from one that reports none.
        QTest::newRow("status without a fraction")
            << QByteArray(R"({"message_type":"status"})") << none;
        // Stricter than the backup counts, where digits as text are taken.
        QTest::newRow("fraction as text")
            << QByteArray(R"({"message_type":"status","percent_done":"0.5"})") << none;
        QTest::newRow("other message")
            << QByteArray(R"({"message_type":"verbose_status"})") << none;
        QTest::newRow("not JSON") << QByteArray("restoring <Snapshot 1234>") << none;
        QTest::newRow("blank") << QByteArray("   ") << none;
    }
    void restore_progress()
    {
        QFETCH(QByteArray, line);
        QFETCH(std::optional<QString>, progress);
        QCOMPARE(restore_progress_from_line(line), progress);
    }

    void engine_error_messages_data()
    {
        QTest::addColumn<QByteArray>("error_output");
        QTest::addColumn<QString>("message");
        // The exit_error message wins over the earlier error. Its inner line break becomes "; ",
        // and the one at its end disappears.
        QTest::newRow("closing JSON error, its lines joined")
            << QByteArray("{\"message_type\":\"error\",\"error\":{\"message\":\"x\"}}\n"
                          "{\"message_type\":\"exit_error\",\"code\":11,\"message\":\"unable to "
                          "create lock in backend: repository is already locked exclusively by "
                          "PID 7 on desk\\nlock was created at 2025-01-01\\n\"}\n")
            << "unable to create lock in backend: repository is already locked exclusively by "
               "PID 7 on desk; lock was created at 2025-01-01";
        // The escapes stand outside the braces, so they have to go before the line can be read as
        // JSON.
        QTest::newRow("terminal escapes removed")
            << QByteArray("\x1b[2K{\"message_type\":\"exit_error\",\"code\":1,\"message\":"
                          "\"Fatal: wrong password\"}\x1b[2K\n")
            << "Fatal: wrong password";
        // The empty lines at the end are passed over, so the last line with text is meant.
        QTest::newRow("plain text: its last line")
            << QByteArray("some warning\nFatal: unable to open config file\n\n")
            << "Fatal: unable to open config file";
        // A "\r" ends a line as "\n" does, which drops the progress text. The tab turns into a
        // space and the control byte vanishes.
        QTest::newRow("carriage returns and controls")
            << QByteArray("progress 10%\rFatal:\tbad\x01 thing\r") << "Fatal: bad thing";
        QTest::newRow("nothing") << QByteArray() << "";
    }
    void engine_error_messages()
    {
        QFETCH(QByteArray, error_output);
        QFETCH(QString, message);
        QCOMPARE(engine_error_message(error_output), message);
    }

    void engine_error_message_is_bounded()
    {
        const QByteArray huge
            = "{\"message_type\":\"exit_error\",\"message\":\"" + QByteArray(5000, 'm') + "\"}\n";
        // The ellipsis is counted within the limit: 99 characters of the message and the sign make
        // 100.
        const QString out = engine_error_message(huge, 100);
        QCOMPARE(out.size(), 100);
        QVERIFY(out.endsWith(QChar(0x2026)));
        // Only the end of a long error output is read.
        const QByteArray long_output = QByteArray(200000, 'a') + "\nFatal: the end\n";
        QCOMPARE(engine_error_message(long_output), QStringLiteral("Fatal: the end"));
    }

    void lock_failures_data()
    {
        QTest::addColumn<int>("exit_code");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("lock");
        // Exit code 11 is enough by itself, even with an empty message; in the next row the
        // message is enough with another code.
        QTest::newRow("the lock exit code") << 11 << "" << true;
        QTest::newRow("the lock message") << 1 << "repository is already locked by PID 3" << true;
        QTest::newRow("another failure") << 1 << "Fatal: wrong password" << false;
    }
    void lock_failures()
    {
        QFETCH(int, exit_code);
        QFETCH(QString, message);
        QFETCH(bool, lock);
        QCOMPARE(is_lock_failure(exit_code, message), lock);
    }

    void unread_items_data()
    {
        QTest::addColumn<QByteArray>("error_output");
        QTest::addColumn<int>("piece"); // fed in pieces of this many bytes
        QTest::addColumn<qint64>("count");
        // One of the engine's error lines, as it writes them to its error output.
        const auto error = [](const char *during, const char *item) -> QByteArray {
            // The item goes into the JSON without escaping, so a quote or backslash in it would
            // break the line.
            return QByteArray(R"({"message_type":"error","error":{"message":"permission denied"},)")
                + "\"during\":\"" + during + "\",\"item\":\"" + item + "\"}\n";
        };
        const QByteArray exit_error = R"({"message_type":"exit_error","code":3,"message":"x"})";
        // Three errors but two items: "/h/locked" is reported by the scan and again by the
        // archival, and the exit_error adds nothing. Fed byte by byte.
        const QByteArray both = error("scan", "/h/locked") + error("archival", "/h/locked")
            + error("archival", "/h/gone.txt") + exit_error + '\n';
        QTest::newRow("scanned and read: one item") << both << 1 << qint64(2);
        // chopped(1) takes the last "\n" away, so the second error is a line without an end and
        // must still be counted.
        const QByteArray unended = error("archival", "/h/a") + error("archival", "/h/b").chopped(1);
        QTest::newRow("in one piece, the last line without its end")
            << unended << 100000 << qint64(2);
        const QByteArray twice = error("archival", "/h/a") + error("archival", "/h/a");
        QTest::newRow("the same error twice") << twice << 7 << qint64(1);
        // Near misses: plain text with the word "during", an error of another phase, and a status
        // message that has both fields of a reading error.
        const QByteArray none = exit_error + "\nrepository 1234 opened\nnot json \"during\"\n"
            + error("restore", "/x") + R"({"message_type":"status","during":"scan","item":"/x"})";
        QTest::newRow("no errors of reading") << none << 3 << qint64(0);
        QTest::newRow("an error without its item")
            << QByteArray(R"({"message_type":"error","during":"archival"})") << 5 << qint64(0);
    }
    void unread_items()
    {
        QFETCH(QByteArray, error_output);
        QFETCH(int, piece);
        QFETCH(qint64, count);
        UnreadItemCounter counter;
        // mid() shortens the last piece to what is left. The piece size must be above 0, or the
        // loop would not advance.
        for (qsizetype at = 0; at < error_output.size(); at += piece)
            counter.feed(error_output.mid(at, piece));
        // Called after the last piece, so that a line without an end is included in the number.
        QCOMPARE(counter.finish(), count);
    }
};

// A QCoreApplication is enough here, so no display is needed. The moc output is included below
// because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestApiresticOutput)
#include "test_apirestic_output.moc"
