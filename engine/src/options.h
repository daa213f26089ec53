// The engine's command line: serve, and credential create/list/revoke.
// Thread contract: pure functions, callable from any thread.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "recognizer.h"

namespace quorvel::engine {

enum class Command { help, serve, credential_create, credential_list, credential_revoke };

struct Options {
    Command command = Command::help;
    std::string name;  // credential owner
    std::string host = "127.0.0.1";
    unsigned short port = 54321;
    std::string data_dir;       // default: ~/.local/share/quorvel-engine
    std::string database;       // default: SQLite file in data_dir
    int threads = 0;            // I/O threads; 0 = number of cores, at least 2
    int workers = 0;            // recogniser/database threads; 0 = number of cores, at least 2
    int recognizers = 0;        // decoders lent to live sessions; 0 = number of cores, at least 2
    int transcribe_pieces = 0;  // most pieces a whole recording is heard in; 0 = workers
    DecoderSearch decoder_search = DecoderSearch::fast;
    int max_sessions = 32;                // concurrent realtime sessions
    int max_connections = 256;            // open connections, all clients together
    int max_connections_per_client = 64;  // open connections from one IP address
    int token_lifetime_s = 60;  // how long a live-session token may wait for its handshake
    // On SIGTERM, how long running requests and live sessions may take before the engine exits.
    int drain_seconds = 30;
    // Drain as on SIGTERM once the process that started the engine has ended.
    bool exit_with_parent = false;
    std::string tls_cert;
    std::string tls_key;
    std::string openai_base_url;  // empty = the built-in offline backends
    std::string openai_key_file;
    std::string openai_transcribe_model = "whisper-1";
    std::string openai_chat_model = "gpt-4o-mini";
    // Protection per credential owner, counted in each instance; 0 = no limit.
    int per_owner_sessions = 0;  // live sessions open at once
    int per_owner_rpm = 0;       // function requests per minute
};

// `args` excludes the program name. Environment fallbacks: QUORVEL_ENGINE_DATABASE for
// --database and HOME for the data folder are resolved by the caller through `env`.
Result<Options> parse_options(const std::vector<std::string>& args, const std::string& home_dir,
                              const std::string& env_database);

// The SQLite path or PostgreSQL URL the options select.
std::string database_location(const Options& options);

std::string usage_text();

}  // namespace quorvel::engine
