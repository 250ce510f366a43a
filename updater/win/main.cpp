// Corvane updater for Windows, started every hour by the scheduled task
// "com.corvane.updater" with the user's own rights.
//
// It reads the update manifest from the product's web site over HTTPS (WinHTTP
// verifies the server's certificate), and when the manifest offers a newer
// version it downloads the installer, checks it against the manifest's SHA-256
// checksum and its Authenticode signature (WinVerifyTrust), and only then
// starts it, asking for elevation through the usual consent prompt. The file
// stays open without write or delete sharing from the checks to the start, so
// what starts is what was checked. Anything it cannot verify is only logged.
//
// A plain Win32 program linked statically: the installed copy lives alone in
// the user's home folder, without any libraries beside it.

#include "updater/update_check.h"

#include <windows.h>

#include <bcrypt.h>
#include <objbase.h>
#include <shellapi.h>
#include <softpub.h>
#include <wincrypt.h>
#include <winhttp.h>
#include <wintrust.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace corvane::updater;

// The empty L"" in front makes the compiler join the macro's narrow literal into one wide string.
// The same macro is used as narrow text for the address check and the log.
constexpr wchar_t MANIFEST_URL[] = L"" CORVANE_UPDATE_MANIFEST_URL;
// The installer's own options for an unattended update.
constexpr wchar_t INSTALLER_ARGUMENTS[] = L"/VERYSILENT /SUPPRESSMSGBOXES /NORESTART";
// Both limits count body bytes in download(): 64 * 1024 is 65,536 for the manifest, which is held
// in memory, and 1ull << 30 is 1,073,741,824 for the installer, which goes to disk.
constexpr unsigned long long MANIFEST_LIMIT = 64 * 1024;
constexpr unsigned long long INSTALLER_LIMIT = 1ull << 30;

// Closes a kernel handle at the end of its scope. Both null and INVALID_HANDLE_VALUE count as "no
// handle", because CreateMutexW reports failure with the first and CreateFileW with the second.
// Copying is deleted, since two owners would close the same handle twice.
struct Handle
{
    HANDLE value = INVALID_HANDLE_VALUE;
    Handle() = default;
    explicit Handle(HANDLE handle)
        : value(handle)
    {
    }
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
    ~Handle()
    {
        if (value != INVALID_HANDLE_VALUE && value != nullptr)
            CloseHandle(value);
    }
    bool valid() const { return value != INVALID_HANDLE_VALUE && value != nullptr; }
};

// WinHTTP handles need WinHttpCloseHandle instead of CloseHandle and are null on failure, hence a
// type of their own. In download() the reverse order of destruction closes the request first, then
// the connection, then the session.
struct InternetHandle
{
    HINTERNET value = nullptr;
    explicit InternetHandle(HINTERNET handle)
        : value(handle)
    {
    }
    InternetHandle(const InternetHandle &) = delete;
    InternetHandle &operator=(const InternetHandle &) = delete;
    ~InternetHandle()
    {
        if (value)
            WinHttpCloseHandle(value);
    }
};

std::wstring widen(const std::string &text)
{
    if (text.empty())
        return std::wstring();
    // The first call only measures. Because an explicit length is passed, no terminating null is
    // counted, so the string gets exactly the converted characters.
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0);
    std::wstring wide(size_t(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), wide.data(), size);
    return wide;
}

std::wstring environment_value(const wchar_t *name)
{
    // With no buffer the call returns the size including the terminating null; the second call
    // returns the length without it. A value of 5 characters gives 6, then 5, and the resize drops
    // the extra null.
    const DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
    if (size == 0)
        return std::wstring();
    std::wstring value(size, L'\0');
    const DWORD written = GetEnvironmentVariableW(name, value.data(), size);
    value.resize(written);
    return value;
}

std::wstring home_folder()
{
    return environment_value(L"USERPROFILE") + L"\\.corvane";
}

