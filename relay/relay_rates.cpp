// The rate bounds: each source address's and each IP address's buckets,
// the tables that follow them, and the minute's budgets of log lines.
#include <algorithm>

#include "relay/relay_core.h"
#include "relay/relay_core_parts.h"

using namespace relay_parts;

// Refills the bucket for the time since seen, capped at rate, so a long silence saves up at most
// 1000 units of now. With rate 10 and no tokens, 250 units later it holds 2.5, and the answer is
// true. It takes nothing, but moves seen so the same time is not counted twice.
bool RelayCore::Bucket::has(double rate, u64 now) {
    tokens = std::min(rate, tokens + (now - seen) * (rate / 1000.0));
    seen = now;
    return tokens >= 1;
}

bool RelayCore::Bucket::take(double rate, u64 now) {
    if (!has(rate, now)) return false;
    tokens -= 1;
    return true;
}

bool RelayCore::room_for_line(u64 now, Minute* budget) {
    Minute& m = budget ? *budget : others_;
    const size_t most = budget == &refusals_ ? limits_.refusal_lines_per_minute
                        : budget             ? limits_.game_lines_per_minute
                                             : limits_.lines_per_minute;
    // The window starts at the first line counted, not on a fixed beat; a budget with no lines yet
    // starts here too.
    if (m.lines == 0 || now - m.start >= kMinute) {
        m.start = now;
        m.lines = 0;
    }
    if (m.lines >= most) {
        ++counts_.lines_left_out;
        return false;
    }
    ++m.lines;
    return true;
}

RelayCore::Source& RelayCore::source_at(const RelayEndpoint& from, u64 now) {
    bool made = false;
    // Evict the oldest only for an unknown address; a known one needs no new place in a full
    // table.
    if (sources_.size() >= limits_.max_sources && !sources_.find(from.key()))
        sources_.erase(sources_.oldest());
    Source& source = sources_.touch(from.key(), &made);
    // A new source starts with a full bucket.
    if (made) source = Source{static_cast<double>(limits_.rate), now};
    return source;
}

bool RelayCore::within_rate(const RelayEndpoint& from, u64 now, Source** out) {
    Source& source = source_at(from, now);
    *out = &source;
    if (!limits_.rate) {
        source.seen = now;
        return true;
    }
    // A new port of a known host starts from the host's bucket, so many
    // ports of one machine get no more than one host's worth.
    Host& host = host_of(from.ip, now);
    const bool source_ok = source.take(limits_.rate, now);
    if (!source_ok || !host.take(limits_.rate_per_host, now)) {
        // Hand the token back when the host refused, so the source does not pay for a refusal. An
        // empty source is refused before the host is charged.
        if (source_ok) source.tokens += 1;
        ++counts_.over_rate;
        return false;
    }
    return true;
}

// Charges the source's bucket alone; the host's is not touched.
bool RelayCore::own_rate(const RelayEndpoint& from, u64 now) {
    if (!limits_.rate) return true;
    Source& source = source_at(from, now);
    if (source.take(limits_.rate, now)) return true;
    ++counts_.over_rate;
    return false;
}

// Asks both buckets without taking a token, yet counts a refusal like the others.
bool RelayCore::room_at(const RelayEndpoint& from, u64 now) {
    if (!limits_.rate) return true;
    Source& source = source_at(from, now);
    if (source.has(limits_.rate, now) && host_of(from.ip, now).has(limits_.rate_per_host, now))
        return true;
    ++counts_.over_rate;
    return false;
}

RelayCore::Host& RelayCore::host_of(u32 ip, u64 now) {
    bool made = false;
    if (hosts_.size() >= limits_.max_hosts && !hosts_.find(ip)) hosts_.erase(hosts_.oldest());
    Host& host = hosts_.touch(ip, &made);
    if (made) {
        host = Host{};
        host.tokens = limits_.rate_per_host;
        host.seen = now;
        host.joins = Bucket{static_cast<double>(limits_.joins_per_host), now};
    }
    return host;
}
