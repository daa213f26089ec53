// SQLite backend: one connection in WAL mode behind a mutex, every write a committed
// transaction with synchronous=FULL so a crash loses nothing that was answered.
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <mutex>
#include <variant>

#include "store.h"

namespace quorvel::engine {

namespace {

using Param = std::variant<std::int64_t, double, std::string>;

// Owns one prepared statement for the length of a scope. The order is construct, bind(), then
// step(); the column readers are meaningful only after step() has returned true, and they count
// columns from 0.
class Statement {
public:
    Statement(sqlite3* db, const char* sql) : m_db(db) {
        // A constructor cannot return an error, so the result is kept for bind() to report. The
        // length -1 means the SQL is read up to its terminating NUL; only its first statement is
        // compiled.
        m_status = sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr);
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement() { sqlite3_finalize(m_stmt); }

    // Also the place where a failed prepare surfaces, so callers run it even when there are no
    // parameters, as list_credentials() does with an empty list.
    Status bind(const std::vector<Param>& params) {
        if (m_status != SQLITE_OK) return fail(sqlite3_errmsg(m_db));
        for (std::size_t i = 0; i < params.size(); ++i) {
            // SQLite numbers parameters from 1: params[0] fills ?1 and params[3] fills ?4.
            const int index = static_cast<int>(i) + 1;
            if (const auto* n = std::get_if<std::int64_t>(&params[i])) {
                sqlite3_bind_int64(m_stmt, index, *n);
            } else if (const auto* d = std::get_if<double>(&params[i])) {
                sqlite3_bind_double(m_stmt, index, *d);
            } else {
                const auto& text = std::get<std::string>(params[i]);
                // SQLITE_TRANSIENT makes SQLite take its own copy, so the strings in `params` may
                // be temporaries that are gone before step() runs.
                sqlite3_bind_text(m_stmt, index, text.data(), static_cast<int>(text.size()),
                                  SQLITE_TRANSIENT);
            }
        }
        return ok();
    }
    // True while a row is available.
    Result<bool> step() {
        // The result has three outcomes: an error, true for a row and false for the end. Callers
        // therefore test `!row` for failure first and `!*row` for no more rows second.
        const int rc = sqlite3_step(m_stmt);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        return fail(sqlite3_errmsg(m_db));
    }
    std::int64_t integer(int column) { return sqlite3_column_int64(m_stmt, column); }
    double real(int column) { return sqlite3_column_double(m_stmt, column); }
    bool is_null(int column) { return sqlite3_column_type(m_stmt, column) == SQLITE_NULL; }
    std::string text(int column) {
        // The text is fetched before its byte count, because the fetch may convert the value and
        // the count must describe the converted form. Using the count keeps any NUL bytes inside
        // the text; a NULL column becomes an empty string.
        const auto* bytes = sqlite3_column_text(m_stmt, column);
        return bytes == nullptr
                   ? std::string()
                   : std::string(reinterpret_cast<const char*>(bytes),
                                 static_cast<std::size_t>(sqlite3_column_bytes(m_stmt, column)));
    }

private:
    sqlite3* m_db;
    sqlite3_stmt* m_stmt = nullptr;
    int m_status;
};

// Each public operation takes m_mutex for its whole length, and the private helpers expect it to
// be held already. The mutex is not recursive, so a public method must not call another one.
// Statements are declared after the lock, so they are finalized before it is released.
class SqliteStore final : public Store {
public:
    explicit SqliteStore(sqlite3* db) : m_db(db) {}
    SqliteStore(const SqliteStore&) = delete;
    SqliteStore& operator=(const SqliteStore&) = delete;
    // The store owns the handle passed to its constructor. SQLite refuses to close a connection
    // that still has unfinalized statements, so no Statement may outlive the store.
    ~SqliteStore() override { sqlite3_close(m_db); }

