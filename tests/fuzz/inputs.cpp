#include "fuzz/inputs.h"

#include <algorithm>
#include <array>

namespace fuzz {

namespace {

size_t Below(Random& random, size_t bound) { return bound == 0 ? 0 : static_cast<size_t>(random() % bound); }
bool Chance(Random& random, unsigned percent) { return random() % 100 < percent; }

template <typename T, size_t N>
const T& Pick(Random& random, const std::array<T, N>& choices) {
  return choices[Below(random, N)];
}

const std::string& PickSample(Random& random, const std::vector<std::string>& corpus) {
  return corpus[Below(random, corpus.size())];
}

// The offsets at which lines begin.
std::vector<size_t> LineStarts(std::string_view text) {
  std::vector<size_t> starts{0};
  for (size_t at = 0; at < text.size(); ++at)
    if (text[at] == '\n' && at + 1 < text.size()) starts.push_back(at + 1);
  return starts;
}

// The lines that delimit something: boundaries, the empty line after a header block, uuencode's begin and end.
std::vector<size_t> DelimiterLines(std::string_view text) {
  std::vector<size_t> found;
  for (const size_t start : LineStarts(text)) {
    const std::string_view rest = text.substr(start);
    if (rest.starts_with("--") || rest.starts_with("\r\n") || rest.starts_with("\n") || rest.starts_with("begin ")
        || rest.starts_with("end")) {
      found.push_back(start);
    }
  }
  return found;
}

size_t LineEnd(std::string_view text, size_t start) {
  const size_t end = text.find('\n', start);
  return end == std::string_view::npos ? text.size() : end + 1;
}

void FlipBits(Random& random, std::string& bytes) {
  if (bytes.empty()) return;
  for (size_t flips = 1 + Below(random, 8); flips > 0; --flips)
    bytes[Below(random, bytes.size())] ^= static_cast<char>(1u << Below(random, 8));
}

void SpecialBytes(Random& random, std::string& bytes) {
  static constexpr std::array<char, 14> kSpecial = {
      '\0', '\r', '\n', '=', '-', '"', '{', '}', '\\', ':', ';', '%', static_cast<char>(0xFF), static_cast<char>(0x80)};
  if (bytes.empty()) return;
  for (size_t count = 1 + Below(random, 6); count > 0; --count)
    bytes[Below(random, bytes.size())] = Pick(random, kSpecial);
}

void Splice(Random& random, std::string& bytes, const std::vector<std::string>& corpus) {
  const std::string& other = PickSample(random, corpus);
  if (other.empty()) return;
  const size_t from = Below(random, other.size());
  const size_t length = 1 + Below(random, std::min<size_t>(other.size() - from, 4096));
  bytes.insert(Below(random, bytes.size() + 1), other, from, length);
}

std::string HeaderBlock(std::string_view message) {
  size_t end = message.find("\r\n\r\n");
  if (end == std::string_view::npos) end = message.find("\n\n");
  return std::string(message.substr(0, end == std::string_view::npos ? message.size() : end));
}

// The header lines of the first header block, each with its folded continuation.
std::vector<std::pair<size_t, size_t>> HeaderFields(std::string_view message) {
  std::vector<std::pair<size_t, size_t>> fields;
  const size_t blockEnd = HeaderBlock(message).size();
  for (size_t at = 0; at < blockEnd;) {
    size_t end = LineEnd(message, at);
    while (end < blockEnd && (message[end] == ' ' || message[end] == '\t'))
      end = LineEnd(message, end);
    fields.emplace_back(at, end);
    at = end;
  }
  return fields;
}

std::string Boundary(std::string_view message) {
  const size_t at = message.find("boundary=");
  if (at == std::string_view::npos) return {};
  size_t start = at + 9;
  const bool quoted = start < message.size() && message[start] == '"';
  if (quoted) ++start;
  size_t end = start;
  while (end < message.size()
         && (quoted ? message[end] != '"' : std::string_view(";\r\n \t").find(message[end]) == std::string_view::npos))
    ++end;
  return std::string(message.substr(start, end - start));
}

// In one pass into a new text: replacing in place moves the rest of the text at every match, and a short string
// found all through a message of many megabytes would take the suite a minute to make one input.
void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  std::string replaced;
  size_t done = 0;
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, done)) {
    replaced.append(text, done, at - done).append(to);
    done = at + from.size();
  }
  if (done == 0) return;
  replaced.append(text, done);
  text = std::move(replaced);
}

