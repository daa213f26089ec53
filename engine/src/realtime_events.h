// The realtime endpoint's session events: the transcription settings a client may read and set,
// the answers to session updates, and the stamping of every server event with an event_id.
// Thread contract: one RealtimeEvents belongs to one live session and is used by one thread at
// a time.
#pragma once

#include <string>

#include "json_body.h"

namespace quorvel::engine {

// Clients of OpenAI's beta Realtime API (the "OpenAI-Beta: realtime=v1" header) expect the
// transcription_session.* names at the start of a session.
enum class RealtimeDialect { current, beta };

class RealtimeEvents {
public:
    RealtimeEvents(RealtimeDialect dialect, std::string session_id);

    // session.created or transcription_session.created, sent once the socket is accepted.
    Json created();
    // The answer to a session.update or transcription_session.update: the matching *.updated
    // event with the settings now in force, or an error event when the update asks for what the
    // engine cannot do. A refused update changes nothing.
    Json update(const Json& event);

    Json error(const char* type, const char* code, const std::string& message,
               const Json& client_event = nullptr);
    // Gives a server event its event_id.
    Json stamp(Json event);

private:
    // The session object, shaped for the dialect the client spoke in.
    Json session(RealtimeDialect shape) const;

    RealtimeDialect m_dialect;
    std::string m_id;
    // Settings a client may set and read back; none of them changes recognition.
    std::string m_model = "pocketsphinx-en-us";
    std::string m_language = "en";
    std::string m_prompt;
    Json m_include = Json::array();
    Json m_noise_reduction = nullptr;
};

}  // namespace quorvel::engine
