/*
 * Gives the engine tests a real server to talk to and the means to talk to it. The loopback
 * fixture starts a server on a free local port over a given store, and the HTTP helpers send
 * requests to its URLs through libcurl. Both request helpers set up a handle and hand it to one
 * shared routine, which runs the transfer, fills the reply and frees the handle. Setup failures in
 * the fixtures are thrown as exceptions, while transport failures come back inside the reply.
 */
#include "support.h"

#include <curl/curl.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "wav.h"

namespace quorvel::engine::test {

namespace {

// Filled by the two libcurl callbacks during one transfer. The chunk callback is borrowed, so the
// caller's function must outlive the transfer.
struct Collect {
    std::string body;
    const std::function<void(std::string_view)>* on_chunk = nullptr;
    std::string retry_after;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
    auto* c = static_cast<Collect*>(user);
    c->body.append(data, size * count);
    // Both checks are needed: a GET leaves the pointer null, while a POST always sets it, even to
    // an empty function that would throw if called.
    if (c->on_chunk != nullptr && *c->on_chunk) (*c->on_chunk)({data, size * count});
    // libcurl aborts the transfer when a callback returns anything other than the number of bytes
    // it was given.
    return size * count;
}

// libcurl passes one complete header line per call, line ending included. "Retry-After: 30\r\n" is
// lowered over its first 12 characters to match the name, and the rest is trimmed at both ends to
// "30".
std::size_t collect_header(char* data, std::size_t size, std::size_t count, void* user) {
    std::string_view line(data, size * count);
    constexpr std::string_view NAME = "retry-after:";
    if (line.size() > NAME.size()) {
        std::string name(line.substr(0, NAME.size()));
        // The cast to unsigned char matters because tolower is undefined for negative values other
        // than EOF.
        for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (name == NAME) {
            std::string value(line.substr(NAME.size()));
            while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back())))
                value.pop_back();
            while (!value.empty() && std::isspace(static_cast<unsigned char>(value.front())))
                value.erase(0, 1);
            static_cast<Collect*>(user)->retry_after = value;
        }
    }
    return size * count;
}

// Takes over the handle and the header list and frees both, so callers must not touch them
// afterwards. The sink's strings are moved into the reply.
HttpReply perform(CURL* curl, curl_slist* headers, Collect& sink) {
    HttpReply reply;
    char error[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // Keeps libcurl from using signals for timeouts, which matters in a process that also runs
    // server threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 120000L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &collect_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &sink);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    if (curl_easy_perform(curl) != CURLE_OK) reply.error = error;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    // The string belongs to the handle, so it is copied before the cleanup below. It stays null
    // when the response had no content type.
    char* type = nullptr;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type);
    if (type != nullptr) reply.content_type = type;
    reply.body = std::move(sink.body);
    reply.retry_after = std::move(sink.retry_after);
    // libcurl does not copy the header list, so it can be freed only once the transfer is over. A
    // GET passes null, which is accepted.
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return reply;
}

}  // namespace

HttpReply post(const std::string& url, const std::string& body, const std::string& credential,
               const std::function<void(std::string_view)>& on_chunk) {
    CURL* curl = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    if (!credential.empty()) {
        headers = curl_slist_append(headers, ("Authorization: Bearer " + credential).c_str());
    }
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // libcurl keeps only a pointer to the body, which stays valid because the transfer finishes
    // before this function returns. The explicit size lets a body contain zero bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    Collect sink{{}, &on_chunk};
    return perform(curl, headers, sink);
}

double series(const std::string& scrape, const std::string& name) {
    // The newline and the space around the name force a whole-name match at the start of a line.
    // They also explain the 2 added below: for "\nup 3" the number starts at 0 + 2 + 2 = 4.
    const auto at = scrape.find("\n" + name + " ");
    if (at == std::string::npos) return -1;
    return std::stod(scrape.substr(at + name.size() + 2));
}

HttpReply get(const std::string& url) {
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    Collect sink;
    return perform(curl, nullptr, sink);
}

