// The small HTTP/1.x server that receives an OAuth 2.0 redirect on a loopback address (RFC 8252, section 7.3). It
// accepts one browser connection at a time, reads one request head, makes its target an absolute URL and answers with
// one response that the caller composes. It knows nothing of COM; all texts are narrow.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/handles.h"

class CLoopbackHttpServer {
 public:
  // A request head longer than this fails with ERROR_INVALID_DATA: a browser's redirect is a few kilobytes at most.
  static constexpr size_t kMaxRequestHead = 64 * 1024;
  // Connections that have not yet sent a whole head. A browser opens some ahead of need, and any of them may carry
  // the redirect, so none holds up the others; the oldest goes when more arrive.
  static constexpr size_t kMaxWaitingConnections = 8;
  // From its accept, the time in which a connection must send its whole head.
  static constexpr ULONGLONG kHeadPatienceMs = 10'000;

  // Listens on a dotted IPv4 address; port 0 takes any free port. Nothing, with the cause in the thread's last error,
  // when the address is not dotted IPv4, the port is out of range or a socket call fails.
  static std::unique_ptr<CLoopbackHttpServer> Create(std::string_view address, long port);

  CLoopbackHttpServer(const CLoopbackHttpServer&) = delete;
  CLoopbackHttpServer& operator=(const CLoopbackHttpServer&) = delete;
  ~CLoopbackHttpServer() { CloseAll(); }

  // Waits for one request head and gives its URL. `timeoutMs` bounds the whole call; a negative one waits without
  // limit. The first connection to complete its head is taken; until then every connection is read as it sends. False
  // with the cause in the thread's last error: WSAENOTCONN when closed or cancelled, WSAETIMEDOUT when the wait expired
  // or the browser closed its connection, ERROR_INVALID_DATA for a malformed or oversized head.
  bool ReceiveRequest(std::string& url, int timeoutMs);

  // Answers the current request. True once the whole response has gone out; ERROR_INVALID_PARAMETER when the status
  // code or the content type holds a line break, which would start a header of the caller's peer's choosing.
  bool SendResponse(std::string_view statusCode, std::string_view contentType, std::string_view content);

  // Both may be called while another thread is in ReceiveRequest.
  std::string GetRequestUrl() const;
  uint32_t GetPort() const { return port_; }

  // Ends the browser connection and forgets its request.
  void CloseClient();
  // Closes both sockets. Not while another thread is in ReceiveRequest: Cancel that first.
  void CloseAll();

  // Makes a ReceiveRequest on another thread, and every later one, end promptly as on a closed server.
  void Cancel() { SetEvent(cancelled_.Get()); }

 private:
  CLoopbackHttpServer(UniqueSocket listener, uint32_t port, UniqueKernelHandle readiness, UniqueKernelHandle cancelled);

  struct Waiting {
    UniqueSocket socket;
    std::string head;
    ULONGLONG acceptedAt;
  };

  bool ReceiveOnWaitingConnections(std::string& url, int timeoutMs);
  void AcceptWaitingConnections();
  // Reads what one waiting connection has sent so far.
  enum class Progress { Incomplete, Complete, Closed, Oversized };
  static Progress ReadWaiting(Waiting& connection);
  bool WaitReadable(SOCKET socket, int timeoutMs);
  // Whether the socket is readable now; nothing when select fails.
  static std::optional<bool> PollReadable(SOCKET socket);
  static bool IsTimedOut(ULONGLONG start, int timeoutMs);
  bool ReceiveChunk();
  bool ParseRequest(std::string_view head, std::string& url);
  bool SendAll(std::string_view bytes);

  UniqueSocket listener_;
  UniqueSocket client_;
  uint32_t port_;
  // Signalled by network events on either socket, and by Cancel.
  UniqueKernelHandle readiness_;
  UniqueKernelHandle cancelled_;
  std::string request_;
  std::vector<Waiting> waiting_;

  mutable std::mutex lastRequestLock_;
  std::string method_;
  std::string version_;
  std::string url_;
};
