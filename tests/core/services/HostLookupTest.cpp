// Look-ups of names off the calling thread: which look-ups share a worker,
// which ask the resolver again, and that an abandoned worker's late answer
// reaches only the look-ups that were waiting for it.
#include "core/services/HostLookup.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <functional>
#include <map>
#include <set>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Each query waits until the test lets it answer (at most 5 s), then gives
// the answer the test set for its turn: the first query, the second, ...
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    int released = 0;  // queries that may answer, in the order they came
    std::set<int> alone;  // and queries let answer out of turn
    int asked = 0;
    int generation = 0;
    std::map<int, HostLookup::Result> results;

    static Gate& Get() {
        static Gate g;  // outlives the detached workers
        return g;
    }
    HostLookup::Result Resolve(std::string* address) {
        std::unique_lock<std::mutex> lock(m);
        const int turn = ++asked, mine = generation;
        cv.wait_for(lock, std::chrono::seconds(5),
                    [&] { return released >= turn || alone.count(turn) || generation != mine; });
        if (generation != mine) return HostLookup::Result::NotFound;
        const auto r = results.count(turn) ? results[turn] : HostLookup::Result::NotFound;
        if (r == HostLookup::Result::Found) *address = "192.0.2." + std::to_string(turn);
        return r;
    }
    void Reset(std::map<int, HostLookup::Result> next) {
        std::lock_guard<std::mutex> lock(m);
        ++generation;  // whatever still waits from an earlier case goes
        cv.notify_all();
        released = 0;
        alone.clear();
        asked = 0;
        results = std::move(next);
    }
    void Release(int upTo) {
        {
            std::lock_guard<std::mutex> lock(m);
            released = upTo;
        }
        cv.notify_all();
    }
    void ReleaseOnly(int turn) {
        {
            std::lock_guard<std::mutex> lock(m);
            alone.insert(turn);
        }
        cv.notify_all();
    }
    int Asked() {
        std::lock_guard<std::mutex> lock(m);
        return asked;
    }
};

struct Outcome {
    bool done = false;
    HostLookup::Result result = HostLookup::Result::TimedOut;
    std::string address;
};

class HostLookupTest : public ::testing::Test {
protected:
    void SetUp() override {
        HostLookup::SetResolver([](const std::string&, std::string* a) { return Gate::Get().Resolve(a); });
    }
    void TearDown() override {
        unsetenv("RES_OPTIONS");
        Gate::Get().Reset({});
        HostLookup::SetResolver(nullptr);
    }
    int Start(HostLookup& lookup, int timeoutMs, Outcome* out) {
        return lookup.Start(QStringLiteral("pbx.example.test"), timeoutMs, [out](HostLookup::Result r, const QString& a) {
            out->done = true;
            out->result = r;
            out->address = a.toStdString();
        });
    }
    static bool PumpUntil(const std::function<bool()>& done, int ms) {
        QElapsedTimer t;
        t.start();
        while (!done() && t.elapsed() < ms) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return done();
    }
};

TEST_F(HostLookupTest, LookUpsShareAWorkerOnlyUntilItsTimeOut) {
    HostLookup lookup;
    Gate::Get().Reset({{1, HostLookup::Result::NotFound}, {2, HostLookup::Result::Found}});
    Outcome first, joined, cancelled, afresh;
    Start(lookup, 300, &first);
    Start(lookup, 300, &joined);  // at once: the same worker
    const int gone = Start(lookup, 300, &cancelled);
    lookup.Cancel(gone);
    ASSERT_TRUE(PumpUntil([&] { return Gate::Get().Asked() == 1; }, 1000));
    ASSERT_TRUE(PumpUntil([&] { return first.done && joined.done; }, 1000));
    EXPECT_EQ(first.result, HostLookup::Result::TimedOut);
    EXPECT_EQ(joined.result, HostLookup::Result::TimedOut);
    // The first worker still hangs: a look-up now asks again.
    Start(lookup, 2000, &afresh);
    ASSERT_TRUE(PumpUntil([&] { return Gate::Get().Asked() == 2; }, 1000));
    // The abandoned worker's late "not found" is for nobody waiting now.
    Gate::Get().Release(1);
    PumpUntil([] { return false; }, 100);
    EXPECT_FALSE(afresh.done);
    Gate::Get().Release(2);
    ASSERT_TRUE(PumpUntil([&] { return afresh.done; }, 1000));
    EXPECT_EQ(afresh.result, HostLookup::Result::Found);
    EXPECT_EQ(afresh.address, "192.0.2.2");
    EXPECT_FALSE(cancelled.done);
}

