/*
 * Turns a snapshot listing, one JSON object per line, into a compact tree of paths and answers
 * look-ups in it. ListingParser::feed() cuts the bytes into lines and hands each path to
 * FileMapBuilder::add(); the builder's finish() lays out the children and gives the FileMap away.
 * A node stores just the part it adds to its parent's path, so whole paths are rebuilt by walking
 * up to the root. Sorted paths are placed by comparing them with the last one; the first one out
 * of order switches the builder to the hash index, which a map built in order makes at its first
 * look-up.
 */
#include "core/filemap.h"

#include <simdjson.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

namespace corvane {

namespace {

constexpr size_t FIRST_BLOCK_BYTES = 4096;
constexpr size_t MAX_BLOCK_BYTES = 1024 * 1024;
constexpr size_t PADDING = simdjson::SIMDJSON_PADDING;
// The index is grown before it is more than this full (in tenths).
constexpr size_t MAX_LOAD_TENTHS = 7;
constexpr quint64 ROOT_HASH = 0x2f2f2f2f9e3779b9ULL;
constexpr quint64 LOW_BITS = 0x7f7f7f7f7f7f7f7fULL;
constexpr quint64 SLASHES = 0x2f2f2f2f2f2f2f2fULL;

// A path's hash is chained over the parts its folders add, so a node's hash
// follows from its parent's and its own part. Eight bytes at a time with a
// final mix: the index needs speed and spread, not resistance to attack.
quint64 chain(quint64 parent_hash, std::string_view part)
{
    const char *p = part.data();
    size_t n = part.size();
    // The length goes in first because the last word is filled up with zero bytes: without it,
    // parts that differ just in trailing zero bytes would hash alike.
    quint64 h = parent_hash ^ (quint64(n) * 0x9e3779b97f4a7c15ULL);
    while (n >= 8) {
        quint64 word;
        // Copied rather than read through a cast pointer, since a part may start at any address.
        std::memcpy(&word, p, 8);
        h = (h ^ word) * 0xbf58476d1ce4e5b9ULL;
        h ^= h >> 29;
        p += 8;
        n -= 8;
    }
    if (n) {
        quint64 word = 0;
        std::memcpy(&word, p, n);
        h = (h ^ word) * 0x94d049bb133111ebULL;
        h ^= h >> 32;
    }
    h ^= h >> 31;
    h *= 0xd6e8feb86659fd93ULL;
    // Folds the high half into the low one, because the index keeps and compares just the low 32
    // bits.
    return h ^ (h >> 32);
}

// Bit 7 of each byte of the result is set where the word holds a "/".
quint64 slash_bytes(quint64 word)
{
    // A "/" byte becomes 0 here. Adding 0x7f to the low seven bits sets bit 7 for anything but 0
    // and cannot carry into the next byte (at most 0xfe). So "/" gives 0x7f, which inverts to
    // 0x80, while "a" gives 0x4e + 0x7f = 0xcd and ends as 0.
    const quint64 t = word ^ SLASHES;
    return ~(((t & LOW_BITS) + LOW_BITS) | t | LOW_BITS);
}

// Takes the first marked byte (in memory order) out of `marks`.
size_t next_byte(quint64 &marks)
{
    // `marks` must not be 0, which the caller's loop condition ensures. The first byte in memory
    // is the lowest one on a little-endian machine and the highest one on a big-endian machine,
    // hence the two directions.
    if constexpr (std::endian::native == std::endian::little) {
        const int bit = std::countr_zero(marks);
        marks &= marks - 1;
        return size_t(bit) / 8;
    } else {
        const int bit = std::countl_zero(marks);
        marks &= ~(quint64(1) << (63 - bit));
        return size_t(bit) / 8;
    }
}

// The ends of an absolute path's levels: every "/" after the first character
// ends a folder above it ("//x" has none but "/"), and the path's own end
// comes last. Answers the number of levels.
size_t split_levels(std::string_view path, std::vector<size_t> &ends)
{
    ends.clear();
    const char *data = path.data();
    const size_t size = path.size();
    const auto note_slashes = [&](quint64 word, size_t at) {
        for (quint64 marks = slash_bytes(word); marks;) {
            const size_t slash = at + next_byte(marks);
            // A slash at 0 is the root itself, and one at 1 would end an empty part. "/a/b" gives
            // the ends 2 and 4; "//x" gives 3 alone.
            if (slash >= 2)
                ends.push_back(slash);
        }
    };
    size_t at = 0;
    for (; at + 8 <= size; at += 8) {
        quint64 word;
        std::memcpy(&word, data + at, 8);
        note_slashes(word, at);
    }
    // The last word, partial or empty: its padding never reads as "/".
    quint64 word = 0;
    // Between 0 and 7 bytes are left, so nothing past the path's end is read.
    std::memcpy(&word, data + at, size - at);
    note_slashes(word, at);
    ends.push_back(size);
    return ends.size();
}

// The part level `level` adds to the path above it.
std::string_view level_text(std::string_view path, const std::vector<size_t> &ends, size_t level)
{
    // The first part leaves out the root's "/", the later ones begin with theirs: "/a/b" is made
    // of "a" and "/b". Joined behind a "/", the parts give the path again.
    const size_t start = level == 0 ? 1 : ends[level - 1];
    return path.substr(start, ends[level] - start);
}

void level_hashes(std::string_view path, const std::vector<size_t> &ends,
                  std::vector<quint64> &hashes)
{
    hashes.resize(ends.size());
    quint64 hash = ROOT_HASH;
    // hashes[level] is the hash of the path cut at ends[level], so one pass serves the look-up of
    // the path and of each folder above it.
    for (size_t level = 0; level < ends.size(); ++level)
        hashes[level] = hash = chain(hash, level_text(path, ends, level));
}

bool is_absolute(std::string_view path)
{
    return !path.empty() && path.front() == '/';
}

int compare_bytes(std::string_view a, std::string_view b)
{
    const size_t common = std::min(a.size(), b.size());
    // An empty view may hold a null pointer, which memcmp must not be given even for a length of
    // 0.
    if (common) {
        const int c = std::memcmp(a.data(), b.data(), common);
        if (c)
            return c;
    }
    return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

} // namespace

// ---- FileMap ----------------------------------------------------------------

FileMap::FileMap()
{
    static const char ROOT_TEXT[] = "/";
    // The root is node 0 and its own parent, so walks upwards must stop at ROOT. Its text is
    // static and not in a block, so it stays valid when the map is moved.
    m_entries.push_back({ROOT_TEXT, 1, ROOT, 0, 0});
}

FileMap::~FileMap() = default;
FileMap::FileMap(FileMap &&other) noexcept = default;
FileMap &FileMap::operator=(FileMap &&other) noexcept = default;

qsizetype FileMap::size() const
{
    // Counts the folders that have children, not the nodes; it goes through all nodes at each
    // call.
    qsizetype keys = 0;
    for (size_t node = 0; node < m_entries.size(); ++node)
        keys += m_entries[node].count > 0;
    return keys;
}

bool FileMap::contains(const QString &path) const
{
    const auto node = find(path.toUtf8());
    return node && is_filled(*node);
}

QStringList FileMap::keys() const
{
    // The order is that of the nodes, so a folder comes before the folders inside it, but the list
    // is not sorted.
    QStringList keys;
    for (Node node = 0; node < Node(m_entries.size()); ++node)
        if (is_filled(node))
            keys << path_text(node);
    return keys;
}

QStringList FileMap::value(const QString &path) const
{
    QStringList children_paths;
    // An unknown path and a node without children both answer an empty list.
    if (const auto node = find(path.toUtf8()))
        for (Node child : children(*node))
            children_paths << path_text(child);
    return children_paths;
}

bool FileMap::equals(Node node, std::string_view path) const
{
    // Compares from the path's end upwards, as a node knows its parent but not its depth. For
    // "/a/b" the part "/b" leaves end at 2 and "a" leaves it at 1, where just the root's "/" may
    // remain.
    size_t end = path.size();
    while (node != ROOT) {
        const Entry &entry = m_entries[node];
        // The size is checked first, or memcmp would start before the path's beginning.
        if (entry.size > end
            || std::memcmp(path.data() + end - entry.size, entry.text, entry.size) != 0)
            return false;
        end -= entry.size;
        node = entry.parent;
    }
    return end == 1 && path.front() == '/';
}

FileMap::Probe FileMap::probe(std::string_view path, quint64 hash) const
{
    const std::vector<Slot> &table = m_index->table;
    // The table's size is a power of two, so the mask stands in for a remainder.
    const size_t mask = table.size() - 1;
    const quint32 tag = quint32(hash);
    for (size_t slot = tag & mask;; slot = (slot + 1) & mask) {
        const Slot &s = table[slot];
        // An empty slot proves the path absent, since entries are never taken out. The load limit
        // guarantees that there is one, so the loop ends.
        if (s.node_plus_one == 0)
            return {std::nullopt, slot};
        // Different paths may share a 32-bit tag, so the text decides; the tag spares most of
        // those walks up the tree.
        if (s.hash == tag && equals(s.node_plus_one - 1, path))
            return {s.node_plus_one - 1, slot};
    }
}

qint64 FileMap::make_index() const
{
    Index &index = *m_index;
    size_t size = 16;
    // Takes the first power of two from 16 on that keeps the load limit: 11 entries fit in 16
    // slots (110 <= 112), 12 need 32.
    while (m_entries.size() * 10 > size * MAX_LOAD_TENTHS)
        size *= 2;
    index.table.assign(size, Slot {0, 0});
    index.used = 0;
    // Parents come before their children, so each hash follows from one
    // already made.
    std::vector<quint64> hashes(m_entries.size());
    hashes[ROOT] = ROOT_HASH;
    const size_t mask = size - 1;
    // The root gets no slot; find() answers it without the table. No search for an equal path is
    // needed, because each node has a path of its own.
    for (Node node = 1; node < Node(m_entries.size()); ++node) {
        hashes[node] = chain(hashes[m_entries[node].parent], suffix(node));
        size_t slot = quint32(hashes[node]) & mask;
        while (index.table[slot].node_plus_one != 0)
            slot = (slot + 1) & mask;
        index.table[slot] = {node + 1, quint32(hashes[node])};
        ++index.used;
    }
    return qint64(hashes.size() * sizeof(quint64) + size * sizeof(Slot));
}

const FileMap::Index &FileMap::index() const
{
    // Look-ups are const and may come from several threads, so the index is made once and the
    // others wait for it.
    std::call_once(m_index->made, [this] { make_index(); });
    return *m_index;
}

std::optional<FileMap::Node> FileMap::find(QByteArrayView path) const
{
    const std::string_view text(path.data(), size_t(path.size()));
    if (!is_absolute(text))
        return std::nullopt;
    // Answered before index(), so asking for the root does not make the table.
    if (text.size() == 1)
        return ROOT;
    index();
    std::vector<size_t> ends;
    std::vector<quint64> hashes;
    split_levels(text, ends);
    level_hashes(text, ends, hashes);
    // The bytes must match exactly: "/a/" does not find "/a".
    return probe(text, hashes.back()).node;
}

QByteArray FileMap::path(Node node) const
{
    qsizetype total = 0;
    for (Node n = node; n != ROOT; n = m_entries[n].parent)
        total += m_entries[n].size;
    if (total == 0)
        return QByteArrayLiteral("/");
    // One byte more than the parts, for the root's "/", which no part holds. The parts are then
    // copied from the back, in the order the walk meets them.
    QByteArray text(total + 1, Qt::Uninitialized);
    char *end = text.data() + text.size();
    for (Node n = node; n != ROOT; n = m_entries[n].parent) {
        end -= m_entries[n].size;
        std::memcpy(end, m_entries[n].text, m_entries[n].size);
    }
    text[0] = '/';
    return text;
}

QByteArrayView FileMap::name(Node node) const
{
    if (node == ROOT)
        return {};
    // A part holds one "/" at most, at its start (see split_levels).
    const std::string_view text = suffix(node);
    const std::string_view name = !text.empty() && text.front() == '/' ? text.substr(1) : text;
    return QByteArrayView(name.data(), qsizetype(name.size()));
}

std::optional<FileMap::Node> FileMap::child_named(Node folder, QByteArrayView wanted) const
{
    // A plain scan that needs no index. "/x" and "//x" are both named "x" below the root; the one
    // added first is answered.
    for (const Node child : children(folder))
        if (name(child) == wanted)
            return child;
    return std::nullopt;
}

std::span<const FileMap::Node> FileMap::children(Node node) const
{
    const Entry &entry = m_entries[node];
    if (entry.count == 0)
        return {};
    // The span points into the map and holds good only while the map keeps its children. The
    // ranges exist once the builder's finish() has laid them out.
    return {m_children.data() + entry.first, entry.count};
}

void FileMap::sort_for_display(std::vector<Node> &siblings) const
{
    // Siblings share their parent's path, so the parts they add order them as
    // their whole paths would.
    std::sort(siblings.begin(), siblings.end(), [this](Node a, Node b) {
        const bool filled_a = is_filled(a);
        if (filled_a != is_filled(b))
            return filled_a;
        return compare_bytes(suffix(a), suffix(b)) < 0;
    });
}

qint64 FileMap::memory_bytes() const
{
    // Capacities rather than sizes, since reserved space is taken too; the text counts with its
    // whole blocks, used up or not.
    return qint64(m_entries.capacity() * sizeof(Entry) + m_children.capacity() * sizeof(Node)
                  + m_listed_folders.capacity() * sizeof(quint64)
                  + m_index->table.capacity() * sizeof(Slot))
        + m_text_bytes;
}

QByteArray FileMap::dump() const
{
    std::vector<std::pair<QByteArray, QByteArray>> pairs;
    // Every node but the root is the child of one folder, so this is the exact number of pairs.
    pairs.reserve(m_children.size());
    for (Node node = 0; node < Node(m_entries.size()); ++node) {
        if (!is_filled(node))
            continue;
        const QByteArray folder = path(node);
        for (Node child : children(node))
            pairs.emplace_back(folder, path(child));
    }
    return dump_pairs(std::move(pairs));
}

QByteArray FileMap::dump_pairs(std::vector<std::pair<QByteArray, QByteArray>> pairs)
{
    // Sorting makes the output independent of the order in which the paths were added.
    std::sort(pairs.begin(), pairs.end());
    // Lengths first, so that no character inside a path can make two
    // different maps print alike.
    QByteArray out;
    // The folder "/a" with the child "/a/b" prints as "2 /a 4 /a/b".
    for (const auto &[folder, child] : pairs)
        out += QByteArray::number(folder.size()) + ' ' + folder + ' '
            + QByteArray::number(child.size()) + ' ' + child + '\n';
    return out;
}

// ---- FileMapBuilder ---------------------------------------------------------

FileMapBuilder::FileMapBuilder() = default;
FileMapBuilder::~FileMapBuilder() = default;

const char *FileMapBuilder::store_text(std::string_view text)
{
    // The rest of a block too small for the text is given up. Blocks are never resized or moved,
    // because the entries point into them.
    if (text.size() > m_block_left) {
        // The sizes run 4 KiB, 16 KiB, 32 KiB and on to 1 MiB from the eighth block; the limit on
        // the shift keeps it from overflowing. A text longer than that gets a block of its own
        // length.
        size_t size = m_map.m_blocks.empty()
            ? FIRST_BLOCK_BYTES
            : std::min(MAX_BLOCK_BYTES,
                       2 * FIRST_BLOCK_BYTES << std::min<size_t>(m_map.m_blocks.size(), 8));
        size = std::max(size, text.size());
        m_map.m_blocks.push_back(std::make_unique_for_overwrite<char[]>(size));
        m_map.m_text_bytes += qint64(size);
        m_block = m_map.m_blocks.back().get();
        m_block_left = size;
        note_peak();
    }
    char *stored = m_block;
    std::memcpy(stored, text.data(), text.size());
    m_block += text.size();
    m_block_left -= text.size();
    return stored;
}

void FileMapBuilder::note_peak(qint64 extra)
{
    // `extra` is memory held only for the moment, such as a new table while the old one still
    // exists.
    m_peak = std::max(m_peak, memory_bytes() + extra);
}

FileMap::Node FileMapBuilder::insert(std::string_view text, FileMap::Node parent)
{
    const auto node = FileMap::Node(m_map.m_entries.size());
    // A full list is about to take one more block of entries, so the peak is noted before it does.
    if (m_map.m_entries.size() == m_map.m_entries.capacity())
        note_peak(qint64(decltype(m_map.m_entries)::BLOCK * sizeof(FileMap::Entry)));
    m_map.m_entries.push_back({store_text(text), quint32(text.size()), parent, 0, 0});
    // Until finish(), the count is all a parent knows of its children.
    m_map.m_entries[parent].count += 1;
    return node;
}

void FileMapBuilder::index_node(FileMap::Node node, quint64 hash)
{
    FileMap::Index &index = *m_map.m_index;
    // Needs the table made by make_index(): doubling an empty one would leave it empty. With 16
    // slots the twelfth entry makes it grow (120 > 112).
    if ((index.used + 1) * 10 > index.table.size() * MAX_LOAD_TENTHS) {
        const size_t size = index.table.size() * 2;
        note_peak(qint64(size * sizeof(FileMap::Slot)));
        std::vector<FileMap::Slot> bigger(size, FileMap::Slot {0, 0});
        const size_t mask = size - 1;
        for (const FileMap::Slot &s : index.table) {
            if (s.node_plus_one == 0)
                continue;
            // The kept 32 bits are enough to place an entry again, so no path has to be hashed
            // anew.
            size_t slot = s.hash & mask;
            while (bigger[slot].node_plus_one != 0)
                slot = (slot + 1) & mask;
            bigger[slot] = s;
        }
        index.table.swap(bigger);
    }
    const size_t mask = index.table.size() - 1;
    size_t slot = quint32(hash) & mask;
    while (index.table[slot].node_plus_one != 0)
        slot = (slot + 1) & mask;
    index.table[slot] = {node + 1, quint32(hash)};
    ++index.used;
}

bool FileMapBuilder::add(std::string_view path, bool folder)
{
    // The order matters: is_absolute() also turns away the empty path before memchr sees its
    // pointer.
    if (!is_absolute(path) || std::memchr(path.data(), '\0', path.size()))
        return false;
    if (path.size() == 1)
        return true;
    const size_t levels = split_levels(path, m_prefix_ends);
    bool added = !m_looking_up && add_in_order(path, levels);
    if (!added) {
        if (!m_looking_up) {
            // From here until finish(), paths are looked up. The index first takes in all nodes
            // added so far, or add_looked_up() would add them a second time.
            m_looking_up = true;
            note_peak(m_map.make_index());
            // Marks the index as made, so that the finished map's first look-up does not build it
            // again.
            std::call_once(m_map.m_index->made, [] {});
        }
        added = add_looked_up(path, levels);
    }
    // Either way the path's own node is the last one remembered.
    if (added && folder)
        mark_folder(m_last_nodes[levels - 1]);
    return added;
}

void FileMapBuilder::mark_folder(FileMap::Node node)
{
    std::vector<quint64> &bits = m_map.m_listed_folders;
    // Node 130 is bit 2 of word 2, so three words are wanted. Folders that are merely implied by a
    // longer path get no bit.
    const size_t wanted = node / 64 + 1;
    if (wanted > bits.size()) {
        // Grown by half again: folders come all through a listing.
        if (wanted > bits.capacity()) {
            bits.reserve(std::max(wanted, bits.capacity() + bits.capacity() / 2));
            note_peak();
        }
        bits.resize(wanted, 0);
    }
    bits[node / 64] |= quint64(1) << (node % 64);
}

bool FileMapBuilder::add_in_order(std::string_view path, size_t levels)
{
    // How many levels this path shares with the last one.
    const size_t last_levels = m_last_nodes.size();
    size_t same = 0;
    size_t from = 0;
    // The levels before are known to match, so just the new part is compared. After "/a/b/c", the
    // path "/a/d" shares one level and goes below the node of "/a".
    while (same < levels && same < last_levels && m_prefix_ends[same] == m_last_ends[same]
           && std::memcmp(path.data() + from, m_last_path.data() + from, m_prefix_ends[same] - from)
               == 0) {
        from = m_prefix_ends[same];
        ++same;
    }
    // The remembered nodes stay those of the longer path. After "/a/b" the path "/a" ends here,
    // and add() finds its node at level 0.
    if (same == levels)
        return true; // one of the last path's folders, there already
    // The first new level must sort after its parent's latest child, which is
    // the last path's node at that level (a folder the last path went into).
    if (same < last_levels) {
        // Parts are compared, not whole paths: "/a-b" after "/a/b" is in order, as "a-b" sorts
        // after "a", although "-" sorts before "/".
        const std::string_view latest = m_map.suffix(m_last_nodes[same]);
        if (compare_bytes(level_text(path, m_prefix_ends, same), latest) <= 0)
            return false;
    }
    // If the last path is itself above this one, it has no children yet, so nothing below it can
    // be a duplicate.
    FileMap::Node node = same == 0 ? FileMap::ROOT : m_last_nodes[same - 1];
    for (size_t level = same; level < levels; ++level)
        node = insert(level_text(path, m_prefix_ends, level), node);
    remember_last(path, same, node);
    return true;
}

bool FileMapBuilder::add_looked_up(std::string_view path, size_t levels)
{
    level_hashes(path, m_prefix_ends, m_prefix_hashes);
    // A repeated path, or a folder made earlier for something inside it, adds no second node.
    if (const auto there = m_map.probe(path, m_prefix_hashes.back()).node) {
        remember_last(path, 0, *there);
        return true;
    }
    // The deepest folder above the path that is there already.
    size_t first_missing = levels - 1;
    FileMap::Node parent = FileMap::ROOT;
    // Goes upwards from the nearest folder. A node's parents are there whenever it is, so the
    // first hit has nothing missing above it. With only "/a" there, "/a/b/c" stops at level 1 and
    // adds two nodes; without any hit, all levels go below the root.
    while (first_missing > 0) {
        const std::string_view ancestor = path.substr(0, m_prefix_ends[first_missing - 1]);
        if (const auto found = m_map.probe(ancestor, m_prefix_hashes[first_missing - 1]).node) {
            parent = *found;
            break;
        }
        --first_missing;
    }
    for (size_t level = first_missing; level < levels; ++level) {
        parent = insert(level_text(path, m_prefix_ends, level), parent);
        // Indexed at once, so that the next path finds these folders.
        index_node(parent, m_prefix_hashes[level]);
    }
    remember_last(path, 0, parent);
    return true;
}

void FileMapBuilder::remember_last(std::string_view path, size_t kept_levels, FileMap::Node node)
{
    // The levels below kept_levels are the last path's still; the others are
    // found through the parents of the path's own node.
    const size_t levels = m_prefix_ends.size();
    // Copied, because the caller's view may point into memory that the next line overwrites.
    m_last_path.assign(path);
    m_last_ends.assign(m_prefix_ends.begin(), m_prefix_ends.end());
    m_last_nodes.resize(levels);
    for (size_t level = levels; level-- > kept_levels;) {
        m_last_nodes[level] = node;
        node = m_map.m_entries[node].parent;
    }
}

FileMap FileMapBuilder::finish()
{
    auto &entries = m_map.m_entries;
    // Each folder's children become one range, in the order they were added:
    // the ranges are laid out by running totals, then filled from the back.
    quint32 total = 0;
    for (size_t node = 0; node < entries.size(); ++node) {
        total += entries[node].count;
        // `first` is the end of the range for now and is counted down to its start below. With
        // nodes 1 and 2 in the root and 3 in node 1, the root's goes from 2 to 0 and node 1's from
        // 3 to 2, which gives the children 1, 2, 3.
        entries[node].first = total;
    }
    note_peak(qint64((entries.size() - 1) * sizeof(FileMap::Node)));
    m_map.m_children.assign(entries.size() - 1, 0);
    for (auto node = FileMap::Node(entries.size() - 1); node > FileMap::ROOT; --node) {
        FileMap::Entry &parent = entries[entries[node].parent];
        m_map.m_children[--parent.first] = node;
    }

    FileMap done = std::move(m_map);
    // The moved map has taken its entries and index along; a fresh one, with its root, lets the
    // builder start again. The block pointer must go too, or new text would land in the map given
    // away.
    m_map = FileMap();
    m_looking_up = false;
    m_block = nullptr;
    m_block_left = 0;
    m_last_path.clear();
    m_last_ends.clear();
    m_last_nodes.clear();
    return done;
}

qint64 FileMapBuilder::memory_bytes() const
{
    return m_map.memory_bytes() + qint64(m_last_path.capacity());
}

// ---- ListingParser ----------------------------------------------------------

struct ListingParser::Json
{
    // The DOM reader checks the whole line, as a JSON parser must; the
    // on-demand one only checks what is asked of it, which would take a line
    // that is broken after its path. Lines never come near its capacity.
    simdjson::dom::parser parser {size_t(MAX_LINE_BYTES) + 1};
};

ListingParser::ListingParser()
    : m_json(std::make_unique<Json>())
{
}

ListingParser::~ListingParser() = default;

bool ListingParser::fail(const QString &message)
{
    // The first error is kept, as it names the line at which reading stopped.
    if (m_error.isEmpty())
        m_error = message;
    return false;
}

bool ListingParser::take_line(const char *begin, size_t size)
{
    const qint64 number = m_lines + 2;
    if (m_first_line) {
        m_first_line = false;
        if (!simdjson::validate_utf8(begin, size))
            return fail(QStringLiteral("Snapshot listing line 1 is not UTF-8"));
        return true;
    }
    ++m_lines;
    // The caller guarantees PADDING readable bytes after the line.
    simdjson::dom::element document;
    simdjson::dom::object object;
    // `false` makes the parser read the line in place instead of copying it, which is why the
    // padding must be there. An empty line is an error too.
    if (m_json->parser.parse(begin, size, false).get(document))
        return fail(QStringLiteral("Snapshot listing line %1 is not JSON").arg(number));
    if (document.get_object().get(object))
        return fail(QStringLiteral("Snapshot listing line %1 is not a JSON object").arg(number));
    // A key given twice counts with its last value, as for other JSON readers.
    std::string_view path;
    bool path_is_text = false;
    bool folder = false;
    for (const simdjson::dom::key_value_pair field : object) {
        if (field.key == "path") {
            // A later "path" that is not text clears the flag again, so the line is refused.
            path_is_text = !field.value.get_string().get(path);
        } else if (field.key == "type") {
            std::string_view type;
            folder = !field.value.get_string().get(type) && type == "dir";
        }
    }
    if (!path_is_text)
        return fail(QStringLiteral("Snapshot listing line %1 has no path").arg(number));
    if (!m_builder.add(path, folder))
        return fail(QStringLiteral("Snapshot listing line %1 has no absolute path").arg(number));
    return true;
}

bool ListingParser::feed(QByteArrayView bytes)
{
    // After an error or finish() further bytes are ignored; the answer says just whether reading
    // has failed.
    if (failed() || m_finished)
        return !failed();
    const char *data = bytes.data();
    const size_t size = size_t(bytes.size());
    size_t at = 0;

    // An unfinished line from before is completed in the buffer.
    if (m_size > 0 || m_first_line) {
        const void *found = size ? std::memchr(data, '\n', size) : nullptr;
        const size_t take = found ? size_t(static_cast<const char *>(found) - data) : size;
        // Checked before the buffer grows, so a line without an end cannot take ever more memory.
        if (m_size + take > size_t(MAX_LINE_BYTES))
            return fail(QStringLiteral("Snapshot listing line %1 is longer than %2 bytes")
                            .arg(m_lines + 1 + !m_first_line)
                            .arg(MAX_LINE_BYTES));
        if (m_size + take + PADDING > m_capacity) {
            const size_t capacity = std::max(2 * m_capacity, m_size + take + PADDING);
            auto bigger = std::make_unique_for_overwrite<char[]>(capacity);
            if (m_size)
                std::memcpy(bigger.get(), m_buffer.get(), m_size);
            m_buffer = std::move(bigger);
            // Old and new buffer exist side by side while the line is copied over.
            m_peak_capacity = std::max(m_peak_capacity, m_capacity + capacity);
            m_capacity = capacity;
        }
        if (take)
            std::memcpy(m_buffer.get() + m_size, data, take);
        m_size += take;
        if (!found)
            return true;
        const bool ok = take_line(m_buffer.get(), m_size);
        m_size = 0;
        if (!ok)
            return false;
        at = take + 1;
    }

    // Whole lines with padding behind them inside the given bytes are read
    // where they are; the last ones wait in the buffer.
    while (at < size) {
        const void *found = std::memchr(data + at, '\n', size - at);
        // Lines too close to the end of the bytes leave this loop, since the parser would read
        // past the end.
        if (!found || size_t(static_cast<const char *>(found) - data) + PADDING > size)
            break;
        const size_t end = size_t(static_cast<const char *>(found) - data);
        if (!take_line(data + at, end - at))
            return false;
        at = end + 1;
    }
    while (at < size) {
        const void *found = std::memchr(data + at, '\n', size - at);
        const size_t end = found ? size_t(static_cast<const char *>(found) - data) : size;
        const size_t length = end - at;
        if (length > size_t(MAX_LINE_BYTES))
            return fail(QStringLiteral("Snapshot listing line %1 is longer than %2 bytes")
                            .arg(m_lines + 2)
                            .arg(MAX_LINE_BYTES));
        // The buffer holds no unfinished line here, so it is replaced without copying its content.
        if (length + PADDING > m_capacity) {
            const size_t capacity = std::max(2 * m_capacity, length + PADDING);
            m_peak_capacity = std::max(m_peak_capacity, m_capacity + capacity);
            m_buffer = std::make_unique_for_overwrite<char[]>(capacity);
            m_capacity = capacity;
        }
        if (length)
            std::memcpy(m_buffer.get(), data + at, length);
        // Without a line end, this is the start of a line that the next feed() or finish()
        // completes.
        m_size = length;
        if (!found)
            break;
        const bool ok = take_line(m_buffer.get(), m_size);
        m_size = 0;
        if (!ok)
            return false;
        at = end + 1;
    }
    return true;
}

bool ListingParser::finish()
{
    if (failed() || m_finished)
        return !failed();
    m_finished = true;
    // The last line may lack its line end.
    if (m_size > 0) {
        const bool ok = take_line(m_buffer.get(), m_size);
        m_size = 0;
        if (!ok)
            return false;
    }
    return true;
}

FileMap ListingParser::take_map()
{
    // Leaves the builder empty. A failed parser would give the lines read before the error, so
    // callers ask for the error first.
    return m_builder.finish();
}

qint64 ListingParser::memory_bytes() const
{
    return m_builder.memory_bytes() + qint64(m_capacity);
}

std::optional<FileMap> prepare_lazy_tree(const QList<QByteArray> &lines, QString *error)
{
    ListingParser parser;
    // The parser expects the snapshot's own line first.
    bool ok = parser.feed(QByteArrayView("{}\n"));
    for (const QByteArray &line : lines) {
        if (!ok)
            break;
        ok = parser.feed(line) && parser.feed(QByteArrayView("\n"));
    }
    ok = ok && parser.finish();
    if (!ok) {
        if (error)
            *error = parser.error();
        return std::nullopt;
    }
    return parser.take_map();
}

} // namespace corvane
