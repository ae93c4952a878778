// The keeper's schedule against a scripted router and a clock that only moves when the test
// says: half-lifetime renewal, the epoch rule, the UPnP look and re-add, another machine's
// entry, a new address; then the thread: hand-over while an exchange is under way, and stop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "port_mapping/keeper.h"

namespace {

using port_mapping::KeeperSchedule;
using port_mapping::KeeperSettings;
using port_mapping::KeeperTime;
using port_mapping::MappedPort;
using port_mapping::KeptState;
using port_mapping::Way;
using std::chrono::seconds;

constexpr std::uint32_t client_ip = 0xC0A84D0A;  // 192.168.77.10
constexpr std::uint32_t gateway_ip = 0xC0A84D01;

// A grant of `lifetime` at `epoch`; port 0: the port asked for.
pcp_natpmp::PortMapResult grant(std::uint32_t lifetime, std::uint32_t epoch, std::uint16_t port = 0) {
    pcp_natpmp::PortMapResult result;
    result.answered = true;
    result.result_code = pcp_natpmp::result_success;
    result.lifetime = lifetime;
    result.epoch = epoch;
    // A port left at 0 is filled in by ScriptedRouter::renew with the port of each request, so one
    // scripted grant can answer for 3658 and 9901 alike. GatedRouter fills in nothing and passes
    // the port itself.
    result.external_port = port;
    return result;
}

// A successful answer to an entry query. The client text goes in exactly as given, so a test can
// hand over odd spacing or text that is no address at all.
upnp::SoapOutcome entry_of(const std::string& client) {
    upnp::SoapOutcome outcome;
    outcome.answered = true;
    outcome.http_status = 200;
    outcome.values = {{"NewInternalPort", "3658"}, {"NewInternalClient", client}, {"NewEnabled", "1"}};
    return outcome;
}

// A refusal is still an answer: answered stays true and the code tells which refusal it was. That
// keeps it apart from `unanswered`, where nothing came back.
upnp::SoapOutcome fault(int code) {
    upnp::SoapOutcome outcome;
    outcome.answered = true;
    outcome.http_status = 500;
    outcome.error_code = code;
    return outcome;
}

const upnp::SoapOutcome added = entry_of("");
const upnp::SoapOutcome unanswered{};

// A router that answers from scripts (the last answer repeats) and logs each request with the
// keeper's time.
struct ScriptedRouter : port_mapping::KeeperNetwork {
    // Set by run_until before each step. The schedule gets its time as an argument, so this copy
    // exists for the log stamps.
    KeeperTime now{0};
    std::vector<std::string> log;
    std::vector<MappedPort> renewed;
    std::deque<pcp_natpmp::PortMapResult> grants;
    std::deque<upnp::SoapOutcome> entries;
    std::deque<upnp::SoapOutcome> adds;

    template <typename T>
    static T next(std::deque<T>& script) {
        // The script must hold at least one answer before the first request of its kind, since
        // front() on an empty deque is undefined. With two answers a and b the requests get a, b,
        // b, b and so on.
        T answer = script.front();
        if (script.size() > 1) script.pop_front();
        return answer;
    }
    // Whole seconds, with the fraction dropped: 120000 ms gives "120s " and 1500 ms would give "1s
    // ".
    std::string at() const { return std::to_string(now.count() / 1000) + "s "; }

