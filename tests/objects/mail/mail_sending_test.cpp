// Sending from the Mail object as a compiled client does it, against a scripted server: what the server says, and the
// result code, description and events that the caller gets.

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "delivery/scripted_peer.h"
#include "foundation/code_page.h"
#include "support/client.h"
#include "support/smtp_responder.h"

namespace {

using P = ScriptedPeer;

// Must stay above kWholeDialogue, which uses it: objects at namespace scope in one file are
// initialized in the order of their definitions.
const std::string kGreeting = "220 peer.test ready\r\n";

// An event as the sink saw it. The code and the text are filled in for kOnError alone and stay 0
// and empty otherwise.
struct Event {
  DISPID id;
  LONG code = 0;
  std::wstring text;
};

// Gives each test a complete message without a server, and a sink that records the events. A test
// adds its peer with UseServer and may set `onEvent_` to act from inside an event.
class MailSending : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mail_->put_FromAddr(Bstr(L"ann@example.com").Get()), S_OK);
    LONG added = 1;
    ASSERT_EQ(mail_->AddRecipient(Bstr(L"").Get(), Bstr(L"bob@example.net").Get(), 0, &added), S_OK);
    ASSERT_EQ(mail_->put_Subject(Bstr(L"Hello").Get()), S_OK);
    ASSERT_EQ(mail_->put_BodyText(Bstr(L"Hi").Get()), S_OK);
    ASSERT_EQ(mail_->put_Timeout(5), S_OK);
    Connect(mail_.Get(), [this](DISPID id, std::span<VARIANT> arguments) {
      // Log events are left out of the record, so that tests can rely on positions in it, such as
      // the error directly before the closing.
      if (id == kOnWriteLog) return;
      Event event{id, 0, {}};
      // The text is copied because the BSTR in the arguments belongs to the caller of the sink and
      // is valid only during the event.
      if (id == kOnError) event = {id, arguments[0].lVal, std::wstring(BstrView(arguments[1].bstrVal))};
      // The event is recorded before the hook runs: the hook may start another send, and its
      // events must come later in the list. The hook gets `id`, as `event` has been moved from.
      events_.push_back(std::move(event));
      if (onEvent_) onEvent_(id);
    });
  }

  void UseServer(const ScriptedPeer& peer) {
    ASSERT_EQ(mail_->put_ServerAddr(Bstr(MultiByteToWString(peer.Entry(), CP_ACP)).Get()), S_OK);
  }

  LONG LastError() {
    // Starts at -1, which no test expects as a code, so a call that writes nothing cannot pass for
    // the success code 0.
    LONG code = -1;
    EXPECT_EQ(mail_->GetLastError(&code), S_OK);
    return code;
  }

  std::string LastDescription() {
    Bstr description;
    EXPECT_EQ(mail_->GetLastErrDescription(description.Put()), S_OK);
    // Converted to the ANSI code page so that tests can compare it with the plain literals of the
    // scripted replies.
    return BstrToCodePage(description.Get(), CP_ACP);
  }

  bool Completed() {
    VARIANT_BOOL completed = VARIANT_FALSE;
    EXPECT_EQ(mail_->get_IsTaskCompleted(&completed), S_OK);
    return completed == VARIANT_TRUE;
  }

  // These names are visible only in the fixture and its tests; the free functions and the plain
  // tests below use the numbers 1, 3 and 4 directly.
  static constexpr DISPID kOnClosed = 1, kOnError = 3, kOnConnected = 4, kOnWriteLog = 8;

  // Comes first so that it is entered before `mail_` is created and left only after `mail_` has
  // been released.
  Apartment apartment_;
  ComPtr<IMail> mail_ = Create<IMail>(CLSID_Mail);
  std::vector<Event> events_;
  std::function<void(DISPID)> onEvent_;
};

// One row of the failure table: what the server does, and the code and description that the caller
// must then find.
struct Failure {
  const char* name;
  std::vector<P::Step> script;
  LONG code;
  // The description begins with this; a server's own words end it.
  std::string description;
  // False where only the beginning of the description is compared, because the rest is not fixed
  // by the script.
  bool exact;
};

