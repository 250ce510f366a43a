#include "filemap.h"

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

// Paths are hashed eight bytes at a time in one pass, and the hash of every
// ancestor's path (the text up to each "/") falls out of the same pass: the
// running state covers whole words, and each prefix adds its last partial
// word and its length. The index needs speed and spread, not resistance to
// attack.
constexpr quint64 LOW_BITS = 0x7f7f7f7f7f7f7f7fULL;
constexpr quint64 SLASHES = 0x2f2f2f2f2f2f2f2fULL;

quint64 absorb(quint64 state, quint64 word)
{
    state = (state ^ word) * 0x9e3779b97f4a7c15ULL;
    return state ^ (state >> 29);
}

quint64 finish_hash(quint64 state, quint64 partial, size_t length)
{
    quint64 h = (state ^ partial) * 0xbf58476d1ce4e5b9ULL;
    h ^= quint64(length) * 0x94d049bb133111ebULL;
    h ^= h >> 31;
    h *= 0xd6e8feb86659fd93ULL;
    return h ^ (h >> 32);
}

// The first `bytes` bytes (in memory order) of a word.
quint64 first_bytes(quint64 word, size_t bytes)
{
    if (bytes == 0)
        return 0;
    if constexpr (std::endian::native == std::endian::little)
        return bytes >= 8 ? word : word & ((quint64(1) << (8 * bytes)) - 1);
    else
        return bytes >= 8 ? word : word & ~((~quint64(0)) >> (8 * bytes));
}

// Bit 7 of each byte of the result is set where the word holds a "/".
quint64 slash_bytes(quint64 word)
{
    const quint64 t = word ^ SLASHES;
    return ~(((t & LOW_BITS) + LOW_BITS) | t | LOW_BITS);
}

size_t next_byte(quint64 &marks)
{
    const int bit = std::endian::native == std::endian::little ? std::countr_zero(marks)
                                                               : std::countl_zero(marks);
    if constexpr (std::endian::native == std::endian::little)
        marks &= marks - 1;
    else
        marks &= ~(quint64(1) << (63 - bit));
    return size_t(bit) / 8;
}

// Splits an absolute path into the ends of its ancestors' paths and of its own
// (every "/" after the first character ends an ancestor; "//x" has none but
// "/"), with the hash of each prefix. Answers the number of levels.
size_t split_levels(std::string_view path, std::vector<size_t> &ends, std::vector<quint64> &hashes)
{
    ends.clear();
    hashes.clear();
    const char *data = path.data();
    const size_t size = path.size();
    quint64 state = 0x2f2f2f2f9e3779b9ULL;
    const auto note_slashes = [&](quint64 word, size_t at) {
        for (quint64 marks = slash_bytes(word); marks;) {
            const size_t slash = at + next_byte(marks);
            if (slash < 2)
                continue;
            ends.push_back(slash);
            hashes.push_back(finish_hash(state, first_bytes(word, slash - at), slash));
        }
    };
    size_t at = 0;
    for (; at + 8 <= size; at += 8) {
        quint64 word;
        std::memcpy(&word, data + at, 8);
        note_slashes(word, at);
        state = absorb(state, word);
    }
    // The last word, partial or empty: its padding never reads as "/".
    quint64 word = 0;
    std::memcpy(&word, data + at, size - at);
    note_slashes(word, at);
    ends.push_back(size);
    hashes.push_back(finish_hash(state, word, size));
    return ends.size();
}

bool is_absolute(std::string_view path)
{
    return !path.empty() && path.front() == '/';
}

int compare_bytes(std::string_view a, std::string_view b)
{
    const size_t common = std::min(a.size(), b.size());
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
    m_entries.push_back({ROOT_TEXT, 1, ROOT, 0, 0});
}

FileMap::~FileMap() = default;
FileMap::FileMap(FileMap &&other) noexcept = default;
FileMap &FileMap::operator=(FileMap &&other) noexcept = default;

qsizetype FileMap::size() const
{
    qsizetype keys = 0;
    for (const Entry &entry : m_entries)
        keys += entry.count > 0;
    return keys;
}

bool FileMap::contains(const QString &path) const
{
    const auto node = find(path.toUtf8());
    return node && is_filled(*node);
}

QStringList FileMap::keys() const
{
    QStringList keys;
    for (Node node = 0; node < Node(m_entries.size()); ++node)
        if (is_filled(node))
            keys << path_text(node);
    return keys;
}

QStringList FileMap::value(const QString &path) const
{
    QStringList children_paths;
    if (const auto node = find(path.toUtf8()))
        for (Node child : children(*node))
            children_paths << path_text(child);
    return children_paths;
}

