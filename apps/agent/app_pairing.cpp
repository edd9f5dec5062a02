// Browser pairing: the platform opens a pairing, the user confirms it in the
// web cabinet, and the agent polls until it is confirmed, expires or stops.
#include "app_pairing.h"

#include <fstream>

#include "app.h"
#include "app_config.h"
#include "app_binding_notice.h"
#include "internal/agentlog/agentlog.h"
#include "internal/base/rfc3339.h"
#include "internal/base/task.h"
#include "internal/base/text.h"
#include "internal/base/url.h"
#include "internal/base/utf.h"
#include "internal/elevate/elevate.h"
#include "internal/install/install.h"
#include "internal/pairing/pairing.h"
#include "internal/sys/env.h"
#include "internal/ui/window_logic.h"
#include "orvid_build_config.h"

namespace orvid::agent {

namespace {


bool IsLoopbackHost(std::string_view raw) {
  const std::string h = base::ToLower(base::Trim(raw, "[]"));
  if (h == "localhost" || h == "::1") return true;
  // 127.0.0.0/8 written as a dotted quad
  auto parts = base::Split(h, ".");
  if (parts.size() != 4 || parts[0] != "127") return false;
  for (const auto& p : parts) {
    if (p.empty() || p.size() > 3 || p.find_first_not_of("0123456789") != std::string::npos) return false;
    if (std::stoi(p) > 255) return false;
  }
  return true;
}

}  // namespace

PairingPollDecision DecidePairingPoll(const base::Result<platform::PairingPollResult>& answer) {
  if (!answer) {
    const base::Error& e = answer.error();
    // An unusable 2xx answer is never an expiry, whatever words it carries.
    if (!e.Is(platform::kMalformedAnswer)) {
      const std::string lower = base::ToLower(e.text());
      if (base::Contains(lower, "expired") || base::Contains(lower, "already_delivered"))
        return {PairingPollAction::kExpired, e.text()};
    }
    return {PairingPollAction::kRetry, e.text()};
  }
  if (answer->Pending) return {PairingPollAction::kPending, {}};
  if (base::TrimSpace(answer->DeviceID).empty() || base::TrimSpace(answer->DeviceToken).empty())
    return {PairingPollAction::kRetry, "confirmation without device_id or device_token"};
  return {PairingPollAction::kConfirmed, {}};
}

std::string CanonicalPublicURL(std::string_view raw, const platform::Addresses& addrs) {
  std::string text(base::TrimSpace(raw));
  if (text.empty()) return addrs.public_base_url;
  auto u = base::ParseURL(text);
  if (!u || u->host.empty()) return platform::CanonicalAPIURL(text, addrs);
  const std::string host = base::ToLower(u->host);
  const std::string pub = base::ToLower(addrs.public_host);
  // Whole host names only: a stranger's host that merely contains ours stays as it is.
  const bool second = !addrs.second_ip.empty() && host == base::ToLower(addrs.second_ip);
  const bool public_host = !pub.empty() && (host == pub || host.ends_with("." + pub));
  if (second || public_host) u->scheme = "https";
  if (second) {
    u->host = addrs.public_host;
    u->port.clear();
  }
  return u->String();
}

std::string App::canonicalPublicURL(std::string_view url) {
  return CanonicalPublicURL(url, platform::Addresses::Builtin());
}

bool IsOpenableBindURL(std::string_view raw) {
  // The browser's own rule first; a bind address is stricter still.
  if (!ui::IsBrowserURL(raw)) return false;
  auto u = base::ParseURL(base::TrimSpace(raw));
  if (!u) return false;
  if (u->scheme == "https") return true;
  return u->scheme == "http" && IsLoopbackHost(u->host);
}

bool App::openPairingURL(const std::string& url) {
  if (!IsOpenableBindURL(url)) {
    agentlog::Warn("pairing: bind address {} not opened: only https addresses are opened in the browser",
                   base::Quote(url));
    return false;
  }
  openBrowser(url);
  return true;
}

void App::startPairingFlow(bool open_browser) {
  std::string api, host_name;
  {
    std::lock_guard lk(mu);
    if (cfg.APIURL.empty()) cfg.APIURL = orvid::build::kPublicBaseURL;
    api = cfg.APIURL;
    host_name = host;
    pairingActive = true;
  }
  auto c = std::make_shared<platform::Client>(platform::NewClient(api));
  auto res = c->PairingStart(host_name, nlohmann::json::object());
  if (!res) {
    agentlog::Warn("pairing start: {}", res.error().text());
    {
      std::lock_guard lk(mu);
      pairingActive = false;
    }
    setUserNotice("Не удалось начать привязку: " + res.error().text() +
                  ". Проверьте интернет и нажмите «Статус» / «Новый код».");
    showStatusWindow();
    return;
  }
  if (!base::TrimSpace(res->ExpiresAt).empty() && !base::ParseRFC3339(res->ExpiresAt)) {
    agentlog::Warn("pairing start: expires_at {} is not an RFC 3339 time — the pairing counts as expired",
                   base::Quote(res->ExpiresAt));
  }

  const pairing::Session s{res->PairingID, res->PairingSecret, canonicalPublicURL(res->BindURL), res->ExpiresAt};
  if (auto dir = OpenConfigFolder(*this); !dir) {
    agentlog::Warn("pairing save: {}", dir.error().text());
  } else if (auto st = SavePairingFile(*dir, s); !st) {
    agentlog::Warn("pairing save: {}", st.error().text());
  }
  bool quiet = false;
  {
    std::lock_guard lk(mu);
    client = c;
    pairingBindURL = s.BindURL;
    quiet = quietStart;
  }
  setUserNotice(std::string("Подтвердите привязку в браузере (") + orvid::build::kPublicHost + ").");
  if (open_browser) {
    (void)openPairingURL(s.BindURL);
  } else if (quiet) {
    setUserNotice("Привязка не завершена. Трей → «Привязать ПК» или окно статуса → «Привязать ПК».");
  }
  showStatusWindow();
  startPairingPoll(s);
  agentlog::Info("pairing started id={} auto_browser={}", s.PairingID, open_browser);
}

void App::startPairingPoll(const pairing::Session& s) {
  // One swap: two flows starting at once each stop the poll they replaced,
  // so no poll is left that nothing stops.
  base::Signal stop;
  base::Signal old = base::Signal::None();
  {
    std::lock_guard lk(pairingMu);
    old = pairingStop;
    pairingStop = stop;
  }
  if (old.valid()) old.Close();
  base::Go("pairing-poll", [this, s, stop] { runPairingPollLoop(s, stop); });
}

void App::stopPairingPoll() {
  base::Signal stop = base::Signal::None();
  {
    std::lock_guard lk(pairingMu);
    std::swap(stop, pairingStop);
  }
  if (stop.valid()) stop.Close();
}

void App::runPairingPollLoop(pairing::Session s, base::Signal stop) {
  std::string api;
  {
    std::lock_guard lk(mu);
    api = cfg.APIURL;
  }
  auto c = std::make_shared<platform::Client>(platform::NewClient(api));
  auto ended = [this](const std::string& notice) {
    if (auto dir = OpenConfigFolder(*this)) (void)ClearPairingFile(*dir);
    {
      std::lock_guard lk(mu);
      pairingActive = false;
    }
    setUserNotice(notice);
    showStatusWindow();
  };

  using clock = std::chrono::steady_clock;
  auto next = clock::now() + pairingPollInterval;
  for (;;) {
    if (stop.Wait(std::chrono::duration_cast<std::chrono::nanoseconds>(next - clock::now()))) return;
    next += pairingPollInterval;
    if (next < clock::now()) next = clock::now();  // a slow poll: the next follows at once

    if (!pairing::Valid(s)) {
      agentlog::Info("pairing expired id={}", s.PairingID);
      ended("Время привязки истекло. Нажмите «Новый код» для повторной привязки.");
      return;
    }
    auto answer = c->PairingPoll(s.PairingID, s.PairingSecret);
    const PairingPollDecision d = DecidePairingPoll(answer);
    // Stopped while the request ran: a newer pairing or the quit owns the
    // state now, except for a confirmation: the platform hands the token out
    // once, so it is kept.
    if (stop.Closed() && d.action != PairingPollAction::kConfirmed) return;
    switch (d.action) {
      case PairingPollAction::kPending:
        continue;
      case PairingPollAction::kRetry:
        agentlog::Warn("pairing poll: {}", d.error);
        continue;
      case PairingPollAction::kExpired:
        agentlog::Info("pairing ended by the platform id={}: {}", s.PairingID, d.error);
        ended("Привязка истекла. Нажмите «Новый код».");
        return;
      case PairingPollAction::kConfirmed:
        break;
    }
    if (auto st = applyPairingSuccess(c, answer->DeviceID, answer->DeviceToken, answer->UserType,
                                      answer->OwnerEmailMasked);
        !st) {
      agentlog::Warn("pairing apply: {}", st.error().text());
      setUserNotice("Ошибка сохранения привязки: " + st.error().text());
      showStatusWindow();
    }
    return;
  }
}

base::Status App::applyPairingSuccess(std::shared_ptr<platform::Client> c, const std::string& device_id,
                                      const std::string& device_token, const std::string& user_type_raw,
                                      const std::string& owner_email_masked) {
  std::string user_type(base::TrimSpace(user_type_raw));
  if (user_type.empty()) user_type = "client";
  // The platform hands a confirmed binding out once (the next poll is
  // refused), so it goes to disk before anything else: a crash while the old
  // loops are stopped must not lose it.
  {
    std::lock_guard lk(mu);
    cfg.DeviceID = device_id;
    cfg.DeviceToken = device_token;
    cfg.UserType = user_type;
  }
  LogSaveError(saveConfig());
  stopPairingPoll();
  const std::uint64_t gen = beginAuth();
  stopHeartbeat();
  const base::Signal done = quitSignal();
  const bool quitting = done.valid() && done.Closed();
  if (authStale(gen) || quitting) {
    // Another login won, or the agent is quitting: the confirmed binding
    // still goes to disk, since the platform will not hand it out again.
    {
      std::lock_guard lk(mu);
      if (!ConfigHasBinding(cfg)) {
        cfg.DeviceID = device_id;
        cfg.DeviceToken = device_token;
        cfg.UserType = user_type;
      }
    }
    auto saved = saveConfig();
    LogSaveError(saved);
    if (saved) {
      if (auto dir = OpenConfigFolder(*this)) (void)ClearPairingFile(*dir);
    }
    if (quitting) {
      agentlog::Info("pairing confirmed device={} while quitting — binding saved", device_id);
      return base::Ok();
    }
    return base::Fail("привязка прервана");
  }

  {
    std::lock_guard lk(mu);
    client = std::move(c);
    user = platform::User{};
    user.UserType = user_type;
    cfg.DeviceID = device_id;
    cfg.DeviceToken = device_token;
    cfg.UserType = user_type;
    pairingActive = false;
    pairingBindURL.clear();
    lastErr.clear();
  }
  // pairing.json goes only once the binding is on disk: a crash in between
  // resumes the pairing instead of losing the confirmation.
  auto saved = saveConfig();
  if (!saved) {
    LogSaveError(saved);
  } else if (auto dir = OpenConfigFolder(*this)) {
    (void)ClearPairingFile(*dir);
  }
  finishLoginOpts(device_token, device_id, false);

  if (!saved) {
    // Kept until a beat's save lands: the binding is only in memory.
    setUserNotice(UnsavedBindingNotice(saved.error()));
    bindingDisk.Warned();
  } else {
    if (!owner_email_masked.empty()) setUserNotice("ПК привязан к " + owner_email_masked);
    else setUserNotice(std::string("ПК привязан к кабинету. Чат и заявки — на ") + orvid::build::kPublicHost);
    clearUserNoticeLater(std::chrono::seconds(18));
  }
  showStatusWindow();

  base::Go("post-pairing", [this] {
    ensureReadyOnce("post-pairing");
    base::Go("fleet-update", [this] { runFleetUpdateSupervisor(); });
    offerProgramFilesInstallAfterPairing();
  });
  agentlog::Info("pairing confirmed device={} type={}", device_id, user_type);
  return base::Ok();
}

void App::offerProgramFilesInstallAfterPairing() {
  {
    // An installation begun while the process is ending could be cut off
    // half done; the next start offers it again.
    std::lock_guard lk(mu);
    if (doneCh.valid() && doneCh.Closed()) return;
  }
  if (!install::IsPortableLaunch() || install::IsInstalled()) return;
  if (elevate::IsElevated()) {
    if (auto [map, st] = InstallAgent(); !st) {
      agentlog::Warn("auto InstallAgent after pairing: {}", st.error().text());
      setUserNotice("Для автозапуска Windows: трей → «Установить в Program Files» (служба)");
      clearUserNoticeLater(std::chrono::seconds(25));
    } else {
      setUserNotice("Агент установлен: Program Files + Windows-служба");
      clearUserNoticeLater(std::chrono::seconds(22));
    }
    return;
  }
  setUserNotice("Портативный режим. Для автозапуска: трей → «Установить в Program Files» (UAC → служба)");
  clearUserNoticeLater(std::chrono::seconds(28));
}

void App::OpenPairingBrowser() {
  std::string url;
  bool active = false;
  {
    std::lock_guard lk(mu);
    url = pairingBindURL;
    active = pairingActive;
  }
  if (active && !url.empty()) {
    (void)openPairingURL(url);
    return;
  }
  base::Go("pairing-start", [this] { startPairingFlow(true); });
}

void App::retryPairing() {
  stopPairingPoll();
  if (auto dir = OpenConfigFolder(*this)) (void)ClearPairingFile(*dir);
  setUserNotice("Новый код привязки — завершите вход в браузере по кнопке «Привязать ПК».");
  startPairingFlow(true);
}

}  // namespace orvid::agent
