#include "gui/look.h"

#include "core/paths.h"

#include <QIcon>
#include <QLabel>
#include <QPixmap>
#include <QVariant>
#include <QWidget>

namespace corvane::look {

namespace {

QString colours(const char *background, const char *text)
{
    return QStringLiteral("background: %1; color: %2;")
        .arg(QLatin1String(background), QLatin1String(text));
}

QString panel()
{
    return QStringLiteral("background: %1; border-radius: 5px;").arg(QLatin1String(PANEL));
}

QString button()
{
    // The text keeps its colour in every state; only the background follows
    // the pointer. A disabled button fades so a waiting window reads as such.
    return QStringLiteral(
               "QPushButton { background: %1; color: %2; border-radius: 5px; padding: 3px 10px; }\n"
               "QPushButton:hover { background: %3; }\n"
               "QPushButton:pressed { background: %4; }\n"
               "QPushButton:disabled { color: rgba(11,94,215,0.5); }")
        .arg(QLatin1String(BUTTON_BACKGROUND), QLatin1String(BUTTON_TEXT),
             QLatin1String(BUTTON_HOVER), QLatin1String(BUTTON_PRESSED));
}

QString tabs()
{
    return QStringLiteral(
               "QTabWidget::pane { border: 0; }\n"
               "QTabBar { border-radius: 5px; padding: 5px 20px; }\n"
               "QTabBar::tab { background: %1; border-radius: 5px; padding: 5px 20px; }\n"
               "QTabBar::tab:hover { background: rgba(255,255,255,0.2); }\n"
               "QTabBar::tab:selected { color: %2; background: %3; }")
        .arg(QLatin1String(PANEL), QLatin1String(BUTTON_TEXT), QLatin1String(BUTTON_HOVER));
}

QString escaped(const QString &text)
{
    return text.toHtmlEscaped();
}

} // namespace

QString style_for(const QString &role)
{
    if (role == QLatin1String("window"))
        return colours(BACKGROUND, TEXT);
    if (role == QLatin1String("panel") || role == QLatin1String("list"))
        return panel();
    if (role == QLatin1String("button"))
        return button();
    if (role == QLatin1String("input"))
        return colours(BUTTON_BACKGROUND, BUTTON_TEXT);
    if (role == QLatin1String("plain"))
        return QStringLiteral("background: none; border: 0; color: %1;").arg(QLatin1String(TEXT));
    // A picture inside a panel: without this it would take the panel's
    // translucent background a second time.
    if (role == QLatin1String("image"))
        return QStringLiteral("background: none; border: 0;");
    if (role == QLatin1String("tabs"))
        return tabs();
    return QString();
}

void apply_look(QWidget *root)
{
    if (!root)
        return;
    const auto apply_one = [](QWidget *widget) {
        const QVariant role = widget->property("look");
        if (role.isValid())
            widget->setStyleSheet(style_for(role.toString()));
    };
    apply_one(root);
    const auto children = root->findChildren<QWidget *>();
    for (QWidget *child : children)
        apply_one(child);
}

void tag_labels(QWidget *root)
{
    if (!root)
        return;
    const auto labels = root->findChildren<QLabel *>();
    for (QLabel *label : labels) {
        if (label->accessibleDescription().isEmpty() && !label->objectName().isEmpty())
            label->setAccessibleDescription(label->objectName());
    }
}

void prepare_window(QWidget *root)
{
    apply_look(root);
    tag_labels(root);
}

void set_logo_icon(QWidget *window)
{
    window->setWindowIcon(QIcon(LOGO_PATH()));
}

QString link_html(const QString &words, const QString &href, const QString &colour)
{
    return QStringLiteral("<a href=\"%1\"><span style=\" text-decoration: underline; "
                          "color:%2;\">%3</span></a>")
        .arg(escaped(href), escaped(colour), escaped(words));
}

QString sentence_with_link(const QString &sentence, const QString &words, const QString &href,
                           const QString &colour)
{
    const qsizetype at = words.isEmpty() ? -1 : sentence.indexOf(words);
    if (at < 0)
        return link_html(sentence, href, colour);
    return escaped(sentence.left(at)) + link_html(words, href, colour)
        + escaped(sentence.mid(at + words.size()));
}

} // namespace corvane::look

namespace corvane {

QPixmap get_pixmap(const QString &path, int width, int height)
{
    return QPixmap(path).scaled(width, height, Qt::IgnoreAspectRatio, Qt::FastTransformation);
}

} // namespace corvane