    // Applies the missing migrations in one transaction: if version 2 fails, version 1 and its row
    // from the same run are rolled back too. BEGIN IMMEDIATE takes the write lock before the
    // versions are read, so two processes opening the same file cannot both apply one migration.
    Status migrate() {
        std::lock_guard lock(m_mutex);
        if (auto r = exec("BEGIN IMMEDIATE"); !r) return r;
        auto status = [&]() -> Status {
            if (auto r = exec("CREATE TABLE IF NOT EXISTS schema_migrations ("
                              " version INTEGER PRIMARY KEY, applied_ms BIGINT NOT NULL)");
                !r) {
                return r;
            }
            for (const Migration& migration : migrations()) {
                Statement check(m_db, "SELECT 1 FROM schema_migrations WHERE version = ?1");
                if (auto r = check.bind({std::int64_t{migration.version}}); !r) return r;
                auto found = check.step();
                if (!found) return fail(found.error());
                if (*found) continue;
                std::string sql = migration.sql;
                // Replaces every "{ID}", for example the two in version 1. Searching from the
                // start again terminates because the replacement text does not contain the marker.
                for (auto at = sql.find("{ID}"); at != std::string::npos; at = sql.find("{ID}")) {
                    sql.replace(at, 4, "INTEGER PRIMARY KEY AUTOINCREMENT");
                }
                // A migration may hold several statements separated by semicolons. exec() runs
                // them all, whereas run() would compile only the first.
                if (auto r = exec(sql.c_str()); !r) return r;
                if (auto r = run("INSERT INTO schema_migrations VALUES (?1, ?2)",
                                 {std::int64_t{migration.version}, now_ms()});
                    !r) {
                    return r;
                }
            }
            return ok();
        }();
        return finish(status);
    }

    Status add_credential(const CredentialRecord& record) override {
        std::lock_guard lock(m_mutex);
        return run("INSERT INTO credentials (id, owner, hash, created_ms) VALUES (?1, ?2, ?3, ?4)",
                   {record.id, record.owner, record.hash, record.created_ms});
    }

    // A revoked credential looks the same as an unknown one: an empty optional, not an error.
    // Errors are kept for database failures.
    Result<std::optional<CredentialRecord>> find_credential(const std::string& id) override {
        std::lock_guard lock(m_mutex);
        Statement st(m_db,
                     "SELECT id, owner, hash, created_ms FROM credentials"
                     " WHERE id = ?1 AND revoked_ms IS NULL");
        if (auto r = st.bind({id}); !r) return fail(r.error());
        auto row = st.step();
        if (!row) return fail(row.error());
        if (!*row) return std::optional<CredentialRecord>();
        return std::optional<CredentialRecord>(
            CredentialRecord{st.text(0), st.text(1), st.text(2), st.integer(3)});
    }

    Result<std::vector<CredentialRecord>> list_credentials() override {
        std::lock_guard lock(m_mutex);
        Statement st(m_db,
                     "SELECT id, owner, hash, created_ms FROM credentials"
                     " WHERE revoked_ms IS NULL ORDER BY owner, created_ms");
        std::vector<CredentialRecord> out;
        if (auto r = st.bind({}); !r) return fail(r.error());
        for (;;) {
            auto row = st.step();
            if (!row) return fail(row.error());
            if (!*row) return out;
            // The hash column is selected but not copied into the listed record.
            out.push_back({st.text(0), st.text(1), "", st.integer(3)});
        }
    }

    // Rows are marked, not deleted. Those already revoked keep their first timestamp and are not
    // counted, so a second call for the same owner returns 0.
    Result<int> revoke_credentials(const std::string& owner) override {
        std::lock_guard lock(m_mutex);
        if (auto r = run("UPDATE credentials SET revoked_ms = ?1 WHERE owner = ?2"
                         " AND revoked_ms IS NULL",
                         {now_ms(), owner});
            !r) {
            return fail(r.error());
        }
        // The count belongs to the connection's latest write, so it must be read while the lock is
        // still held.
        return sqlite3_changes(m_db);
    }

    Result<std::vector<VocabTerm>> list_terms(const std::string& owner) override {
        std::lock_guard lock(m_mutex);
        return terms_of(owner);
    }

