// The notification pipeline: the queue on its own, then packets fetched from the fake device
// through the real fetch thread, converted, queued and delivered on the two delivery threads.
#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "channel_fixture.h"
#include "driver/iot_internal.h"

namespace orvik::test {
namespace {

// ---- The queue -------------------------------------------------------------------------
BYTE* NewPacket(DWORD tag) {
  // Packets must come from the pool's own allocator, since the queue frees what it still holds
  // when it closes. Put() takes the packet over when it succeeds; when it refuses, the caller
  // still owns it and must free it.
  BYTE* p = IotAllocPacket(sizeof(NotificationPacket));
  std::memset(p, 0, sizeof(NotificationPacket));
  // The sequence field carries the tag, so a packet can be recognised after its passage through
  // the queue.
  reinterpret_cast<NotificationPacket*>(p)->Record.dwActionInfo = tag;
  return p;
}
DWORD TagOf(BYTE* p) { return reinterpret_cast<NotificationPacket*>(p)->Record.dwActionInfo; }

// These tests use a queue by itself, with no channel, device or pipeline behind it.
class IotQueueTest : public OrvikTest {};

TEST_F(IotQueueTest, FifoWithCountAndLimit) {
  IotQueue q;
  ASSERT_TRUE(q.Create(3));
  // On an empty queue TryTake() returns null at once, so it can serve as the end condition of a
  // drain loop.
  EXPECT_EQ(q.TryTake(), nullptr);
  for (DWORD i = 1; i <= 3; ++i) ASSERT_TRUE(q.Put(NewPacket(i)));
  BYTE* extra = NewPacket(4);
  EXPECT_FALSE(q.Put(extra));  // at the limit: the caller keeps it
  IotFreePacket(extra);
  EXPECT_EQ(q.Count(), 3);
  q.Wait();  // signalled by the puts: returns at once
  for (DWORD i = 1; i <= 3; ++i) {
    BYTE* p = q.TryTake();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(TagOf(p), i);
    IotFreePacket(p);
  }
  // With the queue emptied, Take() comes back with null in place of a packet, so its caller has to
  // test the result.
  EXPECT_EQ(q.Take(), nullptr);
  EXPECT_EQ(q.Count(), 0);
  q.Destroy();
}

TEST_F(IotQueueTest, CloseFreesWhatIsQueuedAndRefusesMore) {
  IotQueue q;
  // The largest 32-bit limit, which in practice means none.
  ASSERT_TRUE(q.Create(0xFFFFFFFFu));
  for (DWORD i = 0; i < 5; ++i) ASSERT_TRUE(q.Put(NewPacket(i)));
  // Close() returns how many packets it freed, which is how the five are accounted for without
  // being taken out.
  EXPECT_EQ(q.Close(), 5);
  EXPECT_EQ(q.Count(), 0);
  EXPECT_EQ(q.TryTake(), nullptr);
  // After the close a late producer is refused just as at the limit, and must free its packet
  // itself.
  BYTE* late = NewPacket(9);
  EXPECT_FALSE(q.Put(late));
  IotFreePacket(late);
  q.Destroy();
}

TEST_F(IotQueueTest, DestroyReleasesAWaitingThread) {
  IotQueue q;
  ASSERT_TRUE(q.Create(0xFFFFFFFFu));
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    // No packet is put and nobody calls Wake(), so Destroy() is the one thing that can end this
    // wait.
    q.Wait();
    returned = true;
  });
  while (!__atomic_load_n(&q.bWaiting, __ATOMIC_ACQUIRE)) std::this_thread::yield();
  // The loop above made sure that the other thread has announced its wait, so this runs against a
  // real waiter and not one still on its way.
  q.Destroy();
  waiter.join();
  EXPECT_TRUE(returned);
  // The queue lives on this stack frame, so no thread may be left inside it when the test returns.
  // Both marks must be back at zero.
  EXPECT_EQ(q.lWaiters, 0);
  EXPECT_EQ(q.bWaiting, 0);
}

TEST_F(IotQueueTest, BlocksOfAStormGoBackToTheHeap) {
  // A storm: thousands of packets queued at once, then all delivered and freed.
  IotQueue q;
  ASSERT_TRUE(q.Create(0xFFFFFFFFu));
  for (DWORD i = 0; i < 6000; ++i) ASSERT_TRUE(q.Put(NewPacket(i)));
  // The packets are freed on another thread than the one that allocated them, as in the pipeline.
  // Threads keep a small stock of their own, so this is the case in which blocks could pile up on
  // the freeing side.
  std::thread delivery([&] {
    while (BYTE* p = q.TryTake()) IotFreePacket(p);
  });
  delivery.join();  // the delivery thread's own stock goes to the shared one as it ends
  q.Destroy();
  // One size class was used: its shared stock and this thread's, not the storm's 6000.
  EXPECT_LE(IotPooledPacketBlocks(), 384u) << "the idle pool stays small";
}

