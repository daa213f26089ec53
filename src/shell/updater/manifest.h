// Release manifests: parsing the channel's latest.json and choosing this build's platform entry.
// Thread contract: pure functions; any thread.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "shell/updater/version.h"

namespace quorvel::updater {

struct PlatformEntry {
    std::string url;
    std::string signature;
};

struct Release {
    std::string version_text;  // as published, for messages and pages
    Version version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    nlohmann::json platforms;  // an object keyed by target
};

// A repeated key, a missing or unreadable "version", or a missing "platforms" object is an
// error; entries are checked when chosen, so a broken entry of another platform does no harm.
Result<Release> parse_release(const std::string& text);

// The operating system and architecture words of this build, e.g. "linux-x86_64".
std::string default_target();
// The keys tried in order when no target was set: the packaged tree first, then the bare one.
std::vector<std::string> fallback_targets();

// With an explicit target only that key counts; otherwise the fallback keys are tried in order.
Result<std::pair<std::string, PlatformEntry>> choose_platform(
    const Release& release, const std::optional<std::string>& target);

}  // namespace quorvel::updater
