/*
 * Builds the two common page-call replies: JSON success and text rejection.
 */
#include "desktop/shell_api.h"

#include "core/json.h"

namespace tidora {

// Marks the body as written from JSON, so it skips re-checking.
Reply reply_json(const Json& value) { return Reply{Reply::Kind::Ok, json_dump(value), true}; }

Reply reply_text(std::string text) { return Reply{Reply::Kind::RejectText, std::move(text)}; }

}  // namespace tidora
