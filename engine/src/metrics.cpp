// Debian's prometheus-cpp core keeps the series and writes the text format; only its core
// library is linked, as the engine serves /metrics on its own listener, not through civetweb.
#include "metrics.h"

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <sstream>

namespace quorvel::engine {

namespace {

// A function missing from this list is still counted, but under "other". Adding a name also means
// raising the array's size.
constexpr std::array<std::string_view, 7> FUNCTION_LABELS{
    "transcribe",           "finalize", "stt-session", "vocab", "support",
    "audio/transcriptions", "realtime"};

// The name must match in full, case included: "vocab" keeps its label, while "Vocab" or "vocab/"
// becomes "other".
std::string function_label(std::string_view function) {
    const bool known = std::find(FUNCTION_LABELS.begin(), FUNCTION_LABELS.end(), function) !=
                       FUNCTION_LABELS.end();
    return known ? std::string(function) : std::string("other");
}

// From a quick vocabulary call to a whole recording recognised on a busy machine.
const prometheus::Histogram::BucketBoundaries LATENCY_BUCKETS{
    0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60};

}  // namespace

// The registry owns the families, and the references below point into it. It must stay the first
// member, because each later initialiser registers with it.
struct Metrics::Impl {
    prometheus::Registry registry;
    prometheus::Family<prometheus::Histogram>& requests =
        prometheus::BuildHistogram()
            .Name("quorvel_engine_request_duration_seconds")
            .Help("Requests by function and HTTP status, and how long each took to answer")
            .Register(registry);
    prometheus::Family<prometheus::Gauge>& sessions =
        prometheus::BuildGauge()
            .Name("quorvel_engine_live_sessions")
            .Help("Live transcription sessions open now")
            .Register(registry);
    prometheus::Family<prometheus::Gauge>& decoders =
        prometheus::BuildGauge()
            .Name("quorvel_engine_decoders")
            .Help(
                "Speech decoders by pool: lent now (busy), made so far (created), the bound (max)")
            .Register(registry);
    prometheus::Family<prometheus::Counter>& refusals =
        prometheus::BuildCounter()
            .Name("quorvel_engine_refused_total")
            .Help("Requests answered 429 by a per-owner limit")
            .Register(registry);
    prometheus::Family<prometheus::Counter>& database =
        prometheus::BuildCounter()
            .Name("quorvel_engine_database_errors_total")
            .Help("Database calls that failed")
            .Register(registry);
    // Adding the series here makes it show 0 from the first scrape and saves a label lookup on
    // each error.
    prometheus::Counter& database_errors = database.Add({});
    prometheus::Gauge& live_sessions = sessions.Add({});
    std::mutex scrape_mutex;  // a scrape sets the gauges it then reads
};

Metrics::Metrics() : m_impl(std::make_unique<Impl>()) {
    // Present from the start, so a rate over them is defined before the first refusal.
    m_impl->refusals.Add({{"limit", "requests_per_minute"}});
    // These label values must match the ones refused() uses, or its counts would go to separate
    // series and these would stay at 0.
    m_impl->refusals.Add({{"limit", "sessions"}});
}

// Defined here because Impl is complete only in this file, and unique_ptr needs the complete type
// to delete it.
Metrics::~Metrics() = default;

void Metrics::request_done(std::string_view function, int status,
                           std::chrono::duration<double> took) {
    // Add returns the existing series for a label set or creates it. Observe takes seconds: a
    // request of 300 ms is observed as 0.3, so the first bucket to count it is the one bounded by
    // 0.5.
    m_impl->requests
        .Add({{"function", function_label(function)}, {"status", std::to_string(status)}},
             LATENCY_BUCKETS)
        .Observe(took.count());
}

void Metrics::refused(Limit limit) {
    // Any value but sessions is counted as requests_per_minute, so a new Limit needs its own case
    // here and its own series in the constructor.
    m_impl->refusals.Add({{"limit", limit == Limit::sessions ? "sessions" : "requests_per_minute"}})
        .Increment();
}

void Metrics::database_error() {
    m_impl->database_errors.Increment();
}

std::string Metrics::render(const Scrape& now) {
    // Held until the text is written, so that two scrapes at once cannot mix their gauge values.
    // Counters and latencies do not take this lock and may move meanwhile.
    std::lock_guard lock(m_impl->scrape_mutex);
    m_impl->live_sessions.Set(now.live_sessions);
    // Sets six gauges, three states for each pool: with now.whole.busy at 2, the series with pool
    // "whole" and state "busy" reads 2.
    for (const auto& [pool, use] : {std::pair{"whole", now.whole}, std::pair{"live", now.live}}) {
        m_impl->decoders.Add({{"pool", pool}, {"state", "busy"}}).Set(use.busy);
        m_impl->decoders.Add({{"pool", pool}, {"state", "created"}}).Set(use.created);
        m_impl->decoders.Add({{"pool", pool}, {"state", "max"}}).Set(use.max);
    }
    std::ostringstream out;
    prometheus::TextSerializer().Serialize(out, m_impl->registry.Collect());
    return out.str();
}

}  // namespace quorvel::engine