TEST_F(MailSending, EachFailureEndsWithItsCodeAndDescription) {
  // The rows follow the order of the dialogue, each breaking off at the same step as the one
  // before or at a later one. Refusals quote the server's reply with its line end; silence and a
  // dropped connection have no reply to quote.
  const Failure failures[] = {
      {"greeting refused",
       {P::Say("554 no service\r\n")},
       3,
       "Error with connecting server; Server says: 554 no service\r\n",
       true},
      {"silence after the greeting",
       {P::Say(kGreeting), P::Read()},
       3,
       "Error with connecting server; Failed to read response from server; 0000274c",
       false},
      {"sender refused",
       {P::Say(kGreeting), P::Read(), P::Say("250 hi\r\n"), P::Read(), P::Say("550 not you\r\n")},
       5,
       "Error with sending sender; Server says: 550 not you\r\n",
       true},
      {"dropped after the sender",
       {P::Say(kGreeting), P::Read(), P::Say("250 hi\r\n"), P::Read(), P::Drop()},
       5,
       "Error with sending sender; Failed to read response from server; ",
       false},
      {"recipient refused",
       {P::Say(kGreeting), P::Read(), P::Say("250 hi\r\n"), P::Read(), P::Say("250 ok\r\n"), P::Read(),
        P::Say("550 no such user\r\n")},
       7,
       "Error with sending recipients; Server says: 550 no such user\r\n",
       true},
      {"data refused",
       {P::Say(kGreeting), P::Read(), P::Say("250 hi\r\n"), P::Read(), P::Say("250 ok\r\n"), P::Read(),
        P::Say("250 ok\r\n"), P::Read(), P::Say("554 no data today\r\n")},
       8,
       "Error with sending data; Server says: 554 no data today\r\n",
       true},
      {"message refused",
       {P::Say(kGreeting), P::Read(), P::Say("250 hi\r\n"), P::Read(), P::Say("250 ok\r\n"), P::Read(),
        P::Say("250 ok\r\n"), P::Read(), P::Say("354 go on\r\n"), P::ReadData(), P::Say("554 5.7.1 spam\r\n")},
       8,
       "Error with sending data - data confirmation; Server says: 554 5.7.1 spam\r\n",
       true},
  };
  // Shortens the fixture's time-out, since the row with the silent server has to wait it out in
  // full.
  ASSERT_EQ(mail_->put_Timeout(1), S_OK);
  for (const Failure& failure : failures) {
    SCOPED_TRACE(failure.name);
    // The same Mail object serves all rows, so the record must be emptied; reuse also shows that
    // one failure does not colour the next.
    events_.clear();
    P peer(failure.script);
    UseServer(peer);
    LONG result = 0;
    ASSERT_EQ(mail_->SendMail(&result), S_OK);
    // A failed delivery is no COM error: the call returns S_OK and reports the failure as 1 in its
    // result.
    EXPECT_EQ(result, 1);
    EXPECT_EQ(LastError(), failure.code);
    const std::string description = LastDescription();
    if (failure.exact) {
      EXPECT_EQ(description, failure.description);
    } else {
      EXPECT_TRUE(description.starts_with(failure.description)) << description;
    }
    // Has to stop the test here, as the index below would wrap around with fewer than two events.
    ASSERT_EQ(events_.size() >= 2, true);
    const Event& error = events_[events_.size() - 2];
    EXPECT_EQ(error.id, kOnError);
    EXPECT_EQ(error.code, failure.code);
    // The event and GetLastErrDescription must give the same text, so a client may use either.
    EXPECT_EQ(BstrToCodePage(Bstr(error.text).Get(), CP_ACP), description);
    EXPECT_EQ(events_.back().id, kOnClosed);
    EXPECT_TRUE(Completed());
    // A failure closes the connection; no QUIT goes out.
    EXPECT_EQ(peer.Received().find("QUIT"), std::string::npos);
  }
}

