// A late-bound COM client that the Python tests drive; com_host.py is the other end and describes the exchange.
//
//   com_host <port> sta|mta

#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "com/boundary.h"
#include "com/error.h"
#include "foundation/base64.h"
#include "foundation/code_page.h"
#include "foundation/safe_array.h"
#include "foundation/winsock.h"
#include "support/client.h"

#include <tlhelp32.h>

namespace {

u_short testPort;

// One connection to the test, carrying lines.
class Channel {
 public:
  explicit Channel(bool pumpWhileWaiting) : pump_(pumpWhileWaiting) {
    const sockaddr_in address = {AF_INET, htons(testPort), {{.S_addr = htonl(INADDR_LOOPBACK)}}, {}};
    const BOOL on = TRUE;
    setsockopt(socket_.Get(), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    if (connect(socket_.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) std::abort();
    WSAEventSelect(socket_.Get(), ready_.Get(), FD_READ | FD_WRITE | FD_CLOSE);
  }

  std::optional<std::string> ReadLine() {
    size_t searched = 0;
    while (received_.find('\n', searched) == std::string::npos) {
      searched = received_.size();
      char buffer[65536];
      const int count = recv(socket_.Get(), buffer, sizeof buffer, 0);
      if (count > 0) {
        received_.append(buffer, count);
      } else if (count == 0 || !Wait()) {
        return std::nullopt;
      }
    }
    return std::exchange(received_, {});
  }

  void WriteLine(std::string line) {
    line += '\n';
    for (std::string_view rest = line; !rest.empty();) {
      const int count = send(socket_.Get(), rest.data(), static_cast<int>(rest.size()), 0);
      if (count > 0) {
        rest.remove_prefix(count);
      } else if (!Wait()) {
        return;
      }
    }
  }

 private:
  bool Wait() {
    if (WSAGetLastError() != WSAEWOULDBLOCK) return false;
    const HANDLE ready = ready_.Get();
    MsgWaitForMultipleObjects(1, &ready, FALSE, INFINITE, pump_ ? QS_ALLINPUT : 0);
    if (pump_) PumpMessages();
    return true;
  }

  bool pump_;
  UniqueSocket socket_{socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)};
  UniqueKernelHandle ready_{CreateEventW(nullptr, FALSE, FALSE, nullptr)};
  std::string received_;
};

// The objects that the test holds, by number. Number 0 is the NULL object.
std::mutex objectsLock;
std::map<int, ComPtr<IDispatch>> objects;
int lastObjectNumber = 0;

int Keep(IDispatch* object) {
  if (!object) return 0;
  const std::lock_guard lock(objectsLock);
  objects[++lastObjectNumber] = object;
  return lastObjectNumber;
}

ComPtr<IDispatch> Find(int number) {
  const std::lock_guard lock(objectsLock);
  return number == 0 ? nullptr : objects.at(number);
}

void Drop(int number) {
  const ComPtr<IDispatch> releasedOutsideTheLock = Find(number);
  const std::lock_guard lock(objectsLock);
  objects.erase(number);
}

std::string EncodeText(std::wstring_view text) {
  return " s" + Base64Encode({reinterpret_cast<const char*>(text.data()), text.size() * sizeof(wchar_t)});
}

std::string Encode(const VARIANT& argument) {
  Variant value;
  ThrowIfFailed(VariantCopyInd(&value, const_cast<VARIANT*>(&argument)));
  switch (value.vt) {
    case VT_EMPTY: return " n";
    case VT_BSTR: return value.bstrVal ? EncodeText(BstrView(value.bstrVal)) : " n";
    case VT_I4: return " i" + std::to_string(value.lVal);
    case VT_BOOL: return " b" + std::to_string(value.boolVal);
    case VT_DATE: return " d" + std::to_string(value.date);
    case VT_DISPATCH: return " o" + std::to_string(Keep(value.pdispVal));
    case VT_ARRAY | VT_UI1:
      return " y" + Base64Encode({static_cast<char*>(value.parray->pvData), value.parray->rgsabound[0].cElements});
    case VT_ARRAY | VT_VARIANT: {
      const std::span elements(static_cast<VARIANT*>(value.parray->pvData), value.parray->rgsabound[0].cElements);
      std::string list = " a" + std::to_string(elements.size());
      for (const VARIANT& element : elements) {
        list += Encode(element);
      }
      return list;
    }
    default: throw ComError(DISP_E_BADVARTYPE);
  }
}

Variant MakeArray(VARTYPE type, size_t count) {
  Variant array;
  array.vt = VT_ARRAY | type;
  array.parray = SafeArrayCreateVector(type, 0, static_cast<ULONG>(count));
  return array;
}

Variant Decode(std::istream& line) {
  std::string token;
  line >> token;
  const std::string body = token.substr(1);
  switch (token[0]) {
    case 'n': return Variant(Bstr());
    case 'i': return Variant(std::stol(body));
    case 'b': return Variant::Boolean(body != "0");
    case 'o': return Variant(Find(std::stoi(body)).Get());
    case 's': {
      const std::string bytes = Base64Decode(body);
      return Variant(Bstr::Adopt(SysAllocStringByteLen(bytes.data(), static_cast<UINT>(bytes.size()))));
    }
    case 'd': {
      Variant date;
      date.vt = VT_DATE;
      date.date = std::stod(body);
      return date;
    }
    case 'y': {
      const std::string bytes = Base64Decode(body);
      Variant array = MakeArray(VT_UI1, bytes.size());
      bytes.copy(static_cast<char*>(array.parray->pvData), bytes.size());
      return array;
    }
    case 'a': {
      Variant array = MakeArray(VT_VARIANT, std::stoul(body));
      for (VARIANT& element : std::span(static_cast<VARIANT*>(array.parray->pvData), std::stoul(body))) {
        element = Decode(line).Release();
      }
      return array;
    }
    default: throw ComError(E_INVALIDARG);
  }
}

std::wstring ReadName(std::istream& line) {
  std::string name;
  line >> name;
  return MultiByteToWString(name, CP_UTF8);
}

int ReadNumber(std::istream& line) {
  int number = 0;
  line >> number;
  return number;
}

std::string Serve(Channel& channel);

// Hands an event to the test on a connection of its own, so that the test's handler runs "on" the firing thread.
void RelayEvent(int listener, std::wstring_view name, std::span<VARIANT> arguments) {
  std::string line = "event i" + std::to_string(listener) + EncodeText(name);
  for (const VARIANT& argument : arguments) {
    line += Encode(argument);
  }
  Channel channel(false);
  channel.WriteLine(line);

  std::istringstream changed(Serve(channel));
  for (VARIANT& argument : arguments) {
    if (!(changed >> std::ws).good()) break;
    Variant value = Decode(changed);
    if (argument.vt == (VT_BYREF | VT_BSTR)) std::swap(*argument.pbstrVal, value.bstrVal);
    if (argument.vt == (VT_BYREF | VT_I4)) *argument.plVal = value.lVal;
    if (argument.vt == (VT_BYREF | VT_BOOL)) *argument.pboolVal = value.boolVal;
  }
}

void Listen(IDispatch* source, int listener) {
  ComPtr<ITypeInfo> info;
  ComPtr<ITypeLib> library;
  ComPtr<ITypeInfo> events;
  ThrowIfFailed(source->GetTypeInfo(0, LOCALE_NEUTRAL, info.Put()));
  ThrowIfFailed(info->GetContainingTypeLib(library.Put(), nullptr));
  ThrowIfFailed(library->GetTypeInfoOfGuid(EventInterfaceOf(source), events.Put()));

  std::map<DISPID, std::wstring> names;
  Bstr name;
  for (DISPID id = 1; SUCCEEDED(events->GetDocumentation(id, name.Put(), nullptr, nullptr, nullptr)); ++id) {
    names[id] = name.View();
  }
  Connect(source, [=](DISPID id, std::span<VARIANT> arguments) { RelayEvent(listener, names.at(id), arguments); });
}

// The names of the properties that are read without arguments.
std::string ListProperties(IDispatch* object) {
  ComPtr<ITypeInfo> info;
  ThrowIfFailed(object->GetTypeInfo(0, LOCALE_NEUTRAL, info.Put()));
  std::string names;
  FUNCDESC* function = nullptr;
  for (UINT index = 0; SUCCEEDED(info->GetFuncDesc(index, &function)); ++index) {
    const ScopeExit release([&] { info->ReleaseFuncDesc(function); });
    if (function->invkind != INVOKE_PROPERTYGET || function->cParams != 0) continue;
    Bstr name;
    ThrowIfFailed(info->GetDocumentation(function->memid, name.Put(), nullptr, nullptr, nullptr));
    names += EncodeText(name.View());
  }
  return names;
}

std::string Invoke(IDispatch* object, WORD flags, std::istream& line) {
  std::wstring name = ReadName(line);
  LPOLESTR names[] = {name.data()};
  DISPID id = 0;
  ThrowIfFailed(object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_NEUTRAL, &id));

