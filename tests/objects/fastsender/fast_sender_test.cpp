// FastSender under callers on many threads at once, as a compiled client in the multi-threaded apartment drives it.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "support/client.h"

namespace {

class PickupFolder {
 public:
  PickupFolder() {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    path_ = std::filesystem::path(temp) / (L"fast-sender-" + std::to_wstring(GetCurrentProcessId()));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~PickupFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& Path() const { return path_; }
  size_t Files() const { return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(path_), {})); }

 private:
  std::filesystem::path path_;
};

TEST(FastSenderCallers, ConcurrentSendsNeverStartMoreThanMaxThreadsAndLeaveNoJobBehind) {
  const Apartment apartment(COINIT_MULTITHREADED);
  const PickupFolder folder;
  ComPtr<IFastSender> sender = Create<IFastSender>(CLSID_FastSender);
  ASSERT_EQ(sender->put_MaxThreads(3), S_OK);

  std::mutex lock;
  std::multiset<LONG> reported;
  Connect(sender.Get(), [&](DISPID event, std::span<VARIANT> arguments) {
    if (event != 1) return;
    EXPECT_EQ(arguments[0].lVal, 0) << BstrView(arguments[1].bstrVal).data();
    const std::lock_guard hold(lock);
    reported.insert(arguments[2].lVal);
  });

  constexpr int kCallers = 8;
  constexpr int kJobsEach = 40;
  std::atomic<bool> running = true;
  std::atomic<LONG> most = 0;
  std::thread watcher([&] {
    const Apartment inner(COINIT_MULTITHREADED);
    while (running) {
      LONG current = 0;
      sender->GetCurrentThreads(&current);
      for (LONG seen = most; current > seen && !most.compare_exchange_weak(seen, current);) {
      }
    }
  });
  std::vector<std::thread> callers;
  for (int caller = 0; caller < kCallers; ++caller) {
    callers.emplace_back([&, caller] {
      const Apartment inner(COINIT_MULTITHREADED);
      ComPtr<IMail> mail = Create<IMail>(CLSID_Mail);
      mail->put_FromAddr(Bstr(L"ann@example.com").Get());
      mail->put_Subject(Bstr(L"Picked").Get());
      LONG added = 0;
      mail->AddRecipient(Bstr(L"").Get(), Bstr(L"bob@example.net").Get(), 0, &added);
      for (int job = 0; job < kJobsEach; ++job) {
        LONG queued = 1;
        EXPECT_EQ(sender->SendByPickup(Bstr(folder.Path().wstring()).Get(), mail.Get(), caller * kJobsEach + job,
                                       nullptr, &queued),
                  S_OK);
        EXPECT_EQ(queued, 0);
      }
    });
  }
  for (std::thread& caller : callers)
    caller.join();

  ASSERT_TRUE(PumpUntil([&] {
    const std::lock_guard hold(lock);
    return reported.size() >= kCallers * kJobsEach;
  }));
  running = false;
  watcher.join();

  std::multiset<LONG> expected;
  for (LONG key = 0; key < kCallers * kJobsEach; ++key)
    expected.insert(key);
  EXPECT_EQ(reported, expected);
  EXPECT_LE(most.load(), 3);
  EXPECT_GE(most.load(), 1);
  EXPECT_EQ(folder.Files(), static_cast<size_t>(kCallers * kJobsEach));
  ASSERT_EQ(sender->StopAllThreads(), S_OK);
  LONG current = -1;
  ASSERT_EQ(sender->GetCurrentThreads(&current), S_OK);
  EXPECT_EQ(current, 0);
}

// A script's sink that stops the sender, or holds its events, once the last message is reported: the call comes
// from inside the event, while the worker that fires waits for the sink to return.
TEST(FastSenderCallers, ASinkInTheClientsApartmentMayStopOrHoldFromInsideAnEvent) {
  const Apartment apartment(COINIT_APARTMENTTHREADED);
  const PickupFolder folder;
  ComPtr<IFastSender> sender = Create<IFastSender>(CLSID_FastSender);
  ComPtr<IMail> mail = Create<IMail>(CLSID_Mail);
  mail->put_FromAddr(Bstr(L"ann@example.com").Get());
  LONG added = 0;
  mail->AddRecipient(Bstr(L"").Get(), Bstr(L"bob@example.net").Get(), 0, &added);

  constexpr LONG kJobs = 3;
  LONG reported = 0;
  bool stopped = false;
  Connect(sender.Get(), [&](DISPID event, std::span<VARIANT>) {
    if (event != 1 || ++reported < kJobs) return;
    EXPECT_EQ(sender->LockEvent(), S_OK);
    EXPECT_EQ(sender->UnlockEvent(), S_OK);
    EXPECT_EQ(sender->StopAllThreads(), S_OK);
    stopped = true;
  });
  for (LONG key = 0; key < kJobs; ++key) {
    LONG queued = 1;
    ASSERT_EQ(sender->SendByPickup(Bstr(folder.Path().wstring()).Get(), mail.Get(), key, nullptr, &queued), S_OK);
    ASSERT_EQ(queued, 0);
  }
  ASSERT_TRUE(PumpUntil([&] { return stopped; }));
  EXPECT_EQ(reported, kJobs);
  // The worker that fired the last event ends once the sink has returned.
  ASSERT_TRUE(PumpUntil([&] {
    LONG current = -1;
    sender->GetCurrentThreads(&current);
    return current == 0;
  }));
}

}  // namespace
