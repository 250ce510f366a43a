/*
 * Works out addresses anew on every call: page addresses append a fixed path to a base value, so a
 * development override of that base reaches them too.
 */
#include "core/addresses.h"

#include "core/deployment.h"

namespace corvane {

bool IS_DEV()
{
    return CORVANE_IS_DEV != 0;
}

static QString deployment_value(const char *env_name, const char *built_in)
{
    // A variable set to an empty string still counts as set and replaces the built-in value.
    if (IS_DEV() && qEnvironmentVariableIsSet(env_name))
        return qEnvironmentVariable(env_name);
    return QString::fromUtf8(built_in);
}

QString BASE_URL()
{
    return deployment_value("CORVANE_BASE_URL", CORVANE_DEPLOY_BASE_URL);
}
QString BASE_AUTH_URL()
{
    return deployment_value("CORVANE_BASE_AUTH_URL", CORVANE_DEPLOY_BASE_AUTH_URL);
}
QString BASE_AUTH_TOKEN()
{
    return deployment_value("CORVANE_BASE_AUTH_TOKEN", CORVANE_DEPLOY_BASE_AUTH_TOKEN);
}
QString BASE_API_URL()
{
    // The base must not end in a slash: "x/" would give "x//api/v1".
    return BASE_AUTH_URL() + QStringLiteral("/api/v1");
}
QString CRASH_DSN()
{
    // Bypasses deployment_value, so no environment variable changes it, even in a development
    // build.
    return QString::fromUtf8(CORVANE_DEPLOY_CRASH_DSN);
}
QString PRIVACY_URL()
{
    return BASE_URL() + QStringLiteral("/security-reliable-protection.php");
}
QString SUPPORT_URL()
{
    return BASE_URL() + QStringLiteral("/support");
}
QString TERMS_URL()
{
    return BASE_URL() + QStringLiteral("/legal/index_qz.html#terms");
}
QString GUIDE_URL()
{
    return BASE_URL() + QStringLiteral("/support/how-to-grant-full-disk-access-on-mac");
}
QString LOGIN_URL()
{
    return BASE_URL() + QStringLiteral("/login.php");
}
QString STORAGE_LOGIN_URL()
{
    // Follows the auth base, whereas LOGIN_URL follows BASE_URL.
    return BASE_AUTH_URL() + QStringLiteral("/login");
}

} // namespace corvane
