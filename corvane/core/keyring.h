#pragma once
// The account password in the system's credential store (service "corvane",
// entry "account"): Windows Credential Manager, macOS Keychain, the Secret
// Service on Linux, all through QtKeychain.

#include <QString>

#include <functional>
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
// Both wait for the store's answer up to two minutes (an unlock prompt may be
// open); on the GUI thread they wait in a local event loop, so timers, repaints
// and the heartbeat go on meanwhile.

// ---- Seams for tests --------------------------------------------------------
// How long a caller waits for the store (0 goes back to two minutes).
void set_keyring_timeout(int timeout_ms);
// Runs `work` on the store's own thread, ahead of the jobs queued after it,
// which wait while it runs: a store that is slow to answer.
void run_on_keyring_thread(std::function<void()> work);

} // namespace corvane
