/*
 * Matches typed name patterns against the names in a file map, ignoring case, and runs such scans
 * on a worker thread. NamePattern folds the query once, splits it at "*" into pieces and keeps
 * byte forms beside the full one, so that ASCII names are settled cheaply and many others are
 * ruled out before a name is folded in full. search_file_map tries the nodes from 1 upwards and
 * reports the first hits early. FileSearchThread holds one waiting request; a newer search
 * replaces it and, through the generation number, makes a running scan give up.
 */
#include "core/filesearch.h"

#include <QMutexLocker>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string_view>

namespace corvane {

namespace {

// Unicode's full case foldings that give more than one character (status F
// of CaseFolding.txt, Unicode 14); every other character folds to one, as
// QChar::toCaseFolded answers. Sorted by the first column.
struct FullFolding
{
    char16_t from;
    // Shorter foldings leave the last places zero, which append_folded skips: 0x00DF gives two
    // characters, 0xFB03 all three.
    char16_t to[3];
};

// clang-format off
constexpr FullFolding FULL_FOLDINGS[] = {
    {0x00DF, {0x0073, 0x0073}}, {0x0130, {0x0069, 0x0307}}, {0x0149, {0x02BC, 0x006E}},
    {0x01F0, {0x006A, 0x030C}}, {0x0390, {0x03B9, 0x0308, 0x0301}},
    {0x03B0, {0x03C5, 0x0308, 0x0301}}, {0x0587, {0x0565, 0x0582}}, {0x1E96, {0x0068, 0x0331}},
    {0x1E97, {0x0074, 0x0308}}, {0x1E98, {0x0077, 0x030A}}, {0x1E99, {0x0079, 0x030A}},
    {0x1E9A, {0x0061, 0x02BE}}, {0x1E9E, {0x0073, 0x0073}}, {0x1F50, {0x03C5, 0x0313}},
    {0x1F52, {0x03C5, 0x0313, 0x0300}}, {0x1F54, {0x03C5, 0x0313, 0x0301}},
    {0x1F56, {0x03C5, 0x0313, 0x0342}}, {0x1F80, {0x1F00, 0x03B9}}, {0x1F81, {0x1F01, 0x03B9}},
    {0x1F82, {0x1F02, 0x03B9}}, {0x1F83, {0x1F03, 0x03B9}}, {0x1F84, {0x1F04, 0x03B9}},
    {0x1F85, {0x1F05, 0x03B9}}, {0x1F86, {0x1F06, 0x03B9}}, {0x1F87, {0x1F07, 0x03B9}},
    {0x1F88, {0x1F00, 0x03B9}}, {0x1F89, {0x1F01, 0x03B9}}, {0x1F8A, {0x1F02, 0x03B9}},
    {0x1F8B, {0x1F03, 0x03B9}}, {0x1F8C, {0x1F04, 0x03B9}}, {0x1F8D, {0x1F05, 0x03B9}},
    {0x1F8E, {0x1F06, 0x03B9}}, {0x1F8F, {0x1F07, 0x03B9}}, {0x1F90, {0x1F20, 0x03B9}},
    {0x1F91, {0x1F21, 0x03B9}}, {0x1F92, {0x1F22, 0x03B9}}, {0x1F93, {0x1F23, 0x03B9}},
    {0x1F94, {0x1F24, 0x03B9}}, {0x1F95, {0x1F25, 0x03B9}}, {0x1F96, {0x1F26, 0x03B9}},
    {0x1F97, {0x1F27, 0x03B9}}, {0x1F98, {0x1F20, 0x03B9}}, {0x1F99, {0x1F21, 0x03B9}},
    {0x1F9A, {0x1F22, 0x03B9}}, {0x1F9B, {0x1F23, 0x03B9}}, {0x1F9C, {0x1F24, 0x03B9}},
    {0x1F9D, {0x1F25, 0x03B9}}, {0x1F9E, {0x1F26, 0x03B9}}, {0x1F9F, {0x1F27, 0x03B9}},
    {0x1FA0, {0x1F60, 0x03B9}}, {0x1FA1, {0x1F61, 0x03B9}}, {0x1FA2, {0x1F62, 0x03B9}},
    {0x1FA3, {0x1F63, 0x03B9}}, {0x1FA4, {0x1F64, 0x03B9}}, {0x1FA5, {0x1F65, 0x03B9}},
    {0x1FA6, {0x1F66, 0x03B9}}, {0x1FA7, {0x1F67, 0x03B9}}, {0x1FA8, {0x1F60, 0x03B9}},
    {0x1FA9, {0x1F61, 0x03B9}}, {0x1FAA, {0x1F62, 0x03B9}}, {0x1FAB, {0x1F63, 0x03B9}},
    {0x1FAC, {0x1F64, 0x03B9}}, {0x1FAD, {0x1F65, 0x03B9}}, {0x1FAE, {0x1F66, 0x03B9}},
    {0x1FAF, {0x1F67, 0x03B9}}, {0x1FB2, {0x1F70, 0x03B9}}, {0x1FB3, {0x03B1, 0x03B9}},
    {0x1FB4, {0x03AC, 0x03B9}}, {0x1FB6, {0x03B1, 0x0342}}, {0x1FB7, {0x03B1, 0x0342, 0x03B9}},
    {0x1FBC, {0x03B1, 0x03B9}}, {0x1FC2, {0x1F74, 0x03B9}}, {0x1FC3, {0x03B7, 0x03B9}},
    {0x1FC4, {0x03AE, 0x03B9}}, {0x1FC6, {0x03B7, 0x0342}}, {0x1FC7, {0x03B7, 0x0342, 0x03B9}},
    {0x1FCC, {0x03B7, 0x03B9}}, {0x1FD2, {0x03B9, 0x0308, 0x0300}},
    {0x1FD3, {0x03B9, 0x0308, 0x0301}}, {0x1FD6, {0x03B9, 0x0342}},
    {0x1FD7, {0x03B9, 0x0308, 0x0342}}, {0x1FE2, {0x03C5, 0x0308, 0x0300}},
    {0x1FE3, {0x03C5, 0x0308, 0x0301}}, {0x1FE4, {0x03C1, 0x0313}}, {0x1FE6, {0x03C5, 0x0342}},
    {0x1FE7, {0x03C5, 0x0308, 0x0342}}, {0x1FF2, {0x1F7C, 0x03B9}}, {0x1FF3, {0x03C9, 0x03B9}},
    {0x1FF4, {0x03CE, 0x03B9}}, {0x1FF6, {0x03C9, 0x0342}}, {0x1FF7, {0x03C9, 0x0342, 0x03B9}},
    {0x1FFC, {0x03C9, 0x03B9}}, {0xFB00, {0x0066, 0x0066}}, {0xFB01, {0x0066, 0x0069}},
    {0xFB02, {0x0066, 0x006C}}, {0xFB03, {0x0066, 0x0066, 0x0069}},
    {0xFB04, {0x0066, 0x0066, 0x006C}}, {0xFB05, {0x0073, 0x0074}}, {0xFB06, {0x0073, 0x0074}},
    {0xFB13, {0x0574, 0x0576}}, {0xFB14, {0x0574, 0x0565}}, {0xFB15, {0x0574, 0x056B}},
    {0xFB16, {0x057E, 0x0576}}, {0xFB17, {0x0574, 0x056D}},
};
// clang-format on

void append_folded(char32_t c, std::u32string &out)
{
    if (c >= 0x80 && c <= 0xffff) {
        const auto *end = std::end(FULL_FOLDINGS);
        const auto *found = std::lower_bound(
            std::begin(FULL_FOLDINGS), end, c,
            [](const FullFolding &entry, char32_t wanted) { return entry.from < wanted; });
        if (found != end && found->from == c) {
            for (const char16_t part : found->to)
                if (part)
                    out.push_back(part);
            return;
        }
    }
    out.push_back(QChar::toCaseFolded(c));
}

bool is_mark(char32_t c)
{
    switch (QChar::category(c)) {
    case QChar::Mark_NonSpacing:
    case QChar::Mark_SpacingCombining:
    case QChar::Mark_Enclosing:
        return true;
    default:
        return false;
    }
}

// The characters outside ASCII whose folded form holds an ASCII character
// (U+0345, a combining mark, folds to a letter). Sorted.
constexpr char32_t FOLD_TO_ASCII[]
    = {0x00DF, 0x0130, 0x0149, 0x017F, 0x0345, 0x037E, 0x1E9A, 0x1E9E, 0x1FEF,
       0x212A, 0xFB00, 0xFB01, 0xFB02, 0xFB03, 0xFB04, 0xFB05, 0xFB06};

// The next character of UTF-8 text at `at`, moving past it; U+FFFD for a
// byte that starts no well-formed character (as QString::fromUtf8 reads it).
char32_t next_utf8(const unsigned char *text, size_t size, size_t &at)
{
    const unsigned char lead = text[at++];
    const auto continuation = [&](unsigned char low, unsigned char high) -> int {
        if (at >= size || text[at] < low || text[at] > high)
            return -1;
        return text[at++] & 0x3f;
    };
    // A failed sequence may have moved past some good bytes, so the place after the lead is kept:
    // E2 82 41 gives U+FFFD for E2, U+FFFD for 82, then "A".
    const size_t start = at;
    int a = 0, b = 0, c = 0;
    if (lead >= 0xc2 && lead <= 0xdf) {
        if ((a = continuation(0x80, 0xbf)) >= 0)
            return char32_t(((lead & 0x1f) << 6) | a);
    } else if (lead >= 0xe0 && lead <= 0xef) {
        // After E0 a smaller byte would be an overlong form, after ED a larger one a surrogate. E2
        // 82 AC passes and gives 2 << 12 | 2 << 6 | 0x2c, which is U+20AC.
        const unsigned char low = lead == 0xe0 ? 0xa0 : 0x80;
        const unsigned char high = lead == 0xed ? 0x9f : 0xbf;
        if ((a = continuation(low, high)) >= 0 && (b = continuation(0x80, 0xbf)) >= 0)
            return char32_t(((lead & 0x0f) << 12) | (a << 6) | b);
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        const unsigned char low = lead == 0xf0 ? 0x90 : 0x80;
        const unsigned char high = lead == 0xf4 ? 0x8f : 0xbf;
        if ((a = continuation(low, high)) >= 0 && (b = continuation(0x80, 0xbf)) >= 0
            && (c = continuation(0x80, 0xbf)) >= 0)
            return char32_t(((lead & 0x07) << 18) | (a << 12) | (b << 6) | c);
    }
    // Broken: the lead byte alone stands for the replacement character, and
    // the bytes after it are read again.
    at = start;
    return 0xfffd;
}

char ascii_lower(unsigned char b)
{
    // Below "A" the subtraction wraps to a huge unsigned number, so one comparison checks both
    // ends: "@" stays, "Q" is 16 past "A" and becomes "q".
    return char(b + (unsigned(b - 'A') < 26u ? 32 : 0));
}

// Copies ASCII text to `out` in lower case, eight bytes at a time; false, with
// `out` unfinished, when a byte is outside ASCII.
bool lower_ascii(const char *in, size_t size, char *out)
{
    constexpr quint64 HIGH = 0x8080808080808080ULL;
    size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        quint64 word;
        std::memcpy(&word, in + i, 8);
        if (word & HIGH)
            return false;
        // Bit 7 of a byte set by the first sum: at least "A"; by the second:
        // beyond "Z". No byte carries into the next below 0x80.
        const quint64 upper
            = (word + 0x3f3f3f3f3f3f3f3fULL) & ~(word + 0x2525252525252525ULL) & HIGH;
        // The shift takes 0x80 to 0x20, the bit between the cases. "A" is 0x41: the sums are 0x80
        // and 0x66, so it is marked and becomes 0x61; "[" is 0x5b: 0x9a and 0x80, so it stays.
        word |= upper >> 2;
        std::memcpy(out + i, &word, 8);
    }
    for (; i < size; ++i) {
        const auto b = static_cast<unsigned char>(in[i]);
        if (b & 0x80)
            return false;
        out[i] = ascii_lower(b);
    }
    return true;
}

// Whether `piece` stands at `at` in `units`; `any` matches one of anything.
template<typename Sequence, typename Piece, typename Element>
bool piece_at(const Sequence &units, size_t at, const Piece &piece, const Element &any)
{
    // The caller has checked that the piece fits, at + piece.size() <= units.size(); nothing here
    // stops at the end of `units`.
    for (size_t i = 0; i < piece.size(); ++i)
        if (!(piece[i] == any) && !(piece[i] == units[at + i]))
            return false;
    return true;
}

} // namespace

