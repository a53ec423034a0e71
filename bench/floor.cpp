// The floor of the benchmark: a bare Winsock client that replays a recorded SMTP session, ready-made bytes and all.
//
//   floor <port> <transcript>
//
// The transcript is what the sink recorded of one of the DLL's sessions: records of "C <length>\n<command line>"
// and "D <length>\n<message text>". Commands go out in one send each, as the DLL sends them; the message text in
// whole lines of up to the DLL's data block a send, the end mark with the last. After each message's reply the time
// since the previous one is printed as "sample floor <milliseconds>".
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The size of the pieces in which the DLL writes the message text.
constexpr size_t kDataPiece = 8000;
constexpr std::string_view kEndOfData = "\r\n.\r\n";

struct Record {
  bool data;
  std::string bytes;
};

std::vector<Record> ReadTranscript(const wchar_t* path) {
  std::ifstream file(path, std::ios::binary);
  std::vector<Record> records;
  char kind = 0;
  size_t length = 0;
  while (file >> kind >> length) {
    file.get();
    std::string bytes(length, '\0');
    file.read(bytes.data(), static_cast<std::streamsize>(length));
    records.push_back({kind == 'D', std::move(bytes)});
  }
  return records;
}

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "%s failed: %d\n", what, WSAGetLastError());
  std::exit(2);
}

void SendAll(SOCKET peer, std::string_view bytes) {
  while (!bytes.empty()) {
    const int sent = send(peer, bytes.data(), static_cast<int>(bytes.size()), 0);
    if (sent <= 0) Fail("send");
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
}

// Reads until the last line of a reply ("250 ok", not "250-...") has come.
void ReadReply(SOCKET peer, std::string& pending) {
  char piece[8192];
  while (true) {
    size_t start = 0;
    for (size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
      if (end - start >= 4 && pending[start + 3] == ' ') {
        pending.erase(0, end + 1);
        return;
      }
    }
    const int got = recv(peer, piece, sizeof piece, 0);
    if (got <= 0) Fail("recv");
    pending.append(piece, static_cast<size_t>(got));
  }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) return 1;
  const std::vector<Record> records = ReadTranscript(argv[2]);
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return 2;

  SOCKET peer = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<u_short>(_wtoi(argv[1])));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto start = Clock::now();
  // As the DLL does: its commands are small writes that must not wait for the acknowledgement of the last one.
  const BOOL on = TRUE;
  setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  if (connect(peer, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) Fail("connect");
  std::string pending;
  ReadReply(peer, pending);

  for (const Record& record : records) {
    if (!record.data) {
      SendAll(peer, record.bytes);
      ReadReply(peer, pending);
      continue;
    }
    // Whole lines up to the block size in each send, and the end mark with the last of them, as the DLL writes.
    std::string_view text = record.bytes;
    size_t piece = 0;
    while (true) {
      const size_t end = text.find('\n', piece);
      const size_t next = end == std::string_view::npos ? text.size() : end + 1;
      if (piece > 0 && next > kDataPiece) {
        SendAll(peer, text.substr(0, piece));
        text.remove_prefix(piece);
        piece = 0;
        continue;
      }
      piece = next;
      if (piece == text.size()) break;
    }
    SendAll(peer, std::string(text) + std::string(kEndOfData));
    ReadReply(peer, pending);
    const auto now = Clock::now();
    std::printf("sample floor %.3f\n", std::chrono::duration<double, std::milli>(now - start).count());
    start = now;
  }
  closesocket(peer);
  WSACleanup();
  return 0;
}
