// libFuzzer target for the handling of the engine's output: any bytes, fed in
// pieces of any size, come out as lines that keep to the limit (and that are
// exactly the input's lines when none was too long), and every reader of a
// line (backup progress, display text, restore progress, error message, the
// count of items a backup could not read) takes whatever a line holds.
//
// The first input byte chooses the line limit (0: the program's own, else that
// many bytes, so that cut lines are common), the second the piece size.

#include "core/apirestic_output.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

using namespace corvane::apirestic;

namespace {

[[noreturn]] void fail(const char *what)
{
    fprintf(stderr, "fuzz_engine_output: %s\n", what);
    abort();
}

// The input's lines as a plain split makes them; nothing when one of them is
// longer than the limit (then the splitter must cut).
std::optional<QList<QByteArray>> plain_lines(const QByteArray &input, qsizetype max)
{
    QList<QByteArray> lines = input.split('\n');
    const bool terminated = input.endsWith('\n') || input.isEmpty();
    if (terminated)
        lines.removeLast();
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (lines[i].size() > max)
            return std::nullopt;
        if ((i + 1 < lines.size() || terminated) && lines[i].endsWith('\r'))
            lines[i].chop(1);
    }
    return lines;
}

void read_line(const LineSplitter::Line &line, bool windows)
{
    const BackupLine parsed = parse_backup_line(line.text);
    if (parsed.kind == BackupLine::Message) {
        const BackupMessage message = backup_message(parsed.object);
        if (message.files.has_value() != message.bytes.has_value())
            fail("one count without the other");
        if (message.current_file) {
            const QString name = path_base_name(*message.current_file, windows);
            const QString status = shorten_for_display(QStringLiteral("Processing ") + name);
            if (status.size() > MAX_STATUS_CHARS)
                fail("status text over the limit");
            if (name.isValidUtf16() && !status.isValidUtf16())
                fail("status text split a character pair");
        }
    }
    if (const std::optional<QString> progress = restore_progress_from_line(line.text)) {
        bool ok = false;
        const double percent = progress->toDouble(&ok);
        if (!ok || percent < 0 || percent > 100)
            fail("restore progress out of range");
    }
    const QString message = engine_error_message(line.text, 200);
    if (message.size() > 200 || message.contains(QLatin1Char('\n')))
        fail("error message not one bounded line");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const qsizetype max = data[0] == 0 ? MAX_ENGINE_LINE_BYTES : qsizetype(data[0]);
    const qsizetype piece = 1 + qsizetype(data[1]);
    const bool windows = data[1] & 1;
    const QByteArray input(reinterpret_cast<const char *>(data) + 2, qsizetype(size) - 2);

    LineSplitter splitter(max);
    UnreadItemCounter unread;
    QList<QByteArray> lines;
    bool any_cut = false;
    auto take = [&](const LineSplitter::Line &line) {
        if (line.text.size() > max)
            fail("line over the limit");
        if (line.text.contains('\n'))
            fail("line end inside a line");
        any_cut = any_cut || line.cut;
        lines << line.text;
        read_line(line, windows);
    };
    for (qsizetype offset = 0; offset < input.size(); offset += piece) {
        const QByteArrayView slice
            = QByteArrayView(input).sliced(offset, std::min(piece, input.size() - offset));
        splitter.feed(slice);
        unread.feed(slice);
        while (const std::optional<LineSplitter::Line> line = splitter.next_line())
            take(*line);
        if (splitter.pending() > max)
            fail("more held back than the longest line");
    }
    while (const std::optional<LineSplitter::Line> line = splitter.finish())
        take(*line);
    if (splitter.pending() != 0)
        fail("bytes left after the end");

    const std::optional<QList<QByteArray>> expected = plain_lines(input, max);
    if (expected.has_value() == any_cut)
        fail("a line was cut although none was too long, or the other way round");
    if (expected && *expected != lines)
        fail("lines differ from the input's");

    // Every item counted was named on a line of its own.
    if (unread.finish() > input.count('\n') + 1)
        fail("more unread items than error lines");

    const QString message = engine_error_message(input);
    if (message.size() > 1000 || message.contains(QLatin1Char('\n')))
        fail("error message of the whole input not one bounded line");
    return 0;
}
