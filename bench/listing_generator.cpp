/*
 * Builds a made-up backup listing as JSON lines: one fixed snapshot line, then a line per file or
 * folder in depth-first order. generate_listing hands a shape and a sink to Generator, which first
 * grows the whole tree as numbered nodes in flat arrays and only then walks it, inventing names
 * and attributes on the way. Text gathers in one buffer that is passed to the sink in chunks of
 * whole lines. Every random choice comes from one seeded sequence, so adding, dropping or moving a
 * single draw changes everything after it.
 */
#include "bench/listing_generator.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

namespace corvane::bench {

namespace {

// A random node becomes a folder only if its depth stays below this, so such folders reach depth
// 11 and files depth 12. This also bounds the recursion in emit_children.
constexpr int MAX_DEPTH = 12;
constexpr double FOLDER_SHARE = 0.19;
// Applied only to folders that have children, so about 1 in 250 of those goes without a line.
constexpr double LINELESS_FOLDER_SHARE = 0.004;

// splitmix64: small, fast and the same everywhere, unlike the standard
// library's distributions.
class Random
{
public:
    explicit Random(std::uint64_t seed)
        : m_state(seed)
    {
    }
    std::uint64_t next()
    {
        // Unsigned overflow wraps by definition, and the odd increment takes the state through all
        // 2^64 values before it repeats, so any seed will do, 0 included.
        std::uint64_t z = (m_state += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    // In [0, 1).
    double uniform() { return double(next() >> 11) * (1.0 / 9007199254740992.0); }
    // In [0, n).
    std::uint64_t below(std::uint64_t n) { return n ? next() % n : 0; }
    bool chance(double p) { return uniform() < p; }
    // Pareto with the given minimum and tail index: most values small, a few huge.
    double pareto(double minimum, double alpha)
    {
        // uniform() can return 0 but not 1, so the base lies in (0, 1] and the power never divides
        // by zero. With minimum 200 and alpha 0.9, a draw of 0 gives 200 and a draw of 0.5 about
        // 432.
        return minimum * std::pow(1.0 - uniform(), -1.0 / alpha);
    }

private:
    std::uint64_t m_state;
};

const char *const SYLLABLES[] = {"ka",  "lo",  "mer", "tin", "dra", "vo", "sel", "qua", "ri",
                                 "bel", "fon", "ta",  "nu",  "gri", "pe", "zan", "ho",  "lex"};
const char *const WORDS[]
    = {"report", "Invoice", "IMG",   "notes",   "Budget", "draft",   "backup",  "scan", "Rechnung",
       "photo",  "src",     "build", "Meeting", "final",  "summary", "project", "data", "Vertrag"};
const char *const NON_ASCII[] = {"Müller", "résumé",     "Ærøskøbing", "日本語", "Документы",
                                 "Œuvre",  "naïve café", "Straße",     "😀 fun",  "Ελλάδα"};
// Names that force escaping in append_json_string. No entry in the name tables may contain "/",
// because emit_children uses it to separate the parts of a path.
const char *const SPECIAL[] = {"say \"hi\"", "back\\slash", "<tag>", "Tom & Jerry", "tab\there",
                               "bell\x07",   "new\nline",   "a[1]",  "star*",       "what?"};
const char *const FILE_EXTENSIONS[] = {".txt", ".jpg", ".pdf", ".docx", ".xlsx", ".png",
                                       ".mp3", ".cpp", ".h",   ".json", ".zip",  ".mov"};
// append_time picks an index below a literal 6, so this table needs at least six entries, and any
// beyond the sixth would never be chosen.
const char *const OFFSETS[] = {"Z", "+01:00", "+02:00", "-05:00", "+05:30", "-08:00"};

// The same for every seed, and its zero counts don't describe the generated tree. In the raw
// literal the double backslashes stay as JSON escapes; the line break has to come from the
// ordinary literal joined to it.
const char SNAPSHOT_LINE[]
    = R"({"time":"2024-03-14T09:26:53.589793238+01:00","tree":"4e1f8e6d2c0b1a9f8e7d6c5b4a39281706f5e4d3c2b1a09f8e7d6c5b4a392817","paths":["C:\\Users","D:\\Projekte"],"hostname":"OFFICE-PC","username":"OFFICE-PC\\anna","program_version":"restic 0.18.0","summary":{"backup_start":"2024-03-14T09:26:53.589793238+01:00","backup_end":"2024-03-14T10:02:11.011235813+01:00","files_new":0,"files_changed":0,"files_unmodified":0,"dirs_new":0,"dirs_changed":0,"dirs_unmodified":0,"data_blobs":0,"tree_blobs":0,"data_added":0,"data_added_packed":0,"total_files_processed":0,"total_bytes_processed":0},"id":"0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0","short_id":"0f1e2d3c","message_type":"snapshot","struct_type":"snapshot"})"
      "\n";

// The engine's JSON text of a string: Go's encoder, which also escapes
// "<", ">" and "&".
void append_json_string(std::string &out, const std::string &text)
{
    static const char HEX[] = "0123456789abcdef";
    out += '"';
    // The unsigned type matters: where char is signed, UTF-8 bytes from 0x80 up would be negative,
    // pass the c < 0x20 test and be escaped as control characters.
    for (unsigned char c : text) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '<':
        case '>':
        case '&':
            out += "\\u00";
            out += HEX[c >> 4];
            out += HEX[c & 15];
            break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out += HEX[c >> 4];
                out += HEX[c & 15];
            } else {
                out += char(c);
            }
        }
    }
    out += '"';
}

class Generator
{
public:
    // The sink is kept by reference and must outlive the generator. The minimum of 16 leaves room
    // for the five named folders and at least 11 random nodes.
    Generator(const ListingShape &shape, const std::function<void(const char *, size_t)> &sink)
        : m_random(shape.seed)
        , m_sink(sink)
        , m_target(std::max<qint64>(shape.nodes, 16))
    {
    }

