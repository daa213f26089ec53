// Test helpers: a loopback engine fixture, a small HTTP client, and flite speech.
// Thread contract: used from the test's main thread, except where a helper says otherwise.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "credentials.h"
#include "functions.h"
#include "server.h"
#include "support/word_error_rate.h"

namespace quorvel::engine::test {

struct HttpReply {
    long status = 0;
    std::string body;
    std::string content_type;
    std::string retry_after;  // the Retry-After header, empty when there is none
    std::string error;        // transport error, empty on success
};

// POSTs `body` with an optional bearer credential. `on_chunk`, when given, sees each piece of
// the body as it arrives.
HttpReply post(const std::string& url, const std::string& body, const std::string& credential,
               const std::function<void(std::string_view)>& on_chunk = {});
HttpReply get(const std::string& url);
// The value of one series in a Prometheus scrape, or -1 when it is not there.
double series(const std::string& scrape, const std::string& name);

// Speech synthesised by flite in `voice` at 16 kHz mono, as samples; empty if flite is missing.
std::vector<std::int16_t> flite_speech(const std::string& text, const std::string& voice = "rms");

// "sqlite" or "postgres"; the PostgreSQL store comes from $RIG_PG_URL.
std::string postgres_url();  // empty when the rig has none
std::shared_ptr<Store> open_test_store(const std::string& backend, const std::string& dir);

// A unique owner name per call, so tests sharing one database never see each other's data.
std::string unique_owner(const std::string& stem);

// A temporary folder removed when the object dies.
struct TempDir {
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string path;
};

// A test CA and a certificate for 127.0.0.1 signed by it, made fresh for each run.
struct TestCertificates {
    TestCertificates();
    TempDir dir;
    std::string ca, cert, key;  // PEM files
};

// An in-process engine on 127.0.0.1 with a free port.
struct LoopbackEngine {
    LoopbackEngine(std::shared_ptr<Store> store, std::shared_ptr<Recognizer> recognizer,
                   std::shared_ptr<Rewriter> rewriter, ServerConfig config = {},
                   FunctionSettings settings = {});
    ~LoopbackEngine();
    std::string url(const std::string& function) const;  // /functions/v1/{function}
    std::string base() const;
    std::string credential_for(const std::string& owner);  // creates one

    std::shared_ptr<Store> store;
    std::shared_ptr<Functions> functions;
    std::unique_ptr<Server> server;
};

std::shared_ptr<Recognizer> shared_pocketsphinx();

using quorvel::testing::word_error_rate;

}  // namespace quorvel::engine::test
