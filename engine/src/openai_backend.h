// Recognition and rewrite through any OpenAI-compatible service (transcriptions and streamed
// chat completions). The base URL and key are engine settings, never the client's.
// Thread contract: the returned objects are callable from any thread at once; each call makes
// its own HTTP client.
#pragma once

#include <memory>
#include <string>

#include "recognizer.h"
#include "rewriter.h"

namespace quorvel::engine {

struct OpenAiSettings {
    std::string base_url;  // e.g. https://api.openai.com/v1
    std::string key;
    std::string transcribe_model = "whisper-1";
    std::string chat_model = "gpt-4o-mini";
    long timeout_ms = 90'000;
};

// Whole clips go to the service; streams (the realtime endpoint) use `streaming`.
std::shared_ptr<Recognizer> make_openai_recognizer(OpenAiSettings settings,
                                                   std::shared_ptr<Recognizer> streaming);
std::shared_ptr<Rewriter> make_openai_rewriter(OpenAiSettings settings);

// A key file holds the key alone; surrounding whitespace is ignored.
Result<std::string> read_key_file(const std::string& path);

}  // namespace quorvel::engine