TEST_F(MailSending, ARefusedResetLeavesTheConnectionUnkept) {
  // The message itself is accepted; only the RSET that follows it, because the connection is to be
  // kept, is refused with 502.
  P first({P::Say(kGreeting), P::Read(), P::Say("250 hi\r\n"), P::Read(), P::Say("250 ok\r\n"), P::Read(),
           P::Say("250 ok\r\n"), P::Read(), P::Say("354 go on\r\n"), P::ReadData(), P::Say("250 queued\r\n"), P::Read(),
           P::Say("502 no RSET here\r\n")});
  UseServer(first);
  ASSERT_EQ(mail_->put_KeepConnection(1), S_OK);
  LONG result = 1;
  ASSERT_EQ(mail_->SendMail(&result), S_OK);
  EXPECT_EQ(result, 0);
  // Makes sure that the refused step was really reached before the second peer takes over.
  first.WaitFor("RSET\r\n");

  // The next send connects anew.
  P second({P::Say(kGreeting), P::Read(), P::Say("250 hi\r\n"), P::Read(), P::Say("250 ok\r\n"), P::Read(),
            P::Say("250 ok\r\n"), P::Read(), P::Say("354 go on\r\n"), P::ReadData(), P::Say("250 queued\r\n"),
            P::Read(), P::Say("250 reset\r\n")});
  UseServer(second);
  ASSERT_EQ(mail_->SendMail(&result), S_OK);
  EXPECT_EQ(result, 0) << LastDescription();
  ASSERT_EQ(mail_->Close(), S_OK);
  // The first connection was given up without a QUIT. That the second peer got a HELO first shows
  // that a new session began and the old one was not carried on.
  EXPECT_EQ(first.Received().find("QUIT"), std::string::npos);
  EXPECT_TRUE(second.Received().starts_with("HELO ")) << second.Received();
}

// The worker of the first send is delivering its first event to this apartment, which does not process messages
// meanwhile: Terminate and the next send must take that call while they wait, or they would wait forever.
TEST_F(MailSending, ASendRightAfterTerminateWaitsForTheOldWorkerWithoutDeadlock) {
  // Greets, takes one command and then goes silent, so the first send cannot finish by itself.
  P stalled({P::Say(kGreeting), P::Read(), P::StopReading()});
  UseServer(stalled);
  ASSERT_EQ(mail_->put_Asynchronous(1), S_OK);
  LONG result = 1;
  ASSERT_EQ(mail_->SendMail(&result), S_OK);
  EXPECT_EQ(result, 0);
  // The call from the worker waits in this thread's message queue.
  ASSERT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 30000, QS_ALLINPUT), WAIT_OBJECT_0);
  // No messages were processed between the arrival of the worker's call and this line, so the call
  // is still pending when Terminate starts to wait.
  ASSERT_EQ(mail_->Terminate(), S_OK);
  EXPECT_TRUE(Completed());
  EXPECT_EQ(LastError(), 1);
  EXPECT_EQ(LastDescription(), "The task was terminated by user.");

  P next({P::Say(kGreeting), P::Read(), P::Say("250 hi\r\n"), P::Read(), P::Say("250 ok\r\n"), P::Read(),
          P::Say("250 ok\r\n"), P::Read(), P::Say("354 go on\r\n"), P::ReadData(), P::Say("250 queued\r\n"), P::Read(),
          P::Say("221 bye\r\n")});
  UseServer(next);
  ASSERT_EQ(mail_->SendMail(&result), S_OK);
  EXPECT_EQ(result, 0);
  // The test for an empty list guards `back()`. The closing event alone is not enough, because the
  // task may be marked completed a little later.
  ASSERT_TRUE(PumpUntil([&] { return !events_.empty() && events_.back().id == kOnClosed && Completed(); }));
  EXPECT_EQ(LastError(), 0);
  EXPECT_EQ(LastDescription(), "");
  EXPECT_TRUE(next.Received().ends_with("QUIT\r\n"));
  // Only the second send says anything: one connection, one closing, no error.
  std::vector<DISPID> ids;
  for (const Event& event : events_)
    ids.push_back(event.id);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), kOnConnected), 1);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), kOnClosed), 1);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), kOnError), 0);
}

