/* Preloaded into the test programs of a cross build that run under qemu-user
 * (tools/cross-test.sh). Under the emulator a program of the target cannot
 * start another one: the kernel does not know its format, so GoogleTest's
 * death tests, which re-execute the test program, would fail with ENOEXEC and
 * count that failure as the expected death. execv and execve start such a
 * program through the emulator named by KVT_QEMU instead; the emulator takes
 * its settings from QEMU_LD_PREFIX and QEMU_SET_ENV in the environment.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern char** environ;

typedef int (*execve_fn)(const char*, char* const[], char* const[]);

static execve_fn real_execve(void) {
  static execve_fn fn;
  if (!fn) fn = (execve_fn)dlsym(RTLD_NEXT, "execve");
  return fn;
}

/* The target's loader settings mean nothing to the emulator, a program of the
 * build machine; QEMU_SET_ENV hands them to the target program again. */
static int passed_to_emulator(const char* entry) {
  return strncmp(entry, "LD_PRELOAD=", 11) != 0 && strncmp(entry, "LD_LIBRARY_PATH=", 16) != 0;
}

/* Programs of the build machine that a test starts (the shell of system())
 * must not inherit them either; the loader has read them already. */
__attribute__((constructor)) static void drop_loader_settings(void) {
  unsetenv("LD_PRELOAD");
  unsetenv("LD_LIBRARY_PATH");
}

static int exec_through_emulator(const char* path, char* const argv[], char* const envp[]) {
  const char* emulator = getenv("KVT_QEMU");
  size_t argc = 0, envc = 0, n = 0;
  char** args;
  char** env;
  if (!emulator || !*emulator) {
    errno = ENOEXEC;
    return -1;
  }
  while (argv && argv[argc]) ++argc;
  while (envp && envp[envc]) ++envc;
  /* Lost on success; the caller's process image is replaced. */
  args = calloc(argc + 5, sizeof *args);
  env = calloc(envc + 1, sizeof *env);
  if (!args || !env) {
    free(args);
    free(env);
    errno = ENOMEM;
    return -1;
  }
  args[n++] = (char*)emulator;
  args[n++] = (char*)"-0"; /* the program sees the argv[0] it was given */
  args[n++] = argc > 0 ? argv[0] : (char*)path;
  args[n++] = (char*)path;
  for (size_t i = 1; i < argc; ++i) args[n++] = argv[i];
  n = 0;
  for (size_t i = 0; i < envc; ++i) {
    if (passed_to_emulator(envp[i])) env[n++] = envp[i];
  }
  real_execve()(emulator, args, env);
  {
    int saved = errno;
    free(args);
    free(env);
    errno = saved;
  }
  return -1;
}

int execve(const char* path, char* const argv[], char* const envp[]) {
  real_execve()(path, argv, envp);
  if (errno != ENOEXEC) return -1;
  return exec_through_emulator(path, argv, envp);
}

int execv(const char* path, char* const argv[]) { return execve(path, argv, environ); }
