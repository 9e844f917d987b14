#pragma once
// A tiny HTTP/1.1 server on 127.0.0.1 at a port the system picks, serving
// fixture pages from memory. One thread accepts and answers one request per
// connection; the destructor stops and joins it.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kelto::test {

struct fixture_page {
  std::string body;
  std::string content_type = "text/html; charset=utf-8";
  int status = 200;
};

// One request as the server read it: method, target and body (the bytes its
// Content-Length announced; empty without one).
struct received_request {
  std::string method;
  std::string target;
  std::string body;
};

class fixture_server {
 public:
  fixture_server();
  ~fixture_server();
  fixture_server(const fixture_server&) = delete;
  fixture_server& operator=(const fixture_server&) = delete;

  // Serves `page` at `path` (the request target without its query).
  void add(std::string path, fixture_page page);
  void add(std::string path, std::string html) { add(std::move(path), fixture_page{std::move(html)}); }

  std::uint16_t port() const { return m_port; }
  // "http://127.0.0.1:<port>"
  std::string origin() const;
  // origin() + path
  std::string url(const std::string& path) const;
  // The request targets received so far, in arrival order.
  std::vector<std::string> requests() const;
  // The requests received so far, with method and body, in arrival order.
  std::vector<received_request> received() const;

 private:
  void serve();
  void answer(int fd);

  int m_listen = -1;
  int m_wake[2] = {-1, -1};
  std::uint16_t m_port = 0;
  mutable std::mutex m_lock;
  std::map<std::string, fixture_page> m_pages;
  std::vector<std::string> m_requests;
  std::vector<received_request> m_received;
  std::thread m_thread;
};

}  // namespace kelto::test
