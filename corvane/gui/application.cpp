#include "gui/application.h"

#include "core/translator.h"

namespace corvane {

namespace {
// The toolkit keeps references to argc and argv for the application's whole
// life, and wants at least a program name in them.
int g_argc = 1;
char g_program_name[] = "corvane";
char *g_argv[] = {g_program_name, nullptr};
} // namespace

Application::Application()
    : QApplication(g_argc, g_argv)
{
    setStyle(QStringLiteral("Fusion"));
    setQuitOnLastWindowClosed(false);
    install_toolkit_translation();
}

} // namespace corvane
