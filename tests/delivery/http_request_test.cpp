// The HTTP request's hold on the DLL. A WinHTTP thread may call the request's callback until the closing notice of
// its handle, even after the object that made it is gone, so the module stays locked from the opening of the handle
// until that notice.
#include <gtest/gtest.h>

#include <memory>

#include "com/module.h"
#include "delivery/http/http_request.h"
#include "delivery/scripted_peer.h"

namespace {

using P = ScriptedPeer;

TEST(HttpRequest, HoldsTheModuleUntilTheRequestHandleHasClosed) {
  P peer({P::Say("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"), P::StopReading()});
  ASSERT_FALSE(IsModuleLocked());
  {
    HttpRequest request;
    request.Open(L"GET", L"http://127.0.0.1:" + std::to_wstring(peer.Port()) + L"/");
    request.Send("");
    EXPECT_TRUE(IsModuleLocked());
    for (int step = 0; step < 600 && request.Wait(100) == HttpRequest::Step::Running; ++step) {
    }
    ASSERT_TRUE(request.Completed());
    EXPECT_EQ(request.Status(), 200u);
    EXPECT_EQ(request.ResponseBody(), "ok");
    EXPECT_FALSE(IsModuleLocked()) << "a finished request has closed its handle";
  }

  // A server that never answers, and a request aborted on its way. Under Wine the closing notice of such a handle
  // comes only once the server has closed the connection, long after the request has given up waiting for it: the
  // module stays locked until then, and no longer.
  auto silent = std::make_unique<P>(std::vector{P::StopReading()});
  {
    HttpRequest request;
    request.Open(L"POST", L"http://127.0.0.1:" + std::to_wstring(silent->Port()) + L"/");
    request.Send("body");
    silent->WaitForConnection();
    EXPECT_TRUE(IsModuleLocked());
    request.Abort();
  }
  silent.reset();
  for (int step = 0; step < 300 && IsModuleLocked(); ++step)
    Sleep(100);
  EXPECT_FALSE(IsModuleLocked());
}

}  // namespace
