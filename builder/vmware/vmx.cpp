/*
 * Turns VMX text into a sorted map and back, and puts the map on disk. Callers parse either the
 * rendered template or an existing file, change entries in the map and hand it to WriteVMX, which
 * encodes it. A round trip keeps only the keys and their values: comments, blank lines and the
 * original order are lost. The functions share no changing state, and a null error means success.
 */
#include "builder/vmware/vmx.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <re2/re2.h>

namespace vmware {

VMXData ParseVMX(const std::string& text) {
  // Compiled once. The lazy key group leaves the blanks before "=" out, so `memsize = "512"` gives
  // memsize and 512. An empty value still matches, and the trailing \s* absorbs the carriage
  // return of a CRLF line.
  static const RE2 line_re(R"re(^(.+?)\s*=\s*"(.*?)"\s*$)re");
  VMXData data;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    // Going one past the size ends the loop. For "a\n" the second pass starts at 2, equal to the
    // size, sees an empty line that cannot match, and sets start to 3.
    start = nl == std::string::npos ? text.size() + 1 : nl + 1;
    std::string key, value;
    if (RE2::FullMatch(line, line_re, &key, &value)) data[key] = value;
  }
  return data;
}

std::string EncodeVMX(const VMXData& data) {
  std::string out;
  for (const auto& [key, value] : data) out += key + " = \"" + value + "\"\n";
  return out;
}

// The file is truncated on opening, so an error after that leaves it empty or partly written.
vardex::Error WriteVMX(const std::string& path, const VMXData& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return vardex::Errorf("open {}: {}", path, std::strerror(errno));
  std::string text = EncodeVMX(data);
  size_t done = 0;
  // write may take fewer bytes than offered: if 60 of 100 go out, the next call offers the
  // remaining 40 from offset 60. Empty data skips the loop and leaves an empty file.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return vardex::Errorf("write {}: {}", path, std::strerror(e));
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) return vardex::Errorf("close {}: {}", path, std::strerror(errno));
  return nullptr;
}

// The raw string begins with a newline, which ParseVMX skips as an empty line. Each setting needs
// its quotes or parsing would drop it. DiskName is given without its extension, since ".vmdk" is
// added here.
const char* const kVMXBaseTemplate = R"(
.encoding = "UTF-8"
bios.bootOrder = "hdd,CDROM"
checkpoint.vmState = ""
cleanShutdown = "TRUE"
config.version = "8"
displayName = "{{ .Name }}"
ehci.pciSlotNumber = "34"
ehci.present = "TRUE"
ethernet0.addressType = "generated"
ethernet0.bsdName = "en0"
ethernet0.connectionType = "nat"
ethernet0.displayName = "Ethernet"
ethernet0.linkStatePropagation.enable = "FALSE"
ethernet0.pciSlotNumber = "33"
ethernet0.present = "TRUE"
ethernet0.virtualDev = "e1000"
ethernet0.wakeOnPcktRcv = "FALSE"
extendedConfigFile = "{{ .Name }}.vmxf"
floppy0.present = "FALSE"
guestOS = "{{ .GuestOS }}"
gui.fullScreenAtPowerOn = "FALSE"
gui.viewModeAtPowerOn = "windowed"
hgfs.linkRootShare = "TRUE"
hgfs.mapRootShare = "TRUE"
ide1:0.present = "TRUE"
ide1:0.fileName = "{{ .ISOPath }}"
ide1:0.deviceType = "cdrom-image"
isolation.tools.hgfs.disable = "FALSE"
memsize = "512"
nvram = "{{ .Name }}.nvram"
pciBridge0.pciSlotNumber = "17"
pciBridge0.present = "TRUE"
pciBridge4.functions = "8"
pciBridge4.pciSlotNumber = "21"
pciBridge4.present = "TRUE"
pciBridge4.virtualDev = "pcieRootPort"
pciBridge5.functions = "8"
pciBridge5.pciSlotNumber = "22"
pciBridge5.present = "TRUE"
pciBridge5.virtualDev = "pcieRootPort"
pciBridge6.functions = "8"
pciBridge6.pciSlotNumber = "23"
pciBridge6.present = "TRUE"
pciBridge6.virtualDev = "pcieRootPort"
pciBridge7.functions = "8"
pciBridge7.pciSlotNumber = "24"
pciBridge7.present = "TRUE"
pciBridge7.virtualDev = "pcieRootPort"
powerType.powerOff = "soft"
powerType.powerOn = "soft"
powerType.reset = "soft"
powerType.suspend = "soft"
proxyApps.publishToHost = "FALSE"
replay.filename = ""
replay.supported = "FALSE"
scsi0.pciSlotNumber = "16"
scsi0.present = "TRUE"
scsi0.virtualDev = "lsilogic"
scsi0:0.fileName = "{{ .DiskName }}.vmdk"
scsi0:0.present = "TRUE"
scsi0:0.redo = ""
sound.startConnected = "FALSE"
tools.syncTime = "TRUE"
tools.upgrade.policy = "upgradeAtPowerCycle"
usb.pciSlotNumber = "32"
usb.present = "FALSE"
virtualHW.productCompatibility = "hosted"
virtualHW.version = "9"
vmci0.id = "1861462627"
vmci0.pciSlotNumber = "35"
vmci0.present = "TRUE"
vmotion.checkpointFBSize = "65536000"
)";

}  // namespace vmware
