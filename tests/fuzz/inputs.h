// The damaged inputs of the mutation suite: each case is made afresh from its target, its seed and its number, so
// that any case can be made again alone.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

using Random = std::mt19937_64;

// The generator of one case: the same seed and case number give the same bytes.
Random CaseRandom(uint64_t seed, uint64_t number, std::string_view target);

// A mutated input, and whether it is garbage for certain: a reader that says it succeeded on it has failed.
struct Input {
  std::string bytes;
  bool garbage = false;
  std::string how;  // the mutations applied, for the report
};

// Messages: bit flips, cuts at and inside delimiter lines, headers duplicated and dropped, boundaries emptied,
// lengthened and repeated, deep nesting, many parts, long lines, bare CR and LF, NUL, broken transfer encodings and
// odd charsets.
Input MutateMessage(Random& random, const std::vector<std::string>& corpus);
// JSON: nested deep, cut, keys repeated, strings left open, bad escapes, huge numbers.
Input MutateJson(Random& random, const std::vector<std::string>& corpus);
// DER: absurd lengths, cuts, flips; `cut` tells a truncation, which no reader may accept.
Input MutateDer(Random& random, const std::vector<std::string>& corpus);
// PEM: damaged base64, missing and doubled armour lines.
Input MutatePem(Random& random, const std::vector<std::string>& corpus);

// A hostile SMTP server's script: what it says at each step, and whether it may have accepted the message.
struct SmtpScript {
  std::vector<std::string> replies;  // greeting, then one for each command the client sends
  bool accepts = false;
  std::string how;
};
SmtpScript HostileSmtp(Random& random);

// A hostile HTTP request to the loopback listener.
Input HostileHttpRequest(Random& random);

}  // namespace fuzz