TEST_F(IotQueueTest, WakeReleasesAWaiter) {
  IotQueue q;
  ASSERT_TRUE(q.Create(0xFFFFFFFFu));
  std::thread waiter([&] { q.Wait(); });
  // This may run before the waiter has reached Wait(). The wake-up must then be remembered, or the
  // join below would not return.
  q.Wake();
  waiter.join();
  q.Destroy();
}

// ---- What the callbacks saw ------------------------------------------------------------
struct Seen {
  DWORD kind = 0;
  LONG result = 0;
  DWORD context = 0;
  DWORD sequence = 0;
  DWORD user = 0;
  DWORD thread = 0;
  int priority = 0;
  // The null flags are kept beside the texts because an empty string could not tell a null pointer
  // from an empty text. They start as true, which is also what a boot record leaves.
  bool fileNull = true, virusNull = true, extraNull = true;
  std::u16string file, virus, extra;
  bool containerNull[IOT_CONTAINER_SLOTS] = {};
  std::u16string container[IOT_CONTAINER_SLOTS];
  bool moreNull[IOT_MORE_TEXT_SLOTS] = {};
  std::u16string more[IOT_MORE_TEXT_SLOTS];
  BootScanResult boot{};
  BYTE detectFlags = 0;
};

// Guards g_seen, which both delivery threads append to while the test thread reads it.
std::mutex g_mu;
std::vector<Seen> g_seen;
// Counts the callbacks now held at the gate. The tear-down waits for it to reach zero.
std::atomic<int> g_blocking{0};
HANDLE g_gate = nullptr;         // a blocking callback waits for this
HANDLE g_inside = nullptr;       // set when a blocking callback has started

void Take(const WCHAR* p, bool& isNull, std::u16string& text) {
  isNull = p == nullptr;
  if (p) text = p;
}

// Copies everything out of the record while the callback runs. The text pointers lead into the
// packet's memory, so keeping them for later checks would not do.
void Record(DetectionRecord* r, DWORD user) {
  Seen s;
  s.kind = r->dwKind;
  s.result = r->nResult;
  s.context = r->hContext;
  s.sequence = r->dwActionInfo;
  s.user = user;
  s.thread = GetCurrentThreadId();
  // Taken inside the callback, to show at which priority the delivery thread calls it.
  s.priority = GetThreadPriority(GetCurrentThread());
  s.detectFlags = r->bDetectFlags;
  // The kind decides what may be read: a boot record carries its result as plain bytes, and
  // following its file, virus or container pointers would treat such bytes as addresses.
  if (r->dwKind == IOT_KIND_BOOT) {
    s.boot = r->BootResult;
  } else {
    Take(r->pszFileName, s.fileNull, s.file);
    Take(r->pszVirusName, s.virusNull, s.virus);
    Take(r->pszVirusExtra, s.extraNull, s.extra);
    for (DWORD i = 0; i < IOT_CONTAINER_SLOTS; ++i) Take(r->apszContainer[i], s.containerNull[i], s.container[i]);
  }
  // The extra texts are read for both sorts of record.
  for (DWORD i = 0; i < IOT_MORE_TEXT_SLOTS; ++i) Take(r->apszMoreText[i], s.moreNull[i], s.more[i]);
  // Locked after all the copying, so the two delivery threads hold each other up just for the
  // append.
  std::lock_guard<std::mutex> lock(g_mu);
  g_seen.push_back(std::move(s));
}

void Recorder(DetectionRecord* r, DWORD user) { Record(r, user); }

// Records, then blocks until the gate opens.
void Blocker(DetectionRecord* r, DWORD user) {
  // Recorded before the event is set: when a test sees g_inside, this callback already counts in
  // SeenCount(), and totals awaited later have to include it.
  Record(r, user);
  ++g_blocking;
  SetEvent(g_inside);
  WaitForSingleObject(g_gate, INFINITE);
  --g_blocking;
}

// Records first, so that a callback that throws still counts as delivered. User 1 throws a
// standard exception and 2 a plain int, which a handler for std::exception would let through;
// other values return normally.
void Thrower(DetectionRecord* r, DWORD user) {
  Record(r, user);
  if (user == 1) throw std::runtime_error("callback failed");
  if (user == 2) throw 42;
}

