// The engine's figures for operators, rendered in the Prometheus text format: requests by
// function and status with their latency, live sessions, decoder use, refusals by the per-owner
// limits and database errors. No figure carries an owner's name, so /metrics needs no credential.
// Thread contract: one Metrics serves every thread; all methods may be called at once.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "recognizer.h"
#include "store.h"

namespace quorvel::engine {

enum class Limit { requests_per_minute, sessions };

class Metrics {
public:
    Metrics();
    ~Metrics();
    Metrics(const Metrics&) = delete;
    Metrics& operator=(const Metrics&) = delete;

    // `function` is a function's name, "realtime" or anything else (counted as "other"), so a
    // client cannot add series by inventing paths.
    void request_done(std::string_view function, int status, std::chrono::duration<double> took);
    void refused(Limit limit);
    void database_error();

    struct Scrape {
        int live_sessions = 0;
        DecoderUse whole;  // the pool for whole recordings
        DecoderUse live;   // the pool lent to live sessions
    };
    std::string render(const Scrape& now);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

inline constexpr std::string_view METRICS_CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8";

// `store` with every failed call counted as a database error.
std::shared_ptr<Store> count_database_errors(std::shared_ptr<Store> store,
                                             std::shared_ptr<Metrics> metrics);

}  // namespace quorvel::engine
