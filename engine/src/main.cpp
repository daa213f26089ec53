// quorvel-engine: serves the engine functions, or manages credentials.
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <thread>

#include "credentials.h"
#include "log.h"
#include "openai_backend.h"
#include "options.h"
#include "server.h"

using namespace quorvel::engine;

namespace {

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

// Sends this process SIGTERM once the process that started it has ended, so that an engine the
// app started drains and exits even when the app could not stop it (its display gone, a crash).
void follow_parent() {
    const pid_t parent = ::getppid();
    if (parent == 1) {
        log_line("the program that started the engine has already ended");
        ::kill(::getpid(), SIGTERM);
        return;
    }
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, parent, 0));
    if (fd < 0) {
        log_line(std::string("cannot watch the program that started the engine: ") +
                 std::strerror(errno));
        return;
    }
    // Detached: it waits for as long as the parent lives, which may be longer than the engine.
    std::thread([fd] {
        pollfd ended{fd, POLLIN, 0};
        while (::poll(&ended, 1, -1) < 0 && errno == EINTR) {
        }
        ::close(fd);
        log_line("the program that started the engine has ended");
        ::kill(::getpid(), SIGTERM);
    }).detach();
}

// The data folder holds the owners' dictionaries and messages: a new one is made for this user
// alone. An existing one keeps the mode its owner gave it, with a warning when others can read it.
quorvel::Status make_data_dir(const std::string& dir) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path path(dir);
    if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
    if (ec)
        return quorvel::fail("cannot create " + path.parent_path().string() + ": " + ec.message());
    if (::mkdir(dir.c_str(), 0700) == 0) return quorvel::ok();
    if (errno != EEXIST) return quorvel::fail("cannot create " + dir + ": " + std::strerror(errno));
    struct stat info {};
    if (::stat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        return quorvel::fail(dir + " is not a folder");
    }
    if ((info.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", info.st_mode & 07777);
        std::cerr << "quorvel-engine: warning: " << dir << " has mode " << mode
                  << ", so other users may read its files; the engine leaves it so (chmod 700 "
                  << dir << " to close it)\n";
    }
    return quorvel::ok();
}

quorvel::Result<std::shared_ptr<Store>> open_database(const Options& options) {
    const std::string location = database_location(options);
    if (options.database.empty()) {
        if (auto made = make_data_dir(options.data_dir); !made) return made.error();
    }
    auto store = open_store(location);
    if (!store) return store.error();
    return std::shared_ptr<Store>(std::move(*store));
}

int credentials(const Options& options, Store& store) {
    if (options.command == Command::credential_create) {
        if (auto r = check_owner_name(options.name); !r) {
            std::cerr << "quorvel-engine: " << r.error() << "\n";
            return 2;
        }
        auto created = make_credential(options.name);
        if (auto r = store.add_credential(created.record); !r) {
            std::cerr << "quorvel-engine: " << r.error() << "\n";
            return 1;
        }
        std::cout << "Created a credential for " << options.name
                  << ". It is shown only this once; keep it secret:\n"
                  << created.credential << std::endl;
        return 0;
    }
    if (options.command == Command::credential_list) {
        auto list = store.list_credentials();
        if (!list) {
            std::cerr << "quorvel-engine: " << list.error() << "\n";
            return 1;
        }
        for (const auto& c : *list)
            std::cout << c.owner << "\t" << c.id << "\t" << c.created_ms << "\n";
        return 0;
    }
    auto revoked = store.revoke_credentials(options.name);
    if (!revoked) {
        std::cerr << "quorvel-engine: " << revoked.error() << "\n";
        return 1;
    }
    if (*revoked == 0) {
        std::cerr << "quorvel-engine: " << options.name << " has no credential\n";
        return 1;
    }
    std::cout << "Revoked " << *revoked << " credential(s) of " << options.name << "\n";
    return 0;
}

