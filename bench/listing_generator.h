#pragma once
// Synthetic snapshot listings in the engine's "ls --json" line format: the
// snapshot's record first, then one node per line in the engine's order (a
// folder, then its content, names sorted by bytes).
//
// The shape follows what real computers hold: paths 3 to 12 levels deep, a
// heavy-tailed number of children per folder with a few folders of 50,000
// files and more, about 15% folders, names with non-ASCII characters and
// characters the engine escapes (quotes, backslashes, control characters,
// "<", ">", "&"), and a small share of folders that have no line of their
// own. The same seed gives the same bytes.

#include <QByteArray>

#include <cstdint>
#include <functional>

namespace corvane::bench {

struct ListingShape
{
    qint64 nodes = 1000000; // node lines wanted (the result is within a few of it)
    std::uint64_t seed = 1;
};

struct ListingStats
{
    qint64 lines = 0; // node lines written
    qint64 bytes = 0; // everything written, the snapshot's line included
    qint64 folders = 0; // folders, with a line or not
    qint64 folders_with_children = 0;
    qint64 folders_without_line = 0;
    qint64 largest_folder = 0; // children of the folder with most
};

// Hands the listing to `sink` in pieces of about a megabyte.
ListingStats generate_listing(const ListingShape &shape,
                              const std::function<void(const char *, size_t)> &sink);
// The whole listing in memory.
QByteArray generate_listing(const ListingShape &shape, ListingStats *stats = nullptr);

} // namespace corvane::bench
