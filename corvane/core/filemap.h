#pragma once
// A snapshot's file map: every folder that holds something, with the paths of
// its direct children, built from the engine's file listing ("ls --json").
//
// Snapshots of millions of files make the plain form of this map (one text
// per key and per child) several times larger than the listing itself, so the
// map keeps each path once, as the part it adds to its parent's path ("a"
// below "/", "/b" below "/a"), and a folder's children are a range of node
// numbers. Seen from outside it is still the documented map: `value(folder)`
// gives the children's paths, files and empty folders are never keys, and
// every folder missing from the listing is filled in.
//
// Paths are bytes in UTF-8 as the engine wrote them; the parent of a path is
// the text before its last "/" ("/" for a top-level path).

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <QStringList>

#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace corvane {

namespace detail {

// A growing array in blocks of equal size: growth never moves what is there
// (a vector of millions of entries would briefly need twice its room) and
// leaves at most one block unused.
template<typename T, int SHIFT = 14> class Blocks
{
public:
    static constexpr size_t BLOCK = size_t(1) << SHIFT;

    size_t size() const { return m_size; }
    size_t capacity() const { return m_blocks.size() * BLOCK; }
    T &operator[](size_t i) { return m_blocks[i >> SHIFT][i & (BLOCK - 1)]; }
    const T &operator[](size_t i) const { return m_blocks[i >> SHIFT][i & (BLOCK - 1)]; }
    void push_back(const T &value)
    {
        if (m_size == capacity())
            m_blocks.push_back(std::make_unique_for_overwrite<T[]>(BLOCK));
        (*this)[m_size++] = value;
    }

private:
    std::vector<std::unique_ptr<T[]>> m_blocks;
    size_t m_size = 0;
};

} // namespace detail

class FileMap
{
public:
    using Node = quint32;
    static constexpr Node ROOT = 0;

    // A map holding only "/", with no children.
    FileMap();
    ~FileMap();
    FileMap(FileMap &&other) noexcept;
    FileMap &operator=(FileMap &&other) noexcept;
    FileMap(const FileMap &) = delete;
    FileMap &operator=(const FileMap &) = delete;

    // ---- The map: folder path -> paths of its direct children ---------------
    // Number of keys (filled folders, "/" included when it has children).
    qsizetype size() const;
    bool isEmpty() const { return size() == 0; }
    bool contains(const QString &path) const;
    // Every key, in no particular order.
    QStringList keys() const;
    // The children's paths of a key in listing order; empty for anything else.
    QStringList value(const QString &path) const;

    // ---- Nodes, for the tree and the restore ---------------------------------
    // Every path of the snapshot and every folder above one, "/" included.
    qsizetype node_count() const { return qsizetype(m_entries.size()); }
    std::optional<Node> find(QByteArrayView path) const;
    QByteArray path(Node node) const;
    QString path_text(Node node) const { return QString::fromUtf8(path(node)); }
    // The text after the path's last "/" ("" for "/").
    QByteArrayView name(Node node) const;
    Node parent(Node node) const { return m_entries[node].parent; }
    // Direct children in listing order.
    std::span<const Node> children(Node node) const;
    bool is_filled(Node node) const { return m_entries[node].count > 0; }
    // A folder: one with children, or one the listing calls a folder ("type"
    // "dir"), so an empty folder is told from a file. "/" is one.
    bool is_folder(Node node) const
    {
        return node == ROOT || is_filled(node)
            || (node / 64 < m_listed_folders.size()
                && (m_listed_folders[node / 64] >> (node % 64) & 1));
    }
    // The child of `folder` with this name; looked for among its children, so
    // no index is made for it.
    std::optional<Node> child_named(Node folder, QByteArrayView name) const;
    // Orders siblings as the tree shows them: filled folders first, then by
    // path in code-point order (UTF-8 bytes compare in code-point order).
    void sort_for_display(std::vector<Node> &siblings) const;

    // Bytes this map holds (tables, texts, index); what the cache counts.
    qint64 memory_bytes() const;
    // Every (folder, child) pair, sorted, lengths before texts: equal maps,
    // equal dumps.
    QByteArray dump() const;
    // The same text for pairs from elsewhere (a reference to compare with).
    static QByteArray dump_pairs(std::vector<std::pair<QByteArray, QByteArray>> pairs);

private:
    friend class FileMapBuilder;

    struct Entry
    {
        const char *text; // the part this path adds to its parent's path
        quint32 size;
        Node parent;
        quint32 first; // index of the first child in m_children
        quint32 count; // number of children
    };
    struct Slot
    {
        quint32 node_plus_one; // 0: empty
        quint32 hash;
    };
    // Paths to nodes, open addressing. Made when first needed: a listing in
    // the engine's order is built without it, and the tree never asks.
    struct Index
    {
        std::once_flag made;
        std::vector<Slot> table; // a power of two in size, or empty
        size_t used = 0;
    };

