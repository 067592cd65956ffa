#include "qelWebSocket_Classes_Queues.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace qel;

namespace {

std::shared_ptr<TqelQueueItemBase> Item(const std::string& id)
{
    return std::make_shared<TqelQueueItemBase>(id);
}

std::shared_ptr<TqelQueueNameItemBase> NameItem(const std::string& id, const std::string& queue)
{
    return std::make_shared<TqelQueueNameItemBase>(id, queue);
}

// The IDs of a keyed queue in list order.
std::string IDs(const TqelQueueBase& queue)
{
    std::string ids;
    for (const auto& item : queue.Snapshot())
        ids += item->GetID();
    return ids;
}

bool TakenByOtherThread(TqelCriticalSection& cs)
{
    return !std::async(std::launch::async, [&cs] {
                if (!cs.TryAcquire())
                    return false;
                cs.Release();
                return true;
            }).get();
}

// Records, when destroyed, whether another thread found any of the watched locks taken.
struct LockProbe : TqelQueueItemBase {
    LockProbe(std::string id, std::vector<TqelCriticalSection*> watched, std::atomic<int>& destroyed,
              std::atomic<int>& underLock)
        : TqelQueueItemBase(std::move(id)), Watched(std::move(watched)), Destroyed(destroyed), UnderLock(underLock)
    {
    }
    ~LockProbe() override
    {
        for (auto* cs : Watched)
            if (TakenByOtherThread(*cs))
                ++UnderLock;
        ++Destroyed;
    }
    std::vector<TqelCriticalSection*> Watched;
    std::atomic<int>& Destroyed;
    std::atomic<int>& UnderLock;
};

} // namespace

// ---------------------------------------------------------------------------------------------
// Outgoing queues
// ---------------------------------------------------------------------------------------------

TEST(QueuesObject, NewItemIsAnEmptyTextWithoutStreaming)
{
    TqelQueueObject item;
    EXPECT_EQ(item.OpCode(), opText);
    EXPECT_EQ(item.Size(), 0u);
    EXPECT_EQ(item.Streaming(), stmNone);
    EXPECT_TRUE(item.Text().empty());
    EXPECT_TRUE(item.Stream().empty());
}

TEST(QueuesObject, StreamChangedByTheCallerAfterQueueingKeepsTheQueuedBytes)
{
    std::vector<std::uint8_t> buffer{1, 2, 3};
    auto item = NewQueueBinary(buffer, 3, stmFirst);
    buffer[0] = 9;
    buffer.push_back(4);
    EXPECT_EQ(item->Stream(), (std::vector<std::uint8_t>{1, 2, 3}));

    const std::vector<std::uint8_t> other{7};
    item->SetStream(other);
    EXPECT_EQ(item->Stream(), other) << "setting the stream replaces the previous bytes";
}

TEST(QueuesObject, FactoriesSetOpcodeSizeAndStreaming)
{
    auto text = NewQueueText("hi", 5, stmContinue);
    EXPECT_EQ(text->OpCode(), opText);
    EXPECT_EQ(text->Text(), "hi");
    EXPECT_EQ(text->Size(), 5u);
    EXPECT_EQ(text->Streaming(), stmContinue);

    const std::vector<std::uint8_t> bytes{0xAB};
    auto binary = NewQueueBinary(bytes, 1, stmLast);
    EXPECT_EQ(binary->OpCode(), opBinary);
    EXPECT_EQ(binary->Stream(), bytes);
    EXPECT_EQ(binary->Size(), 1u);
    EXPECT_EQ(binary->Streaming(), stmLast);

    auto ping = NewQueuePing("p");
    EXPECT_EQ(ping->OpCode(), opPing);
    EXPECT_EQ(ping->Text(), "p");
    EXPECT_EQ(ping->Size(), 0u);
    EXPECT_EQ(ping->Streaming(), stmNone);
}

TEST(QueuesObject, LevelPicksTheList)
{
    const std::array<std::pair<TwsQueueMsgLevels, std::int32_t>, 4> cases{
        {{qmNone, 0}, {qmLevel0, 0}, {qmLevel1, 1}, {qmLevel2, 2}}};
    for (auto [level, index] : cases)
        EXPECT_EQ(QueueLevelIndex(level), index) << int(level);
}

