#pragma once
// Finding files and folders of a snapshot by name, over the file map already
// in memory: no engine run and no index. A plain scan of the names reads each
// node's name where the map keeps it; names in plain ASCII (nearly all) are
// compared byte by byte, the others after the same folding as the query.
//
// Matching is by name only (the text after the path's last "/"), and the
// typed text may stand anywhere in it. Case does not count, in the Unicode
// sense of full case folding ("STRASSE" finds "Straße" and "ß" finds "SS");
// accents do: "é" finds "é" and "É", whether a name keeps it as one character
// or as "e" and a combining accent, but "e" does not find "é". "*" stands for
// any run of characters and "?" for one character (a letter with its accents
// counts as one). Every other character stands for itself, so a name with
// "[", "]" or "\" in it is found by typing it, and one with "*" or "?" in it
// too, as those match themselves among others.

#include "core/filemap.h"

#include <QMetaType>
#include <QMutex>
#include <QString>
#include <QStringView>
#include <QThread>
#include <QWaitCondition>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

namespace corvane {

// How many matches a search hands over for listing; the rest are counted.
inline constexpr qsizetype SEARCH_LISTED_RESULTS = 1000;

// The form names and queries are compared in: canonical decomposition, full
// case folding, canonical composition.
QString fold_for_search(QStringView text);

class NamePattern
{
public:
    explicit NamePattern(const QString &typed = QString());

    // Nothing typed: no search at all.
    bool isEmpty() const { return m_typed.isEmpty(); }
    QString typed() const { return m_typed; }
    // A name as the map keeps it (UTF-8 bytes, not always valid UTF-8).
    bool matches(QByteArrayView name) const;

private:
    // A unit is a character with the combining marks that follow it, as code
    // points; a "?" of the query is the unit {ANY}.
    using Unit = std::u32string;
    static constexpr char32_t ANY = 0xffffffff;
    // The query between its "*"s: each piece must occur in the name, in turn.
    std::vector<std::vector<Unit>> m_pieces;
    // The same pieces as bytes, when every unit is one ASCII character ("?"
    // as NUL, which no name holds): ASCII names are compared this way.
    std::vector<std::string> m_ascii_pieces;
    std::vector<char> m_ascii_piece_any; // a piece holds a "?"
    // The runs of ASCII characters of the pieces, in turn: a name that does
    // not hold them all cannot match.
    std::vector<std::string> m_ascii_runs;
    bool m_ascii = true;
    bool m_any = false; // the query holds a "?"
    QString m_typed;

    bool matches_ascii(const char *folded, size_t size) const;
    bool matches_units(const std::vector<Unit> &name) const;
};

struct SearchResults
{
    quint64 generation = 0;
    QString typed;
    // The first matches in the map's node order (the listing's order), at
    // most SEARCH_LISTED_RESULTS.
    std::vector<FileMap::Node> listed;
    // Every match, once `complete`.
    qint64 total = 0;
    bool complete = false;
};

// Scans the whole map. `on_listed` hears once, as soon as the listed matches
// are all there (at the limit or at the end), before the scan counts on;
// `cancelled` is asked every few thousand nodes, and a true answer ends the
// scan with an incomplete result.
SearchResults search_file_map(const FileMap &map, const NamePattern &pattern,
                              qsizetype limit = SEARCH_LISTED_RESULTS,
                              const std::function<bool()> &cancelled = {},
                              const std::function<void(const SearchResults &)> &on_listed = {});

// One worker for the searches of one dialog, alive as long as it is. Each
// keystroke asks for a new search, which makes the one under way stale: the
// scan sees the newer generation within a few thousand nodes and gives up,
// and its results are never sent. The map is shared, never copied.
class FileSearchThread : public QThread
{
    Q_OBJECT
public:
    explicit FileSearchThread(QObject *parent = nullptr);
    // Ends the search under way and waits for the thread.
    ~FileSearchThread() override;

    // From the GUI thread: searches `map` for `typed` (nothing typed only
    // cancels). Answers the search's generation, which its signals carry.
    quint64 search(std::shared_ptr<const FileMap> map, const QString &typed);
    // Drops the search under way without starting another.
    void cancel();
    // The generation of the newest request.
    quint64 generation() const { return m_generation.load(); }

signals:
    // The listed matches; `complete` when the scan has also ended.
    void listed(const corvane::SearchResults &results);
    // The scan has ended: the total is known (sent after listed).
    void counted(const corvane::SearchResults &results);

protected:
    void run() override;

private:
    QMutex m_mutex;
    QWaitCondition m_wake;
    std::shared_ptr<const FileMap> m_map; // the next request, guarded by m_mutex
    QString m_typed;
    bool m_pending = false;
    bool m_quit = false;
    std::atomic<quint64> m_generation {0};
};

} // namespace corvane

Q_DECLARE_METATYPE(corvane::SearchResults)