std::string Nested(Random& random, size_t depth) {
  std::string text = "From: a@example.com\r\nSubject: deep\r\nMIME-Version: 1.0\r\n";
  std::string tail;
  for (size_t level = 0; level < depth; ++level) {
    const std::string boundary = "b" + std::to_string(level);
    text += "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n--" + boundary + "\r\n";
    tail.insert(0, "\r\n--" + boundary + (Chance(random, 80) ? "--" : "") + "\r\n");
  }
  text += "Content-Type: text/plain\r\n\r\ninnermost\r\n";
  return text + tail;
}

std::string ManyParts(Random& random, size_t parts) {
  std::string text =
      "From: a@example.com\r\nSubject: many\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; "
      "boundary=\"p\"\r\n\r\n";
  for (size_t part = 0; part < parts; ++part) {
    text += "--p\r\n";
    if (Chance(random, 50)) text += "Content-Type: text/plain\r\n";
    if (Chance(random, 10)) text += "Content-Disposition: attachment; filename=\"f" + std::to_string(part) + "\"\r\n";
    text += "\r\n" + std::to_string(part) + "\r\n";
  }
  return text + "--p--\r\n";
}

void BreakEncoding(Random& random, std::string& message) {
  static constexpr std::array<std::string_view, 5> kEncodings = {"base64", "quoted-printable", "x-uuencode", "8bit",
                                                                 "binary"};
  static constexpr std::array<std::string_view, 8> kBodies = {"====\r\nQUJD*&^%$\r\n=\r\n",
                                                              "=ZZ=4=\r\n=\r\n=3D=0",
                                                              "begin 644 x\r\nM<&\\_\r\nend\r\n",
                                                              "begin 644\r\n`\r\n",
                                                              "QUJ\r\nD\r\n==\r\nAA",
                                                              "=\r\n=\r\n=\r\n",
                                                              "begin 777 ../../x\r\n\x7f\x7f\x7f\r\n",
                                                              "\xff\xfe\x00\x01"};
  const std::string header = "Content-Transfer-Encoding: " + std::string(Pick(random, kEncodings)) + "\r\n";
  const size_t at = Below(random, LineStarts(message).size());
  message.insert(LineStarts(message)[at], header);
  const std::string body(Pick(random, kBodies));
  message.insert(Below(random, message.size() + 1), body);
}

void OddCharset(Random& random, std::string& message) {
  static constexpr std::array<std::string_view, 9> kCharsets = {
      "utf-7",
      "x-unknown",
      "iso-2022-jp",
      "utf-16",
      "",
      "\"",
      "gb18030",
      "windows-99999",
      "averyveryveryveryveryveryveryveryveryveryveryveryveryveryveryveryverylongcharsetname"};
  const std::string charset(Pick(random, kCharsets));
  const size_t at = message.find("charset=");
  if (at != std::string::npos && Chance(random, 60)) {
    size_t end = at + 8;
    while (end < message.size() && std::string_view(";\r\n").find(message[end]) == std::string_view::npos)
      ++end;
    message.replace(at + 8, end - at - 8, charset);
  } else {
    message.insert(0, "Subject: =?" + charset + "?Q?=E9=XX?= =?" + charset + "?B?////?=\r\n");
  }
}

}  // namespace

Random CaseRandom(uint64_t seed, uint64_t number, std::string_view target) {
  uint64_t mixed = seed * 0x9E3779B97F4A7C15ull ^ (number + 0x632BE59BD9B4E019ull);
  for (const char c : target)
    mixed = (mixed ^ static_cast<unsigned char>(c)) * 0x100000001B3ull;
  std::seed_seq sequence{static_cast<uint32_t>(mixed), static_cast<uint32_t>(mixed >> 32),
                         static_cast<uint32_t>(number), static_cast<uint32_t>(seed)};
  return Random(sequence);
}

