// The floor of the benchmark: a bare Winsock client that replays a recorded SMTP session the fastest way Winsock
// allows, so that the DLL is measured against what the wire and Wine permit rather than against its own habits.
//
//   floor <port> <transcript> [<file>]
//
// The transcript is what the sink recorded of the DLL's sessions, in order: records of "S 0\n" where a connection
// began, "C <length>\n<command line>" and "D <length>\n<message text>". With <file>, the message text holds a marker
// where the file's base64 lines stand; each message then reads the file and encodes it anew, so that its time covers
// what the DLL must do too.
//
// How it sends: TCP_NODELAY; where the server offered PIPELINING, the commands that may be grouped (RSET, MAIL,
// RCPT) go out in one write with the command that ends the group (DATA), and their replies are read after it; the
// message text and its end mark go out in writes of 256 KiB. A read never waits when bytes are there already.
// After each message's reply the time since the previous one is printed as "sample floor <milliseconds>"; with
// BENCH_TURNS set it takes turns with the driver (turns.h), and its clock stands while it waits.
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

#include "turns.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kWrite = 256 * 1024;
constexpr std::string_view kEndOfData = "\r\n.\r\n";
// Where the runner took the attachment's base64 lines out of the recorded text.
constexpr std::string_view kFileMarker =
    "\x01"
    "file"
    "\x01";

struct Record {
  char kind;  // 'S' a new connection, 'C' a command line, 'D' a message text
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
    records.push_back({kind, std::move(bytes)});
  }
  return records;
}

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "%s failed: %d\n", what, WSAGetLastError());
  std::exit(2);
}

