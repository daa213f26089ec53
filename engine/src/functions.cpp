/*
 * Admits and answers requests, and trades session tokens for reservations. A request goes through
 * admit(), which works from the name and header alone and fills the Caller; serve() or
 * transcribe_upload() then takes that Caller as given and checks no credential again. Live
 * sessions go another way: the stt-session branch stores the hash of a fresh token, and
 * claim_session_token() later looks the token up by that hash. Both ways share one store, wrapped
 * so that its failures reach the metrics.
 */
#include "functions.h"

#include <cctype>

#include "audio_file.h"
#include "base/base64.h"
#include "base/utf8.h"
#include "credentials.h"
#include "json_body.h"
#include "log.h"
#include "multipart.h"
#include "wav.h"

namespace quorvel::engine {

namespace {

// Owner and usage start out empty; serve() fills in the owner after the branch has returned.
FunctionReply json_reply(int status, Json body) {
    return {status, body.dump(), {}, {}};
}
FunctionReply error_reply(int status, std::string_view message) {
    return {status, error_body(message), {}, {}};
}

std::string_view trim(std::string_view text) {
    // The cast matters for UTF-8: where char is signed, bytes above 0x7F are negative, and isspace
    // is undefined for those.
    auto blank = [](char ch) { return std::isspace(static_cast<unsigned char>(ch)) != 0; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

// An optional member that, when present, must be a string.
Result<std::string> optional_string(const Json& body, const char* key) {
    // An absent member, null and "" all give an empty string, so callers cannot tell them apart.
    // For finalize, an empty reservation_id therefore means that none was given.
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) return ok(std::string());
    if (!it->is_string()) return fail(std::string(key) + " must be a string");
    return ok(it->get<std::string>());
}

Json terms_json(const std::vector<VocabTerm>& terms) {
    Json out = Json::array();
    for (const auto& t : terms) out.push_back({{"id", t.id}, {"term", t.term}});
    return out;
}

// Gives the rewriter the bare words; the ids matter just to clients, who get them through
// terms_json.
Result<std::vector<std::string>> term_texts(Store& store, const std::string& owner) {
    auto terms = store.list_terms(owner);
    if (!terms) return fail(terms.error());
    std::vector<std::string> out;
    for (auto& t : *terms) out.push_back(std::move(t.term));
    return out;
}

FunctionReply store_failure(const std::string& error) {
    // The detail stays in the engine's log; clients only learn that storage failed.
    log_line("storage error: " + error);
    return error_reply(503, "storage is unavailable, try again");
}

}  // namespace

// Members are initialised in the order the class declares them, whatever the order here. m_metrics
// has to stay declared before m_store, because wrapping the store uses it.
Functions::Functions(std::shared_ptr<Store> store, std::shared_ptr<Recognizer> recognizer,
                     std::shared_ptr<Rewriter> rewriter, FunctionSettings settings,
                     std::shared_ptr<Recognizer> streaming)
    : m_metrics(std::make_shared<Metrics>()),
      m_limits(std::make_shared<OwnerLimits>(settings.per_owner_sessions, settings.per_owner_rpm)),
      m_store(count_database_errors(std::move(store), m_metrics)),
      m_recognizer(std::move(recognizer)),
      m_rewriter(std::move(rewriter)),
      m_settings(settings),
      m_streaming(std::move(streaming)) {}

std::optional<FunctionReply> Functions::admit(std::string_view name, std::string_view authorization,
                                              Caller& caller) {
    static const std::vector<std::string_view> NAMES{"transcribe", "finalize", "stt-session",
                                                     "vocab",      "support",  UPLOAD_FUNCTION};
    // The name is checked before the credential, so an unknown name gets 404 even without a valid
    // header. UPLOAD_FUNCTION passes here too, but serve() has no branch for it:
    // transcribe_upload() answers it.
    if (std::find(NAMES.begin(), NAMES.end(), name) == NAMES.end()) {
        return error_reply(404, "no such function");
    }
    auto credential = bearer_token(authorization);
    if (!credential) return error_reply(401, "unauthorized");
    // The result has two layers: a failed outer one means storage trouble and gives 503, while an
    // empty inner one means that the credential was not accepted and gives 401.
    auto found = authenticate(*m_store, *credential);
    if (!found) return store_failure(found.error());
    if (!*found) return error_reply(401, "unauthorized");
    // Filled before the limits are consulted, so that a 429 can name its owner. After a 404 or 401
    // the caller is left untouched.
    caller = Caller{(*found)->owner, (*found)->id};
    // The request is counted before the session check, so a stt-session call refused for lack of
    // room still uses up one of the owner's requests. A request over the rate skips the session
    // check and is recorded under one limit.
    auto refusal = m_limits->count_request(caller.owner);
    if (refusal) {
        m_metrics->refused(Limit::requests_per_minute);
    } else if (name == "stt-session") {
        // A token the owner could not use is refused at once, so the app falls back to sending
        // the whole recording instead of waiting for a session that will be turned away.
        refusal = m_limits->session_room(caller.owner);
        if (refusal) m_metrics->refused(Limit::sessions);
    }
    if (!refusal) return std::nullopt;
    FunctionReply reply = error_reply(429, refusal->message);
    reply.owner = caller.owner;
    reply.retry_after_s = refusal->retry_after_s;
    return reply;
}

FunctionReply Functions::handle(const FunctionRequest& request) {
    Caller caller;
    if (auto refused = admit(request.name, request.authorization, caller)) return *refused;
    return serve(request.name, caller, request.body);
}

FunctionReply Functions::serve(std::string_view name, const Caller& caller, std::string_view text) {
    const std::string& owner = caller.owner;
    auto parsed = parse_json_strict(text);
    if (!parsed) return error_reply(400, parsed.error());
    const Json& body = *parsed;
    if (!body.is_object()) return error_reply(400, "body must be a JSON object");

    // The branches sit in a lambda called on the spot, so that each can return early and still
    // have the owner set on its reply below.
    FunctionReply reply = [&]() -> FunctionReply {
        if (name == "transcribe") {
            auto b64 = body.find("audio_b64");
            if (b64 == body.end() || !b64->is_string()) {
                return error_reply(400, "audio_b64 must be a string");
            }
            // The member is checked for its type and then dropped: the bytes are decoded as WAV
            // whatever it says.
            if (auto mime = optional_string(body, "mime"); !mime) {
                return error_reply(400, mime.error());
            }
            // get_ref borrows the string from the parsed body; get would copy a text that can hold
            // a whole recording.
            auto bytes = base64_decode(b64->get_ref<const std::string&>());
            if (!bytes) return error_reply(400, "audio_b64 is not valid Base64");
            auto pcm = decode_wav(*bytes);
            if (!pcm) return error_reply(400, pcm.error());
            if (pcm->samples.empty()) return error_reply(400, "audio is empty");
            // The cast keeps the fraction. At 16000 samples a second, 1920001 samples are just
            // over 120 s and refused, while integer division would give 120 and let them through.
            // Exactly 1920000 samples pass.
            if (static_cast<double>(pcm->samples.size()) / pcm->rate > MAX_RECORDING_SECONDS) {
                return error_reply(413, "recording is longer than 120 seconds");
            }
            const auto samples = resample(pcm->samples, pcm->rate, RECOGNIZER_RATE);
            auto transcript = m_recognizer->transcribe(samples);
            if (!transcript) {
                log_line("recogniser error: " + transcript.error());
                return error_reply(500, "speech recognition failed");
            }
            auto terms = term_texts(*m_store, owner);
            if (!terms) return store_failure(terms.error());
            auto english = rewrite_all(*m_rewriter, *transcript, *terms);
            if (!english) return error_reply(502, "rewrite failed: " + english.error());
            // The Arabic is made from the rewritten English, not from the raw transcript, so the
            // two steps must run in this order. If this one fails, the finished English is not
            // sent either.
            auto arabic = m_rewriter->arabic(*english);
            if (!arabic) return error_reply(502, "translation failed: " + arabic.error());
            return json_reply(200, {{"arabic", *arabic}, {"english", *english}});
        }
        if (name == "finalize") {
            auto transcript = body.find("transcript");
            if (transcript == body.end() || !transcript->is_string()) {
                return error_reply(400, "transcript must be a string");
            }
            auto id = optional_string(body, "reservation_id");
            if (!id) return error_reply(400, id.error());
            // The live session recorded its audio on the reservation; the rewrite is metered
            // against it, so it must be one of this owner's.
            std::string usage;
            if (!id->empty()) {
                auto seconds = m_store->reservation_audio_seconds(owner, *id);
                if (!seconds) return store_failure(seconds.error());
                // An empty inner value means that the store found no such reservation for this
                // owner. It is the client's mistake, so it gets 400 and not 503.
                if (!*seconds) return error_reply(400, "unknown reservation_id");
                char figure[32];
                // Two decimals are kept for the log: 12.5 seconds on reservation res_ab reads
                // "reservation=res_ab audio=12.50s".
                std::snprintf(figure, sizeof figure, "%.2f", **seconds);
                usage = "reservation=" + *id + " audio=" + figure + "s";
            }
            // The terms are read before the stream is set up, while a storage failure can still be
            // answered with a plain 503.
            auto terms = term_texts(*m_store, owner);
            if (!terms) return store_failure(terms.error());
            FunctionReply streamed;
            streamed.usage = std::move(usage);
            // The transport calls this after serve() has returned and the parsed body is gone. It
            // therefore holds its own transcript and terms and a share of the rewriter; references
            // to the locals would dangle.
            streamed.stream = [rewriter = m_rewriter, text = transcript->get<std::string>(),
                               terms = std::move(*terms)](const SentenceSink& sink) {
                return rewriter->rewrite(text, terms, sink);
            };
            return streamed;
        }
        if (name == "stt-session") {
            if (auto device = optional_string(body, "device_id"); !device) {
                return error_reply(400, device.error());
            }
            const std::string token = "qvt." + random_token(32);
            // The lifetime is in seconds and is converted to milliseconds before it is added to
            // the clock: 60 s adds 60000. The credential's id goes along so that
            // claim_session_token() can look the credential up again.
            Reservation reservation{
                "res_" + random_hex(12), owner,
                now_ms() + std::chrono::milliseconds(m_settings.token_lifetime).count(), false,
                caller.credential_id};
            // The store gets the hash alone. The token itself appears nowhere but in the reply, so
            // it cannot be handed out a second time.
            if (auto r = m_store->add_reservation(reservation, sha256_hex(token)); !r) {
                return store_failure(r.error());
            }
            return json_reply(200, {{"client_secret", token}, {"reservation_id", reservation.id}});
        }
        if (name == "vocab") {
            auto action = body.find("action");
            if (action == body.end() || !action->is_string()) {
                return error_reply(400, "action must be a string");
            }
            const auto& verb = action->get_ref<const std::string&>();
            // Stays empty for "remove" and "list", so just "add" puts a "result" in the answer.
            std::optional<AddOutcome> outcome;
            if (verb == "add") {
                auto term = body.find("term");
                if (term == body.end() || !term->is_string()) {
                    return error_reply(400, "term must be a string");
                }
                // Trimming comes before the checks, so a term of nothing but blanks is refused as
                // empty and padding does not count towards the limit.
                const std::string text(trim(term->get_ref<const std::string&>()));
                if (text.empty()) return error_reply(400, "term is empty");
                if (utf8_length(text) > MAX_TERM_CHARS) {
                    return error_reply(400, "term is longer than 64 characters");
                }
                for (char ch : text) {
                    // Without the cast, a UTF-8 byte such as 0xD8 would be negative where char is
                    // signed, compare as less than 0x20 and get an ordinary Arabic term refused.
                    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F) {
                        return error_reply(400, "term has control characters");
                    }
                }
                // The text keeps the spelling that the owner typed, and the key is its lower-case
                // form: "NaCl" goes to the store with the key "nacl".
                std::string key = text;
                for (char& ch : key) {
                    ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                }
                auto added = m_store->add_term(owner, text, key);
                if (!added) return store_failure(added.error());
                outcome = *added;
            } else if (verb == "remove") {
                auto id = body.find("id");
                std::int64_t number = 0;
                // The id may come as a JSON integer or as a string of digits. A fraction such as
                // 1.5, an empty string or a string with a sign is refused.
                if (id != body.end() && id->is_number_integer()) {
                    number = id->get<std::int64_t>();
                } else if (id != body.end() && id->is_string() && !id->get<std::string>().empty() &&
                           id->get<std::string>().size() < 19 &&
                           id->get<std::string>().find_first_not_of("0123456789") ==
                               std::string::npos) {
                    // The checks above keep stoll from throwing: the string is not empty, holds
                    // digits alone and has at most 18 of them, and 999999999999999999 fits in 64
                    // bits.
                    number = std::stoll(id->get<std::string>());
                } else {
                    return error_reply(400, "id must be a whole number");
                }
                if (auto r = m_store->remove_term(owner, number); !r) {
                    return store_failure(r.error());
                }
            } else if (verb != "list") {
                return error_reply(400, "unknown action");
            }
            // Read after the change, so "add", "remove" and "list" all answer with the list as it
            // now stands.
            auto terms = m_store->list_terms(owner);
            if (!terms) return store_failure(terms.error());
            Json answer{{"terms", terms_json(*terms)}};
            if (outcome) {
                static const char* const RESULTS[] = {"added", "duplicate", "limit_reached"};
                // The enum's number is the index, so the names must keep the order of AddOutcome,
                // and a new outcome needs a name here.
                answer["result"] = RESULTS[static_cast<int>(*outcome)];
            }
            return json_reply(200, answer);
        }
        // support
        auto message = body.find("message");
        // Reached by any name that matched no branch above, so a function added to the list in
        // admit() needs its own branch before this point.
        if (message == body.end() || !message->is_string()) {
            return error_reply(400, "message must be a string");
        }
        const std::string text(trim(message->get_ref<const std::string&>()));
        if (text.empty()) return error_reply(400, "message is empty");
        if (utf8_length(text) > MAX_SUPPORT_CHARS) {
            return error_reply(400, "message is longer than 4000 characters");
        }
        // Both members are optional, and an absent one is passed to the store as an empty string.
        auto device = optional_string(body, "device_id");
        auto version = optional_string(body, "app_version");
        if (!device) return error_reply(400, device.error());
        if (!version) return error_reply(400, version.error());
        if (auto r = m_store->add_support_message(owner, text, *device, *version); !r) {
            return store_failure(r.error());
        }
        return json_reply(200, {{"status", "received"}});
    }();
    reply.owner = owner;
    return reply;
}

FunctionReply Functions::transcribe_upload(const Caller& caller, std::string_view content_type,
                                           std::string_view body) {
    // Builds errors in OpenAI's shape and sets the owner itself, since no later step does that
    // here as it does in serve().
    auto refuse = [&](int status, const std::string& message) {
        FunctionReply reply{status, openai_error_body(status, message), caller.owner, {}, {}};
        return reply;
    };
    auto boundary = form_boundary(content_type);
    if (!boundary) return refuse(400, boundary.error());
    auto parts = parse_form(body, *boundary);
    if (!parts) return refuse(400, "malformed form: " + parts.error());
    // Points into `parts`, so `parts` must stay alive and unchanged until the audio is decoded.
    const FormPart* file = nullptr;
    std::string model, response_format = "json";
    bool has_model = false;
    for (const auto& part : *parts) {
        if (part.name == "file") {
            // A second file is an error, whereas for a repeated model or response_format the last
            // value wins.
            if (file != nullptr) return refuse(400, "file is given twice");
            file = &part;
        } else if (part.name == "model") {
            model = std::string(part.body);
            has_model = true;
        } else if (part.name == "response_format") {
            response_format = std::string(part.body);
        }
        // language, prompt, temperature and the rest change nothing here.
    }
    if (file == nullptr) return refuse(400, "file is required");
    // The model has to be named, but its value selects nothing: the same recogniser serves
    // whatever name is sent.
    if (!has_model || model.empty()) return refuse(400, "model is required");
    if (response_format != "json" && response_format != "text") {
        return refuse(400, "response_format must be json or text");
    }
    // A view of the uploaded bytes under another type; the audio is not copied.
    const std::span<const std::uint8_t> bytes(
        reinterpret_cast<const std::uint8_t*>(file->body.data()), file->body.size());
    auto pcm = decode_audio_file(bytes, MAX_RECORDING_SECONDS);
    if (!pcm) {
        // The status hangs on the decoder's wording: a message that starts with "recording is
        // longer" gives 413 and the rest give 400. Rewording that message would change the status.
        return refuse(pcm.error().starts_with("recording is longer") ? 413 : 400, pcm.error());
    }
    if (pcm->samples.empty()) return refuse(400, "audio is empty");
    auto transcript = m_recognizer->transcribe(resample(pcm->samples, pcm->rate, RECOGNIZER_RATE));
    if (!transcript) {
        log_line("recogniser error: " + transcript.error());
        return refuse(500, "speech recognition failed");
    }
    if (response_format == "text") {
        FunctionReply reply{200, *transcript, caller.owner, {}, {}};
        reply.content_type = "text/plain; charset=utf-8";
        return reply;
    }
    return {200, Json{{"text", *transcript}}.dump(), caller.owner, {}, {}};
}

// A failed result means storage trouble, an empty one means that the token is refused, and a
// reservation means that the session may start.
Result<std::optional<Reservation>> Functions::claim_session_token(std::string_view authorization) {
    auto token = bearer_token(authorization);
    if (!token) return std::optional<Reservation>();
    // The prefix tells the two kinds apart: credentials start with "qv1." and session tokens with
    // "qvt.". It has to match PREFIX in credentials.cpp.
    if (token->starts_with("qv1.")) {
        // A server-side client presents its credential: the session gets a reservation of its
        // own, minted and claimed at once, so its audio is metered like the app's.
        auto found = authenticate(*m_store, *token);
        if (!found) return fail(found.error());
        if (!*found) return std::optional<Reservation>();
        // This token never leaves the function. Its hash is merely the key by which the claim
        // below finds the reservation just added.
        const std::string implicit_token = "qvt." + random_token(32);
        const Reservation reservation{
            "res_" + random_hex(12), (*found)->owner,
            now_ms() + std::chrono::milliseconds(m_settings.token_lifetime).count(), false,
            (*found)->id};
        if (auto r = m_store->add_reservation(reservation, sha256_hex(implicit_token)); !r) {
            return fail(r.error());
        }
        return m_store->claim_reservation(sha256_hex(implicit_token), now_ms());
    }
    // The claim comes first because the reservation it returns holds the id of the minting
    // credential. A token refused further down has therefore been claimed already.
    auto claimed = m_store->claim_reservation(sha256_hex(*token), now_ms());
    if (!claimed || !*claimed) return claimed;
    auto minter = m_store->find_credential((*claimed)->credential_id);
    if (!minter) return fail(minter.error());
    // The credential was live when the token was minted but may be gone by now, and then the token
    // no longer counts.
    if (!*minter) return std::optional<Reservation>();
    return claimed;
}

}  // namespace quorvel::engine
