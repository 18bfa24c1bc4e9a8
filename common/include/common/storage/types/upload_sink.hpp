#pragma once
// The adapter between the streaming multipart reader (platform/http) and uploaded files: a sink
// that writes one file part into a new NamedTempFile as its data arrives (the SHA-256 is kept
// while it is written, so the bytes are never read back to hash them), refuses the part as soon
// as it passes `limit` bytes, and at the part's end appends the UploadedFile to `into`.
//
// A part with neither a file name (absent or empty) nor bytes is not a file, as a browser sends
// for a file input left untouched: it appends nothing. Writes run on the storage thread pool, in
// batches, so the request's event loop never waits on the disk. A refusal or an abandoned read
// destroys the sink and with it the temporary file.

#include <cstddef>
#include <memory>
#include <vector>

#include "common/storage/types/uploaded_file.hpp"
#include "platform/http/server/multipart.hpp"

namespace common::storage::types {

// 413 "field '<name>' is larger than <limit> bytes" past the limit; 500 with the file-system
// failure when the temporary file cannot be made or written.
std::unique_ptr<platform::http::PartSink> upload_sink(const platform::http::PartHead& part, std::size_t limit,
                                                     std::vector<UploadedFile>& into);

}  // namespace common::storage::types