// A sink may start the next send from inside the closing event of the one before.
TEST_F(MailSending, ASinkCanSendAgainFromTheClosingEvent) {
  // A complete session for one message, used by both peers, so the two sends differ only in the
  // server they reach.
  const std::vector<P::Step> dialogue = {P::Say(kGreeting),       P::Read(),     P::Say("250 hi\r\n"),     P::Read(),
                                         P::Say("250 ok\r\n"),    P::Read(),     P::Say("250 ok\r\n"),     P::Read(),
                                         P::Say("354 go on\r\n"), P::ReadData(), P::Say("250 queued\r\n"), P::Read(),
                                         P::Say("221 bye\r\n")};
  P first(dialogue);
  P second(dialogue);
  UseServer(first);
  ASSERT_EQ(mail_->put_Asynchronous(1), S_OK);
  int closings = 0;
  onEvent_ = [&](DISPID id) {
    // Counts closing events only, as the first test ends the line for the others. Just the first
    // closing starts a send; without that limit the second closing would start a third.
    if (id != kOnClosed || ++closings != 1) return;
    UseServer(second);
    LONG again = 1;
    EXPECT_EQ(mail_->SendMail(&again), S_OK);
    EXPECT_EQ(again, 0);
  };
  LONG result = 1;
  ASSERT_EQ(mail_->SendMail(&result), S_OK);
  // Both conditions are needed: the second closing may be seen before the task counts as
  // completed.
  ASSERT_TRUE(PumpUntil([&] { return closings == 2 && Completed(); }));
  EXPECT_EQ(LastError(), 0) << LastDescription();
  EXPECT_TRUE(first.Received().ends_with("QUIT\r\n"));
  EXPECT_TRUE(second.Received().ends_with("QUIT\r\n"));
}

// Within the dialogue of a send on the caller's thread a second send would break into it, so it is refused.
TEST_F(MailSending, ASendFromInsideTheDialogueIsRefused) {
  P peer({P::Say(kGreeting), P::Read(), P::Say("250 hi\r\n"), P::Read(), P::Say("250 ok\r\n"), P::Read(),
          P::Say("250 ok\r\n"), P::Read(), P::Say("354 go on\r\n"), P::ReadData(), P::Say("250 queued\r\n"), P::Read(),
          P::Say("221 bye\r\n")});
  UseServer(peer);
  // Starts at 0, the value for success, so that the 1 expected below can only come from the
  // refused call.
  LONG nested = 0;
  onEvent_ = [&](DISPID id) {
    // The send is synchronous, so this event runs within the outer SendMail, after connecting and
    // before the dialogue has ended.
    if (id == kOnConnected) {
      EXPECT_EQ(mail_->SendMail(&nested), S_OK);
    }
  };
  LONG result = 1;
  ASSERT_EQ(mail_->SendMail(&result), S_OK);
  EXPECT_EQ(nested, 1);
  EXPECT_EQ(result, 0);
  // The refusal must leave no trace: the outer send ends with its own code 0 and goes through to
  // QUIT.
  EXPECT_EQ(LastError(), 0);
  EXPECT_TRUE(peer.Received().ends_with("QUIT\r\n"));
}

TEST_F(MailSending, TheMxQueriesGiveNullForNoAddress) {
  Bstr server(L"unchanged");
  ASSERT_EQ(mail_->GetEmailServer(nullptr, server.Put()), S_OK);
  EXPECT_EQ(server.Get(), nullptr);
  ASSERT_EQ(mail_->GetAllEmailServers(nullptr, server.Put()), S_OK);
  EXPECT_EQ(server.Get(), nullptr);
  // Asking without an address counts as no result and not as a failure, so no error text is left
  // behind.
  EXPECT_EQ(LastDescription(), "");
  EXPECT_EQ(mail_->SendMail(nullptr), E_POINTER);
}

