// The qora-api process: configuration from the environment, the backing services, the HTTP
// server on one loop per core, and a graceful stop on SIGINT or SIGTERM.

#include <sys/resource.h>

#include <atomic>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <optional>

#include "base/log.hpp"
#include "base/loop.hpp"
#include "config/config.hpp"
#include "http/server.hpp"
#include "httpapi/metrics_endpoint.hpp"
#include "httpapi/server.hpp"
#include "main/service_manager.hpp"
#include "main/usage.hpp"
#include "metrics/registry.hpp"
#include "platform/dependencies.hpp"

namespace {

using namespace qora;

// Many idle keep-alive connections need many descriptors: use all the process may have.
// Scrapers are few: a handful of connections is plenty, and a flood of them cannot crowd the
// process. Past the limit, a new scrape takes the place of the connection idle longest.
constexpr std::size_t kMaxMetricsConnections = 16;
constexpr std::chrono::milliseconds kMetricsIdleTimeout{5'000};
// Time beyond the drain and shutdown windows for closing the store and ending the process.
constexpr std::chrono::seconds kStopMargin{5};

// Raises the descriptor limit as far as allowed and returns it.
rlim_t raiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return RLIM_INFINITY;
  }
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    getrlimit(RLIMIT_NOFILE, &limit);
  }
  return limit.rlim_cur;
}

// Client connections of the API: the descriptor limit less a reserve for the store connections,
// the metrics listener and the process's own (listeners, loops, log, the standard ones), so
// that a crowd of clients never leaves the server without a descriptor it needs itself.
std::size_t apiConnectionLimit(rlim_t descriptors, std::size_t storeConnections) {
  constexpr std::size_t kOwnDescriptors = 128;
  const std::size_t reserve = storeConnections + kMaxMetricsConnections + kOwnDescriptors;
  if (descriptors == RLIM_INFINITY) {
    return 0;
  }
  return descriptors > reserve * 2 ? static_cast<std::size_t>(descriptors) - reserve
                                   : static_cast<std::size_t>(descriptors) / 2;
}

// SIGINT and SIGTERM, caught from now until the process ends: the first one asks for the
// stop, a second one cuts the drain short, later ones change nothing.
class StopSignal {
 public:
  StopSignal() : signals_(io_, SIGINT, SIGTERM), timer_(io_) { stopOnSignal(); }
  // Returns after the first signal.
  void wait() { io_.run(); }
  // Returns after `time`, or sooner on the next signal (also one that came since wait()).
  void waitAtMost(std::chrono::seconds time) {
    io_.restart();
    stopOnSignal();
    timer_.expires_after(time);
    timer_.async_wait([this](const boost::system::error_code&) { io_.stop(); });
    io_.run();
  }

 private:
  void stopOnSignal() {
    signals_.async_wait([this](const boost::system::error_code&, int) { io_.stop(); });
  }

  asio::io_context io_{1};
  asio::signal_set signals_;
  asio::steady_timer timer_;
};

// Load balancers see /readyz fail and move away, and clients on kept-alive connections are
// told to close, while every request is still served.
void drain(StopSignal& stopSignal, http::Server& server, std::atomic<bool>& draining,
           std::chrono::seconds window) {
  log::info("draining", {{"seconds", static_cast<std::int64_t>(window.count())}});
  draining.store(true);
  server.drain();
  stopSignal.waitAtMost(window);
}

// The metrics listener on a loop of its own: a scrape reads /proc and writes out every series,
// work that must not hold up a loop serving the API.
class MetricsListener {
 public:
  explicit MetricsListener(const metrics::Registry& registry) : loop_(1) {
    loop_.start();
    http::ServerSettings settings;
    settings.maxConnections = kMaxMetricsConnections;
    // A scraper that keeps its connection open between scrapes must not hold one of the few.
    settings.idleTimeout = kMetricsIdleTimeout;
    server_ = std::make_unique<http::Server>(loop_, httpapi::metricsEndpoint(registry), settings);
  }
  MetricsListener(const MetricsListener&) = delete;
  MetricsListener& operator=(const MetricsListener&) = delete;
  ~MetricsListener() {
    server_.reset();  // while its loop still runs
    loop_.stop();
    loop_.join();
  }

  http::Server& server() { return *server_; }

 private:
  LoopGroup loop_;
  std::unique_ptr<http::Server> server_;
};

// The metrics listener, serving; null when metrics are off.
Result<std::unique_ptr<MetricsListener>> serveMetrics(const metrics::Registry* registry,
                                                      const std::string& address) {
  if (registry == nullptr) {
    return std::unique_ptr<MetricsListener>();
  }
  auto listener = std::make_unique<MetricsListener>(*registry);
  log::info("metrics listening", {{"address", address}});
  if (Error listening = listener->server().listen(address)) {
    return listening;
  }
  listener->server().serve();
  return listener;
}

