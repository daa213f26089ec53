// Release versions: major.minor.patch with an optional pre-release part, ordered as releases are.
// Thread contract: plain values; any thread.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quorvel::updater {

struct Version {
    uint64_t major = 0;
    uint64_t minor = 0;
    uint64_t patch = 0;
    // Dot-separated identifiers after '-'; empty for a final release. Build metadata after '+'
    // is dropped: it never orders releases.
    std::vector<std::string> pre_release;

    std::string to_string() const;
    friend std::strong_ordering operator<=>(const Version& a, const Version& b);
    friend bool operator==(const Version& a, const Version& b) { return (a <=> b) == 0; }
};

// Accepts a leading "v" ("v1.2.3"), as release tags are often written.
Result<Version> parse_version(std::string_view text);

}  // namespace quorvel::updater
