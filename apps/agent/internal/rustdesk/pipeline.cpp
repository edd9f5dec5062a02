// The setup pipelines: from whatever state the copy is in to one in which
// remote support works (inbound on a client, outbound on an engineer's PC).
#include <thread>

#include "internal/agentlog/agentlog.h"
#include "internal/base/text.h"
#include "internal/base/utf.h"
#include "internal/rustdesk/password.h"
#include "internal/rustdesk/internal.h"
#include "internal/rustdesk/rustdesk.h"

namespace orvid::rustdesk {
namespace {


// Being a scope object, it clears the busy flag on every return path of the inbound pipeline,
// early ones and errors included.
struct PrepBusyScope {
  PrepBusyScope() { SetPrepBusy(true); }
  ~PrepBusyScope() { SetPrepBusy(false); }
};

// A readable service config decides alone, even against remembered trust. The stored key trust and
// the remembered verdict count only when that config cannot be read.
bool KeyVerified(const ServerConfig& c, bool remembered) {
  ConfigCheck chk = ServiceConfigCheck(c.Host, c.Key);
  if (chk.readable) return chk.match;
  return KeyTrustMatches(c.Key) || remembered;
}

// The password the copy holds after this run: a known password stays when
// the copy holds it; otherwise it is written now. Only a password that
// reached the copy is reported: a salt alone (every --get-id makes one) or
// another password in the file is not the known one.
std::string PasswordIntoCopy(const std::string& given) {
  if (!given.empty() && PasswordInForce(given)) return given;
  // An empty given password comes here too, and the sync result then says which password, if any,
  // the copy holds.
  return passwordHeldAfterSync(SyncPermanentPassword(findExe(), given, false));
}

}  // namespace

// An empty result means that no password is known to be in the copy. After a failed sync the
// password is still reported if the copy turns out to hold it.
std::string passwordHeldAfterSync(const PasswordSync& s) {
  if (!s.error) return s.password;
  agentlog::Warn("EnsurePipelineInbound password sync: {}", s.error->text());
  // Written but the server did not come back: the copy loads it at its next
  // start. One the copy is not holding is never stored as known.
  if (!s.password.empty() && PasswordInForce(s.password)) return s.password;
  return {};
}

// The order of the checks sets the verdict: a missing ID comes first, then a ghost ID, then
// readiness, and only then the reasons for not being ready. Ready therefore needs an ID, no ghost,
// a running service, our host and a verified key together.
Status inboundFinalWord(Status st, bool verified, ConfigCheck final_check, bool profile_ok) {
  if (st.ID.empty()) {
    st.Status = "installed";
    st.Ready = false;
    st.Message = "Orvid RD запущен, ждём platform ID (allocate-rd-id)";
    return st;
  }
  if (std::string g = ghostIDText(); !g.empty()) {
    st.Ready = false;
    st.Status = "configured";
    st.Message = g;
    return st;
  }
  if (st.ServiceOK && IsOurRendezvousHost(st.Host) && verified) {
    st.Status = "ready";
    st.Ready = true;
    st.ServiceKeyVerified = true;
    st.Message = "Готов (режим «Принять» на клиенте)";
    return st;
  }
  st.Ready = false;
  // An unreadable config is no mismatch: it falls through to "configured", where the message
  // depends on the profile and the service.
  if (final_check.readable && !final_check.match) {
    st.Status = "key_mismatch";
    st.Message = "ID есть; ключ в Orvid RD ≠ API — агент перезапишет конфиг";
    return st;
  }
  st.Status = "configured";
  if (!profile_ok) {
    st.Message = "ID есть; нет host+key в Orvid RD — агент донастроит";
  } else if (st.ServiceOK) {
    st.Message = "ID получен; проверяем Orvid RD";
  } else {
    st.Message = "ID есть; Orvid RD --server не запущен — агент поднимет";
  }
  return st;
}

// Shared first half of both pipelines: get a portable image in place, apply the config, and for
// inbound also settle the identity and start the server. Install, extraction and config errors end
// the run; of the inbound steps only a rejected ID does, while other failures are logged and the
// run goes on.
PipelineResult ensurePipelineBaseCtx(const base::Context& ctx, const std::string& api_base, bool inbound) {
  if (inbound) SetInboundAPIBase(api_base);
  Status st = Detect();
  bool need = !st.Installed || st.NeedsUpgrade;
  if (st.Installed && !isPortableImage(base::U8Path(st.Path))) {
    agentlog::Info("Orvid RD stub only ({}) — extract portable image", st.Path);
    need = true;
  }
  if (need) {
    auto r = silentInstall(ctx, api_base);
    if (!r) {
      st.Message = r.error().text();
      return {st, r.error()};
    }
    st = Detect();
    // A successful install call is not taken as proof: the image has to be found again and be a
    // portable one.
    if (!st.Installed || !isPortableImage(base::U8Path(st.Path))) {
      st.Message = "Установка завершилась, но Orvid rustdesk.exe не найден";
      return {st, base::Error("exe not found after install")};
    }
  } else if (auto e = ensurePortableExtracted(ctx); !e) {
    return {st, base::Error::Wrap("portable extract", e.error())};
  }
  ApplyResult ar = applyConfig(api_base, inbound);
  if (ar.error) {
    ar.status.Message = ar.error->text();
    return {ar.status, ar.error};
  }
  st = ar.status;
  if (inbound) {
    if (auto e = ensureInboundPlatformIdentity(api_base); !e) {
      agentlog::Warn("ensureInboundPlatformIdentity: {}", e.error().text());
      // The copy answers under an ID the platform never gave: engineers
      // would dial the platform's ID and reach nobody.
      if (e.error().Is(kIDRejected)) {
        st = Detect();
        st.Ready = false;
        st.ServiceKeyVerified = false;
        st.Status = "configured";
        const std::string words = ghostIDText();
        st.Message = words.empty() ? e.error().text() : words;
        return {st, e.error()};
      }
    }
    if (auto e = EnsureServerRunning(); !e) {
      agentlog::Warn("EnsureServerRunning: {}", e.error().text());
    } else {
      st = refreshIDIfMissing(Detect());
      // The fresh Detect result replaces st, so the key verdict from applyConfig is carried over
      // by hand.
      st.ServiceKeyVerified = ar.status.ServiceKeyVerified;
    }
  }
  SleepFor(timings().pipeBaseSettle);
  return {refreshIDIfMissing(st), std::nullopt};
}

// Takes a short path when the copy is ready, answers with its ID and has a verified key: only the
// password and the server are seen to. Otherwise it runs the base pipeline, then password, key
// trust, server and reassert, and lets inboundFinalWord judge the state detected last.
PipelineResult EnsurePipelineInboundCtx(const base::Context& ctx, const std::string& api_base,
                                        const std::string& password, const std::string& /*sync_fp*/) {
  PrepBusyScope busy;
  SetInboundAPIBase(api_base);
  const std::string given(base::TrimSpace(password));

  Status st = refreshIDIfMissing(Detect());
  if (st.Ready && st.Installed && copyAnswersWith(base::U8Path(st.Path), st.ID)) {
    const ServerConfig c = FetchServerConfig(api_base);
    if (KeyVerified(c, st.ServiceKeyVerified)) {
      st.PermanentPassword = PasswordIntoCopy(given);
      (void)EnsureServerRunning();
      st.Message = "Уже готов («Принять») · " + st.Host;
      return {st, std::nullopt};
    }
  }

  PipelineResult base = ensurePipelineBaseCtx(ctx, api_base, true);
  if (base.error) return base;
  // Kept aside because st is detected anew below; these values fill in for an ID or a config that
  // cannot be read then.
  const bool remembered_verified = base.status.ServiceKeyVerified;
  const std::string remembered_id = base.status.ID;

  if (auto acted = EnsureInboundSecurityAdopt(); !acted) {
    agentlog::Warn("EnsurePipelineInbound adopt after base: {}", acted.error().text());
  } else if (*acted) {
    agentlog::Info("EnsurePipelineInbound: click after pipeline base");
  }
  const std::string in_copy = PasswordIntoCopy(given);

  st = Detect();
  // Only an ID in the platform's form is restored, so an odd one left from the base run is not
  // carried on.
  if (st.ID.empty() && isPlatformSeqID(remembered_id)) st.ID = remembered_id;
  st = refreshIDIfMissing(st);

  ServerConfig c = FetchServerConfig(api_base);
  bool verified = false;
  ConfigCheck chk = ServiceConfigCheck(c.Host, c.Key);
  if (chk.readable) {
    verified = chk.match;
    // A mismatch stores an empty fingerprint, which drops earlier trust, so a later run with an
    // unreadable config cannot lean on it.
    SetTrustedServiceKeyFP(chk.match ? KeyFingerprint(normalizeKey(c.Key)) : std::string());
  } else {
    verified = KeyTrustMatches(c.Key) || remembered_verified;
    // Reached when only the remembered verdict vouches for the key: its fingerprint is stored so
    // that the next KeyTrustMatches can find it.
    if (verified && !KeyTrustMatches(c.Key)) SetTrustedServiceKeyFP(KeyFingerprint(normalizeKey(c.Key)));
  }

  (void)EnsureServerRunning();
  (void)ReassertOurServer(api_base);
  SleepFor(timings().pipeReassert);

  st = refreshIDIfMissing(Detect());
  // Last try for a platform ID before the verdict, as an empty one would end in "installed" and
  // not ready.
  if (!isPlatformSeqID(st.ID)) st = refreshIDIfMissing(fetchIDIfMissing(true, st));
  st.ServiceKeyVerified = remembered_verified;
  st.PermanentPassword = in_copy;
  if (!st.Installed) return {st, base::Error("Orvid RD portable image missing after pipeline")};
  // The config is checked anew here because the reassert above ran after the first check.
  st = inboundFinalWord(st, verified, ServiceConfigCheck(c.Host, c.Key), BundleProfileOK());
  return {st, std::nullopt};
}

// Ends early only if detection says outbound is fine and the user's network settings also match
// the current host and key; a changed key thus leads to a full base run. The same pair of
// conditions is tested again at the end.
PipelineResult EnsurePipelineOutboundCtx(const base::Context& ctx, const std::string& api_base) {
  Status st = refreshIDIfMissing(Detect());
  const ServerConfig c = FetchServerConfig(api_base);
  if (st.OutboundOK) {
    if (readUserNetwork(c.Host, c.Key).ok) {
      st.Status = "outbound_ok";
      st.Message = "Уже готов подключаться · " + st.Host;
      return {st, std::nullopt};
    }
    agentlog::Info("EnsurePipelineOutbound: outbound_ok but key≠API — re-sync host+key");
  }
  PipelineResult base = ensurePipelineBaseCtx(ctx, api_base, false);
  if (base.error) return base;
  const std::string remembered_id = base.status.ID;
  st = Detect();
  // Unlike the inbound run, this takes the remembered ID in whatever form it has.
  if (st.ID.empty()) st.ID = remembered_id;
  st = refreshIDIfMissing(st);
  st = GateReadyOnAPIKey(c.Host, c.Key, st);
  if (st.OutboundOK && readUserNetwork(c.Host, c.Key).ok) {
    st.Status = "outbound_ok";
    st.Message = "Готов подключаться к клиентам · " + st.Host;
  } else if (st.Installed) {
    st.Message = "RD установлен, но сервер не наш — агент перенастроит автоматически";
  }
  // No error is returned even when outbound is not working yet, so callers have to look at the
  // status.
  return {st, std::nullopt};
}

}  // namespace orvid::rustdesk
