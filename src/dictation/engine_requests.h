// The dictation's requests to the engine's HTTP functions: bodies, time-outs and error texts.
// Thread contract: any thread but the main one; every call blocks its caller until the
// transfer ends, and each call owns its own HTTP client.
#pragma once

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/time_limits.h"
#include "net/http.h"

namespace quorvel {

class AppHandle;
struct Config;
struct RecOut;
struct StreamDone;

inline constexpr double TRANSCRIBE_MAX_DURATION_S = 90.0;
inline constexpr double FINALIZE_MAX_DURATION_S = 120.0;
inline constexpr const char* FALLBACK_DEVICE_ID = "mac-native-m1";

// The configured device identifier, or the fixed fallback when it is empty.
std::string device_id_or_default(const Config& config);

// The whole-recording request. Errors: "request timeout" or the HTTP client's own text.
Result<EngineReply> request_transcribe(const AppHandle& app, const RecOut& recording);
// "engine {status}: {error}" for a reply that is not a success, "?" standing in for a missing
// error.
std::string engine_error_text(const EngineReply& reply);

// The streamed rewrite: every body chunk goes to `on_chunk` as it arrives. Errors:
// "finalize {status}" for a status outside 200-299, else the HTTP client's text.
Status request_finalize(const AppHandle& app, const StreamDone& live, double duration_s,
                        const std::function<void(std::string_view)>& on_chunk);

// A settings-page call ("vocab" or "support") made with the built-in engine address, so the
// credential never reaches page script. Resolves with the JSON answer, null for an empty body.
Result<nlohmann::json> engine_call(const AppHandle& app, const std::string& name,
                                   const nlohmann::json& body);
// The same against another base address.
Result<nlohmann::json> engine_call_at(const AppHandle& app, const std::string& base,
                                      const std::string& name, const nlohmann::json& body);

// The stored credential, or nothing (a value unfit for a header counts as none).
std::optional<std::string> engine_credential(const AppHandle& app);

}  // namespace quorvel
