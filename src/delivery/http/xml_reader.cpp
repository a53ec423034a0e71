#include "delivery/http/xml_reader.h"

#include "idl/platform.h"

#include <msxml2.h>

#include "com/com_ptr.h"
#include "com/error.h"
#include "foundation/automation.h"
#include "foundation/code_page.h"
#include "foundation/text.h"

struct XmlAnswer::Document {
  ComPtr<IXMLDOMDocument> dom;
};

namespace {

// {2933BF95-7B36-11D2-B20E-00C04F983E60}: left out of the import library.
constexpr IID kIidDomDocument2 = {0x2933bf95, 0x7b36, 0x11d2, {0xb2, 0x0e, 0x00, 0xc0, 0x4f, 0x98, 0x3e, 0x60}};

std::string LocalName(IXMLDOMNode* node) {
  Bstr name;
  if (FAILED(node->get_nodeName(name.Put())) || !name) return {};
  std::string text = WStringToMultiByte(name.View(), CP_UTF8);
  if (const size_t colon = text.find(':'); colon != std::string::npos) text.erase(0, colon + 1);
  return text;
}

ComPtr<IXMLDOMNode> FindChild(IXMLDOMNode* parent, std::string_view name) {
  ComPtr<IXMLDOMNode> child;
  if (FAILED(parent->get_firstChild(child.Put()))) return {};
  while (child) {
    DOMNodeType type = NODE_INVALID;
    child->get_nodeType(&type);
    if (type == NODE_ELEMENT && LocalName(child.Get()) == name) return child;
    ComPtr<IXMLDOMNode> next;
    if (FAILED(child->get_nextSibling(next.Put()))) return {};
    child = std::move(next);
  }
  return {};
}

}  // namespace

XmlAnswer::XmlAnswer(std::string_view utf8) : document_(std::make_unique<Document>()) {
  CLSID clsid{};
  if (FAILED(CLSIDFromProgID(L"MSXML.DOMDocument", &clsid))
      || FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IXMLDOMDocument, document_->dom.PutVoid()))) {
    throw XmlUnavailable();
  }
  IXMLDOMDocument* dom = document_->dom.Get();
  dom->put_async(VARIANT_FALSE);
  dom->put_validateOnParse(VARIANT_FALSE);
  dom->put_resolveExternals(VARIANT_FALSE);
  ComPtr<IXMLDOMDocument2> strict;
  if (SUCCEEDED(dom->QueryInterface(kIidDomDocument2, strict.PutVoid())) && strict) {
    Variant yes;
    yes.vt = VT_BOOL;
    yes.boolVal = VARIANT_TRUE;
    strict->setProperty(Bstr(L"ProhibitDTD").Get(), yes);  // older versions do not know it; the rest still holds
  }
  const Bstr text(MultiByteToWString(utf8, CP_UTF8));
  VARIANT_BOOL loaded = VARIANT_FALSE;
  const HRESULT result = dom->loadXML(text.Get(), &loaded);
  if (FAILED(result)) {
    throw ComError(result);
  }
}

XmlAnswer::~XmlAnswer() = default;

std::optional<std::string> XmlAnswer::Text(std::initializer_list<std::string_view> path) const {
  ComPtr<IXMLDOMElement> root;
  if (FAILED(document_->dom->get_documentElement(root.Put())) || !root || path.size() == 0) return std::nullopt;
  ComPtr<IXMLDOMNode> node;
  if (FAILED(root->QueryInterface(IID_IXMLDOMNode, node.PutVoid()))) return std::nullopt;
  auto step = path.begin();
  if (LocalName(node.Get()) != *step) return std::nullopt;
  for (++step; step != path.end(); ++step) {
    node = FindChild(node.Get(), *step);
    if (!node) return std::nullopt;
  }
  Bstr text;
  ThrowIfFailed(node->get_text(text.Put()));
  return WStringToMultiByte(text.View(), CP_ACP);
}
