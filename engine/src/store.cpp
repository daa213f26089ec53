/*
 * Defines the schema as a list of versioned SQL scripts, reads the wall clock in milliseconds and
 * picks the backend from the form of the database string. SqliteStore::migrate() walks the list in
 * order and records the versions it has applied, so a script's number and position matter.
 */
#include "store.h"

#include <chrono>

namespace quorvel::engine {

// Both backends apply these in order; "{ID}" is each dialect's auto-increment key, which is the
// only difference between them. Never edit an applied migration: append a new one.
const std::vector<Migration>& migrations() {
    // Built once, on the first call, and shared as read-only afterwards. Order matters: version 2
    // alters a table that version 1 creates.
    static const std::vector<Migration> list{
        {1,
         "CREATE TABLE credentials ("
         " id TEXT PRIMARY KEY, owner TEXT NOT NULL, hash TEXT NOT NULL,"
         " created_ms BIGINT NOT NULL, revoked_ms BIGINT);"
         "CREATE INDEX credentials_owner ON credentials (owner);"
         "CREATE TABLE vocab_terms ("
         " id {ID}, owner TEXT NOT NULL, term TEXT NOT NULL, term_key TEXT NOT NULL,"
         " created_ms BIGINT NOT NULL, UNIQUE (owner, term_key));"
         "CREATE TABLE support_messages ("
         " id {ID}, owner TEXT NOT NULL, message TEXT NOT NULL, device_id TEXT NOT NULL,"
         " app_version TEXT NOT NULL, created_ms BIGINT NOT NULL);"
         "CREATE INDEX support_messages_owner ON support_messages (owner);"
         "CREATE TABLE reservations ("
         " id TEXT PRIMARY KEY, owner TEXT NOT NULL, token_hash TEXT NOT NULL UNIQUE,"
         " created_ms BIGINT NOT NULL, expires_ms BIGINT NOT NULL, used_ms BIGINT,"
         " audio_seconds DOUBLE PRECISION);"},
        {2, "ALTER TABLE reservations ADD COLUMN credential_id TEXT;"},
    };
    return list;
}

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

Result<std::unique_ptr<Store>> open_store(const std::string& database) {
    if (database.starts_with("postgresql://") || database.starts_with("postgres://")) {
        return open_postgres_store(database, 4);
    }
    return open_sqlite_store(database);
}

}  // namespace quorvel::engine
