// Members whose work lies with the queue hand-off. Until that is part of the component, each answers E_NOTIMPL, so
// that no request is taken and then silently ignored.
#include "objects/mail/mail.h"

STDMETHODIMP CMail::SendMailToQueue(LONG*) { return E_NOTIMPL; }
STDMETHODIMP CMail::SendMailToQueueEx(BSTR, LONG*) { return E_NOTIMPL; }
STDMETHODIMP CMail::PostToRemoteQueue(BSTR, BSTR, BSTR, BSTR, LONG*) { return E_NOTIMPL; }
