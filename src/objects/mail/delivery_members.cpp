// Members whose work lies with the delivery session, the queue hand-off and the message loader. Until those are part
// of the component, each answers E_NOTIMPL, so that no setting is taken and then silently ignored.
#include "objects/mail/mail.h"

STDMETHODIMP CMail::get_ServerAddr(BSTR*) { return E_NOTIMPL; }
STDMETHODIMP CMail::put_ServerAddr(BSTR) { return E_NOTIMPL; }
STDMETHODIMP CMail::get_ServerPort(LONG*) { return E_NOTIMPL; }
STDMETHODIMP CMail::put_ServerPort(LONG) { return E_NOTIMPL; }
STDMETHODIMP CMail::get_Timeout(LONG*) { return E_NOTIMPL; }
STDMETHODIMP CMail::put_Timeout(LONG) { return E_NOTIMPL; }
STDMETHODIMP CMail::get_UserName(BSTR*) { return E_NOTIMPL; }
STDMETHODIMP CMail::put_UserName(BSTR) { return E_NOTIMPL; }
STDMETHODIMP CMail::get_Password(BSTR*) { return E_NOTIMPL; }
STDMETHODIMP CMail::put_Password(BSTR) { return E_NOTIMPL; }
STDMETHODIMP CMail::ImportMail(BSTR, LONG*) { return E_NOTIMPL; }
STDMETHODIMP CMail::SendMail(LONG*) { return E_NOTIMPL; }
STDMETHODIMP CMail::Terminate() { return E_NOTIMPL; }
STDMETHODIMP CMail::ImportMailEx(BSTR, LONG*) { return E_NOTIMPL; }
STDMETHODIMP CMail::GetEmailServer(BSTR, BSTR*) { return E_NOTIMPL; }
STDMETHODIMP CMail::TestEmailAddr(LONG*) { return E_NOTIMPL; }
STDMETHODIMP CMail::GetAllEmailServers(BSTR, BSTR*) { return E_NOTIMPL; }
STDMETHODIMP CMail::get_DeliveryNotification(LONG*) { return E_NOTIMPL; }
STDMETHODIMP CMail::put_DeliveryNotification(LONG) { return E_NOTIMPL; }
STDMETHODIMP CMail::SSL_init(LONG*) { return E_NOTIMPL; }
STDMETHODIMP CMail::get_SSL_ignorecerterror(LONG*) { return E_NOTIMPL; }
STDMETHODIMP CMail::put_SSL_ignorecerterror(LONG) { return E_NOTIMPL; }
STDMETHODIMP CMail::get_SSL_starttls(LONG*) { return E_NOTIMPL; }
STDMETHODIMP CMail::put_SSL_starttls(LONG) { return E_NOTIMPL; }
STDMETHODIMP CMail::SSL_uninit() { return E_NOTIMPL; }
STDMETHODIMP CMail::get_SSL_enabled(LONG*) { return E_NOTIMPL; }
STDMETHODIMP CMail::get_LogLevel(LONG*) { return E_NOTIMPL; }
STDMETHODIMP CMail::put_LogLevel(LONG) { return E_NOTIMPL; }
STDMETHODIMP CMail::WriteLog(BSTR) { return E_NOTIMPL; }
STDMETHODIMP CMail::get_LocalIP(BSTR*) { return E_NOTIMPL; }
STDMETHODIMP CMail::put_LocalIP(BSTR) { return E_NOTIMPL; }
STDMETHODIMP CMail::ImportHtml(BSTR, BSTR, LONG*) { return E_NOTIMPL; }
STDMETHODIMP CMail::get_AuthType(LONG*) { return E_NOTIMPL; }
STDMETHODIMP CMail::put_AuthType(LONG) { return E_NOTIMPL; }
STDMETHODIMP CMail::SendMailToQueue(LONG*) { return E_NOTIMPL; }
STDMETHODIMP CMail::get_SocksProxyServer(BSTR*) { return E_NOTIMPL; }
STDMETHODIMP CMail::put_SocksProxyServer(BSTR) { return E_NOTIMPL; }
STDMETHODIMP CMail::get_SocksProxyUser(BSTR*) { return E_NOTIMPL; }
STDMETHODIMP CMail::put_SocksProxyUser(BSTR) { return E_NOTIMPL; }
STDMETHODIMP CMail::get_SocksProxyPassword(BSTR*) { return E_NOTIMPL; }
STDMETHODIMP CMail::put_SocksProxyPassword(BSTR) { return E_NOTIMPL; }
STDMETHODIMP CMail::get_SocksProxyPort(LONG*) { return E_NOTIMPL; }
STDMETHODIMP CMail::put_SocksProxyPort(LONG) { return E_NOTIMPL; }
STDMETHODIMP CMail::get_ProxyProtocol(LONG*) { return E_NOTIMPL; }
STDMETHODIMP CMail::put_ProxyProtocol(LONG) { return E_NOTIMPL; }
STDMETHODIMP CMail::LoadMessage(BSTR, LONG*) { return E_NOTIMPL; }
STDMETHODIMP CMail::LoadMessageChunk(VARIANT, LONG*) { return E_NOTIMPL; }
STDMETHODIMP CMail::get_DnsServerIP(BSTR*) { return E_NOTIMPL; }
STDMETHODIMP CMail::put_DnsServerIP(BSTR) { return E_NOTIMPL; }
STDMETHODIMP CMail::SendMailToQueueEx(BSTR, LONG*) { return E_NOTIMPL; }
STDMETHODIMP CMail::LoadRawMessage(BSTR, LONG, LONG*) { return E_NOTIMPL; }
STDMETHODIMP CMail::get_Protocol(LONG*) { return E_NOTIMPL; }
STDMETHODIMP CMail::put_Protocol(LONG) { return E_NOTIMPL; }
STDMETHODIMP CMail::get_Alias(BSTR*) { return E_NOTIMPL; }
STDMETHODIMP CMail::put_Alias(BSTR) { return E_NOTIMPL; }
STDMETHODIMP CMail::get_Drafts(BSTR*) { return E_NOTIMPL; }
STDMETHODIMP CMail::put_Drafts(BSTR) { return E_NOTIMPL; }
STDMETHODIMP CMail::Quit() { return E_NOTIMPL; }
STDMETHODIMP CMail::Close() { return E_NOTIMPL; }
STDMETHODIMP CMail::get_HttpProxyAuthType(LONG*) { return E_NOTIMPL; }
STDMETHODIMP CMail::put_HttpProxyAuthType(LONG) { return E_NOTIMPL; }
STDMETHODIMP CMail::get_PIPELINING(VARIANT_BOOL*) { return E_NOTIMPL; }
STDMETHODIMP CMail::put_PIPELINING(VARIANT_BOOL) { return E_NOTIMPL; }
STDMETHODIMP CMail::get_IgnoreDeliveryNotificationError(LONG*) { return E_NOTIMPL; }
STDMETHODIMP CMail::put_IgnoreDeliveryNotificationError(LONG) { return E_NOTIMPL; }
STDMETHODIMP CMail::get_IPv6Policy(LONG*) { return E_NOTIMPL; }
STDMETHODIMP CMail::put_IPv6Policy(LONG) { return E_NOTIMPL; }
STDMETHODIMP CMail::get_LocalIP6(BSTR*) { return E_NOTIMPL; }
STDMETHODIMP CMail::put_LocalIP6(BSTR) { return E_NOTIMPL; }
STDMETHODIMP CMail::PostToRemoteQueue(BSTR, BSTR, BSTR, BSTR, LONG*) { return E_NOTIMPL; }
STDMETHODIMP CMail::get_SaveCopy(VARIANT_BOOL*) { return E_NOTIMPL; }
STDMETHODIMP CMail::put_SaveCopy(VARIANT_BOOL) { return E_NOTIMPL; }
STDMETHODIMP CMail::put_ConnectType(LONG) { return E_NOTIMPL; }
STDMETHODIMP CMail::get_ConnectType(LONG*) { return E_NOTIMPL; }
STDMETHODIMP CMail::put_EWSImpersonatedUser(BSTR) { return E_NOTIMPL; }
STDMETHODIMP CMail::get_EWSImpersonatedUser(BSTR*) { return E_NOTIMPL; }
STDMETHODIMP CMail::SaveAsDraft(LONG*) { return E_NOTIMPL; }