  std::vector<Variant> arguments;
  while ((line >> std::ws).good()) {
    arguments.insert(arguments.begin(), Decode(line));
  }
  DISPID put = DISPID_PROPERTYPUT;
  DISPPARAMS parameters = {arguments.data(), &put, static_cast<UINT>(arguments.size()), flags == DISPATCH_PROPERTYPUT};
  Variant result;
  EXCEPINFO exception = {};
  const HRESULT outcome =
      object->Invoke(id, IID_NULL, LOCALE_NEUTRAL, flags, &parameters, &result, &exception, nullptr);
  if (outcome == DISP_E_EXCEPTION) throw ComError(exception.scode, BstrToCodePage(exception.bstrDescription, CP_UTF8));
  ThrowIfFailed(outcome);
  return Encode(result);
}

// The process's handles and threads, for tests that show that a component gives back what it took.
std::string Census() {
  DWORD handles = 0;
  GetProcessHandleCount(GetCurrentProcess(), &handles);
  LONG threads = 0;
  const UniqueFile snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
  THREADENTRY32 entry = {};
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot.Get(), &entry); more; more = Thread32Next(snapshot.Get(), &entry)) {
    if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++threads;
  }
  return " i" + std::to_string(handles) + " i" + std::to_string(threads);
}