class IotNotifyTest : public ChannelTest {
 protected:
  // The results are global, so those of the previous test are dropped first. Both events must
  // exist before Open(), because callbacks may use them as soon as the channel is up.
  void SetUp() override {
    ChannelTest::SetUp();
    {
      std::lock_guard<std::mutex> lock(g_mu);
      g_seen.clear();
    }
    // Manual reset: once opened, the gate stays open for every blocked callback. g_inside resets
    // itself, so one wait uses up one callback's signal.
    g_gate = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    g_inside = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    Open(Recorder, 0);
  }
  void TearDown() override {
    // Opens the gate ahead of the base tear-down, so that a callback still blocked does not hold
    // up the shut-down.
    SetEvent(g_gate);
    ChannelTest::TearDown();
    // A stuck callback can outlive its channel, so the handles may be closed just when none is
    // left waiting on them.
    WaitUntil([] { return g_blocking.load() == 0; });
    CloseHandle(g_gate);
    CloseHandle(g_inside);
  }
  static size_t SeenCount() {
    std::lock_guard<std::mutex> lock(g_mu);
    return g_seen.size();
  }
  // Returns a copy, so that the tests can walk through it without holding the lock against the
  // delivery threads.
  static std::vector<Seen> SeenCopy() {
    std::lock_guard<std::mutex> lock(g_mu);
    return g_seen;
  }
  // Queues the packets, signals the driver's event and waits until n callbacks in all ran.
  void Deliver(std::vector<std::vector<BYTE>> packets, size_t n) {
    for (auto& p : packets) fake().QueuePacket(std::move(p));
    ASSERT_TRUE(fake().Notify());
    // A failing ASSERT leaves this helper and not the calling test. It also needs a void function,
    // which is why Deliver() returns nothing.
    ASSERT_TRUE(WaitUntil([&] { return SeenCount() >= n; })) << SeenCount() << " of " << n;
  }
  Seen One(std::vector<BYTE> packet) {
    // Deliver() waits for a total since the test began, so the new packet is the count so far plus
    // one.
    size_t before = SeenCount();
    std::vector<std::vector<BYTE>> v;
    // Moved in by push_back because a braced list would copy the packet.
    v.push_back(std::move(packet));
    Deliver(std::move(v), before + 1);
    return SeenCopy().back();
  }
};

TEST_F(IotNotifyTest, VirusFoundFileReachesItsCallbackWithPointers) {
  PacketBuilder b;
  // Depth 2 makes container slots 0 and 1 valid. Slot 2 is filled too, and must still arrive as
  // null.
  b.Kind(IOT_KIND_FILE).Result(1).Depth(2).Callback(Recorder, 0x77).Sequence(5);
  b.File(u"inner.exe").Virus(u"EICAR_Test").Extra(u"extra").Container(0, u"C:\\a.zip").Container(1, u"b.zip");
  b.Container(2, u"beyond depth").MoreText(1, u"more");
  b.record().bDetectFlags = 0x30;
  Seen s = One(b.Build());
  EXPECT_EQ(s.user, 0x77u);
  EXPECT_EQ(s.sequence, 5u);
  EXPECT_EQ(s.file, u"inner.exe");
  EXPECT_EQ(s.virus, u"EICAR_Test");
  EXPECT_EQ(s.extra, u"extra");
  EXPECT_EQ(s.container[0], u"C:\\a.zip");
  EXPECT_EQ(s.container[1], u"b.zip");
  for (DWORD i = 2; i < IOT_CONTAINER_SLOTS; ++i) EXPECT_TRUE(s.containerNull[i]) << i;
  // Slot 0 was not set and slot 1 was: the texts keep their places and do not move up.
  EXPECT_TRUE(s.moreNull[0]);
  EXPECT_EQ(s.more[1], u"more");
  EXPECT_EQ(s.detectFlags, 0x30);
  EXPECT_NE(s.thread, GetCurrentThreadId());
  // The delivery thread drops back from the dispatcher's boost before the callback.
  EXPECT_EQ(s.priority, THREAD_PRIORITY_ABOVE_NORMAL);
}

// A result of 0 outweighs the rest: virus and container texts are present and the depth is 1, yet
// they must not reach the callback.
TEST_F(IotNotifyTest, CleanFileHasNoVirusNameAndNoContainers) {
  PacketBuilder b;
  b.Kind(IOT_KIND_FILE).Result(0).Depth(1).Callback(Recorder, 0);
  b.File(u"clean.txt").Virus(u"stale").Extra(u"stale").Container(0, u"stale.zip");
  Seen s = One(b.Build());
  EXPECT_EQ(s.file, u"clean.txt");
  EXPECT_TRUE(s.virusNull);
  EXPECT_TRUE(s.extraNull);
  for (bool n : s.containerNull) EXPECT_TRUE(n);
}

