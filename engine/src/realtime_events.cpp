/*
 * Keeps the settings of one live transcription session and builds the JSON events that answer its
 * client. update() reads an event into local copies, refuses it through error() when some part
 * cannot be served, and only then replaces the members. session() renders the settings in force in
 * one of two shapes: created() picks the shape from the dialect given at construction, update()
 * from the name of the event it answers. The events of all three pass through stamp(), which gives
 * them their id.
 */
#include "realtime_events.h"

#include <optional>

#include "credentials.h"

namespace quorvel::engine {

namespace {

// session() reports this rate and update() demands it of a client that names one; the refusal text
// spells 24000 out and has to change with it.
constexpr int INPUT_RATE = 24000;

// A member that may be absent or null; nullptr for both.
const Json* member(const Json& object, const char* key) {
    // Lets callers look inside whatever a client sent without checking its kind first: a "format"
    // sent as a string simply has no "rate".
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() || it->is_null() ? nullptr : &*it;
}

struct Refusal {
    // Not owned: it has to point at a string literal, since it is read after the check that made
    // it has returned.
    const char* code;
    std::string message;
};

}  // namespace

RealtimeEvents::RealtimeEvents(RealtimeDialect dialect, std::string session_id)
    : m_dialect(dialect), m_id(std::move(session_id)) {}

Json RealtimeEvents::session(RealtimeDialect shape) const {
    const Json transcription{{"model", m_model}, {"language", m_language}, {"prompt", m_prompt}};
    if (shape == RealtimeDialect::beta) {
        return {{"id", m_id},
                {"object", "realtime.transcription_session"},
                {"input_audio_format", "pcm16"},
                {"input_audio_transcription", transcription},
                {"turn_detection", nullptr},
                {"input_audio_noise_reduction", m_noise_reduction},
                {"include", m_include}};
    }
    return {{"id", m_id},
            {"object", "realtime.transcription_session"},
            {"type", "transcription"},
            {"audio",
             {{"input",
               {{"format", {{"type", "audio/pcm"}, {"rate", INPUT_RATE}}},
                {"transcription", transcription},
                {"turn_detection", nullptr},
                {"noise_reduction", m_noise_reduction}}}}},
            {"include", m_include}};
}

Json RealtimeEvents::created() {
    const bool beta = m_dialect == RealtimeDialect::beta;
    return stamp({{"type", beta ? "transcription_session.created" : "session.created"},
                  {"session", session(m_dialect)}});
}

Json RealtimeEvents::update(const Json& event) {
    const bool beta_event = event.value("type", "") == "transcription_session.update";
    const RealtimeDialect shape = beta_event ? RealtimeDialect::beta : RealtimeDialect::current;
    // Stands in for a missing "session" or "audio.input", so the lookups below need no null
    // checks. `s` and `in` may refer to it until the function returns.
    const Json empty = Json::object();
    const Json* given = member(event, "session");
    if (given != nullptr && !given->is_object()) {
        return error("invalid_request_error", "invalid_value", "\"session\" must be an object",
                     event);
    }
    const Json& s = given != nullptr ? *given : empty;

    // Both shapes of settings are read from both events: clients mix them.
    const Json* input =
        member(s, "audio") != nullptr ? member(*member(s, "audio"), "input") : nullptr;
    const Json& in = input != nullptr ? *input : empty;
    // Called on the spot: the first unsupported setting gives the refusal, and nullopt means that
    // all of them can be served.
    auto refuse = [&]() -> std::optional<Refusal> {
        if (const Json* type = member(s, "type"); type != nullptr && *type != "transcription") {
            return Refusal{"unsupported_session_type",
                           "only transcription sessions are served; set session.type to "
                           "\"transcription\""};
        }
        const std::string format_message =
            "only 24 kHz mono 16-bit PCM input is supported (format \"audio/pcm\" at rate 24000, "
            "or input_audio_format \"pcm16\")";
        if (const Json* format = member(in, "format")) {
            const Json* rate = member(*format, "rate");
            // The kind is tested first because value() throws on anything but an object. A format
            // must name its type, while a missing or null rate is accepted.
            if (!format->is_object() || format->value("type", Json()) != "audio/pcm" ||
                (rate != nullptr && *rate != INPUT_RATE)) {
                return Refusal{"unsupported_audio_format", format_message};
            }
        }
        if (const Json* format = member(s, "input_audio_format"); format && *format != "pcm16") {
            return Refusal{"unsupported_audio_format", format_message};
        }
        if (member(in, "turn_detection") != nullptr || member(s, "turn_detection") != nullptr) {
            return Refusal{"unsupported_turn_detection",
                           "turn detection is not supported, only manual commit is: set "
                           "turn_detection to null and send input_audio_buffer.commit"};
        }
        return std::nullopt;
    }();
    if (refuse) return error("invalid_request_error", refuse->code, refuse->message, event);

    std::string model = m_model, language = m_language, prompt = m_prompt;
    const Json* transcription = member(in, "transcription");
    // The nested settings win as a whole: when both places are filled, the older one is not
    // consulted even for keys the nested one lacks.
    if (transcription == nullptr) transcription = member(s, "input_audio_transcription");
    if (transcription != nullptr) {
        if (!transcription->is_object()) {
            return error("invalid_request_error", "invalid_value",
                         "the transcription settings must be an object", event);
        }
        // The targets are the local copies, so a bad "prompt" found after a good "model" still
        // leaves both members unchanged. A missing or null key keeps its present value; an empty
        // string replaces it.
        for (auto [key, target] : {std::pair{"model", &model}, std::pair{"language", &language},
                                   std::pair{"prompt", &prompt}}) {
            const Json* value = member(*transcription, key);
            if (value == nullptr) continue;
            if (!value->is_string()) {
                return error("invalid_request_error", "invalid_value",
                             std::string("transcription ") + key + " must be a string", event);
            }
            *target = value->get<std::string>();
        }
    }
    Json include = m_include;
    // find() instead of member(), because null and absent differ here: null empties the list,
    // absent keeps it.
    if (auto it = s.find("include"); it != s.end()) {
        if (!it->is_null() && !it->is_array()) {
            return error("invalid_request_error", "invalid_value", "\"include\" must be an array",
                         event);
        }
        include = it->is_null() ? Json::array() : *it;
    }
    Json noise = m_noise_reduction;
    // The top level is read last, so it wins when both places hold the key. An explicit null
    // counts as a value and switches the setting back to null.
    for (const auto* holder : {&in, &s}) {
        const char* key = holder == &in ? "noise_reduction" : "input_audio_noise_reduction";
        if (auto it = holder->find(key); it != holder->end()) noise = *it;
    }

    // Nothing below refuses the update, and session() must run after these moves to report the new
    // values.
    m_model = std::move(model);
    m_language = std::move(language);
    m_prompt = std::move(prompt);
    m_include = std::move(include);
    m_noise_reduction = std::move(noise);
    return stamp({{"type", beta_event ? "transcription_session.updated" : "session.updated"},
                  {"session", session(shape)}});
}

Json RealtimeEvents::error(const char* type, const char* code, const std::string& message,
                           const Json& client_event) {
    // Echoes the client's own event_id inside "error" so it can tell which event failed; null when
    // there is none or it is not a string. The outer event_id is the server's.
    const Json* client_id = member(client_event, "event_id");
    return stamp(
        {{"type", "error"},
         {"error",
          {{"type", type},
           {"code", code},
           {"message", message},
           {"param", nullptr},
           {"event_id", client_id != nullptr && client_id->is_string() ? *client_id : Json()}}}});
}

Json RealtimeEvents::stamp(Json event) {
    event["event_id"] = "event_" + random_hex(10);
    return event;
}

}  // namespace quorvel::engine