TEST(QueuesList, TakeAllHandsOutArrivalOrderAndLeavesLaterItemsForTheNextPass)
{
    TqelQueueList list;
    for (const char* text : {"a", "b", "c"})
        list.Add(NewQueueText(text, 0, stmNone));
    EXPECT_EQ(list.Count(), 3);

    auto taken = list.TakeAll();
    list.Add(NewQueueText("d", 0, stmNone));

    ASSERT_EQ(taken.size(), 3u);
    EXPECT_EQ(taken[0]->Text() + taken[1]->Text() + taken[2]->Text(), "abc");
    EXPECT_EQ(list.Count(), 1);
    EXPECT_FALSE(list.IsEmpty());
    EXPECT_EQ(list.TakeAll().front()->Text(), "d");
    EXPECT_TRUE(list.IsEmpty());
}

TEST(QueuesList, FreeObjectsDropsEveryItemUnsent)
{
    TqelQueueList list;
    list.Add(NewQueuePing("x"));
    list.Add(NewQueueText("y", 0, stmNone));
    list.FreeObjects();
    EXPECT_EQ(list.Count(), 0);
    EXPECT_TRUE(list.IsEmpty());
    EXPECT_TRUE(list.TakeAll().empty());
}

TEST(QueuesList, ConcurrentProducersAndOneDrainerLoseNothingAndKeepEachProducersOrder)
{
    constexpr int Producers = 4;
    constexpr int PerProducer = 2000;
    TqelQueueList list;
    std::atomic<int> running{Producers};
    std::vector<std::thread> threads;
    for (int p = 0; p < Producers; ++p)
        threads.emplace_back([&, p] {
            for (int i = 0; i < PerProducer; ++i)
                list.Add(NewQueueText(std::to_string(i), static_cast<std::uint32_t>(p), stmNone));
            --running;
        });

    std::array<int, Producers> next{};
    bool ordered = true;
    auto drain = [&] {
        for (auto& item : list.TakeAll()) {
            int& expected = next[item->Size()];
            ordered = ordered && item->Text() == std::to_string(expected);
            ++expected;
        }
    };
    while (running.load() > 0)
        drain();
    for (auto& t : threads)
        t.join();
    drain();

    EXPECT_TRUE(ordered);
    for (int p = 0; p < Producers; ++p)
        EXPECT_EQ(next[p], PerProducer) << "producer " << p;
}

// ---------------------------------------------------------------------------------------------
// Keyed queues
// ---------------------------------------------------------------------------------------------

TEST(QueuesKeyed, LookupsFindTheFirstMatchingIDExactlyAndNoneOutsideTheList)
{
    TqelQueue queue;
    auto first = Item("a");
    queue.AddItem(first);
    queue.AddItem(Item("b"));
    queue.AddItem(Item("a"));

    EXPECT_EQ(queue.GetItem(std::string("a")), first);
    EXPECT_EQ(queue.GetItem(std::string("A")), nullptr) << "IDs compare with letter case";
    EXPECT_EQ(queue.GetItem(std::string("z")), nullptr);
    EXPECT_EQ(queue.GetItem(0), first);
    EXPECT_EQ(queue.GetItemByIndex(1)->GetID(), "b");
    EXPECT_EQ(queue.GetItemByIndex(3), nullptr);
    EXPECT_EQ(queue.GetItemByIndex(-1), nullptr);
    EXPECT_EQ(queue.GetCount(), 3);
}

TEST(QueuesKeyed, DeleteByIDRemovesOnlyTheFirstMatch)
{
    TqelQueue queue;
    for (const char* id : {"a", "b", "a"})
        queue.AddItem(Item(id));
    EXPECT_TRUE(queue.DeleteItem(std::string("a")));
    EXPECT_EQ(IDs(queue), "ba");
    EXPECT_FALSE(queue.DeleteItem(std::string("z")));
    EXPECT_EQ(queue.GetCount(), 2);
}

TEST(QueuesKeyed, DeleteByIndexOnlyInsideTheList)
{
    struct Case {
        std::int32_t index;
        bool deleted;
        const char* left;
    };
    for (const Case& c : {Case{0, true, "bc"}, Case{2, true, "ab"}, Case{3, false, "abc"}, Case{-1, false, "abc"}}) {
        TqelQueue queue;
        for (const char* id : {"a", "b", "c"})
            queue.AddItem(Item(id));
        EXPECT_EQ(queue.DeleteItem(c.index), c.deleted) << c.index;
        EXPECT_EQ(IDs(queue), c.left) << c.index;
    }
}

