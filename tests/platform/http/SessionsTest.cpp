/*
 * Exercises SessionList: creating, finding, expiring and ending sessions, and choosing one for a
 * request by its cookie. Time comes from a FakeClock where expiry matters, so minutes pass by
 * adding to a field. Hooks record what the list reports, which lets the tests check that starts,
 * ends and invalid ids are raised as often as they should be. The last test runs the same calls
 * from several threads at once.
 */
#include "platform/http/Sessions.h"

#include "platform/http/Cookies.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

using namespace qel::platform::http;
using namespace std::chrono_literals;

namespace {

// A clock the test moves by hand.
struct FakeClock {
    std::chrono::steady_clock::time_point Now{std::chrono::hours(1000)};
    SessionList::Clock Fn()
    {
        // The function holds a pointer to this clock, so the clock must outlive every use the list
        // makes of it.
        return [this] { return Now; };
    }
};

Request RequestWithCookie(const std::string& cookie, const std::string& ip = "10.0.0.1")
{
    Request r;
    if (!cookie.empty())
        r.Headers.Add("Cookie", cookie);
    // Parsing reads the headers, so it has to come after the Cookie field is added.
    r.Cookies = ParseCookies(r.Headers);
    r.RemoteIP = ip;
    return r;
}

} // namespace

TEST(HttpSessions, CreatesRandomHexIdsAndFindsThem)
{
    SessionList list;
    std::vector<std::string> started;
    list.SetOnStart([&](Session& s) { started.push_back(s.Id()); });
    std::set<std::string> ids;
    for (int i = 0; i < 50; ++i) {
        auto s = list.Create("10.0.0.1");
        EXPECT_TRUE(std::regex_match(s->Id(), std::regex("[0-9A-F]{32}"))) << s->Id();
        ids.insert(s->Id());
        EXPECT_EQ(list.Find(s->Id()), s);
    }
    EXPECT_EQ(ids.size(), 50u);
    EXPECT_EQ(list.Count(), 50u);
    EXPECT_EQ(started.size(), 50u);
    EXPECT_EQ(list.Find("0123"), nullptr);
}

TEST(HttpSessions, IdleTimeOutInMinutes)
{
    FakeClock clock;
    SessionList list(10);
    list.SetClock(clock.Fn());
    std::vector<std::string> ended;
    list.SetOnEnd([&](Session& s) { ended.push_back(s.Id()); });
    const auto s = list.Create("ip");
    clock.Now += 9min;
    EXPECT_EQ(list.Find(s->Id()), s) << "used again within the time-out";
    clock.Now += 9min;
    EXPECT_EQ(list.Find(s->Id()), s) << "the time-out counts from the last use";
    // Each successful Find restarts the idle time: 9 + 9 minutes were fine with a limit of 10.
    // Exactly 10 idle minutes are already too many, and the Find that notices this ends the
    // session and raises the hook.
    clock.Now += 10min;
    EXPECT_EQ(list.Find(s->Id()), nullptr);
    EXPECT_EQ(ended, std::vector<std::string>{s->Id()});
    EXPECT_EQ(list.Count(), 0u);

    // A time-out of 0 means that sessions don't expire.
    SessionList forever(0);
    forever.SetClock(clock.Fn());
    const auto f = forever.Create("ip");
    clock.Now += 24h * 365;
    EXPECT_EQ(forever.Find(f->Id()), f);
    EXPECT_EQ(forever.Purge(), 0u);
}

TEST(HttpSessions, PurgeEndsOnlyExpiredSessions)
{
    FakeClock clock;
    SessionList list(5);
    list.SetClock(clock.Fn());
    int ends = 0;
    list.SetOnEnd([&](Session&) {
        ++ends;
        (void)list.Count(); // hooks run outside the lock
    });
    const auto old1 = list.Create("a");
    const auto old2 = list.Create("b");
    clock.Now += 4min;
    const auto fresh = list.Create("c");
    // The first two are now 4 + 1 = 5 minutes old, which reaches the limit; the third is 1 minute
    // old.
    clock.Now += 1min;
    EXPECT_EQ(list.Purge(), 2u);
    EXPECT_EQ(ends, 2);
    EXPECT_EQ(list.Find(fresh->Id()), fresh);
    EXPECT_EQ(list.Find(old1->Id()), nullptr);
}

