#include "gui/look.h"

#include "core/paths.h"
#include "core/translator.h"
#include "core/util.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QComboBox>
#include <QFileInfo>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QVariant>
#include <QWidget>
#include <QtSvg/QSvgRenderer>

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

QString list()
{
    // A list that takes the keyboard shows it as a button does: a ring in the
    // text colour (unseen until then, so nothing moves), and its current
    // entry in the selected tab's colours, so the entry that Remove would take
    // is plain to see.
    return QStringLiteral("QListWidget { background: %1; border-radius: 5px; "
                          "border: 2px solid transparent; }\n"
                          "QListWidget:focus { border-color: %2; }\n"
                          "QListWidget::item:selected { background: %3; color: %4; }")
        .arg(QLatin1String(PANEL), QLatin1String(TEXT), QLatin1String(BUTTON_HOVER),
             QLatin1String(BUTTON_TEXT));
}

QString button()
{
    // The text keeps its colour in every state; only the background follows
    // the pointer. The button with the keyboard focus is ringed in the text
    // colour (the ring is there, unseen, on every button, so nothing moves).
    // A disabled button fades so a waiting window reads as such.
    return QStringLiteral("QPushButton { background: %1; color: %2; border: 2px solid transparent; "
                          "border-radius: 5px; padding: 1px 8px; }\n"
                          "QPushButton:hover { background: %3; }\n"
                          "QPushButton:pressed { background: %4; }\n"
                          "QPushButton:focus { border-color: %2; }\n"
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
               "QTabBar::tab:selected { color: %2; background: %3; }\n"
               // The focus frame takes its width from the padding, so that the
               // tab keeps its size and the bar does not sprout scroll buttons
               // (which would take a Tab stop of their own).
               "QTabBar::tab:selected:focus { border: 2px solid %2; padding: 3px 18px; }")
        .arg(QLatin1String(PANEL), QLatin1String(BUTTON_TEXT), QLatin1String(BUTTON_HOVER));
}

QString escaped(const QString &text)
{
    return text.toHtmlEscaped();
}

// A combo box as assistive tools should see it: named by its label, its
// current item as its value and as its (read-only) text, which is how a
// screen reader on Linux reads it, its list as its one child, opened by Press.
class AccessibleComboBox : public QAccessibleWidget, public QAccessibleTextInterface
{
public:
    explicit AccessibleComboBox(QComboBox *combo)
        : QAccessibleWidget(combo, QAccessible::ComboBox)
    {
    }

    QComboBox *combo() const { return static_cast<QComboBox *>(widget()); }

    void *interface_cast(QAccessible::InterfaceType t) override
    {
        if (t == QAccessible::TextInterface)
            return static_cast<QAccessibleTextInterface *>(this);
        return QAccessibleWidget::interface_cast(t);
    }

    // The text: the current item, nothing selected, no caret.
    void selection(int, int *start, int *end) const override { *start = *end = 0; }
    int selectionCount() const override { return 0; }
    void addSelection(int, int) override { }
    void removeSelection(int) override { }
    void setSelection(int, int, int) override { }
    int cursorPosition() const override { return 0; }
    void setCursorPosition(int) override { }
    QString text(int start, int end) const override
    {
        const QString current = combo()->currentText();
        if (end < 0 || end > current.size())
            end = int(current.size());
        return start < 0 || start > end ? QString() : current.mid(start, end - start);
    }
    int characterCount() const override { return int(combo()->currentText().size()); }
    QRect characterRect(int) const override { return QRect(); }
    int offsetAtPoint(const QPoint &) const override { return -1; }
    void scrollToSubstring(int, int) override { }
    QString attributes(int, int *start, int *end) const override
    {
        *start = 0;
        *end = characterCount();
        return QString();
    }

    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Value)
            return combo()->currentText();
        if (t == QAccessible::Name) {
            // The accessible name, else the label's text (without its mnemonic).
            const QString name = QAccessibleWidget::text(t);
            return name.isEmpty() ? combo()->currentText() : name;
        }
        return QAccessibleWidget::text(t);
    }

    int childCount() const override { return 1; }
    QAccessibleInterface *child(int index) const override
    {
        return index == 0 ? QAccessible::queryAccessibleInterface(combo()->view()) : nullptr;
    }
    int indexOfChild(const QAccessibleInterface *child) const override
    {
        return child && child->object() == combo()->view() ? 0 : -1;
    }
    QAccessibleInterface *childAt(int, int) const override { return nullptr; }

    QStringList actionNames() const override { return {showMenuAction(), pressAction()}; }
    void doAction(const QString &action) override
    {
        if (action != showMenuAction() && action != pressAction())
            return;
        if (combo()->view()->isVisible())
            combo()->hidePopup();
        else
            combo()->showPopup();
    }
    QStringList keyBindingsForAction(const QString &) const override { return {}; }
};

