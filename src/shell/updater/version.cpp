/*
 * Parses release version texts and orders the results. Parsing cuts off the build metadata, then
 * the pre-release part, and checks what is left as three numbers. The comparison relies on what
 * parsing refuses: numeric identifiers without leading zeros can be ranked by length.
 */
#include "shell/updater/version.h"

#include <algorithm>
#include <charconv>

namespace quorvel::updater {

namespace {

bool all_digits(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool identifier_chars(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               c == '-';
    });
}

// A numeric part: digits only and no leading zero, so "01" cannot equal "1".
bool parse_number(std::string_view s, uint64_t& out) {
    // from_chars reports a value above the uint64_t range as an error, so an oversized number is
    // refused rather than wrapped.
    if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return false;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && end == s.data() + s.size();
}

// Empty parts are kept, so "1..2" gives "1", "" and "2", and the callers' checks then refuse the
// empty one. The parts are views into `s` and must not outlive its text.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (true) {
        const size_t at = s.find(sep, start);
        parts.push_back(
            s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) return parts;
        start = at + 1;
    }
}

std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
    const bool an = all_digits(a);
    const bool bn = all_digits(b);
    if (an && bn) {
        // Without leading zeros the longer number is the larger: "9" sorts before "10", which
        // plain text order would reverse. No conversion takes place, so the length is not limited
        // by an integer type.
        if (a.size() != b.size()) return a.size() <=> b.size();
        return a <=> b;
    }
    // Numeric identifiers sort before alphanumeric ones.
    if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
    return a <=> b;
}

}  // namespace

std::string Version::to_string() const {
    std::string s =
        std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    // {"beta", "2"} is appended as "-beta.2".
    for (size_t i = 0; i < pre_release.size(); ++i) s += (i == 0 ? "-" : ".") + pre_release[i];
    return s;
}

std::strong_ordering operator<=>(const Version& a, const Version& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    // A final release is newer than any of its pre-releases.
    if (a.pre_release.empty() != b.pre_release.empty()) {
        return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    }
    const size_t n = std::min(a.pre_release.size(), b.pre_release.size());
    for (size_t i = 0; i < n; ++i) {
        if (auto c = compare_identifier(a.pre_release[i], b.pre_release[i]); c != 0) return c;
    }
    // All shared identifiers are equal here, so the longer list is newer: 1.0.0-rc sorts before
    // 1.0.0-rc.1.
    return a.pre_release.size() <=> b.pre_release.size();
}

Result<Version> parse_version(std::string_view text) {
    const auto invalid = [&](std::string_view why) {
        return fail("invalid version `" + std::string(text) + "`: " + std::string(why));
    };
    std::string_view s = text;
    if (!s.empty() && s[0] == 'v') s.remove_prefix(1);
    // Cut before looking for '-', because metadata may hold hyphens: in "1.2.3+a-b" the dash
    // starts no pre-release.
    if (auto plus = s.find('+'); plus != std::string_view::npos) {
        for (auto id : split(s.substr(plus + 1), '.')) {
            if (!identifier_chars(id)) return invalid("bad build metadata");
        }
        s = s.substr(0, plus);
    }
    std::string_view pre;
    // Only the first dash separates, so "1.0.0-x-y" has the single identifier "x-y".
    if (auto dash = s.find('-'); dash != std::string_view::npos) {
        pre = s.substr(dash + 1);
        s = s.substr(0, dash);
        // From here on an empty `pre` means that there was no dash, so "1.2.3-" has to be refused
        // now.
        if (pre.empty()) return invalid("empty pre-release");
    }
    const auto numbers = split(s, '.');
    if (numbers.size() != 3) return invalid("expected three numbers, major.minor.patch");
    Version v;
    uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
    for (size_t i = 0; i < 3; ++i) {
        if (!parse_number(numbers[i], *fields[i]))
            return invalid("not a number: `" + std::string(numbers[i]) + "`");
    }
    if (!pre.empty()) {
        for (auto id : split(pre, '.')) {
            // Refusing "01" keeps the length comparison in compare_identifier correct.
            if (!identifier_chars(id) || (all_digits(id) && id.size() > 1 && id[0] == '0')) {
                return invalid("bad pre-release identifier `" + std::string(id) + "`");
            }
            v.pre_release.emplace_back(id);
        }
    }
    return ok(std::move(v));
}

}  // namespace quorvel::updater
