// FastSender under callers on many threads at once, as a compiled client in the multi-threaded apartment drives it.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "delivery/scripted_peer.h"
#include "foundation/code_page.h"
#include "support/client.h"

namespace {

using P = ScriptedPeer;

// A directory for the messages that SendByPickup writes. The process id in its name keeps test
// processes that run side by side apart. Within one process each instance has the same path, and a
// new one empties it, so only one may exist at a time.
class PickupFolder {
 public:
  PickupFolder() {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    path_ = std::filesystem::path(temp) / (L"fast-sender-" + std::to_wstring(GetCurrentProcessId()));
    // Clears what an earlier process with the same id may have left; a leftover file would spoil
    // the counts of Files.
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~PickupFolder() {
    std::error_code ignored;
    // The overload with an error code does not throw when a file cannot be removed; an exception
    // leaving a destructor would end the test process.
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& Path() const { return path_; }
  // Walks the directory anew on each call; the empty braces make the end iterator. Each entry
  // counts as one message.
  size_t Files() const { return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(path_), {})); }

 private:
  std::filesystem::path path_;
};

ComPtr<IMail> PickupMail() {
  ComPtr<IMail> mail = Create<IMail>(CLSID_Mail);
  mail->put_FromAddr(Bstr(L"ann@example.com").Get());
  mail->put_Subject(Bstr(L"Picked").Get());
  LONG added = 0;
  mail->AddRecipient(Bstr(L"").Get(), Bstr(L"bob@example.net").Get(), 0, &added);
  return mail;
}

// Starts `queued` at 1 so that the 0 the callers expect must have been written by the call. The
// check is an EXPECT because the ASSERT macros work only in functions that return void.
LONG Queue(IFastSender* sender, const PickupFolder& folder, IMail* mail, LONG key) {
  LONG queued = 1;
  EXPECT_EQ(sender->SendByPickup(Bstr(folder.Path().wstring()).Get(), mail, key, nullptr, &queued), S_OK);
  return queued;
}

TEST(FastSenderCallers, ConcurrentSendsNeverStartMoreThanMaxThreadsAndLeaveNoJobBehind) {
  const Apartment apartment(COINIT_MULTITHREADED);
  const PickupFolder folder;
  ComPtr<IFastSender> sender = Create<IFastSender>(CLSID_FastSender);
  ASSERT_EQ(sender->put_MaxThreads(3), S_OK);

  std::mutex lock;
  // A multiset keeps duplicates, so a job reported twice makes the comparison with the expected
  // keys fail instead of disappearing.
  std::multiset<LONG> reported;
  Connect(sender.Get(), [&](DISPID event, std::span<VARIANT> arguments) {
    // Event 1 reports a finished job: its result code, its text and the key that was given when
    // the job was queued. The text is printed only when the code is not 0.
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
      // Raises the maximum without a lock. A failed exchange reloads `seen`, and the loop tests
      // again: with `most` at 1 and `current` at 3 it stores 3, while with `most` already at 3 it
      // ends at once.
      for (LONG seen = most; current > seen && !most.compare_exchange_weak(seen, current);) {
      }
    }
  });
  std::vector<std::thread> callers;
  for (int caller = 0; caller < kCallers; ++caller) {
    callers.emplace_back([&, caller] {
      // Each thread that uses COM enters the apartment itself; the one entered by the test's
      // thread does not do it for the callers.
      const Apartment inner(COINIT_MULTITHREADED);
      ComPtr<IMail> mail = Create<IMail>(CLSID_Mail);
      mail->put_FromAddr(Bstr(L"ann@example.com").Get());
      mail->put_Subject(Bstr(L"Picked").Get());
      LONG added = 0;
      mail->AddRecipient(Bstr(L"").Get(), Bstr(L"bob@example.net").Get(), 0, &added);
      for (int job = 0; job < kJobsEach; ++job) {
        LONG queued = 1;
        // The key is unique over all callers: caller 2 with job 5 gives 2 * 40 + 5 = 85, and the
        // whole range is 0 to 319 without gaps.
        EXPECT_EQ(sender->SendByPickup(Bstr(folder.Path().wstring()).Get(), mail.Get(), caller * kJobsEach + job,
                                       nullptr, &queued),
                  S_OK);
        EXPECT_EQ(queued, 0);
      }
    });
  }
  for (std::thread& caller : callers)
    caller.join();

