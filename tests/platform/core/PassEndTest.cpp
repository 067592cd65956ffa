#include "platform/core/PassEnd.h"

#include "platform/core/BlockingWait.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>

using namespace qel::platform::core;

TEST(PassEnd, OutsidePassesWorkIsDoneAtOnce)
{
    std::string done;
    std::thread([&] { AtPassEnd([&] { done += "now"; }); done += ";"; }).join();
    EXPECT_EQ(done, "now;");
}

TEST(PassEnd, InPassesWorkWaitsForTheEndOfThePassInOrder)
{
    std::string done;
    std::thread([&] {
        const PassRunner passes;
        AtPassEnd([&] { done += "a"; });
        AtPassEnd([&] {
            done += "b";
            AtPassEnd([&] { done += "c"; }); // deferred from deferred work: the same round
        });
        done += "|";
        EndPass();
        done += "|";
        EndPass(); // nothing left
        AtPassEnd([&] { done += "d"; });
    }).join(); // the runner's end does what still waits
    EXPECT_EQ(done, "|abc|d");
}

TEST(PassEnd, ABlockingWaitDoesWhatWaitsBeforeItsOwnHook)
{
    std::string done;
    std::thread([&] {
        const PassRunner passes;
        SetBeforeBlockingWait([&] { done += "hook"; });
        AtPassEnd([&] { done += "deferred,"; });
        AtPassEnd([] { throw std::runtime_error("ignored"); });
        BeforeBlockingWait();
        SetBeforeBlockingWait(nullptr);
    }).join();
    EXPECT_EQ(done, "deferred,hook");
}