// Stops accepting and waits for the running requests, up to the deadline; then cuts them off.
void shutDown(http::Server& server, std::chrono::steady_clock::time_point deadline) {
  const Error shutdown = server.shutdown(deadline);
  if (shutdown) {
    log::error("graceful shutdown", {{"error", shutdown}});
    server.abort();
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    const std::string_view argument = argv[1];
    if (argc == 2 && argument == "--version") {
      std::cout << "qora-api " << QORA_VERSION << "\n";
      return EXIT_SUCCESS;
    }
    if (argc == 2 && argument == "--help") {
      std::cout << usage();
      return EXIT_SUCCESS;
    }
    std::cerr << usage();
    return 2;
  }
  tzset();
  const rlim_t descriptors = raiseDescriptorLimit();

  const Result<config::Config> loaded = config::Load();
  if (!loaded) {
    log::error("load configuration", {{"error", loaded.error()}});
    return EXIT_FAILURE;
  }
  const config::Config& config = *loaded;
  if (config.Environment != "development" && !config.production()) {
    // Served as development, but a typo such as "prod" must not pass unseen.
    log::warn("QORA_ENV is neither development nor production",
              {{"environment", config.Environment}});
  }

  ServiceManager serviceManager;
  StopSignal stopSignal;
  LoopGroup loops(LoopGroup::defaultSize());
  // Nothing is recorded without a place to show it.
  std::unique_ptr<metrics::Registry> registry;
  if (!config.MetricsAddr.empty()) {
    registry = std::make_unique<metrics::Registry>(QORA_VERSION);
  }

  std::optional<redis::SentinelSettings> sentinel;
  if (!config.RedisSentinels.empty()) {
    sentinel = redis::SentinelSettings{config.RedisSentinels, config.RedisMasterName,
                                       config.RedisSentinelPassword};
  }
  Result<std::unique_ptr<platform::Dependencies>> connected =
      platform::Dependencies::Connect(loops, config.DatabaseURL, config.RedisAddr,
                                      config.RedisPassword, std::move(sentinel), registry.get());
  if (!connected) {
    log::error("configure dependencies", {{"error", connected.error()}});
    return EXIT_FAILURE;
  }
  platform::Dependencies& dependencies = **connected;

  std::optional<httpapi::LoginThrottle> throttle;
  if (config.LoginThrottle.on) {
    const config::LoginThrottle& settings = config.LoginThrottle;
    throttle.emplace(
        dependencies.loginCounters(),
        httpapi::ThrottleLimits{settings.perAddress, settings.perPair, settings.perAccount},
        registry ? httpapi::ThrottleMetrics::define(*registry) : httpapi::ThrottleMetrics{});
  }

  std::atomic<bool> draining{false};
  const httpapi::Server api = httpapi::NewWithOptions(httpapi::Options{
      .CORSOrigins = config.CORSOrigins,
      .Readiness = [&dependencies](Context& ctx) { return dependencies.Ready(ctx); },
      .Draining = &draining,
      .Accounts = &dependencies,
      .SecureCookie = config.production(),
      .Throttle = throttle ? &*throttle : nullptr,
      .TrustedProxies = config.LoginThrottle.trustedProxies,
      .Metrics = registry.get(),
      .AccessLog = config.AccessLog,
  });
  const http::ServerMetrics serverMetrics =
      registry ? http::ServerMetrics::define(*registry) : http::ServerMetrics{};
  if (registry) {
    registry->seal();
  }

  loops.start();
  // A server that could not listen must not report success to its supervisor.
  bool served = false;
  {
    // Listening before the API, so that a failure ends the start the same way.
    const Result<std::unique_ptr<MetricsListener>> metricsServer =
        serveMetrics(registry.get(), config.MetricsAddr);
    if (!metricsServer) {
      log::error("serve metrics", {{"error", metricsServer.error()}});
    }
    http::ServerSettings settings;
    settings.maxConnections = apiConnectionLimit(descriptors, dependencies.connectionsNeeded());
    settings.answered = api.AnswerLog();
    http::Server server(loops, api.Handler(), settings, serverMetrics);
    if (metricsServer) {
      log::info("QORA API listening",
                {{"address", config.HTTPAddr}, {"environment", config.Environment}});
      const Error listening = server.listen(config.HTTPAddr);
      if (listening) {
        log::error("serve HTTP", {{"error", listening}});
      } else {
        served = true;
        server.serve();
        serviceManager.ready();
        stopSignal.wait();
        serviceManager.stopping();
        if (config.DrainWindow > std::chrono::seconds(0)) {
          // The drain and the shutdown may outlast the supervisor's stop timeout.
          serviceManager.extendStop(std::chrono::duration_cast<std::chrono::microseconds>(
              config.DrainWindow + config.ShutdownWindow + kStopMargin));
          drain(stopSignal, server, draining, config.DrainWindow);
        }
      }
    }

    const auto deadline = std::chrono::steady_clock::now() + config.ShutdownWindow;
    shutDown(server, deadline);
    if (metricsServer && *metricsServer) {
      shutDown((*metricsServer)->server(), deadline);
    }
  }
  dependencies.Close();
  loops.stop();
  loops.join();
  return served ? EXIT_SUCCESS : EXIT_FAILURE;
}