    // Where `path` (hash `hash`) sits in the index: the node, or the empty
    // slot it would take.
    struct Probe
    {
        std::optional<Node> node;
        size_t slot;
    };
    Probe probe(std::string_view path, quint64 hash) const;
    bool equals(Node node, std::string_view path) const;
    std::string_view suffix(Node node) const
    {
        return {m_entries[node].text, m_entries[node].size};
    }
    const Index &index() const;
    // Fills the index with every node; answers the bytes it needed on the way.
    qint64 make_index() const;

    detail::Blocks<Entry> m_entries;
    std::vector<Node> m_children;
    // One bit per node: the listing said it is a folder.
    std::vector<quint64> m_listed_folders;
    std::unique_ptr<Index> m_index = std::make_unique<Index>();
    std::vector<std::unique_ptr<char[]>> m_blocks; // the texts
    qint64 m_text_bytes = 0;
};

// Builds a map from paths given one by one, in any order, with repeats.
class FileMapBuilder
{
public:
    FileMapBuilder();
    ~FileMapBuilder();

    // Adds a path and every folder above it that is not there yet; `folder`
    // marks the path itself as a folder (an empty one is otherwise a leaf
    // like a file). A path that is not absolute or holds a NUL character (no
    // file system has one) is refused: false, nothing added.
    bool add(std::string_view path, bool folder = false);
    // The finished map; the builder is empty afterwards.
    FileMap finish();
    // Bytes held so far, growth reserves included.
    qint64 memory_bytes() const;
    // The most held at any moment, a table being moved to a larger one included.
    qint64 peak_bytes() const { return m_peak; }

private:
    void note_peak(qint64 extra = 0);
    // The engine lists a folder, then its content, names in byte order. While
    // the paths keep that order, each new path continues the last one (its
    // parent is one of the last path's folders, and it sorts after that
    // folder's latest child), so it cannot be there yet and no index is
    // needed. The first path out of that order makes the index, and from then
    // on every path is looked up.
    bool add_in_order(std::string_view path, size_t levels);
    bool add_looked_up(std::string_view path, size_t levels);
    FileMap::Node insert(std::string_view text, FileMap::Node parent);
    void index_node(FileMap::Node node, quint64 hash);
    void remember_last(std::string_view path, size_t kept_levels, FileMap::Node node);
    void mark_folder(FileMap::Node node);
    const char *store_text(std::string_view text);

    FileMap m_map;
    bool m_looking_up = false;
    char *m_block = nullptr;
    size_t m_block_left = 0;
    // The last path added, the ends of its levels and their nodes.
    std::string m_last_path;
    std::vector<size_t> m_last_ends;
    std::vector<FileMap::Node> m_last_nodes;
    // Scratch: the ends and hashes of the current path's levels.
    std::vector<size_t> m_prefix_ends;
    std::vector<quint64> m_prefix_hashes;
    qint64 m_peak = 0;
};

// Turns the engine's listing output into a map while it arrives: whole lines
// are read as they complete, without keeping the output. The first line (the
// engine's record of the snapshot) is only checked to be UTF-8.
//
// Every other line must be a JSON object whose "path" is an absolute path
// (the last "path" counts when there are several); a line that is not, an
// empty one included, breaks the listing. Only an empty last piece after the
// final line break is dropped. A "type" of "dir" marks a folder.
class ListingParser
{
public:
    // Longest line accepted; the engine writes a few hundred bytes per node.
    static constexpr qsizetype MAX_LINE_BYTES = 16 * 1024 * 1024;

    ListingParser();
    ~ListingParser();
    ListingParser(const ListingParser &) = delete;
    ListingParser &operator=(const ListingParser &) = delete;

    // The next bytes of the output, cut anywhere. False once the listing is
    // broken; later calls change nothing.
    bool feed(QByteArrayView bytes);
    // The output has ended; false when it was broken.
    bool finish();
    // The map, once finish() answered true.
    FileMap take_map();

    bool failed() const { return !m_error.isEmpty(); }
    // Why the listing was refused, for the log.
    QString error() const { return m_error; }
    // Node lines read so far (the snapshot's line not counted).
    qint64 lines() const { return m_lines; }
    // Bytes held now: the map being built and the unfinished line.
    qint64 memory_bytes() const;
    // The most held at any moment (map, texts, index, line buffer), counted
    // from the sizes allocated.
    qint64 peak_bytes() const { return m_builder.peak_bytes() + qint64(m_peak_capacity); }

private:
    bool take_line(const char *begin, size_t size);
    bool fail(const QString &message);

    struct Json;
    std::unique_ptr<Json> m_json;
    FileMapBuilder m_builder;
    std::unique_ptr<char[]> m_buffer; // unfinished line, followed by padding
    size_t m_size = 0;
    size_t m_capacity = 0;
    size_t m_peak_capacity = 0;
    bool m_first_line = true;
    bool m_finished = false;
    qint64 m_lines = 0;
    QString m_error;
};

// The documented entry: the listing's lines, one JSON object each, without the
// first line. Nothing when a line is refused (error says why).
std::optional<FileMap> prepare_lazy_tree(const QList<QByteArray> &lines, QString *error = nullptr);

} // namespace corvane
