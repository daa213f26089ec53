// The engine's durable state: credentials, dictionary terms, support messages and live-session
// reservations, behind one interface with SQLite and PostgreSQL backends sharing one schema.
// Thread contract: a Store is shared by all request threads; every method may be called from
// any thread at once and each write is one committed transaction.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace quorvel::engine {

inline constexpr std::size_t VOCAB_LIMIT = 50;

struct CredentialRecord {
    std::string id;     // public part of the credential, used to find it
    std::string owner;  // the name given at creation; owns terms and messages
    std::string hash;   // hex SHA-256 of the secret part
    std::int64_t created_ms = 0;
};

struct VocabTerm {
    std::int64_t id = 0;
    std::string term;
};

enum class AddOutcome { added, duplicate, limit_reached };

struct Reservation {
    std::string id;
    std::string owner;
    std::int64_t expires_ms = 0;
    bool used = false;
};

class Store {
public:
    virtual ~Store() = default;

    virtual Status add_credential(const CredentialRecord& record) = 0;
    virtual Result<std::optional<CredentialRecord>> find_credential(const std::string& id) = 0;
    virtual Result<std::vector<CredentialRecord>> list_credentials() = 0;
    // Revokes every credential of `owner`; returns how many there were.
    virtual Result<int> revoke_credentials(const std::string& owner) = 0;

    virtual Result<std::vector<VocabTerm>> list_terms(const std::string& owner) = 0;
    // `term` must already be trimmed; duplicates compare by `term_key`.
    virtual Result<AddOutcome> add_term(const std::string& owner, const std::string& term,
                                        const std::string& term_key) = 0;
    // Removing an id the owner does not have is not an error.
    virtual Status remove_term(const std::string& owner, std::int64_t id) = 0;

    virtual Status add_support_message(const std::string& owner, const std::string& message,
                                       const std::string& device_id,
                                       const std::string& app_version) = 0;
    virtual Result<std::vector<std::string>> support_messages(const std::string& owner) = 0;

    virtual Status add_reservation(const Reservation& reservation,
                                   const std::string& token_hash) = 0;
    // Marks the reservation behind `token_hash` used if it is unused and unexpired at `now_ms`,
    // in one transaction so that two connections cannot both claim it.
    virtual Result<std::optional<Reservation>> claim_reservation(const std::string& token_hash,
                                                                 std::int64_t now_ms) = 0;
    virtual Status record_audio_seconds(const std::string& reservation_id, double seconds) = 0;
    virtual Result<std::optional<double>> reservation_audio_seconds(
        const std::string& owner, const std::string& reservation_id) = 0;
};

// "postgresql://..." or "postgres://..." selects PostgreSQL; anything else is a SQLite file path.
Result<std::unique_ptr<Store>> open_store(const std::string& database);

Result<std::unique_ptr<Store>> open_sqlite_store(const std::string& path);
Result<std::unique_ptr<Store>> open_postgres_store(const std::string& url, int connections);

// The schema, as one list of migrations that both backends apply in order.
struct Migration {
    int version;
    const char* sql;
};
const std::vector<Migration>& migrations();

std::int64_t now_ms();

}  // namespace quorvel::engine
