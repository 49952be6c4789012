// A loopback port standing in for a guest's SSH server that never gets
// as far as a handshake: nothing listening, a peer that closes every
// connection at once, or one that takes connections and never says a word.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/socket.h"

namespace vtest {

class FakeGuest {
 public:
  enum class Mode { kClosed, kCloseAtOnce, kSilent };
  explicit FakeGuest(Mode mode);
  ~FakeGuest();
  FakeGuest(const FakeGuest&) = delete;
  FakeGuest& operator=(const FakeGuest&) = delete;

  uint16_t Port() const { return port_; }
  int Accepted();
  // Whether held connection i (kSilent) reaches its end, the client having
  // closed it, within limit; what the client sent is read on the way.
  bool Ended(size_t i, std::chrono::milliseconds limit = std::chrono::seconds(5));

 private:
  uint16_t port_ = 0;
  std::shared_ptr<base::Socket> listener_;
  std::thread thread_;
  base::Mutex mu_;
  int accepted_ GUARDED_BY(mu_) = 0;
  std::vector<std::shared_ptr<base::Socket>> held_ GUARDED_BY(mu_);
};

}  // namespace vtest