// Composed and decomposed spellings end up equal: "É" as U+00C9 is split into E and U+0301, folded
// to e and U+0301, and joined again as U+00E9, just as the two-character spelling is. Queries and
// names must both pass through here to be comparable.
QString fold_for_search(QStringView text)
{
    const QString decomposed = text.toString().normalized(QString::NormalizationForm_D);
    std::u32string folded;
    folded.reserve(size_t(decomposed.size()));
    for (const char32_t c : decomposed.toUcs4())
        append_folded(c, folded);
    return QString::fromUcs4(folded.data(), qsizetype(folded.size()))
        .normalized(QString::NormalizationForm_C);
}

// ---- NamePattern ------------------------------------------------------------

NamePattern::NamePattern(const QString &typed)
    : m_typed(typed)
{
    // The piece being built. "*" ends it and an empty one is dropped, so "a**b" gives the pieces
    // "a" and "b", and "*" alone gives none, which leaves the matchers nothing to refuse.
    std::vector<Unit> piece;
    bool joinable = false; // the last unit is a character marks may join
    const auto end_piece = [&] {
        if (!piece.empty())
            m_pieces.push_back(std::move(piece));
        piece.clear();
        joinable = false;
    };
    // "*" and "?" fold to themselves, so the folded text still shows them.
    for (const char32_t c : fold_for_search(typed).toUcs4()) {
        if (c == U'*') {
            end_piece();
        } else if (c == U'?') {
            piece.push_back(Unit(1, ANY));
            joinable = false;
        } else if (is_mark(c) && joinable) {
            // The mark joins the character before it, so a query "e" does not find an "e" that
            // carries an accent. `joinable` also guarantees that `piece` is not empty here.
            piece.back().push_back(c);
        } else {
            piece.push_back(Unit(1, c));
            joinable = true;
        }
    }
    end_piece();

    // The byte form is for the whole pattern or not at all: one unit that is neither plain ASCII
    // nor ANY drops it. A zero byte stands for ANY.
    for (const std::vector<Unit> &units : m_pieces) {
        std::string bytes;
        for (const Unit &unit : units) {
            if (unit.size() != 1 || (unit[0] >= 0x80 && unit[0] != ANY)) {
                m_ascii = false;
                break;
            }
            bytes.push_back(unit[0] == ANY ? '\0' : char(unit[0]));
        }
        if (!m_ascii)
            break;
        // Looked up before `bytes` is moved away. The two vectors are parallel: matches_ascii uses
        // one index for both.
        m_ascii_piece_any.push_back(bytes.find('\0') != std::string::npos);
        m_ascii_pieces.push_back(std::move(bytes));
    }
    if (!m_ascii) {
        m_ascii_pieces.clear();
        m_ascii_piece_any.clear();
    }
    // Runs of plain ASCII characters that a matching name, once folded, must hold in this order.
    // "né?x*ab" gives "n", "x" and "ab": other characters, "?" and the end of a piece each close a
    // run.
    for (const std::vector<Unit> &units : m_pieces) {
        std::string run;
        for (const Unit &unit : units) {
            m_any = m_any || unit == Unit(1, ANY);
            if (unit.size() == 1 && unit[0] < 0x80 && unit[0] != 0) {
                run.push_back(char(unit[0]));
            } else if (!run.empty()) {
                m_ascii_runs.push_back(std::move(run));
                run.clear();
            }
        }
        if (!run.empty())
            m_ascii_runs.push_back(std::move(run));
    }
}

