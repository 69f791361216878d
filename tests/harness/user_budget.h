// What the kernel counts per user, inotify instances above all (1024 by default), is shared by
// every program that user runs: on a machine where several suites run as root at once, a
// test that asks for one may find none free. A test that needs one takes it from a budget of
// its own: the kernel counts an instance against the effective user id that made it.
#pragma once

#include <sys/types.h>
#include <unistd.h>

namespace kvarn::harness {

// Runs make() with the effective user id set to this process's own numeric id (one no account
// uses), then sets it back, so that what make() takes from the kernel is counted there. Only
// the kernel's per-user counts should be asked for inside: files are opened as that user.
// Run as another user than root, make() runs as it is.
template <typename Make>
auto WithPrivateUserBudget(Make make) {
  const uid_t own = 0x40000000u + static_cast<uid_t>(::getpid());
  if (::geteuid() != 0 || ::setresuid(static_cast<uid_t>(-1), own, static_cast<uid_t>(-1)) != 0) {
    return make();
  }
  struct Back {
    ~Back() {
      if (::setresuid(static_cast<uid_t>(-1), 0, static_cast<uid_t>(-1)) != 0) ::_exit(125);
    }
  } back;
  return make();
}

}  // namespace kvarn::harness