// A negative result drops the virus name like a clean one but keeps the containers up to the
// depth: with depth 1, slot 0 stays and slot 1 becomes null.
TEST_F(IotNotifyTest, EngineErrorInsideAnArchiveKeepsItsContainers) {
  PacketBuilder b;
  b.Kind(IOT_KIND_FILE).Result(-3).Depth(1).Callback(Recorder, 0);
  b.File(u"broken.doc").Virus(u"stale").Container(0, u"C:\\z.zip").Container(1, u"beyond");
  Seen s = One(b.Build());
  EXPECT_TRUE(s.virusNull);
  EXPECT_EQ(s.container[0], u"C:\\z.zip");
  EXPECT_TRUE(s.containerNull[1]);
}

// Depth -1 leaves no valid container, while the positive result still keeps the virus name. The
// two fields are judged separately.
TEST_F(IotNotifyTest, SummaryRecordHasNoContainers) {
  PacketBuilder b;
  b.Kind(IOT_KIND_FILE).Result(1).Depth(-1).Callback(Recorder, 0);
  b.File(u"C:\\a.zip").Virus(u"V").Container(0, u"stale");
  Seen s = One(b.Build());
  EXPECT_EQ(s.virus, u"V");
  EXPECT_TRUE(s.containerNull[0]);
}

TEST_F(IotNotifyTest, BootRecordKeepsItsBytes) {
  PacketBuilder b;
  b.Kind(IOT_KIND_BOOT).Result(1).Callback(Recorder, 0);
  b.record().BootResult.dwDrive = 3;
  // Five non-zero bytes, of which the last is checked, show that the conversion of offsets to
  // pointers does not touch a boot record's content.
  std::memset(b.record().BootResult.abReserved4, 0xAB, 5);
  std::strcpy(b.record().BootResult.szVirusName, "Stoned.Boot");
  b.MoreText(3, u"note");
  Seen s = One(b.Build());
  EXPECT_EQ(s.kind, IOT_KIND_BOOT);
  EXPECT_EQ(s.boot.dwDrive, 3u);
  EXPECT_EQ(s.boot.abReserved4[4], 0xAB);
  EXPECT_STREQ(s.boot.szVirusName, "Stoned.Boot");
  // The extra texts are converted for boot records as well, although the other text fields are
  // not.
  EXPECT_EQ(s.more[3], u"note");
}

// With result 1 and depth 1 a file record would keep its virus name and first container. Here the
// kind alone removes them.
TEST_F(IotNotifyTest, OtherFileEventHasOnlyItsFileName) {
  PacketBuilder b;
  b.Kind(IOT_KIND_OTHER_FILE_EVENT).Result(1).Depth(1).Callback(Recorder, 0);
  b.File(u"renamed.txt").Virus(u"not one").Container(0, u"no");
  Seen s = One(b.Build());
  EXPECT_EQ(s.file, u"renamed.txt");
  EXPECT_TRUE(s.virusNull);
  EXPECT_TRUE(s.containerNull[0]);
}

TEST_F(IotNotifyTest, OffsetsOutsideThePacketBecomeNull) {
  PacketBuilder b;
  b.Kind(IOT_KIND_FILE).Result(1).Callback(Recorder, 0);
  b.File(u"f").Virus(u"v");
  // 100000 lies far behind the packet's end. The largest possible offset, set next, would wrap
  // round when added to the packet's address and end up just before it, so the offset itself has
  // to be compared with the size.
  b.record().pszVirusExtra = IotOffsetField(100000);
  b.record().apszMoreText[0] = IotOffsetField(UINT_PTR(-1));
  Seen s = One(b.Build());
  // A bad offset costs just its own field: the valid text beside it still arrives.
  EXPECT_EQ(s.virus, u"v");
  EXPECT_TRUE(s.extraNull);
  EXPECT_TRUE(s.moreNull[0]);
}

TEST_F(IotNotifyTest, UnterminatedLastTextEndsInsideTheCopy) {
  PacketBuilder b;
  b.Kind(IOT_KIND_FILE).Result(0).Callback(Recorder, 0).File(u"abc");
  std::vector<BYTE> p = b.Build();
  // Two bytes are one character, so the text now ends exactly at the packet's last byte.
  p.resize(p.size() - 2);  // drop the terminator of the only text
  // The header must state the shortened size, or the packet would claim bytes it does not have.
  reinterpret_cast<NotificationPacket*>(p.data())->cbPacket = DWORD(p.size());
  Seen s = One(std::move(p));
  EXPECT_EQ(s.file, u"abc");
}