TEST(HttpSessions, EndAndClearRaiseTheEndHook)
{
    SessionList list;
    std::vector<std::string> ended;
    list.SetOnEnd([&](Session& s) { ended.push_back(s.Id()); });
    const auto a = list.Create("x");
    const auto b = list.Create("x");
    EXPECT_TRUE(list.End(a->Id()));
    // Ending it again finds nothing and raises no second hook, as the list of ended ids below
    // confirms.
    EXPECT_FALSE(list.End(a->Id()));
    EXPECT_EQ(list.Find(a->Id()), nullptr);
    list.Clear();
    EXPECT_EQ(ended, (std::vector<std::string>{a->Id(), b->Id()}));
    EXPECT_EQ(list.Count(), 0u);
}

TEST(HttpSessions, SessionIsBoundToItsHost)
{
    SessionList list;
    const auto s = list.Create("10.0.0.1");
    EXPECT_EQ(list.Find(s->Id(), "10.0.0.2"), nullptr);
    EXPECT_EQ(list.Find(s->Id(), "10.0.0.1"), s);
    // Without a host the lookup doesn't compare hosts.
    EXPECT_EQ(list.Find(s->Id()), s);
    EXPECT_EQ(list.Count(), 1u) << "a lookup from another host does not end the session";
}

TEST(HttpSessions, CreateHookSuppliesTheSessionObject)
{
    struct MySession : Session {
        using Session::Session;
        int Extra = 42;
    };
    SessionList list;
    // The hook must pass on the id and host it is given, since the list goes on to find the object
    // by that id.
    list.SetOnCreate([](const std::string& id, const std::string& host) { return std::make_shared<MySession>(id, host); });
    const auto s = list.Create("h");
    ASSERT_NE(dynamic_cast<MySession*>(s.get()), nullptr);
    EXPECT_EQ(dynamic_cast<MySession*>(s.get())->Extra, 42);
    s->SetValue("user", "ann");
    EXPECT_EQ(list.Find(s->Id())->Value("user"), "ann");
    EXPECT_FALSE(s->Value("none").has_value());
}

TEST(HttpSessions, ForRequestUsesTheCookie)
{
    SessionList list;
    std::vector<std::string> invalid;
    bool stop = false;
    // The hook answers through its second argument. It reads stop by reference, so setting stop
    // later changes the answer for later requests.
    list.SetOnInvalid([&](const std::string& id, bool& go) {
        invalid.push_back(id);
        go = !stop;
    });
    const auto s = list.Create("10.0.0.1");

    auto found = list.ForRequest(RequestWithCookie("a=b; IDHTTPSESSIONID=" + s->Id()), false);
    EXPECT_EQ(found.Found, s);
    EXPECT_FALSE(found.Created);

    // No cookie is not an invalid session: nothing is found, but the request may go on.
    auto none = list.ForRequest(RequestWithCookie(""), false);
    EXPECT_EQ(none.Found, nullptr);
    EXPECT_TRUE(none.Continue);

    auto started = list.ForRequest(RequestWithCookie(""), true);
    ASSERT_NE(started.Found, nullptr);
    EXPECT_TRUE(started.Created);
    EXPECT_EQ(started.Found->RemoteHost(), "10.0.0.1");

    auto unknown = list.ForRequest(RequestWithCookie("IDHTTPSESSIONID=GONE"), true);
    EXPECT_EQ(invalid, std::vector<std::string>{"GONE"});
    EXPECT_TRUE(unknown.Created) << "the hook let the request go on, so a new session starts";

    stop = true;
    auto stopped = list.ForRequest(RequestWithCookie("IDHTTPSESSIONID=GONE"), true);
    EXPECT_FALSE(stopped.Continue);
    EXPECT_EQ(stopped.Found, nullptr);
    // The first session, the one started without a cookie and the one replacing "GONE"; the
    // stopped request added none.
    EXPECT_EQ(list.Count(), 3u);
}

TEST(HttpSessions, ManyThreadsCreateFindAndEnd)
{
    SessionList list(1);
    // Hooks run on the threads that call the list, so the counters must be atomic.
    std::atomic<int> starts{0}, ends{0};
    list.SetOnStart([&](Session&) { ++starts; });
    list.SetOnEnd([&](Session&) { ++ends; });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&list] {
            for (int i = 0; i < 200; ++i) {
                const auto s = list.Create("h");
                s->SetValue("k", std::to_string(i));
                EXPECT_EQ(list.Find(s->Id(), "h"), s);
                if (i % 2 == 0) {
                    EXPECT_TRUE(list.End(s->Id()));
                }
                // Purging here competes with the other threads' calls but should remove nothing,
                // as no session is idle for the one-minute limit.
                list.Purge();
            }
        });
    for (auto& t : threads)
        t.join();
    // 4 threads times 200 sessions make 800; each thread ends its 100 even ones, so 400 end and
    // 400 stay.
    EXPECT_EQ(starts, 800);
    EXPECT_EQ(ends, 400);
    EXPECT_EQ(list.Count(), 400u);
}
