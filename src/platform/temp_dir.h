// The per-user temporary folder.
#pragma once

#include <string>

#include "core/error.h"

namespace tidora {

// $TMPDIR when it is set, a real folder (not a link) owned by us and not writable by group or
// others; otherwise a private /tmp/tidora-<uid> created 0700 and checked the same way. Never a
// shared folder: an error when neither qualifies. No trailing "/".
IoResult<std::string> user_temp_dir();

}  // namespace tidora