TEST_F(IotNotifyTest, MalformedSizesAreNotDelivered) {
  std::vector<std::vector<BYTE>> packets;
  PacketBuilder small;
  small.Kind(IOT_KIND_FILE).Callback(Recorder, 0).Sequence(1);
  auto p = small.Build();
  reinterpret_cast<NotificationPacket*>(p.data())->cbPacket = 8;  // smaller than its header
  // push_back copies, so the change to p below does not reach the packet already in the list.
  packets.push_back(p);
  // One byte more than the fetch buffer holds. Together with the 8 above, both ends of the size
  // check are covered.
  reinterpret_cast<NotificationPacket*>(p.data())->cbPacket = IOT_PACKET_BUFFER_SIZE + 1;
  packets.push_back(p);
  PacketBuilder good;
  good.Kind(IOT_KIND_FILE).Callback(Recorder, 0).Sequence(3).File(u"ok");
  // A good packet behind the two bad ones shows that a refused size does not end the drain.
  packets.push_back(good.Build());
  Deliver(std::move(packets), 1);
  ASSERT_TRUE(WaitUntil([] { return FakeQxFilter::Instance().QueuedPackets() == 0; }));
  auto seen = SeenCopy();
  // The queue keeps its order and the good packet came last, so a bad one would have been recorded
  // before it and would show in this count.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].sequence, 3u);
}

TEST_F(IotNotifyTest, NullCallbackIsSkipped) {
  PacketBuilder none;
  // No Callback() call, so the record's callback stays null.
  none.Kind(IOT_KIND_FILE).Sequence(1).File(u"x");
  PacketBuilder some;
  some.Kind(IOT_KIND_FILE).Callback(Recorder, 0).Sequence(2).File(u"y");
  Deliver({none.Build(), some.Build()}, 1);
  auto seen = SeenCopy();
  // The packet without a callback was ahead in the same queue, so by now it has been passed over.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].sequence, 2u);
}

TEST_F(IotNotifyTest, OneSignalDrainsEverythingAndAnEndOrFailureStopsTheDrain) {
  // Three packets behind one signal.
  std::vector<std::vector<BYTE>> packets;
  for (DWORD i = 0; i < 3; ++i) {
    PacketBuilder b;
    b.Kind(IOT_KIND_FILE).Callback(Recorder, 0).Sequence(i).File(u"f");
    packets.push_back(b.Build());
  }
  Deliver(std::move(packets), 3);
  // Each fetch carries the driver context id; the drain ended with one empty fetch.
  ASSERT_TRUE(WaitUntil([] { return FakeQxFilter::Instance().CountOf(IOT_FN_FETCH_NOTIFICATION) == 4; }));
  for (const FakeCall& c : fake().CallsOf(IOT_FN_FETCH_NOTIFICATION)) {
    ASSERT_EQ(c.cbIn, 4u);
    DWORD id;
    // Copied out with memcpy because the input is a plain byte buffer.
    std::memcpy(&id, c.input.data(), 4);
    EXPECT_EQ(id, 0x5A5A0001u);
    EXPECT_EQ(c.cbOut, IOT_PACKET_BUFFER_SIZE);
  }
  // A failing fetch ends the drain without a callback; the next signal drains again.
  fake().ClearCalls();
  // The packet queued next is therefore present but cannot be fetched. One fetch and no more shows
  // that the drain gives up at the first failure and does not spin.
  fake().FailCall(IOT_FN_FETCH_NOTIFICATION, STATUS_UNSUCCESSFUL);
  PacketBuilder b;
  b.Kind(IOT_KIND_FILE).Callback(Recorder, 0).Sequence(9).File(u"f");
  fake().QueuePacket(b.Build());
  ASSERT_TRUE(fake().Notify());
  ASSERT_TRUE(WaitUntil([] { return FakeQxFilter::Instance().CountOf(IOT_FN_FETCH_NOTIFICATION) == 1; }));
  // Clears the failure and the call log, so the single fetch counted next belongs to the new
  // signal.
  fake().Reset();
  ASSERT_TRUE(fake().Notify());
  ASSERT_TRUE(WaitUntil([] { return FakeQxFilter::Instance().CountOf(IOT_FN_FETCH_NOTIFICATION) == 1; }));
  EXPECT_EQ(SeenCount(), 3u);  // the packet stayed with the driver; an empty fetch ended it
  // The builder can be built from again, which gives a fresh packet with the same content.
  fake().QueuePacket(b.Build());
  ASSERT_TRUE(fake().Notify());
  ASSERT_TRUE(WaitUntil([] { return SeenCount() == 4; }));
}

