#pragma once
// A small HTTP/1.1 server on 127.0.0.1 serving fixture pages from memory, for
// the tests and the benchmarks. One thread serves through poll(), one request
// per connection (answers carry "Connection: close"). By default it takes one
// connection at a time, in arrival order, and drops one left idle for 5 s;
// `serving::concurrent` (the benchmarks) serves every open connection at
// once, so a connection the engine opens early and leaves idle delays nobody.
// Every request is recorded; requests to a report path are answered 204 and
// kept, with the instant they arrived, for wait_report. The destructor stops
// and joins the thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kelto::test {

struct fixture_page {
  std::string body;
  std::string content_type = "text/html; charset=utf-8";
  int status = 200;
  std::string headers;  // further header lines, each ending in "\r\n"
  // The Content-Length to announce instead of the body's: a longer one makes
  // a response whose connection closes before its end.
  std::optional<std::size_t> announced_length;
  // Resets the connection after the body (an abortive close): a network
  // failure in the middle of a response.
  bool reset = false;
};

// One request as the server read it: method, target and body (the bytes its
// Content-Length announced; empty without one).
struct received_request {
  std::string method;
  std::string target;
  std::string body;
};

// A request to a report path: target (path and query), body, and when its
// head had fully arrived.
struct report {
  std::string target;
  std::string body;
  std::chrono::steady_clock::time_point at;
};

enum class serving { one_at_a_time, concurrent };

class fixture_server {
 public:
  // Binds 127.0.0.1:`port` (0: the system picks); throws std::runtime_error
  // when that fails.
  explicit fixture_server(std::uint16_t port = 0, serving mode = serving::one_at_a_time);
  ~fixture_server();
  fixture_server(const fixture_server&) = delete;
  fixture_server& operator=(const fixture_server&) = delete;

  // Serves `page` at `path` (the request target without its query).
  void add(std::string path, fixture_page page);
  void add(std::string path, std::string html) { add(std::move(path), fixture_page{std::move(html)}); }
  void add(std::string path, std::string content_type, std::string body) {
    add(std::move(path), fixture_page{std::move(body), std::move(content_type)});
  }
  // Requests to this path (any method, any query) are answered 204 and kept.
  void add_report(std::string path);

  std::uint16_t port() const { return m_port; }
  // "http://127.0.0.1:<port>"
  std::string origin() const;
  // origin() + path
  std::string url(const std::string& path) const;
  // The request targets received so far, in arrival order.
  std::vector<std::string> requests() const;
  // The requests received so far, with method and body, in arrival order.
  std::vector<received_request> received() const;

  // Waits until a report has arrived, and hands back the oldest one.
  bool wait_report(report& out, std::chrono::milliseconds limit);
  // Forgets the reports not taken yet.
  void clear_reports();

 private:
  struct connection;
  void serve();
  bool answer(connection& c);

  serving m_mode;
  int m_listen = -1;
  int m_wake[2] = {-1, -1};
  std::uint16_t m_port = 0;
  mutable std::mutex m_lock;
  std::condition_variable m_arrived;
  std::map<std::string, fixture_page> m_pages;
  std::vector<std::string> m_report_paths;
  std::vector<report> m_reports;
  std::vector<std::string> m_requests;
  std::vector<received_request> m_received;
  std::thread m_thread;
};

}  // namespace kelto::test
