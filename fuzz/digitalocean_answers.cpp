// The DigitalOcean client reading answers the fuzzer makes, in the process.
// The first byte picks the HTTP status of every answer; the rest, cut at
// each NUL byte, are the bodies of the requests in turn (the last one
// answers every request after it).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "builder/digitalocean/api.h"
#include "fuzz/fuzz_util.h"

namespace {

constexpr long kStatuses[] = {200, 200, 200, 404, 500, 302, 0};

struct Answers {
  long status = 200;
  std::vector<std::string_view> bodies;
  size_t next = 0;
};

Answers* current = nullptr;  // the input being run

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Quiet();
  if (size == 0) return 0;
  Answers answers;
  answers.status = kStatuses[data[0] % std::size(kStatuses)];
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  for (size_t nul; (nul = rest.find('\0')) != std::string_view::npos; rest.remove_prefix(nul + 1))
    answers.bodies.push_back(rest.substr(0, nul));
  answers.bodies.push_back(rest);
  current = &answers;

  static auto client = [] {
    auto c = digitalocean::DigitalOceanClient::New("client-id", "api-key");
    c->SetBaseURL("https://api.invalid");
    c->SetTransport([](const std::string&, const httpc::Options&, httpc::Cancellation*) {
      httpc::Answer a;
      a.outcome = httpc::Outcome::kComplete;
      a.status = current->status;
      size_t i = std::min(current->next++, current->bodies.size() - 1);
      a.body = std::string(current->bodies[i]);
      return a;
    });
    return c;
  }();
  (void)client->CreateKey("k", "ssh-rsa AAAA");
  (void)client->CreateDroplet("d", 66, 1, 1, 2);
  (void)client->DropletStatus(7);
  (void)client->CreateSnapshot(7, "snap");
  (void)client->Images();
  (void)client->DestroyImage(3);
  (void)client->PowerOffDroplet(7);
  (void)client->DestroyDroplet(7);
  (void)client->DestroyKey(5);
  current = nullptr;
  return 0;
}