// Places the pieces from left to right, each at the first spot after the one before; the earliest
// spot leaves the most room for the rest, so no backtracking is needed. The ends are not anchored:
// "re*t" on "report.txt" takes "re" at 0 and "t" at 5. `folded` must be in lower case already.
bool NamePattern::matches_ascii(const char *folded, size_t size) const
{
    const std::string_view name(folded, size);
    size_t at = 0;
    for (size_t p = 0; p < m_ascii_pieces.size(); ++p) {
        const std::string &piece = m_ascii_pieces[p];
        if (!m_ascii_piece_any[p]) {
            at = name.find(piece, at);
            if (at == std::string_view::npos)
                return false;
        } else {
            for (;; ++at) {
                if (at + piece.size() > size)
                    return false;
                if (piece_at(name, at, piece, '\0'))
                    break;
            }
        }
        at += piece.size();
    }
    return true;
}

// The same left-to-right walk as matches_ascii, over whole units: two units are equal only with
// the same marks, and "?" takes one unit, marks included.
bool NamePattern::matches_units(const std::vector<Unit> &name) const
{
    const Unit any(1, ANY);
    size_t at = 0;
    for (const std::vector<Unit> &piece : m_pieces) {
        for (;; ++at) {
            if (at + piece.size() > name.size())
                return false;
            if (piece_at(name, at, piece, any))
                break;
        }
        at += piece.size();
    }
    return true;
}

