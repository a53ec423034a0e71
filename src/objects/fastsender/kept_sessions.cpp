// Kept sessions: a connection that is still open after a job waits in the pool for the next job that would have made
// the same connection.
#include "objects/fastsender/fast_sender.h"

#include <algorithm>
#include <ctime>

#include "foundation/format.h"
#include "foundation/text.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int64_t kKeptSessionLifetime = 45;  // seconds
constexpr int64_t kSweepInterval = 20;        // seconds, at most, between two sweeps of an idle worker
constexpr size_t kMaxKeptSessions = 512;
constexpr uint32_t kEvictionTimeout = 10000;  // ms

// The domain of the job's first recipient, or empty when it has none.
std::string FirstRecipientDomain(std::string_view recipients) {
  const std::string_view first = recipients.substr(0, recipients.find(';'));
  const size_t at = first.rfind('@');
  if (at == std::string_view::npos) return {};
  return std::string(Trimmed(first.substr(at + 1)));
}

// Everything besides the server and the user that decides what a connection is: a kept one serves a job only when
// the job would have made it the same way, so that a job that asks for TLS never rides a clear connection, nor a
// wrong password an earlier login.
std::string ConnectionKey(const FastSendJob& job) {
  const bool direct = job.ServerAddr.empty();
  std::string key = FormatString("%d|%d|%d|%d|%d|%d|", job.ServerPort, job.ConnectType, job.SSL_ignorecerterror,
                                 job.SocksProxyPort, job.ProxyProtocol, job.IPv6Policy);
  for (const std::string* text : {&job.SocksProxyServer, &job.SocksProxyUser, &job.SocksProxyPassword, &job.LocalIP,
                                  &job.LocalIP6, &job.DnsServerIP}) {
    key.append(std::to_string(text->size())).append(":").append(*text);
  }
  // Direct delivery logs in nowhere.
  const std::string& password = direct ? std::string() : job.Password;
  key.append(std::to_string(password.size())).append(":").append(password);
  return key;
}

}  // namespace

// ---- Kept sessions

CFastSender::KeptSession CFastSender::AcquireSession(const FastSendJob& job) {
  // A new session is made only when no kept one serves: each costs the system an event object, made and closed.
  std::string key = ConnectionKey(job);
  const auto fresh = [&] { return KeptSession{std::make_unique<CSmtp>(), std::move(key)}; };
  if (keepConnection_.load() == 0 || job.Protocol != 0 || !job.PickupPath.empty()) return fresh();

  const bool direct = job.ServerAddr.empty();
  const std::string domain = direct ? FirstRecipientDomain(job.recipients) : std::string();
  if (direct && domain.empty()) return fresh();

  KeptSession taken;
  {
    const std::lock_guard hold(poolLock_);
    const auto found = std::find_if(pool_.begin(), pool_.end(), [&](const KeptSession& kept) {
      if (kept.connectionKey != key) return false;
      const CSmtp& session = *kept.session;
      return direct ? EqualsNoCase(session.RecipientDomain(), domain)
                    : EqualsNoCase(session.ConnectedEntry(), job.ServerAddr)
                          && EqualsNoCase(session.AuthenticatedUser(), job.UserName);
    });
    if (found != pool_.end()) {
      taken = std::move(*found);
      pool_.erase(found);
    }
  }
  if (!taken.session) return fresh();
  if (std::time(nullptr) - taken.session->LastUseTime() <= kKeptSessionLifetime) return taken;
  EndSession(std::move(taken.session));
  return fresh();
}

void CFastSender::ReleaseSession(KeptSession kept) {
  const CSmtp& session = *kept.session;
  if (keepConnection_.load() == 0 || session.ConnectionOpen() == 0 || !session.IsConnected() || session.Protocol != 0
      || session.RecipientDomain().empty()) {
    return;  // The session's destructor closes the connection.
  }
  kept.session->SetLastUseTime(std::time(nullptr));
  KeptSession evicted;
  {
    const std::lock_guard hold(poolLock_);
    pool_.push_back(std::move(kept));
    if (pool_.size() > kMaxKeptSessions) {
      evicted = std::move(pool_.front());
      pool_.erase(pool_.begin());
    }
  }
  if (evicted.session) EndSession(std::move(evicted.session), kEvictionTimeout);
}

Clock::duration CFastSender::DropStaleSessions() {
  std::vector<KeptSession> stale;
  int64_t nextStale = kSweepInterval;
  {
    const std::lock_guard hold(poolLock_);
    const int64_t now = std::time(nullptr);
    for (auto kept = pool_.begin(); kept != pool_.end();) {
      const int64_t idle = now - kept->session->LastUseTime();
      if (kept->session->ConnectionOpen() != 0 && idle <= kKeptSessionLifetime) {
        nextStale = std::min(nextStale, kKeptSessionLifetime + 1 - idle);
        ++kept;
        continue;
      }
      stale.push_back(std::move(*kept));
      kept = pool_.erase(kept);
    }
  }
  for (KeptSession& kept : stale)
    EndSession(std::move(kept.session));
  return std::chrono::seconds(std::max<int64_t>(nextStale, 1));
}

void CFastSender::CloseAllSessions() {
  std::vector<KeptSession> closing;
  {
    const std::lock_guard hold(poolLock_);
    closing.swap(pool_);
  }
  // Each session's destructor closes its socket without QUIT.
}

void CFastSender::EndSession(Session session, uint32_t timeout) {
  if (timeout != 0) session->Timeout = timeout;
  // A stop must not wait for a server that is slow to say goodbye.
  session->SetAbortWord(&stop_);
  if (session->ConnectionOpen() != 0 && session->IsConnected()) session->Quit();
}