TEST(QueuesKeyed, TypedLookupCastsToTheItemClass)
{
    TqelQueue queue;
    queue.AddItem(std::make_shared<TqelQueueItemChannel>(nullptr, "G1", "room"));
    queue.AddItem(Item("plain"));
    auto channel = queue.GetItemAs<TqelQueueItemChannel>("G1");
    ASSERT_NE(channel, nullptr);
    EXPECT_EQ(channel->Queue(), "room");
    EXPECT_EQ(queue.GetItemAs<TqelQueueItemChannel>("plain"), nullptr);
}

TEST(QueuesKeyed, RemovedItemLivesOnForItsHolderAndTheContainerKeepsNoReference)
{
    for (bool own : {false, true}) {
        TqelQueue queue;
        queue.SetOwnObjects(own);
        auto held = Item("kept");
        std::weak_ptr<TqelQueueItemBase> dropped = [&] {
            auto item = Item("gone");
            queue.AddItem(item);
            return std::weak_ptr<TqelQueueItemBase>(item);
        }();
        queue.AddItem(held);

        EXPECT_FALSE(dropped.expired());
        EXPECT_TRUE(queue.DeleteItem(std::string("gone")));
        EXPECT_TRUE(dropped.expired()) << "OwnObjects " << own;
        EXPECT_TRUE(queue.DeleteItem(std::string("kept")));
        EXPECT_EQ(held.use_count(), 1) << "OwnObjects " << own;
        EXPECT_EQ(held->GetID(), "kept");
    }
}

TEST(QueuesFIFO, DropsTheOldestWhenFull)
{
    struct Case {
        std::int32_t maxItems;
        const char* added;
        const char* left;
    };
    for (const Case& c : {Case{2, "ABC", "BC"}, Case{1, "ABC", "C"}, Case{0, "ABC", "ABC"}, Case{-1, "AB", "AB"},
                          Case{3, "ABAB", "BAB"}}) {
        TqelFIFOQueue fifo;
        fifo.SetMaxItems(c.maxItems);
        for (const char* p = c.added; *p; ++p)
            fifo.AddItem(Item(std::string(1, *p)));
        EXPECT_EQ(IDs(fifo), c.left) << c.maxItems << " " << c.added;
    }
}

TEST(QueuesFIFO, LoweredLimitHoldsAgainAfterTheNextAdd)
{
    TqelFIFOQueue fifo;
    for (const char* id : {"a", "b", "c", "d"})
        fifo.AddItem(Item(id));
    fifo.SetMaxItems(2);
    fifo.AddItem(Item("e"));
    EXPECT_EQ(IDs(fifo), "de");
}

TEST(QueuesFIFO, AddIfAbsentKeepsOneItemPerID)
{
    TqelFIFOQueue fifo;
    fifo.SetMaxItems(3);
    EXPECT_TRUE(fifo.AddItemIfAbsent(Item("a")));
    EXPECT_FALSE(fifo.AddItemIfAbsent(Item("a")));
    EXPECT_TRUE(fifo.AddItemIfAbsent(Item("b")));
    EXPECT_EQ(IDs(fifo), "ab");
}