// Both sorts of packet are interleaved behind one signal. 300 of each stays far below the drop
// level of 2048, so clean reports may be mixed in without loss.
TEST_F(IotNotifyTest, EachQueueKeepsArrivalOrderOnItsOwnThread) {
  constexpr DWORD kEach = 300;
  std::vector<std::vector<BYTE>> packets;
  for (DWORD i = 0; i < kEach; ++i) {
    PacketBuilder rt;
    // Every third packet is a detection and the rest are clean: a detection must not overtake the
    // clean reports queued before it.
    rt.Kind(IOT_KIND_FILE).Result(DWORD(i % 3 == 0)).Callback(Recorder, 0).Sequence(i).File(u"rt");
    packets.push_back(rt.Build());
    PacketBuilder od;
    // Context 0 means real-time and any other on-demand. Two different contexts are used here and
    // must still share one queue and one thread.
    od.Kind(IOT_KIND_FILE).Context(0x7005 + (i % 2)).Callback(Recorder, 0).Sequence(i).File(u"od");
    packets.push_back(od.Build());
  }
  Deliver(std::move(packets), 2 * kEach);
  DWORD rtThread = 0, odThread = 0;
  DWORD rtNext = 0, odNext = 0;
  for (const Seen& s : SeenCopy()) {
    if (s.context == 0) {
      // The next number is expected exactly, so a lost, doubled or swapped packet fails here.
      EXPECT_EQ(s.sequence, rtNext++);
      // The first packet sets the thread that the later ones of its queue are compared with.
      if (!rtThread) rtThread = s.thread;
      EXPECT_EQ(s.thread, rtThread);
    } else {
      EXPECT_EQ(s.sequence, odNext++);
      if (!odThread) odThread = s.thread;
      EXPECT_EQ(s.thread, odThread);
    }
  }
  EXPECT_EQ(rtNext, kEach);
  EXPECT_EQ(odNext, kEach);
  EXPECT_NE(rtThread, odThread);
  EXPECT_NE(rtThread, GetCurrentThreadId());
  EXPECT_NE(odThread, GetCurrentThreadId());
}

TEST_F(IotNotifyTest, TheTwoDeliveryThreadsRunAtTheSameTime) {
  PacketBuilder rt;
  rt.Kind(IOT_KIND_FILE).Callback(Blocker, 0).Sequence(1).File(u"rt");
  fake().QueuePacket(rt.Build());
  ASSERT_TRUE(fake().Notify());
  // From here on the real-time thread is certain to be inside its callback.
  ASSERT_EQ(WaitForSingleObject(g_inside, 60000), WAIT_OBJECT_0);
  // The real-time callback is blocked; an on-demand packet is still delivered meanwhile.
  PacketBuilder od;
  od.Kind(IOT_KIND_FILE).Context(0x7002).Callback(Recorder, 0).Sequence(2).File(u"od");
  // Two in all: the blocked callback was recorded before it stopped at the gate.
  Deliver({od.Build()}, 2);
  // The first callback is still held, so the second was delivered during it and not after it.
  EXPECT_EQ(g_blocking.load(), 1);
  SetEvent(g_gate);
}

// The boost must not depend on whether the thread is waiting. One that is busy at the time would
// otherwise go on to a queued detection without it.
TEST_F(IotNotifyTest, EveryPutRaisesTheDeliveryThreadEvenWhileItWorks) {
  PacketBuilder first;
  first.Kind(IOT_KIND_FILE).Callback(Blocker, 0).Sequence(1).File(u"busy");
  fake().QueuePacket(first.Build());
  ASSERT_TRUE(fake().Notify());
  ASSERT_EQ(WaitForSingleObject(g_inside, 60000), WAIT_OBJECT_0);
  HANDLE delivery = g_pIotPipeline->threads[kIotRealTimeDelivery].hThread;
  EXPECT_EQ(GetThreadPriority(delivery), THREAD_PRIORITY_ABOVE_NORMAL) << "dropped back before the callback";
  // The thread is busy inside a callback, not waiting: a detection queued now still raises it.
  PacketBuilder second;
  second.Kind(IOT_KIND_FILE).Result(1).Callback(Recorder, 0).Sequence(2).File(u"f").Virus(u"V");
  fake().QueuePacket(second.Build());
  ASSERT_TRUE(fake().Notify());
  // The count stays at 1 because the one thread that could take the packet is held in its
  // callback.
  ASSERT_TRUE(WaitUntil([] { return g_pIotPipeline->realTimeQueue.Count() == 1; }));
  EXPECT_EQ(GetThreadPriority(delivery), THREAD_PRIORITY_TIME_CRITICAL);
  SetEvent(g_gate);
  ASSERT_TRUE(WaitUntil([] { return SeenCount() >= 2; }));
  EXPECT_EQ(SeenCopy().back().priority, THREAD_PRIORITY_ABOVE_NORMAL) << "and drops back before the next callback";
}