    pcp_natpmp::PortMapResult renew(const MappedPort& mapping) override {
        log.push_back(at() + (mapping.way == Way::pcp ? "pcp " : "natpmp ") + std::to_string(mapping.port) +
                      " ask " + std::to_string(mapping.requested_lifetime));
        // The whole mapping is kept besides the log line, so a test can compare what the log
        // leaves out, such as the nonce.
        renewed.push_back(mapping);
        pcp_natpmp::PortMapResult answer = next(grants);
        // The nonce and the internal port come back as they were sent, so a scripted answer
        // belongs to whichever mapping asked.
        answer.nonce = mapping.nonce;
        answer.internal_port = mapping.port;
        // Only a real answer gets a port. One with a port of its own, such as 40000 for 3658,
        // keeps it, and that is how a test plays a router that grants the wrong port.
        if (answer.answered && answer.external_port == 0) answer.external_port = mapping.port;
        return answer;
    }
    void release(const MappedPort& mapping, const pcp_natpmp::PortMapResult& granted) override {
        log.push_back(at() + "release " + std::to_string(mapping.port) + "->" + std::to_string(granted.external_port));
    }
    upnp::SoapOutcome upnp_entry(const MappedPort& mapping) override {
        // The service is dereferenced without a check, so a mapping that reaches this call or
        // upnp_add must carry one. on_upnp sets it; at_gateway does not.
        log.push_back(at() + "entry? " + std::to_string(mapping.port) + " " + mapping.protocol + " " +
                      mapping.service->control_url);
        return next(entries);
    }
    upnp::SoapOutcome upnp_add(const MappedPort& mapping) override {
        // The client address is logged as a bare decimal number, not dotted, so expected lines are
        // built with std::to_string(client_ip).
        log.push_back(at() + "add " + mapping.description + " " + std::to_string(mapping.internal_client) + " " +
                      std::to_string(mapping.port) + " " + mapping.protocol + " " +
                      std::to_string(mapping.lifetime) + " " + mapping.service->control_url);
        return next(adds);
    }
};

MappedPort at_gateway(Way way, std::uint32_t lifetime, std::uint32_t epoch, std::uint16_t port = 3658) {
    MappedPort mapping;
    mapping.port = port;
    mapping.internal_client = client_ip;
    mapping.way = way;
    mapping.gateway = gateway_ip;
    // The lifetime asked for is kept apart from the one granted. With a 40 s grant, a renewal that
    // logs "ask 86400" shows that the original wish is repeated and not the router's shorter
    // answer.
    mapping.requested_lifetime = 86400;
    mapping.lifetime = lifetime;
    mapping.epoch = epoch;
    // Marks at both ends of the nonce, so a copy that is cut short or left blank no longer
    // compares equal.
    mapping.nonce[0] = 0xA5;
    mapping.nonce[11] = 0x5A;
    return mapping;
}

MappedPort on_upnp(std::uint16_t port = 3658, std::uint32_t client = client_ip) {
    MappedPort mapping;
    mapping.port = port;
    mapping.internal_client = client;
    mapping.way = Way::upnp_v1;
    // The service is filled in because UPnP requests go to its control URL. Gateway, epoch and
    // nonce stay at their defaults, as this way of mapping does not use them in these tests.
    upnp::WanService& service = mapping.service.emplace();
    service.service_type = "urn:schemas-upnp-org:service:WANIPConnection:1";
    service.control_url = "http://192.168.77.1:5000/ctl/IPConn";
    service.version = 1;
    mapping.description = "VORSK";
    mapping.lifetime = 86400;
    return mapping;
}

// Runs the schedule as its thread would, jumping from one due time to the next, up to `until`.
std::vector<std::string> run_until(KeeperSchedule& schedule, ScriptedRouter& router, KeeperTime until) {
    // The first call does what is due at the current time and returns the next due time, or
    // nothing when no mapping is left to look after. router.now stays at the last step, so a later
    // call with a larger `until` carries on from there.
    std::optional<KeeperTime> next = schedule.run_due(router.now, router);
    // `until` is inclusive: a renewal due at exactly 100 s still runs when the limit is 100 s. The
    // step limit makes a schedule that keeps returning the same due time end in a failed
    // comparison, not in a hang.
    for (int steps = 0; next && *next <= until && steps < 10000; ++steps) {
        router.now = *next;
        next = schedule.run_due(router.now, router);
    }
    // The log is cumulative over calls, so a second run returns the first run's lines too unless
    // the test clears it.
    return router.log;
}

// ---- the epoch rule ----

struct EpochCase {
    const char* what;
    // Both are the server's epoch in seconds: the value of the last answer, then the value just
    // read. The client's own elapsed time is what the difference is held against.
    std::uint32_t previous, now;
    int client_elapsed_s;
    bool restart;
};

TEST(EpochRule, RestartOnlyWhenTheServerLostTime) {
    // The tolerance by numbers: over 120 client seconds a sixteenth is 7 in whole numbers, so 1000
    // + 120 - 7 - 2 = 1111 still counts as the same run, while 1030 does not. A jump ahead is a
    // restart too: 4000 server seconds cannot pass in 60. In the last case the server advanced 120
    // in 120, so nothing in the numbers betrays the earlier restart.
    const EpochCase cases[] = {
        {"advanced as the client's clock", 1000, 1060, 60, false},
        {"a second back is jitter", 1000, 999, 0, false},
        {"went back", 1000, 5, 60, true},
        {"went back to zero", 86000, 0, 120, true},
        {"stood still for two minutes", 1000, 1000, 120, true},
        {"advanced a sixteenth less, plus two seconds", 1000, 1000 + 120 - 120 / 16 - 2, 120, false},
        {"advanced much less than the client's clock", 1000, 1030, 120, true},
        {"jumped far ahead of the client's clock", 1000, 5000, 60, true},
        {"restarted long ago but ran as long since", 30, 150, 120, false},
    };
    for (const EpochCase& c : cases) {
        EXPECT_EQ(port_mapping::epoch_shows_restart(c.previous, c.now, KeeperTime(seconds(c.client_elapsed_s))), c.restart)
            << c.what;
    }
}

// ---- PCP and NAT-PMP ----

TEST(KeeperSchedule, RenewsAtHalfTheGrantedLifetimeWithTheSameNonce) {
    for (Way way : {Way::pcp, Way::natpmp}) {
        KeeperSchedule schedule;
        ScriptedRouter router;
        // The router grants 40 s where 86400 were asked, every time; its epoch runs with the clock.
        schedule.replace({at_gateway(way, 40, 500)}, KeeperTime(0));
        // Each epoch is the starting 500 plus the time of its renewal, so server and client clocks
        // agree and no restart may be counted. The fifth renewal, at 100 s, leaves epoch 600.
        for (std::uint32_t t = 20; t <= 200; t += 20) router.grants.push_back(grant(40, 500 + t));
        const std::string name = way == Way::pcp ? "pcp" : "natpmp";
        EXPECT_EQ(run_until(schedule, router, KeeperTime(seconds(100))),
                  (std::vector<std::string>{"20s " + name + " 3658 ask 86400", "40s " + name + " 3658 ask 86400",
                                            "60s " + name + " 3658 ask 86400", "80s " + name + " 3658 ask 86400",
                                            "100s " + name + " 3658 ask 86400"}))
            << name;
        // PCP ties a mapping to its nonce: a renewal with a different one would not be taken as
        // coming from the mapping's owner.
        for (const MappedPort& sent : router.renewed) EXPECT_EQ(sent.nonce, at_gateway(way, 40, 0).nonce);
        EXPECT_EQ(schedule.counts().renewals, 5);
        EXPECT_EQ(schedule.counts().restarts_seen, 0);
        EXPECT_EQ(schedule.mappings().at(0).epoch, 600u);
    }
}

TEST(KeeperSchedule, LongGrantsAreStillLookedAtEveryCheckIntervalAndShortOnesNeverSpin) {
    struct Case {
        std::uint32_t lifetime;
        int first_renewal_s;
    } const cases[] = {{86400, 120}, {3600, 120}, {240, 120}, {200, 100}, {40, 20}, {3, 2}, {1, 2}};
    // The first renewal comes at half the lifetime, at most 120 s and at least 2 s after the
    // grant. 86400 / 2 = 43200 is cut to 120, 200 / 2 = 100 stands, and 3 / 2 = 1.5 is raised to
    // 2. Without the lower bound a tiny grant would keep the thread busy.
    for (const Case& c : cases) {
        KeeperSchedule schedule;
        ScriptedRouter router;
        schedule.replace({at_gateway(Way::pcp, c.lifetime, 100)}, KeeperTime(0));
        router.grants.push_back(grant(c.lifetime, 100 + c.first_renewal_s));
        // The run ends exactly at the expected time, so a renewal that came early would show a
        // different stamp and a late one would leave the log empty.
        const auto log = run_until(schedule, router, KeeperTime(seconds(c.first_renewal_s)));
        ASSERT_EQ(log.size(), 1u) << "lifetime " << c.lifetime;
        EXPECT_EQ(log[0], std::to_string(c.first_renewal_s) + "s pcp 3658 ask 86400") << "lifetime " << c.lifetime;
    }
}

TEST(KeeperSchedule, AnEpochThatWentBackCountsARestartAndTheRenewalMapsAgain) {
    KeeperSchedule schedule;
    ScriptedRouter router;
    schedule.replace({at_gateway(Way::pcp, 40, 90000)}, KeeperTime(0));
    // Renewed at 20 s, then the router restarts (its epoch from 0) before the renewal at 40 s.
    router.grants = {grant(40, 90020), grant(40, 3), grant(40, 23)};
    run_until(schedule, router, KeeperTime(seconds(60)));
    EXPECT_EQ(schedule.counts().renewals, 3);
    EXPECT_EQ(schedule.counts().restarts_seen, 1);
    EXPECT_EQ(schedule.mappings().at(0).epoch, 23u);
    EXPECT_EQ(schedule.states().at(0), KeptState::kept);
}

TEST(KeeperSchedule, AFailedRenewalIsRetriedSoonAndNeverCountsAsARenewal) {
    // Answered, but with a failure code. The epoch and the zero lifetime it carries must not reach
    // the kept mapping.
    pcp_natpmp::PortMapResult refused = grant(0, 120);
    refused.result_code = pcp_natpmp::pcp_no_resources;
    struct Case {
        const char* what;
        pcp_natpmp::PortMapResult answer;
        // True where the router did grant something, only not the port asked for. That grant has
        // to be given back, or an unused mapping would stay on the router.
        bool released;
    } const cases[] = {
        {"no answer", pcp_natpmp::PortMapResult{}, false},
        {"refused", refused, false},
        {"granted no time", grant(0, 120), false},
        {"another port outside", grant(3600, 120, 40000), true},
    };
    for (const Case& c : cases) {
        KeeperSchedule schedule;
        ScriptedRouter router;
        schedule.replace({at_gateway(Way::pcp, 86400, 0)}, KeeperTime(0));
        // The bad answer meets the renewal at 120 s, the good one the retry 30 s later.
        router.grants = {c.answer, grant(7200, 150)};
        // Stops between the failure and its retry, so the checks below see the mapping while only
        // the failed answer has come in.
        run_until(schedule, router, KeeperTime(seconds(120)));
        // What failed changes nothing of what was granted before.
        EXPECT_EQ(schedule.mappings().at(0).lifetime, 86400u) << c.what;
        EXPECT_EQ(schedule.mappings().at(0).epoch, 0u) << c.what;
        EXPECT_EQ(schedule.counts().renewals, 0) << c.what;
        const auto log = run_until(schedule, router, KeeperTime(seconds(150)));
        std::vector<std::string> expected{"120s pcp 3658 ask 86400"};
        if (c.released) expected.push_back("120s release 3658->40000");
        expected.push_back("150s pcp 3658 ask 86400");
        EXPECT_EQ(log, expected) << c.what;
        EXPECT_EQ(schedule.counts().failures, 1) << c.what;
        EXPECT_EQ(schedule.counts().renewals, 1) << c.what;
        EXPECT_EQ(schedule.mappings().at(0).lifetime, 7200u) << c.what;
    }
}

// ---- UPnP ----

TEST(KeeperSchedule, UpnpIsLookedAtEveryTwoMinutesAndAddedAgainWhenGone) {
    KeeperSchedule schedule;
    ScriptedRouter router;
    schedule.replace({on_upnp()}, KeeperTime(0));
    // The look at 240 s finds the entry gone (714), so the add follows in the same step and the
    // next look is again 120 s later. The look that led to the add counts as a check, which makes
    // three.
    router.entries = {entry_of("192.168.77.10"), fault(714), entry_of("192.168.77.10")};
    router.adds = {added};
    const std::string ctl = " http://192.168.77.1:5000/ctl/IPConn";
    EXPECT_EQ(run_until(schedule, router, KeeperTime(seconds(360))),
              (std::vector<std::string>{"120s entry? 3658 UDP" + ctl, "240s entry? 3658 UDP" + ctl,
                                        "240s add VORSK " + std::to_string(client_ip) + " 3658 UDP 86400" + ctl,
                                        "360s entry? 3658 UDP" + ctl}));
    EXPECT_EQ(schedule.counts().upnp_readds, 1);
    EXPECT_EQ(schedule.counts().upnp_checks, 3);
}

TEST(KeeperSchedule, UpnpEntryOfAnotherMachineIsLeftAloneAndNoLongerKept) {
    struct Case {
        const char* what;
        upnp::SoapOutcome entry;
        upnp::SoapOutcome add;
        std::size_t requests;
    } const cases[] = {
        {"the entry points elsewhere", entry_of("192.168.77.23"), added, 1},
        {"taken between the look and the add", fault(714), fault(718), 2},
    };
    for (const Case& c : cases) {
        KeeperSchedule schedule;
        ScriptedRouter router;
        schedule.replace({on_upnp()}, KeeperTime(0));
        router.entries = {c.entry};
        router.adds = {c.add};
        // An hour would hold thirty looks at 120 s each, so one or two requests in all show that
        // the keeper stopped asking.
        EXPECT_EQ(run_until(schedule, router, KeeperTime(seconds(3600))).size(), c.requests) << c.what;
        EXPECT_EQ(schedule.states().at(0), KeptState::taken_by_other) << c.what;
        EXPECT_EQ(schedule.counts().given_up, 1) << c.what;
        // The only mapping has been given up, so no due time remains.
        EXPECT_EQ(schedule.run_due(KeeperTime(seconds(7200)), router), std::nullopt) << c.what;
    }
}

// The keeper and router_check read an entry's machine the same way: one reading of the
// router's NewInternalClient text, white space around it allowed, nothing else.
TEST(EntryInternalClient, ReadsADottedAddressAndNothingElse) {
    struct Case {
        const char* text;
        std::optional<std::uint32_t> client;
    } const cases[] = {
        {"192.168.77.10", client_ip},
        {" 192.168.77.10\r\n", client_ip},
        {"\t192.168.77.10 ", client_ip},
        {"192.168.077.010", client_ip},
        {"192.168.77.000", 0xC0A84D00u},
        {"000.00.0.010", 0x0000000Au},
        {"0.0.0.0", 0u},
        {"255.255.255.255", 0xFFFFFFFFu},
        {"", std::nullopt},
        {"192.168.77", std::nullopt},
        {"192.168.77.10.1", std::nullopt},
        {"192.168.77.10x", std::nullopt},
        {"192.168.77.10 x", std::nullopt},
        {"192.168.77.256", std::nullopt},
        {"192.168.77.0010", std::nullopt},
        {"192..77.10", std::nullopt},
        {".168.77.10", std::nullopt},
        {"192.168.77.", std::nullopt},
        {"192.168.77.-1", std::nullopt},
        {"pc.local", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(port_mapping::entry_internal_client(entry_of(c.text)), c.client) << c.text;
    // Only a successful answer names a machine.
    upnp::SoapOutcome refused = fault(714);
    // The refused answer carries a perfectly readable address, so only its failure can be the
    // reason that no machine is returned.
    refused.values = entry_of("192.168.77.10").values;
    EXPECT_EQ(port_mapping::entry_internal_client(refused), std::nullopt);
    upnp::SoapOutcome without = entry_of("");
    without.values = {{"NewInternalPort", "3658"}};
    EXPECT_EQ(port_mapping::entry_internal_client(without), std::nullopt);
}

TEST(KeeperSchedule, UpnpEntryOfThisMachineIsKeptHoweverTheRouterSpacesIt) {
    struct Case {
        const char* text;
        KeptState state;
    } const cases[] = {
        {"192.168.77.10", KeptState::kept},
        {" 192.168.77.10\n", KeptState::kept},
        {"192.168.77.100", KeptState::taken_by_other},
        {"192.168.77.1", KeptState::taken_by_other},
        {"not an address", KeptState::taken_by_other},
    };
    for (const Case& c : cases) {
        KeeperSchedule schedule;
        ScriptedRouter router;
        schedule.replace({on_upnp()}, KeeperTime(0));
        router.entries = {entry_of(c.text)};
        // 130 s holds the look at 120 s and ends before the next one at 240 s.
        run_until(schedule, router, KeeperTime(seconds(130)));
        EXPECT_EQ(schedule.states().at(0), c.state) << c.text;
        EXPECT_EQ(schedule.counts().upnp_readds, 0) << c.text;
    }
}

TEST(KeeperSchedule, UpnpUnansweredOrOtherFaultsAreRetriedWithoutAnAdd) {
    // None of these answers says that the entry is gone, so none may lead to an add. They count as
    // a failure, and the look is repeated after 30 s, not after the usual 120.
    for (const upnp::SoapOutcome& answer : {unanswered, fault(501), fault(606)}) {
        KeeperSchedule schedule;
        ScriptedRouter router;
        schedule.replace({on_upnp()}, KeeperTime(0));
        // `adds` is left without a script on purpose: this test expects no add at all.
        router.entries = {answer, entry_of("192.168.77.10")};
        const auto log = run_until(schedule, router, KeeperTime(seconds(150)));
        EXPECT_EQ(log, (std::vector<std::string>{"120s entry? 3658 UDP http://192.168.77.1:5000/ctl/IPConn",
                                                 "150s entry? 3658 UDP http://192.168.77.1:5000/ctl/IPConn"}))
            << answer.error_code;
        EXPECT_EQ(schedule.counts().failures, 1);
    }
}

// ---- several mappings, a new address ----

TEST(KeeperSchedule, KeepsSeveralPortsAndANewAddressReplacesTheOldMappings) {
    KeeperSchedule schedule;
    ScriptedRouter router;
    // Each mapping keeps its own due time: half of 40 s for 3658 and half of 100 s for 9901, hence
    // 20, 40 and 50 s.
    schedule.replace({at_gateway(Way::pcp, 40, 10), at_gateway(Way::pcp, 100, 10, 9901)}, KeeperTime(0));
    router.grants = {grant(40, 30)};
    EXPECT_EQ(run_until(schedule, router, KeeperTime(seconds(50))),
              (std::vector<std::string>{"20s pcp 3658 ask 86400", "40s pcp 3658 ask 86400", "50s pcp 9901 ask 86400"}));

    // The host moved to 192.168.77.11: only its mapping is looked after from now on.
    router.log.clear();
    // The new mapping's time starts at the hand-over: 55 + 120 = 175, then 295. The old ones were
    // due again from 60 s on, and the absence of their lines shows that they are gone.
    schedule.replace({on_upnp(3658, client_ip + 1)}, KeeperTime(seconds(55)));
    router.entries = {entry_of("192.168.77.11")};
    EXPECT_EQ(run_until(schedule, router, KeeperTime(seconds(300))),
              (std::vector<std::string>{"175s entry? 3658 UDP http://192.168.77.1:5000/ctl/IPConn",
                                        "295s entry? 3658 UDP http://192.168.77.1:5000/ctl/IPConn"}));
    // An empty list is a valid hand-over and ends all work.
    schedule.replace({}, KeeperTime(seconds(300)));
    EXPECT_EQ(schedule.run_due(KeeperTime(seconds(1000)), router), std::nullopt);
}

// ---- the thread ----

// A clock that jumps to whatever the keeper waits for, and a router whose exchanges can be
// held at a gate, so the test sees the thread between its steps.
struct JumpingClock : port_mapping::KeeperClock {
    std::atomic<long long> now_ms{0};
    port_mapping::KeeperTime now() override { return KeeperTime(now_ms.load()); }
    void wait(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
              std::optional<KeeperTime> until) override {
        // Without a deadline there is no time to jump to, so only a notification ends this wait.
        // That is the idle keeper's state.
        if (!until) {
            wake.wait(lock);
            return;
        }
        // Time passes at once; a short real wait still lets a hand-over or stop come first.
        wake.wait_for(lock, std::chrono::milliseconds(1));
        long long target = until->count();
        long long current = now_ms.load();
        // The clock only moves forward. A failed exchange reloads `current`, and the loop ends
        // once the time has reached the target, whoever moved it.
        while (current < target && !now_ms.compare_exchange_weak(current, target)) {
        }
    }
};

struct GatedRouter : port_mapping::KeeperNetwork {
    // Guards every field below. The one condition variable serves both directions: the test waits
    // for the keeper to arrive, the keeper for the gate to open.
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> log;
    bool hold = false;
    bool inside = false;

    pcp_natpmp::PortMapResult renew(const MappedPort& mapping) override {
        std::unique_lock<std::mutex> guard(lock);
        inside = true;
        changed.notify_all();
        // Waiting releases the lock, so the test can open the gate meanwhile. The 30 s limit lets
        // the thread go on even if a failed test never opens it.
        changed.wait_for(guard, std::chrono::seconds(30), [this] { return !hold; });
        inside = false;
        // Logged after the gate, so a held exchange is visible through `inside` but not yet in the
        // log. The low byte names the host: 10 before the move, 11 after.
        log.push_back(std::to_string(mapping.internal_client & 0xFF) + ":" + std::to_string(mapping.port));
        changed.notify_all();
        // The epoch grows by 20 with each exchange, in step with a clock that jumps 20 s for each
        // half of a 40 s grant.
        return grant(40, static_cast<std::uint32_t>(log.size()) * 20, mapping.port);
    }
    void release(const MappedPort&, const pcp_natpmp::PortMapResult&) override {}
    upnp::SoapOutcome upnp_entry(const MappedPort&) override { return {}; }
    upnp::SoapOutcome upnp_add(const MappedPort&) override { return {}; }

    template <typename Predicate>
    bool wait_for(Predicate done) {
        // The predicate runs with the lock held, so it may read the fields directly. False means
        // that 30 s passed without it coming true.
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(30), done);
    }
};

TEST(MappingKeeperThread, HandOverNeverWaitsForAnExchangeAndANewAddressTakesOver) {
    auto router_owned = std::make_unique<GatedRouter>();
    // The keeper takes ownership of the router below, so this reference holds only as long as the
    // keeper lives. The lock guards taken later in the test are released before the keeper is
    // destroyed.
    GatedRouter& router = *router_owned;
    auto clock = std::make_shared<JumpingClock>();
    port_mapping::MappingKeeper keeper(std::move(router_owned), clock);

    MappedPort first = at_gateway(Way::pcp, 40, 0);
    {
        // The gate is closed before the first hand-over. Closed later, the first renewal could
        // already be through, as the clock needs about a millisecond for the 20 s.
        std::lock_guard<std::mutex> guard(router.lock);
        router.hold = true;
    }
    ASSERT_TRUE(keeper.keep({first}));
    ASSERT_TRUE(router.wait_for([&] { return router.inside; })) << "the keeper never renewed";

    // The keeper is inside an exchange that does not end: a hand-over still returns at once.
    MappedPort moved = first;
    moved.internal_client = client_ip + 1;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(keeper.keep({moved}));
    const auto held = std::chrono::steady_clock::now() - start;
    // Generous: only a hand-over that waited for the 30 s gate fails it.
    EXPECT_LT(held, std::chrono::seconds(5));

    {
        std::lock_guard<std::mutex> guard(router.lock);
        router.hold = false;
        router.changed.notify_all();
    }
    // Four exchanges: the held one for the old address, then at least three for the new one.
    ASSERT_TRUE(router.wait_for([&] { return router.log.size() >= 4; }));
    keeper.stop();
    std::lock_guard<std::mutex> guard(router.lock);
    EXPECT_EQ(router.log.at(0), "10:3658");
    // The exchange under way at the hand-over may finish for the old address, but nothing after it
    // may name that address again.
    for (std::size_t n = 1; n < router.log.size(); ++n) EXPECT_EQ(router.log[n], "11:3658") << n;
    EXPECT_EQ(keeper.mappings().at(0).internal_client, client_ip + 1);
    // Three and not four: the held exchange answered for a mapping that had already been replaced,
    // so the test does not require it to count.
    EXPECT_GE(keeper.counts().renewals, 3);
}

TEST(MappingKeeperThread, StopsWhileIdleAndAfterStopTakesNothingMore) {
    auto router_owned = std::make_unique<GatedRouter>();
    GatedRouter& router = *router_owned;
    port_mapping::MappingKeeper keeper(std::move(router_owned), std::make_shared<JumpingClock>());
    // Nothing kept: the thread waits without a deadline until it is stopped.
    ASSERT_TRUE(keeper.keep({}));
    keeper.stop();
    // After stop() a hand-over is turned down by its return value, and the empty log shows that
    // the router was not asked.
    EXPECT_FALSE(keeper.keep({at_gateway(Way::pcp, 40, 0)}));
    std::lock_guard<std::mutex> guard(router.lock);
    EXPECT_TRUE(router.log.empty());
}

}  // namespace