    // The checks and the insert share one write transaction, so another connection cannot add a
    // term between the count and the insert. The lambda's statements are finalized when it
    // returns, before finish() ends the transaction.
    Result<AddOutcome> add_term(const std::string& owner, const std::string& term,
                                const std::string& term_key) override {
        std::lock_guard lock(m_mutex);
        if (auto r = exec("BEGIN IMMEDIATE"); !r) return fail(r.error());
        AddOutcome outcome = AddOutcome::added;
        auto status = [&]() -> Status {
            Statement dup(m_db, "SELECT 1 FROM vocab_terms WHERE owner = ?1 AND term_key = ?2");
            if (auto r = dup.bind({owner, term_key}); !r) return r;
            auto found = dup.step();
            if (!found) return fail(found.error());
            // Tested before the limit, so an owner with a full list who repeats a term gets
            // `duplicate`, not `limit_reached`.
            if (*found) {
                outcome = AddOutcome::duplicate;
                return ok();
            }
            Statement count(m_db, "SELECT COUNT(*) FROM vocab_terms WHERE owner = ?1");
            if (auto r = count.bind({owner}); !r) return r;
            if (auto r = count.step(); !r) return fail(r.error());
            // COUNT(*) yields a row even for an owner without terms. With 49 terms the insert goes
            // ahead and makes 50; with 50 the next new term is turned away.
            if (static_cast<std::size_t>(count.integer(0)) >= VOCAB_LIMIT) {
                outcome = AddOutcome::limit_reached;
                return ok();
            }
            return run(
                "INSERT INTO vocab_terms (owner, term, term_key, created_ms)"
                " VALUES (?1, ?2, ?3, ?4)",
                {owner, term, term_key, now_ms()});
        }();
        // The duplicate and limit outcomes carry an ok status, so they commit a transaction that
        // wrote nothing. `outcome` is returned only if the commit succeeds.
        if (auto r = finish(status); !r) return fail(r.error());
        return outcome;
    }

    Status remove_term(const std::string& owner, std::int64_t id) override {
        std::lock_guard lock(m_mutex);
        // Matching the owner as well as the id keeps one owner from deleting another's term.
        return run("DELETE FROM vocab_terms WHERE owner = ?1 AND id = ?2", {owner, id});
    }

    Status add_support_message(const std::string& owner, const std::string& message,
                               const std::string& device_id,
                               const std::string& app_version) override {
        std::lock_guard lock(m_mutex);
        return run(
            "INSERT INTO support_messages (owner, message, device_id, app_version, created_ms)"
            " VALUES (?1, ?2, ?3, ?4, ?5)",
            {owner, message, device_id, app_version, now_ms()});
    }

    Result<std::vector<std::string>> support_messages(const std::string& owner) override {
        std::lock_guard lock(m_mutex);
        Statement st(m_db, "SELECT message FROM support_messages WHERE owner = ?1 ORDER BY id");
        if (auto r = st.bind({owner}); !r) return fail(r.error());
        std::vector<std::string> out;
        for (;;) {
            auto row = st.step();
            if (!row) return fail(row.error());
            if (!*row) return out;
            out.push_back(st.text(0));
        }
    }

    Status add_reservation(const Reservation& reservation, const std::string& token_hash) override {
        std::lock_guard lock(m_mutex);
        return run(
            "INSERT INTO reservations (id, owner, token_hash, created_ms, expires_ms, "
            "credential_id)"
            " VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
            {reservation.id, reservation.owner, token_hash, now_ms(), reservation.expires_ms,
             reservation.credential_id});
    }

    Result<std::optional<Reservation>> claim_reservation(const std::string& token_hash,
                                                         std::int64_t now) override {
        std::lock_guard lock(m_mutex);
        // The test and the mark are one UPDATE, so a second claim finds used_ms set and matches
        // nothing. Expiry is strict: with expires_ms 1000, a claim at 999 succeeds and one at 1000
        // does not. Unknown, used and expired tokens all give an empty optional.
        Statement st(m_db,
                     "UPDATE reservations SET used_ms = ?2 WHERE token_hash = ?1"
                     " AND used_ms IS NULL AND expires_ms > ?2 RETURNING id, owner, expires_ms,"
                     " COALESCE(credential_id, '')");
        if (auto r = st.bind({token_hash, now}); !r) return fail(r.error());
        auto row = st.step();
        if (!row) return fail(row.error());
        if (!*row) return std::optional<Reservation>();
        Reservation out{st.text(0), st.text(1), st.integer(2), true, st.text(3)};
        if (auto r = st.step(); !r) return fail(r.error());  // completes the statement, commits
        return std::optional<Reservation>(out);
    }

