/*
 * Builds boxes for three providers along the same path: resolve the output path, fill a temporary
 * directory, pack it with DirToBox and return an artifact for the box. The first error ends the
 * run, and the WorkDir destructor then removes the directory. Machine files are copied before the
 * generated files are written, so a generated Drifterfile or metadata.json replaces a copied one
 * of the same name. Configure has to come first, since the output path and template are read from
 * config.
 */
#include "post-processor/drifter/packagers.h"

#include <errno.h>
#include <fcntl.h>
#include <re2/re2.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/log.h"
#include "post-processor/drifter/box.h"
#include "post-processor/drifter/post_processor.h"
#include "text/template.h"

namespace drifter {

// Images maps region to AMI id, and the range writes one region_config line per entry. An entry
// us-east-1 with ami-1 gives: aws.region_config "us-east-1", ami: "ami-1".
const char* const defaultAWSDrifterfile =
    "\n"
    "Drifter.configure(\"2\") do |config|\n"
    "  config.vm.provider \"aws\" do |aws|\n"
    "    {{ range $region, $ami := .Images }}\n"
    "\taws.region_config \"{{ $region }}\", ami: \"{{ $ami }}\"\n"
    "\t{{ end }}\n"
    "  end\n"
    "end\n";

// BaseMacAddress is filled with the address that findBaseMacAddress takes from the machine's OVF
// file.
const char* const defaultVBoxDrifterfile =
    "\n"
    "Drifter.configure(\"2\") do |config|\n"
    "  config.vm.base_mac = \"{{ .BaseMacAddress }}\"\n"
    "end\n";

namespace {

using ArtifactResult = vardex::Result<std::shared_ptr<vardex::Artifact>>;

vardex::Error SysError(const std::string& op, const std::string& path) {
  return vardex::Errorf("{} {}: {}", op, path, ::strerror(errno));
}

// The box's working directory, removed with everything in it on every way out.
class WorkDir {
 public:
  vardex::Error Create() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vardexXXXXXX").string();
    // mkdtemp replaces the X's in place, so tmpl then holds the real name. path_ is set only on
    // success, which keeps the destructor from removing a directory this object did not create.
    if (!::mkdtemp(tmpl.data())) return SysError("mkdtemp", tmpl);
    path_ = tmpl;
    return nullptr;
  }
  ~WorkDir() {
    // Passing an error code keeps remove_all from throwing file system errors out of the
    // destructor; a failed removal is ignored.
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

vardex::Result<std::string> ReadWhole(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {"", SysError("open", path)};
  std::string data;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The message is built before close, which could change errno.
      auto err = SysError("read", path);
      ::close(fd);
      return {"", err};
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return {data, nullptr};
}

// Loops because write may accept only part of the data. The descriptor stays open for the caller,
// and path serves only for the error text.
vardex::Error WriteWhole(int fd, const std::string& path, const std::string& data) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SysError("write", path);
    p += n;
    left -= static_cast<size_t>(n);
  }
  return nullptr;
}

// Creates dir/Drifterfile and fills it from the template with data.
vardex::Error WriteDrifterfile(const std::string& dir, const std::string& template_path, const char* builtin,
                               const vardex::Value& data) {
  std::string path = dir + "/Drifterfile";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return SysError("open", path);
  // builtin may be null, which a std::string cannot be built from, so it becomes an empty source.
  std::string source = builtin ? builtin : "";
  vardex::Error err;
  // A configured template replaces the built-in text completely; the two are not merged.
  if (!template_path.empty()) {
    auto read = ReadWhole(template_path);
    source = std::move(read.value);
    err = read.err;
  }
  if (!err) {
    auto [tpl, parse_err] = text::Template::Parse("drifterfile", source);
    err = parse_err;
    if (!err) {
      auto [out, exec_err] = tpl.Execute(data);
      err = exec_err ? exec_err : WriteWhole(fd, path, out);
    }
  }
  // Errors above fall through to here so that the descriptor is closed on each path. The close is
  // checked because a delayed write failure may show up only now, but an earlier error is kept.
  if (::close(fd) != 0 && !err) err = SysError("close", path);
  return err;
}

// Copies each listed file, flat by its base name, into dir.
vardex::Error CopyFiles(vardex::Ui& ui, vardex::Artifact& artifact, const std::string& dir) {
  for (const auto& file : artifact.Files()) {
    ui.Message(fmt::format("Copying: {}", file));
    int in = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return SysError("open", file);
    // /out/vm/disk.vmdk lands as disk.vmdk directly in dir. When two files share a base name, the
    // later one overwrites the earlier.
    std::string dst = dir + "/" + std::filesystem::path(file).filename().string();
    int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (out < 0) {
      auto err = SysError("open", dst);
      ::close(in);
      return err;
    }
    vardex::Error err;
    std::vector<char> buf(1 << 20);
    while (!err) {
      ssize_t n = ::read(in, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) err = SysError("read", file);
      // Leaves the loop at end of file and on a read error alike, so both descriptors are closed
      // below before err is looked at.
      if (n <= 0) break;
      err = WriteWhole(out, dst, std::string(buf.data(), static_cast<size_t>(n)));
    }
    ::close(in);
    if (::close(out) != 0 && !err) err = SysError("close", dst);
    if (err) return err;
  }
  return nullptr;
}

// Keeps empty pieces: "a,,b" gives three parts, and an empty string gives one empty part.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    // Without a further separator pos is npos, and the huge count makes substr take the rest of
    // the string.
    parts.push_back(s.substr(start, pos - start));
    if (pos == std::string::npos) return parts;
    start = pos + 1;
  }
}

}  // namespace

