// Mail exchangers of a domain (RFC 5321, section 5.1), from the system's DNS client or from one DNS server given by
// its IPv4 address, with the domain itself as the host when it has no MX record.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "idl/platform.h"

#include <windns.h>

struct MxRecord {
  uint16_t preference = 0;
  std::wstring exchanger;
};

inline bool CompareMxPreference(const MxRecord& a, const MxRecord& b) { return a.preference < b.preference; }

// The text after the last '@', or the whole text when it has none.
std::string_view DomainOfAddress(std::string_view address);

// The answer to one MX query for the domain, in preference order and, within one preference, in the order of the
// answer. `fallbackHost` is set when the domain has no MX record but resolves as a host.
struct MxAnswer {
  DNS_STATUS status = 0;
  std::vector<MxRecord> records;
  bool fallbackHost = false;
};
// The DNS server counts only when it is a dotted IPv4 address; otherwise the system's servers are asked.
MxAnswer QueryMx(std::wstring_view domain, std::string_view dnsServer);

// The exchangers of the address's domain in the ANSI code page. A null address gives status 87 and false.
bool GetMxServers(const char* address, const char* dnsServer, std::vector<std::string>& servers, DNS_STATUS& status);
