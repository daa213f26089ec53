/*
 * Turns the argument list into an Options value or a single error message, stopping at the first
 * problem found. parse_options walks the arguments once, storing option values as it meets them
 * and setting bare words aside; the words choose the command only after the walk, so options may
 * stand before, between or after them. Checks that span several options, and the default data
 * folder, come last, when it is settled what was given. database_location relies on that last
 * step, since it builds a path from data_dir when no database was named.
 */
#include "options.h"

#include <charconv>

namespace quorvel::engine {

namespace {

// The whole text must be one decimal number in 1..max. from_chars skips no spaces and takes no
// plus sign, and it reports empty text or a number too big for int as an error. "80x" stops at the
// x, so end falls short of the text's end and it is refused too.
Result<int> positive(const std::string& flag, const std::string& text, int max) {
    int value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < 1 || value > max) {
        return fail(flag + " needs a number from 1 to " + std::to_string(max));
    }
    return value;
}

// Host and port are written only after both have passed, so a refused address leaves options as it
// was.
Status parse_listen(const std::string& text, Options& options) {
    // The last colon divides host from port, because an IPv6 host has colons of its own:
    // "[::1]:8080" gives "[::1]" and 8080.
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) return fail("--listen needs HOST:PORT");
    auto port = positive("--listen", text.substr(colon + 1), 65535);
    if (!port) return fail("--listen needs HOST:PORT with a port from 1 to 65535");
    std::string host = text.substr(0, colon);
    // Brackets only mark where an IPv6 host ends, so they are dropped: "[::1]" is stored as "::1".
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    options.host = host;
    // The cast loses nothing, as positive() has already held the port to 65535.
    options.port = static_cast<unsigned short>(*port);
    return ok();
}

}  // namespace

Result<Options> parse_options(const std::vector<std::string>& args, const std::string& home_dir,
                              const std::string& env_database) {
    Options options;
    // Set before the walk so that a --database argument overwrites it.
    options.database = env_database;
    std::vector<std::string> words;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // A fresh Options has Command::help, so whatever was parsed before is dropped and the
        // later checks are skipped. An error in an earlier argument is still reported first.
        if (arg == "--help" || arg == "-h") return Options{};
        // Only two dashes mark an option; something like "-x" counts as a word and ends up refused
        // as an unknown command.
        if (!arg.starts_with("--")) {
            words.push_back(arg);
            continue;
        }
        // Takes no value, so it has to be handled before the step below that consumes the next
        // argument.
        if (arg == "--exit-with-parent") {
            options.exit_with_parent = true;
            continue;
        }
        if (i + 1 >= args.size()) return fail(arg + " needs a value");
        // The next argument is the value whatever it looks like, even if it starts with "--"; the
        // increment keeps the loop from reading it again. When an option is repeated, the last
        // value wins.
        const std::string& value = args[++i];
        Status status = ok();
        if (arg == "--listen") {
            status = parse_listen(value, options);
        } else if (arg == "--data") {
            options.data_dir = value;
        } else if (arg == "--database") {
            options.database = value;
        } else if (arg == "--threads" || arg == "--workers" || arg == "--max-sessions" ||
                   arg == "--recognizers" || arg == "--transcribe-pieces") {
            // Zero is refused here although it means "choose automatically" in several of these
            // fields; leaving the option out is how to get that. The last arm of the chain below
            // catches every flag not named in it, so a flag added to the condition needs an arm
            // too, or its number lands in max_sessions.
            auto n = positive(arg, value, 256);
            if (!n) return n.error();
            (arg == "--threads"             ? options.threads
             : arg == "--workers"           ? options.workers
             : arg == "--recognizers"       ? options.recognizers
             : arg == "--transcribe-pieces" ? options.transcribe_pieces
                                            : options.max_sessions) = *n;
        } else if (arg == "--max-connections" || arg == "--max-connections-per-client") {
            auto n = positive(arg, value, 65536);
            if (!n) return n.error();
            (arg == "--max-connections" ? options.max_connections
                                        : options.max_connections_per_client) = *n;
        } else if (arg == "--token-lifetime") {
            auto n = positive(arg, value, 3600);
            if (!n) return n.error();
            options.token_lifetime_s = *n;
        } else if (arg == "--per-owner-sessions" || arg == "--per-owner-rpm") {
            // No limit is the default 0 and cannot be typed, since positive() starts at 1.
            auto n = positive(arg, value, 1'000'000);
            if (!n) return n.error();
            (arg == "--per-owner-sessions" ? options.per_owner_sessions : options.per_owner_rpm) =
                *n;
        } else if (arg == "--drain-seconds") {
            auto n = positive(arg, value, 3600);
            if (!n) return n.error();
            options.drain_seconds = *n;
        } else if (arg == "--decoder-search") {
            if (value != "fast" && value != "thorough") {
                return fail("--decoder-search needs fast or thorough");
            }
            // Only two values get this far, so anything but "fast" is "thorough".
            options.decoder_search =
                value == "fast" ? DecoderSearch::fast : DecoderSearch::thorough;
        } else if (arg == "--tls-cert") {
            options.tls_cert = value;
        } else if (arg == "--tls-key") {
            options.tls_key = value;
        } else if (arg == "--openai-base-url") {
            options.openai_base_url = value;
        } else if (arg == "--openai-key-file") {
            options.openai_key_file = value;
        } else if (arg == "--openai-transcribe-model") {
            options.openai_transcribe_model = value;
        } else if (arg == "--openai-chat-model") {
            options.openai_chat_model = value;
        } else {
            return fail("unknown option " + arg);
        }
        // Only --listen can set a failure here; the other branches return theirs directly.
        if (!status) return status.error();
    }
    // Also guards the words[0] reads below.
    if (words.empty()) return fail("missing command; see --help");
    // The word count must match exactly, so "serve now" is refused rather than its extra word
    // being ignored.
    if (words[0] == "serve" && words.size() == 1) {
        options.command = Command::serve;
    } else if (words[0] == "credential" && words.size() == 3 && words[1] == "create") {
        options.command = Command::credential_create;
        options.name = words[2];
    } else if (words[0] == "credential" && words.size() == 2 && words[1] == "list") {
        options.command = Command::credential_list;
    } else if (words[0] == "credential" && words.size() == 3 && words[1] == "revoke") {
        options.command = Command::credential_revoke;
        options.name = words[2];
    } else {
        return fail("unknown command; see --help");
    }
    // True when exactly one of the two is empty; both or neither passes.
    if (options.tls_cert.empty() != options.tls_key.empty()) {
        return fail("--tls-cert and --tls-key go together");
    }
    // The home folder matters only without --data, but then it is required even if --database is
    // given.
    if (options.data_dir.empty()) {
        if (home_dir.empty()) return fail("HOME is not set; give --data");
        options.data_dir = home_dir + "/.local/share/quorvel-engine";
    }
    return options;
}

