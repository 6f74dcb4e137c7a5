#include "desktop/page/page_scheme.h"

#include "desktop/assets.h"
#include "desktop/page/page_bridge.h"

namespace tidora {
namespace {

PageResponse plain(int status, std::string reason, std::string_view csp) {
  PageResponse r;
  r.status = status;
  r.reason = std::move(reason);
  r.mime_type = "text/plain";
  r.body = r.reason;
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"},
               {"Content-Security-Policy", std::string(csp)},
               {"X-Content-Type-Options", "nosniff"}};
  return r;
}

}  // namespace

PageResponse serve_page_request(const AssetStore& assets, std::string_view uri,
                                std::string_view csp) {
  if (!is_own_page(uri)) return plain(403, "Forbidden", csp);
  std::string_view path = uri.substr(kPageOrigin.size());
  path = path.substr(0, path.find_first_of("?#"));
  auto asset = assets.get(path);
  if (!asset) return plain(404, "Not Found", csp);
  PageResponse r;
  r.status = 200;
  r.reason = "OK";
  r.mime_type = asset->mime_type;
  // The web view refuses a style sheet or module script whose type it is not told, and these
  // headers replace all others, so the type goes in here as well.
  const bool text = r.mime_type.starts_with("text/") || r.mime_type == "application/json";
  r.headers = {{"Content-Type", text ? r.mime_type + "; charset=utf-8" : r.mime_type},
               {"Content-Security-Policy", std::string(csp)},
               {"X-Content-Type-Options", "nosniff"},
               {"Cache-Control", "no-cache"}};
  r.body = std::move(asset->bytes);
  return r;
}

}  // namespace tidora