// What the resolver says reaches every look-up waiting on the worker: the
// address, no such name, or IPv6 addresses only.
TEST_F(HostLookupTest, TheAnswerReachesEveryLookUpThatJoined) {
    for (const auto result : {HostLookup::Result::Found, HostLookup::Result::NotFound, HostLookup::Result::NoIPv4}) {
        SCOPED_TRACE(static_cast<int>(result));
        HostLookup lookup;
        Gate::Get().Reset({{1, result}});
        Outcome a, b;
        Start(lookup, 2000, &a);
        Start(lookup, 2000, &b);
        Gate::Get().Release(1);
        ASSERT_TRUE(PumpUntil([&] { return a.done && b.done; }, 1000));
        EXPECT_EQ(Gate::Get().Asked(), 1);
        EXPECT_EQ(a.result, result);
        EXPECT_EQ(b.result, result);
        EXPECT_EQ(a.address, result == HostLookup::Result::Found ? "192.0.2.1" : "");
    }
}

// A query left unanswered past the resolver's own wait (1 s here) is asked
// again. The address the newer query finds reaches the look-up still waiting
// on the older one; a failure of the older one does not end the newer one's.
TEST_F(HostLookupTest, AnAddressFoundReachesTheLookUpsWaitingOnAnOlderQuery) {
    setenv("RES_OPTIONS", "timeout:1", 1);
    HostLookup lookup;
    Gate::Get().Reset({{1, HostLookup::Result::NotFound}, {2, HostLookup::Result::Found},
                       {3, HostLookup::Result::NotFound}, {4, HostLookup::Result::Found}});
    // A look-up, and 1.2 s later another of the name, which asks afresh.
    const auto olderAndNewer = [&](Outcome* older, Outcome* newer, int asked) {
        Start(lookup, 8000, older);
        PumpUntil([] { return false; }, 1200);
        Start(lookup, 8000, newer);
        return PumpUntil([&] { return Gate::Get().Asked() == asked; }, 1000);
    };
    Outcome registration, dial;
    ASSERT_TRUE(olderAndNewer(&registration, &dial, 2));
    Gate::Get().ReleaseOnly(2);
    ASSERT_TRUE(PumpUntil([&] { return registration.done && dial.done; }, 1000));
    EXPECT_EQ(registration.result, HostLookup::Result::Found);
    EXPECT_EQ(registration.address, "192.0.2.2");
    EXPECT_EQ(dial.address, "192.0.2.2");
    EXPECT_EQ(lookup.LastAddress(QStringLiteral("pbx.example.test")).toStdString(), "192.0.2.2");
    // The first query's late answer is for nobody now.
    Gate::Get().ReleaseOnly(1);

    Outcome older, newer;
    ASSERT_TRUE(olderAndNewer(&older, &newer, 4));
    Gate::Get().ReleaseOnly(3);
    ASSERT_TRUE(PumpUntil([&] { return older.done; }, 1000));
    EXPECT_EQ(older.result, HostLookup::Result::NotFound);
    PumpUntil([] { return false; }, 100);
    EXPECT_FALSE(newer.done);
    Gate::Get().ReleaseOnly(4);
    ASSERT_TRUE(PumpUntil([&] { return newer.done; }, 1000));
    EXPECT_EQ(newer.result, HostLookup::Result::Found);
    EXPECT_EQ(newer.address, "192.0.2.4");
}

// Every answer that finds an address is told, also one that came after
// every look-up waiting for it had given up; failures are not.
TEST_F(HostLookupTest, EveryAddressFoundIsToldAlsoOnceItsLookUpsGaveUp) {
    HostLookup lookup;
    std::vector<std::string> told;
    lookup.SetFoundListener(
        [&](const QString& host, const QString& address) { told.push_back((host + ' ' + address).toStdString()); });
    Gate::Get().Reset({{1, HostLookup::Result::Found}, {2, HostLookup::Result::NotFound}});
    Outcome gaveUp;
    Start(lookup, 200, &gaveUp);
    ASSERT_TRUE(PumpUntil([&] { return gaveUp.done; }, 1000));
    EXPECT_EQ(gaveUp.result, HostLookup::Result::TimedOut);
    EXPECT_TRUE(told.empty());
    Gate::Get().Release(1);
    ASSERT_TRUE(PumpUntil([&] { return !told.empty(); }, 1000));
    EXPECT_EQ(told, std::vector<std::string>{"pbx.example.test 192.0.2.1"});
    Outcome notFound;
    Start(lookup, 2000, &notFound);
    Gate::Get().Release(2);
    ASSERT_TRUE(PumpUntil([&] { return notFound.done; }, 1000));
    EXPECT_EQ(notFound.result, HostLookup::Result::NotFound);
    EXPECT_EQ(told.size(), 1u);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
