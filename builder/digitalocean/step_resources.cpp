// The temporary key and the droplet: created by steps 1 and 2, removed by
// their clean-ups.
#include <openssl/core_names.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <chrono>
#include <thread>

#include "base/log.h"
#include "base/thread.h"
#include "builder/common/pause.h"
#include "builder/digitalocean/step_util.h"
#include "builder/digitalocean/steps.h"
#include "communicator/ssh/ssh.h"
#include "text/hex.h"

namespace digitalocean {

vardex::Result<TemporaryKey> MakeTemporaryKey(int bits) {
  EVP_PKEY* raw = EVP_RSA_gen(static_cast<unsigned>(bits));
  if (!raw) return {{}, vardex::MakeError("cannot generate an RSA key")};
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(raw, EVP_PKEY_free);

  // PKCS#1 in PEM: "type-specific" gives the "RSA PRIVATE KEY" block.
  OSSL_ENCODER_CTX* ectx =
      OSSL_ENCODER_CTX_new_for_pkey(key.get(), OSSL_KEYMGMT_SELECT_KEYPAIR, "PEM", "type-specific", nullptr);
  if (!ectx) return {{}, vardex::MakeError("cannot encode the RSA key")};
  unsigned char* data = nullptr;
  size_t len = 0;
  int ok = OSSL_ENCODER_to_data(ectx, &data, &len);
  OSSL_ENCODER_CTX_free(ectx);
  if (!ok || !data) return {{}, vardex::MakeError("cannot encode the RSA key")};
  TemporaryKey out;
  out.private_pem.assign(reinterpret_cast<const char*>(data), len);
  OPENSSL_clear_free(data, len);

  auto [line, err] = ssh::AuthorizedKeyFromPEM(out.private_pem);
  if (err) return {{}, err};
  out.authorized_key = std::move(line);
  return {std::move(out), nullptr};
}

std::string TemporaryName() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) base::Fatal("the cryptographic random source failed");
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x0f) | 0x20);
  return "vardex-" + text::HexEncode(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
}

stagerun::StepAction stepCreateSSHKey::Run(const stagerun::Bag& state) {
  auto ui = BagUi(state);
  auto client = BagClient(state);
  ui->Say("Creating temporary ssh key for droplet...");
  auto [key, kerr] = MakeTemporaryKey();
  if (kerr) return Fail(state, vardex::Errorf("Error creating temporary SSH key: {}", kerr->Error()));
  state->Put(kPrivateKey, key.private_pem);

  std::string name = TemporaryName();
  auto [id, err] = client->CreateKey(name, key.authorized_key);
  if (err) return Fail(state, vardex::Errorf("Error creating temporary SSH key: {}", err->Error()));
  keyId_ = id;
  base::Logf("temporary ssh key name: {}", name);
  state->Put(kSSHKeyId, id);
  return stagerun::StepContinue;
}

void stepCreateSSHKey::Cleanup(const stagerun::Bag& state) {
  if (keyId_ == 0) return;
  auto ui = BagUi(state);
  auto client = BagClient(state);
  ui->Say("Deleting temporary ssh key...");
  if (auto err = client->DestroyKey(keyId_)) {
    base::Logf("Error cleaning up ssh key: {}", err->Error());
    ui->Error(fmt::format("Error cleaning up ssh key. Please delete the key manually: {}",
                          ManualCommand(*client, fmt::format("ssh_keys/{}/destroy", keyId_))));
  }
}

stagerun::StepAction stepCreateDroplet::Run(const stagerun::Bag& state) {
  auto ui = BagUi(state);
  auto client = BagClient(state);
  auto cfg = BagConfig(state);
  ui->Say("Creating droplet...");
  std::string name = TemporaryName();
  uint64_t key_id = BagValue(state, kSSHKeyId);
  auto [id, err] = client->CreateDroplet(name, cfg->SizeID, cfg->ImageID, cfg->RegionID, key_id);
  if (err) return Fail(state, vardex::Errorf("Error creating droplet: {}", err->Error()));
  dropletId_ = id;
  state->Put(kDropletId, id);
  return stagerun::StepContinue;
}

void stepCreateDroplet::Cleanup(const stagerun::Bag& state) {
  if (dropletId_ == 0) return;
  auto ui = BagUi(state);
  auto client = BagClient(state);
  auto cfg = BagConfig(state);
  ui->Say("Destroying droplet...");
  // The platform refuses a destroy while the droplet's last event runs, so
  // this pause stays even after a cancel.
  base::Logf("Sleeping for {}, event_delay", cfg->RawEventDelay);
  common::PauseEvenIfCancelled(std::chrono::nanoseconds(cfg->EventDelay.Nanoseconds));
  if (client->DestroyDroplet(dropletId_)) {
    ui->Error(fmt::format("Error destroying droplet. Please destroy it manually: {}",
                          ManualCommand(*client, fmt::format("droplets/{}/destroy", dropletId_))));
  }
}

}  // namespace digitalocean
