/*
 * Decides from the text of a JSON manifest whether an installed version should be replaced, and
 * checks the digest of a package. decide() leads the way: it validates the installed version, has
 * Parser turn the manifest into a map, compares the versions and only then looks at the address
 * and checksum for the platform. digest_matches() is a separate step that compares a computed
 * SHA-256 with such a checksum. Nothing here uses the network, the disk or shared state.
 */
#include "updater/update_check.h"

#include <cctype>
#include <vector>

namespace corvane::updater {

namespace {

// Reads one text from front to back with a single position, m_pos. There is no stepping back: once
// a method returns false, the whole parse is given up, so a Parser serves for one call of
// object(). The text is borrowed and must outlive it.
class Parser
{
public:
    explicit Parser(std::string_view text)
        : m_text(text)
    {
    }

    // Keeps the top-level members whose value is a string and skips the rest: {"a":"1","n":2}
    // gives only a. A key that comes twice keeps its last string. A comma before the closing brace
    // is refused, since a key has to follow it.
    std::optional<std::map<std::string, std::string>> object()
    {
        std::map<std::string, std::string> members;
        skip_space();
        if (!take('{'))
            return std::nullopt;
        skip_space();
        if (take('}'))
            return finish(members);
        for (;;) {
            skip_space();
            std::string key;
            if (!string(key))
                return std::nullopt;
            skip_space();
            if (!take(':'))
                return std::nullopt;
            skip_space();
            if (peek() == '"') {
                std::string value;
                if (!string(value))
                    return std::nullopt;
                members[key] = value;
            } else if (!skip_value(0)) {
                return std::nullopt;
            }
            skip_space();
            if (take('}'))
                return finish(members);
            if (!take(','))
                return std::nullopt;
        }
    }

private:
    std::optional<std::map<std::string, std::string>>
    finish(std::map<std::string, std::string> &members)
    {
        // Only white space may follow the closing brace, so "{} x" is no manifest.
        skip_space();
        if (m_pos != m_text.size())
            return std::nullopt;
        return members;
    }

    // Gives '\0' at the end of the text, which is none of the characters the parser looks for, so
    // callers need no check of their own.
    char peek() const { return m_pos < m_text.size() ? m_text[m_pos] : '\0'; }
    bool take(char c)
    {
        if (peek() != c || m_pos >= m_text.size())
            return false;
        ++m_pos;
        return true;
    }
    void skip_space()
    {
        while (m_pos < m_text.size()
               && (m_text[m_pos] == ' ' || m_text[m_pos] == '\t' || m_text[m_pos] == '\n'
                   || m_text[m_pos] == '\r'))
            ++m_pos;
    }

    // Plain escapes only; a \u escape is refused, since no member the
    // updater reads needs one.
    bool string(std::string &out)
    {
        if (!take('"'))
            return false;
        while (m_pos < m_text.size()) {
            const char c = m_text[m_pos++];
            if (c == '"')
                return true;
            // The cast keeps bytes of UTF-8 text from counting as control characters where char is
            // signed; they are copied unchanged.
            if (static_cast<unsigned char>(c) < 0x20)
                return false;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (m_pos >= m_text.size())
                return false;
            switch (m_text[m_pos++]) {
            case '"':
                out += '"';
                break;
            case '\\':
                out += '\\';
                break;
            case '/':
                out += '/';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            default:
                return false;
            }
        }
        return false;
    }

    // Moves past a value of any kind without keeping it. object() starts it at depth 0 and each
    // level of nesting adds one; beyond 32 it refuses, so a deeply nested text cannot use up the
    // stack.
    bool skip_value(int depth)
    {
        if (depth > 32)
            return false;
        skip_space();
        const char c = peek();
        if (c == '"') {
            std::string ignored;
            return string(ignored);
        }
        if (c == '{' || c == '[') {
            const char close = c == '{' ? '}' : ']';
            ++m_pos;
            skip_space();
            if (take(close))
                return true;
            for (;;) {
                // Objects and arrays share this loop; the only difference is the key and colon
                // before each value.
                if (c == '{') {
                    std::string ignored;
                    skip_space();
                    if (!string(ignored))
                        return false;
                    skip_space();
                    if (!take(':'))
                        return false;
                }
                if (!skip_value(depth + 1))
                    return false;
                skip_space();
                if (take(close))
                    return true;
                if (!take(','))
                    return false;
            }
        }
        // Numbers and the words true, false, null.
        const size_t start = m_pos;
        // Takes any run of these characters, as the value is dropped anyway. An empty run is
        // refused, which catches the missing value in [1,].
        while (m_pos < m_text.size()
               && (std::isalnum(static_cast<unsigned char>(m_text[m_pos])) || m_text[m_pos] == '.'
                   || m_text[m_pos] == '-' || m_text[m_pos] == '+'))
            ++m_pos;
        return m_pos > start;
    }