TEST_F(MailSending, TheTlsSwitchesFollowTheirTable) {
  struct Case {
    LONG before;
    LONG afterInit;
    LONG afterUninit;
  };
  // Types 0, 2 and 3 become 1 with SSL_init and 0 with SSL_uninit, so the earlier type is not
  // restored. Type 4 passes through both unchanged.
  for (const Case& row : {Case{0, 1, 0}, Case{2, 1, 0}, Case{3, 1, 0}, Case{4, 4, 4}}) {
    ASSERT_EQ(mail_->put_ConnectType(row.before), S_OK);
    LONG result = 1, type = -1;
    ASSERT_EQ(mail_->SSL_init(&result), S_OK);
    EXPECT_EQ(result, 0);
    ASSERT_EQ(mail_->get_ConnectType(&type), S_OK);
    EXPECT_EQ(type, row.afterInit) << row.before;
    ASSERT_EQ(mail_->SSL_uninit(), S_OK);
    ASSERT_EQ(mail_->get_ConnectType(&type), S_OK);
    EXPECT_EQ(type, row.afterUninit) << row.before;
  }
  // With KeepConnection set, SSL_uninit leaves the connection and its type alone.
  LONG type = -1, enabled = -1;
  ASSERT_EQ(mail_->put_ConnectType(2), S_OK);
  ASSERT_EQ(mail_->put_KeepConnection(1), S_OK);
  ASSERT_EQ(mail_->SSL_uninit(), S_OK);
  ASSERT_EQ(mail_->get_ConnectType(&type), S_OK);
  EXPECT_EQ(type, 2);
  ASSERT_EQ(mail_->get_SSL_enabled(&enabled), S_OK);
  EXPECT_EQ(enabled, 0);
}

// The session for one delivered message up to the reply to QUIT, shared by the tests that need an
// undisturbed send.
const std::vector<P::Step> kWholeDialogue = {
    P::Say(kGreeting),    P::Read(), P::Say("250 hi\r\n"),    P::Read(),     P::Say("250 ok\r\n"),     P::Read(),
    P::Say("250 ok\r\n"), P::Read(), P::Say("354 go on\r\n"), P::ReadData(), P::Say("250 queued\r\n"), P::Read(),
    P::Say("221 bye\r\n")};

// Builds the fixture's message without the fixture, so that a thread can create the object in its
// own apartment. The calls are unchecked, as a function that returns a value cannot use the ASSERT
// macros.
ComPtr<IMail> MailFor(const ScriptedPeer& peer) {
  ComPtr<IMail> mail = Create<IMail>(CLSID_Mail);
  mail->put_FromAddr(Bstr(L"ann@example.com").Get());
  LONG added = 1;
  mail->AddRecipient(Bstr(L"").Get(), Bstr(L"bob@example.net").Get(), 0, &added);
  mail->put_Subject(Bstr(L"Hello").Get());
  mail->put_BodyText(Bstr(L"Hi").Get());
  mail->put_Timeout(5);
  mail->put_ServerAddr(Bstr(MultiByteToWString(peer.Entry(), CP_ACP)).Get());
  return mail;
}

// A call to make from inside an event, in a form that lets one check serve all rows: the expected
// outcome is 1.
struct InsideCall {
  const char* name;
  // Makes the call; its result, or 1 for a call without one.
  LONG (*call)(IMail* mail);
  // Text that must occur in the error description, which shows that the refusal came from this
  // very call.
  const char* tag;
};