// Goes from the cheapest test to the dearest: byte comparison for an ASCII name, then a byte
// skeleton of any other name, and the full folding only when those leave the answer open. An empty
// query matches nothing.
bool NamePattern::matches(QByteArrayView name) const
{
    if (m_typed.isEmpty())
        return false;
    // ASCII names fold to their lower case, which the pattern's ASCII form
    // is compared with; a pattern with other characters cannot match them.
    constexpr size_t STACK_BYTES = 256;
    const size_t size = size_t(name.size());
    char stack[STACK_BYTES];
    std::string heap;
    char *folded = stack;
    if (size > STACK_BYTES) {
        heap.resize(size);
        folded = heap.data();
    }
    const char *bytes = name.data();
    if (lower_ascii(bytes, size, folded))
        return m_ascii && matches_ascii(folded, size);

    // The name's ASCII characters alone decide an ASCII query without "?":
    // every other character folds to something outside ASCII, and an ASCII
    // character followed by a combining mark becomes one too (a NUL stands
    // for them, which such a query never holds). Any other query finds only
    // names that hold its ASCII runs in turn, which rules most out before the
    // full folding. The few characters that fold into ASCII ("ß" to "ss")
    // always take the full folding.
    const auto *text = reinterpret_cast<const unsigned char *>(bytes);
    // lower_ascii may have left part of its output in `folded`; the skeleton overwrites it from
    // the start. "Café" becomes "caf" and a zero, whether the accent is part of the letter or a
    // mark after "e".
    size_t kept = 0;
    bool plain = true;
    for (size_t at = 0; at < size;) {
        if (text[at] < 0x80) {
            folded[kept++] = ascii_lower(text[at++]);
            continue;
        }
        const char32_t c = next_utf8(text, size, at);
        if (std::binary_search(std::begin(FOLD_TO_ASCII), std::end(FOLD_TO_ASCII), c)) {
            plain = false;
            break;
        }
        if (!is_mark(c))
            folded[kept++] = '\0';
        else if (kept == 0)
            folded[kept++] = '\0';
        else
            folded[kept - 1] = '\0';
    }
    if (plain) {
        // "?" counts units, and one zero may stand for a character that folds to several (U+1F80
        // gives two), so a query with "?" cannot be answered from the skeleton.
        if (m_ascii && !m_any)
            return matches_ascii(folded, kept);
        const std::string_view skeleton(folded, kept);
        // Failing this rules a match out, but passing proves none, as the runs ignore what stands
        // between them: "b?d" on "Übd" passes with "b" and "d" and is refused by the full form.
        size_t from = 0;
        for (const std::string &run : m_ascii_runs) {
            from = skeleton.find(run, from);
            if (from == std::string_view::npos)
                return false;
            from += run.size();
        }
    }

    // Grouped into units: a character and the combining marks after it.
    std::vector<Unit> units;
    for (const char32_t c : fold_for_search(QString::fromUtf8(name)).toUcs4()) {
        if (is_mark(c) && !units.empty())
            units.back().push_back(c);
        else
            units.push_back(Unit(1, c));
    }
    return matches_units(units);
}

