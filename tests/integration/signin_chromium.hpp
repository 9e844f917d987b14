#pragma once
// Headless Chromium driven over its DevTools pipe, for testing the callback
// page in a real browser. Every request that is not for a loopback address
// goes to a proxy the test runs on 127.0.0.1, and host names never resolve, so
// nothing leaves the machine.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace signin_test {

class chromium {
 public:
  // Starts Chromium with a fresh profile; nullptr (with a test failure
  // added) when it cannot start.
  static std::unique_ptr<chromium> launch(std::uint16_t proxy_port);
  ~chromium();  // closes the browser, then reaps it and every helper it left
  chromium(const chromium&) = delete;
  chromium& operator=(const chromium&) = delete;

  // Sends one DevTools command (to a page session when `session` is given)
  // and waits for its answer; the error object or nullopt on failure.
  std::optional<nlohmann::json> call(const std::string& method, nlohmann::json params = nlohmann::json::object(),
                                     const std::string& session = {},
                                     std::chrono::milliseconds limit = std::chrono::seconds(90));

  // Events received so far (kept across calls), oldest first.
  const std::deque<nlohmann::json>& events() const { return m_events; }
  // Reads incoming messages for up to `limit`, keeping events.
  void pump(std::chrono::milliseconds limit);

 private:
  chromium() = default;
  bool send(const nlohmann::json& message);
  std::optional<nlohmann::json> next_message(std::chrono::steady_clock::time_point deadline);
  void stop();

  pid_t m_pid = -1;
  int m_to = -1;    // the browser reads commands from this pipe
  int m_from = -1;  // and writes answers and events to this one
  std::string m_profile;
  std::string m_pending;
  std::deque<nlohmann::json> m_events;
  int m_next_id = 1;
};

}  // namespace signin_test