    std::string_view m_text;
    size_t m_pos = 0;
};

// Splits at the dots, so "1.5.4" becomes 1, 5, 4. Expects text that passed valid_version(): other
// characters would give meaningless numbers, and its limit of nine digits a part rules out
// overflow.
std::vector<unsigned long long> version_parts(std::string_view version)
{
    std::vector<unsigned long long> parts(1, 0);
    for (const char c : version) {
        if (c == '.')
            parts.push_back(0);
        else
            parts.back() = parts.back() * 10 + static_cast<unsigned long long>(c - '0');
    }
    return parts;
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

std::optional<std::map<std::string, std::string>> parse_manifest(std::string_view json)
{
    return Parser(json).object();
}

bool valid_version(std::string_view version)
{
    if (version.empty() || version.size() > 64 || version.front() == '.' || version.back() == '.')
        return false;
    char previous = '\0';
    // Counts the digits since the last dot. Nine are allowed, so 999999999 is the largest part,
    // and the tenth digit makes the version invalid.
    size_t digits = 0;
    for (const char c : version) {
        if (c == '.') {
            if (previous == '.')
                return false;
            digits = 0;
        } else if (c < '0' || c > '9' || ++digits > 9) {
            return false;
        }
        previous = c;
    }
    return true;
}

int compare_versions(std::string_view a, std::string_view b)
{
    const std::vector<unsigned long long> x = version_parts(a);
    const std::vector<unsigned long long> y = version_parts(b);
    for (size_t i = 0; i < x.size() || i < y.size(); ++i) {
        const unsigned long long p = i < x.size() ? x[i] : 0;
        const unsigned long long q = i < y.size() ? y[i] : 0;
        if (p != q)
            return p < q ? -1 : 1;
    }
    return 0;
}

bool valid_sha256(std::string_view hex)
{
    if (hex.size() != 64)
        return false;
    for (const char c : hex) {
        if (hex_value(c) < 0)
            return false;
    }
    return true;
}

// Judges the form only: the scheme in lower case, something after it, and printable ASCII without
// spaces, quotes or backslashes.
bool valid_https_url(std::string_view url)
{
    constexpr std::string_view scheme = "https://";
    if (url.size() <= scheme.size() || url.substr(0, scheme.size()) != scheme)
        return false;
    for (const char c : url) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7f || c == '"' || c == '\\')
            return false;
    }
    return true;
}

// The first check that fails sets the decision and returns, so later fields stay as they were:
// UpToDate comes with latest_version but no package. Unverifiable keeps the address and checksum
// as read.
Check decide(std::string_view installed_version, std::string_view manifest,
             std::string_view platform)
{
    Check check;
    if (!valid_version(installed_version)) {
        check.decision = Decision::UnknownInstalledVersion;
        return check;
    }
    const auto members = parse_manifest(manifest);
    if (!members) {
        check.decision = Decision::BadManifest;
        return check;
    }
    // A missing member reads as an empty string, which the validity checks below refuse, so absent
    // and empty need no separate handling.
    const auto member = [&members](const std::string &name) {
        const auto found = members->find(name);
        return found == members->end() ? std::string() : found->second;
    };
    check.latest_version = member("version");
    if (!valid_version(check.latest_version)) {
        check.decision = Decision::BadManifest;
        return check;
    }
    // An older version in the manifest also counts as up to date: with 1.5.4 installed, 1.5.3 is
    // never offered.
    if (compare_versions(check.latest_version, installed_version) <= 0) {
        check.decision = Decision::UpToDate;
        return check;
    }
    // The platform name is the start of both keys, so "linux" reads linux_url and linux_sha256.
    const std::string prefix(platform);
    check.package_url = member(prefix + "_url");
    check.package_sha256 = member(prefix + "_sha256");
    for (char &c : check.package_sha256)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    check.decision = valid_https_url(check.package_url) && valid_sha256(check.package_sha256)
        ? Decision::Update
        : Decision::Unverifiable;
    return check;
}

// Expects the 32 raw bytes of a SHA-256 against 64 hex digits in either case. Two digits make a
// byte, the first being the high half: "a3" is 10 * 16 + 3 = 163.
bool digest_matches(std::string_view expected_hex, const unsigned char *digest, size_t size)
{
    if (size != 32 || !valid_sha256(expected_hex))
        return false;
    unsigned char difference = 0;
    for (size_t i = 0; i < size; ++i) {
        const int byte = hex_value(expected_hex[2 * i]) * 16 + hex_value(expected_hex[2 * i + 1]);
        // Collects differing bits over all the bytes without stopping at the first mismatch; the
        // result is zero only when every byte agrees.
        difference |= static_cast<unsigned char>(byte ^ digest[i]);
    }
    return difference == 0;
}

} // namespace corvane::updater