ArtifactResult AWSBoxPostProcessor::PostProcess(std::shared_ptr<vardex::Ui>,
                                                std::shared_ptr<vardex::Artifact> artifact) {
  std::string id = artifact->Id();
  vardex::Value images = vardex::Value::object();
  // The id is a comma-separated list of region:ami pairs, so "us-east-1:ami-1,us-west-2:ami-2"
  // gives two entries. A region that appears twice keeps its last AMI.
  for (const auto& piece : Split(id, ',')) {
    auto parts = Split(piece, ':');
    // Rejects a piece with no colon or more than one. An empty id fails here too, since it splits
    // into one empty piece.
    if (parts.size() != 2) return {nullptr, vardex::Errorf("Poorly formatted artifact ID: {}", id)};
    images[parts[0]] = parts[1];
  }
  auto [out_path, path_err] = ProcessOutputPath(config.OutputPath, "aws", *artifact);
  if (path_err) return {nullptr, path_err};
  WorkDir dir;
  if (auto err = dir.Create()) return {nullptr, err};
  if (auto err = WriteDrifterfile(dir.path(), config.DrifterfileTemplate, defaultAWSDrifterfile, {{"Images", images}}))
    return {nullptr, err};
  if (auto err = WriteMetadata(dir.path(), {{"provider", "aws"}})) return {nullptr, err};
  if (auto err = DirToBox(out_path, dir.path())) return {nullptr, err};
  return {std::make_shared<drifter::Artifact>(out_path, "aws"), nullptr};
}

// Uses the first file whose name ends in .ovf, matched with case, and returns the MAC address of
// the adapter in slot 0. A missing file or a missing address is an error, not an empty result.
vardex::Result<std::string> VBoxBoxPostProcessor::findBaseMacAddress(vardex::Artifact& artifact) {
  base::Logf("Looking for OVF for base mac address...");
  std::string ovf;
  for (const auto& f : artifact.Files()) {
    // The size check comes first because size() - 4 would wrap around for a shorter name.
    if (f.size() >= 4 && f.compare(f.size() - 4, 4, ".ovf") == 0) {
      ovf = f;
      break;
    }
  }
  if (ovf.empty()) return {"", vardex::MakeError("ovf file couldn't be found")};
  base::Logf("OVF found: {}", ovf);
  auto [content, err] = ReadWhole(ovf);
  if (err) return {"", err};
  // Byte-wise, so any byte but a line feed matches the dot, also in a file
  // that is not valid UTF-8.
  static const RE2 re("<Adapter slot=\"0\".+?MACAddress=\"(.+?)\"", RE2::Latin1);
  std::string mac;
  // The lazy groups stop at the earliest match: <Adapter slot="0" enabled="true"
  // MACAddress="080027AB12CD"> gives 080027AB12CD. Since the dot does not match a line feed, the
  // slot and the address must be on the same line.
  if (!RE2::PartialMatch(content, re, &mac)) return {"", vardex::MakeError("can't find base mac address in OVF")};
  base::Logf("Base mac address: {}", mac);
  return {mac, nullptr};
}

ArtifactResult VBoxBoxPostProcessor::PostProcess(std::shared_ptr<vardex::Ui> ui,
                                                 std::shared_ptr<vardex::Artifact> artifact) {
  // Looked up first, so an artifact without a usable OVF fails before a directory is made or a
  // disk is copied.
  auto [mac, mac_err] = findBaseMacAddress(*artifact);
  if (mac_err) return {nullptr, mac_err};
  auto [out_path, path_err] = ProcessOutputPath(config.OutputPath, "virtualbox", *artifact);
  if (path_err) return {nullptr, path_err};
  WorkDir dir;
  if (auto err = dir.Create()) return {nullptr, err};
  if (auto err = CopyFiles(*ui, *artifact, dir.path())) return {nullptr, err};
  // Has to follow CopyFiles: it truncates a Drifterfile that came with the machine files, and the
  // reverse order would let the copy win.
  if (auto err =
          WriteDrifterfile(dir.path(), config.DrifterfileTemplate, defaultVBoxDrifterfile, {{"BaseMacAddress", mac}}))
    return {nullptr, err};
  if (auto err = WriteMetadata(dir.path(), {{"provider", "virtualbox"}})) return {nullptr, err};
  ui->Message("Compressing box...");
  if (auto err = DirToBox(out_path, dir.path())) return {nullptr, err};
  return {std::make_shared<drifter::Artifact>(out_path, "virtualbox"), nullptr};
}

ArtifactResult VMwareBoxPostProcessor::PostProcess(std::shared_ptr<vardex::Ui> ui,
                                                   std::shared_ptr<vardex::Artifact> artifact) {
  auto [out_path, path_err] = ProcessOutputPath(config.OutputPath, "vmware", *artifact);
  if (path_err) return {nullptr, path_err};
  WorkDir dir;
  if (auto err = dir.Create()) return {nullptr, err};
  if (auto err = CopyFiles(*ui, *artifact, dir.path())) return {nullptr, err};
  // VMware has no built-in Drifterfile, so without a configured template none is generated.
  if (!config.DrifterfileTemplate.empty()) {
    // The null builtin is never used because the template path is set. The data object is empty,
    // so the template gets no values from the machine.
    if (auto err = WriteDrifterfile(dir.path(), config.DrifterfileTemplate, nullptr, vardex::Value::object()))
      return {nullptr, err};
  }
  if (auto err = WriteMetadata(dir.path(), {{"provider", "vmware"}})) return {nullptr, err};
  ui->Message("Compressing box...");
  if (auto err = DirToBox(out_path, dir.path())) return {nullptr, err};
  return {std::make_shared<drifter::Artifact>(out_path, "vmware"), nullptr};
}

}  // namespace drifter