Input MutateMessage(Random& random, const std::vector<std::string>& corpus) {
  Input input{PickSample(random, corpus), false, {}};
  std::string& text = input.bytes;
  for (size_t steps = 1 + Below(random, 3); steps > 0; --steps) {
    switch (Below(random, 16)) {
      case 0:
        FlipBits(random, text);
        input.how += "flip ";
        break;
      case 1: {
        // Cut at a delimiter line, or inside it.
        const std::vector<size_t> delimiters = DelimiterLines(text);
        if (delimiters.empty()) break;
        const size_t start = delimiters[Below(random, delimiters.size())];
        text.resize(std::min(text.size(), start + Below(random, LineEnd(text, start) - start + 1)));
        input.how += "cut-at-delimiter ";
        break;
      }
      case 2:
        text.resize(Below(random, text.size() + 1));
        input.how += "cut ";
        break;
      case 3: {
        const auto fields = HeaderFields(text);
        if (fields.empty()) break;
        const auto [start, end] = fields[Below(random, fields.size())];
        const std::string field = text.substr(start, end - start);
        if (Chance(random, 50)) {
          for (size_t copies = 1 + Below(random, 200); copies > 0; --copies)
            text.insert(start, field);
          input.how += "header-duplicated ";
        } else {
          text.erase(start, end - start);
          input.how += "header-dropped ";
        }
        break;
      }
      case 4: {
        const std::string boundary = Boundary(text);
        if (boundary.empty()) break;
        switch (Below(random, 3)) {
          case 0: ReplaceAll(text, boundary, ""); break;
          case 1: ReplaceAll(text, boundary, boundary + std::string(100 + Below(random, 2000), 'x')); break;
          default: {
            const std::string line = "--" + boundary + "\r\n";
            const size_t at = text.find(line);
            if (at != std::string::npos)
              for (size_t copies = 1 + Below(random, 1000); copies > 0; --copies)
                text.insert(at, line);
          }
        }
        input.how += "boundary ";
        break;
      }
      case 5:
        text = Nested(random, 100 + Below(random, 5000));
        input.how += "nested ";
        break;
      case 6:
        text = ManyParts(random, 1000 + Below(random, 12000));
        input.how += "many-parts ";
        break;
      case 7:
        text.insert(Below(random, text.size() + 1),
                    std::string(1'000'000 + Below(random, 100'000), 'A' + Below(random, 26)));
        input.how += "long-line ";
        break;
      case 8:
        ReplaceAll(text, "\r\n", Chance(random, 50) ? "\r" : "\n");
        input.how += "bare-line-ends ";
        break;
      case 9:
        for (size_t count = 1 + Below(random, 20); count > 0 && !text.empty(); --count)
          text.insert(Below(random, text.size()), 1, Chance(random, 50) ? '\0' : '\r');
        input.how += "nul-and-cr ";
        break;
      case 10:
        BreakEncoding(random, text);
        input.how += "encoding ";
        break;
      case 11:
        OddCharset(random, text);
        input.how += "charset ";
        break;
      case 12:
        SpecialBytes(random, text);
        input.how += "special ";
        break;
      case 13:
        Splice(random, text, corpus);
        input.how += "splice ";
        break;
      case 14:
        text = HeaderBlock(text);
        input.how += "headers-only ";
        break;
      default:
        text.insert(0, std::string(Below(random, 3000), Chance(random, 50) ? ' ' : '\t'));
        input.how += "leading-space ";
    }
  }
  return input;
}

Input MutateJson(Random& random, const std::vector<std::string>& corpus) {
  Input input{PickSample(random, corpus), false, {}};
  std::string& text = input.bytes;
  switch (Below(random, 9)) {
    case 0: {
      const size_t depth = 1000 + Below(random, 100'000);
      const bool arrays = Chance(random, 50);
      std::string open, close;
      for (size_t level = 0; level < depth; ++level) {
        open += arrays ? "[" : "{\"k\":";
        close += arrays ? "]" : "}";
      }
      text = open + "1" + (Chance(random, 50) ? close : "");
      input.how = "deep";
      break;
    }
    case 1:
      // A cut inside the outermost value leaves it open.
      if (text.size() > 2) {
        text.resize(1 + Below(random, text.size() - 2));
      }
      input.how = "cut";
      break;
    case 2:
      text.insert(Below(random, text.size() + 1), "\"unterminated" + std::string(Below(random, 100'000), 'x'));
      input.how = "open-string";
      break;
    case 3:
      text.insert(Below(random, text.size() + 1), Chance(random, 50) ? "\"\\ud800\\u\"" : "\"\\x\\u12\\");
      input.how = "escapes";
      break;
    case 4:
      text.insert(Below(random, text.size() + 1), std::string(1 + Below(random, 5000), '9') + "e99999999");
      input.how = "number";
      break;
    case 5: {
      std::string repeated;
      for (size_t count = Below(random, 20000); count > 0; --count)
        repeated += "\"k\":1,";
      if (!text.empty()) text.insert(1, repeated);
      input.how = "keys";
      break;
    }
    case 6:
      FlipBits(random, text);
      input.how = "flip";
      break;
    case 7:
      SpecialBytes(random, text);
      input.how = "special";
      break;
    default: Splice(random, text, corpus); input.how = "splice";
  }
  return input;
}

Input MutateDer(Random& random, const std::vector<std::string>& corpus) {
  Input input{PickSample(random, corpus), false, {}};
  std::string& der = input.bytes;
  switch (Below(random, 5)) {
    case 0: {
      // A length field made absurd: long forms with too many bytes, or lengths far past the end.
      const size_t at = 1 + Below(random, std::min<size_t>(der.size() - 1, 64));
      static constexpr std::array<std::string_view, 6> kLengths = {
          "\x84\xff\xff\xff\xff", "\x89\x01\x00\x00\x00\x00\x00\x00\x00\x00", "\x80", "\xff", "\x84\x7f\xff\xff\xff",
          "\x82\x00\x01"};
      der.replace(at, 1, Pick(random, kLengths));
      input.how = "length";
      break;
    }
    case 1:
      der.resize(Below(random, der.size()));
      input.garbage = true;
      input.how = "cut";
      break;
    case 2: {
      std::string nested;
      for (size_t level = 100 + Below(random, 10000); level > 0; --level)
        nested += "\x30\x84\x7f\xff\xff\xff";
      der = nested + der;
      input.how = "nested";
      break;
    }
    case 3:
      FlipBits(random, der);
      input.how = "flip";
      break;
    default: SpecialBytes(random, der); input.how = "special";
  }
  return input;
}

Input MutatePem(Random& random, const std::vector<std::string>& corpus) {
  Input input{PickSample(random, corpus), false, {}};
  std::string& pem = input.bytes;
  switch (Below(random, 6)) {
    case 0: {
      // Characters outside the base64 alphabet inside the armour.
      const size_t begin = pem.find('\n');
      if (begin == std::string::npos || begin + 2 >= pem.size()) break;
      for (size_t count = 1 + Below(random, 10); count > 0; --count)
        pem[begin + 1 + Below(random, pem.size() - begin - 2)] = "*!@#$%^&()"[Below(random, 10)];
      input.how = "alphabet";
      break;
    }
    case 1: {
      const size_t end = pem.find("-----END");
      if (end != std::string::npos) pem.resize(end);
      input.how = "no-end";
      break;
    }
    case 2:
      pem = pem + pem.substr(0, pem.size() / 2);
      input.how = "doubled";
      break;
    case 3:
      ReplaceAll(pem, "\n", Chance(random, 50) ? "\r" : "");
      input.how = "line-ends";
      break;
    case 4: {
      // A cut inside the base64 text, the end line kept.
      const size_t begin = pem.find('\n');
      const size_t end = pem.find("-----END");
      if (begin == std::string::npos || end == std::string::npos || end <= begin + 8) break;
      pem.erase(begin + 1 + Below(random, (end - begin) / 2), 4 * (1 + Below(random, 8)));
      input.how = "cut-inside";
      break;
    }
    default: FlipBits(random, pem); input.how = "flip";
  }
  return input;
}

SmtpScript HostileSmtp(Random& random) {
  SmtpScript script;
  script.replies = {"220 hostile.test ready\r\n",
                    "250-hostile.test\r\n250 PIPELINING\r\n",
                    "250 ok\r\n",
                    "250 ok\r\n",
                    "354 go on\r\n",
                    "250 queued\r\n",
                    "221 bye\r\n"};
  for (size_t steps = 1 + Below(random, 3); steps > 0; --steps) {
    std::string& reply = script.replies[Below(random, script.replies.size())];
    switch (Below(random, 10)) {
      case 0:
        reply = std::to_string(Below(random, 1000))
                + std::string(Pick(random, std::array<std::string_view, 4>{" ", "-", "", "\t"})) + "x\r\n";
        script.how += "code ";
        break;
      case 1: {
        // A multi-line reply that never ends, up to a megabyte.
        std::string flood;
        for (size_t lines = 1000 + Below(random, 100'000); lines > 0; --lines)
          flood += "250-more\r\n";
        reply = flood;
        script.how += "endless ";
        break;
      }
      case 2:
        reply = "250 " + std::string(1'000'000, 'x');
        script.how += "long-line ";
        break;
      case 3:
        reply = std::string(1 + Below(random, 64), '\0');
        script.how += "nul ";
        break;
      case 4:
        ReplaceAll(reply, "\r\n", "\n");
        script.how += "bare-lf ";
        break;
      case 5:
        reply.resize(Below(random, reply.size()));
        script.how += "cut ";
        break;
      case 6:
        // The server hangs up here.
        script.replies.resize(Below(random, script.replies.size()) + 1);
        script.how += "hang-up ";
        break;
      case 7:
        for (char& c : reply)
          if (Chance(random, 20)) c = static_cast<char>(random());
        script.how += "garbage ";
        break;
      case 8:
        reply =
            Pick(random, std::array<std::string_view, 4>{"421 closing\r\n", "554 no\r\n", "452 full\r\n", "250\r\n"});
        script.how += "refusal ";
        break;
      default: reply += reply; script.how += "twice ";
    }
  }
  // Without a reply line that begins with 3 the message was never taken: a lenient client may take any such line
  // for the go-ahead of DATA.
  script.accepts = std::any_of(script.replies.begin(), script.replies.end(), [](const std::string& reply) {
    for (const size_t start : LineStarts(reply))
      if (reply[start] == '3') return true;
    return false;
  });
  return script;
}

Input HostileHttpRequest(Random& random) {
  Input input{
      "GET /callback?code=4/0Ab&state=xyz&scope=mail HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: */*\r\n\r\n", false, {}};
  std::string& request = input.bytes;
  for (size_t steps = 1 + Below(random, 3); steps > 0; --steps) {
    switch (Below(random, 11)) {
      case 0:
        request.replace(0, 3, Pick(random, std::array<std::string_view, 5>{"", "\0\0\0", "POST", "G E T", "\xff"}));
        input.how += "method ";
        break;
      case 1:
        request.insert(request.find(' ') == std::string::npos ? 0 : request.find(' ') + 1,
                       "/" + std::string(1'000'000, 'u'));
        input.how += "long-url ";
        break;
      case 2:
        ReplaceAll(request, "\r\n", Chance(random, 50) ? "\n" : "");
        input.how += "line-ends ";
        break;
      case 3:
        request.insert(Below(random, request.size() + 1), 1 + Below(random, 8), '\0');
        input.how += "nul ";
        break;
      case 4: {
        std::string flood;
        for (size_t headers = 1000 + Below(random, 20000); headers > 0; --headers)
          flood += "X-" + std::to_string(headers) + ": y\r\n";
        request.insert(std::min(request.size(), request.find("\r\n") + 2), flood);
        input.how += "headers ";
        break;
      }
      case 5:
        request.resize(Below(random, request.size()));
        input.how += "cut ";
        break;
      case 6:
        request.insert(request.find("HTTP/") == std::string::npos ? 0 : request.find("HTTP/"), "%G%%%00%ZZ% ");
        input.how += "escapes ";
        break;
      case 7:
        request.insert(std::min(request.size(), request.find("\r\n") + 2), "Content-Length: 99999999999\r\n");
        input.how += "length ";
        break;
      case 8:
        request += request;
        input.how += "pipelined ";
        break;
      case 9:
        FlipBits(random, request);
        input.how += "flip ";
        break;
      default: request = std::string(Below(random, 70'000), static_cast<char>(random())); input.how += "noise ";
    }
  }
  return input;
}

}  // namespace fuzz