    // Good for one call per object, since the nodes and counts are not reset. The last flush
    // delivers whatever is left below the buffer limit.
    ListingStats run()
    {
        build_shape();
        // node_line checks the limit only after a complete line, so the slack takes the line that
        // crosses it.
        m_out.reserve(BUFFER_BYTES + 4096);
        m_out += SNAPSHOT_LINE;
        std::string path;
        emit_children(ROOT, path);
        flush();
        return m_stats;
    }

private:
    static constexpr size_t BUFFER_BYTES = 1 << 20;
    static constexpr std::uint32_t ROOT = 0;

    struct Node
    {
        // Index into m_nodes. A parent is added before its children, so it has the smaller index;
        // the root is its own parent.
        std::uint32_t parent;
        std::uint8_t depth;
        bool folder;
        // True from add(); build_shape clears it for a few folders once the child ranges are
        // known.
        bool has_line;
        // Null means that emit_children draws a name. Otherwise it points to a string literal.
        const char *fixed_name; // the top levels have real names
    };

    std::uint32_t add(std::uint32_t parent, bool folder, const char *fixed_name = nullptr)
    {
        m_nodes.push_back(
            {parent, std::uint8_t(m_nodes[parent].depth + 1), folder, true, fixed_name});
        return std::uint32_t(m_nodes.size() - 1);
    }

