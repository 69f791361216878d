// A host directory shared over the network, as a board whose nodes run on several machines
// has it, made on loopback for one test: a file server of the test's own (Samba's smbd,
// OpenSSH's sshd with its SFTP subsystem, or a GlusterFS glusterd with a volume of its own)
// exporting a temporary directory, and that directory mounted twice through a FUSE client,
// once per "machine". Everything is torn down again when the share goes out of scope, also
// when the test fails, and what a killed test left is cleared by the next share.
//
// Example:
//   kvarn::harness::Share share(kvarn::harness::ShareKind::SftpCached);
//   if (!share.Ready()) GTEST_SKIP() << share.WhyNot();
//   share.Exported("PLAYER.DAT")   // the server's own file
//   share.Mount(0, "PLAYER.DAT")   // the same file through the first client
//   share.Mount(1, "PLAYER.DAT")   // and through the second
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace kvarn::harness {

enum class ShareKind {
  Smb,           // smbd; both mounts through smbnetfs (libsmbclient)
  SftpCached,    // sshd; both mounts through sshfs with its default caching
  SftpUncached,  // sshd; both mounts through sshfs -o cache=no
  // glusterd; a volume of one brick, or a replica of two bricks on the one server; both
  // mounts through the native FUSE client, each a client process (and cache) of its own,
  // and a third mount as the server's view (a brick is never written directly).
  GlusterOneBrick,
  GlusterReplica,
};

// "SMB/smbnetfs", "SFTP/sshfs", "SFTP/sshfs cache=no", "GlusterFS one brick", "GlusterFS
// replica 2".
std::string ShareName(ShareKind kind);

// A program the rig started, in a process group of its own: the whole group is stopped
// (SIGTERM, then SIGKILL) when it goes out of scope.
class RigProcess {
 public:
  RigProcess() = default;
  // Starts argv[0] (a full path) with the environment given on top of the test's; its
  // standard output and error go to the log file.
  RigProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
             const std::string& log);
  ~RigProcess();
  RigProcess(RigProcess&& other) noexcept;
  RigProcess& operator=(RigProcess&& other) noexcept;
  RigProcess(const RigProcess&) = delete;
  RigProcess& operator=(const RigProcess&) = delete;

  pid_t Pid() const { return pid_; }
  bool Running();
  void Stop();

 private:
  pid_t pid_ = -1;
};

class Share {
 public:
  explicit Share(ShareKind kind);
  ~Share();
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;

  // True when the server runs and both mounts are up; otherwise WhyNot says why (a missing
  // program or /dev/fuse is a reason to skip; anything else is a failure of the rig).
  bool Ready() const { return ready_; }
  bool Missing() const { return missing_; }
  const std::string& WhyNot() const { return why_; }
  ShareKind Kind() const { return kind_; }

  // The exported directory on the server's own disk (for GlusterFS, the volume through the
  // server's own mount), and a file in it.
  const std::string& Exported() const { return exported_; }
  std::string Exported(const std::string& name) const { return exported_ + "/" + name; }
  // The directory as client 0 or 1 sees it, and a file in it.
  const std::string& Mount(int client) const { return mounts_.at(static_cast<size_t>(client)); }
  std::string Mount(int client, const std::string& name) const {
    return Mount(client) + "/" + name;
  }
  // The server's port, and its loopback address: 127.0.0.1, but for GlusterFS 127.0.0.2 (the
  // gluster command refuses 127.0.0.1 as a brick's host) or, while another test's glusterd
  // holds that, the next free one: glusterd listens on its fixed port.
  int Port() const { return port_; }
  const std::string& Address() const { return address_; }
  // Ends both clients at once: a client that stopped answering leaves its callers blocked in
  // the kernel for good; without it their calls fail and they can end.
  void AbortClients();

 private:
  bool StartSamba();
  bool StartSsh();
  bool MountSmbnetfs(int client);
  bool MountSshfs(int client, bool cached);
  bool StartGluster();
  bool MountGlusterfs(const std::string& dir, const std::vector<std::string>& options);
  // Ends what glusterd started (bricks and self-heal daemons leave its process group) and
  // removes the sockets they made outside the test's directory.
  void StopGlusterProcesses();
  // Waits until the directory is a FUSE mount whose inside answers, or the client has ended.
  bool WaitForMount(const std::string& dir, const std::string& inside, RigProcess& client,
                    const std::string& log);
  void Fail(const std::string& why, const std::string& log = "");

  ShareKind kind_;
  std::string base_, exported_, why_, password_;
  std::vector<std::string> mounts_;     // what the tests use (inside the mount for smbnetfs)
  std::vector<std::string> mountDirs_;  // the FUSE mount points themselves
  int port_ = 0;
  std::string address_ = "127.0.0.1";
  int addressClaim_ = -1;  // held (flock) while this share's glusterd uses address_
  bool ready_ = false, missing_ = false;
  RigProcess server_;
  std::vector<RigProcess> clients_;
};

// Who is inside a shared file: the processes among pids that hold the file open (through any
// mount), sampled from /proc for as long as it runs. Files are opened only under their lock,
// so two processes holding one file open at once were inside its lock together.
class InsideWatcher {
 public:
  // names: the files' names in the directory, matched without regard to case.
  explicit InsideWatcher(const std::vector<std::string>& names);
  ~InsideWatcher();
  InsideWatcher(const InsideWatcher&) = delete;
  InsideWatcher& operator=(const InsideWatcher&) = delete;

  void Watch(pid_t pid);
  // Stops sampling; the most processes seen holding one of the files at one moment, and how
  // many samples found one or more inside.
  int MostInside();
  int SamplesInside();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kvarn::harness
