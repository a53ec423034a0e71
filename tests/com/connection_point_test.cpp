#include <gmock/gmock.h>

#include <atomic>
#include <numeric>

#include "com/object.h"
#include "com/thread.h"
#include "objects/events/fast_sender_events.h"
#include "support/client.h"

#include <olectl.h>

namespace {

using testing::ElementsAre;

// The least that can own a connection point.
class Source final : public ComObject<IUnknown> {
 public:
  CProxy_IFastSenderEvents events{*this};
};

class ConnectionPoint : public testing::Test {
 protected:
  DWORD Advise(EventHandler handler = [](auto...) {}) {
    DWORD cookie = 0;
    EXPECT_EQ(events.Advise(MakeSink(DIID__IFastSenderEvents, std::move(handler)).Get(), &cookie), S_OK);
    return cookie;
  }

  std::vector<DWORD> ConnectedCookies() {
    ComPtr<IEnumConnections> connections;
    ThrowIfFailed(events.EnumConnections(connections.Put()));
    std::vector<DWORD> cookies;
    for (CONNECTDATA data; connections->Next(1, &data, nullptr) == S_OK; data.pUnk->Release()) {
      cookies.push_back(data.dwCookie);
    }
    return cookies;
  }

  Apartment apartment;
  ComPtr<Source> source = MakeObject<Source>();
  CProxy_IFastSenderEvents& events = source->events;
};

TEST_F(ConnectionPoint, CookiesNameSlotsAndFreeSlotsAreReused) {
  EXPECT_THAT(ConnectedCookies(), ElementsAre());
  for (DWORD expected = 1; expected <= 5; ++expected) {
    EXPECT_EQ(Advise(), expected);
  }
  EXPECT_EQ(events.Unadvise(2), S_OK);
  for (const DWORD bad : {0, 2, 6}) {
    EXPECT_EQ(events.Unadvise(bad), CONNECT_E_NOCONNECTION) << bad;
  }
  EXPECT_THAT(ConnectedCookies(), ElementsAre(1, 3, 4, 5));
  EXPECT_EQ(Advise(), 2u);
}

TEST_F(ConnectionPoint, RefusesASinkOfAnotherInterface) {
  DWORD cookie = 7;
  EXPECT_EQ(events.Advise(MakeSink(DIID__IMailEvents, {}).Get(), &cookie), CONNECT_E_CANNOTCONNECT);
  EXPECT_EQ(cookie, 0u);
  EXPECT_EQ(events.Advise(nullptr, &cookie), E_POINTER);
  EXPECT_FALSE(events.HasSinks());
}

TEST_F(ConnectionPoint, AWorkersEventReachesASinkOnItsOwnApartmentsThread) {
  std::atomic<DWORD> receivingThread = 0;
  Advise([&](DISPID event, std::span<VARIANT> arguments) {
    EXPECT_EQ(event, 4);
    ASSERT_EQ(arguments.size(), 4u);
    EXPECT_THAT((std::array{arguments[0].lVal, arguments[1].lVal, arguments[2].lVal}), ElementsAre(10, 20, 30));
    EXPECT_STREQ(arguments[3].bstrVal, L"mine");
    receivingThread = GetCurrentThreadId();
  });

  const auto worker = StartWorkerThread([&] {
    events.Fire_OnSending(10, 20, 30, L"mine");
    throw std::runtime_error("must not end the process");
  });
  ASSERT_TRUE(WaitServingCalls(worker.Get(), 30'000));
  EXPECT_EQ(receivingThread, GetCurrentThreadId());
}

// Workers keep the pointer through which they reach the sink; the sink's own thread still calls it directly, and
// the sink is let go when it is disconnected.
TEST_F(ConnectionPoint, ASinkIsReachedFromWorkersAndItsOwnThreadAndLetGoAtUnadvise) {
  const auto heldBySink = std::make_shared<int>();
  std::vector<LONG> seen;
  const DWORD cookie =
      Advise([&seen, heldBySink](DISPID, std::span<VARIANT> arguments) { seen.push_back(arguments[0].lVal); });

  for (LONG first : {0, 10}) {
    const auto worker = StartWorkerThread([&] {
      for (LONG sent = first; sent < first + 10; ++sent)
        events.Fire_OnSending(sent, 30, 1, L"mine");
    });
    ASSERT_TRUE(WaitServingCalls(worker.Get(), 30'000));
  }
  events.Fire_OnSending(20, 30, 1, L"mine");
  std::vector<LONG> expected(21);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(seen, expected);

  EXPECT_EQ(events.Unadvise(cookie), S_OK);
  EXPECT_TRUE(PumpUntil([&] { return heldBySink.use_count() == 1; }));
  events.Fire_OnSending(21, 30, 1, L"mine");
  EXPECT_EQ(seen.size(), 21u);
}

TEST_F(ConnectionPoint, EverySinkSeesWhatEarlierOnesChangedEvenIfTheyFailOrLeave) {
  Advise([&](DISPID, std::span<VARIANT> arguments) {
    SysReAllocString(arguments[0].pbstrVal, L"first");
    *arguments[3].plVal = 587;
    EXPECT_EQ(events.Unadvise(1), S_OK);
    throw ComError(E_FAIL);
  });
  Advise([](DISPID, std::span<VARIANT> arguments) { SysReAllocString(arguments[1].pbstrVal, *arguments[0].pbstrVal); });

  Bstr server(L"server"), user(L"user"), password(L"secret");
  LONG port = 25;
  VARIANT_BOOL ssl = VARIANT_FALSE;
  events.Fire_OnBeforeConnect(server, user, password, port, ssl);
  EXPECT_THAT((std::array{server.View(), user.View(), password.View()}), ElementsAre(L"first", L"first", L"secret"));
  EXPECT_EQ(port, 587);
}

TEST_F(ConnectionPoint, LetsGoOfItsSinksWithItsOwner) {
  const auto heldBySink = std::make_shared<int>();
  Advise([heldBySink](auto...) {});
  EXPECT_EQ(heldBySink.use_count(), 2);
  source.Reset();
  EXPECT_EQ(heldBySink.use_count(), 1);
}

}  // namespace
