// The application's side of the setup pipelines: one run in the whole agent,
// a cancellable context, the 120 s limit, the run's record and the decision
// whether the copy's server settings are in step with the platform.
#include <thread>

#include "app.h"
#include "internal/agentlog/agentlog.h"
#include "internal/base/task.h"
#include "internal/base/text.h"
#include "internal/base/try_go.h"

namespace orvid::agent {

namespace {

// The outcome of one run, handed from its task to whoever still waits.
struct PipeBox {
  // Guards result between the task that stores it and the caller that may be giving up at that
  // moment.
  std::mutex mu;
  // Stays empty until the run has returned, which is how a waiter tells a timeout from an outcome.
  std::optional<rustdesk::PipelineResult> result;
};

}  // namespace

// Test and set happen under one lock, so of two callers at once just one gets true. That caller
// owes an endPipeline, by way of executeRustDeskPipeline or directly; without it every later setup
// is turned away.
bool App::tryBeginPipeline() {
  std::lock_guard lk(mu);
  if (rdPipeRunning) return false;
  rdPipeRunning = true;
  base::Context ctx = base::Context::Background().WithCancel();
  rdPipeCtx = ctx;
  // The lambda's copy of the context acts on the same run as rdPipeCtx, so a cancel reaches the
  // context handed to the pipeline.
  rdPipeCancel = [ctx] { ctx.Cancel(); };
  return true;
}

void App::endPipeline() {
  {
    std::lock_guard lk(mu);
    if (rdPipeCancel) rdPipeCancel();
    rdPipeCtx.reset();
    rdPipeCancel = nullptr;
    rdPipeRunning = false;
  }
  // The run may have changed the installation, so the cached detection is dropped before the
  // session state goes out.
  rustdesk::InvalidateDetectCache();
  emitSession();
}

// Looks every 200 ms. A timeout is only logged, so the caller cannot tell it from an idle
// pipeline, and returning does not reserve the slot. With a zero duration it warns without looking
// at all.
void App::waitPipelineIdle(Duration d) {
  const auto deadline = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lk(mu);
      if (!rdPipeRunning) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  agentlog::Warn("waitPipelineIdle: timeout after {} — continuing", base::FormatDuration(d));
}

rustdesk::PipelineResult App::runRustDeskPipeline(const base::Context& ctx, const std::string& api_base,
                                                  const std::string& password) {
  // A set hook replaces both real pipelines, whatever the role.
  if (rdPipelineFn) return rdPipelineFn(ctx, api_base, password);
  if (isAdminRole()) {
    agentlog::Info("EnsurePipelineOutbound (admin)");
    return rustdesk::EnsurePipelineOutboundCtx(ctx, api_base);
  }
  agentlog::Info("EnsurePipelineInbound (client)");
  std::string fp;
  {
    // The lock covers only the copy of the fingerprint, not the long pipeline call after it.
    std::lock_guard lk(mu);
    fp = cfg.RDPasswordSyncFP;
  }
  return rustdesk::EnsurePipelineInboundCtx(ctx, api_base, password, fp);
}

// Expects the slot to be taken already. The run goes on in its own task while the caller waits for
// the limit, cancels, then waits for the grace time. A run that still does not end keeps the slot
// after this has returned.
rustdesk::PipelineResult App::executeRustDeskPipeline(const std::string& api_base, const std::string& password) {
  base::Context ctx = base::Context::Background();
  Duration limit, grace;
  {
    std::lock_guard lk(mu);
    if (rdPipeCtx) ctx = *rdPipeCtx;
    limit = rdPipeLimit;
    grace = rdPipeGrace;
  }
  // Shared, because a late task still writes its result after the caller has left with a timeout.
  auto box = std::make_shared<PipeBox>();
  base::Signal done;
  auto started = base::TryGo("rd-pipeline", [this, ctx, api_base, password, box, done] {
    // The slot belongs to this task: it is freed only when the run has really
    // ended, so no second run can start beside a late one.
    struct End {
      App* app;
      base::Signal done;
      // Frees the slot before closing done, so a waiter woken by done can begin the next run at
      // once. Being a destructor, it also works when the pipeline throws.
      ~End() {
        app->endPipeline();
        done.Close();
      }
    } end{this, done};
    rustdesk::PipelineResult r = runRustDeskPipeline(ctx, api_base, password);
    // Declared after end, this lock is released first: the result is stored and readable before
    // done closes.
    std::lock_guard lk(box->mu);
    box->result = std::move(r);
  });
  if (!started) {
    // The task that would free the slot never ran: free it here.
    endPipeline();
    agentlog::Error("EnsurePipeline: {}", started.error().text());
    return {rustdesk::DetectCached(), base::Error("RD setup not started: " + started.error().text())};
  }
  const auto take = [&]() -> std::optional<rustdesk::PipelineResult> {
    std::lock_guard lk(box->mu);
    return box->result;
  };
  std::optional<rustdesk::PipelineResult> out;
  if (done.Wait(limit)) out = take();
  if (!out) {
    std::function<void()> cancel;
    {
      std::lock_guard lk(mu);
      // Copied under the lock and called outside it; it is empty if the run has ended in the
      // meantime.
      cancel = rdPipeCancel;
    }
    if (cancel) cancel();
    // A run that stops within the grace time reports its own outcome; the timeout error is used
    // only when there is none.
    if (done.Wait(grace)) out = take();
    if (!out) out = rustdesk::PipelineResult{rustdesk::DetectCached(), base::Error("RD setup timeout 120s")};
    if (out->error) agentlog::Error("EnsurePipeline: {}", out->error->text());
  }
  {
    std::lock_guard lk(mu);
    lastPipeAt = base::MonoNow();
  }
  return *out;
}

// Returns at once: "started" means that the worker runs, not that the setup worked. Its outcome
// comes later through rdSetupErr and the UI.
std::pair<ResultMap, base::Status> App::InstallRustDesk() {
  if (tryBeginPipeline()) {
    if (auto st = base::TryGo("rd-pipeline-worker", [this] { pipelineWorker(); }); !st) {
      // The worker that would have led to endPipeline does not exist, so the slot is given back
      // here.
      endPipeline();
      agentlog::Error("InstallRustDesk: {}", st.error().text());
      ResultMap m = statusMap(rustdesk::DetectCached());
      m["error"] = st.error().text();
      return {m, std::unexpected(st.error())};
    }
    emitSession();
    setUserNotice("Настройка Orvid RD в фоне — окно агента можно использовать");
    clearUserNoticeLater(std::chrono::seconds(15));
    ResultMap m = statusMap(rustdesk::DetectCached());
    m["started"] = true;
    return {m, base::Ok()};
  }
  ResultMap m = statusMap(rustdesk::DetectCached());
  m["error"] = "setup already running";
  return {m, base::Fail("setup already running")};
}

void App::pipelineWorker() {
  // Sends the log on both ways out, after a failed setup too.
  struct PushLog {
    App* app;
    ~PushLog() { app->pushLogToServer(true); }
  } push{this};
  std::string api, pw;
  {
    std::lock_guard lk(mu);
    rdSetupErr.clear();
    api = cfg.APIURL;
    pw = cfg.RustDeskPassword;
  }
  rustdesk::PipelineResult r = executeRustDeskPipeline(api, pw);
  rustdesk::InvalidateDetectCache();
  // The status is shown and reported before the error is looked at, so a failed run updates them
  // as well.
  emitRustDeskUI(r.status);
  pushRustDeskHeartbeat();
  logRDConnectDiag(true, r.status);
  if (r.error) {
    {
      std::lock_guard lk(mu);
      rdSetupErr = r.error->text();
    }
    agentlog::Error("EnsurePipeline: {}", r.error->text());
    return;
  }
  {
    std::lock_guard lk(mu);
    rdSetupErr.clear();
  }
  persistRDServiceSynced(api, r.status);
  bool synced = false;
  {
    std::lock_guard lk(mu);
    // Read back from the configuration, where persistRDServiceSynced has just put its decision.
    synced = cfg.RDServiceSynced;
  }
  agentlog::Info("EnsurePipeline ok id={} status={} outbound={} synced={}", r.status.ID, r.status.Status,
                 r.status.OutboundOK, synced);
}

// Unlike InstallRustDesk this blocks until the run is over and hands its result to the caller. A
// busy slot gives an error at once and leaves rdSetupErr as it was.
rustdesk::PipelineResult App::runRustDeskPipelineLocked(const std::string& api_base, const std::string& password) {
  if (!tryBeginPipeline()) return {rustdesk::DetectCached(), base::Error("setup already running")};
  emitSession();
  rustdesk::PipelineResult r = executeRustDeskPipeline(api_base, password);
  {
    std::lock_guard lk(mu);
    lastPipeAt = base::MonoNow();
    rdSetupErr = r.error ? r.error->text() : std::string();
  }
  rustdesk::InvalidateDetectCache();
  return r;
}

// The best evidence decides: a readable configuration, else a trusted key, else the status alone.
// A readable mismatch is final, even with a trusted key. A match with the service down is not
// synced either, and the fingerprint set for it is cleared at the end.
App::RDServiceSync App::decideRDServiceSynced(rustdesk::ConfigCheck chk, bool key_trusted, const rustdesk::Status& st,
                                              const std::string& key_fp) {
  RDServiceSync d;
  const bool up_with_id = st.ServiceOK && !st.ID.empty();
  if (chk.readable) {
    d.synced = chk.match && up_with_id;
    if (chk.match) d.fp = key_fp;
  } else if (key_trusted) {
    d.synced = up_with_id;
    d.fp = key_fp;
  } else {
    d.synced = st.Ready && st.Status != "key_mismatch";
    if (d.synced) d.fp = key_fp;
  }
  if (!d.synced) d.fp.clear();
  return d;
}

void App::persistRDServiceSynced(const std::string& api_base, const rustdesk::Status& st) {
  const rustdesk::ServerConfig c = rustdesk::FetchServerConfig(api_base);
  const rustdesk::ConfigCheck chk = rustdesk::ServiceConfigCheck(c.Host, c.Key);
  const bool trusted = st.ServiceKeyVerified || rustdesk::KeyTrustMatches(c.Key);
  RDServiceSync d = decideRDServiceSynced(chk, trusted, st, rustdesk::KeyFingerprint(rustdesk::normalizeKey(c.Key)));
  if (d.synced && !d.fp.empty()) {
    rustdesk::SetTrustedServiceKeyFP(d.fp);
  } else if (!d.synced && !st.ServiceKeyVerified) {
    // The trusted fingerprint is forgotten only when neither the decision nor this run's own check
    // speaks for the key. Not synced but verified leaves it as it was.
    rustdesk::SetTrustedServiceKeyFP("");
  }
  {
    std::lock_guard lk(mu);
    cfg.RDServiceSynced = d.synced;
    cfg.RDServiceKeyFP = d.fp;
  }
  // Saved after the lock is released. If saving fails, the new values still hold in memory until
  // the agent stops.
  if (auto s = saveConfig(); !s) agentlog::Warn("save config: {}", s.error().text());
}

}  // namespace orvid::agent
