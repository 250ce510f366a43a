#include "logindialog.h"

namespace corvane {

int verify_password(const QString &, QWidget *)
{
    return 0;
}

int reauth_user(QWidget *)
{
    return 0;
}

} // namespace corvane
