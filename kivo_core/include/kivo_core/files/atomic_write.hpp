// Replacing a file so that readers see either the old or the complete new
// content: write a temporary file beside it, flush it to stable storage,
// rename it over the target.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>
#include <system_error>

#include "kivo_core/result.hpp"

namespace kivo_core {

// The call of a replacement that failed (Close: the close after the fsync,
// which may report a lost write-back).
enum class ReplaceStep { Create, Write, Sync, Close, Rename };

struct ReplaceFailure {
  ReplaceStep step;
  std::error_code error;
};

struct ReplaceOptions {
  // Flush the parent directory after the rename (failures ignored).
  bool sync_directory = false;
  // The new file's mode bits before the umask.
  unsigned mode = 0666;
};

// Creates `temp` afresh (exclusively and never through a symbolic link, with
// the options' mode), writes all of `bytes`, fsyncs and closes it, then
// renames it over `target`. On a failure the temporary file is removed (a
// failing removal is ignored) and the target is left as it was. A name that
// already exists is refused (EEXIST), so `temp` must be a fresh name, such as
// one with a random part: temporary_name() gives one.
//
// Temporaries are held under an flock while they are written. Before it
// creates its own, a replacement removes the stale temporaries of `target`
// (temporary_name()'s form) that nobody holds: those left by a writer that was
// killed.
kivo::Result<kivo::Unit, ReplaceFailure> replace_file(const std::filesystem::path& temp,
                                                      const std::filesystem::path& target, std::string_view bytes,
                                                      ReplaceOptions options = {});

// The hidden temporary ".{file name}.{uuid}.tmp" beside `target`, a new name
// at each call.
std::filesystem::path temporary_name(const std::filesystem::path& target);

// Creates the temporary file `temp` exclusively, never through a symbolic
// link (`mode` before the umask), and takes its flock, which marks it live
// for as long as a descriptor of it stays open: the descriptor, or -1 with
// errno.
int create_temporary_file(const std::filesystem::path& temp, unsigned mode = 0666);

// What a temporary found in a directory is.
enum class TemporaryState {
  Other,   // not a regular file (a link or a FIFO planted there)
  Held,    // a live writer holds its flock
  Unheld,  // nobody holds it: left by a writer that was killed
};

// Calls `visit` for each file of `dir` whose name starts with `prefix` and
// ends with `suffix`, with its state. While `visit` runs for an Unheld file,
// this call holds its flock, so `visit` may remove it.
void visit_temporaries(const std::filesystem::path& dir, std::string_view prefix, std::string_view suffix,
                       const std::function<void(const std::filesystem::path&, TemporaryState)>& visit);

// Removes the temporaries of `target` (".{file name}.*.tmp" beside it) that no
// live writer holds. Returns how many it removed.
int remove_stale_temporaries(const std::filesystem::path& target);

// The same for the files of `dir` whose names start with `prefix` and end
// with `suffix`.
int remove_stale_temporaries(const std::filesystem::path& dir, std::string_view prefix, std::string_view suffix);

// Flushes a directory's entries to stable storage: the error of the open or
// the fsync that failed, which callers for whom the flush is best effort
// ignore.
std::error_code sync_directory(const std::filesystem::path& dir);

}  // namespace kivo_core