std::string database_location(const Options& options) {
    // With data_dir "/srv/q" and no database named, this gives "/srv/q/engine.sqlite3".
    return options.database.empty() ? options.data_dir + "/engine.sqlite3" : options.database;
}

// The defaults and option names in this text are written by hand, so a change to Options or to the
// parser has to be repeated here.
std::string usage_text() {
    return "Usage:\n"
           "  quorvel-engine serve [--listen HOST:PORT] [--data DIR] [--database URL]\n"
           "                       [--threads N] [--workers N] [--recognizers N]\n"
           "                       [--transcribe-pieces N] [--decoder-search fast|thorough]\n"
           "                       [--max-sessions N]\n"
           "                       [--max-connections N] [--max-connections-per-client N]\n"
           "                       [--token-lifetime SECONDS]\n"
           "                       [--per-owner-sessions N] [--per-owner-rpm N]\n"
           "                       [--drain-seconds SECONDS] [--exit-with-parent]\n"
           "                       [--tls-cert FILE --tls-key FILE]\n"
           "                       [--openai-base-url URL --openai-key-file FILE]\n"
           "                       [--openai-transcribe-model NAME] [--openai-chat-model NAME]\n"
           "  quorvel-engine credential create NAME [--data DIR] [--database URL]\n"
           "  quorvel-engine credential list [--data DIR] [--database URL]\n"
           "  quorvel-engine credential revoke NAME [--data DIR] [--database URL]\n"
           "  quorvel-engine --help\n"
           "\n"
           "Defaults: --listen 127.0.0.1:54321, --data ~/.local/share/quorvel-engine,\n"
           "--recognizers one per core, --transcribe-pieces as many as --workers\n"
           "(a recording is cut at pauses and its pieces heard at once; 1 hears it whole),\n"
           "--decoder-search fast (thorough is pocketsphinx's own, slower search),\n"
           "--max-sessions 32, --max-connections 256,\n"
           "--max-connections-per-client 64,\n"
           "no --per-owner-sessions or --per-owner-rpm limit (each counts in one instance),\n"
           "--drain-seconds 30 (SIGTERM: /health answers 503, no new connections, what\n"
           "runs may finish for that long; a second signal ends at once),\n"
           "--exit-with-parent drains the same way once the program that started the\n"
           "engine has ended,\n"
           "--database a SQLite file in the data folder (or $QUORVEL_ENGINE_DATABASE);\n"
           "a postgresql:// URL selects PostgreSQL. The OpenAI-compatible key may also come\n"
           "from $QUORVEL_ENGINE_OPENAI_KEY. `credential create` prints the new credential\n"
           "once, alone on the last line; only its hash is kept.\n";
}

}  // namespace quorvel::engine
