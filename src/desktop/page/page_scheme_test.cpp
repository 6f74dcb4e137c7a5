/*
 * Checks serve_page_request against the application's own stored assets and policy. The page root
 * and index, with or without query and fragment, come back as HTML carrying the policy header;
 * every stored file comes back with its own type and full size; an unknown file is 404, and other
 * hosts, ports or forms of the scheme are 403.
 */
#include "desktop/page/page_scheme.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "desktop/app_config.h"
#include "desktop/assets.h"

namespace tidora {
namespace {

// Returns the first header of that name, or "<missing>", so an absent header fails the comparison
// with a readable value instead of throwing.
std::string header(const PageResponse& r, std::string_view name) {
  for (const auto& [n, v] : r.headers) {
    if (n == name) return v;
  }
  return "<missing>";
}

TEST(PageScheme, ServesTheEmbeddedPageWithTypeAndPolicy) {
  const AppConfig config = app_config();
  const AssetStore& assets = *config.assets;
  for (std::string_view uri : {"tidora://localhost/", "tidora://localhost/index.html",
                               "tidora://localhost/index.html?x=1#y"}) {
    PageResponse r = serve_page_request(assets, uri, config.csp);
    EXPECT_EQ(r.status, 200) << uri;
    EXPECT_EQ(r.mime_type, "text/html");
    EXPECT_EQ(header(r, "Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(header(r, "Content-Security-Policy"), config.csp);
    EXPECT_NE(r.body.find("<div id=\"root\">"), std::string::npos);
  }
  // Every stored file is served with its own type (the module scripts and the style sheet are
  // refused by the web view without it).
  for (std::string_view path : assets.paths()) {
    PageResponse r =
        serve_page_request(assets, fmt::format("tidora://localhost{}", path), config.csp);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.mime_type, mime_type_for(path)) << path;
    // Text types get "; charset=utf-8" appended, so only the prefix is compared.
    EXPECT_TRUE(header(r, "Content-Type").starts_with(r.mime_type)) << path;
    EXPECT_EQ(r.body.size(), assets.get(path)->bytes.size());
  }
}

TEST(PageScheme, RefusesOtherOriginsAndUnknownFiles) {
  const AppConfig config = app_config();
  PageResponse missing =
      serve_page_request(*config.assets, "tidora://localhost/nope.js", config.csp);
  EXPECT_EQ(missing.status, 404);
  // A refusal still carries the content-security policy, since the headers are the response's
  // whole set.
  EXPECT_EQ(header(missing, "Content-Security-Policy"), config.csp);
  for (std::string_view uri :
       {"tidora://evil/index.html", "tidora://localhost:1/index.html", "tidora:index.html"}) {
    // "tidora:index.html" lacks "//localhost", so is_own_page rejects it like the foreign host and
    // the port.
    EXPECT_EQ(serve_page_request(*config.assets, uri, config.csp).status, 403) << uri;
  }
}

}  // namespace
}  // namespace tidora
