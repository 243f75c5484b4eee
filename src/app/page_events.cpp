#include "app/page_events.hpp"

#include "foundation/json.hpp"

namespace corvane::page_events {

std::string notice_payload(std::string_view text) { return dump_compact(Json(std::string(text))); }

}  // namespace corvane::page_events
