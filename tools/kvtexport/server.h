// The HTTP side: libmicrohttpd serves GET /metrics from the last text
// published, / as a page linking to it; other paths get 404, other methods
// 405. Publishing swaps a shared pointer under a short lock, so a scrape
// never waits for a collection and a collection never waits for a scrape.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

struct MHD_Daemon;

namespace kvtexport {

// One interval's whole state in both formats.
struct Exposition {
  std::string text;         // 0.0.4
  std::string openMetrics;  // OpenMetrics 1.0, without "# EOF"
};

struct ServerLimits {
  unsigned uConnections = 1000;   // at once; more are refused at accept
  unsigned uTimeoutSeconds = 10;  // a connection idle this long is closed
  size_t cbConnection = 16384;    // a request's headers and buffers: more gets 431
};

class Server {
 public:
  Server() = default;
  ~Server();
  Server(const Server &) = delete;
  Server &operator=(const Server &) = delete;

  // Serves on fdListen, a bound and listening socket that it takes over.
  // False with *pWhy when the library cannot start.
  bool Start(int fdListen, const ServerLimits &limits, std::string *pWhy);
  void Stop();

  void Publish(std::shared_ptr<const Exposition> exposition);

  // For the handlers.
  std::shared_ptr<const Exposition> Current();
  void ScrapeTook(double dSeconds) { dLastScrape_.store(dSeconds, std::memory_order_relaxed); }
  double LastScrape() const { return dLastScrape_.load(std::memory_order_relaxed); }

 private:
  MHD_Daemon *pDaemon_ = nullptr;
  std::mutex mutex_;
  std::shared_ptr<const Exposition> current_;
  std::atomic<double> dLastScrape_{0};
};

}  // namespace kvtexport
