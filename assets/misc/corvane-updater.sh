#!/bin/sh
# Corvane updater for macOS, started at login and once a day by the launch
# agent com.corvane.updater.
#
# It reads the update manifest from the product's web site over verified HTTPS,
# a flat JSON object such as
#   {"version": "1.5.5",
#    "mac_url": "https://.../Corvane-1.5.5.pkg", "mac_sha256": "<64 hex digits>",
#    "windows_url": "https://.../corvane-setup-1.5.5.exe", "windows_sha256": "..."}
# and, when the version is newer than the installed one, downloads the package
# and installs it only after it has matched the manifest's checksum and passed
# both the package signature check and the Gatekeeper assessment. Whatever it
# cannot verify is only logged.
#
# Usage: corvane-updater.sh
#        corvane-updater.sh --dry-run MANIFEST_FILE [PACKAGE_FILE]
# The second form decides from local files, prints its decision and changes
# nothing: no download, no signature check, no installation.

set -u
umask 077

# Filled in by the build from the deployment settings.
BASE_URL='@CORVANE_BASE_URL@'
MANIFEST_URL="$BASE_URL/updates/manifest.json"
HOME_FOLDER="$HOME/.corvane"
VERSION_FILE="$HOME_FOLDER/version.txt"
LOG_FILE="$HOME_FOLDER/logs/updater.txt"
OFFERED_FILE="$HOME_FOLDER/updater-offered.txt"
LOG_LIMIT_BYTES=1048576

DRY_RUN=0
LOCAL_MANIFEST=
LOCAL_PACKAGE=

say() {
    if [ "$DRY_RUN" = 1 ]; then
        printf '%s\n' "$*"
        return
    fi
    mkdir -p "$HOME_FOLDER/logs" || return
    if [ -f "$LOG_FILE" ] && [ "$(wc -c < "$LOG_FILE")" -gt "$LOG_LIMIT_BYTES" ]; then
        mv -f "$LOG_FILE" "$LOG_FILE.old"
    fi
    printf '%s %s\n' "$(date '+%Y-%m-%d %H:%M:%S')" "$*" >> "$LOG_FILE"
}

# HTTPS only, also after a redirect; curl verifies the certificate by default.
fetch() {
    curl --proto '=https' --proto-redir '=https' --tlsv1.2 --fail --silent --show-error \
        --location --max-time 900 --output "$2" "$1"
}

# The value of a top-level text member of the flat manifest.
manifest_value() {
    sed -n 's/.*"'"$1"'"[[:space:]]*:[[:space:]]*"\([^"]*\)".*/\1/p' "$2" | head -n 1
}

valid_version() {
    case $1 in
        '' | *[!0-9.]* | .* | *. | *..*) return 1 ;;
    esac
    return 0
}

valid_sha256() {
    case $1 in
        *[!0-9a-f]*) return 1 ;;
    esac
    [ "${#1}" -eq 64 ]
}

valid_url() {
    case $1 in
        https://*) ;;
        *) return 1 ;;
    esac
    case $1 in
        *[[:space:]\"\'\\]*) return 1 ;;
    esac
    return 0
}

# Succeeds when version $1 is newer than version $2 (numeric parts, missing
# parts count as 0).
version_newer() {
    awk -v a="$1" -v b="$2" 'BEGIN {
        n = split(a, x, "."); m = split(b, y, ".")
        k = n > m ? n : m
        for (i = 1; i <= k; i++) {
            p = (i <= n) ? x[i] + 0 : 0
            q = (i <= m) ? y[i] + 0 : 0
            if (p > q) exit 0
            if (p < q) exit 1
        }
        exit 1
    }'
}

file_sha256() {
    if command -v shasum > /dev/null 2>&1; then
        shasum -a 256 "$1"
    else
        sha256sum "$1"
    fi | awk '{ print tolower($1) }'
}

