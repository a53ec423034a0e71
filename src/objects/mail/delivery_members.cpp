// Members whose work lies with the message loader. Until it is part of the component, each answers E_NOTIMPL, so
// that no request is taken and then silently ignored.
#include "objects/mail/mail.h"

STDMETHODIMP CMail::ImportMail(BSTR, LONG*) { return E_NOTIMPL; }
STDMETHODIMP CMail::ImportMailEx(BSTR, LONG*) { return E_NOTIMPL; }
STDMETHODIMP CMail::ImportHtml(BSTR, BSTR, LONG*) { return E_NOTIMPL; }
STDMETHODIMP CMail::LoadMessage(BSTR, LONG*) { return E_NOTIMPL; }
STDMETHODIMP CMail::LoadMessageChunk(VARIANT, LONG*) { return E_NOTIMPL; }
STDMETHODIMP CMail::LoadRawMessage(BSTR, LONG, LONG*) { return E_NOTIMPL; }