// The two that throw come first and the normal one last, so its arrival proves that the thread got
// past both.
TEST_F(IotNotifyTest, FaultingCallbackDoesNotStopItsThread) {
  std::vector<std::vector<BYTE>> packets;
  for (DWORD user : {1u, 2u, 0u}) {
    PacketBuilder b;
    b.Kind(IOT_KIND_FILE).Callback(Thrower, user).Sequence(user).File(u"f");
    packets.push_back(b.Build());
  }
  Deliver(std::move(packets), 3);
  auto seen = SeenCopy();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].user, 0u);
  // The same thread id shows that the exceptions were caught in place and that no new thread took
  // over.
  EXPECT_EQ(seen[0].thread, seen[2].thread);
  // And the thread goes on with later signals too.
  PacketBuilder b;
  b.Kind(IOT_KIND_FILE).Callback(Recorder, 0).Sequence(7).File(u"f");
  Deliver({b.Build()}, 4);
}

// The blocker has left the queue, so the queue fills with exactly the packets added below. Numbers
// 1 to 2048 fill it; 2049 is clean and dropped, 2050 a detection and kept, 2051 an error and
// dropped, 2052 on-demand, and 2053 another detection.
TEST_F(IotNotifyTest, CleanReportsAreDroppedAt2048QueuedButDetectionsAreNot) {
  // Hold the real-time delivery thread inside a callback.
  PacketBuilder blocker;
  blocker.Kind(IOT_KIND_FILE).Callback(Blocker, 0).Sequence(0).File(u"b");
  fake().QueuePacket(blocker.Build());
  ASSERT_TRUE(fake().Notify());
  ASSERT_EQ(WaitForSingleObject(g_inside, 60000), WAIT_OBJECT_0);

  std::vector<std::vector<BYTE>> packets;
  DWORD seq = 1;
  auto add = [&](LONG result, DWORD context) {
    PacketBuilder b;
    b.Kind(IOT_KIND_FILE).Result(result).Context(context).Callback(Recorder, 0).Sequence(seq++).File(u"f");
    // Just detections get a virus name.
    if (result > 0) b.Virus(u"V");
    packets.push_back(b.Build());
  };
  for (int i = 0; i < IOT_REALTIME_DROP_LEVEL; ++i) add(0, 0);  // fills the queue to 2048
  // Read before the call, so it holds the number the next packet will get.
  const DWORD droppedClean = seq;
  add(0, 0);
  const DWORD keptVirus = seq;
  add(1, 0);
  const DWORD droppedError = seq;
  // An engine error counts like a clean report when the queue is full: what protects a packet from
  // being dropped is a positive result.
  add(-5, 0);
  const DWORD onDemand = seq;
  add(0, 0x7003);  // on-demand packets are never dropped
  const DWORD lastVirus = seq;
  add(2, 0);
  const size_t total = packets.size();
  for (auto& p : packets) fake().QueuePacket(std::move(p));
  ASSERT_TRUE(fake().Notify());
  // Everything is fetched and dispatched once the on-demand packet has been delivered
  // and the fake is empty.
  ASSERT_TRUE(WaitUntil([&] {
    for (const Seen& s : SeenCopy())
      if (s.sequence == onDemand) return true;
    return false;
  }));
  // The gate may open just now: had it opened earlier, deliveries would have made room and the two
  // packets would have been kept. The last detection may not be queued yet at this point, which is
  // harmless as detections are kept at any level.
  ASSERT_TRUE(WaitUntil([] { return FakeQxFilter::Instance().QueuedPackets() == 0; }));
  SetEvent(g_gate);
  // The blocker and 2053 packets, less the two dropped, make 2052.
  ASSERT_TRUE(WaitUntil([&] { return SeenCount() >= 1 + total - 2; }));
  std::set<DWORD> delivered;
  for (const Seen& s : SeenCopy()) delivered.insert(s.sequence);
  // The set removes duplicates, so an equal size also shows that no packet was delivered twice.
  EXPECT_EQ(delivered.size(), 1 + total - 2);
  EXPECT_EQ(delivered.count(droppedClean), 0u);
  EXPECT_EQ(delivered.count(droppedError), 0u);
  EXPECT_EQ(delivered.count(keptVirus), 1u);
  EXPECT_EQ(delivered.count(lastVirus), 1u);
  EXPECT_EQ(delivered.count(onDemand), 1u);
}

