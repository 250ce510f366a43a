#pragma once
// Placeholder until the sign-in dialog lands: the two ready-made uses that the
// main window and the settings dialog call. Both answer what the dialog's exec
// answers (1 signed in, 0 closed); this placeholder always answers 0.

#include <QString>

class QWidget;

namespace corvane {

// Asks the signed-in user for the account password again before a sensitive action.
int verify_password(const QString &username, QWidget *parent = nullptr);
// Asks for user name and password after the service refused the stored ones.
int reauth_user(QWidget *parent = nullptr);

} // namespace corvane