    // The tree grows one node at a time. Most nodes join a folder picked in
    // proportion to the children it has (the rich get richer: a heavy tail of
    // big folders), the others a folder picked at random (depth).
    void build_shape()
    {
        // One more than the target, because the root is not counted as a node of the listing.
        m_nodes.reserve(size_t(m_target) + 1);
        m_nodes.push_back({ROOT, 0, true, true, nullptr});
        const std::uint32_t c = add(ROOT, true, "C");
        const std::uint32_t users = add(c, true, "Users");
        const std::uint32_t anna = add(users, true, "anna");
        const std::uint32_t d = add(ROOT, true, "D");
        const std::uint32_t projects = add(d, true, "Projekte");
        // Only these two named folders can receive random nodes, so the root, C, Users and D keep
        // just their fixed children.
        std::vector<std::uint32_t> folders = {anna, projects};

        // A few folders of 50,000 files and more, planted afterwards.
        std::vector<qint64> big_sizes;
        qint64 big_total = 0;
        // A target of 2,000,000 asks for 3 + 1 = 4 big folders; below a million it is one.
        const int big_count = m_target >= 1000000 ? 3 + int(m_target / 1500000) : 1;
        for (int i = 0; i < big_count; ++i) {
            const qint64 size = 50000 + qint64(m_random.below(30000));
            // Big folders, each counted with its own node, may use up to 60% of the target. A
            // target of 100,000 allows 60,000, so a size of 59,999 still fits and a larger one
            // ends the loop. Below 83,335 not even the smallest size fits.
            if (big_total + size + 1 > m_target * 6 / 10)
                break;
            big_sizes.push_back(size);
            big_total += size + 1;
        }

        const std::uint32_t first_random = std::uint32_t(m_nodes.size());
        // What remains after the five named folders and the big ones, so that the tree ends up
        // with exactly m_target nodes besides the root.
        const qint64 random_nodes = m_target - qint64(m_nodes.size() - 1) - big_total;
        for (qint64 i = 0; i < random_nodes; ++i) {
            std::uint32_t parent;
            // The size test covers the first random node, when there is no earlier one to copy a
            // parent from.
            if (m_nodes.size() > first_random && m_random.chance(0.7)) {
                // Taking the parent of a random earlier node weights folders by their children
                // without keeping counts: a folder holding 30 of 100 random nodes is chosen 30% of
                // the time.
                parent
                    = m_nodes[first_random + m_random.below(m_nodes.size() - first_random)].parent;
            } else {
                parent = folders[m_random.below(folders.size())];
            }
            const bool folder
                = m_nodes[parent].depth + 1 < MAX_DEPTH && m_random.chance(FOLDER_SHARE);
            const std::uint32_t node = add(parent, folder);
            if (folder)
                folders.push_back(node);
        }
        for (qint64 size : big_sizes) {
            // The fallback if no try finds a folder at depth 3 to 7; anna is itself at depth 3.
            std::uint32_t parent = anna;
            for (int attempt = 0; attempt < 1000; ++attempt) {
                const std::uint32_t candidate = folders[m_random.below(folders.size())];
                if (m_nodes[candidate].depth >= 3 && m_nodes[candidate].depth <= 7) {
                    parent = candidate;
                    break;
                }
            }
            // Never added to folders, so a big folder keeps exactly its drawn size and no later
            // one is nested in it.
            const std::uint32_t big = add(parent, true);
            for (qint64 i = 0; i < size; ++i)
                add(big, false);
        }
        // Children ranges, for the walk in the engine's order.
        m_first.assign(m_nodes.size() + 1, 0);
        // Counts go one slot too high so that the running sum turns them into start positions.
        // Starting at node 1 keeps the root from becoming its own child, which would make the walk
        // endless.
        for (std::uint32_t node = 1; node < m_nodes.size(); ++node)
            ++m_first[m_nodes[node].parent + 1];
        // Afterwards the children of node n are m_children[m_first[n]] up to, but not including,
        // m_first[n + 1]. The root has C (1) and D (4), so its range is 0 to 2, and that of C is 2
        // to 3.
        for (size_t i = 1; i < m_first.size(); ++i)
            m_first[i] += m_first[i - 1];
        m_children.assign(m_nodes.size(), 0);
        // A copy of the starts that moves on as slots are filled; m_first itself must stay intact
        // for the walk.
        std::vector<std::uint32_t> fill(m_first.begin(), m_first.end() - 1);
        for (std::uint32_t node = 1; node < m_nodes.size(); ++node)
            m_children[fill[m_nodes[node].parent]++] = node;
        // A few folders have no line of their own; their content still does.
        for (std::uint32_t node = first_random; node < m_nodes.size(); ++node)
            if (m_nodes[node].folder && m_first[node + 1] > m_first[node]
                && m_random.chance(LINELESS_FOLDER_SHARE))
                m_nodes[node].has_line = false;
    }

    // The pointer given to the sink is into m_out, which is cleared right after, so a sink must
    // copy what it wants to keep.
    void flush()
    {
        if (!m_out.empty())
            m_sink(m_out.data(), m_out.size());
        m_stats.bytes += qint64(m_out.size());
        m_out.clear();
    }

    void append_time()
    {
        const int year = 2015 + int(m_random.below(10));
        const int month = 1 + int(m_random.below(12));
        // Stops at 28 so that the date exists in every month.
        const int day = 1 + int(m_random.below(28));
        char text[64];
        // The padding to nine digits keeps the fraction right: 1234 nanoseconds must read
        // .000001234. The longest result has 35 characters.
        std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%09d%s", year, month, day,
                      int(m_random.below(24)), int(m_random.below(60)), int(m_random.below(60)),
                      int(m_random.below(1000000000)), OFFSETS[m_random.below(6)]);
        m_out += '"';
        m_out += text;
        m_out += '"';
    }

    // Appends one complete line; path must already end in name. The buffer is flushed only here
    // between lines, so chunks end at a line break.
    void node_line(const std::string &path, const std::string &name, bool is_folder)
    {
        m_out += "{\"name\":";
        append_json_string(m_out, name);
        m_out += is_folder ? ",\"type\":\"dir\",\"path\":" : ",\"type\":\"file\",\"path\":";
        append_json_string(m_out, path);
        m_out += ",\"uid\":1000,\"gid\":1000,";
        if (!is_folder) {
            m_out += "\"size\":";
            m_out += std::to_string(qint64(m_random.pareto(200, 0.9)) % 4000000000LL);
            // 420 is octal 644, the same rights as in the text beside it.
            m_out += ",\"mode\":420,\"permissions\":\"-rw-r--r--\",";
        } else {
            // 2^31 plus 493, and 493 is octal 755, matching the rwxr-xr-x part of the text.
            m_out += "\"mode\":2147484141,\"permissions\":\"drwxr-xr-x\",";
        }
        m_out += "\"mtime\":";
        append_time();
        m_out += ",\"atime\":";
        append_time();
        m_out += ",\"ctime\":";
        append_time();
        m_out += ",\"inode\":";
        m_out += std::to_string(++m_inode);
        m_out += ",\"message_type\":\"node\",\"struct_type\":\"node\"}\n";
        ++m_stats.lines;
        if (m_out.size() >= BUFFER_BYTES)
            flush();
    }

