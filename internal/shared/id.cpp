/*
 * Returns base::RandomHex(32) as a new identifier and wraps any failure with "generate id".
 */
#include "internal/shared/id.h"

#include "internal/base/random.h"

namespace shared {

base::Result<std::string> GenerateID() {
  auto id = base::RandomHex(32);
  if (!id) return base::Fail(base::Wrapped(id, "generate id"));
  return id;
}

}  // namespace shared
