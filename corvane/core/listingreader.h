#pragma once

#include "core/engineprocess.h"
#include "core/filemap.h"

#include <QString>

#include <functional>
#include <optional>

namespace corvane {

struct ListingResult
{
    std::optional<FileMap> map; // when the engine succeeded and every line was read
    int exit_code = -1;
    QString error; // why there is no map, for the log
    bool stopped = false;
    qint64 bytes = 0; // output read
    qint64 peak_bytes = 0; // the most the reading held: map, buffers, the piece in hand
};

// Reads a running listing engine to its end, building the map as the output
// arrives. A broken line ends the reading and stops the engine (nothing after
// it could make the listing usable); so does `stop_requested` answering true.
// `on_chunk` sees the size of every piece of output as it arrives.
ListingResult read_listing(apirestic::RunningProcess &process,
                           const std::function<bool()> &stop_requested = {},
                           const std::function<void(qsizetype)> &on_chunk = {});

} // namespace corvane
