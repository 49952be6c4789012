// The boot command typed as PC keyboard scancodes (set 1), one VBoxManage
// run per code.
#include <chrono>
#include <optional>
#include <thread>

#include "base/log.h"
#include "builder/common/boot_keys.h"
#include "builder/common/pause.h"
#include "builder/virtualbox/state_keys.h"
#include "builder/virtualbox/steps.h"
#include "text/template.h"

namespace virtualbox {
namespace {

// Pairs a bracketed name in the boot command with the hex code for pressing its key and the one
// for releasing it. scancodes tries this table before it treats the text as plain characters, so a
// '<' that opens none of these names, nor <wait>, is typed as itself.
struct SpecialKey {
  const char* text;
  const char* down;
  const char* up;
};
constexpr SpecialKey kSpecialKeys[] = {
    {"<enter>", "1c", "9c"},
    {"<esc>", "01", "81"},
    {"<return>", "1c", "9c"},
    {"<tab>", "0f", "8f"},
};

// A run of neighbouring keys whose codes rise by one from base. plain and shifted line up by
// position, so both characters of a key give the same code: 'd' and 'D' are at index 2 of the row
// based at 0x1e and both give 0x20.
struct KeyRow {
  std::u32string plain;
  std::u32string shifted;
  unsigned base;
};

const std::vector<KeyRow>& Rows() {
  static const std::vector<KeyRow> rows = {
      {U"1234567890-=", U"!@#$%^&*()_+", 0x02},
      {U"qwertyuiop[]", U"QWERTYUIOP{}", 0x10},
      {U"asdfghjkl;'`", U"ASDFGHJKL:\"~", 0x1e},
      {U"\\zxcvbnm,./", U"|ZXCVBNM<>?", 0x2b},
      {U" ", U"", 0x39},
  };
  return rows;
}

unsigned MakeCode(char32_t c) {
  for (const auto& row : Rows()) {
    if (auto i = row.plain.find(c); i != std::u32string::npos) return row.base + static_cast<unsigned>(i);
    if (auto i = row.shifted.find(c); i != std::u32string::npos) return row.base + static_cast<unsigned>(i);
  }
  return 0;
}

// Two lowercase digits, zero-padded, so 2 becomes "02".
std::string Hex(unsigned code) { return fmt::format("{:02x}", code & 0xff); }

std::string Bracketed(const std::vector<std::string>& codes) {
  std::string out = "[";
  for (size_t i = 0; i < codes.size(); ++i) out += (i ? " " : "") + codes[i];
  return out + "]";
}

}  // namespace

// Walks the input from left to right and returns its codes in typing order, with the marker "wait"
// where a pause belongs. When secret is given, it is cleared and then filled with one flag per
// returned entry. stepTypeBootCommand::Run indexes both by the same i, so whatever adds to one
// must add to the other.
std::vector<std::string> scancodes(const std::string& input, std::vector<bool>* secret,
                                   const common::SecretSpans* spans, size_t entry) {
  std::vector<std::string> result;
  if (secret) secret->clear();
  const common::SecretLookup in_secret(input, spans, entry);
  const std::string mask(base::kSecretMask);
  auto append = [&](const std::vector<std::string>& codes, bool hidden) {
    result.insert(result.end(), codes.begin(), codes.end());
    if (secret) secret->insert(secret->end(), codes.size(), hidden);
  };
  std::string_view rest(input);
  while (!rest.empty()) {
    // The offset of the current token in the full input, taken before rest shrinks; the secret
    // lookup needs this position.
    size_t at = input.size() - rest.size();
    if (rest.starts_with("<wait>")) {
      base::LogLine("Special code <wait> found, will sleep at this point.");
      result.push_back("wait");
      // The marker takes a flag too, or the flags of later codes would shift by one.
      if (secret) secret->push_back(false);
      rest.remove_prefix(6);
      continue;
    }
    bool special = false;
    for (const auto& key : kSpecialKeys) {
      if (!rest.starts_with(key.text)) continue;
      std::vector<std::string> codes = {key.down, key.up};
      size_t len = std::string_view(key.text).size();
      bool hidden = in_secret(at, len);
      base::Logf("Special code '{}' found, replacing with: {}", hidden ? mask : key.text,
                 hidden ? mask : Bracketed(codes));
      append(codes, hidden);
      rest.remove_prefix(len);
      special = true;
      break;
    }
    if (special) continue;

    auto [c, len] = common::NextChar(rest);
    std::string shown(rest.substr(0, len));
    rest.remove_prefix(len);
    unsigned code = MakeCode(c);
    bool shift = common::NeedsShift(c);
    std::vector<std::string> codes;
    // Shift is pressed before the key and released right after the key's press, ahead of the key's
    // own release: 'A' gives 2a 1e aa 9e, while 'a' gives 1e 9e.
    if (shift) codes.push_back("2a");
    codes.push_back(Hex(code));
    if (shift) codes.push_back("aa");
    codes.push_back(Hex(code + 0x80));
    // A key of a secret would give the secret away key by key.
    if (in_secret(at, len)) {
      base::Logf("Char '{}' scancodes: {} (shift: {})", mask, mask, mask);
      append(codes, true);
    } else {
      base::Logf("Char '{}' scancodes: {} (shift: {})", shown, Bracketed(codes), shift);
      append(codes, false);
    }
  }
  return result;
}

stagerun::StepAction stepTypeBootCommand::Run(const stagerun::Bag& state) {
  auto cfg = BagConfig(state);
  auto driver = BagDriver(state);
  std::string vm = BagValue(state, kVMName);
  vardex::Value data = {
      {"HTTPIP", "10.0.2.2"},
      {"HTTPPort", static_cast<double>(BagValue(state, kHTTPPort))},
      {"Name", cfg->VMName},
  };
  BagUi(state)->Say("Typing the boot command...");
  // A render error is kept until the loop is done: the entries that were returned are typed first,
  // and then the step fails.
  auto [expanded, render_err] = common::ExpandBootCommand(cfg->BootCommand, data);
  const common::SecretSpans spans(expanded);
  for (size_t e = 0; e < expanded.size(); ++e) {
    std::vector<bool> secret;
    auto codes = scancodes(expanded[e], &secret, &spans, e);
    for (size_t i = 0; i < codes.size(); ++i) {
      const std::string& code = codes[i];
      if (code == "wait") {
        // A cancel ends the pause and is seen before the next code.
        if (Pause)
          Pause();
        else
          static_cast<void>(common::PauseUnlessCancelled(state, std::chrono::seconds(1)));
        // The marker is not a scancode and must not reach VBoxManage.
        continue;
      }
      // Checked before each code, so a cancel during a long command stops the typing at the next
      // key.
      if (state->Has(stagerun::kCancelled)) return stagerun::StepHalt;
      std::vector<std::string> args = {"controlvm", vm, "keyboardputscancode", code};
      // Two argument lists: args holds the real code, and shown differs from it just in the last
      // element, which is masked for a key that belongs to a secret.
      std::vector<std::string> shown = args;
      if (secret[i]) shown.back() = std::string(base::kSecretMask);
      if (auto serr = driver->VBoxManageMasked(args, shown)) {
        return Fail(state, vardex::Errorf("Error sending boot command: {}", serr->Error()));
      }
    }
  }
  if (render_err) return Fail(state, render_err);
  return stagerun::StepContinue;
}

}  // namespace virtualbox