TEST_F(IotNotifyTest, CallbackMayCallTheChannel) {
  // Static, because the callback has to be a lambda without captures to become a function pointer.
  // -100 differs from the answer of 4 set below.
  static LONG s_answer = -100;
  fake().SetStatus(IOT_FN_GET_VIRUS_TYPE_INFO, 4);
  PacketBuilder b;
  b.Kind(IOT_KIND_FILE).Result(1).Callback(
      [](DetectionRecord* r, DWORD u) {
        VirusTypeEntry e{};
        s_answer = IOT_GetVirusTypeInfo(0, "V", IOT_TYPE_SELECT_MAJOR, 0, &e);
        // Recorded after the query: One() returns as soon as the record appears, and s_answer must
        // be written by then.
        Record(r, u);
      },
      0);
  b.File(u"f").Virus(u"V");
  One(b.Build());
  EXPECT_EQ(s_answer, 4);
}

TEST_F(IotNotifyTest, ShutDownFreesQueuedPacketsAndLeavesAStuckCallbackAlone) {
  PacketBuilder blocker;
  blocker.Kind(IOT_KIND_FILE).Callback(Blocker, 0).Sequence(0).File(u"b");
  fake().QueuePacket(blocker.Build());
  ASSERT_TRUE(fake().Notify());
  ASSERT_EQ(WaitForSingleObject(g_inside, 60000), WAIT_OBJECT_0);
  std::vector<std::vector<BYTE>> packets;
  for (DWORD i = 1; i <= 10; ++i) {
    PacketBuilder b;
    b.Kind(IOT_KIND_FILE).Result(1).Callback(Recorder, 0).Sequence(i).File(u"f").Virus(u"V");
    fake().QueuePacket(b.Build());
  }
  ASSERT_TRUE(fake().Notify());
  ASSERT_TRUE(WaitUntil([] { return FakeQxFilter::Instance().QueuedPackets() == 0; }));
  // Leaving the device is not enough: a packet may have been fetched but not queued. The shut-down
  // is to meet all ten in the queue.
  ASSERT_TRUE(WaitUntil([] { return g_pIotPipeline && g_pIotPipeline->realTimeQueue.Count() == 10; }));
  // The real-time delivery thread does not end within its 5 s: the shut-down goes on
  // without terminating it and frees the queued packets undelivered.
  ASSERT_TRUE(IOT_DeInitializeDeviceAndScanEngine());
  // The shut-down has returned although the callback is still at the gate, which shows that it
  // does not wait for it without end.
  EXPECT_EQ(g_blocking.load(), 1);
  // The channel can come up again while the old callback is still stuck.
  ASSERT_TRUE(IOT_InitializeDeviceAndScanEngineEx(kEngineFolder, Recorder, 0, 2));
  SetEvent(g_gate);
  ASSERT_TRUE(WaitUntil([] { return g_blocking.load() == 0; }));
  // The old thread comes back from its callback after its pipeline was shut down, and must end
  // without touching the ten packets that were freed.
  EXPECT_EQ(SeenCount(), 1u);
  // The new pipeline delivers.
  PacketBuilder b;
  b.Kind(IOT_KIND_FILE).Callback(Recorder, 0).Sequence(50).File(u"f");
  // Two in all: the blocker from the first channel and this one.
  Deliver({b.Build()}, 2);
}

TEST_F(IotNotifyTest, FetchTheDriverKeepsPendingDoesNotHoldUpTheShutDown) {
  // The device keeps the fetch open with no answer, so the fetch thread is inside a request when
  // the shut-down begins.
  fake().Hold(IOT_FN_FETCH_NOTIFICATION);
  ASSERT_TRUE(fake().Notify());
  ASSERT_TRUE(WaitUntil([] { return FakeQxFilter::Instance().HeldCount(IOT_FN_FETCH_NOTIFICATION) == 1; }));
  ASSERT_TRUE(IOT_DeInitializeDeviceAndScanEngine());
  // The request is no longer held although nobody called Release(), so the shut-down itself got it
  // back from the device.
  EXPECT_EQ(fake().HeldCount(IOT_FN_FETCH_NOTIFICATION), 0);
  EXPECT_EQ(SeenCount(), 0u);
  // The next channel fetches and delivers as usual.
  fake().Reset();
  // The hold was removed by the reset before this start. Left in place, it would have caught the
  // new channel's first fetch as well.
  ASSERT_TRUE(IOT_InitializeDeviceAndScanEngineEx(kEngineFolder, Recorder, 0, 2));
  PacketBuilder b;
  b.Kind(IOT_KIND_FILE).Callback(Recorder, 0).Sequence(1).File(u"f");
  Deliver({b.Build()}, 1);
}

}  // namespace
}  // namespace orvik::test
