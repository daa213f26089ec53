/*
 * Turns the text of a release manifest into a Release and picks the platform entry for this build.
 * parse_release checks the fields common to the whole release and copies `platforms` as raw JSON;
 * choose_platform then validates just the entry it picks, through entry_of. It relies on
 * `platforms` being an object, which parse_release has checked.
 */
#include "shell/updater/manifest.h"

#include "base/json_strict.h"

namespace quorvel::updater {

using nlohmann::json;

namespace {

// An absent key and an explicit null both give nullopt without an error. wrong_type is set to true
// but not back to false, so the caller starts it at false and tests it after each call to name the
// right field.
std::optional<std::string> optional_text(const json& obj, const char* key, bool& wrong_type) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) {
        wrong_type = true;
        return std::nullopt;
    }
    return it->get<std::string>();
}

// The two fallback keys of an x86_64 build give ["linux-x86_64-tar", "linux-x86_64"]; the first
// key gets no comma before it.
std::string list_text(const std::vector<std::string>& keys) {
    std::string s = "[";
    for (size_t i = 0; i < keys.size(); ++i) s += (i ? ", \"" : "\"") + keys[i] + "\"";
    return s + "]";
}

const char* os_word() {
    return "linux";
}

// Chosen when compiling, so a 32-bit x86 build on a 64-bit system still asks for i686.
const char* arch_word() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#elif defined(__i386__)
    return "i686";
#elif defined(__arm__)
    return "armv7";
#else
    return "unknown";
#endif
}

Result<PlatformEntry> entry_of(const std::string& key, const json& value) {
    const auto field = [&](const char* name) -> Result<std::string> {
        // The tests run left to right, so at() is reached only on an object that has the key, and
        // get only on a string. Empty text counts as missing.
        if (!value.is_object() || !value.contains(name) || !value.at(name).is_string() ||
            value.at(name).get<std::string>().empty()) {
            return fail("the platform `" + key + "` of the update manifest has no `" + name +
                        "` text");
        }
        return ok(value.at(name).get<std::string>());
    };
    auto url = field("url");
    if (!url) return fail(url.error());
    auto signature = field("signature");
    if (!signature) return fail(signature.error());
    return ok(PlatformEntry{std::move(*url), std::move(*signature)});
}

}  // namespace

Result<Release> parse_release(const std::string& text) {
    auto parsed = parse_json_refusing_duplicates(text, "duplicate key in the update manifest");
    if (!parsed) return fail("the update manifest is not valid JSON: " + parsed.error());
    const json& doc = *parsed;
    if (!doc.is_object()) return fail("the update manifest is not a JSON object");
    if (!doc.contains("version") || !doc.at("version").is_string()) {
        return fail("the update manifest has no `version` text");
    }
    Release release;
    release.version_text = doc.at("version").get<std::string>();
    auto version = parse_version(release.version_text);
    if (!version) return fail("the update manifest's " + version.error());
    release.version = std::move(*version);
    bool wrong_type = false;
    release.notes = optional_text(doc, "notes", wrong_type);
    if (wrong_type) return fail("the update manifest's `notes` is not text");
    release.pub_date = optional_text(doc, "pub_date", wrong_type);
    if (wrong_type) return fail("the update manifest's `pub_date` is not text");
    if (!doc.contains("platforms") || !doc.at("platforms").is_object()) {
        return fail("the update manifest has no `platforms` object");
    }
    release.platforms = doc.at("platforms");
    return ok(std::move(release));
}

std::string default_target() {
    return std::string(os_word()) + "-" + arch_word();
}

std::vector<std::string> fallback_targets() {
    return {default_target() + "-tar", default_target()};
}

Result<std::pair<std::string, PlatformEntry>> choose_platform(
    const Release& release, const std::optional<std::string>& target) {
    if (target) {
        if (!release.platforms.contains(*target)) {
            return fail("the platform `" + *target +
                        "` was not found in the response `platforms` object");
        }
        auto entry = entry_of(*target, release.platforms.at(*target));
        if (!entry) return fail(entry.error());
        return ok(std::make_pair(*target, std::move(*entry)));
    }
    const auto keys = fallback_targets();
    for (const auto& key : keys) {
        if (!release.platforms.contains(key)) continue;
        auto entry = entry_of(key, release.platforms.at(key));
        // The first key that is present decides: if its entry is broken the result is an error,
        // and the next key is not tried.
        if (!entry) return fail(entry.error());
        return ok(std::make_pair(key, std::move(*entry)));
    }
    return fail("None of the fallback platforms `" + list_text(keys) +
                "` were found in the response `platforms` object");
}

}  // namespace quorvel::updater