TEST(QueuesKeyed, ItemsAreFreedAfterTheLocksAreLeft)
{
    struct Case {
        const char* name;
        std::function<void(std::atomic<int>&, std::atomic<int>&)> run;
    };
    auto probe = [](const std::string& id, std::vector<TqelCriticalSection*> watched, std::atomic<int>& destroyed,
                    std::atomic<int>& underLock) {
        return std::make_shared<LockProbe>(id, std::move(watched), destroyed, underLock);
    };
    const std::vector<Case> cases{
        {"DeleteByID",
         [&](auto& d, auto& u) {
             TqelQueue q;
             q.AddItem(probe("a", {&q.CS()}, d, u));
             q.DeleteItem(std::string("a"));
         }},
        {"DeleteByIndex",
         [&](auto& d, auto& u) {
             TqelQueue q;
             q.AddItem(probe("a", {&q.CS()}, d, u));
             q.DeleteItem(0);
         }},
        {"Clear",
         [&](auto& d, auto& u) {
             TqelQueue q;
             q.AddItem(probe("a", {&q.CS()}, d, u));
             q.Clear();
         }},
        {"FIFOEviction",
         [&](auto& d, auto& u) {
             TqelFIFOQueue q;
             q.SetMaxItems(1);
             q.AddItem(probe("a", {&q.CS()}, d, u));
             q.AddItem(Item("b"));
         }},
        {"CacheQueueDelete",
         [&](auto& d, auto& u) {
             TqelCacheQueue q;
             q.SetCacheSize(1);
             q.AddItem(probe("a", {&q.Queue().CS(), &q.Cache().CS()}, d, u));
             q.GetItem("a");
             q.DeleteItem("a");
         }},
        {"CacheQueueClear",
         [&](auto& d, auto& u) {
             TqelCacheQueue q;
             q.SetCacheSize(1);
             q.AddItem(probe("a", {&q.Queue().CS(), &q.Cache().CS()}, d, u));
             q.GetItem("a");
             q.Clear();
         }},
        {"NamedListClear",
         [&](auto& d, auto& u) {
             TqelQueueNameListBase names;
             auto queue = names.GetQueueByName("q");
             names.AddItem(std::make_shared<TqelQueueNameItemBase>("a", "q"));
             queue->AddItem(probe("b", {&names.CS(), &queue->CS()}, d, u));
             queue.reset();
             names.Clear();
         }},
    };
    for (const Case& c : cases) {
        std::atomic<int> destroyed{0}, underLock{0};
        c.run(destroyed, underLock);
        EXPECT_EQ(destroyed.load(), 1) << c.name;
        EXPECT_EQ(underLock.load(), 0) << c.name;
    }
}

// ---------------------------------------------------------------------------------------------
// Cache queue
// ---------------------------------------------------------------------------------------------

TEST(QueuesCache, AlternatingLookupsWithCacheSizeOneMissTheCacheAndFindTheFullQueue)
{
    TqelCacheQueue queue;
    queue.SetCacheSize(1);
    auto a = Item("A");
    auto b = Item("B");
    queue.AddItem(a);
    queue.AddItem(b);
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(queue.GetItem("A"), a);
        EXPECT_EQ(IDs(queue.Cache()), "A");
        EXPECT_EQ(queue.GetItem("B"), b);
        EXPECT_EQ(IDs(queue.Cache()), "B");
    }
    EXPECT_EQ(queue.GetCount(), 2) << "the cache never takes items out of the queue";
}

TEST(QueuesCache, HitIsServedFromTheCacheWithoutCachingItTwice)
{
    TqelCacheQueue queue;
    queue.SetCacheSize(3);
    for (const char* id : {"A", "B", "C"})
        queue.AddItem(Item(id));
    queue.GetItem("B");
    queue.GetItem("A");
    queue.GetItem("B");
    EXPECT_EQ(IDs(queue.Cache()), "BA");
    EXPECT_EQ(queue.GetItem("Z"), nullptr);
    EXPECT_EQ(IDs(queue.Cache()), "BA");
}

TEST(QueuesCache, WithoutCacheSizeLookupsLeaveTheCacheEmpty)
{
    TqelCacheQueue queue;
    queue.AddItem(Item("A"));
    EXPECT_NE(queue.GetItem("A"), nullptr);
    EXPECT_EQ(queue.Cache().GetCount(), 0);
}

TEST(QueuesCache, DeleteRemovesTheItemFromCacheAndQueue)
{
    TqelCacheQueue queue;
    queue.SetCacheSize(2);
    queue.AddItem(Item("A"));
    queue.AddItem(Item("B"));
    queue.GetItem("A");

    EXPECT_TRUE(queue.DeleteItem("A"));
    EXPECT_EQ(queue.Cache().GetCount(), 0);
    EXPECT_EQ(queue.GetItem("A"), nullptr);
    EXPECT_FALSE(queue.DeleteItem("A"));
    EXPECT_EQ(queue.GetCount(), 1);
}

TEST(QueuesCache, DeleteWhileCachingIsOffStillForgetsTheCachedItem)
{
    TqelCacheQueue queue;
    queue.SetCacheSize(2);
    queue.AddItem(Item("A"));
    queue.GetItem("A");
    queue.SetCacheSize(0);
    queue.DeleteItem("A");
    queue.SetCacheSize(2);
    EXPECT_EQ(queue.GetItem("A"), nullptr);
}

