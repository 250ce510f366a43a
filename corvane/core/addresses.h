#pragma once
// The deployment settings fixed when the program is built, and the web pages
// built from them.

#include <QString>

namespace corvane {

// Fixed at build time; a development build lets CORVANE_BASE_URL,
// CORVANE_BASE_AUTH_URL and CORVANE_BASE_AUTH_TOKEN override them.
bool IS_DEV();
QString BASE_URL();
QString BASE_AUTH_URL();
QString BASE_AUTH_TOKEN();
QString BASE_API_URL(); // BASE_AUTH_URL + "/api/v1"
QString CRASH_DSN();
QString PRIVACY_URL();
QString SUPPORT_URL();
QString TERMS_URL();
QString GUIDE_URL();
QString LOGIN_URL();
QString STORAGE_LOGIN_URL();

} // namespace corvane