QAccessibleInterface *accessible_factory(const QString &class_name, QObject *object)
{
    if (class_name != QLatin1String("QComboBox") || !object || !object->isWidgetType())
        return nullptr;
    auto *combo = qobject_cast<QComboBox *>(object);
    // An editable combo box is a text field first; Qt's own view of it fits.
    if (!combo || combo->isEditable())
        return nullptr;
    return new AccessibleComboBox(combo);
}

qreal screens_pixel_ratio()
{
    return qGuiApp ? qGuiApp->devicePixelRatio() : 1.0;
}

QString with_suffix(const QString &path, const QString &suffix)
{
    const QFileInfo info(path);
    return info.path() + QLatin1Char('/') + info.completeBaseName() + suffix;
}

} // namespace

QString style_for(const QString &role)
{
    if (role == QLatin1String("window"))
        return colours(BACKGROUND, TEXT);
    if (role == QLatin1String("panel"))
        return panel();
    if (role == QLatin1String("list"))
        return list();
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
    // A thin bar in the text colour on a lighter track of the panel.
    if (role == QLatin1String("progress"))
        return QStringLiteral("QProgressBar { background: rgba(255,255,255,0.2); border: 0; "
                              "border-radius: 3px; }\n"
                              "QProgressBar::chunk { background: %1; border-radius: 3px; }")
            .arg(QLatin1String(TEXT));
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
    install_accessibility();
    apply_look(root);
    tag_labels(root);
}

void install_accessibility()
{
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    QAccessible::installFactory(accessible_factory);
}

void set_logo_icon(QWidget *window)
{
    window->setWindowIcon(icon(LOGO_PATH()));
}

QString image_source(const QString &path)
{
    for (const QString &twin : {with_suffix(path, QStringLiteral(".svg")),
                                with_suffix(path, QStringLiteral("@2x.png"))}) {
        if (QFileInfo::exists(twin))
            return twin;
    }
    return path;
}

QPixmap pixmap(const QString &path, int width, int height, qreal device_pixel_ratio)
{
    const qreal ratio = device_pixel_ratio > 0 ? device_pixel_ratio : screens_pixel_ratio();
    const QSize pixels(qRound(width * ratio), qRound(height * ratio));
    const QString source = image_source(path);
    QPixmap result;
    if (source.endsWith(QLatin1String(".svg"), Qt::CaseInsensitive)) {
        QSvgRenderer renderer(source);
        if (renderer.isValid()) {
            QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
            image.fill(Qt::transparent);
            QPainter painter(&image);
            renderer.render(&painter);
            painter.end();
            result = QPixmap::fromImage(image);
        }
    }
    if (result.isNull()) {
        // A bitmap is only ever scaled down here, smoothly.
        result = QPixmap(source).scaled(pixels, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    }
    if (!result.isNull())
        result.setDevicePixelRatio(ratio);
    return result;
}

QIcon icon(const QString &path)
{
    if (!image_source(path).endsWith(QLatin1String(".svg"), Qt::CaseInsensitive))
        return QIcon(image_source(path));
    QIcon result;
    for (const int size : {16, 22, 24, 32, 48, 64, 128, 256})
        result.addPixmap(pixmap(path, size, size, 1.0));
    return result;
}

void offer_languages(QComboBox *combo)
{
    combo->clear();
    for (const QString &code : language_codes())
        combo->addItem(language_name(code), code);
}

bool select_by_data(QComboBox *combo, const QString &value)
{
    const int index = combo->findData(value);
    if (index < 0)
        return false;
    combo->setCurrentIndex(index);
    return true;
}

void name_after_label(QWidget *control, const QLabel *label)
{
    control->setAccessibleName(without_mnemonic(label->text()));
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