std::vector<std::int16_t> flite_speech(const std::string& text, const std::string& voice) {
    TempDir dir;
    const std::string wav = dir.path + "/speech.wav";
    const std::string txt = dir.path + "/speech.txt";
    // The text goes through a file, so quotes in it never reach the shell. The temporary stream
    // closes at the end of the statement, before flite reads the file.
    std::ofstream(txt) << text;
    const std::string command =
        "flite -voice '" + voice + "' -f '" + txt + "' -o '" + wav + "' 2>/dev/null";
    if (std::system(command.c_str()) != 0) return {};
    std::ifstream in(wav, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    auto pcm = decode_wav(bytes);
    if (!pcm) return {};
    return resample(pcm->samples, pcm->rate, RECOGNIZER_RATE);
}

std::string postgres_url() {
    const char* url = std::getenv("RIG_PG_URL");
    return url == nullptr ? std::string() : std::string(url);
}

// The SQLite file name is fixed, so a second call with the same folder reopens the same database.
// The folder is not used for PostgreSQL.
std::shared_ptr<Store> open_test_store(const std::string& backend, const std::string& dir) {
    auto store =
        backend == "postgres" ? open_store(postgres_url()) : open_store(dir + "/engine.sqlite3");
    if (!store) throw std::runtime_error(store.error());
    return std::shared_ptr<Store>(std::move(*store));
}

std::string unique_owner(const std::string& stem) {
    return stem + "-" + random_hex(6);
}

TempDir::TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "quorvel-engine.XXXXXX").string();
    // mkdtemp creates the folder and overwrites the X characters in place, so the pattern then
    // holds the real path.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path = pattern;
}

TempDir::~TempDir() {
    // The error-code overload reports a failed removal without throwing, which a destructor must
    // not do.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

TestCertificates::TestCertificates()
    : ca(dir.path + "/ca.pem"), cert(dir.path + "/server.pem"), key(dir.path + "/server.key") {
    // Clients check an IP address against the subject alternative name, so it is written here for
    // the signing step to read.
    std::ofstream(dir.path + "/san.ext") << "subjectAltName=IP:127.0.0.1\n";
    const std::string d = "'" + dir.path + "'";
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    // Makes the CA, then the server's key and request, then signs that request. A failing step
    // stops the chain, and the parentheses added below silence every step.
    const std::string script =
        "cd " + d + " && openssl req -x509" + ec +
        " -keyout ca.key -out ca.pem -days 1 -subj '/CN=Quorvel test CA' && openssl req" + ec +
        " -keyout server.key -out server.csr -subj '/CN=127.0.0.1' && openssl x509 -req -in "
        "server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 1 "
        "-extfile san.ext";
    if (std::system(("(" + script + ") >/dev/null 2>&1").c_str()) != 0) {
        throw std::runtime_error("openssl could not make the test certificates");
    }
}

// The functions are built from the member store, because the parameter has already been moved
// from. This relies on the store being declared first.
LoopbackEngine::LoopbackEngine(std::shared_ptr<Store> s, std::shared_ptr<Recognizer> recognizer,
                               std::shared_ptr<Rewriter> rewriter, ServerConfig config,
                               FunctionSettings settings)
    : store(std::move(s)),
      functions(std::make_shared<Functions>(store, std::move(recognizer), std::move(rewriter),
                                            settings)) {
    // Overrides the caller's host and port. Port 0 lets the system pick a free one, which is read
    // back from the server when URLs are built.
    config.host = "127.0.0.1";
    config.port = 0;
    auto started = Server::start(config, functions);
    if (!started) throw std::runtime_error(started.error());
    server = std::move(*started);
}

LoopbackEngine::~LoopbackEngine() {
    // The server is never null here, because a constructor that throws does not lead to this
    // destructor.
    server->stop(std::chrono::milliseconds(1000));
}

std::string LoopbackEngine::base() const {
    return "http://127.0.0.1:" + std::to_string(server->port());
}

std::string LoopbackEngine::url(const std::string& function) const {
    return base() + "/functions/v1/" + function;
}

// Only the record is stored; the credential itself goes to the caller, to be sent as the bearer
// value.
std::string LoopbackEngine::credential_for(const std::string& owner) {
    auto created = make_credential(owner);
    if (auto r = store->add_credential(created.record); !r) throw std::runtime_error(r.error());
    return created.credential;
}

std::shared_ptr<Recognizer> shared_pocketsphinx() {
    // Built on the first call and then shared by later ones, so the model is not loaded again for
    // each test.
    static auto recognizer = make_pocketsphinx_recognizer(QUORVEL_ENGINE_MODEL_DIR, 2);
    return recognizer;
}

}  // namespace quorvel::engine::test