    // Shares are 45% syllables, 30% plain words, 17% non-ASCII and 8% special characters. Names
    // can repeat; emit_children makes them unique within a folder.
    std::string random_name(bool is_folder)
    {
        std::string name;
        const double style = m_random.uniform();
        if (style < 0.45) {
            const int parts = 1 + int(m_random.below(3));
            for (int i = 0; i < parts; ++i)
                name += SYLLABLES[m_random.below(std::size(SYLLABLES))];
            if (m_random.chance(0.5))
                name += "_" + std::to_string(m_random.below(10000));
        } else if (style < 0.75) {
            name = WORDS[m_random.below(std::size(WORDS))];
            name += (m_random.chance(0.5) ? " " : "-") + std::to_string(m_random.below(100000));
        } else if (style < 0.92) {
            name = NON_ASCII[m_random.below(std::size(NON_ASCII))];
            name += " " + std::to_string(m_random.below(1000));
        } else {
            name = SPECIAL[m_random.below(std::size(SPECIAL))];
            name += std::to_string(m_random.below(1000));
        }
        if (!is_folder)
            name += FILE_EXTENSIONS[m_random.below(std::size(FILE_EXTENSIONS))];
        return name;
    }

    // A folder's children with unique names, in the engine's order (bytes),
    // each followed by its own content.
    void emit_children(std::uint32_t folder, std::string &path)
    {
        const std::uint32_t begin = m_first[folder];
        const std::uint32_t end = m_first[folder + 1];
        if (begin == end)
            return;
        // Includes the root, which m_stats.folders does not count. Empty folders have already
        // returned.
        ++m_stats.folders_with_children;
        m_stats.largest_folder = std::max<qint64>(m_stats.largest_folder, end - begin);
        std::set<std::string> taken;
        std::vector<std::pair<std::string, std::uint32_t>> named;
        named.reserve(end - begin);
        for (std::uint32_t i = begin; i < end; ++i) {
            const Node &node = m_nodes[m_children[i]];
            std::string name
                = node.fixed_name ? std::string(node.fixed_name) : random_name(node.folder);
            // A clash draws a whole new name and puts the "~" number after any extension. insert
            // copies the name, so it can still be moved below.
            while (!taken.insert(name).second)
                name = random_name(node.folder) + "~" + std::to_string(m_random.below(1000000));
            named.emplace_back(std::move(name), m_children[i]);
        }
        // std::string compares chars as unsigned bytes, so capitals come before small letters and
        // non-ASCII after both. Names are unique, so the node index never decides.
        std::sort(named.begin(), named.end());
        for (const auto &[name, child] : named) {
            const Node &node = m_nodes[child];
            const size_t before = path.size();
            path += '/';
            path += name;
            if (node.folder) {
                ++m_stats.folders;
                if (node.has_line)
                    node_line(path, name, true);
                else
                    ++m_stats.folders_without_line;
                // Also runs for a folder without a line, so its children carry a path that was
                // never listed itself.
                emit_children(child, path);
            } else {
                node_line(path, name, false);
            }
            // All levels share one path string, so each child must cut it back: "/C/Users" becomes
            // "/C" again before the next sibling.
            path.resize(before);
        }
    }

    Random m_random;
    const std::function<void(const char *, size_t)> &m_sink;
    qint64 m_target;
    std::vector<Node> m_nodes;
    std::vector<std::uint32_t> m_first;
    std::vector<std::uint32_t> m_children;
    qint64 m_inode = 1000000;
    std::string m_out;
    ListingStats m_stats;
};

} // namespace

// Synchronous: the sink is called only while this runs, and the counts are complete on return.
ListingStats generate_listing(const ListingShape &shape,
                              const std::function<void(const char *, size_t)> &sink)
{
    return Generator(shape, sink).run();
}

// Collects the whole listing in memory; stats may be null.
QByteArray generate_listing(const ListingShape &shape, ListingStats *stats)
{
    QByteArray out;
    // A guess at the bytes per node to limit regrowth; a longer listing still fits, since append
    // grows the array.
    out.reserve(qsizetype(shape.nodes) * 380);
    // The lambda converts to std::function and not to a ListingStats pointer, so this picks the
    // overload above rather than calling itself.
    const ListingStats done = generate_listing(
        shape, [&out](const char *data, size_t size) { out.append(data, qsizetype(size)); });
    if (stats)
        *stats = done;
    return out;
}

} // namespace corvane::bench
