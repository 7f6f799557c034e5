// Submission queues messages for remote recipients and forwarded copies
// through the shared Enqueuer interface; it never links the delivery stack.
#pragma once

#include "internal/shared/enqueuer.h"

namespace smtp {

using shared::Enqueuer;
using shared::EnqueuerOver;

}  // namespace smtp
