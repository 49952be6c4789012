// The boot command typed over the machine's VNC server.
#include <cwctype>
#include <locale.h>
#include <wctype.h>

#include <chrono>
#include <string_view>
#include <thread>

#include "base/log.h"
#include "builder/common/ssh_wait.h"
#include "builder/vmware/steps.h"
#include "rfbclient/client.h"
#include "text/strings.h"
#include "text/template.h"

namespace vmware {
namespace {

struct SpecialKey {
  const char* text;
  uint32_t keysym;
};
constexpr SpecialKey kSpecialKeys[] = {
    {"<enter>", 0xFF0D},
    {"<return>", 0xFF0D},
    {"<esc>", 0xFF1B},
    {"<tab>", 0xFF09},
};
constexpr uint32_t kShift = 0xFFE1;

bool NeedsShift(char32_t c) {
  static const std::u32string shifted = U"~!@#$%^&*()_+{}|:\"<>?";
  if (shifted.find(c) != std::u32string::npos) return true;
  // The Unicode upper-case property, whatever the process's own locale.
  static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (utf8) return iswupper_l(static_cast<wint_t>(c), utf8) != 0;
  return std::iswupper(static_cast<wint_t>(c)) != 0;
}

// The code point at the start of s and its length; an invalid byte is one
// replacement character.
std::pair<char32_t, size_t> NextChar(std::string_view s) {
  size_t n = text::Utf8SequenceLength(s);
  if (n == 0) return {U'\uFFFD', 1};
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  switch (n) {
    case 1: return {b(0), 1};
    case 2: return {((b(0) & 0x1f) << 6) | (b(1) & 0x3f), 2};
    case 3: return {((b(0) & 0x0f) << 12) | ((b(1) & 0x3f) << 6) | (b(2) & 0x3f), 3};
    default: return {((b(0) & 0x07) << 18) | ((b(1) & 0x3f) << 12) | ((b(2) & 0x3f) << 6) | (b(3) & 0x3f), 4};
  }
}

}  // namespace

void vncSendString(const KeyEventFn& key, const std::string& input, const std::function<void()>& pause) {
  // A key of a registered secret would give the secret away key by key.
  std::vector<bool> masked = base::SecretBytes(input);
  auto in_secret = [&](size_t from, size_t len) {
    for (size_t i = from; i < from + len && i < masked.size(); ++i)
      if (masked[i]) return true;
    return false;
  };
  const std::string mask(base::kSecretMask);
  std::string_view rest(input);
  while (!rest.empty()) {
    size_t at = input.size() - rest.size();
    if (rest.starts_with("<wait>")) {
      base::LogLine("Special code '<wait>' found, sleeping one second");
      if (pause) pause();
      else std::this_thread::sleep_for(std::chrono::seconds(1));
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
      auto [c, len] = NextChar(rest);
      std::string shown = len == 1 && static_cast<unsigned char>(rest[0]) >= 0x80 ? "\uFFFD"
                                                                                   : std::string(rest.substr(0, len));
      rest.remove_prefix(len);
      keysym = c;
      shift = NeedsShift(c);
      if (in_secret(at, len))
        base::Logf("Sending char '{}', code {}, shift {}", mask, mask, mask);
      else
        base::Logf("Sending char '{}', code {}, shift {}", shown, keysym, shift);
    }
    if (shift) key(kShift, true);
    key(keysym, true);
    key(keysym, false);
    if (shift) key(kShift, false);
  }
}

stagerun::StepAction stepTypeBootCommand::Run(const stagerun::Bag& state) {
  auto cfg = BagConfig(state);
  auto ui = BagUi(state);
  unsigned vnc_port = BagUnsigned(state, kVNCPort);
  ui->Say("Connecting to VM via VNC");
  auto [sock, derr] = base::Socket::Dial("127.0.0.1", static_cast<uint16_t>(vnc_port), std::chrono::seconds(5));
  if (derr) return Fail(state, vardex::Errorf("Error connecting to VNC: {}", derr->Error()));
  rfbclient::ClientConfig rfb;
  rfb.Exclusive = true;
  auto [conn, herr] = rfbclient::Client(std::move(sock), rfb);
  if (herr) return Fail(state, vardex::Errorf("Error handshaking with VNC: {}", herr->Error()));
  struct CloseConn {
    rfbclient::ClientConn* c;
    ~CloseConn() { c->Close(); }
  } close_conn{conn.get()};
  base::Logf("Connected to VNC desktop: {}", conn->DesktopName());

  auto [ip, ierr] = IfconfigIPFinder("vmnet8").HostIP();
  if (ierr) return Fail(state, vardex::Errorf("Error detecting host IP: {}", ierr->Error()));
  vardex::Value data = {
      {"HTTPIP", ip},
      {"HTTPPort", static_cast<double>(BagUnsigned(state, kHTTPPort))},
      {"Name", cfg->VMName},
  };
  ui->Say("Typing the boot command over VNC...");
  auto key = [c = conn.get()](uint32_t keysym, bool down) { (void)c->KeyEvent(keysym, down); };
  std::function<void()> pause = Pause ? Pause : [state] {
    common::SleepUnlessCancelled(state, std::chrono::seconds(1));
  };
  for (const auto& entry : cfg->BootCommand) {
    auto [typed, terr] = text::Render("boot", entry, data);
    if (terr) return Fail(state, vardex::Errorf("Error preparing boot command: {}", terr->Error()));
    vncSendString(key, typed, pause);
  }
  return stagerun::StepContinue;
}

}  // namespace vmware