TEST(QueuesCache, DuplicateIDsAreFoundInTurnAsEachIsDeleted)
{
    TqelCacheQueue queue;
    queue.SetCacheSize(2);
    auto first = Item("A");
    auto second = Item("A");
    queue.AddItem(first);
    queue.AddItem(second);
    EXPECT_EQ(queue.GetItem("A"), first);
    EXPECT_TRUE(queue.DeleteItem("A"));
    EXPECT_EQ(queue.GetItem("A"), second);
}

TEST(QueuesCache, ClearEmptiesCacheAndQueue)
{
    TqelCacheQueue queue;
    queue.SetCacheSize(2);
    queue.AddItem(Item("A"));
    queue.GetItem("A");
    queue.Clear();
    EXPECT_EQ(queue.GetCount(), 0);
    EXPECT_EQ(queue.Cache().GetCount(), 0);
    EXPECT_EQ(queue.GetItem("A"), nullptr);
}

// ---------------------------------------------------------------------------------------------
// Grouped cache queues
// ---------------------------------------------------------------------------------------------

TEST(QueuesGrouped, GroupKeyIsTheIDPrefix)
{
    struct Case {
        std::int32_t level;
        const char* id;
        const char* key;
    };
    TqelCacheQueueListBase list;
    for (const Case& c : {Case{1, "ABC", "A"}, Case{2, "ABC", "AB"}, Case{5, "AB", "AB"}, Case{0, "ABC", ""},
                          Case{-1, "ABC", ""}, Case{1, "", ""}}) {
        list.SetGroupLevel(c.level);
        EXPECT_EQ(list.GroupKey(c.id), c.key) << c.level << " " << c.id;
    }
}

TEST(QueuesGrouped, CountIsTheSumOverGroups)
{
    TqelCacheQueueList list;
    EXPECT_EQ(list.GroupLevel(), 1);
    EXPECT_EQ(list.CacheSize(), 0);
    for (const char* id : {"A1", "A2", "A3", "B1", "B2", "B3", "B4"})
        list.AddItem(Item(id));
    EXPECT_EQ(list.GetCount(), 7);
    EXPECT_EQ(list.QueueCache().Snapshot().size(), 2u) << "two groups";
    EXPECT_EQ(list.QueueCache().GetQueue("B")->GetCount(), 4);
}

TEST(QueuesGrouped, LookupOfAMissingGroupCreatesItEmpty)
{
    TqelCacheQueueList list;
    list.SetCacheSize(5);
    list.AddItem(Item("A1"));
    EXPECT_EQ(list.GetItem("C1"), nullptr);
    auto groups = list.QueueCache().Snapshot();
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[1]->QueueName(), "C");
    EXPECT_EQ(groups[1]->GetCount(), 0);
    EXPECT_EQ(groups[1]->CacheSize(), 5);
    EXPECT_TRUE(groups[1]->OwnObjects());
    EXPECT_FALSE(list.DeleteItem("D1"));
    EXPECT_EQ(list.QueueCache().Snapshot().size(), 3u);
}

TEST(QueuesGrouped, LookupAndDeleteWorkInTheItemsGroupWithItsCache)
{
    TqelCacheQueueListConnections registry;
    registry.SetCacheSize(2);
    registry.SetGroupLevel(2);
    for (const char* guid : {"AB01", "AB02", "AC01"})
        registry.AddItem(std::make_shared<TqelQueueItemConnection>(nullptr, guid));

    auto found = std::dynamic_pointer_cast<TqelQueueItemConnection>(registry.GetItem("AB02"));
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->GetID(), "AB02");
    EXPECT_EQ(IDs(registry.QueueCache().GetQueue("AB")->Cache()), "AB02");

    EXPECT_TRUE(registry.DeleteItem("AB02"));
    EXPECT_EQ(registry.GetItem("AB02"), nullptr);
    EXPECT_NE(registry.GetItem("AC01"), nullptr);
    EXPECT_EQ(registry.GetCount(), 2);
}

TEST(QueuesGrouped, GroupLevelZeroPutsEveryItemInOneGroup)
{
    TqelCacheQueueList list;
    list.SetGroupLevel(0);
    for (const char* id : {"A", "B", "C"})
        list.AddItem(Item(id));
    auto groups = list.QueueCache().Snapshot();
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0]->QueueName(), "");
    EXPECT_EQ(groups[0]->GetCount(), 3);
}

