// Process settings of the RPC layer. The plugin serve functions set them from
// the environment before anything listens; the host sets them in-process.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "base/value.h"

namespace vardex::rpc {

// The inclusive port range that every listener of the process takes its port
// from. Both are 0 until set.
void SetPortRange(int min, int max);
int PortRangeMin();
int PortRangeMax();

// The per-run session token: sent first on every connection the layer dials
// and required first on every connection its listeners accept. Empty means
// connections are not authenticated.
void SetSessionToken(std::string token);
std::string SessionToken();
inline constexpr size_t kSessionTokenLength = 64;

// Whether servers created from now on turn an exception that escapes a call
// handler into that call's error reply. Off in the plugins (an escaping
// exception ends the process); the host turns it on. Server::SetCatchExceptions
// overrides it for one server.
void SetCatchHandlerExceptions(bool on);
bool CatchHandlerExceptions();

// A plugin's host. The serve layer watches it (WatchHost) and says when it
// is gone (SetHostLost); from then on the proxy operations that would raise
// the failure of a call on a broken connection log it and return instead,
// so that a plugin's clean-up runs to its end without its host.
void WatchHost();
void SetHostLost();
bool HostLost();
// Whether the failure of a call on a broken connection comes from a lost
// host. A connection can break a moment before the watch notices, so a
// process that watches its host waits up to grace for its verdict.
bool HostGone(std::chrono::milliseconds grace = std::chrono::seconds(2));
// Runs wake once the host is lost (at once when it already is): a wait for
// something only the host would send ends with it. wake owns what it
// touches: it may still be running when ForgetHostLost(id) returns.
uint64_t OnHostLost(std::function<void()> wake);
void ForgetHostLost(uint64_t id);

// Limits per connection. A peer (or a stranger on the loopback address)
// decides how much it sends and how often; each bound keeps what one
// connection can make the process hold in proportion to it.

// Frames are at most this long, far above any record the system sends; a
// length read from a peer is checked against it before anything is
// allocated. A longer length closes the connection: where the next frame
// starts is lost.
inline constexpr uint32_t kMaxFrameSize = 64u << 20;
// Decoding refuses bodies nested deeper than this: the values of the
// configuration (kMaxValueDepth) plus the records that carry them. It keeps a
// hostile body from exhausting the stack of the decoder.
inline constexpr int kMaxBodyDepth = kMaxValueDepth + 8;
// Calls one connection runs at once (each on a thread of its own); past it
// the server stops reading from that connection until a call ends, so a
// flood of calls holds threads in proportion to this, not to the flood.
inline constexpr int kMaxCallsInFlight = 64;
// How long an accepted connection may take to present its token: a silent
// stranger must not hold a listener's single use, nor a thread, for ever.
inline constexpr int kTokenTimeoutMs = 5000;
// How many accepted connections of one listener may wait for their token at
// once; a newer one closes the oldest, so strangers cannot pile up threads
// and descriptors while the peer that was handed the address still gets in.
inline constexpr size_t kMaxTokenWaits = 32;
// What decoding a body may cost, estimated from its items and their bytes
// before anything is decoded (a one-byte null becomes a value of 16 bytes
// and more, so a frame of them would decode to many times its size): at
// most kMaxDecodeFactor times the body plus kDecodeAllowance, so small
// records of any shape pass and a large frame can hold only a few times
// itself. A body past it is a bomb, not a record: it is refused and the
// connection closed.
inline constexpr uint64_t kMaxDecodeFactor = 16;
inline constexpr uint64_t kDecodeAllowance = 4u << 20;
// What the calls in flight on one connection may hold at once, their bodies
// and estimated values together; each call's own bound times
// kMaxCallsInFlight would be gigabytes. A frame that would pass it is
// refused and the connection closed, like a bomb.
inline constexpr uint64_t kMaxDecodeInFlight = 256u << 20;
// kMaxDecodeInFlight, or the bound a test set (0 restores it), so tests
// show the bound without filling hundreds of MiB.
uint64_t MaxDecodeInFlight();
void SetMaxDecodeInFlightForTest(uint64_t bytes);

}  // namespace vardex::rpc
