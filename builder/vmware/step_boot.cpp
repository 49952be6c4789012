// The boot command typed over the machine's VNC server.

#include <chrono>
#include <optional>
#include <string_view>
#include <thread>

#include "base/log.h"
#include "builder/common/boot_keys.h"
#include "builder/common/pause.h"
#include "builder/common/ssh_wait.h"
#include "builder/vmware/steps.h"
#include "rfbclient/client.h"
#include "text/template.h"

namespace vmware {
namespace {

// A code as written in boot_command and the X11 keysym that is sent in its place.
struct SpecialKey {
  const char* text;
  uint32_t keysym;
};
// No text here is the start of another, so the order of the entries doesn't matter. <wait> is
// absent because it sends no key.
constexpr SpecialKey kSpecialKeys[] = {
    {"<enter>", 0xFF0D},
    {"<return>", 0xFF0D},
    {"<esc>", 0xFF1B},
    {"<tab>", 0xFF09},
};
constexpr uint32_t kShift = 0xFFE1;

}  // namespace

// Takes one token at a time from the front of rest: a <wait>, a special code or a single
// character. An unknown code such as "<foo>" is therefore typed literally, beginning with "<".
// spans and entry tell the lookup where input stands among all entries, so that a secret running
// over several of them is recognised.
vardex::Error vncSendString(const KeyEventFn& key, const std::string& input, const std::function<void()>& pause,
                            const common::SecretSpans* spans, size_t entry) {
  // A key of a registered secret would give the secret away key by key.
  const common::SecretLookup in_secret(input, spans, entry);
  const std::string mask(base::kSecretMask);
  std::string_view rest(input);
  while (!rest.empty()) {
    // The token's byte offset in input, which the secret lookup works with: in "abc<enter>" (10
    // bytes), when "b" is next, rest has 9 bytes and at is 1.
    size_t at = input.size() - rest.size();
    if (rest.starts_with("<wait>")) {
      base::LogLine("Special code '<wait>' found, sleeping one second");
      // Without a callback the second is waited out in full, even after a cancel.
      if (pause)
        pause();
      else
        common::PauseEvenIfCancelled(std::chrono::seconds(1));
      rest.remove_prefix(6);
      continue;
    }
    uint32_t keysym = 0;
    bool shift = false;
    bool special = false;
    for (const auto& k : kSpecialKeys) {
      if (!rest.starts_with(k.text)) continue;
      if (in_secret(at, std::string_view(k.text).size()))
        base::Logf("Special code '{}' found, replacing with: {}", mask, mask);
      else
        base::Logf("Special code '{}' found, replacing with: {}", k.text, k.keysym);
      keysym = k.keysym;
      rest.remove_prefix(std::string_view(k.text).size());
      special = true;
      break;
    }
    if (!special) {
      auto [c, len] = common::NextChar(rest);
      // A lone byte from 0x80 up is not valid UTF-8, so the log shows the replacement character
      // instead of the raw byte.
      std::string shown =
          len == 1 && static_cast<unsigned char>(rest[0]) >= 0x80 ? "\uFFFD" : std::string(rest.substr(0, len));
      rest.remove_prefix(len);
      keysym = c;
      shift = common::NeedsShift(c);
      if (in_secret(at, len))
        base::Logf("Sending char '{}', code {}, shift {}", mask, mask, mask);
      else
        base::Logf("Sending char '{}', code {}, shift {}", shown, keysym, shift);
    }
    // A key that cannot be sent loses the rest of the command: the first
    // failure ends the typing.
    std::vector<std::pair<uint32_t, bool>> events;
    // Shift has to enclose the key: shift down, key down, key up, shift up. A key without shift
    // sends just the middle two.
    if (shift) events.emplace_back(kShift, true);
    events.emplace_back(keysym, true);
    events.emplace_back(keysym, false);
    if (shift) events.emplace_back(kShift, false);
    for (const auto& [k, down] : events) {
      if (auto err = key(k, down)) return err;
    }
  }
  return nullptr;
}

stagerun::StepAction stepTypeBootCommand::Run(const stagerun::Bag& state) {
  auto cfg = BagConfig(state);
  auto ui = BagUi(state);
  unsigned vnc_port = BagValue(state, kVNCPort);
  ui->Say("Connecting to VM via VNC");
  auto [sock, derr] = base::Socket::Dial("127.0.0.1", static_cast<uint16_t>(vnc_port), std::chrono::seconds(5));
  if (derr) return Fail(state, vardex::Errorf("Error connecting to VNC: {}", derr->Error()));
  rfbclient::ClientConfig rfb;
  rfb.Exclusive = true;
  auto [conn, herr] = rfbclient::Client(std::move(sock), rfb);
  if (herr) return Fail(state, vardex::Errorf("Error handshaking with VNC: {}", herr->Error()));
  // Closes the connection on every return from here on, including the failures below. It is
  // declared after conn and so destroyed before it, while the pointer is still valid.
  struct CloseConn {
    rfbclient::ClientConn* c;
    ~CloseConn() { c->Close(); }
  } close_conn{conn.get()};
  base::Logf("Connected to VNC desktop: {}", conn->DesktopName());

  // The host's address on vmnet8, the same network on which the guest's lease is looked up; the
  // boot command can use it to reach the HTTP server.
  auto [ip, ierr] = IfconfigIPFinder("vmnet8").HostIP();
  if (ierr) return Fail(state, vardex::Errorf("Error detecting host IP: {}", ierr->Error()));
  vardex::Value data = {
      {"HTTPIP", ip},
      {"HTTPPort", static_cast<double>(BagValue(state, kHTTPPort))},
      {"Name", cfg->VMName},
  };
  ui->Say("Typing the boot command over VNC...");
  auto key = [c = conn.get()](uint32_t keysym, bool down) { return c->KeyEvent(keysym, down); };
  std::function<void()> pause =
      // A cancel ends the pause; the runner stops after this step.
      Pause ? Pause : [state] { static_cast<void>(common::PauseUnlessCancelled(state, std::chrono::seconds(1))); };
  auto [expanded, render_err] = common::ExpandBootCommand(cfg->BootCommand, data);
  // Built from all entries at once, after expansion: a secret split as "Spl" and "it" is in
  // neither entry alone, and a template value may be part of one.
  const common::SecretSpans spans(expanded);
  for (size_t e = 0; e < expanded.size(); ++e) {
    if (auto kerr = vncSendString(key, expanded[e], pause, &spans, e))
      return Fail(state, vardex::Errorf("Error sending boot command: {}", kerr->Error()));
  }
  // Checked only after the typing, so the entries that expanded holds are still sent before the
  // step fails; a send error is reported first.
  if (render_err) return Fail(state, render_err);
  return stagerun::StepContinue;
}

}  // namespace vmware