void SendAll(SOCKET peer, std::string_view bytes) {
  while (!bytes.empty()) {
    const int size = static_cast<int>(std::min(bytes.size(), kWrite));
    const int sent = send(peer, bytes.data(), size, 0);
    if (sent <= 0) Fail("send");
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
}

SOCKET Connect(u_short port) {
  SOCKET peer = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (peer == INVALID_SOCKET) Fail("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const BOOL on = TRUE;
  setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  if (connect(peer, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) Fail("connect");
  return peer;
}

// Reads until `count` replies have ended (a last line is "250 ok", not "250-..."); returns the first of them,
// all its lines.
std::string ReadReplies(SOCKET peer, std::string& pending, int count) {
  char piece[16384];
  std::string first;
  size_t start = 0;
  while (count > 0) {
    const size_t end = pending.find('\n', start);
    if (end == std::string::npos) {
      const int got = recv(peer, piece, sizeof piece, 0);
      if (got <= 0) Fail("recv");
      pending.append(piece, static_cast<size_t>(got));
      continue;
    }
    if (end - start >= 4 && pending[start + 3] == ' ') {
      if (first.empty()) first = pending.substr(0, end + 1);
      --count;
      pending.erase(0, end + 1);
      start = 0;
    } else {
      start = end + 1;
    }
  }
  return first;
}

std::string ReadFile(const wchar_t* path) {
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  if (!file) Fail("opening the file");
  std::string bytes(static_cast<size_t>(file.tellg()), '\0');
  file.seekg(0);
  if (!file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) Fail("reading the file");
  return bytes;
}

// The plain base64 of MIME, appended to `out`: lines of 76 characters, each ended by CRLF.
void AppendBase64(std::string& out, std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  constexpr size_t kLineBytes = 57;
  const size_t lines = (bytes.size() + kLineBytes - 1) / kLineBytes;
  const size_t at = out.size();
  out.resize(at + (bytes.size() + 2) / 3 * 4 + lines * 2);
  char* next = out.data() + at;
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  for (size_t line = 0; line < bytes.size(); line += kLineBytes) {
    const size_t end = std::min(bytes.size(), line + kLineBytes);
    size_t i = line;
    for (; i + 3 <= end; i += 3) {
      const unsigned value = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
      *next++ = kAlphabet[value >> 18];
      *next++ = kAlphabet[(value >> 12) & 63];
      *next++ = kAlphabet[(value >> 6) & 63];
      *next++ = kAlphabet[value & 63];
    }
    if (i < end) {
      const unsigned value = (in[i] << 16) | (i + 1 < end ? in[i + 1] << 8 : 0);
      *next++ = kAlphabet[value >> 18];
      *next++ = kAlphabet[(value >> 12) & 63];
      *next++ = i + 1 < end ? kAlphabet[(value >> 6) & 63] : '=';
      *next++ = '=';
    }
    *next++ = '\r';
    *next++ = '\n';
  }
}

// The commands that a pipelining client may send before it has the reply to the one before.
bool Groups(std::string_view command) {
  const std::string_view verb = command.substr(0, 4);
  return verb == "RSET" || verb == "MAIL" || verb == "RCPT";
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 3 && argc != 4) return 1;
  const std::vector<Record> records = ReadTranscript(argv[2]);
  const wchar_t* file = argc == 4 ? argv[3] : nullptr;
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return 2;

  SOCKET peer = INVALID_SOCKET;
  std::string pending;
  bool pipelining = false;
  std::string group;
  int owed = 0;
  std::string text;
  Turns turns(L"floor");
  turns.Wait();
  auto start = Clock::now();
  bool awaitingTurn = false;
  const auto flush = [&] {
    if (group.empty()) return;
    SendAll(peer, group);
    ReadReplies(peer, pending, owed);
    group.clear();
    owed = 0;
  };
  // What follows the last message text (its QUIT) is no message, and no turn is waited for it.
  const auto lastText = std::find_if(records.rbegin(), records.rend(), [](const Record& r) { return r.kind == 'D'; });
  const auto untimedTail = lastText.base();
  for (auto next = records.begin(); next != records.end(); ++next) {
    const Record& record = *next;
    if (awaitingTurn && next < untimedTail) {
      turns.Wait();
      start = Clock::now();
      awaitingTurn = false;
    }
    if (record.kind == 'S') {
      // The DLL opened a new connection here: so does the floor.
      if (peer != INVALID_SOCKET) {
        flush();
        closesocket(peer);
      }
      peer = Connect(static_cast<u_short>(_wtoi(argv[1])));
      pending.clear();
      pipelining = false;
      ReadReplies(peer, pending, 1);
      continue;
    }
    if (record.kind == 'C') {
      group += record.bytes;
      ++owed;
      if (pipelining && Groups(record.bytes)) continue;
      SendAll(peer, group);
      const std::string reply = ReadReplies(peer, pending, owed);
      group.clear();
      owed = 0;
      // The whole EHLO reply: the offer may stand on any of its lines.
      if (record.bytes.starts_with("EHLO")) pipelining = reply.find("PIPELINING") != std::string::npos;
      continue;
    }
    text.clear();
    const size_t marker = file ? record.bytes.find(kFileMarker) : std::string::npos;
    if (marker == std::string::npos) {
      text.reserve(record.bytes.size() + kEndOfData.size());
      text += record.bytes;
    } else {
      const std::string bytes = ReadFile(file);
      text.reserve(record.bytes.size() + bytes.size() / 3 * 4 + bytes.size() / 28 + 64 + kEndOfData.size());
      text.append(record.bytes, 0, marker);
      AppendBase64(text, bytes);
      text.append(record.bytes, marker + kFileMarker.size());
    }
    text += kEndOfData;
    SendAll(peer, text);
    ReadReplies(peer, pending, 1);
    const auto now = Clock::now();
    std::printf("sample floor %.3f\n", std::chrono::duration<double, std::milli>(now - start).count());
    start = now;
    awaitingTurn = true;
    turns.Pass();
  }
  turns.End();
  if (peer != INVALID_SOCKET) {
    flush();
    closesocket(peer);
  }
  WSACleanup();
  return 0;
}
