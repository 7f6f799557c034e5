// File-system helpers shared by the stores.
#pragma once

#include <sys/types.h>

#include <string>

#include "internal/base/error.h"

namespace base {

// Creates the directory and every missing parent with the mode, as mkdir -p
// does; an existing directory (also one made meanwhile by another thread or
// process) is fine, an existing file of that name is not. "" does nothing.
Result<void> MakeDirs(const std::string& path, mode_t mode);

}  // namespace base