// ---------------------------------------------------------------------------------------------
// Named queues
// ---------------------------------------------------------------------------------------------

TEST(QueuesNamed, SameIDTwiceInOneQueueIsAddedOnce)
{
    TqelQueueListChannels channels;
    EXPECT_TRUE(channels.AddItem(std::make_shared<TqelQueueItemChannel>(nullptr, "G1", "news")));
    EXPECT_FALSE(channels.AddItem(std::make_shared<TqelQueueItemChannel>(nullptr, "G1", "news")));
    EXPECT_TRUE(channels.AddItem(std::make_shared<TqelQueueItemChannel>(nullptr, "G1", "sport")));
    EXPECT_TRUE(channels.AddItem(std::make_shared<TqelQueueItemChannel>(nullptr, "G1", "News")))
        << "queue names compare with letter case";
    EXPECT_EQ(channels.GetCount(), 3);
    EXPECT_EQ(channels.GetQueueByName("news")->GetCount(), 1);
}

TEST(QueuesNamed, GetQueueByNameCreatesAnEmptyQueueThatIsListed)
{
    TqelQueueNameListBase names;
    EXPECT_TRUE(names.OwnObjects());
    names.AddItem(NameItem("x", "first"));
    auto queue = names.GetQueueByName("second");
    EXPECT_EQ(queue->GetCount(), 0);
    EXPECT_EQ(queue->QueueName(), "second");
    EXPECT_EQ(names.GetQueueByName("second"), queue) << "found, not made again";
    EXPECT_EQ(names.GetQueuesDelimitedText(), "second,first");
}

TEST(QueuesNamed, DelimitedTextQuotesNamesThatNeedIt)
{
    struct Case {
        const char* name;
        const char* written;
    };
    for (const Case& c : {Case{"plain", "plain"}, Case{"a b", "\"a b\""}, Case{"x,y", "\"x,y\""},
                          Case{"say \"hi\"", "\"say \"\"hi\"\"\""}, Case{"tab\there", "\"tab\there\""},
                          Case{"caf\xC3\xA9", "caf\xC3\xA9"}, Case{"", ""}}) {
        TqelQueueNameListBase names;
        names.GetQueueByName(c.name);
        EXPECT_EQ(names.GetQueuesDelimitedText(), c.written) << c.name;
    }
}

TEST(QueuesNamed, DeleteByIDLeavesEveryQueue)
{
    TqelQueueNameListBase names;
    for (const char* queue : {"q1", "q2", "q3"})
        names.AddItem(NameItem("x", queue));
    names.AddItem(NameItem("y", "q2"));
    names.DeleteItem(std::string("x"));
    EXPECT_EQ(names.GetCount(), 1);
    EXPECT_EQ(IDs(*names.GetQueueByName("q2")), "y");
    EXPECT_EQ(names.GetQueuesDelimitedText(), "q3,q2,q1") << "empty queues stay";
}

TEST(QueuesNamed, DeleteFromOneQueue)
{
    struct Case {
        const char* queue;
        const char* id;
        bool deleted;
    };
    for (const Case& c : {Case{"q1", "x", true}, Case{"q1", "y", false}, Case{"nope", "x", false}}) {
        TqelQueueNameListBase names;
        names.AddItem(NameItem("x", "q1"));
        names.AddItem(NameItem("x", "q2"));
        EXPECT_EQ(names.DeleteItem(c.queue, c.id), c.deleted) << c.queue << " " << c.id;
        EXPECT_EQ(names.GetCount(), c.deleted ? 1 : 2);
        EXPECT_EQ(names.GetQueuesDelimitedText(), "q2,q1") << "a delete never makes a queue";
    }
}

TEST(QueuesNamed, ClearRemovesTheQueues)
{
    TqelQueueNameListBase names;
    names.AddItem(NameItem("x", "q1"));
    names.GetQueueByName("q2");
    names.Clear();
    EXPECT_EQ(names.GetCount(), 0);
    EXPECT_EQ(names.GetQueuesDelimitedText(), "");
    EXPECT_EQ(names.FindQueue("q1"), nullptr);
}

// ---------------------------------------------------------------------------------------------
// Concurrency
// ---------------------------------------------------------------------------------------------

