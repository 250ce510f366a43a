// libFuzzer target for the snapshot listing reader: every input is fed in
// pieces whose size the input chooses, and the outcome must be the one of a
// reference that follows the documented steps literally: decode the output,
// split it at line breaks, drop the first line and the empty piece after the
// last line break, read each line as a JSON object and take its "path" (the
// last one when there are several), add it and every missing folder above it
// to a set, then list each path under its parent. The reference reads JSON
// with simdjson's DOM parser and keeps texts in standard containers.
//
// The reader must fail exactly where the reference does, and otherwise give
// the same map; every node must be found again by its path.

#include "core/filemap.h"

#include <simdjson.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

using corvane::FileMap;
using corvane::ListingParser;

namespace {

using Pairs = std::set<std::pair<std::string, std::string>>;

[[noreturn]] void fail(const char *what, const std::string &detail = {})
{
    fprintf(stderr, "fuzz_listing: %s\n%s\n", what, detail.c_str());
    abort();
}

std::string parent_of(const std::string &path)
{
    const std::string before = path.substr(0, path.rfind('/'));
    return before.empty() ? std::string("/") : before;
}

std::optional<Pairs> reference(std::string_view output)
{
    if (!simdjson::validate_utf8(output.data(), output.size()))
        return std::nullopt;
    std::vector<std::string> pieces;
    size_t start = 0;
    for (;;) {
        const size_t end = output.find('\n', start);
        if (end == std::string_view::npos) {
            pieces.emplace_back(output.substr(start));
            break;
        }
        pieces.emplace_back(output.substr(start, end - start));
        start = end + 1;
    }
    if (!pieces.empty())
        pieces.erase(pieces.begin());
    if (!pieces.empty() && pieces.back().empty())
        pieces.pop_back();

    std::set<std::string> paths {"/"};
    simdjson::dom::parser parser;
    for (const std::string &line : pieces) {
        simdjson::dom::element document;
        simdjson::dom::object object;
        if (parser.parse(simdjson::padded_string(line)).get(document)
            || document.get_object().get(object))
            return std::nullopt;
        std::optional<std::string> path;
        for (const auto field : object) {
            if (field.key != "path")
                continue;
            std::string_view text;
            path = field.value.get_string().get(text) ? std::nullopt
                                                      : std::optional<std::string>(text);
        }
        if (!path || path->empty() || path->front() != '/' || path->find('\0') != std::string::npos)
            return std::nullopt;
        paths.insert(*path);
        for (std::string up = parent_of(*path); up != "/" && !paths.count(up); up = parent_of(up))
            paths.insert(up);
    }
    Pairs pairs;
    for (const std::string &path : paths)
        if (path != "/")
            pairs.emplace(parent_of(path), path);
    return pairs;
}

Pairs pairs_of(const FileMap &map)
{
    Pairs pairs;
    for (FileMap::Node node = 0; node < FileMap::Node(map.node_count()); ++node) {
        const QByteArray path = map.path(node);
        const std::optional<FileMap::Node> found = map.find(path);
        if (!found || *found != node)
            fail("a node is not found by its own path", path.toStdString());
        if (node != FileMap::ROOT && map.children(map.parent(node)).empty())
            fail("a node's parent has no children", path.toStdString());
        for (const FileMap::Node child : map.children(node))
            if (!pairs.emplace(path.toStdString(), map.path(child).toStdString()).second)
                fail("a child is listed twice", map.path(child).toStdString());
    }
    return pairs;
}

std::string describe(const Pairs &pairs)
{
    std::string out;
    for (const auto &[folder, child] : pairs)
        out += folder + " -> " + child + "\n";
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    // The first byte sizes the pieces the pipe would deliver.
    const size_t piece = 1 + data[0] % 61;
    const std::string_view output(reinterpret_cast<const char *>(data + 1), size - 1);

    ListingParser parser;
    bool ok = true;
    for (size_t at = 0; ok && at < output.size(); at += piece)
        ok = parser.feed(
            QByteArrayView(output.data() + at, qsizetype(std::min(piece, output.size() - at))));
    ok = ok && parser.finish();

    const std::optional<Pairs> expected = reference(output);
    if (ok != expected.has_value())
        fail(ok ? "the reader took a listing the reference refuses"
                : "the reader refused a listing the reference takes",
             parser.error().toStdString());
    if (!ok)
        return 0;
    const Pairs got = pairs_of(parser.take_map());
    if (got != *expected)
        fail("the maps differ", "reader:\n" + describe(got) + "reference:\n" + describe(*expected));
    return 0;
}