// ---- The scan ---------------------------------------------------------------

SearchResults search_file_map(const FileMap &map, const NamePattern &pattern, qsizetype limit,
                              const std::function<bool()> &cancelled,
                              const std::function<void(const SearchResults &)> &on_listed)
{
    // `cancelled` is asked at nodes 4096, 8192 and so on, so a map of up to 4096 nodes is scanned
    // without asking.
    constexpr FileMap::Node CHECK_EVERY = 4096;
    SearchResults results;
    results.typed = pattern.typed();
    bool listed_sent = false;
    if (!pattern.isEmpty()) {
        const auto count = FileMap::Node(map.node_count());
        for (FileMap::Node node = 1; node < count; ++node) {
            if (node % CHECK_EVERY == 0 && cancelled && cancelled())
                return results;
            if (!pattern.matches(map.name(node)))
                continue;
            ++results.total;
            if (qsizetype(results.listed.size()) < limit) {
                results.listed.push_back(node);
                // The list is full and goes out now while the counting goes on, so `total` in this
                // call is only `limit`, not the final number.
                if (qsizetype(results.listed.size()) == limit && on_listed) {
                    on_listed(results);
                    listed_sent = true;
                }
            }
        }
    }
    results.complete = true;
    // Fewer hits than `limit`, or an empty pattern: the list goes out here, with `complete` set.
    // Either way on_listed is called at most once.
    if (!listed_sent && on_listed)
        on_listed(results);
    return results;
}

