// The VirtualBox driver: every operation runs one VBoxManage process and
// waits for it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace virtualbox {

class Driver {
 public:
  virtual ~Driver() = default;
  // Whether the machine is running or stopping.
  virtual vardex::Result<bool> IsRunning(const std::string& name) = 0;
  virtual vardex::Error Stop(const std::string& name) = 0;
  virtual vardex::Error SuppressMessages() = 0;
  virtual vardex::Error VBoxManage(const std::vector<std::string>& args) = 0;
  // As VBoxManage, with masked (the same arguments, credentials masked) in
  // the log line in place of args.
  virtual vardex::Error VBoxManageMasked(const std::vector<std::string>& args,
                                         const std::vector<std::string>& masked) = 0;
  virtual vardex::Error Verify() = 0;
  virtual vardex::Result<std::string> Version() = 0;
};

class VBox42Driver : public Driver {
 public:
  explicit VBox42Driver(std::string path) : VBoxManagePath(std::move(path)) {}

  // The full path of the VBoxManage program.
  std::string VBoxManagePath;

  vardex::Result<bool> IsRunning(const std::string& name) override;
  vardex::Error Stop(const std::string& name) override;
  vardex::Error SuppressMessages() override;
  vardex::Error VBoxManage(const std::vector<std::string>& args) override;
  vardex::Error VBoxManageMasked(const std::vector<std::string>& args, const std::vector<std::string>& masked) override;
  vardex::Error Verify() override;
  vardex::Result<std::string> Version() override;
};

// Finds VBoxManage on the search path and makes a verified driver over it.
vardex::Result<std::shared_ptr<Driver>> NewDriver();

// The pieces of the driver that read VBoxManage's output.
bool MachineReadableRunning(const std::string& showvminfo_output);
vardex::Result<std::string> ParseVersion(const std::string& version_output);
// The GUI/UpdateDate value for the given calendar year.
std::string UpdateDateValue(int year);

}  // namespace virtualbox