  // The wait ends at 320 reports or more, so a duplicate cannot make it hang; the comparison of
  // the keys below finds it. The lock is needed because reports may still be arriving.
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
  // The upper bound means something only if the watcher saw workers at all, which the lower bound
  // of 1 shows.
  EXPECT_LE(most.load(), 3);
  EXPECT_GE(most.load(), 1);
  EXPECT_EQ(folder.Files(), static_cast<size_t>(kCallers * kJobsEach));
  ASSERT_EQ(sender->StopAllThreads(), S_OK);
  // Starts at a value that is neither a valid count nor the expected 0, so the check cannot pass
  // on an untouched variable.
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
  // Plain variables are enough here: the sink belongs to this thread's apartment, so the events
  // run on this thread while it pumps messages.
  LONG reported = 0;
  bool stopped = false;
  Connect(sender.Get(), [&](DISPID event, std::span<VARIANT>) {
    // The count goes up only for event 1, because the test of the event comes first. Reports one
    // and two return here, and the third goes on to the calls below.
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
  // Waits for `stopped` and not for the count, since the flag is set only after the three calls
  // inside the event have returned.
  ASSERT_TRUE(PumpUntil([&] { return stopped; }));
  EXPECT_EQ(reported, kJobs);
  // The worker that fired the last event ends once the sink has returned.
  ASSERT_TRUE(PumpUntil([&] {
    LONG current = -1;
    sender->GetCurrentThreads(&current);
    return current == 0;
  }));
}

// The worker that a Send starts has not run yet when the stop comes; the stop must still end it.
TEST(FastSenderStops, AStopRightAfterTheSendThatStartedAWorkerReturns) {
  const Apartment apartment(COINIT_MULTITHREADED);
  const PickupFolder folder;
  const ComPtr<IMail> mail = PickupMail();
  EndsWithin("StopAllThreads right after Send", [&] {
    for (int round = 0; round < 20; ++round) {
      // A new sender has no worker yet, so in each round the send has to start one and the stop
      // meets it early. Twenty rounds give that short moment more chances to occur.
      ComPtr<IFastSender> sender = Create<IFastSender>(CLSID_FastSender);
      ASSERT_EQ(Queue(sender.Get(), folder, mail.Get(), round), 0);
      ASSERT_EQ(sender->StopAllThreads(), S_OK);
      LONG current = -1;
      ASSERT_EQ(sender->GetCurrentThreads(&current), S_OK);
      EXPECT_EQ(current, 0) << round;
    }
  });
}

// A server that says nothing more after the message: the stop does not wait out the session's time-out.
TEST(FastSenderStops, AStopDoesNotWaitForAServerSilentAtResetOrQuit) {
  const Apartment apartment(COINIT_MULTITHREADED);
  // With the connection kept, the sender ends a message with RSET, otherwise with QUIT. Both wait
  // for a reply, so each is tried.
  for (const auto& [keep, command] : {std::pair{1, "RSET\r\n"}, std::pair{0, "QUIT\r\n"}}) {
    SCOPED_TRACE(command);
    // Answers the greeting, sender, recipient and data commands and accepts the message, then
    // takes one more command and falls silent without closing the connection.
    ScriptedPeer peer({P::Say("220 peer.test ready\r\n"), P::Read(), P::Say("250 hi\r\n"), P::Read(),
                       P::Say("250 ok\r\n"), P::Read(), P::Say("250 ok\r\n"), P::Read(), P::Say("354 go on\r\n"),
                       P::ReadData(), P::Say("250 queued\r\n"), P::Read(), P::StopReading()});
    ComPtr<IFastSender> sender = Create<IFastSender>(CLSID_FastSender);
    ASSERT_EQ(sender->put_KeepConnection(keep), S_OK);
    // Written by the sink, possibly on a worker's thread, and polled here, hence atomic; -1 means
    // that no report has come.
    std::atomic<LONG> result = -1;
    Connect(sender.Get(), [&](DISPID event, std::span<VARIANT> arguments) {
      if (event == 1) result = arguments[0].lVal;
    });
    ComPtr<IMail> mail = PickupMail();
    ASSERT_EQ(mail->put_ServerAddr(Bstr(MultiByteToWString(peer.Entry(), CP_ACP)).Get()), S_OK);
    // Long enough that a prompt return of the stop cannot be put down to the time-out running out.
    ASSERT_EQ(mail->put_Timeout(600), S_OK);
    LONG queued = 1;
    ASSERT_EQ(sender->Send(mail.Get(), 1, nullptr, &queued), S_OK);
    ASSERT_EQ(queued, 0);
    ASSERT_TRUE(PumpUntil([&] { return result != -1; }));
    EXPECT_EQ(result, 0);
    // Only once the command has reached the peer is the worker at the reply that never comes. A
    // stop made earlier would test another moment.
    peer.WaitFor(command);
    EndsWithin(command, [&] { ASSERT_EQ(sender->StopAllThreads(), S_OK); });
    LONG current = -1;
    ASSERT_EQ(sender->GetCurrentThreads(&current), S_OK);
    EXPECT_EQ(current, 0);
  }
}

// A server makes a FastSender for each request and lets it go without a stop: its queued jobs are still sent and
// reported, and then its workers end.
TEST(FastSenderLifetime, AReleasedSenderFinishesItsQueueAndLeavesNoThreadBehind) {
  const Apartment apartment(COINIT_MULTITHREADED);
  const PickupFolder folder;
  const ComPtr<IMail> mail = PickupMail();
  constexpr LONG kJobs = 6;
  auto round = [&] {
    // The sink holds its own share of the counter, because events still arrive after the block
    // below has released the sender.
    auto reported = std::make_shared<std::atomic<LONG>>(0);
    {
      ComPtr<IFastSender> sender = Create<IFastSender>(CLSID_FastSender);
      ASSERT_EQ(sender->put_MaxThreads(3), S_OK);
      Connect(sender.Get(), [reported](DISPID event, std::span<VARIANT>) {
        if (event == 1) ++*reported;
      });
      for (LONG key = 0; key < kJobs; ++key)
        ASSERT_EQ(Queue(sender.Get(), folder, mail.Get(), key), 0);
    }
    ASSERT_TRUE(PumpUntil([&] { return *reported == kJobs; }));
  };
  // The first round also starts the threads of the system's own that stay.
  round();
  // Taken after a complete round, so that threads which the first use starts and which stay are
  // part of the level.
  const size_t before = ProcessThreadCount();
  for (int rounds = 0; rounds < 5; ++rounds)
    round();
  // Five rounds would leave fifteen idle workers behind; the slack is for the system's threads.
  EXPECT_TRUE(PumpUntil([&] { return ProcessThreadCount() <= before + 2; }))
      << ProcessThreadCount() << " threads, " << before << " before";
  // Six rounds in all, the first one included, with six jobs each: 36 files, since the folder
  // outlives the rounds.
  EXPECT_EQ(folder.Files(), static_cast<size_t>(6 * kJobs));
}

// Jobs pour in while another thread stops, pauses, clears and holds the events at random: no job is reported twice,
// nothing hangs, and afterwards every job is reported once and the threads come back to their level.
TEST(FastSenderSoak, RandomStopsPausesClearsAndLocksLoseNoReport) {
  const Apartment apartment(COINIT_MULTITHREADED);
  const PickupFolder folder;
  const ComPtr<IMail> mail = PickupMail();
  // The first 5000 jobs are queued amid the disturbance and may be dropped by it; the 200 after it
  // must all be reported.
  constexpr LONG kJobs = 5000, kAfter = 200;
  const size_t threadsBefore = ProcessThreadCount();
  DWORD handlesBefore = 0;
  GetProcessHandleCount(GetCurrentProcess(), &handlesBefore);

  // One counter for each key, declared outside the block of the sender so that it outlives the
  // sender.
  std::vector<std::atomic<int>> reports(kJobs + kAfter);
  {
    ComPtr<IFastSender> sender = Create<IFastSender>(CLSID_FastSender);
    ASSERT_EQ(sender->put_MaxThreads(4), S_OK);
    Connect(sender.Get(), [&](DISPID event, std::span<VARIANT> arguments) {
      if (event != 1) return;
      EXPECT_EQ(arguments[0].lVal, 0);
      const LONG key = arguments[2].lVal;
      // The range check keeps an unexpected key from writing outside the vector.
      if (key >= 0 && key < kJobs + kAfter) ++reports[static_cast<size_t>(key)];
    });
    EndsWithin("the FastSender soak", [&] {
      std::atomic<bool> pouring = true;
      std::thread chaos([&] {
        const Apartment inner(COINIT_MULTITHREADED);
        // The fixed seed repeats the same choices in each run; how they interleave with the sends
        // still varies.
        std::mt19937 random(20261230);
        while (pouring) {
          // Values 4 and 5 share the default, so about a third of the turns only yield and let the
          // workers get on.
          switch (random() % 6) {
            case 0: sender->StopAllThreads(); break;
            case 1:
              // Pause and Resume, like LockEvent and UnlockEvent below, are paired within one
              // turn. The thread can therefore not end with the sender paused or its events held,
              // which would block the later jobs.
              sender->Pause();
              for (unsigned spin = random() % 4; spin > 0; --spin)
                std::this_thread::yield();
              sender->Resume();
              break;
            case 2: sender->ClearQueuedMails(); break;
            case 3:
              sender->LockEvent();
              std::this_thread::yield();
              sender->UnlockEvent();
              break;
            default: std::this_thread::yield();
          }
        }
      });
      for (LONG key = 0; key < kJobs; ++key)
        EXPECT_EQ(Queue(sender.Get(), folder, mail.Get(), key), 0);
      // The disturbing thread must be joined before the second batch is queued; a late stop or
      // clear could otherwise drop one of the jobs that have to be reported.
      pouring = false;
      chaos.join();
      for (LONG key = kJobs; key < kJobs + kAfter; ++key)
        EXPECT_EQ(Queue(sender.Get(), folder, mail.Get(), key), 0);
      // Looks at the later keys only, because an earlier job that was cleared is never reported
      // and waiting for it would not end.
      ASSERT_TRUE(PumpUntil([&] {
        for (LONG key = kJobs; key < kJobs + kAfter; ++key)
          if (reports[static_cast<size_t>(key)] == 0) return false;
        return true;
      }));
      ASSERT_EQ(sender->StopAllThreads(), S_OK);
    });
  }
  LONG reported = 0;
  for (LONG key = 0; key < kJobs + kAfter; ++key) {
    EXPECT_LE(reports[static_cast<size_t>(key)], 1) << key;
    if (key >= kJobs) {
      EXPECT_EQ(reports[static_cast<size_t>(key)], 1) << key;
    }
    reported += reports[static_cast<size_t>(key)];
  }
  // No more than the later batch can be demanded: how many of the first 5000 survive depends on
  // timing.
  EXPECT_GE(reported, kAfter);
  EXPECT_TRUE(PumpUntil([&] { return ProcessThreadCount() <= threadsBefore + 2; }))
      << ProcessThreadCount() << " threads, " << threadsBefore << " before";
  // Handles may take a moment to close after the workers end, so the count is polled, with a slack
  // of 16.
  EXPECT_TRUE(PumpUntil([&] {
    DWORD handles = 0;
    GetProcessHandleCount(GetCurrentProcess(), &handles);
    return handles <= handlesBefore + 16;
  })) << handlesBefore
      << " handles before";
}

}  // namespace
