/*
 * Feeds a running engine's output to a parser chunk by chunk and, once the process has ended,
 * answers with either a map or an error text. A stop outranks a broken line, which outranks a bad
 * exit code; the parser is finished only when none of these applies.
 */
#include "core/listingreader.h"

#include <algorithm>

namespace corvane {

ListingResult read_listing(apirestic::RunningProcess &process,
                           const std::function<bool()> &stop_requested,
                           const std::function<void(qsizetype)> &on_chunk)
{
    ListingResult result;
    ListingParser parser;
    bool reading = true;
    qsizetype largest_chunk = 0;
    while (reading) {
        if (stop_requested && stop_requested()) {
            result.stopped = true;
            process.terminate();
            break;
        }
        std::optional<QByteArray> chunk = process.read_chunk();
        if (!chunk)
            break;
        if (on_chunk)
            on_chunk(chunk->size());
        result.bytes += chunk->size();
        reading = parser.feed(*chunk);
        largest_chunk = std::max(largest_chunk, chunk->size());
    }
    if (!reading)
        process.terminate();
    // What the engine still writes after a stop or a broken line is of no use.
    while (process.read_chunk()) { }
    result.exit_code = process.wait();
    // Asked once more, so a stop that came after the last check in the loop still counts.
    if (result.stopped || (stop_requested && stop_requested())) {
        result.stopped = true;
        result.error = QStringLiteral("The listing was stopped");
        return result;
    }
    // Tested before the exit code: a broken line made us terminate the engine, so that code would
    // hide the real cause.
    if (parser.failed()) {
        result.error = parser.error();
        return result;
    }
    if (result.exit_code != 0) {
        result.error = QStringLiteral("The engine ended with exit code %1").arg(result.exit_code);
        return result;
    }
    if (!parser.finish()) {
        result.error = parser.error();
        return result;
    }
    result.map = parser.take_map();
    result.peak_bytes = parser.peak_bytes() + largest_chunk;
    return result;
}

} // namespace corvane