int serve(const Options& options, std::shared_ptr<Store> store) {
    const int cores = static_cast<int>(std::max(2U, std::thread::hardware_concurrency()));
    const int workers = options.workers > 0 ? options.workers : cores;
    // Whole recordings and live sessions borrow from pools of their own: a decoder that has
    // streamed does not hear a whole clip quite as a fresh one would, and the same upload must
    // read the same. Memory follows the pools, not the number of sessions. A whole recording
    // is heard in pieces on the free decoders of its pool, so one request may use every core.
    std::shared_ptr<Recognizer> recognizer = make_pocketsphinx_recognizer(
        QUORVEL_ENGINE_MODEL_DIR, workers,
        options.transcribe_pieces > 0 ? options.transcribe_pieces : workers,
        options.decoder_search);
    const int recognizers = options.recognizers > 0 ? options.recognizers : cores;
    const auto live = make_pocketsphinx_recognizer(QUORVEL_ENGINE_MODEL_DIR, recognizers, 1,
                                                   options.decoder_search);
    std::shared_ptr<Rewriter> rewriter = std::make_shared<RuleRewriter>();
    if (!options.openai_base_url.empty()) {
        std::string key = env("QUORVEL_ENGINE_OPENAI_KEY");
        if (!options.openai_key_file.empty()) {
            auto read = read_key_file(options.openai_key_file);
            if (!read) {
                std::cerr << "quorvel-engine: " << read.error() << "\n";
                return 2;
            }
            key = *read;
        }
        OpenAiSettings settings{options.openai_base_url, key, options.openai_transcribe_model,
                                options.openai_chat_model};
        recognizer = make_openai_recognizer(settings, live);
        rewriter = make_openai_rewriter(settings);
    }
    recognizer->prepare();
    live->prepare();
    FunctionSettings function_settings{std::chrono::seconds(options.token_lifetime_s)};
    function_settings.per_owner_sessions = options.per_owner_sessions;
    function_settings.per_owner_rpm = options.per_owner_rpm;
    auto functions = std::make_shared<Functions>(std::move(store), recognizer, rewriter,
                                                 function_settings, live);
    ServerConfig config;
    config.host = options.host;
    config.port = options.port;
    config.io_threads = options.threads > 0 ? options.threads : cores;
    config.workers = workers;
    config.live_workers = cores;
    config.max_sessions = options.max_sessions;
    config.max_connections = options.max_connections;
    config.max_connections_per_client = options.max_connections_per_client;
    // Each connection is a descriptor; the connection bound should be reached before the
    // process's descriptor limit, so the soft limit is raised as far as needed and allowed.
    if (rlimit files{}; getrlimit(RLIMIT_NOFILE, &files) == 0) {
        const rlim_t wanted = static_cast<rlim_t>(options.max_connections) + 128;
        if (files.rlim_cur < wanted) {
            files.rlim_cur = std::min(wanted, files.rlim_max);
            setrlimit(RLIMIT_NOFILE, &files);
        }
    }
    config.tls_cert = options.tls_cert;
    config.tls_key = options.tls_key;

    // Signals are taken synchronously by this thread; every other thread inherits the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    if (options.exit_with_parent) follow_parent();
    auto server = Server::start(config, functions);
    if (!server) {
        std::cerr << "quorvel-engine: " << server.error() << "\n";
        return 1;
    }
    log_line("listening on " + options.host + ":" + std::to_string((*server)->port()) +
             (options.tls_cert.empty() ? " (http)" : " (https)"));
    int received = 0;
    sigwait(&signals, &received);
    log_line(std::string("draining on ") + (received == SIGTERM ? "SIGTERM" : "SIGINT") +
             " for up to " + std::to_string(options.drain_seconds) + " s");
    (*server)->drain();
    // What runs may finish; a second signal ends the wait.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(options.drain_seconds);
    const timespec poll{0, 50'000'000};
    while ((*server)->running() > 0 && std::chrono::steady_clock::now() < deadline) {
        if (sigtimedwait(&signals, nullptr, &poll) > 0) break;
    }
    const int left = (*server)->running();
    (*server)->stop(std::chrono::milliseconds(0));
    log_line(left == 0 ? std::string("stopped")
                       : "stopped, cutting " + std::to_string(left) + " unfinished");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    auto options = parse_options(args, env("HOME"), env("QUORVEL_ENGINE_DATABASE"));
    if (!options) {
        std::cerr << "quorvel-engine: " << options.error() << "\n";
        return 2;
    }
    if (options->command == Command::help) {
        std::cout << usage_text();
        return 0;
    }
    auto store = open_database(*options);
    if (!store) {
        std::cerr << "quorvel-engine: " << store.error() << "\n";
        return 1;
    }
    if (options->command == Command::serve) return serve(*options, std::move(*store));
    return credentials(*options, **store);
}
