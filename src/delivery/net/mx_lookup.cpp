#include "delivery/net/mx_lookup.h"

#include <algorithm>

#include <windns.h>
#include <ws2tcpip.h>

#include "delivery/session.h"
#include "foundation/code_page.h"
#include "foundation/format.h"
#include "foundation/handles.h"
#include "message/message.h"

namespace {

void FreeRecordList(PDNS_RECORD records) { DnsRecordListFree(records, DnsFreeRecordList); }
using UniqueDnsRecords = UniqueHandle<PDNS_RECORD, FreeRecordList>;

bool ResolvesAsHost(std::wstring_view domain) {
  const std::string name = WStringToMultiByte(domain, CP_ACP);
  return !name.empty() && gethostbyname(name.c_str()) != nullptr;
}

// "No records" says that the name exists without MX records. Some DNS clients report such an answer as a name that
// does not exist, so both are given the chance of the host fall-back; a name that does not exist fails it anyway.
bool MeansNoMxRecords(DNS_STATUS status) {
  return status == DNS_INFO_NO_RECORDS || status == DNS_ERROR_RCODE_NAME_ERROR;
}

}  // namespace

std::string_view DomainOfAddress(std::string_view address) {
  const size_t at = address.rfind('@');
  return at == std::string_view::npos ? address : address.substr(at + 1);
}

MxAnswer QueryMx(std::wstring_view domain, std::string_view dnsServer) {
  IP4_ARRAY servers{};
  IN_ADDR server{};
  const std::string serverText(dnsServer);
  const bool useServer = !serverText.empty() && inet_pton(AF_INET, serverText.c_str(), &server) == 1;
  if (useServer) {
    servers.AddrCount = 1;
    servers.AddrArray[0] = server.s_addr;
  }

  MxAnswer answer;
  const std::wstring name(domain);
  UniqueDnsRecords records;
  answer.status =
      DnsQuery_W(name.c_str(), DNS_TYPE_MX, DNS_QUERY_STANDARD, useServer ? &servers : nullptr, records.Put(), nullptr);
  if (MeansNoMxRecords(answer.status)) {
    answer.fallbackHost = ResolvesAsHost(domain);
    return answer;
  }
  if (answer.status != 0) return answer;

  for (const DNS_RECORDW* record = reinterpret_cast<const DNS_RECORDW*>(records.Get()); record;
       record = record->pNext) {
    if (record->wType != DNS_TYPE_MX || record->Flags.S.Section != DnsSectionAnswer) continue;
    const wchar_t* exchanger = record->Data.MX.pNameExchange;
    answer.records.push_back({record->Data.MX.wPreference, exchanger ? exchanger : L""});
  }
  std::stable_sort(answer.records.begin(), answer.records.end(), CompareMxPreference);
  return answer;
}

bool CSmtp::ResolveMxForMessage(const CSmtpMessage& message) {
  for (const auto* list : {&message.To, &message.Cc, &message.Bcc}) {
    if (!list->empty()) return ResolveMx(list->front().address);
  }
  return false;
}

bool CSmtp::ResolveMx(std::string_view address) {
  const std::string_view domain = DomainOfAddress(address);
  const MxAnswer answer = QueryMx(MultiByteToWString(domain, CP_UTF8), DnsServerIP);
  if (answer.fallbackHost) {
    ServerAddr = domain;
    return true;
  }
  if (answer.status != 0) {
    errorText_ = FormatNativeError(answer.status, "[Dns error]");
    return false;
  }
  for (const MxRecord& record : answer.records) {
    const std::string exchanger = WStringToMultiByte(record.exchanger, CP_UTF8);
    if (!exchanger.empty()) ServerAddr.append(exchanger).append(";");
  }
  return !ServerAddr.empty();
}

bool GetMxServers(const char* address, const char* dnsServer, std::vector<std::string>& servers, DNS_STATUS& status) {
  servers.clear();
  if (!address) {
    status = ERROR_INVALID_PARAMETER;
    return false;
  }
  const std::string_view domain = DomainOfAddress(address);
  const MxAnswer answer = QueryMx(MultiByteToWString(domain, CP_ACP), dnsServer ? dnsServer : "");
  status = answer.status;
  if (answer.fallbackHost) {
    servers.emplace_back(domain);
  } else if (answer.status == 0) {
    for (const MxRecord& record : answer.records)
      servers.push_back(WStringToMultiByte(record.exchanger, CP_ACP));
  }
  return !servers.empty();
}
