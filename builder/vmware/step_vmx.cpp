// Writing the VMX file and switching on the machine's VNC server.
#include <filesystem>
#include <fstream>

#include "base/log.h"
#include "builder/common/port_search.h"
#include "builder/vmware/steps.h"
#include "builder/vmware/vmx.h"
#include "text/template.h"

namespace vmware {

// Renders the base template, parses the result into a map, lays the configured keys over it and
// writes the file. kVMXPath is stored only once the write has succeeded, and stepConfigureVNC
// opens the file under that key, so this step has to run first.
stagerun::StepAction stepCreateVMX::Run(const stagerun::Bag& state) {
  auto cfg = BagConfig(state);
  BagUi(state)->Say("Building and writing VMX file");
  vardex::Value data = {
      {"Name", cfg->VMName},
      {"GuestOS", cfg->GuestOSType},
      {"DiskName", cfg->DiskName},
      {"ISOPath", BagValue(state, kISOPath)},
  };
  auto [text, terr] = text::Render("vmx", kVMXBaseTemplate, data);
  if (terr) return Fail(state, vardex::Errorf("Error creating VMX file: {}", terr->Error()));
  VMXData vmx = ParseVMX(text);
  // Applied after parsing, so a configured key replaces the template's: "memsize" set to "1024"
  // displaces the built-in "512". A key the template lacks is added.
  if (cfg->HasVMXData) {
    base::LogLine("Setting custom VMX data...");
    for (const auto& [key, value] : cfg->VMXData) {
      base::Logf("Setting VMX: '{}' = '{}'", key, value);
      vmx[key] = value;
    }
  }
  std::string path = (std::filesystem::path(cfg->OutputDir) / (cfg->VMName + ".vmx")).string();
  if (auto err = WriteVMX(path, vmx)) return Fail(state, vardex::Errorf("Error creating VMX file: {}", err->Error()));
  state->Put(kVMXPath, path);
  return stagerun::StepContinue;
}

stagerun::StepAction stepConfigureVNC::Run(const stagerun::Bag& state) {
  auto cfg = BagConfig(state);
  std::string path = BagValue(state, kVMXPath);
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(state, vardex::Errorf("Error reading VMX data: open {}: {}", path, std::strerror(errno)));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Fail(state, vardex::Errorf("Error reading VMX data: read {}: input/output error", path));

  base::Logf("Looking for available port between {} and {}", cfg->VNCPortMin, cfg->VNCPortMax);
  base::Socket probe;  // holds the port while the file is rewritten
  auto choice = common::ReservePort(cfg->VNCPortMin, cfg->VNCPortMax, state, probe);
  // A cancelled search halts without going through Fail, so this step reports no error for it.
  if (choice.cancelled) return stagerun::StepHalt;
  if (choice.err) return Fail(state, choice.err);
  base::Logf("Found available VNC port: {}", choice.port);

  // Starting from the file's own text keeps the settings stepCreateVMX wrote, configured keys
  // included. The three VNC keys are set last and therefore win over configured values of the same
  // names.
  VMXData vmx = ParseVMX(text);
  vmx["RemoteDisplay.vnc.enabled"] = "TRUE";
  vmx["RemoteDisplay.vnc.port"] = std::to_string(choice.port);
  // The server has no password: only this host may reach it.
  vmx["RemoteDisplay.vnc.ip"] = "127.0.0.1";
  if (auto err = WriteVMX(path, vmx)) return Fail(state, vardex::Errorf("Error writing VMX data: {}", err->Error()));
  // Published only after the file names this port, so a step that finds kVNCPort can rely on the
  // two agreeing.
  state->Put(kVNCPort, choice.port);
  return stagerun::StepContinue;
}

}  // namespace vmware
