// Kuvo::Client::RunFolder: a private folder for one run's own files (the
// hosts' configuration, Qt's runtime files), made under $TMPDIR (else /tmp)
// and removed with the object.
//
// Its name is "<prefix>XXXXXX", or "<prefix><pid>-XXXXXX" when the folder
// is owned by the process id: then the folders of the same prefix whose
// process has ended (killed before it could remove its own) are removed
// first.
#ifndef KUVO_CLIENT_RUNFOLDER_H
#define KUVO_CLIENT_RUNFOLDER_H

#include <string>

namespace Kuvo {
namespace Client {

class RunFolder {
 public:
  enum class Owner { None, Pid };

  // Throws std::runtime_error when the folder cannot be made.
  RunFolder(const std::string& prefix, Owner owner);
  ~RunFolder();

  RunFolder(const RunFolder&) = delete;
  RunFolder& operator=(const RunFolder&) = delete;

  const std::string& Path() const { return path_; }

  // Makes the folder the hosts' XDG_RUNTIME_DIR unless one is set: without
  // one, Qt makes a folder in /tmp and leaves it there.
  void ServeAsRuntimeDirectory() const;

 private:
  std::string path_;
};

}  // namespace Client
}  // namespace Kuvo

#endif