bool FileMap::equals(Node node, std::string_view path) const
{
    size_t end = path.size();
    while (node != ROOT) {
        const Entry &entry = m_entries[node];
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
    const size_t mask = m_index.size() - 1;
    const quint32 tag = quint32(hash);
    for (size_t slot = tag & mask;; slot = (slot + 1) & mask) {
        const Slot &s = m_index[slot];
        if (s.node_plus_one == 0)
            return {std::nullopt, slot};
        if (s.hash == tag && equals(s.node_plus_one - 1, path))
            return {s.node_plus_one - 1, slot};
    }
}

std::optional<FileMap::Node> FileMap::find(QByteArrayView path) const
{
    const std::string_view text(path.data(), size_t(path.size()));
    if (!is_absolute(text))
        return std::nullopt;
    if (text.size() == 1)
        return ROOT;
    if (m_index.empty())
        return std::nullopt;
    std::vector<size_t> ends;
    std::vector<quint64> hashes;
    split_levels(text, ends, hashes);
    return probe(text, hashes.back()).node;
}

QByteArray FileMap::path(Node node) const
{
    qsizetype total = 0;
    for (Node n = node; n != ROOT; n = m_entries[n].parent)
        total += m_entries[n].size;
    if (total == 0)
        return QByteArrayLiteral("/");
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
    const std::string_view text = suffix(node);
    const size_t slash = text.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? text : text.substr(slash + 1);
    return QByteArrayView(name.data(), qsizetype(name.size()));
}

std::span<const FileMap::Node> FileMap::children(Node node) const
{
    const Entry &entry = m_entries[node];
    if (entry.count == 0)
        return {};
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
    return qint64(m_entries.capacity() * sizeof(Entry) + m_children.capacity() * sizeof(Node)
                  + m_index.capacity() * sizeof(Slot))
        + m_text_bytes;
}

QByteArray FileMap::dump() const
{
    std::vector<std::pair<QByteArray, QByteArray>> pairs;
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
    std::sort(pairs.begin(), pairs.end());
    // Lengths first, so that no character inside a path can make two
    // different maps print alike.
    QByteArray out;
    for (const auto &[folder, child] : pairs)
        out += QByteArray::number(folder.size()) + ' ' + folder + ' '
            + QByteArray::number(child.size()) + ' ' + child + '\n';
    return out;
}

// ---- FileMapBuilder ---------------------------------------------------------

FileMapBuilder::FileMapBuilder()
{
    m_map.m_index.assign(16, FileMap::Slot {0, 0});
}

FileMapBuilder::~FileMapBuilder() = default;

const char *FileMapBuilder::store_text(std::string_view text)
{
    if (text.size() > m_block_left) {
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
    m_peak = std::max(m_peak, memory_bytes() + extra);
}

void FileMapBuilder::grow_index()
{
    note_peak(qint64(m_map.m_index.size() * 2 * sizeof(FileMap::Slot)));
    std::vector<FileMap::Slot> bigger(m_map.m_index.size() * 2, FileMap::Slot {0, 0});
    const size_t mask = bigger.size() - 1;
    for (const FileMap::Slot &s : m_map.m_index) {
        if (s.node_plus_one == 0)
            continue;
        size_t slot = s.hash & mask;
        while (bigger[slot].node_plus_one != 0)
            slot = (slot + 1) & mask;
        bigger[slot] = s;
    }
    m_map.m_index.swap(bigger);
}

FileMap::Node FileMapBuilder::insert(std::string_view text, FileMap::Node parent, quint64 hash,
                                     size_t slot)
{
    if ((m_used_slots + 1) * 10 > m_map.m_index.size() * MAX_LOAD_TENTHS) {
        grow_index();
        const size_t mask = m_map.m_index.size() - 1;
        slot = quint32(hash) & mask;
        while (m_map.m_index[slot].node_plus_one != 0)
            slot = (slot + 1) & mask;
    }
    const auto node = FileMap::Node(m_map.m_entries.size());
    if (m_map.m_entries.size() == m_map.m_entries.capacity())
        note_peak(
            qint64(std::max<size_t>(1, 2 * m_map.m_entries.capacity()) * sizeof(FileMap::Entry)));
    m_map.m_entries.push_back({store_text(text), quint32(text.size()), parent, 0, 0});
    m_map.m_entries[parent].count += 1;
    m_map.m_index[slot] = {node + 1, quint32(hash)};
    ++m_used_slots;
    return node;
}

bool FileMapBuilder::add(std::string_view path)
{
    if (!is_absolute(path) || std::memchr(path.data(), '\0', path.size()))
        return false;
    if (path.size() == 1)
        return true;
    const size_t levels = split_levels(path, m_prefix_ends, m_prefix_hashes);
    const FileMap::Probe self = m_map.probe(path, m_prefix_hashes.back());
    if (self.node) {
        remember_last(path, *self.node, 0);
        return true;
    }

    // The parent is usually on the way to the last path added (the engine
    // lists a folder, then its content); otherwise the deepest ancestor that
    // is there is looked up, and the levels below it are added.
    size_t first_missing = levels - 1;
    FileMap::Node parent = FileMap::ROOT;
    bool parent_of_last = false;
    if (levels > 1) {
        const size_t parent_level = levels - 2;
        const size_t parent_end = m_prefix_ends[parent_level];
        if (parent_level < m_last_nodes.size() && m_last_ends[parent_level] == parent_end
            && std::memcmp(path.data(), m_last_path.data(), parent_end) == 0) {
            parent = m_last_nodes[parent_level];
            parent_of_last = true;
        } else {
            size_t level = levels - 1;
            while (level > 0) {
                const std::string_view ancestor = path.substr(0, m_prefix_ends[level - 1]);
                const FileMap::Probe found = m_map.probe(ancestor, m_prefix_hashes[level - 1]);
                if (found.node) {
                    parent = *found.node;
                    break;
                }
                --level;
            }
            first_missing = level;
        }
    }
    for (size_t level = first_missing; level < levels; ++level) {
        const size_t start = level == 0 ? 1 : m_prefix_ends[level - 1];
        const std::string_view text = path.substr(start, m_prefix_ends[level] - start);
        // Only levels added before this one can have taken the slot found first.
        const size_t slot = first_missing == levels - 1
            ? self.slot
            : m_map.probe(path.substr(0, m_prefix_ends[level]), m_prefix_hashes[level]).slot;
        parent = insert(text, parent, m_prefix_hashes[level], slot);
    }
    remember_last(path, parent, parent_of_last ? levels - 1 : 0);
    return true;
}

void FileMapBuilder::remember_last(std::string_view path, FileMap::Node node, size_t kept_levels)
{
    // Levels below kept_levels are those of the last path still; the rest
    // are found through the parents.
    const size_t levels = m_prefix_ends.size();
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
    std::vector<FileMap::Entry> &entries = m_map.m_entries;
    // Each folder's children become one range, in the order they were added:
    // the ranges are laid out by running totals, then filled from the back.
    quint32 total = 0;
    for (FileMap::Entry &entry : entries) {
        total += entry.count;
        entry.first = total;
    }
    note_peak(qint64((entries.size() - 1) * sizeof(FileMap::Node)));
    m_map.m_children.assign(entries.size() - 1, 0);
    for (auto node = FileMap::Node(entries.size() - 1); node > FileMap::ROOT; --node) {
        FileMap::Entry &parent = entries[entries[node].parent];
        m_map.m_children[--parent.first] = node;
    }

    FileMap done = std::move(m_map);
    m_map = FileMap();
    m_map.m_index.assign(16, FileMap::Slot {0, 0});
    m_used_slots = 0;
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
    if (m_json->parser.parse(begin, size, false).get(document))
        return fail(QStringLiteral("Snapshot listing line %1 is not JSON").arg(number));
    if (document.get_object().get(object))
        return fail(QStringLiteral("Snapshot listing line %1 is not a JSON object").arg(number));
    // A key given twice counts with its last value, as for other JSON readers.
    std::string_view path;
    bool path_is_text = false;
    for (const simdjson::dom::key_value_pair field : object)
        if (field.key == "path")
            path_is_text = !field.value.get_string().get(path);
    if (!path_is_text)
        return fail(QStringLiteral("Snapshot listing line %1 has no path").arg(number));
    if (!m_builder.add(path))
        return fail(QStringLiteral("Snapshot listing line %1 has no absolute path").arg(number));
    return true;
}

bool ListingParser::feed(QByteArrayView bytes)
{
    if (failed() || m_finished)
        return !failed();
    const char *data = bytes.data();
    const size_t size = size_t(bytes.size());
    size_t at = 0;

    // An unfinished line from before is completed in the buffer.
    if (m_size > 0 || m_first_line) {
        const void *found = size ? std::memchr(data, '\n', size) : nullptr;
        const size_t take = found ? size_t(static_cast<const char *>(found) - data) : size;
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
        if (length + PADDING > m_capacity) {
            const size_t capacity = std::max(2 * m_capacity, length + PADDING);
            m_peak_capacity = std::max(m_peak_capacity, m_capacity + capacity);
            m_buffer = std::make_unique_for_overwrite<char[]>(capacity);
            m_capacity = capacity;
        }
        if (length)
            std::memcpy(m_buffer.get(), data + at, length);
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
