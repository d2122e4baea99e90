#pragma once
// How the stand-in starts a program of its own (the speech worker, the package's application):
// with none of this process's standard input or output (ours may carry a protocol), and with the
// signals as a new program has them, none blocked and each at its default.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>

namespace plat::standin {

// Made for the child: /dev/null as its standard input and output. The caller adds what else the
// child gets, and destroys the actions after the spawn.
inline void InitChildFileActions(posix_spawn_file_actions_t& actions) {
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
}

// The caller destroys the attributes after the spawn.
inline void InitChildAttributes(posix_spawnattr_t& attributes) {
  posix_spawnattr_init(&attributes);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

}  // namespace plat::standin