void log_line(const std::string &text)
{
    const std::wstring logs = home_folder() + L"\\logs";
    // CreateDirectoryW makes one level at a time, so the parent comes first. It fails when the
    // folder already exists, which is the normal case, so the results are ignored.
    CreateDirectoryW(home_folder().c_str(), nullptr);
    CreateDirectoryW(logs.c_str(), nullptr);
    // FILE_APPEND_DATA without general write access puts each write at the end of the file. The
    // file is opened and closed for each line, and if it can't be opened the line is dropped
    // without affecting the update.
    Handle file(CreateFileW((logs + L"\\updater.txt").c_str(), FILE_APPEND_DATA, FILE_SHARE_READ,
                            nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid())
        return;
    SYSTEMTIME now;
    GetLocalTime(&now);
    char stamp[32];
    // The stamp takes 20 characters plus the null, which fits the 32-byte buffer.
    std::snprintf(stamp, sizeof stamp, "%04u-%02u-%02u %02u:%02u:%02u ", now.wYear, now.wMonth,
                  now.wDay, now.wHour, now.wMinute, now.wSecond);
    const std::string line = stamp + text + "\r\n";
    DWORD written = 0;
    WriteFile(file.value, line.data(), DWORD(line.size()), &written, nullptr);
}

// Reads at most the first 256 bytes and returns an empty string when the file is missing or
// unreadable, so callers can't tell those cases from an empty file.
std::string read_small_file(const std::wstring &path)
{
    Handle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid())
        return std::string();
    char buffer[256];
    DWORD read = 0;
    if (!ReadFile(file.value, buffer, sizeof buffer, &read, nullptr))
        return std::string();
    std::string text(buffer, read);
    // Line ends and spaces at the end are cut so that "1.5.4\r\n" yields "1.5.4", which the
    // version check and the comparison with the offered version need.
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

void write_small_file(const std::wstring &path, const std::string &text)
{
    Handle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
    DWORD written = 0;
    if (file.valid())
        WriteFile(file.value, text.data(), DWORD(text.size()), &written, nullptr);
}

// GET over HTTPS only, with the system's certificate checks. The body goes to
// `sink` piece by piece; more than `limit` bytes is a failure.
bool download(const std::wstring &url, unsigned long long limit,
              const std::function<bool(const char *, DWORD)> &sink)
{
    URL_COMPONENTS parts {};
    parts.dwStructSize = sizeof parts;
    // A length of -1 with a null pointer asks WinHttpCrackUrl to point into `url` instead of
    // copying. The parts are therefore not null-terminated and must be read with their lengths, as
    // the strings below do.
    parts.dwHostNameLength = DWORD(-1);
    parts.dwUrlPathLength = DWORD(-1);
    parts.dwExtraInfoLength = DWORD(-1);
    if (!WinHttpCrackUrl(url.c_str(), 0, 0, &parts) || parts.nScheme != INTERNET_SCHEME_HTTPS)
        return false;
    const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    // The query is split off as extra info, so it has to be joined again: "/a.exe" and "?x=1"
    // become the request target "/a.exe?x=1".
    const std::wstring path = std::wstring(parts.lpszUrlPath, parts.dwUrlPathLength)
        + std::wstring(parts.lpszExtraInfo ? parts.lpszExtraInfo : L"", parts.dwExtraInfoLength);

    InternetHandle session(WinHttpOpen(L"Corvane-Updater", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                       WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session.value)
        return false;
    DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
    WinHttpSetOption(session.value, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols);
    // Milliseconds for resolving, connecting, sending and receiving. They limit single steps, not
    // the transfer as a whole, so a large installer may take longer than a minute.
    WinHttpSetTimeouts(session.value, 30000, 30000, 60000, 60000);
    InternetHandle connection(WinHttpConnect(session.value, host.c_str(), parts.nPort, 0));
    if (!connection.value)
        return false;
    InternetHandle request(WinHttpOpenRequest(connection.value, L"GET", path.c_str(), nullptr,
                                              WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                              WINHTTP_FLAG_SECURE));
    if (!request.value)
        return false;
    // Redirects to other HTTPS addresses are still followed; one that leads to plain HTTP fails
    // the request. The scheme check above covers only the first address.
    DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP;
    WinHttpSetOption(request.value, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
    if (!WinHttpSendRequest(request.value, WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                            WINHTTP_NO_REQUEST_DATA, 0, 0, 0)
        || !WinHttpReceiveResponse(request.value, nullptr))
        return false;
    DWORD status = 0;
    DWORD status_size = sizeof status;
    // The number flag delivers the status as a DWORD instead of text. Anything but 200 is a
    // failure, so an error page never reaches the sink.
    if (!WinHttpQueryHeaders(request.value, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &status_size,
                             WINHTTP_NO_HEADER_INDEX)
        || status != 200)
        return false;

    unsigned long long total = 0;
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        DWORD read = 0;
        if (!WinHttpReadData(request.value, buffer.data(), DWORD(buffer.size()), &read))
            return false;
        if (read == 0)
            return true;
        // The limit is checked before the sink is called, so the sink never receives more than
        // `limit` bytes; a body of exactly `limit` bytes passes. On failure the sink may already
        // hold earlier pieces, which the caller must discard.
        total += read;
        if (total > limit || !sink(buffer.data(), read))
            return false;
    }
}

// Hashes the open file through the caller's handle, in 64 KB pieces, so the digest belongs to the
// file that handle holds. `ok` carries the first failure past the remaining steps to the common
// release of the hash and the provider. The digest is meaningful only when true is returned.
bool sha256_of(HANDLE file, unsigned char (&digest)[32])
{
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    if (BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0)
        return false;
    BCRYPT_HASH_HANDLE hash = nullptr;
    bool ok = BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0) == 0;
    LARGE_INTEGER start {};
    // Reading moves the handle's position, so the hash starts by going back to the beginning.
    // Afterwards the position is at the end of the file.
    ok = ok && SetFilePointerEx(file, start, nullptr, FILE_BEGIN);
    std::vector<unsigned char> buffer(64 * 1024);
    while (ok) {
        DWORD read = 0;
        if (!ReadFile(file, buffer.data(), DWORD(buffer.size()), &read, nullptr)) {
            ok = false;
            break;
        }
        if (read == 0)
            break;
        ok = BCryptHashData(hash, buffer.data(), read, 0) == 0;
    }
    ok = ok && BCryptFinishHash(hash, digest, sizeof digest, 0) == 0;
    // The hash object belongs to the provider and is destroyed before it. It is null when creating
    // it failed.
    if (hash)
        BCryptDestroyHash(hash);
    BCryptCloseAlgorithmProvider(algorithm, 0);
    return ok;
}

// Authenticode: a valid signature chaining to a trusted root, not revoked.
bool signature_trusted(const std::wstring &path, HANDLE file)
{
    WINTRUST_FILE_INFO file_info {};
    file_info.cbStruct = sizeof file_info;
    file_info.pcwszFilePath = path.c_str();
    // Passing the open handle along with the path lets the verification read the file the caller
    // is already holding.
    file_info.hFile = file;
    WINTRUST_DATA data {};
    data.cbStruct = sizeof data;
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file_info;
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    data.dwProvFlags = WTD_REVOCATION_CHECK_CHAIN;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    // INVALID_HANDLE_VALUE in place of a window tells WinVerifyTrust that no user is present to
    // ask.
    const LONG result = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    // The verify call keeps state inside `data`, which a second call with the close action must
    // free, whatever the outcome. The verdict was saved first, and the second call's result is not
    // used.
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    return result == ERROR_SUCCESS;
}

class TemporaryFolder
{
public:
    // CreateDirectoryW fails on an existing name, so `m_path` is set only for a folder this object
    // created. An empty path means failure, and the destructor then removes nothing.
    TemporaryFolder()
    {
        wchar_t base[MAX_PATH + 1];
        const DWORD size = GetTempPathW(MAX_PATH + 1, base);
        if (size == 0 || size > MAX_PATH)
            return;
        const std::wstring path = std::wstring(base, size) + L"corvane-update-"
            + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(GetTickCount64());
        if (CreateDirectoryW(path.c_str(), nullptr))
            m_path = path;
    }
    TemporaryFolder(const TemporaryFolder &) = delete;
    TemporaryFolder &operator=(const TemporaryFolder &) = delete;
    ~TemporaryFolder()
    {
        // RemoveDirectoryW removes only empty folders, so files inside must be deleted before this
        // object is destroyed.
        if (!m_path.empty())
            RemoveDirectoryW(m_path.c_str());
    }
    const std::wstring &path() const { return m_path; }

private:
    std::wstring m_path;
};

// Returns the process exit code. 0 covers runs that stop with nothing to install, including a
// manifest or installer that couldn't be fetched; 1 means a local step, a verification, the start
// or the installer itself failed.
int check_and_update()
{
    const std::string installed = read_small_file(home_folder() + L"\\version.txt");
    std::string manifest;
    if (!valid_https_url(std::string_view(CORVANE_UPDATE_MANIFEST_URL))) {
        log_line("No HTTPS address for updates is configured; no update check.");
        return 0;
    }
    // Without a valid installed version the download is skipped, and the empty manifest goes on to
    // decide(), which settles the outcome together with all other cases.
    if (valid_version(installed)
        && !download(MANIFEST_URL, MANIFEST_LIMIT, [&manifest](const char *data, DWORD size) {
               manifest.append(data, size);
               return true;
           })) {
        log_line("Could not fetch the update manifest from " CORVANE_UPDATE_MANIFEST_URL ".");
        return 0;
    }

    const Check check = decide(installed, manifest, "windows");
    switch (check.decision) {
    case Decision::UnknownInstalledVersion:
        log_line("The installed version is unknown; no update check.");
        return 0;
    case Decision::BadManifest:
        log_line("The update manifest was not understood; nothing installed.");
        return 0;
    case Decision::UpToDate:
        log_line("Corvane " + installed + " is up to date (latest " + check.latest_version + ").");
        return 0;
    case Decision::Unverifiable:
        log_line("Corvane " + check.latest_version
                 + " is available, but the manifest names no verifiable Windows installer; "
                   "nothing installed.");
        return 0;
    case Decision::Update:
        break;
    }
    const std::wstring offered_path = home_folder() + L"\\updater-offered.txt";
    if (read_small_file(offered_path) == check.latest_version) {
        log_line("Corvane " + check.latest_version + " was already offered to the user.");
        return 0;
    }

    TemporaryFolder folder;
    if (folder.path().empty()) {
        log_line("No temporary folder for the download.");
        return 1;
    }
    const std::wstring path = folder.path() + L"\\corvane-setup.exe";
    // Locals are destroyed in reverse order, and the clean-up on every return depends on it: the
    // installer's handle closes first, then this deletes the file, then `folder` removes the
    // emptied directory. Moving one of these declarations breaks that chain.
    struct Cleanup
    {
        const std::wstring &path;
        ~Cleanup() { DeleteFileW(path.c_str()); }
    } cleanup {path};
    {
        // CREATE_NEW refuses a file that already exists. The inner block closes this writing
        // handle before the file is opened again below, because that open does not share writing
        // and would fail while a writer remains.
        Handle out(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!out.valid())
            return 1;
        const bool fetched = download(
            widen(check.package_url), INSTALLER_LIMIT, [&out](const char *data, DWORD size) {
                // A short write counts as a failure and ends the download, for example when the
                // disk is full.
                DWORD written = 0;
                return WriteFile(out.value, data, size, &written, nullptr) && written == size;
            });
        if (!fetched) {
            log_line("Corvane " + check.latest_version
                     + " is available, but its installer could not be downloaded.");
            return 0;
        }
    }

    // Nobody may change, rename or delete the file from here to its start.
    Handle installer(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!installer.valid())
        return 1;
    unsigned char digest[32];
    // The digest is compared only if hashing succeeded; otherwise the array would be
    // uninitialised.
    if (!sha256_of(installer.value, digest)
        || !digest_matches(check.package_sha256, digest, sizeof digest)) {
        log_line("The installer of Corvane " + check.latest_version
                 + " does not match its checksum; nothing installed.");
        return 1;
    }
    if (!signature_trusted(path, installer.value)) {
        log_line("The installer of Corvane " + check.latest_version
                 + " is not validly signed; nothing installed.");
        return 1;
    }

    // Offered once per version, so a declined prompt does not come back every hour.
    write_small_file(offered_path, check.latest_version);
    log_line("Corvane " + check.latest_version + " verified; starting its installer.");
    // ShellExecuteExW may hand the work to shell components that use COM, so COM is initialised on
    // this thread first.
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    SHELLEXECUTEINFOW start {};
    start.cbSize = sizeof start;
    // Keeps the process handle for the wait below, completes the start before returning since this
    // thread runs no message loop, and shows no error boxes; failures go to the log.
    start.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    start.lpVerb = L"runas";
    start.lpFile = path.c_str();
    start.lpParameters = INSTALLER_ARGUMENTS;
    start.lpDirectory = folder.path().c_str();
    start.nShow = SW_SHOWNORMAL;
    if (!ShellExecuteExW(&start)) {
        // GetLastError is evaluated while the argument is built, before log_line makes its own
        // system calls and could overwrite it. ERROR_CANCELLED is what a refused consent prompt
        // gives.
        log_line(GetLastError() == ERROR_CANCELLED
                     ? "The update to Corvane " + check.latest_version + " was declined."
                     : "The installer of Corvane " + check.latest_version + " could not start.");
        return 1;
    }
    // Starts as 1 so that a start that yields no process handle is reported as a failure.
    DWORD exit_code = 1;
    if (start.hProcess) {
        // The wait also keeps `installer`, `cleanup` and `folder` alive, so the setup file stays
        // locked and in place until the installer's process has ended.
        WaitForSingleObject(start.hProcess, INFINITE);
        GetExitCodeProcess(start.hProcess, &exit_code);
        CloseHandle(start.hProcess);
    }
    log_line("The installer of Corvane " + check.latest_version + " ended with code "
             + std::to_string(exit_code) + ".");
    return exit_code == 0 ? 0 : 1;
}

} // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int)
{
    // Only one check at a time, even if a run outlasts the hour.
    Handle mutex(CreateMutexW(nullptr, TRUE, L"Local\\com.corvane.updater"));
    // When the mutex exists, CreateMutexW still returns a valid handle and reports it only through
    // the last error, so that must be read before any other system call. The handle lives until
    // the check returns, which keeps the name taken for the whole run, including the wait for the
    // installer.
    if (!mutex.valid() || GetLastError() == ERROR_ALREADY_EXISTS)
        return 0;
    return check_and_update();
}
