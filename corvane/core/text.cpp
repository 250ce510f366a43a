/*
 * Turns numbers, paths and type information into short texts that do not follow the user's locale;
 * the file-count text takes its size part from the same byte formatter.
 */
#include "core/text.h"

#include "core/text_platform.h"

#include <QRegularExpression>

#include <cmath>

namespace corvane {

QString pretty_bytes(double bytes)
{
    static const char *const prefixes[] = {"", "K", "M", "G", "T", "P", "E", "Z"};
    double v = bytes;
    // Divides by 1024 until the value fits: 1536 becomes 1.5 with prefix K, "1.50 KB". fabs scales
    // negative sizes alike.
    for (const char *prefix : prefixes) {
        if (std::fabs(v) < 1024.0)
            return QString::number(v, 'f', 2) + QLatin1Char(' ') + QLatin1String(prefix)
                + QLatin1Char('B');
        v /= 1024.0;
    }
    return QString::number(v, 'f', 2) + QStringLiteral(" YB");
}

QString posix_path(const QString &path, Platform platform)
{
    if (platform == Platform::Windows) {
        QString p = path;
        return p.replace(QLatin1Char('\\'), QLatin1Char('/'));
    }
    return path;
}

QString format_selected_files(qint64 files, qint64 bytes)
{
    // Grouping by three with commas, whatever the user's locale.
    QString digits = QString::number(files < 0 ? -files : files);
    // Commas go in from the right, so one insertion does not shift the next position: "1234567"
    // takes them at 4, then at 1.
    for (qsizetype i = digits.size() - 3; i > 0; i -= 3)
        digits.insert(i, QLatin1Char(','));
    if (files < 0)
        digits.prepend(QLatin1Char('-'));
    return digits + QStringLiteral(" files / ") + pretty_bytes(double(bytes));
}

QString type_name(const std::type_info &type)
{
    if (const QString demangled = detail::demangled_name(type.name()); !demangled.isEmpty())
        return demangled;
    // MSVC's names are readable already, with a "class " or "struct " in front.
    QString name = QString::fromUtf8(type.name());
    name.remove(QRegularExpression(QStringLiteral("^(class|struct) ")));
    return name;
}

} // namespace corvane