// From inside a progress event of an asynchronous send, a call that would wait for the session (which the worker
// gives back only once the event has returned) is refused at once; the send goes on undisturbed.
void CallFromInsideAProgressEvent(const InsideCall& row) {
  SCOPED_TRACE(row.name);
  ScriptedPeer peer(kWholeDialogue);
  ComPtr<IMail> mail = MailFor(peer);
  ASSERT_EQ(mail->put_Asynchronous(1), S_OK);
  // Atomic because the sink may run on another thread than the one waiting below. The plain
  // `description` is written before `closed` is set and read after `closed` was seen, so it needs
  // no lock.
  std::atomic<bool> called = false, closed = false;
  std::atomic<LONG> nested = -1;
  std::string description;
  Connect(mail.Get(), [&](DISPID id, std::span<VARIANT>) {
    // Acts on the first connected event only; at that point the worker is in the middle of the
    // send.
    if (id == 4 && !called) {
      nested = row.call(mail.Get());
      Bstr text;
      // Read at once, inside the event: the outer send ends with code 0, and the text of the
      // refusal cannot be expected to last until then.
      mail->GetLastErrDescription(text.Put());
      description = BstrToCodePage(text.Get(), CP_ACP);
      called = true;
    }
    if (id == 1) closed = true;
  });
  LONG result = 1;
  ASSERT_EQ(mail->SendMail(&result), S_OK);
  EXPECT_EQ(result, 0);
  EndsWithin(row.name, [&] {
    ASSERT_TRUE(PumpUntil([&] {
      VARIANT_BOOL completed = VARIANT_FALSE;
      mail->get_IsTaskCompleted(&completed);
      return closed && completed == VARIANT_TRUE;
    }));
  });
  // The nested call was refused, yet the code read below is 0 and the peer got its QUIT, so the
  // send around it was not harmed.
  EXPECT_EQ(nested, 1);
  EXPECT_NE(description.find(row.tag), std::string::npos) << description;
  LONG code = -1;
  ASSERT_EQ(mail->GetLastError(&code), S_OK);
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(peer.Received().ends_with("QUIT\r\n"));
}

// Lambdas without captures, so they convert to the plain function pointer in the row. For Close
// and Quit, S_OK is mapped to 1 because these calls have no result of their own.
const InsideCall kInsideCalls[] = {
    {"Close", [](IMail* mail) { return mail->Close() == S_OK ? 1L : -1L; }, "[Close]"},
    {"Quit", [](IMail* mail) { return mail->Quit() == S_OK ? 1L : -1L; }, "[Quit]"},
    {"SendMail on the caller's thread",
     [](IMail* mail) {
       LONG result = -1;
       // Switches to a synchronous send for this one call and back again afterwards, so the object
       // is left as the outer send was set up.
       mail->put_Asynchronous(0);
       const HRESULT status = mail->SendMail(&result);
       mail->put_Asynchronous(1);
       return status == S_OK ? result : -1L;
     },
     "[SendMail]"},
    {"SendMail on a worker",
     [](IMail* mail) {
       LONG result = -1;
       return mail->SendMail(&result) == S_OK ? result : -1L;
     },
     "[SendMail]"},
};

TEST_F(MailSending, ACallFromInsideAProgressEventThatWouldWaitForTheSessionIsRefused) {
  for (const InsideCall& row : kInsideCalls)
    CallFromInsideAProgressEvent(row);
}

