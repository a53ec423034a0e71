// Members whose work lies with sending, TLS, the queue hand-off and the message loader. Until those are part of the
// component, each answers E_NOTIMPL, so that no request is taken and then silently ignored.
#include "objects/mail/mail.h"

STDMETHODIMP CMail::ImportMail(BSTR, LONG*) { return E_NOTIMPL; }
STDMETHODIMP CMail::SendMail(LONG*) { return E_NOTIMPL; }
STDMETHODIMP CMail::Terminate() { return E_NOTIMPL; }
STDMETHODIMP CMail::ImportMailEx(BSTR, LONG*) { return E_NOTIMPL; }
STDMETHODIMP CMail::GetEmailServer(BSTR, BSTR*) { return E_NOTIMPL; }
STDMETHODIMP CMail::TestEmailAddr(LONG*) { return E_NOTIMPL; }
STDMETHODIMP CMail::GetAllEmailServers(BSTR, BSTR*) { return E_NOTIMPL; }
STDMETHODIMP CMail::SSL_init(LONG*) { return E_NOTIMPL; }
STDMETHODIMP CMail::SSL_uninit() { return E_NOTIMPL; }
STDMETHODIMP CMail::ImportHtml(BSTR, BSTR, LONG*) { return E_NOTIMPL; }
STDMETHODIMP CMail::SendMailToQueue(LONG*) { return E_NOTIMPL; }
STDMETHODIMP CMail::LoadMessage(BSTR, LONG*) { return E_NOTIMPL; }
STDMETHODIMP CMail::LoadMessageChunk(VARIANT, LONG*) { return E_NOTIMPL; }
STDMETHODIMP CMail::SendMailToQueueEx(BSTR, LONG*) { return E_NOTIMPL; }
STDMETHODIMP CMail::LoadRawMessage(BSTR, LONG, LONG*) { return E_NOTIMPL; }
STDMETHODIMP CMail::Quit() { return E_NOTIMPL; }
STDMETHODIMP CMail::Close() { return E_NOTIMPL; }
STDMETHODIMP CMail::PostToRemoteQueue(BSTR, BSTR, BSTR, BSTR, LONG*) { return E_NOTIMPL; }
STDMETHODIMP CMail::SaveAsDraft(LONG*) { return E_NOTIMPL; }
