#pragma once
// The decision of the Windows updater, kept free of Windows calls so it builds
// and is tested everywhere.
//
// The update manifest is a flat JSON object of text members:
//   {"version": "1.5.5",
//    "windows_url": "https://.../corvane-setup-1.5.5.exe", "windows_sha256": "<64 hex>",
//    "mac_url": "https://.../Corvane-1.5.5.pkg", "mac_sha256": "<64 hex>"}
// Other members are ignored.

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::updater {

// The top-level text members of a JSON object; nullopt when the text is not a
// well-formed object. Members of other kinds are skipped.
std::optional<std::map<std::string, std::string>> parse_manifest(std::string_view json);

// Dotted decimal numbers: "1", "1.5.4".
bool valid_version(std::string_view version);
// -1, 0 or 1; a missing part counts as 0 ("1.5" equals "1.5.0").
int compare_versions(std::string_view a, std::string_view b);
bool valid_sha256(std::string_view hex);
bool valid_https_url(std::string_view url);

enum class Decision {
    UnknownInstalledVersion, // nothing to compare against
    BadManifest, // not understood
    UpToDate,
    Unverifiable, // newer, but no HTTPS package address with a checksum
    Update, // newer: download, verify, install
};

struct Check
{
    Decision decision = Decision::BadManifest;
    std::string latest_version;
    std::string package_url;
    std::string package_sha256; // lower-case hex
};

// `platform` names the manifest's members: "windows" reads windows_url and
// windows_sha256.
Check decide(std::string_view installed_version, std::string_view manifest,
             std::string_view platform);

// Whether a SHA-256 digest equals the expected hex text (either case).
bool digest_matches(std::string_view expected_hex, const unsigned char *digest, size_t size);

} // namespace corvane::updater
