#pragma once
// The few socket calls the HTTP server makes itself instead of through Qt:
// its own listener and accept loop, so that running out of descriptors can be
// seen (Qt's accept loop retries at once, spinning), and a half close for
// answers that end a connection.

#include <QHostAddress>
#include <QString>

namespace devservice {

// A listening, non-blocking socket on `address`:`port` (0: any free port), or -1
// with `error` set. `bound_port` receives the port taken.
qintptr listen_socket(const QHostAddress &address, quint16 port, quint16 *bound_port,
                      QString *error);

enum class AcceptOutcome {
    Accepted,
    NoneWaiting,
    // This one connection died before it was taken; the next may be fine.
    Failed,
    // None can be taken now: no descriptor or buffer left (or the listener
    // failed); retrying at once would only spin.
    Unavailable,
};

// Takes one waiting connection; `descriptor` is set when it was accepted.
AcceptOutcome accept_connection(qintptr listener, qintptr *descriptor);

// No more bytes will be written; the peer reads an end of stream while this
// side can still read (and drop) what the peer sends.
void shut_down_writing(qintptr descriptor);

void close_descriptor(qintptr descriptor);

} // namespace devservice
