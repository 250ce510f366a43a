#pragma once
// The seam between the program and the standard dialogs of the desktop:
// message boxes, the folder chooser, the text input box and the browser. The
// program calls Qt through here; a test installs a Script, which answers
// instead of Qt and records what was asked.

#include <QList>
#include <QMessageBox>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <deque>
#include <functional>
#include <optional>

class QWidget;

namespace corvane::dialogs {

enum class BoxIcon { Information, Warning, Critical, Question };

struct ShownBox
{
    BoxIcon icon = BoxIcon::Information;
    QString title;
    QString text;
    QMessageBox::StandardButtons buttons;
    QMessageBox::StandardButton default_button = QMessageBox::NoButton;
    QPointer<QWidget> parent;
    // The text of the box's button of the program's own, if it has one.
    QString action;
};

// A modal message box; answers the button that closed it.
QMessageBox::StandardButton
show_box(QWidget *parent, BoxIcon icon, const QString &title, const QString &text,
         QMessageBox::StandardButtons buttons = QMessageBox::Ok,
         QMessageBox::StandardButton default_button = QMessageBox::NoButton);
void information(QWidget *parent, const QString &title, const QString &text);
void warning(QWidget *parent, const QString &title, const QString &text);
// A critical box with one OK button, OK the default.
void critical(QWidget *parent, const QString &title, const QString &text);
// The program's confirmation: an information box with Yes and No, No the
// default. True when the user answered Yes.
bool confirm(QWidget *parent, const QString &title, const QString &text);

// An information box with OK and one button of the program's own named
// `action` (such as "Open Folder"), OK the default. True when the user
// closed it with that button.
bool information_with_action(QWidget *parent, const QString &title, const QString &text,
                             const QString &action);

// The folder chooser, no caption, opening in `start_folder` (Qt's choice, the
// working directory, when empty); "/" separators on every system. Empty when
// the user cancelled.
QString choose_folder(QWidget *parent, const QString &start_folder = QString());
// A one-line text input box; nothing when the user cancelled.
std::optional<QString> input_text(QWidget *parent, const QString &title, const QString &label);
// Opens an address in the default browser.
void open_url(const QUrl &url);

// While a Script exists it answers every dialog above (one at a time; the last
// made is the one in force) and records what the program asked.
class Script
{
public:
    Script();
    ~Script();
    Script(const Script &) = delete;
    Script &operator=(const Script &) = delete;

    // Answers for the coming message boxes, in order. A box with no queued
    // answer gets its default button (or OK when it has none), as a user
    // pressing Enter would.
    void answer_box(QMessageBox::StandardButton button);
    // The next box is closed with its button of the program's own (a box
    // without one gets its default button).
    void answer_action();
    // The folder the next chooser returns; an empty text is a cancel. With
    // nothing queued the chooser is cancelled.
    void answer_folder(const QString &path);
    // The text the next input box returns; nothing is a cancel. With nothing
    // queued the box is cancelled.
    void answer_text(const std::optional<QString> &text);

    // Runs while a box is "open", before it answers: a modal box runs a nested
    // event loop in the program, so tests may deliver events here.
    std::function<void(const ShownBox &)> on_box;

    QList<ShownBox> boxes;
    QList<QUrl> opened_urls;
    int folder_requests = 0;
    QStringList folder_starts; // the start folder of each chooser
    QList<QPair<QString, QString>> text_requests; // title, label

    // Used by the seam. A box with an action answers ACTION_ANSWER for it.
    static constexpr QMessageBox::StandardButton ACTION_ANSWER = QMessageBox::Open;
    QMessageBox::StandardButton next_box_answer(const ShownBox &box);
    QString next_folder();
    std::optional<QString> next_text();

private:
    struct BoxAnswer
    {
        QMessageBox::StandardButton button = QMessageBox::NoButton;
        bool action = false;
    };
    std::deque<BoxAnswer> m_box_answers;
    std::deque<QString> m_folders;
    std::deque<std::optional<QString>> m_texts;
    Script *m_previous = nullptr;
};

} // namespace corvane::dialogs