// Asynchronous sends terminated at random moments, each after a random number of its events: once Terminate has
// returned no event of that send comes, and a send that was reported delivered is never also reported terminated.
TEST_F(MailSending, NoEventFollowsTerminateAndATerminatedSendIsNeverReportedDelivered) {
  // Unlike a scripted peer, which plays one dialogue, this server has to answer all the sends of
  // the loop.
  SmtpResponder server;
  ASSERT_EQ(mail_->put_ServerAddr(Bstr(MultiByteToWString(server.Entry(), CP_ACP)).Get()), S_OK);
  ASSERT_EQ(mail_->put_Asynchronous(1), S_OK);
  const size_t threadsBefore = ProcessThreadCount();
  std::mt19937 random(1230);
  enum class Phase { Running, Terminated } phase = Phase::Running;
  // Plain variables: the events reach this thread only while it processes messages, so they never
  // run beside the loop.
  int late = 0, eventsOfThisSend = 0, closings = 0;
  onEvent_ = [&](DISPID id) {
    if (phase == Phase::Terminated) ++late;
    ++eventsOfThisSend;
    if (id == kOnClosed) ++closings;
  };
  // OnWriteLog counts among the events here.
  Connect(mail_.Get(), [&](DISPID id, std::span<VARIANT>) {
    if (id == kOnWriteLog) onEvent_(id);
  });
  constexpr int kSends = 2000;
  int terminated = 0, delivered = 0;
  EndsWithin(
      "the Terminate soak",
      [&] {
        for (int send = 0; send < kSends; ++send) {
          phase = Phase::Running;
          eventsOfThisSend = closings = 0;
          // From 0 to 23 events. With 0 the wait below ends at once, and Terminate follows
          // directly on the send.
          const int after = static_cast<int>(random() % 24);
          LONG result = 1;
          ASSERT_EQ(mail_->SendMail(&result), S_OK);
          ASSERT_EQ(result, 0) << LastDescription();
          // A send may end with fewer events than were drawn, so completion ends the wait as well.
          ASSERT_TRUE(PumpUntil([&] { return eventsOfThisSend >= after || Completed(); }));
          ASSERT_EQ(mail_->Terminate(), S_OK);
          // Set only after Terminate has returned: events that are delivered while it waits are
          // allowed, later ones are not.
          phase = Phase::Terminated;
          ASSERT_TRUE(Completed());
          const LONG code = LastError();
          // The two outcomes exclude each other: code 1 goes with no closing event, code 0 with
          // exactly one. A mixture would mean that the client was told two different endings.
          if (code == 1) {
            ++terminated;
            EXPECT_EQ(closings, 0) << send;
          } else {
            ++delivered;
            EXPECT_EQ(code, 0) << send << " " << LastDescription();
            EXPECT_EQ(closings, 1) << send;
          }
          // Delivers whatever is still in the message queue, so that a stray event of this send is
          // counted before the next one resets the phase.
          PumpMessages();
          ASSERT_EQ(late, 0) << send;
        }
      },
      std::chrono::seconds(240));
  // Both outcomes must have occurred, or the loop would have tested only one side of the race.
  EXPECT_GT(terminated, 0);
  EXPECT_GT(delivered, 0);
  EXPECT_TRUE(PumpUntil([&] { return ProcessThreadCount() <= threadsBefore + 2; }))
      << ProcessThreadCount() << " threads, " << threadsBefore << " before";
}

}  // namespace

namespace {

// A client in the multi-threaded apartment reaches the Mail object in the single-threaded apartment that COM makes
// for it, and its sink stays in the multi-threaded apartment.
TEST(MailSendingFromTheMultiThreadedApartment, AnAsynchronousSendEndsAndItsEventsReachTheSink) {
  // A thread of its own can choose its apartment freely. A failed ASSERT leaves only the lambda,
  // so the join below is still reached.
  std::thread client([] {
    Apartment apartment(COINIT_MULTITHREADED);
    ScriptedPeer peer(kWholeDialogue);
    ComPtr<IMail> mail = MailFor(peer);
    ASSERT_EQ(mail->put_Asynchronous(1), S_OK);
    // Atomic, since the events may arrive on another thread of the apartment while this one polls.
    std::atomic<int> connected = 0, closed = 0, errors = 0;
    Connect(mail.Get(), [&](DISPID id, std::span<VARIANT>) {
      if (id == 4) ++connected;
      if (id == 1) ++closed;
      if (id == 3) ++errors;
    });
    LONG result = 1;
    ASSERT_EQ(mail->SendMail(&result), S_OK);
    EXPECT_EQ(result, 0);
    EndsWithin("an asynchronous send from the multi-threaded apartment", [&] {
      ASSERT_TRUE(PumpUntil([&] {
        VARIANT_BOOL completed = VARIANT_FALSE;
        mail->get_IsTaskCompleted(&completed);
        return closed == 1 && completed == VARIANT_TRUE;
      }));
    });
    EXPECT_EQ(connected, 1);
    EXPECT_EQ(errors, 0);
    LONG code = -1;
    ASSERT_EQ(mail->GetLastError(&code), S_OK);
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(peer.Received().ends_with("QUIT\r\n"));
  });
  client.join();
}

// Here the sink is called on the worker's own thread, and its call reaches the object through the object's apartment.
TEST(MailSendingFromTheMultiThreadedApartment, ACallFromInsideAProgressEventThatWouldWaitForTheSessionIsRefused) {
  // The same rows as in the fixture's test, run from the other kind of apartment; the object is
  // created inside the helper and so on this thread.
  std::thread client([] {
    Apartment apartment(COINIT_MULTITHREADED);
    for (const InsideCall& row : kInsideCalls)
      CallFromInsideAProgressEvent(row);
  });
  client.join();
}

}  // namespace
