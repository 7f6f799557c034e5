// The MX queues forwarded copies and bounces of relayed mail through the
// shared Enqueuer interface; it never links the delivery stack.
#pragma once

#include "internal/shared/enqueuer.h"

namespace mx {

using shared::Enqueuer;
using shared::EnqueuerOver;

}  // namespace mx
