// Members whose work lies with the queue hand-off and the message loader. Until those are part of the component, each
// answers E_NOTIMPL, so that no request is taken and then silently ignored.
#include "objects/mail/mail.h"

STDMETHODIMP CMail::ImportMail(BSTR, LONG*) { return E_NOTIMPL; }
STDMETHODIMP CMail::ImportMailEx(BSTR, LONG*) { return E_NOTIMPL; }
STDMETHODIMP CMail::ImportHtml(BSTR, BSTR, LONG*) { return E_NOTIMPL; }
STDMETHODIMP CMail::SendMailToQueue(LONG*) { return E_NOTIMPL; }
STDMETHODIMP CMail::LoadMessage(BSTR, LONG*) { return E_NOTIMPL; }
STDMETHODIMP CMail::LoadMessageChunk(VARIANT, LONG*) { return E_NOTIMPL; }
STDMETHODIMP CMail::SendMailToQueueEx(BSTR, LONG*) { return E_NOTIMPL; }
STDMETHODIMP CMail::LoadRawMessage(BSTR, LONG, LONG*) { return E_NOTIMPL; }
STDMETHODIMP CMail::PostToRemoteQueue(BSTR, BSTR, BSTR, BSTR, LONG*) { return E_NOTIMPL; }
