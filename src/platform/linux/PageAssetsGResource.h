// The page assets embedded in the binary as a GResource, and the quorvel://app/ scheme that
// serves them to the views.
// Thread contract: page_asset and the embedded tray images from any thread; register_page_scheme
// on the main thread.
#pragma once

#include <string>

#include "base/result.h"

typedef struct _WebKitWebContext WebKitWebContext;

namespace quorvel::platform {

// Where every page lives; views never leave it.
inline constexpr const char* APP_ORIGIN = "quorvel://app/";

// One embedded page asset, decompressed.
struct PageAsset {
    std::string bytes;
    std::string mime_type;
};

// The asset served for a path under quorvel://app/ ("/index.html"); "not found: <path>" when
// the build embedded no such file.
Result<PageAsset> page_asset(const std::string& path);

// The tray's template image as the build embedded it; empty when missing.
std::string embedded_tray_template();
// The tray's symbolic SVG icon as the build embedded it; empty when missing.
std::string embedded_tray_symbolic();

// Makes `context` serve quorvel://app/ from the embedded assets, as a secure, CORS-enabled scheme.
void register_page_scheme(WebKitWebContext* context);

}  // namespace quorvel::platform
