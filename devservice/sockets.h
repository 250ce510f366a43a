#pragma once
// The few socket calls the HTTP server makes itself instead of through Qt:
// its own listener and accept loop, so that running out of descriptors can be
// seen (Qt's accept loop retries at once, spinning), a half close for
// answers that end a connection, and plain reads and writes (stream.h).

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

enum class PeerInput {
    Data, // bytes wait to be read
    None, // nothing yet
    Ended, // the peer will send nothing more (it may still read)
    Failed, // the connection is broken
};
// What a connected socket holds for reading, without taking any of it.
PeerInput peek_input(qintptr descriptor);

// Without blocking: the bytes read (up to `size`), 0 at the peer's end of
// stream, -1 when nothing waits, -2 when the connection is broken.
qint64 receive_some(qintptr descriptor, char *data, qint64 size);
// Without blocking or SIGPIPE: the bytes taken (0 when the socket's buffer is
// full), -1 when the connection is broken.
qint64 send_some(qintptr descriptor, const char *data, qint64 size);

void close_descriptor(qintptr descriptor);

} // namespace devservice