namespace {

constexpr int Threads = 4;
constexpr int Iterations = 3000;

// IDs shared by all threads, spread over several groups.
std::string SharedID(std::uint32_t n)
{
    static constexpr char Hex[] = "0123456789ABCDEF";
    return std::string{Hex[n % 4], Hex[(n / 4) % 16]} + "ID";
}

template <class Body>
void RunThreads(Body body)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t)
        threads.emplace_back([&body, t] {
            std::mt19937 random(static_cast<std::uint32_t>(t) + 1);
            for (int i = 0; i < Iterations; ++i)
                body(random);
        });
    for (auto& thread : threads)
        thread.join();
}

} // namespace

TEST(QueuesConcurrency, GroupedCacheListKeepsCountsAndCachesConsistent)
{
    TqelCacheQueueList list;
    list.SetCacheSize(2);
    list.SetGroupLevel(1);
    std::atomic<int> added{0}, deleted{0}, wrongItem{0};

    RunThreads([&](std::mt19937& random) {
        const std::string id = SharedID(random() % 24);
        switch (random() % 3) {
        case 0:
            list.AddItem(Item(id));
            ++added;
            break;
        case 1:
            if (auto item = list.GetItem(id); item && item->GetID() != id)
                ++wrongItem;
            break;
        default:
            if (list.DeleteItem(id))
                ++deleted;
        }
    });

    EXPECT_EQ(wrongItem.load(), 0);
    EXPECT_EQ(list.GetCount(), added.load() - deleted.load());
    for (const auto& group : list.QueueCache().Snapshot()) {
        const auto queued = group->Queue().Snapshot();
        for (const auto& cached : group->Cache().Snapshot())
            EXPECT_NE(std::find(queued.begin(), queued.end(), cached), queued.end())
                << "cached item " << cached->GetID() << " is no longer in its group";
        for (std::uint32_t n = 0; n < 24; ++n) {
            const std::string id = SharedID(n);
            if (list.QueueCache().GroupKey(id) != group->QueueName())
                continue;
            const bool present = std::any_of(queued.begin(), queued.end(),
                                             [&](const auto& item) { return item->GetID() == id; });
            EXPECT_EQ(list.GetItem(id) != nullptr, present) << id;
        }
    }
}

TEST(QueuesConcurrency, NamedListHoldsEachIDOncePerQueue)
{
    TqelQueueListChannels channels;
    std::atomic<int> added{0}, deleted{0}, wrongItem{0};
    const std::array<std::string, 3> names{"red", "green", "blue"};

    RunThreads([&](std::mt19937& random) {
        const std::string id = SharedID(random() % 8);
        const std::string& name = names[random() % names.size()];
        switch (random() % 3) {
        case 0:
            if (channels.AddItem(std::make_shared<TqelQueueItemChannel>(nullptr, id, name)))
                ++added;
            break;
        case 1:
            if (auto item = channels.GetQueueByName(name)->GetItemAs<TqelQueueItemChannel>(id);
                item && (item->GetID() != id || item->Queue() != name))
                ++wrongItem;
            break;
        default:
            if (channels.DeleteItem(name, id))
                ++deleted;
        }
    });

    EXPECT_EQ(wrongItem.load(), 0);
    EXPECT_EQ(channels.GetCount(), added.load() - deleted.load());
    for (const auto& queue : channels.Snapshot()) {
        const auto items = queue->Snapshot();
        for (std::size_t i = 0; i < items.size(); ++i)
            for (std::size_t j = i + 1; j < items.size(); ++j)
                EXPECT_NE(items[i]->GetID(), items[j]->GetID()) << queue->QueueName();
    }
    EXPECT_EQ(channels.Snapshot().size(), names.size());
}

TEST(QueuesConcurrency, FIFOStaysWithinItsLimit)
{
    TqelFIFOQueue fifo;
    fifo.SetMaxItems(5);
    std::atomic<int> overLimit{0};

    RunThreads([&](std::mt19937& random) {
        const std::string id = SharedID(random() % 16);
        if (random() % 2 == 0)
            fifo.AddItem(Item(id));
        else
            fifo.DeleteItem(id);
        if (fifo.GetCount() > 5)
            ++overLimit;
    });

    EXPECT_EQ(overLimit.load(), 0);
    EXPECT_LE(fifo.GetCount(), 5);
}
