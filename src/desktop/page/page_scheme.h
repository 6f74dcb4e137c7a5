// Answers the web view's requests for the embedded page (tidora://localhost/...): the file with
// its content type and the content-security policy as response headers.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tidora {

class AssetStore;

struct PageResponse {
  int status = 200;
  std::string reason;
  std::string mime_type;
  // Every header of the response: the web view takes this list as the whole set.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// The response to `uri`. Only the embedded page's origin is served; query and fragment are
// ignored; an unknown file is 404.
PageResponse serve_page_request(const AssetStore& assets, std::string_view uri,
                                std::string_view csp);

}  // namespace tidora