    // Overwrites any earlier figure instead of adding to it. An unknown id changes no row and
    // still returns ok.
    Status record_audio_seconds(const std::string& reservation_id, double seconds) override {
        std::lock_guard lock(m_mutex);
        return run("UPDATE reservations SET audio_seconds = ?1 WHERE id = ?2",
                   {seconds, reservation_id});
    }

    Result<std::optional<double>> reservation_audio_seconds(
        const std::string& owner, const std::string& reservation_id) override {
        std::lock_guard lock(m_mutex);
        Statement st(m_db, "SELECT audio_seconds FROM reservations WHERE owner = ?1 AND id = ?2");
        if (auto r = st.bind({owner, reservation_id}); !r) return fail(r.error());
        auto row = st.step();
        if (!row) return fail(row.error());
        // A reservation the owner does not have and one with no figure yet both give an empty
        // optional. Without the NULL test the latter would read as 0.0 seconds.
        if (!*row || st.is_null(0)) return std::optional<double>();
        return std::optional<double>(st.real(0));
    }

private:
    Status exec(const char* sql) {
        char* message = nullptr;
        if (sqlite3_exec(m_db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
            std::string text = message != nullptr ? message : sqlite3_errmsg(m_db);
            // SQLite allocated the message, so it is copied into `text` first and then released
            // here; freeing a null pointer does nothing.
            sqlite3_free(message);
            return fail("database: " + text);
        }
        return ok();
    }
    // For statements whose rows nobody needs: a single step runs a plain INSERT, UPDATE or DELETE
    // to completion. Outside an explicit BEGIN, that statement is its own transaction.
    Status run(const char* sql, const std::vector<Param>& params) {
        Statement st(m_db, sql);
        if (auto r = st.bind(params); !r) return fail("database: " + r.error());
        if (auto r = st.step(); !r) return fail("database: " + r.error());
        return ok();
    }
    // Ends the transaction opened by migrate() or add_term(). After a failure the rollback's own
    // result is dropped so that the caller sees the original error.
    Status finish(const Status& status) {
        if (!status) {
            (void)exec("ROLLBACK");
            return status;
        }
        return exec("COMMIT");
    }
    Result<std::vector<VocabTerm>> terms_of(const std::string& owner) {
        Statement st(m_db, "SELECT id, term FROM vocab_terms WHERE owner = ?1 ORDER BY id");
        if (auto r = st.bind({owner}); !r) return fail(r.error());
        std::vector<VocabTerm> out;
        for (;;) {
            auto row = st.step();
            if (!row) return fail(row.error());
            if (!*row) return out;
            out.push_back({st.integer(0), st.text(1)});
        }
    }

    std::mutex m_mutex;
    sqlite3* m_db;
};

}  // namespace

Result<std::unique_ptr<Store>> open_sqlite_store(const std::string& path) {
    // Support messages and dictionary terms are the owners' own: the file is created readable by
    // this user only, and SQLite gives its journal files the database file's mode.
    const bool file = path != ":memory:" && !path.starts_with("file:");
    // SQLite then opens a file that already exists with this mode. A failed open is not reported
    // here; sqlite3_open_v2 below makes its own attempt and gives the error.
    if (const int fd = file ? ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600) : -1;
        fd >= 0) {
        ::close(fd);
    }
    sqlite3* db = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
    if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
        // A failed open usually still yields a handle, which holds the error text and must be
        // closed. The text is copied first because closing invalidates it.
        std::string text = db != nullptr ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close(db);
        return fail("cannot open database " + path + ": " + text);
    }
    sqlite3_busy_timeout(db, 5000);
    // From here the store owns `db`, so the early returns below close it through the destructor.
    auto store = std::make_unique<SqliteStore>(db);
    for (const char* pragma :
         {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL", "PRAGMA foreign_keys=ON"}) {
        // These run before migrate() because SQLite cannot switch to WAL inside a transaction and
        // ignores a foreign_keys change there. The synchronous and foreign_keys settings belong to
        // the connection, so they are set at every open.
        if (sqlite3_exec(db, pragma, nullptr, nullptr, nullptr) != SQLITE_OK) {
            return fail("cannot prepare database " + path + ": " + sqlite3_errmsg(db));
        }
    }
    if (auto r = store->migrate(); !r) return fail(r.error());
    return std::unique_ptr<Store>(std::move(store));
}

}  // namespace quorvel::engine
