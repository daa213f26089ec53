// A Store that passes every call on and counts the failed ones for /metrics.
#include "metrics.h"

namespace quorvel::engine {

namespace {

// Wraps another store and adds no state or lock of its own, so concurrent calls depend on the
// wrapped store and on Metrics. A method added to Store needs an override here that goes through
// `counted`, or its failures do not reach the metric.
class CountingStore final : public Store {
public:
    CountingStore(std::shared_ptr<Store> store, std::shared_ptr<Metrics> metrics)
        : m_store(std::move(store)), m_metrics(std::move(metrics)) {}

    Status add_credential(const CredentialRecord& record) override {
        return counted(m_store->add_credential(record));
    }
    Result<std::optional<CredentialRecord>> find_credential(const std::string& id) override {
        // A credential that is not found is a successful result holding an empty optional, so it
        // does not count as a database error.
        return counted(m_store->find_credential(id));
    }
    Result<std::vector<CredentialRecord>> list_credentials() override {
        return counted(m_store->list_credentials());
    }
    Result<int> revoke_credentials(const std::string& owner) override {
        return counted(m_store->revoke_credentials(owner));
    }
    Result<std::vector<VocabTerm>> list_terms(const std::string& owner) override {
        return counted(m_store->list_terms(owner));
    }
    Result<AddOutcome> add_term(const std::string& owner, const std::string& term,
                                const std::string& term_key) override {
        // Whatever the AddOutcome says, it is a success here; only a failed Result counts.
        return counted(m_store->add_term(owner, term, term_key));
    }
    Status remove_term(const std::string& owner, std::int64_t id) override {
        return counted(m_store->remove_term(owner, id));
    }
    Status add_support_message(const std::string& owner, const std::string& message,
                               const std::string& device_id,
                               const std::string& app_version) override {
        return counted(m_store->add_support_message(owner, message, device_id, app_version));
    }
    Result<std::vector<std::string>> support_messages(const std::string& owner) override {
        return counted(m_store->support_messages(owner));
    }
    Status add_reservation(const Reservation& reservation, const std::string& token_hash) override {
        return counted(m_store->add_reservation(reservation, token_hash));
    }
    Result<std::optional<Reservation>> claim_reservation(const std::string& token_hash,
                                                         std::int64_t now_ms) override {
        // Passed on exactly once: a claim is not tried again here when it fails.
        return counted(m_store->claim_reservation(token_hash, now_ms));
    }
    Status record_audio_seconds(const std::string& reservation_id, double seconds) override {
        return counted(m_store->record_audio_seconds(reservation_id, seconds));
    }
    Result<std::optional<double>> reservation_audio_seconds(
        const std::string& owner, const std::string& reservation_id) override {
        return counted(m_store->reservation_audio_seconds(owner, reservation_id));
    }

private:
    // Takes the finished result of a call, whether Status or Result, adds one to the metric if it
    // failed, and hands it back unchanged, so callers see the same value or error as without the
    // wrapper.
    template <class R>
    R counted(R result) {
        if (!result) m_metrics->database_error();
        return result;
    }

    // Shared ownership keeps the store and the metrics alive as long as the wrapper. Both are used
    // without a null check, so neither may be null.
    std::shared_ptr<Store> m_store;
    std::shared_ptr<Metrics> m_metrics;
};

}  // namespace

// Callers must use the returned store from here on; calls made directly on the one passed in are
// not counted.
std::shared_ptr<Store> count_database_errors(std::shared_ptr<Store> store,
                                             std::shared_ptr<Metrics> metrics) {
    return std::make_shared<CountingStore>(std::move(store), std::move(metrics));
}

}  // namespace quorvel::engine