if [ "${1:-}" = --dry-run ]; then
    if [ $# -lt 2 ] || [ $# -gt 3 ]; then
        echo "usage: $0 --dry-run MANIFEST_FILE [PACKAGE_FILE]" >&2
        exit 2
    fi
    DRY_RUN=1
    LOCAL_MANIFEST=$2
    LOCAL_PACKAGE=${3:-}
elif [ $# -ne 0 ]; then
    echo "usage: $0 [--dry-run MANIFEST_FILE [PACKAGE_FILE]]" >&2
    exit 2
fi

installed=$(head -n 1 "$VERSION_FILE" 2> /dev/null | tr -d '\r\n\t ')
if ! valid_version "$installed"; then
    say "The installed version is unknown; no update check."
    exit 0
fi

if [ "$DRY_RUN" = 1 ]; then
    manifest=$LOCAL_MANIFEST
else
    if ! valid_url "$MANIFEST_URL"; then
        say "No HTTPS address for updates is configured; no update check."
        exit 0
    fi
    WORK_DIR=$(mktemp -d "${TMPDIR:-/tmp}/corvane-updater.XXXXXX") || exit 1
    trap 'rm -rf "$WORK_DIR"' EXIT
    trap 'exit 1' HUP INT TERM
    manifest="$WORK_DIR/manifest.json"
    if ! fetch "$MANIFEST_URL" "$manifest"; then
        say "Could not fetch the update manifest from $MANIFEST_URL."
        exit 0
    fi
fi

latest=$(manifest_value version "$manifest")
if ! valid_version "$latest"; then
    say "The update manifest was not understood; nothing installed."
    exit 0
fi
if ! version_newer "$latest" "$installed"; then
    say "Corvane $installed is up to date (latest $latest)."
    exit 0
fi

url=$(manifest_value mac_url "$manifest")
checksum=$(manifest_value mac_sha256 "$manifest" | tr 'A-F' 'a-f')
if ! valid_url "$url" || ! valid_sha256 "$checksum"; then
    say "Corvane $latest is available, but the manifest names no verifiable macOS package; nothing installed."
    exit 0
fi
if [ "$DRY_RUN" = 0 ] && [ "$(id -u)" != 0 ] && [ "$(cat "$OFFERED_FILE" 2> /dev/null)" = "$latest" ]; then
    say "Corvane $latest was already offered to the user."
    exit 0
fi

if [ "$DRY_RUN" = 1 ]; then
    if [ -z "$LOCAL_PACKAGE" ]; then
        say "Corvane $latest is available; would download $url."
        exit 0
    fi
    package=$LOCAL_PACKAGE
else
    package="$WORK_DIR/Corvane-$latest.pkg"
    if ! fetch "$url" "$package"; then
        say "Corvane $latest is available, but its package could not be downloaded."
        exit 0
    fi
fi

actual=$(file_sha256 "$package")
if [ "$actual" != "$checksum" ]; then
    say "The package of Corvane $latest does not match its checksum; nothing installed."
    exit 1
fi
if [ "$DRY_RUN" = 1 ]; then
    say "The package of Corvane $latest matches its checksum; would check its signature and install it."
    exit 0
fi

if ! pkgutil --check-signature "$package" > /dev/null 2>&1; then
    say "The package of Corvane $latest is not validly signed; nothing installed."
    exit 1
fi
if ! spctl --assess --type install "$package" > /dev/null 2>&1; then
    say "The package of Corvane $latest was refused by Gatekeeper; nothing installed."
    exit 1
fi

if [ "$(id -u)" = 0 ]; then
    if installer -pkg "$package" -target / > /dev/null 2>&1; then
        say "Corvane $latest installed."
    else
        say "The installation of Corvane $latest failed."
        exit 1
    fi
else
    # Installing into /Applications needs an administrator: the system's
    # installer asks the user for that.
    say "Corvane $latest verified; handing it to the installer."
    printf '%s\n' "$latest" > "$OFFERED_FILE"
    open -W -a Installer "$package"
fi
exit 0