// ---- FileSearchThread -------------------------------------------------------

FileSearchThread::FileSearchThread(QObject *parent)
    : QThread(parent)
{
}

FileSearchThread::~FileSearchThread()
{
    {
        // Raising the generation makes a running scan stale, and the wake reaches an idle thread.
        // The lock must be released before wait(), as run() needs it to see m_quit.
        QMutexLocker lock(&m_mutex);
        m_quit = true;
        ++m_generation;
        m_map.reset();
        m_wake.wakeAll();
    }
    requestInterruption();
    wait();
}

// Returns the number that the signals for this request will carry. There is one slot for requests,
// so one that run() has not yet taken is replaced. A null map or empty text only raises the
// generation, which makes a running scan stop and leaves the thread waiting.
quint64 FileSearchThread::search(std::shared_ptr<const FileMap> map, const QString &typed)
{
    QMutexLocker lock(&m_mutex);
    const quint64 generation = ++m_generation;
    if (!map || typed.isEmpty()) {
        m_pending = false;
        m_map.reset();
        return generation;
    }
    m_map = std::move(map);
    m_typed = typed;
    m_pending = true;
    m_wake.wakeAll();
    lock.unlock();
    if (!isRunning())
        start();
    return generation;
}

void FileSearchThread::cancel()
{
    search(nullptr, QString());
}

void FileSearchThread::run()
{
    for (;;) {
        std::shared_ptr<const FileMap> map;
        QString typed;
        quint64 generation = 0;
        {
            QMutexLocker lock(&m_mutex);
            while (!m_pending && !m_quit)
                m_wake.wait(&m_mutex);
            if (m_quit)
                return;
            // Taken out of the shared slot, so that the idle thread keeps no map alive and the
            // scan runs without the mutex.
            map = std::move(m_map);
            m_map.reset();
            typed = m_typed;
            generation = m_generation.load();
            m_pending = false;
        }
        // Read without the mutex during the scan. A newer search may still come between this check
        // and the delivery of a signal, so a receiver has to compare `generation` with the number
        // search() last returned.
        const auto stale
            = [&] { return m_generation.load() != generation || isInterruptionRequested(); };
        const NamePattern pattern(typed);
        SearchResults results = search_file_map(*map, pattern, SEARCH_LISTED_RESULTS, stale,
                                                [&](const SearchResults &partial) {
                                                    if (stale())
                                                        return;
                                                    SearchResults sent = partial;
                                                    sent.generation = generation;
                                                    emit listed(sent);
                                                });
        map.reset();
        // A scan can finish just as a newer search arrives, so `complete` alone is not enough.
        if (results.complete && !stale()) {
            results.generation = generation;
            emit counted(results);
        }
    }
}

} // namespace corvane
