#include "core/engineprocess_platform.h"

#include "core/util.h"

#include <QProcess>

#include <algorithm>
#include <memory>
#include <vector>

#include <windows.h>

namespace corvane::apirestic::detail {

// The block CreateProcessW expects with CREATE_UNICODE_ENVIRONMENT: "NAME=value"
// strings, each ended by a NUL, sorted by name without regard to case, and one
// more NUL at the end.
static std::shared_ptr<std::vector<wchar_t>> environment_block(const Environment &env)
{
    QStringList names = env.keys();
    std::sort(names.begin(), names.end(), [](const QString &a, const QString &b) {
        return a.compare(b, Qt::CaseInsensitive) < 0;
    });
    auto block = std::make_shared<std::vector<wchar_t>>();
    for (const QString &name : names) {
        const QString entry = name + QLatin1Char('=') + env.value(name);
        const std::wstring wide = entry.toStdWString();
        block->insert(block->end(), wide.begin(), wide.end());
        block->push_back(L'\0');
    }
    if (block->empty())
        block->push_back(L'\0');
    block->push_back(L'\0');
    return block;
}

void prepare_process(QProcess &process, const Environment &env)
{
    auto block = environment_block(env);
    process.setCreateProcessArgumentsModifier([block](QProcess::CreateProcessArguments *args) {
        args->flags |= CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT;
        args->environment = block->data();
    });
}

// A console child started without a console cannot be sent Ctrl+C, so a stop
// is a kill here. The process handle that QProcess keeps open until it has
// seen the end keeps the id from being reused meanwhile.
bool interrupt_process(qint64 pid)
{
    kill_process(pid);
    return false;
}

void kill_process(qint64 pid)
{
    if (pid <= 0)
        return;
    HANDLE handle = OpenProcess(PROCESS_TERMINATE, FALSE, DWORD(pid));
    if (!handle)
        return;
    TerminateProcess(handle, 1);
    CloseHandle(handle);
}

} // namespace corvane::apirestic::detail
