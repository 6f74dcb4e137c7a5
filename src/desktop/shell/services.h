// The system-facing parts of the page's platform services on Linux that need the desktop's
// libraries.
#pragma once

#include <string>

#include "desktop/services/service_router.h"

namespace tidora {

// A desktop notification through the session's notification service.
ServiceResult show_notification(const std::string& app_name, const std::string& title,
                                const std::string& body);

// Opens `url` in the user's default application for it.
ServiceResult open_in_default_app(const std::string& url);

}  // namespace tidora
