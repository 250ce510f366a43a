#pragma once
// The account password in the system's credential store (service "corvane",
// entry "account"): Windows Credential Manager, macOS Keychain, the Secret
// Service on Linux, all through QtKeychain.

#include <QString>

#include <optional>

namespace corvane {

enum class KeyringBackend { System, Memory };
// Chosen once at start; tests choose Memory, which keeps the entry in the process.
void set_keyring_backend(KeyringBackend backend);
KeyringBackend keyring_backend();

// Stores the password, replacing an earlier one. Returns false when the store
// refused it.
bool save_password_in_keyring(const QString &password);
// The stored password; nothing when none is stored or the store is unavailable.
std::optional<QString> get_password_from_keyring();

} // namespace corvane
