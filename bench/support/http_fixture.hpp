#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for the benchmarks: serves pages from
// memory and records report requests with the instant they arrived. One
// thread serves every connection through poll(), so a connection the engine
// opens early and leaves idle delays nobody. One request per connection
// (answers carry "Connection: close"). The destructor stops and joins it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kelto::bench {

using clock = std::chrono::steady_clock;

struct report {
  std::string target;  // path and query
  std::string body;
  clock::time_point at;  // when its head had fully arrived
};

class http_fixture {
 public:
  // Binds 127.0.0.1:`port` (0: the system picks); throws std::runtime_error
  // when that fails.
  explicit http_fixture(std::uint16_t port = 0);
  ~http_fixture();
  http_fixture(const http_fixture&) = delete;
  http_fixture& operator=(const http_fixture&) = delete;

  void add(std::string path, std::string content_type, std::string body);
  // Requests to this path (any method, any query) are answered 204 and kept.
  void add_report(std::string path);

  std::uint16_t port() const { return m_port; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(m_port); }

  // Waits until a report has arrived, and hands back the oldest one.
  bool wait_report(report& out, std::chrono::milliseconds limit);
  // Forgets the reports not taken yet.
  void clear_reports();

 private:
  struct connection;
  void serve();
  bool answer(connection& c);

  int m_listen = -1;
  int m_wake[2] = {-1, -1};
  std::uint16_t m_port = 0;
  std::mutex m_lock;
  std::condition_variable m_arrived;
  std::map<std::string, std::pair<std::string, std::string>> m_pages;
  std::vector<std::string> m_report_paths;
  std::vector<report> m_reports;
  std::thread m_thread;
};

}  // namespace kelto::bench
