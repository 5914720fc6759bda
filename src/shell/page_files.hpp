#pragma once
// Writing the text file a page's save dialog granted.

#include <string>
#include <string_view>

#include "livecore/error.hpp"

namespace orvek::shell {

// Writes `contents` as the whole file at `path`: a new file is written beside it, flushed to the disk and renamed
// over the path, so the path itself becomes the file, even where a link had been put in its place; whatever the
// link named is left as it was. The new file takes the mode of the regular file it replaces, its owner where the
// process may give the file away, and its group where the process may give it that one (as a member of the group
// may; where it can keep neither, the save goes on and logs "saved file's group changed"); a file with nothing to
// replace is made 0644 as the umask allows. Errors:
// "write {path}: {reason}" (the path quoted at most 200 characters long).
livecore::Result<void> write_granted_file(const std::string& path, std::string_view contents);

}  // namespace orvek::shell