std::string Run(const std::string& command, std::istream& line) {
  if (command == "create") {
    CLSID clsid;
    ThrowIfFailed(CLSIDFromProgID(ReadName(line).c_str(), &clsid));
    return " o" + std::to_string(Keep(Create<IDispatch>(clsid).Get()));
  }
  if (command == "census") return Census();
  const int number = ReadNumber(line);
  if (command == "call") return Invoke(Find(number).Get(), DISPATCH_METHOD | DISPATCH_PROPERTYGET, line);
  if (command == "put") return Invoke(Find(number).Get(), DISPATCH_PROPERTYPUT, line);
  if (command == "properties") return ListProperties(Find(number).Get());
  if (command == "listen") Listen(Find(number).Get(), ReadNumber(line));
  if (command == "release") Drop(number);
  return {};
}

// Runs commands until "return", whose arguments are the result, or until the test hangs up.
std::string Serve(Channel& channel) {
  while (const auto text = channel.ReadLine()) {
    std::istringstream line(*text);
    std::string command;
    line >> command;
    if (command == "return") return text->substr(command.size());
    try {
      channel.WriteLine("ok" + Run(command, line));
    } catch (const ComError& error) {
      channel.WriteLine("error i" + std::to_string(error.Code())
                        + EncodeText(MultiByteToWString(error.what(), CP_UTF8)));
    }
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  testPort = static_cast<u_short>(std::stoi(argv[1]));
  const WinsockUse winsock;
  const Apartment apartment(std::string_view(argv[2]) == "mta" ? COINIT_MULTITHREADED : COINIT_APARTMENTTHREADED);
  Channel channel(true);
  Serve(channel);
  for (int number = 1; number <= lastObjectNumber; ++number) {
    if (objects.contains(number)) Drop(number);
  }
  return 0;
}
