// Look-ups of names off the calling thread: which look-ups share a worker,
// which ask the resolver again, and that an abandoned worker's late answer
// reaches only the look-ups that were waiting for it.
#include "core/services/HostLookup.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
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
        cv.wait_for(lock, std::chrono::seconds(5), [&] { return released >= turn || generation != mine; });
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

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
